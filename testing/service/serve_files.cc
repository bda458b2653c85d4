// File bytes: file/add's upload (hashed and counted against the quota as
// it arrives), download tokens and downloads.
#include "service_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto.h"
#include "records.h"

namespace nimbrel::testservice {

// Stores file/add's bytes in a temporary file while hashing and counting
// them against the quota.
struct Service::Impl::AddSink final : FileSink {
  Impl* impl;
  uint64_t uid;
  // Set by the first "file" part even if it is refused; ServeFileAdd reads it to tell a missing
  // part from a failed one.
  bool started = false;
  bool mine = false;  // the current part is the file being stored
  // 0 while nothing was refused, otherwise the HTTP status to reply with.
  int status = 0;
  std::string message;
  std::string fid, taskID, name;
  // usedBefore is the account's use without the file being replaced; size counts the bytes
  // received so far.
  int64_t quota = 0, usedBefore = 0, size = 0;
  // Non-empty while the sink owns the temporary file and has to remove it.
  std::string tmp;
  FILE* f = nullptr;
  Sha256 sha;

  AddSink(Impl* i, uint64_t u) : impl(i), uid(u) {}
  ~AddSink() override { Discard(); }

  // Resets both members, so the destructor can run it again after a refusal without closing or
  // unlinking twice.
  void Discard() {
    if (f != nullptr) fclose(f);
    f = nullptr;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
  }
  void Refuse(int s, std::string m) {
    // The first refusal wins; later ones cannot change the status or message.
    if (status == 0) status = s, message = std::move(m);
    Discard();
  }

  void Start(const PartRecord& part, const std::vector<std::pair<std::string, std::string>>& form) override {
    mine = false;
    if (started || part.name != "file") return;  // only the first "file" part counts
    started = true;
    fid = FormValue(form, "fid").value_or("");
    taskID = FormValue(form, "taskid").value_or("");
    name = FormValue(form, "name").value_or(part.filename);
    // The quota check needs to know which file is being replaced before its first byte arrives.
    if (fid.empty() || taskID.empty()) return Refuse(400, "the fields fid and taskid must come before the file");
    if (fid.size() > 256) return Refuse(400, "invalid fid");
    {
      std::lock_guard<std::mutex> l(impl->mu);
      Account* a = impl->ByUidLocked(uid);
      if (a == nullptr) return Refuse(401, "session has ended");
      if (a->tasks.count(taskID) == 0) return Refuse(404, "task not found");
      quota = a->quota;
      usedBefore = a->used;
      auto it = a->files.find(fid);
      // A live file of the same ID will be replaced, so its size is given back: with quota 100,
      // use 90 and an old file of 30, the new one may have 40 bytes. A deleted row gives nothing
      // back.
      if (it != a->files.end() && !it->second.rec[kFileDeleted].flag) usedBefore -= it->second.rec[kFileSize].integer;
    }
    tmp = impl->NewDataPath("upload-");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || (f = fdopen(fd, "wb")) == nullptr) {
      // If fdopen fails, the descriptor is still ours to close; once it succeeds, fclose does
      // that.
      if (fd >= 0) ::close(fd);
      return Refuse(500, "cannot store the file");
    }
    // Has to come before the first write to the stream.
    setvbuf(f, nullptr, _IOFBF, 256 * 1024);
    // Set last, so after a refusal above Data and End ignore the part.
    mine = true;
  }
  void Data(std::string_view d) override {
    if (!mine || status != 0) return;
    size += static_cast<int64_t>(d.size());
    // Checked before the write, so the chunk that goes over is not stored; filling the quota
    // exactly is allowed. The figures date from Start, so ServeFileAdd checks again.
    if (usedBefore + size > quota) return Refuse(402, std::string(kStorageFullMessage));
    sha.Update(d);
    if (fwrite(d.data(), 1, d.size(), f) != d.size()) Refuse(500, "cannot store the file");
  }
  void End() override {
    if (!mine || status != 0) return;
    mine = false;
    // Closing flushes the buffer, so a full disk may show up only here.
    if (fclose(f) != 0) {
      // Cleared before Refuse, whose Discard would close the stream a second time.
      f = nullptr;
      Refuse(500, "cannot store the file");
    }
    f = nullptr;
  }
};

void Service::Impl::ServeFileAdd(Call& c) {
  // A fault with a status replaces the real answer, but the body is still drained before Intercept
  // runs.
  if (c.fault && c.fault->status != 0) {
    DrainUpload(c);
    Intercept(c);
    return;
  }
  Who w = Bearer(c);
  if (!w.ok()) {
    DrainUpload(c);
    DelayOnly(c);
    return Reply(c, w.status, w.message);
  }
  AddSink sink(this, w.uid);
  Upload u = ReadMultipart(c, &sink);
  if (!u.read) {
    c.res.status = 400;  // the connection is gone or broken
    return;
  }
  DelayOnly(c);
  if (!u.wellFormed) return Reply(c, 400, u.error);
  // Comes before the check of started, so a refusal keeps its own status.
  if (sink.status != 0) return Reply(c, sink.status, sink.message);
  if (!sink.started) return Reply(c, 400, "missing the file part");

  std::string hash = sink.sha.HexDigest();
  std::string blob = NewDataPath("blob-");
  // If this fails, the sink still owns the temporary file and its destructor removes it.
  if (::rename(sink.tmp.c_str(), blob.c_str()) != 0) return Reply(c, 500, "cannot store the file");
  // The bytes now live at blob, which this method must unlink itself if the row is not stored.
  sink.tmp.clear();
  std::string json, oldBlob;
  int refused = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    // The upload ran without the lock, so account, task and quota are checked afresh: another
    // upload may have used the space or the task may be gone.
    Account* a = ByUidLocked(w.uid);
    if (a == nullptr) {
      refused = 401;
    } else if (a->tasks.count(sink.taskID) == 0) {
      refused = 404;
    } else {
      auto it = a->files.find(sink.fid);
      int64_t used = a->used;
      if (it != a->files.end() && !it->second.rec[kFileDeleted].flag) used -= it->second.rec[kFileSize].integer;
      if (used + sink.size > a->quota) {
        refused = 402;
      } else {
        Time now = clock->Now();
        // Starting from the existing row keeps the fields not set below, among them the creation
        // time.
        Record r = it != a->files.end() ? it->second.rec : Record::Empty(RecordType::kFile);
        r[kFileID].text = sink.fid;
        r[kFileTaskID].text = sink.taskID;
        r[kFileHash].text = hash;
        r[kFileName].text = sink.name;
        r[kFileSize].integer = sink.size;
        // Uploading to a deleted file's ID brings the file back.
        r[kFileDeleted].flag = false;
        r[kFileModTime].time = now;
        r[kFileChangeTime].time = now;
        if (!r[kFileCreatedAt].time.IsSet()) r[kFileCreatedAt].time = now;
        json = StoreFileLocked(*a, std::move(r), blob, &oldBlob);
      }
    }
  }
  if (refused != 0) {
    ::unlink(blob.c_str());
    if (refused == 402) return Reply(c, 402, std::string(kStorageFullMessage));
    return Reply(c, refused, refused == 404 ? "task not found" : "session has ended");
  }
  // Removed only once the row has its new blob, and outside the lock.
  if (!oldBlob.empty()) ::unlink(oldBlob.c_str());
  return ReplyJSON(c, 200, std::move(json));
}

void Service::Impl::ServeDownloadToken(Call& c) {
  if (Intercept(c)) return;
  Who w = Bearer(c);
  if (!w.ok()) return Reply(c, w.status, w.message);
  std::string token;
  {
    std::lock_guard<std::mutex> l(mu);
    if (Account* a = ByUidLocked(w.uid)) token = MakeTokenLocked(TokenKind::kDownload, *a, opt.downloadTokenLifetime);
  }
  if (token.empty()) return Reply(c, 401, "session has ended");
  return Reply(c, 200, token);
}

void Service::Impl::ServeDownload(Call& c) {
  if (Intercept(c)) return;
  const std::string token = c.req.matches[1].str();
  const std::string rendition = c.req.matches[2].str();
  const std::string id = c.req.matches[3].str();
  Who w;
  {
    std::lock_guard<std::mutex> l(mu);
    // A session token works here as well as a download token.
    w = CheckTokenLocked(token, {TokenKind::kSession, TokenKind::kDownload});
  }
  if (!w.ok()) return Reply(c, w.status, w.message);
  if (!ValidRendition(rendition)) return Reply(c, 400, "invalid rendition");
  std::string blob, name;
  {
    std::lock_guard<std::mutex> l(mu);
    Account* a = ByUidLocked(w.uid);
    // The default iterator only gives both branches one type; the null test on the next line comes
    // first, so it is never compared.
    auto it = a != nullptr ? a->files.find(id) : decltype(a->files.end()){};
    if (a == nullptr || it == a->files.end() || it->second.rec[kFileDeleted].flag || it->second.blob.empty()) {
      return Reply(c, 404, "file not found");
    }
    // Copied out so that the file can be opened without holding mu.
    blob = it->second.blob;
    name = it->second.rec[kFileName].text;
  }
  // Stays empty when the file has no such rendition, as with "text" for a video, and that becomes
  // a 404.
  std::string type;
  if (rendition == "download" || rendition == "stream") {
    type = MediaType(name);
  } else if (rendition == "webvideo") {
    if (IsVideo(name)) type = "video/mp4";
  } else if (rendition == "text") {
    if (IsTextDocument(name)) type = kText;
  } else if (IsImage(name)) {
    type = MediaType(name);
  }
  if (type.empty()) return Reply(c, 404, "no such rendition");
  int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat stt {};
  // The blob may have been removed since the lock was released; that too is answered with 404.
  if (fd < 0 || fstat(fd, &stt) != 0) {
    if (fd >= 0) ::close(fd);
    return Reply(c, 404, "file not found");
  }
  ReplyFile(c, fd, stt.st_size, type);
}

}  // namespace nimbrel::testservice
