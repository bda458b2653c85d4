// The service's own bookkeeping: the stamp clock, accounts, tokens, stored
// rows, fault knobs, stalls and the request log. Everything here runs with
// `mu` held or takes it briefly (see service_impl.h for the locking rule).
#include "service_impl.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto.h"
#include "records.h"

namespace nimbrel::testservice {

Service::Impl::Impl(Options o) : opt(std::move(o)) {
  clock = opt.clock != nullptr ? opt.clock : &base::SystemClock();
  // As text, so that a kept service can write it down.
  secret = Hex(RandomBytes(32));
}

// The clock's time, made later than the previous stamp's when needed, then
// moved by the skew; lastStamp is the latest stamp given (every pull's
// watermark).
Time Service::Impl::NextStampLocked() {
  Time now = clock->Now();
  // A clock that stands still or goes back must not repeat a base time: if it reads the same
  // instant twice, the second base is one nanosecond later. lastBase is kept without the skew, so
  // a large skew does not push later bases forward.
  if (now <= lastBase) now = lastBase.Add(std::chrono::nanoseconds(1));
  lastBase = now;
  Time stamp = now.Add(stampSkew);
  // With a negative skew the stamp may lie before earlier ones; the watermark then stays where it
  // was.
  if (stamp > lastStamp) lastStamp = stamp;
  return stamp;
}

Account* Service::Impl::FindLocked(const std::string& email) {
  auto it = accounts.find(email);
  return it == accounts.end() ? nullptr : it->second.get();
}

const Account* Service::Impl::FindLocked(const std::string& email) const {
  auto it = accounts.find(email);
  return it == accounts.end() ? nullptr : it->second.get();
}

Account* Service::Impl::ByUidLocked(uint64_t uid) {
  auto it = byUid.find(uid);
  return it == byUid.end() ? nullptr : it->second;
}

// Returns the existing account or makes one. The address is used as given, so callers must
// normalise it first for lookups to agree.
Account* Service::Impl::EnsureLocked(const std::string& email) {
  if (Account* a = FindLocked(email)) return a;
  auto a = std::make_unique<Account>();
  a->uid = nextUid++;
  a->email = email;
  a->quota = opt.defaultQuota;
  a->calPassword = Base64URL(RandomBytes(12));
  Account* p = a.get();
  // byUid holds a plain pointer to the object that accounts owns. It stays valid when the map
  // changes, but both entries must be removed together.
  byUid[p->uid] = p;
  accounts[email] = std::move(a);
  ChangedLocked();
  return p;
}

// Removes an account with everything of it; returns the paths of its
// stored bytes, for the caller to delete after releasing the lock.
std::vector<std::string> Service::Impl::DeleteAccountLocked(uint64_t uid) {
  std::vector<std::string> blobs;
  Account* a = ByUidLocked(uid);
  if (a == nullptr) return blobs;
  for (auto& [id, f] : a->files) {
    if (!f.blob.empty()) blobs.push_back(f.blob);
  }
  for (auto it = tokens.begin(); it != tokens.end();) {
    if (it->second.uid == uid) {
      // An export token owns a stored file, so its path has to be collected before the token is
      // erased.
      if (it->second.kind == TokenKind::kExport) blobs.push_back(it->second.path);
      it = tokens.erase(it);
    } else {
      ++it;
    }
  }
  // Copied because erasing from accounts destroys the account, and the key must not be a reference
  // into it.
  std::string email = a->email;
  byUid.erase(uid);
  accounts.erase(email);
  ChangedLocked();
  return blobs;
}

std::string Service::Impl::MakeTokenLocked(TokenKind kind, const Account& a, base::Duration lifetime,
                                           std::string path) {
  Time now = clock->Now();
  Time exp = now.Add(lifetime);
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json payload = {{"sub", a.email}, {"iat", now.sec}, {"exp", exp.sec}};
  // Session tokens carry no "use" claim. CheckTokenLocked takes the kind from the tokens table,
  // not from this claim.
  if (kind != TokenKind::kSession) payload["use"] = kind == TokenKind::kDownload ? "download" : "export";
  std::string signing = Base64URL(header.dump()) + "." +
                        Base64URL(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The random tail makes tokens differ even when the same account gets two of one kind in the
  // same second, whose signed parts would be equal. It lies outside the signature but inside the
  // hash that keys the table.
  std::string token = signing + "." + Base64URL(HmacSha256(secret, signing)) + std::string(kMarker) +
                      Hex(RandomBytes(16));
  // Held by hash, as a service keeps them: a kept service writes no token down.
  tokens[Sha256Hex(token)] = TokenInfo{kind, a.uid, exp, std::move(path)};
  if (kind == TokenKind::kSession) ChangedLocked();
  return token;
}

// Checks a token of one of the wanted kinds.
Who Service::Impl::CheckTokenLocked(std::string_view token, std::initializer_list<TokenKind> kinds) {
  Who w;
  // While rejecting is set, every token gets the configured refusal, even a malformed one.
  if (rejecting) {
    w.status = rejectStatus;
    w.message = rejectBody;
    return w;
  }
  w.status = 401;
  size_t m = token.find(kMarker);
  std::string_view jwt = token.substr(0, m);
  size_t d1 = jwt.find('.');
  // The part before the marker must have exactly two dots. With no first dot, d2 takes npos from
  // d1, so a single test covers both cases.
  size_t d2 = d1 == std::string_view::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string_view::npos || jwt.find('.', d2 + 1) != std::string_view::npos ||
      m == std::string_view::npos) {
    w.message = "token is malformed: token contains an invalid number of segments";
    return w;
  }
  std::string expect = Base64URL(HmacSha256(secret, jwt.substr(0, d2)));
  if (!SameSecret(expect, jwt.substr(d2 + 1))) {
    w.message = "token signature is invalid: signature is invalid";
    return w;
  }
  // A good signature is not enough: the token must still be in the table and its account must
  // exist. This also makes the ByUidLocked dereference below valid.
  auto it = tokens.find(Sha256Hex(token));
  if (it == tokens.end() || ByUidLocked(it->second.uid) == nullptr) {
    w.message = "session has ended";
    return w;
  }
  const TokenInfo& t = it->second;
  if (std::find(kinds.begin(), kinds.end(), t.kind) == kinds.end()) {
    w.message = "token is not valid for this request";
    return w;
  }
  // Uses the stored expiry at the clock's full precision, not the whole seconds in the claims. A
  // token is refused from the exact instant it expires.
  if (t.expires <= clock->Now()) {
    w.message = "token has invalid claims: token is expired";
    return w;
  }
  // The status has been 401 since the checks began; only a token that passes them all reaches this
  // point.
  w.status = 0;
  w.message.clear();
  w.uid = t.uid;
  w.email = ByUidLocked(t.uid)->email;
  w.path = t.path;
  return w;
}

// The session behind the request's "Authorization: Bearer" header.
Who Service::Impl::Bearer(const Call& c) {
  std::string h = c.req.get_header_value("Authorization");
  std::lock_guard<std::mutex> l(mu);
  if (h.size() < 7 || !IEquals(std::string_view(h).substr(0, 7), "Bearer ")) {
    // The configured refusal also replaces the missing-header reply, so a request without a token
    // is treated like the rest.
    if (rejecting) return Who::Refused(rejectStatus, rejectBody);
    return Who::Refused(401, "authorization required");
  }
  return CheckTokenLocked(TrimBlank(std::string_view(h).substr(7)), {TokenKind::kSession});
}

// A token-carrying auth post: the form's token must be a live session of
// the form's address.
Who Service::Impl::FormSession(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string token = TrimBlank(FormValue(form, "token").value_or(""));
  std::string email = NormalEmail(FormValue(form, "email").value_or(""));
  std::lock_guard<std::mutex> l(mu);
  Who w = CheckTokenLocked(token, {TokenKind::kSession});
  // A refusal from the token check is returned first, so the address is compared only for a live
  // session.
  if (w.ok() && w.email != email) return Who::Refused(401, "token does not belong to this email address");
  return w;
}

// Stores a task under a fresh stamp and returns its JSON. The creation time is the record's own if
// set, else the stored row's, else the new stamp. The local update time is reset to the epoch
// before the text is written.
std::string Service::Impl::StoreTaskLocked(Account& a, Record r) {
  Time stamp = NextStampLocked();
  const std::string id = r[kTaskID].text;
  auto it = a.tasks.find(id);
  if (!r[kTaskCreatedAt].time.IsSet()) r[kTaskCreatedAt].time = it != a.tasks.end() ? it->second.createdAt : stamp;
  r[kTaskUpdatedAt].time = stamp;
  r[kTaskLocalUpdatedAt].time = Time::Epoch();
  std::string json = WriteRecord(r);
  if (it != a.tasks.end()) {
    // The old order entry is found by the row's previous stamp, so it must go before the row is
    // overwritten; otherwise the task would be listed twice.
    a.taskOrder.erase(it->second.updatedAt);
    it->second = TaskRow{json, stamp, r[kTaskCreatedAt].time};
  } else {
    a.tasks.emplace(id, TaskRow{json, stamp, r[kTaskCreatedAt].time});
  }
  a.taskOrder[stamp] = id;
  ChangedLocked();
  return json;
}

// Writes a file record (its bytes already in place); keeps `used` right.
std::string Service::Impl::StoreFileLocked(Account& a, Record r, std::string blob, std::string* oldBlob) {
  Time stamp = NextStampLocked();
  const std::string id = r[kFileID].text;
  r[kFileUpdatedAt].time = stamp;
  r[kFileLocalUpdatedAt].time = Time::Epoch();
  std::string json = WriteRecord(r);
  auto it = a.files.find(id);
  if (it != a.files.end()) {
    // Only files not marked deleted count towards used. Replacing a live 100-byte file with a live
    // 40-byte one takes off 100 here and adds 40 below; marking it deleted takes off 100 and adds
    // nothing.
    if (!it->second.rec[kFileDeleted].flag) a.used -= it->second.rec[kFileSize].integer;
    a.fileOrder.erase(it->second.rec[kFileUpdatedAt].time);
    // An empty blob means that only the record changes, and the stored path is kept. With a new
    // blob the previous path goes out through oldBlob, leaving the caller to deal with those
    // bytes.
    if (!blob.empty() && oldBlob != nullptr) *oldBlob = it->second.blob;
    if (blob.empty()) blob = it->second.blob;
    it->second = FileRow{r, json, blob};
  } else {
    a.files.emplace(id, FileRow{r, json, blob});
  }
  if (!r[kFileDeleted].flag) a.used += r[kFileSize].integer;
  a.fileOrder[stamp] = id;
  ChangedLocked();
  return json;
}

// file/update's merge: the fields a client may change.
void Service::Impl::MergeFileUpdate(Record& stored, const Record& in) {
  // An empty task ID leaves the stored link alone, whereas the other fields here are overwritten
  // even with empty values. Size, blob and stamps are not touched; StoreFileLocked sets the stamp.
  if (!in[kFileTaskID].text.empty()) stored[kFileTaskID].text = in[kFileTaskID].text;
  stored[kFileName].text = in[kFileName].text;
  stored[kFileMetadataVersion].integer = in[kFileMetadataVersion].integer;
  stored[kFileMetadata].text = in[kFileMetadata].text;
  stored[kFileDeleted].flag = in[kFileDeleted].flag;
  stored[kFileModTime].time = in[kFileModTime].time;
  stored[kFileChangeTime].time = in[kFileChangeTime].time;
}

// Copies the texts of the account's rows after *last, up to the
// watermark, in ascending order: at most maxRows, stopping once about
// maxBytes are taken. False when the account is gone.
bool Service::Impl::NextRows(uint64_t uid, bool files, Time watermark, Time* last, size_t maxRows, size_t maxBytes,
                             std::vector<std::string>* out) {
  std::lock_guard<std::mutex> l(mu);
  Account* a = ByUidLocked(uid);
  if (a == nullptr) return false;
  const auto& order = files ? a->fileOrder : a->taskOrder;
  size_t bytes = 0;
  for (auto it = order.upper_bound(*last); it != order.end() && it->first <= watermark; ++it) {
    // The limits are tested before a row is taken, so one row larger than maxBytes still gets
    // through. With maxBytes 100 and rows of 80 bytes, two are taken, 160 in all. Rows already in
    // out count towards maxRows but not towards the bytes.
    if (out->size() >= maxRows || bytes >= maxBytes) break;
    const std::string& json = files ? a->files.at(it->second).json : a->tasks.at(it->second).json;
    out->push_back(json);
    bytes += json.size();
    *last = it->first;
  }
  return true;
}

// A fault set for the endpoint itself comes before the one for kAny, even while it is still
// skipping. With skip 2 and times 1, two calls pass, the third gets the fault and the entry is
// removed. A times of 0 keeps it in place.
std::optional<Fault> Service::Impl::TakeFault(Endpoint ep) {
  std::lock_guard<std::mutex> l(mu);
  auto it = faults.find(ep);
  if (it == faults.end()) it = faults.find(Endpoint::kAny);
  if (it == faults.end()) return std::nullopt;
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
  return f;
}

// Blocks until ResumeStalls or Stop; false when stopped.
bool Service::Impl::Stall() {
  std::unique_lock<std::mutex> l(mu);
  ++stalledNow;
  // Wakes waiters in WaitLog, whose condition may look at stalledNow.
  cv.notify_all();
  // Taken under the lock, so a resume that comes after this point changes resumeGen and is
  // noticed, while an earlier one does not release this stall.
  uint64_t gen = resumeGen;
  cv.wait(l, [&] { return resumeGen != gen || stopping_.load(); });
  --stalledNow;
  return !stopping_;
}

// Waits d unless stopped first; false when stopped.
bool Service::Impl::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu);
  // wait_for gives true only when stopping_ is set, hence the negation.
  return !cv.wait_for(l, d, [&] { return stopping_.load(); });
}

RequestRecord* Service::Impl::EntryLocked(uint64_t seq) {
  // The binary search needs log sorted by seq, which LogBegin ensures by numbering and appending
  // under one lock. The pointer is good only while mu is held.
  auto it = std::lower_bound(log.begin(), log.end(), seq,
                             [](const RequestRecord& r, uint64_t s) { return r.seq < s; });
  return it != log.end() && it->seq == seq ? &*it : nullptr;
}

uint64_t Service::Impl::LogBegin(Endpoint ep, const httplib::Request& req) {
  RequestRecord r;
  r.endpoint = ep;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  if (r.path.compare(0, kBasePath.size(), kBasePath) == 0) r.path.erase(0, kBasePath.size());
  for (const auto& [k, v] : req.headers) {
    // httplib adds these four itself; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  std::lock_guard<std::mutex> l(mu);
  r.seq = nextSeq++;
  // LogDone finds the entry by the request's address, so it must be given the same object.
  live[&req] = r.seq;
  log.push_back(std::move(r));
  cv.notify_all();
  return log.back().seq;
}

// For streamed replies, whose size LogDone cannot take from the body and so leaves as counted
// here.
void Service::Impl::AddReplyBytes(uint64_t seq, int64_t n) {
  LogUpdate(seq, [&](RequestRecord& r) { r.replyBytes += n; });
}

void Service::Impl::LogDone(const httplib::Request& req, const httplib::Response& res) {
  std::lock_guard<std::mutex> l(mu);
  auto it = live.find(&req);
  if (it == live.end()) return;
  if (RequestRecord* r = EntryLocked(it->second)) {
    r->status = res.status;
    if (!res.content_provider_) r->replyBytes = static_cast<int64_t>(res.body.size());
    r->done = true;
  }
  // Removed because the address may be used again by a later request.
  live.erase(it);
  cv.notify_all();
}

// pred runs with mu held, so it must use the Locked functions and not take the lock itself. It is
// tested again on each notify and once at the time-out, and its last value is returned.
bool Service::Impl::WaitLog(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, timeout, pred);
}

// Without an endpoint every entry counts. With done false, finished and unfinished requests both
// count.
size_t Service::Impl::CountLocked(std::optional<Endpoint> ep, bool done) const {
  size_t n = 0;
  for (const auto& r : log) {
    if ((!ep || r.endpoint == *ep) && (!done || r.done)) ++n;
  }
  return n;
}

}  // namespace nimbrel::testservice
