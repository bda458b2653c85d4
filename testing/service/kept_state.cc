// Kept state (Options::keep): reading an earlier service's state on
// start, and writing it down after each burst of changes.
#include "service_impl.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "records.h"
#include "state_file.h"

namespace nimbrel::testservice {

// Starts keeping the state in the data folder, from what an earlier
// service left there, on the first Start. A state file that cannot be
// read fails the start and is left as it is. REQUIRES: lifeMu held.
Error Service::Impl::KeepLocked() {
  if (!opt.keep || ownDataDir || saver.joinable()) return Error();
  const std::string path = dataDir + "/state.json";
  std::error_code ec;
  SavedState saved;
  if (std::filesystem::exists(path, ec)) {
    base::Result<std::string> text = base::ReadFile(path);
    if (!text) return Errorf("cannot read %s: %w", path, text.error());
    base::Result<SavedState> decoded = DecodeState(*text);
    if (!decoded) return Errorf("cannot read %s: %w", path, decoded.error());
    saved = std::move(*decoded);
  }
  if (Error err = RestoreLocked(saved)) return Errorf("cannot read %s: %w", path, err);
  // Stored files keep their names: new ones are numbered past them.
  uint64_t next = 1;
  for (const auto& e : std::filesystem::directory_iterator(dataDir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !name.ends_with(".bin")) continue;
    next = std::max<uint64_t>(next, std::strtoull(name.c_str() + dash + 1, nullptr, 10) + 1);
  }
  nextData = std::max<uint64_t>(nextData.load(), next);
  {
    std::lock_guard<std::mutex> dl(mu);
    statePath = path;
    keeping = true;
  }
  saver = std::thread([this] { SaveLoop(); });
  return Error();
}

// Takes the saved accounts, rows and sessions in whole, or nothing.
Error Service::Impl::RestoreLocked(const SavedState& saved) {
  std::map<std::string, std::unique_ptr<Account>> restored;
  std::unordered_map<uint64_t, Account*> restoredByUid;
  uint64_t uidAfter = 1;
  Time latest = lastStamp;
  for (const SavedAccount& sa : saved.accounts) {
    auto a = std::make_unique<Account>();
    a->uid = sa.uid;
    a->email = sa.email;
    a->quota = sa.quota;
    a->calPassword = sa.calPassword;
    for (const std::string& text : sa.tasks) {
      nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
      base::Result<Record> r = ReadRecord(RecordType::kTask, doc);
      if (doc.is_discarded() || !r || (*r)[kTaskID].text.empty()) {
        return Errorf("a task of %s is not a task record", sa.email);
      }
      const Time updated = (*r)[kTaskUpdatedAt].time;
      a->tasks[(*r)[kTaskID].text] = TaskRow{text, updated, (*r)[kTaskCreatedAt].time};
      a->taskOrder[updated] = (*r)[kTaskID].text;
      latest = std::max(latest, updated);
    }
    for (const SavedFile& sf : sa.files) {
      nlohmann::json doc = nlohmann::json::parse(sf.record, nullptr, false);
      base::Result<Record> r = ReadRecord(RecordType::kFile, doc);
      if (doc.is_discarded() || !r || (*r)[kFileID].text.empty()) {
        return Errorf("a file of %s is not a file record", sa.email);
      }
      const Record& rec = *r;
      if (!rec[kFileDeleted].flag) a->used += rec[kFileSize].integer;
      a->fileOrder[rec[kFileUpdatedAt].time] = rec[kFileID].text;
      latest = std::max(latest, rec[kFileUpdatedAt].time);
      a->files[rec[kFileID].text] = FileRow{rec, sf.record, sf.blob.empty() ? "" : dataDir + "/" + sf.blob};
    }
    uidAfter = std::max(uidAfter, sa.uid + 1);
    restoredByUid[a->uid] = a.get();
    restored[a->email] = std::move(a);
  }
  std::lock_guard<std::mutex> l(mu);
  if (!saved.secret.empty()) secret = saved.secret;
  accounts = std::move(restored);
  byUid = std::move(restoredByUid);
  nextUid = std::max(nextUid, uidAfter);
  // New stamps come after every kept one, whatever the clock says now.
  lastStamp = std::max(lastStamp, latest);
  lastBase = std::max(lastBase, latest);
  const Time now = clock->Now();
  for (const SavedSession& ss : saved.sessions) {
    const Time expires = Time::FromUnix(ss.expiresAt);
    if (byUid.count(ss.uid) != 0 && expires > now) tokens[ss.hash] = TokenInfo{TokenKind::kSession, ss.uid, expires, ""};
  }
  return Error();
}

// What a kept service writes down: the accounts, their rows and files in
// write order, and the sessions that have not expired. REQUIRES: mu held.
SavedState Service::Impl::SnapshotLocked() const {
  SavedState st;
  st.secret = secret;
  for (const auto& [email, a] : accounts) {
    SavedAccount sa;
    sa.uid = a->uid;
    sa.email = a->email;
    sa.quota = a->quota;
    sa.calPassword = a->calPassword;
    for (const auto& [t, id] : a->taskOrder) sa.tasks.push_back(a->tasks.at(id).json);
    for (const auto& [t, id] : a->fileOrder) {
      const FileRow& f = a->files.at(id);
      sa.files.push_back({f.json, f.blob.empty() ? "" : std::filesystem::path(f.blob).filename().string()});
    }
    st.accounts.push_back(std::move(sa));
  }
  const Time now = clock->Now();
  for (const auto& [hash, t] : tokens) {
    if (t.kind == TokenKind::kSession && t.expires > now) st.sessions.push_back({hash, t.uid, t.expires.sec});
  }
  return st;
}

// A change to keep. REQUIRES: mu held.
void Service::Impl::ChangedLocked() {
  if (!keeping) return;
  ++changes;
  saveCv.notify_all();
}

// Writes the state after each burst of changes (state.json, 0600, whole
// or not at all), and once more when told to stop with changes unwritten.
void Service::Impl::SaveLoop() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    saveCv.wait(l, [&] { return saverStop || changes != savedChanges; });
    if (changes == savedChanges) return;
    if (!saverStop) saveCv.wait_for(l, kSaveDelay, [&] { return saverStop; });
    const uint64_t at = changes;
    const std::string text = EncodeState(SnapshotLocked());
    const std::string path = statePath;
    l.unlock();
    Error err = base::WriteFileAtomic(path, text, 0600);
    l.lock();
    if (!err) {
      savedChanges = at;
      continue;
    }
    std::fprintf(stderr, "nimbrel-testservice: cannot keep the state: %s\n", err.text().c_str());
    if (saverStop) return;
    saveCv.wait_for(l, std::chrono::seconds(1), [&] { return saverStop; });
  }
}

void Service::Impl::StopSaving() {
  {
    std::lock_guard<std::mutex> l(mu);
    saverStop = true;
    saveCv.notify_all();
  }
  if (saver.joinable()) saver.join();
}

}  // namespace nimbrel::testservice
