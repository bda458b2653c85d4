/*
 * Drives an app instance as one device of a soak test and compares what devices hold with what the
 * test service holds. Requests go through Call as name and JSON text to the worker, while syncing
 * and row reading use the app object directly. Settle brings the service and the devices to rest;
 * Disagreements then reads both sides as model rows, matches them by ID and returns one line per
 * difference, so an empty list means they agree.
 */
#include "app_device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/context.h"
#include "store/db.h"

namespace nimbrel::soak {

api::Timeouts ShortLimits() {
  using namespace std::chrono_literals;
  api::Timeouts t;
  t.auth = 10s;
  t.json = 3s;
  t.token = 5s;
  t.exportLink = 5s;
  t.transfer = 10s;
  t.pullSilence = 2s;
  return t;
}

AppDevice::AppDevice(const std::string& dir, const std::string& baseURL, api::Timeouts timeouts)
    : w_(ruvel::NewWorker({})) {
  app::Options o;
  o.timeouts = timeouts;
  // The app keeps using this device's own scheduler, which therefore has to stay alive until
  // Shutdown.
  o.syncScheduler = &sched_;
  app_ = std::make_shared<app::App>(std::move(o));
  // Call reaches the app only through the worker, so attaching comes before the configure request.
  app_->Attach(*w_);
  json cfg = {{"dataDir", dir + "/data"}, {"cacheDir", dir + "/cache"}, {"baseURL", baseURL}, {"testing", true}};
  std::string reply = Call("configure", cfg.dump());
  EXPECT_EQ(reply.rfind("error: ", 0), std::string::npos) << reply;
}

AppDevice::~AppDevice() { app_->Shutdown(); }

// Folds the outcome into one string: a failure gets the prefix "error: ", which the constructor
// and Ok test for, and a success without a result becomes empty.
std::string AppDevice::Call(std::string_view name, std::string_view payload) {
  ruvel::Outcome o = w_->Route(base::Context(), name, payload);
  if (o.Err) return "error: " + o.Err.text();
  return o.Result.value_or("");
}

json AppDevice::Ok(std::string_view name, const json& arg) {
  std::string reply = Call(name, arg.dump());
  if (reply.rfind("error: ", 0) == 0) {
    ADD_FAILURE() << name << " " << arg.dump() << " refused: " << reply;
    return json();
  }
  // A success without a result becomes {}, which callers can tell from the null returned after a
  // refusal.
  if (reply.empty()) return json::object();
  // Parsing without exceptions gives a discarded value for bad JSON; the test is marked as failed
  // and goes on.
  json j = json::parse(reply, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << name << " replied " << reply;
  return j;
}

bool AppDevice::Login(testservice::Service& svc, const std::string& email) {
  Ok("login.sendCode", {{"text", email}});
  auto code = svc.LastCode(email);
  // The code is taken straight from the service; without one there is nothing to verify.
  if (!code) return false;
  Ok("login.verify", {{"text", *code}});
  return LoggedIn();
}

bool AppDevice::LoggedIn() { return app_->Snapshot().Auth.LoggedIn; }

void AppDevice::Sync() {
  StartSync();
  Wait();
}

void AppDevice::StartSync() { app_->Syncer().Now(); }

void AppDevice::Wait() { app_->Syncer().WaitIdle(); }

std::vector<model::Task> AppDevice::Tasks() {
  std::vector<model::Task> out;
  (void)app_->Store().Lock([&](store::DB& db) { return db.selectTasks("1", {}, "id", 1000000, &out); });
  return out;
}

std::vector<model::File> AppDevice::Files() {
  std::vector<model::File> out;
  (void)app_->Store().Lock([&](store::DB& db) { return db.selectFiles("1", {}, "id", 1000000, &out); });
  return out;
}

int64_t AppDevice::Pending() { return app_->Store().PendingCount(); }

// Goes through the app's own model parser, so both sides are compared in the same form. A row that
// fails to parse marks the test as failed but stays in the list.
std::vector<model::Task> ServiceTasks(const testservice::Service& svc, const std::string& email) {
  std::vector<model::Task> out;
  for (const json& j : svc.Tasks(email)) {
    model::Task t;
    base::Error err = t.UnmarshalJSON(j.dump());
    EXPECT_FALSE(err) << err.text() << ": " << j.dump();
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const model::Task& a, const model::Task& b) { return a.ID < b.ID; });
  return out;
}

std::vector<model::File> ServiceFiles(const testservice::Service& svc, const std::string& email) {
  std::vector<model::File> out;
  for (const json& j : svc.Files(email)) {
    model::File f;
    base::Error err = f.UnmarshalJSON(j.dump());
    EXPECT_FALSE(err) << err.text() << ": " << j.dump();
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const model::File& a, const model::File& b) { return a.ID < b.ID; });
  return out;
}

// Dropped from both sides before comparing, so a difference in localUpdatedAt alone is no
// disagreement; files also lose pendingUploadPath.
json Shared(const model::Task& t) {
  json j = json::parse(t.MarshalJSON());
  j.erase("localUpdatedAt");
  return j;
}

json Shared(const model::File& f) {
  json j = json::parse(f.MarshalJSON());
  j.erase("localUpdatedAt");
  j.erase("pendingUploadPath");
  return j;
}

// The order matters: the service is restored before any device waits or logs in, and each device
// is logged in before uploads are retried. The final round starts only after the last device's
// retry, so the first device can also pick up what the last one uploaded.
void Settle(testservice::Service& svc, const std::string& email, const std::vector<AppDevice*>& devices) {
  svc.ClearFaults();
  svc.AcceptTokens();
  svc.ResumeStalls();
  for (AppDevice* d : devices) {
    d->Wait();
    if (!d->LoggedIn()) {
      EXPECT_TRUE(d->Login(svc, email));
    }
  }
  for (AppDevice* d : devices) {
    d->Ok("sync.retryUploads");
    d->Wait();
  }
  for (AppDevice* d : devices) d->Sync();
}

namespace {

// Lines for the differences of one row between a device and the service.
// setAside: a row this device keeps only so that undo can bring it back.
template <class Row>
void compareRows(const std::string& who, const std::map<std::string, Row>& mine,
                 const std::map<std::string, Row>& service, const char* kind, std::vector<std::string>& out,
                 const std::function<bool(const Row&)>& setAside = nullptr) {
  for (const auto& [id, row] : mine) {
    if (row.IsPending()) out.push_back(who + ": " + kind + " " + id + " still pending");
    auto it = service.find(id);
    // Reported if the row is live or still pending, unless setAside accepts it. A pending row
    // missing from the service thus gives two lines, a deleted one that is not pending gives none.
    if (it == service.end()) {
      // A row made and deleted here before it ever reached the service has
      // nothing to tell it.
      if ((!row.Deleted || row.IsPending()) && !(setAside && setAside(row))) {
        out.push_back(who + ": " + kind + " " + id + " is not on the service: " + row.MarshalJSON());
      }
      continue;
    }
    const json a = Shared(row), b = Shared(it->second);
    // Walks the service's keys, so a key that only the device's row has is not reported.
    for (const auto& [key, value] : b.items()) {
      if (!a.contains(key) || a[key] != value) {
        out.push_back(who + ": " + kind + " " + id + " \"" + key + "\" is " + (a.contains(key) ? a[key].dump() : "missing") +
                      ", the service has " + value.dump());
      }
    }
  }
  for (const auto& [id, row] : service) {
    // Applies to rows the service marks as deleted as well.
    if (!mine.count(id)) out.push_back(who + ": " + kind + " " + id + " of the service is missing");
  }
}

// The ID is copied before the row is moved, so the row keeps its own. Of two rows with the same ID
// the first stays.
template <class Row>
std::map<std::string, Row> byID(std::vector<Row> rows) {
  std::map<std::string, Row> out;
  for (Row& r : rows) {
    std::string id = r.ID;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

}  // namespace

std::vector<std::string> Disagreements(const testservice::Service& svc, const std::string& email,
                                       const std::vector<AppDevice*>& devices) {
  std::vector<std::string> out;
  const auto tasks = byID(ServiceTasks(svc, email));
  const auto files = byID(ServiceFiles(svc, email));
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string who = "device " + std::to_string(i + 1);
    compareRows(who, byID(devices[i]->Tasks()), tasks, "task", out);
    // A new file whose task another device deleted before the upload: the
    // deletion wins, the copy stays here, set aside, never uploaded.
    compareRows<model::File>(who, byID(devices[i]->Files()), files, "file", out, [&](const model::File& f) {
      // Excuses a file only if it is not pending, has no hash, and its task is deleted on the
      // service or absent there.
      auto t = tasks.find(f.TaskID);
      return !f.IsPending() && f.Hash.empty() && (t == tasks.end() || t->second.Deleted);
    });
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so byte 0x0a gives "0a"; the 32-byte digest becomes 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace nimbrel::soak
