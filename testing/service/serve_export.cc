// Whole-account archives: export tokens, building and serving the export,
// and importing an uploaded archive.
//
// The archive: "tasks.json" and "files.json", the account's task and file
// rows as arrays, and the bytes of every attached file under
// "files/<file ID>/<file name>" (both made safe as path parts: see
// ArchiveFileEntry). An import adds the tasks, updates the files the account
// already has, and adds the others whose bytes the archive holds.
#include "service_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "crypto.h"
#include "records.h"
#include "zip.h"

namespace nimbrel::testservice {

namespace {

// One part of an archive path from a name given by a client: no folder
// separators or control characters, and never "", "." or "..".
std::string SafePathPart(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

}  // namespace

std::string ArchiveFileEntry(const std::string& fileID, const std::string& name) {
  return "files/" + SafePathPart(fileID) + "/" + SafePathPart(name);
}

void Service::Impl::ServeExportToken(Call& c) {
  if (Intercept(c)) return;
  Who w = Bearer(c);
  if (!w.ok()) return Reply(c, w.status, w.message);
  std::string path = NewDataPath("export-");
  Error err = BuildExport(w.uid, path);
  if (err) {
    ::unlink(path.c_str());
    return Reply(c, 500, "cannot prepare the export: " + err.text());
  }
  std::string token;
  {
    std::lock_guard<std::mutex> l(mu);
    if (Account* a = ByUidLocked(w.uid)) token = MakeTokenLocked(TokenKind::kExport, *a, opt.exportLifetime, path);
  }
  if (token.empty()) {
    ::unlink(path.c_str());
    return Reply(c, 401, "session has ended");
  }
  std::string body = "{\"url\":";
  base::AppendJSONString(body, std::string(kBasePath) + "export/download/" + token);
  body += '}';
  return ReplyJSON(c, 200, std::move(body));
}

// Writes the account's export archive to path, copying rows out in
// batches so the lock is never held across the file writes.
Error Service::Impl::BuildExport(uint64_t uid, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    return Error::New("cannot create the archive");
  }
  uint16_t dosTime, dosDate;
  DosDateTime(clock->Now().sec, &dosTime, &dosDate);
  ZipWriter zip(f, dosTime, dosDate);
  Time watermark;
  {
    std::lock_guard<std::mutex> l(mu);
    watermark = lastStamp;
  }
  Error err;
  for (bool files : {false, true}) {
    if ((err = zip.Begin(files ? "files.json" : "tasks.json"))) break;
    Time last{INT64_MIN / 2, 0};
    std::string chunk = "[";
    bool first = true;
    for (;;) {
      std::vector<std::string> rows;
      if (!NextRows(uid, files, watermark, &last, 1024, 256 * 1024, &rows)) {
        err = Error::New("the account is gone");
        break;
      }
      if (rows.empty()) break;
      for (const auto& r : rows) {
        if (!first) chunk += ',';
        first = false;
        chunk += r;
      }
      if ((err = zip.Write(chunk))) break;
      chunk.clear();
    }
    if (err) break;
    chunk += ']';
    if ((err = zip.Write(chunk)) || (err = zip.End())) break;
  }
  if (!err) err = AddFileBytes(zip, uid, watermark);
  if (!err) err = zip.Finish();
  if (fclose(f) != 0 && !err) err = Error::New("cannot write the archive");
  return err;
}

// The bytes of the account's files of files.json (up to the watermark), each
// streamed from its blob; the lock is held only to list them. A blob replaced
// since (a new upload) is left out with its old bytes.
Error Service::Impl::AddFileBytes(ZipWriter& zip, uint64_t uid, Time watermark) {
  struct Bytes {
    std::string entry, blob;
  };
  std::map<std::string, Bytes> byID;  // in ID order: the same archive for the same account
  {
    std::lock_guard<std::mutex> l(mu);
    Account* a = ByUidLocked(uid);
    if (a == nullptr) return Error::New("the account is gone");
    for (const auto& [id, row] : a->files) {
      if (row.rec[kFileDeleted].flag || row.blob.empty() || row.rec[kFileUpdatedAt].time > watermark) continue;
      byID[id] = Bytes{ArchiveFileEntry(id, row.rec[kFileName].text), row.blob};
    }
  }
  std::string buf(256 * 1024, '\0');
  for (const auto& [id, b] : byID) {
    FILE* in = fopen(b.blob.c_str(), "rbe");
    if (in == nullptr) continue;
    Error err = zip.Begin(b.entry);
    while (!err) {
      size_t n = fread(buf.data(), 1, buf.size(), in);
      if (n > 0) err = zip.Write(std::string_view(buf.data(), n));
      if (n < buf.size()) {
        if (ferror(in) && !err) err = Error::New("cannot read a file of the account");
        break;
      }
    }
    fclose(in);
    if (!err) err = zip.End();
    if (err) return err;
  }
  return Error();
}

void Service::Impl::ServeExportDownload(Call& c) {
  if (Intercept(c)) return;
  Who w;
  {
    std::lock_guard<std::mutex> l(mu);
    w = CheckTokenLocked(c.req.matches[1].str(), {TokenKind::kExport});
  }
  if (!w.ok()) return Reply(c, w.status, w.message);
  int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat stt {};
  if (fd < 0 || fstat(fd, &stt) != 0) {
    if (fd >= 0) ::close(fd);
    return Reply(c, 404, "export not found");
  }
  c.res.set_header("Content-Disposition", "attachment; filename=\"nimbrel-export.zip\"");
  ReplyFile(c, fd, stt.st_size, "application/zip");
}

// Stores an import archive in a temporary file.
struct Service::Impl::ArchiveSink final : FileSink {
  Impl* impl;
  bool started = false, mine = false, tooLarge = false, failed = false;
  std::string tmp;
  FILE* f = nullptr;
  int64_t size = 0;
  explicit ArchiveSink(Impl* i) : impl(i) {}
  ~ArchiveSink() override {
    if (f != nullptr) fclose(f);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }
  void Start(const PartRecord& part, const std::vector<std::pair<std::string, std::string>>&) override {
    mine = false;
    if (started || part.name != "file") return;
    started = true;
    tmp = impl->NewDataPath("import-");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || (f = fdopen(fd, "wb")) == nullptr) {
      if (fd >= 0) ::close(fd);
      failed = true;
      return;
    }
    mine = true;
  }
  void Data(std::string_view d) override {
    if (!mine || failed || tooLarge) return;
    size += static_cast<int64_t>(d.size());
    if (size > kMaxArchive) {
      tooLarge = true;
      return;
    }
    if (fwrite(d.data(), 1, d.size(), f) != d.size()) failed = true;
  }
  void End() override {
    if (!mine) return;
    mine = false;
    if (fclose(f) != 0) failed = true;
    f = nullptr;
  }
};

void Service::Impl::ServeImport(Call& c) {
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
  ArchiveSink sink(this);
  Upload u = ReadMultipart(c, &sink);
  if (!u.read) {
    c.res.status = 400;
    return;
  }
  DelayOnly(c);
  if (!u.wellFormed) return Reply(c, 400, u.error);
  if (!sink.started) return Reply(c, 400, "missing the file part");
  if (sink.tooLarge) return Reply(c, 413, "archive too large");
  if (sink.failed) return Reply(c, 500, "cannot store the archive");
  auto entries = ReadZipEntries(sink.tmp, {"tasks.json", "files.json"}, kMaxArchiveEntry);
  if (!entries || entries->count("tasks.json") == 0) return Reply(c, 400, "the archive is not a nimbrel export");
  auto parse = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };
  nlohmann::json tasks = parse((*entries)["tasks.json"]);
  nlohmann::json files = entries->count("files.json") ? parse((*entries)["files.json"]) : nlohmann::json::array();
  if (tasks.is_null()) tasks = nlohmann::json::array();
  if (files.is_null()) files = nlohmann::json::array();
  if (!tasks.is_array() || !files.is_array()) return Reply(c, 400, "the archive is not a nimbrel export");
  int64_t nTasks = 0, nFiles = 0, skipped = 0;
  // Files the account does not have yet, by their entry in the archive.
  std::map<std::string, Record> incoming;
  {
    std::lock_guard<std::mutex> l(mu);
    Account* a = ByUidLocked(w.uid);
    if (a == nullptr) return Reply(c, 401, "session has ended");
    for (const auto& el : tasks) {
      auto r = ReadRecord(RecordType::kTask, el);
      if (!r || (*r)[kTaskID].text.empty()) {
        ++skipped;
        continue;
      }
      StoreTaskLocked(*a, std::move(*r));
      ++nTasks;
    }
    for (const auto& el : files) {
      auto r = ReadRecord(RecordType::kFile, el);
      if (!r || (*r)[kFileID].text.empty()) {
        ++skipped;
        continue;
      }
      auto it = a->files.find((*r)[kFileID].text);
      if (it != a->files.end()) {
        Record stored = it->second.rec;
        MergeFileUpdate(stored, *r);
        StoreFileLocked(*a, std::move(stored), "", nullptr);
        ++nFiles;
      } else if ((*r)[kFileDeleted].flag || a->tasks.count((*r)[kFileTaskID].text) == 0 ||
                 !incoming.emplace(ArchiveFileEntry((*r)[kFileID].text, (*r)[kFileName].text), *r).second) {
        ++skipped;  // nothing to bring back, no task to attach it to, or twice in the archive
      }
    }
  }
  // Their bytes, one entry at a time, written outside the lock; each file is
  // added once its bytes are stored.
  std::set<std::string> names;
  for (const auto& [entry, rec] : incoming) names.insert(entry);
  Error err = ForEachZipEntry(sink.tmp, names, kMaxArchiveEntry, [&](const std::string& entry, std::string data) {
    // A directory that names one entry twice calls back twice: the second
    // finds nothing left to store.
    auto found = incoming.find(entry);
    if (found == incoming.end()) return Error();
    Record r = found->second;
    incoming.erase(found);
    const std::string blob = NewDataPath("blob-");
    if (base::WriteFileAtomic(blob, data, 0600)) return Error::New("cannot store a file of the archive");
    r[kFileHash].text = Sha256Hex(data);
    r[kFileSize].integer = static_cast<int64_t>(data.size());
    bool stored = false;
    {
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      if (a != nullptr && a->files.count(r[kFileID].text) == 0 && a->tasks.count(r[kFileTaskID].text) != 0 &&
          a->used + r[kFileSize].integer <= a->quota) {
        StoreFileLocked(*a, std::move(r), blob, nullptr);
        stored = true;
      }
    }
    if (stored) {
      ++nFiles;
    } else {
      ::unlink(blob.c_str());  // the account is gone, the file came meanwhile, or it does not fit
      ++skipped;
    }
    return Error();
  });
  // A damaged entry ends the import where it is: what came before it stays.
  if (err) return Reply(c, 400, "the archive is damaged: " + err.text());
  skipped += static_cast<int64_t>(incoming.size());  // rows without their bytes
  nlohmann::json reply = {{"tasks", nTasks}, {"files", nFiles}, {"skipped", skipped}};
  return ReplyJSON(c, 200, reply.dump());
}

}  // namespace nimbrel::testservice
