// Renames of contexts, categories and projects, and the file edits.
//
// Locking: as in store.cc. idsWhere holds mu_ for its query only; a rename's
// groups each take it separately. AddFiles opens and copies every path before
// taking mu_, so a large copy holds up no other store work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "clauses.h"
#include "sql.h"
#include "store/store.h"
#include "model/text.h"
#include "text.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;
using base::Time;
using model::File;

namespace {

// The last element of a path, as a file manager names it: trailing slashes
// dropped; "" gives "." and a path of only slashes "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name that, joined to a folder, stays directly inside it.
bool plainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

struct Source {
  int fd = -1;
  struct stat st {};
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens path for reading and checks, on the open descriptor, that it is a
// regular file: a FIFO would block the copy forever and a device fill the
// disk. O_NONBLOCK keeps the open itself from waiting on a FIFO.
Error openRegular(const std::string& path, Source* src) {
  src->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (src->fd < 0) return Errorf("open %s: %s", path, base::ErrnoText(errno));
  if (::fstat(src->fd, &src->st) != 0) return Errorf("stat %s: %s", path, base::ErrnoText(errno));
  if (!S_ISREG(src->st.st_mode)) return Errorf("%s is not a regular file", path);
  int flags = ::fcntl(src->fd, F_GETFL);
  if (flags >= 0) ::fcntl(src->fd, F_SETFL, flags & ~O_NONBLOCK);
  return Error();
}

// Copies at most size bytes of src into uploadsDir/fileID/name.
base::Result<std::string> copyInto(Source& src, int64_t size, const std::string& name, const std::string& uploadsDir,
                                   const std::string& fileID) {
  if (!plainElement(fileID)) return Errorf("bad file ID %q", fileID);
  if (!plainElement(name)) return Errorf("bad file name %q", name);
  const std::string dir = uploadsDir + "/" + fileID;
  if (Error err = base::MkdirAll(dir, 0700)) return err;
  const std::string dest = dir + "/" + name;
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Errorf("open %s: %s", dest, base::ErrnoText(errno));
  char buf[1 << 16];
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(src.fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(out);
      return Errorf("read: %s", base::ErrnoText(e));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(out);
        return Errorf("write %s: %s", dest, base::ErrnoText(e));
      }
      off += w;
    }
    left -= n;
  }
  if (::close(out) != 0) return Errorf("close %s: %s", dest, base::ErrnoText(errno));
  return dest;
}

}  // namespace

base::Result<std::string> CopyIntoUploads(const std::string& path, const std::string& uploadsDir,
                                          const std::string& fileID) {
  Source src;
  if (Error err = openRegular(path, &src)) return err;
  return copyInto(src, src.st.st_size, baseName(path), uploadsDir, fileID);
}

std::vector<std::string> Store::idsWhere(const std::vector<std::string>& conds, const Args& args) {
  const std::string sql = "SELECT id FROM tasks WHERE " + joinConditions(conds);
  base::MutexLock l(mu_);
  awaitBulk();
  return db_.strings(sql, args);
}

EditResult Store::RenameContext(std::string_view from, std::string_view to) {
  std::string_view name = model::TrimSpace(to);
  if (name.empty() || name == from || model::EqualFoldASCII(name, "All contexts")) return EditResult{};
  auto ids = idsWhere({"deleted = 0 AND context = ?"}, {from});
  return bulk("context", std::string(name), std::string(from), "Rename Context", ids, false);
}

EditResult Store::RenameCategory(std::string_view from, std::string_view to, std::string_view context) {
  std::string_view name = model::TrimSpace(to);
  if (name.empty() || name == from) return EditResult{};
  std::vector<std::string> conds{"deleted = 0 AND category = ?"};
  Args args{from};
  if (!context.empty()) {
    conds.emplace_back("context = ?");
    args.emplace_back(context);
  }
  auto ids = idsWhere(conds, args);
  return bulk("category", std::string(name), std::string(from), "Rename Category", ids, false);
}

EditResult Store::RenameProject(std::string_view category, std::string_view from, std::string_view to,
                                std::string_view context) {
  std::string_view name = model::TrimSpace(to);
  if (name.empty() || name == from) return EditResult{};
  std::vector<std::string> conds{"deleted = 0 AND category = ? AND project = ?"};
  Args args{category, from};
  if (!context.empty()) {
    conds.emplace_back("context = ?");
    args.emplace_back(context);
  }
  auto ids = idsWhere(conds, args);
  return bulk("project", std::string(name), std::string(from), "Rename Project", ids, false);
}

namespace {

// Opens the file at path to be added under name: the problem that keeps it
// out ("Couldn't add NAME: …", or that it is too large), or none.
Error openToAdd(const std::string& path, const std::string& name, Source* src) {
  // The size is judged on the path's attributes, before the file is
  // opened: a file too large to store is named as such even when it could
  // not be read.
  struct stat attrs;
  if (::stat(path.c_str(), &attrs) != 0) {
    return Errorf("Couldn't add %s: %v", name, Errorf("stat %s: %s", path, base::ErrnoText(errno)));
  }
  if (attrs.st_size <= model::kMaxFileSize) {
    if (Error err = openRegular(path, src)) return Errorf("Couldn't add %s: %v", name, err);
  }
  if (attrs.st_size > model::kMaxFileSize || src->st.st_size > model::kMaxFileSize) {
    return Errorf("%s is larger than 10 GB, the most nimbrel can store.", name);
  }
  return Error();
}

}  // namespace

Error Store::CheckFile(const std::string& path) {
  Source src;
  return openToAdd(path, baseName(path), &src);
}

AddFilesResult Store::AddFiles(const std::vector<std::string>& paths, const std::string& taskID,
                               const std::string& uploadsDir) {
  AddFilesResult out;
  std::vector<model::File> files;
  for (const std::string& path : paths) {
    const std::string name = baseName(path);
    Source src;
    if (Error problem = openToAdd(path, name, &src)) {
      out.problems.push_back(problem.text());
      continue;
    }
    model::File f;
    f.ID = model::NewID();
    auto copy = copyInto(src, src.st.st_size, name, uploadsDir, f.ID);
    if (!copy) {
      out.problems.push_back(Errorf("Couldn't add %s: %v", name, copy.error()).text());
      continue;
    }
    f.TaskID = taskID;
    f.Name = name;
    f.Size = src.st.st_size;
    f.ModTime = Time::FromUnix(src.st.st_mtim.tv_sec, src.st.st_mtim.tv_nsec);
    f.ChangeTime = f.ModTime;
    f.PendingUploadPath = std::move(*copy);
    files.push_back(std::move(f));
  }
  EditResult r = commit([&]() REQUIRES(mu_) { return apply({}, std::move(files), "Add Files"); });
  out.action = std::move(r.action);
  out.err = std::move(r.err);
  return out;
}

EditResult Store::changeFiles(const std::vector<std::string>& ids, const std::string& name,
                              const std::function<bool(model::File&)>& fn) {
  return commit([&]() REQUIRES(mu_) -> Applied {
    std::vector<model::File> changedFiles;
    for (const model::File& stored : db_.Files(ids)) {
      model::File f = stored;
      if (fn(f)) changedFiles.push_back(std::move(f));
    }
    return apply({}, std::move(changedFiles), name);
  });
}

EditResult Store::RenameFile(std::string_view id, std::string_view name) {
  const std::string trimmed(model::TrimSpace(name));
  return changeFiles({std::string(id)}, "Rename File", [&](model::File& f) {
    if (trimmed.empty() || trimmed == f.Name) return false;
    f.Name = trimmed;
    return true;
  });
}

EditResult Store::DeleteFiles(const std::vector<std::string>& ids) {
  return changeFiles(ids, "Delete File", [](model::File& f) {
    f.Deleted = true;
    return true;
  });
}

}  // namespace nimbrel::store
