// The sync engine's tests: a real store in a temporary folder, the real
// service client, account and file cache, against the stand-in of the
// service on 127.0.0.1. Time is a FakeClock shared by the stand-in, the
// account, the store and the engine; the engine's timers run on a
// ManualScheduler that moves that clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "files/cache.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"
#include "syncer/scheduler.h"
#include "syncer/syncer.h"
#include "testservice/testservice.h"

namespace nimbrel::syncer::testing {

inline constexpr const char* kEmail = "ana@example.com";

class SyncFixture : public ::testing::Test {
 protected:
  using Endpoint = testservice::Endpoint;

  void SetUp() override {
    testservice::Options so;
    so.clock = &clock_;
    svc_ = std::make_unique<testservice::Service>(so);
    ASSERT_FALSE(svc_->Start());

    api::Options co;
    co.timeouts.pullSilence = std::chrono::seconds(1);
    co.timeouts.json = std::chrono::seconds(30);
    co.timeouts.transfer = std::chrono::seconds(60);
    useClient(co);

    auto db = store::DB::Open(dir_.Path("nimbrel.sqlite"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    store_ = std::make_unique<store::Store>(*db_, [] { return settings::Defaults(); }, clock_);
    ASSERT_FALSE(base::MkdirAll(uploads(), 0700));
  }

  // A service client with these limits (on the fixture's clock), with the
  // account and the file cache over it; before makeSyncer.
  void useClient(api::Options co) {
    cache_.reset();
    auth_.reset();
    co.clock = &clock_;
    client_ = std::make_unique<api::Client>(svc_->BaseURL(), co);
    auth::Options ao;
    ao.clock = &clock_;
    auth_ = std::make_unique<auth::Auth>(*client_, auth::SessionItem(""), false, "", ao);
    cache_ = std::make_unique<files::Cache>(dir_.Path("Cache/files"), uploads(), client_.get());
  }

  void TearDown() override {
    sync_.reset();
    cache_.reset();
    if (svc_) svc_->Stop();
  }

  std::string uploads() const { return dir_.Path("Uploads"); }

  // Builds the engine; clock null: the fixture's fake clock; scheduler
  // null: the fixture's ManualScheduler (else one that outlives sync_).
  void makeSyncer(const base::Clock* clock = nullptr, std::optional<base::Duration> progressInterval = {},
                  Scheduler* scheduler = nullptr) {
    Options o;
    o.clock = clock != nullptr ? clock : &clock_;
    if (progressInterval) o.progressInterval = *progressInterval;
    o.scheduler = scheduler != nullptr ? scheduler : &sched_;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.push_back(line);
    };
    sync_ = std::make_unique<Syncer>(*store_, *auth_, *client_, *cache_, o);
    sync_->OnChange = [this] {
      syncer::Status s = sync_->Status();
      std::lock_guard<std::mutex> l(mu_);
      statuses_.push_back(s);
    };
    sync_->OnRun = [this](const Report& r) {
      std::lock_guard<std::mutex> l(mu_);
      reports_.push_back(r);
    };
  }

  // Signs in by an e-mailed code, as a user does.
  void login() {
    auth_->SendCode(base::Context(), kEmail);
    auto code = svc_->LastCode(kEmail);
    ASSERT_TRUE(code.has_value());
    auth_->Verify(base::Context(), *code);
    ASSERT_TRUE(auth_->LoggedIn()) << auth_->State().Error;
  }

  // A run (and the upload passes it starts), waited for.
  void runNow() {
    sync_->Now();
    sync_->WaitIdle();
  }

  model::Task addTask(const std::string& name) {
    auto r = store_->AddTask(name, store::Placement{});
    EXPECT_FALSE(r.err) << r.err.text();
    return r.task;
  }

  // Writes a file of size bytes and attaches it to the task; returns the
  // new file's row.
  model::File addFile(const std::string& taskID, const std::string& name, size_t size) {
    const std::string src = dir_.Path(name);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    EXPECT_FALSE(base::WriteFileAtomic(src, data));
    auto r = store_->AddFiles({src}, taskID, uploads());
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.problems.empty());
    for (const model::File& f : store_->FilesForTask(taskID)) {
      if (f.Name == name) return f;
    }
    ADD_FAILURE() << "the file was not added";
    return {};
  }

  // Every live task of the store (at most 5000).
  store::TaskPage localTasks() {
    store::Query q;
    q.Limit = 5000;
    return store_->List(q);
  }

  size_t requests(Endpoint e) const { return svc_->Requests(e).size(); }

  std::vector<syncer::Status> statuses() {
    std::lock_guard<std::mutex> l(mu_);
    return statuses_;
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> l(mu_);
    return logs_;
  }
  void clearObserved() {
    std::lock_guard<std::mutex> l(mu_);
    statuses_.clear();
    reports_.clear();
    logs_.clear();
  }

  std::string meta(const std::string& key) {
    std::string v;
    EXPECT_FALSE(store_->Lock([&](store::DB& db) {
      v = db.Meta(key);
      return base::Error();
    }));
    return v;
  }

  base::testing::TempDir dir_{"syncer"};
  base::FakeClock clock_;
  ManualScheduler sched_{&clock_};
  std::unique_ptr<testservice::Service> svc_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<auth::Auth> auth_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<files::Cache> cache_;
  std::unique_ptr<Syncer> sync_;

  std::mutex mu_;
  std::vector<syncer::Status> statuses_;
  std::vector<Report> reports_;
  std::vector<std::string> logs_;
};

}  // namespace nimbrel::syncer::testing
