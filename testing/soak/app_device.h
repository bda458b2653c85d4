// A device of the soak tests: one App of this process (its own data and
// cache folders, test mode) reached through its request table, against the
// local stand-in of the service. Syncing happens only when the test asks for
// it: the engine's timers run on a scheduler the test drives, so two devices
// sync one after the other, or side by side when a test says so.
//
// Thread safety: Call may be used from several threads at once (the request
// table is); the rest belongs to the test's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "app.h"
#include "model/task.h"
#include "ruvel/worker.h"
#include "syncer/scheduler.h"
#include "testservice/testservice.h"

namespace nimbrel::soak {

using json = nlohmann::json;

// Time limits short enough that a stalled or silent service ends a test's
// sync within seconds.
api::Timeouts ShortLimits();

class AppDevice {
 public:
  // Configures an App with its folders under dir, talking to baseURL with
  // the given time limits.
  AppDevice(const std::string& dir, const std::string& baseURL, api::Timeouts timeouts);
  ~AppDevice();
  AppDevice(const AppDevice&) = delete;
  AppDevice& operator=(const AppDevice&) = delete;

  // The reply's JSON text, or "error: " and the refusal.
  std::string Call(std::string_view name, std::string_view payload);
  // The reply as JSON; a refusal is a test failure (and gives null).
  json Ok(std::string_view name, const json& arg = json::object());

  // Signs in by the code the stand-in e-mailed; true when signed in.
  bool Login(testservice::Service& svc, const std::string& email);
  bool LoggedIn();
  // One run and the upload passes it starts, waited for.
  void Sync();
  // Starts a run (and an upload pass) without waiting; Wait waits for them.
  void StartSync();
  void Wait();

  // Every row of the store, deleted ones included, by ID order.
  std::vector<model::Task> Tasks();
  std::vector<model::File> Files();
  int64_t Pending();
  app::State State() { return app_->Snapshot(); }
  app::App& App() { return *app_; }

 private:
  syncer::ManualScheduler sched_;
  std::shared_ptr<ruvel::Worker> w_;
  std::shared_ptr<app::App> app_;
};

// The service's rows of an account, read as the core's records.
std::vector<model::Task> ServiceTasks(const testservice::Service& svc, const std::string& email);
std::vector<model::File> ServiceFiles(const testservice::Service& svc, const std::string& email);

// The record as a JSON object without its local bookkeeping
// ("localUpdatedAt", "pendingUploadPath").
json Shared(const model::Task& t);
json Shared(const model::File& f);

// Lifts every fault of the stand-in, signs in again a device that a
// rejected token signed out, and makes every device sync twice in turn
// (first through "sync.retryUploads", which also makes rows waiting out a
// back-off due at once): after that the devices must agree with the service.
void Settle(testservice::Service& svc, const std::string& email, const std::vector<AppDevice*>& devices);

// Where the devices' rows and the service's differ, one line per row or
// field; also rows still pending on a device. Empty when all agree.
std::vector<std::string> Disagreements(const testservice::Service& svc, const std::string& email,
                                       const std::vector<AppDevice*>& devices);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace nimbrel::soak
