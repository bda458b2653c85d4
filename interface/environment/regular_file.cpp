/*
 * Opens a path only if it is a regular file, without waiting on a pipe, and accepts a settings
 * file that is absent or within a size limit.
 */
#include "environment/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::ui {

bool openRegularFile(QFile& file, const QString& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before fstat could reject
  // it.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A regular file's reads never wait on a writer: back to plain reads.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.setFileName(path);
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  return true;
}

bool usableSettingsFile(const QString& path, qint64 maxBytes) {
  struct stat st {};
  // A dangling link exists to lstat, so it is not taken for absent; opening it then fails.
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return errno == ENOENT;
  QFile file;
  return openRegularFile(file, path) && file.size() <= maxBytes;
}

}  // namespace nimbrel::ui
