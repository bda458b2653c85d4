// The stand-in of the web service: the public `Service` methods, which set
// and read the service's state for tests, and the request log's names.
#include "testservice/testservice.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "crypto.h"
#include "records.h"
#include "service_impl.h"

namespace nimbrel::testservice {

// Names the endpoints, looks up fields of logged requests and gives tests their handle on the
// running service. The Service methods are thin: they normalise the email address, lock mu, work
// on the Account and hand back copies, so a caller never holds a pointer into shared state.
// Methods that put data in create a missing account, while those that read report it as absent or
// empty. Calls about the listener use lifeMu instead, and the waiting calls pass a condition to
// WaitLog.
std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kAny: return "*";
    case Endpoint::kRequestEmail: return "auth/requestemail";
    case Endpoint::kRequestToken: return "auth/requesttoken";
    case Endpoint::kRefreshToken: return "auth/refreshtoken";
    case Endpoint::kCalendarPassword: return "auth/get/caltoken";
    case Endpoint::kLogout: return "auth/logout";
    case Endpoint::kDeleteAccount: return "auth/deleteaccount";
    case Endpoint::kTasksAll: return "tasks/get/all";
    case Endpoint::kTasksAfter: return "tasks/get/aftertimestamp";
    case Endpoint::kFilesAll: return "files/get/all";
    case Endpoint::kFilesAfter: return "files/get/aftertimestamp";
    case Endpoint::kTasksUpsert: return "tasks/upsert";
    case Endpoint::kTaskUpsert: return "task/upsert";
    case Endpoint::kFileUpdate: return "file/update";
    case Endpoint::kFileAdd: return "file/add";
    case Endpoint::kDownloadToken: return "file/downloadtoken";
    case Endpoint::kDownload: return "file/download";
    case Endpoint::kExportToken: return "export/token";
    case Endpoint::kExportDownload: return "export/download";
    case Endpoint::kImportUpload: return "import/upload";
    case Endpoint::kUnknown: return "unknown";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. This
  // line covers values outside the enum.
  return "unknown";
}

// Case is ignored and the first match wins when a header is repeated. A missing header and an
// empty one look the same here, whereas Field tells them apart.
std::string RequestRecord::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

std::optional<std::string> RequestRecord::Field(std::string_view name) const { return FormValue(form, name); }

// ---- Service ----

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The order matters: requests end first, then the saver, and the files go last, when no handler
// should need them.
Service::~Service() {
  impl_->Stop();
  impl_->StopSaving();
  // Errors from the removals land in ec and are ignored, since a destructor must not throw.
  std::error_code ec;
  if (impl_->ownDataDir) {
    std::filesystem::remove_all(impl_->dataDir, ec);
    return;
  }
  // A caller's folder keeps only what the caller put there, and what a kept
  // service carries on with.
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (const auto& [email, a] : impl_->accounts) {
      // The saved state refers to the blobs by name, so a service that keeps its state leaves them
      // on disk.
      if (impl_->keeping) break;
      for (const auto& [id, f] : a->files) {
        if (!f.blob.empty()) files.push_back(f.blob);
      }
    }
    for (const auto& [t, info] : impl_->tokens) {
      // Export archives go in either case: the saved state holds accounts and sessions but no
      // export tokens, so nothing could reach them later.
      if (info.kind == TokenKind::kExport) files.push_back(info.path);
    }
  }
  // Paths were gathered under mu, and the disk work happens after it is released.
  for (const auto& f : files) std::filesystem::remove(f, ec);
}

base::Error Service::Start() { return impl_->Start(); }
void Service::Stop() { impl_->Stop(); }

// Takes lifeMu, so the answer is not read in the middle of a Start or Stop.
bool Service::Running() const {
  std::lock_guard<std::mutex> l(impl_->lifeMu);
  return impl_->server != nullptr;
}

int Service::Port() const {
  std::lock_guard<std::mutex> l(impl_->lifeMu);
  return impl_->port;
}

std::string Service::BaseURL() const {
  std::string host = impl_->opt.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // Port() locks lifeMu itself, so BaseURL must not be called with that lock held.
  return "http://" + host + ":" + std::to_string(Port()) + "/api/v1";
}

std::optional<std::string> Service::LastCode(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->lastCodes.find(NormalEmail(email));
  if (it == impl_->lastCodes.end()) return std::nullopt;
  return it->second;
}

// Creates the account if there is none. A lifetime of zero or less stands for the configured
// session lifetime.
std::string Service::IssueToken(const std::string& email, base::Duration lifetime) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Account* a = impl_->EnsureLocked(NormalEmail(email));
  return impl_->MakeTokenLocked(TokenKind::kSession, *a,
                                lifetime > base::Duration::zero() ? lifetime : impl_->opt.sessionLifetime);
}

bool Service::HasAccount(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->FindLocked(NormalEmail(email)) != nullptr;
}

void Service::SetQuota(const std::string& email, int64_t bytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->EnsureLocked(NormalEmail(email))->quota = bytes;
  // The quota is written straight into the account, so the change has to be reported here for the
  // kept state to include it.
  impl_->ChangedLocked();
}

// An unknown account gives 0, the same as one without files; HasAccount tells the two apart.
int64_t Service::StorageUsed(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  return a != nullptr ? a->used : 0;
}

// Applies the same checks as the upsert endpoints. They come before the lock and before
// EnsureLocked, so a refused task creates no account.
base::Result<nlohmann::json> Service::PutTask(const std::string& email, const nlohmann::json& task) {
  auto r = ReadRecord(RecordType::kTask, task);
  if (!r) return r.error();
  if ((*r)[kTaskID].text.empty()) return Error::New("missing id");
  std::string json;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    json = impl_->StoreTaskLocked(*impl_->EnsureLocked(NormalEmail(email)), std::move(*r));
  }
  return nlohmann::json::parse(json);
}

// Works in three stages: ready the data folder under lifeMu, write the bytes with no lock held,
// then store the row under mu. The two locks are never held together, and mu is not held during
// the write.
base::Result<nlohmann::json> Service::PutFile(const std::string& email, const nlohmann::json& file,
                                              std::string_view content) {
  auto r = ReadRecord(RecordType::kFile, file);
  if (!r) return r.error();
  if ((*r)[kFileID].text.empty()) return Error::New("missing id");
  {
    std::lock_guard<std::mutex> l(impl_->lifeMu);
    if (Error err = impl_->EnsureDataDirLocked()) return err;
  }
  std::string blob = impl_->NewDataPath("blob-");
  // The bytes go to a new path before any row names it, so a reader never finds a row whose
  // content is half written.
  if (Error err = base::WriteFileAtomic(blob, content, 0600)) return err;
  std::string json, old;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    Account* a = impl_->EnsureLocked(NormalEmail(email));
    // A file must belong to a task of the same account. On refusal no row owns the new blob, so it
    // is deleted here.
    if (a->tasks.count((*r)[kFileTaskID].text) == 0) {
      ::unlink(blob.c_str());
      return Error::New("task not found");
    }
    // Hash and size are always taken from the content and replace what the caller gave: five bytes
    // give size 5. A creation time is filled in only when the record has none.
    Time now = impl_->clock->Now();
    (*r)[kFileHash].text = Sha256Hex(content);
    (*r)[kFileSize].integer = static_cast<int64_t>(content.size());
    if (!(*r)[kFileCreatedAt].time.IsSet()) (*r)[kFileCreatedAt].time = now;
    json = impl_->StoreFileLocked(*a, std::move(*r), blob, &old);
  }
  // StoreFileLocked reports the path of a replaced blob through old. By now the row names the new
  // one, so the old can go.
  if (!old.empty()) ::unlink(old.c_str());
  return nlohmann::json::parse(json);
}

// Returns the ids in the order the tasks were made. The generator depends on seed alone, but each
// batch also takes the clock's time. A negative n reserves nothing and gives an empty list.
std::vector<std::string> Service::SeedTasks(const std::string& email, int64_t n, uint64_t seed) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
  std::mt19937_64 rng(seed);
  const std::string who = NormalEmail(email);
  for (int64_t done = 0; done < n;) {
    // Generate a batch outside the lock, then write it.
    std::vector<Record> batch;
    Time now = impl_->clock->Now();
    // With n = 2500 the batches hold 1000, 1000 and 500 tasks, and the index passed to SeedTask
    // runs on from 0 to 2499.
    for (int64_t k = 0; k < 1000 && done + k < n; ++k) batch.push_back(Impl::SeedTask(rng, done + k, now));
    std::lock_guard<std::mutex> l(impl_->mu);
    // mu is free between batches, so the account could be deleted meanwhile. Looking it up each
    // time avoids a stale pointer.
    Account* a = impl_->EnsureLocked(who);
    for (auto& r : batch) {
      // The id is copied before the record is moved away on the next line.
      ids.push_back(r[kTaskID].text);
      impl_->StoreTaskLocked(*a, std::move(r));
    }
    done += static_cast<int64_t>(batch.size());
  }
  return ids;
}

nlohmann::json Service::Tasks(const std::string& email) const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return out;
  // taskOrder is sorted by update time, so the oldest change comes first. Each id in it must have
  // a row in tasks, or at() throws.
  for (const auto& [t, id] : a->taskOrder) out.push_back(nlohmann::json::parse(a->tasks.at(id).json));
  return out;
}

// Lists the file records, not their bytes, in the order of fileOrder. FileContent gives the bytes.
nlohmann::json Service::Files(const std::string& email) const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return out;
  for (const auto& [t, id] : a->fileOrder) out.push_back(nlohmann::json::parse(a->files.at(id).json));
  return out;
}

// Gives nullopt for an unknown account as well as for an unknown id.
std::optional<nlohmann::json> Service::Task(const std::string& email, const std::string& id) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return std::nullopt;
  auto it = a->tasks.find(id);
  if (it == a->tasks.end()) return std::nullopt;
  return nlohmann::json::parse(it->second.json);
}

std::optional<nlohmann::json> Service::File(const std::string& email, const std::string& id) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return std::nullopt;
  auto it = a->files.find(id);
  if (it == a->files.end()) return std::nullopt;
  return nlohmann::json::parse(it->second.json);
}

// Copies the path under mu and reads the file after releasing it. If the blob is removed in
// between, the caller gets whatever ReadFile reports.
base::Result<std::string> Service::FileContent(const std::string& email, const std::string& id) const {
  std::string blob;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    const Account* a = impl_->FindLocked(NormalEmail(email));
    // With no account the iterator is a default one that must not be compared or followed; the
    // null test comes first below and stops that.
    auto it = a != nullptr ? a->files.find(id) : decltype(a->files.end()){};
    if (a == nullptr || it == a->files.end() || it->second.blob.empty()) return Error::New("file not found");
    blob = it->second.blob;
  }
  return base::ReadFile(blob);
}

// An endpoint has one fault at a time, so a second call replaces the first.
void Service::SetFault(Endpoint e, Fault f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults[e] = std::move(f);
}

void Service::ClearFault(Endpoint e) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults.erase(e);
}

// Also ends token rejection and resets the stamp skew. It does not touch resumeGen, so releasing
// stalled replies is left to ResumeStalls.
void Service::ClearFaults() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults.clear();
  impl_->rejecting = false;
  impl_->stampSkew = base::Duration::zero();
}

void Service::SetStampSkew(base::Duration skew) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->stampSkew = skew;
}

// The three fields change under one lock, so a token check cannot pair a new status with an old
// body.
void Service::RejectTokens(int status, std::string body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->rejecting = true;
  impl_->rejectStatus = status;
  impl_->rejectBody = std::move(body);
}

// Issued tokens were not removed while rejection was on, so those that have not expired can be
// used again.
void Service::AcceptTokens() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->rejecting = false;
}

// The condition reads state guarded by mu, so WaitLog has to run it with mu held. The same goes
// for the waits below.
bool Service::WaitForStall(std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->stalledNow > 0; });
}

void Service::ResumeStalls() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // A counter lets a waiter compare against the value it saw, so there is no flag to reset before
  // the next stall.
  ++impl_->resumeGen;
  impl_->cv.notify_all();
}

std::vector<RequestRecord> Service::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log;
}

std::vector<RequestRecord> Service::Requests(Endpoint e) const {
  std::vector<RequestRecord> out;
  std::lock_guard<std::mutex> l(impl_->mu);
  for (const auto& r : impl_->log) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

// The byte total must drop with the log, or the allowance for kept bodies would stay used up.
// nextSeq is not reset, so a request still running cannot be confused with a later one.
void Service::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->log.clear();
  impl_->loggedBodies = 0;
}

// Counts requests that have begun, finished or not; WaitForCompleted asks for finished ones. The
// count is taken from the log, so ClearRequests starts it again.
bool Service::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(std::nullopt, false) >= n; });
}

bool Service::WaitForRequests(Endpoint e, size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(e, false) >= n; });
}

bool Service::WaitForCompleted(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(std::nullopt, true) >= n; });
}

bool Service::WaitForCompleted(Endpoint e, size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(e, true) >= n; });
}

}  // namespace nimbrel::testservice
