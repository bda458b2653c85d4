// Where the rows say the upload copies are (see "Upload copies" in db.h).
//
// A copy inside the uploads folder is stored as its path below the folder
// ("<file folder>/<name>"); anything else is stored as given. Relative means
// "below the uploads folder" only: paths are made absolute before they are
// compared, so a stored relative path is never read against the working
// directory.
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "sql.h"
#include "store/db.h"

namespace nimbrel::store {

using base::Error;

namespace {

std::string normal(std::string_view p) {
  if (p.empty()) return {};
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The part of path (normal) strictly below dir (normal, not "/"), or "".
std::string below(const std::string& dir, const std::string& path) {
  if (dir.empty() || dir == "/" || path.size() <= dir.size() + 1) return {};
  if (path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') return {};
  return path.substr(dir.size() + 1);
}

bool plainElement(const std::string& s) { return !s.empty() && s != "." && s != ".." && s != "/"; }

}  // namespace

std::string DB::UploadPath(std::string_view stored) const {
  if (stored.empty() || stored.front() == '/' || uploadsDir_.empty()) return std::string(stored);
  std::string out = uploadsDir_;
  out += '/';
  out.append(stored);
  return out;
}

std::string DB::StoredUploadPath(std::string_view path) const {
  if (path.empty() || uploadsDir_.empty() || path.front() != '/') return std::string(path);
  std::string rel = below(uploadsDir_, normal(path));
  return rel.empty() ? std::string(path) : rel;
}

Error DB::UseUploadsDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = dir.empty() ? std::filesystem::path() : std::filesystem::absolute(dir, ec);
  if (dir.empty() || ec) return Error::New("the uploads folder has no absolute path");
  uploadsDir_ = normal(abs.string());

  // The rows written in the absolute form (the partial index files_upload
  // holds only rows that name a copy).
  std::vector<std::pair<std::string, std::string>> rewrite;  // id, stored form
  {
    auto st = prepare(
        "SELECT id, pending_upload_path FROM files WHERE pending_upload_path IS NOT NULL AND "
        "substr(pending_upload_path, 1, 1) = '/'");
    if (!st) return st.error();
    bool row = false;
    for (;;) {
      if (Error err = st->step(&row)) return err;
      if (!row) break;
      const std::string path(st->colText(1));
      const std::string n = normal(path);
      std::string rel = below(uploadsDir_, n);
      if (rel.empty() && !exists(path)) {
        // Moved with its folder: the same place of the folder's layout.
        std::filesystem::path p(n);
        const std::string folder = p.parent_path().filename().string();
        const std::string name = p.filename().string();
        if (plainElement(folder) && plainElement(name) && exists(uploadsDir_ + "/" + folder + "/" + name)) {
          rel = folder + "/" + name;
        }
      }
      if (!rel.empty()) rewrite.emplace_back(std::string(st->colText(0)), std::move(rel));
    }
  }
  if (rewrite.empty()) return Error();
  return Transaction([&]() -> Error {
    for (const auto& [id, rel] : rewrite) {
      if (Error err = exec("UPDATE files SET pending_upload_path = ? WHERE id = ?", {rel, id})) return err;
    }
    return Error();
  });
}

}  // namespace nimbrel::store
