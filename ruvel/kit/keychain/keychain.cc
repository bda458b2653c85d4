// The decision rules between the keychain and the fallback file.
//
// Load prefers the keychain and migrates a file it finds only there; Save
// and Remove keep the two from holding different sessions by deleting the
// file once the keychain has the blob. The kit holds no state: every call
// reads the item's fields and talks to its backend afresh.
#include "keychain/keychain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace ruvel::keychain {

using base::Error;
using base::Result;

const Error& ErrNotFound() {
  static const Error err = Error::Fixed("not in the keychain");
  return err;
}

const Error& ErrLocked() {
  static const Error err = Error::Fixed("the keyring is locked");
  return err;
}

namespace {

Backend& backendOf(const Item& item) {
  return item.backend != nullptr ? *item.backend : SecretServiceBackend();
}

// A keychain status other than success as an error.
Error failure(const Status& st) {
  if (st.code == kStatusNotFound) return ErrNotFound();
  std::string message = st.message ? *st.message : "OSStatus";
  Error err = base::Errorf("keychain: %s (%d)", message, st.code);
  // The keyring's own words stay the text; the identity says what it means.
  if (st.code == kStatusLocked) return Error::Wrap(err.text(), ErrLocked());
  return err;
}

Result<std::string> get(const Item& item) {
  std::string data;
  Status st = backendOf(item).Get(item.Service, item.Account, &data);
  if (!st.ok()) return failure(st);
  return data;
}

Error set(const Item& item, std::string_view data) {
  Status st = backendOf(item).Set(item.Service, item.Account, data);
  return st.ok() ? Error() : failure(st);
}

Error del(const Item& item) {
  Status st = backendOf(item).Del(item.Service, item.Account);
  return st.ok() ? Error() : failure(st);
}

// The whole file; none when the path is empty or no file is there.
Result<std::optional<std::string>> readFile(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Errorf("read %s: %s", path, base::ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeFile(const std::string& path, std::string_view data) {
  if (path.empty()) return Error::New("nowhere to keep it");
  if (Error err = base::MkdirAll(parentDir(path), 0700)) return err;
  return base::WriteFileAtomic(path, data, 0600);
}

// Deletes the file; a missing one is no error.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return base::Errorf("remove %s: %s", path, base::ErrnoText(errno));
}

}  // namespace

Result<std::optional<std::string>> Item::Load() const {
  if (File) return readFile(Path);
  Result<std::string> kc = get(*this);
  if (kc) return std::optional<std::string>(std::move(*kc));
  if (!kc.error().Is(ErrNotFound())) return kc.error();

  Result<std::optional<std::string>> file = readFile(Path);
  if (!file || !*file) return file;
  // Move the file into the keychain; when the keychain refuses, the file
  // stays and the next Load tries again.
  if (!set(*this, **file)) (void)removeFile(Path);
  return file;
}

Error Item::Save(std::string_view data) const {
  if (File) return writeFile(Path, data);
  if (Error err = set(*this, data)) return err;
  if (!Path.empty()) (void)removeFile(Path);
  return Error();
}

Error Item::Remove() const {
  Error first;
  if (!File) {
    Error err = del(*this);
    if (err && !err.Is(ErrNotFound())) first = err;
  }
  if (!Path.empty()) {
    Error err = removeFile(Path);
    if (err && !first) first = err;
  }
  return first;
}

// ---- MemoryBackend ----

Status MemoryBackend::Get(std::string_view service, std::string_view account, std::string* data) {
  base::MutexLock l(mu_);
  ++calls_[Op::kGet];
  if (auto it = injected_.find(Op::kGet); it != injected_.end()) return it->second;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return Status{kStatusNotFound, std::nullopt};
  *data = it->second;
  return Status{};
}

Status MemoryBackend::Set(std::string_view service, std::string_view account, std::string_view data) {
  base::MutexLock l(mu_);
  ++calls_[Op::kSet];
  if (auto it = injected_.find(Op::kSet); it != injected_.end()) return it->second;
  items_[{std::string(service), std::string(account)}] = std::string(data);
  return Status{};
}

Status MemoryBackend::Del(std::string_view service, std::string_view account) {
  base::MutexLock l(mu_);
  ++calls_[Op::kDel];
  if (auto it = injected_.find(Op::kDel); it != injected_.end()) return it->second;
  if (items_.erase({std::string(service), std::string(account)}) == 0) {
    return Status{kStatusNotFound, std::nullopt};
  }
  return Status{};
}

void MemoryBackend::Inject(Op op, Status status) {
  base::MutexLock l(mu_);
  if (status.ok()) {
    injected_.erase(op);
  } else {
    injected_[op] = std::move(status);
  }
}

void MemoryBackend::ClearInjected() {
  base::MutexLock l(mu_);
  injected_.clear();
}

std::optional<std::string> MemoryBackend::Peek(std::string_view service, std::string_view account) const {
  base::MutexLock l(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int MemoryBackend::Calls(Op op) const {
  base::MutexLock l(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace ruvel::keychain
