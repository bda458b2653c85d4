/*
 * Reads and writes whole files and creates folders, with errors that name the step, the path and
 * the system's reason. WriteFileAtomic fills a temporary file beside the target, syncs it and
 * renames it over the target, so a reader finds the old content or the new, never a part. MkdirAll
 * calls itself for a missing folder's parent before it makes the folder.
 */
#include "base/file.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace nimbrel::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-case the first letter: error texts are lower-case phrases.
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    // "No such file" becomes "no such file", but a text that starts with two capitals is left
    // alone.
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

static Error pathError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".".
static std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A temporary name of this write's own: two writers of one file never
  // write into the same temporary file, so each rename moves a complete one.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp creates the file and writes the name it chose over the X's in tmp, so later steps and
  // messages use the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("open", path + ".tmp", errno);
  // The caller passes errno by value, because close and unlink may overwrite it.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, tmp, err);
  };
  // Sets the exact mode, whatever the umask, before any data goes in.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // From here on fail must not be used: it would close fd again, and that number may by then
  // belong to another thread's file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s %s: %s", tmp, path, ErrnoText(err));
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  int dfd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: not a directory", dir);
  }
  std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another thread or process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace nimbrel::base
