// Where a data folder's session is kept, and the carrying over of a session
// kept where every data folder once shared one item.
#include <filesystem>
#include <system_error>

#include "auth/auth.h"
#include "internal.h"

namespace nimbrel::auth {

namespace {

// The folder as one text however it was named: absolute, without "." and
// "..", symbolic links resolved as far as the folder exists.
std::string canonicalFolder(std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) p = fs::path(dir);
  fs::path canonical = fs::weakly_canonical(p, ec);
  std::string out = (ec ? p.lexically_normal() : canonical).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

ruvel::keychain::Item SessionItem(std::string_view dataDir) {
  ruvel::keychain::Item item;
  item.Service = std::string(kKeychainService);
  item.Account = std::string(kKeychainAccountPrefix);
  if (!dataDir.empty()) {
    item.Account += canonicalFolder(dataDir);
    std::string dir(dataDir);
    if (dir.back() != '/') dir += '/';
    item.Path = dir + std::string(kSessionFile);
  }
  item.File = false;
  return item;
}

ruvel::keychain::Item FormerSessionItem() {
  ruvel::keychain::Item item;
  item.Service = std::string(kKeychainService);
  item.Account = std::string(kFormerKeychainAccount);
  // Never a file: each folder's own session.json is read through its own item.
  item.File = false;
  return item;
}

namespace internal {

std::optional<std::string> TakeOverFormerSession(const ruvel::keychain::Item& item,
                                                 const ruvel::keychain::Item& former, std::string_view owner) {
  if (owner.empty()) return std::nullopt;
  auto blob = former.Load();
  if (!blob || !*blob) return std::nullopt;
  Session s;
  if (s.UnmarshalJSON(**blob) || s.Token.empty() || s.Email != owner) return std::nullopt;
  // Once the folder's own item holds it, no other folder can pick it up; when
  // the keychain refuses, it stays where it was and is used for this run.
  if (!item.Save(**blob)) (void)former.Remove();
  return std::move(*blob);
}

}  // namespace internal

}  // namespace nimbrel::auth
