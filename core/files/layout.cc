#include "layout.h"

#include <filesystem>

#include "base/digest.h"

namespace nimbrel::files::internal {
namespace {

bool plainChar(unsigned char c, bool dash) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         (dash && c == '-');
}

bool plain(std::string_view s, bool dash) {
  if (s.empty() || s.size() > kMaxElement || s == "." || s == "..") return false;
  for (unsigned char c : s) {
    if (!plainChar(c, dash)) return false;
  }
  return true;
}

// "/", NUL and control characters become "-".
std::string scrub(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c < 0x20 || c == 0x7f) ch = '-';
  }
  return out;
}

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The scrubbed text cut to leave room for "~" and a digest, then the
// digest of original.
std::string suffixed(std::string_view text, std::string_view original) {
  std::string s = scrub(text);
  if (s.empty() || s == "." || s == "..") s = "file";
  std::string d = Digest(original);
  std::string out(cutUTF8(s, kMaxElement - 1 - d.size()));
  out += '~';
  out += d;
  return out;
}

}  // namespace

std::string Digest(std::string_view text) { return base::ShortDigest(text); }

std::string SafeName(std::string_view name) {
  std::string s = scrub(name);
  if (s.empty() || s == "." || s == "..") return "file";
  if (s.size() <= kMaxElement) return s;
  // Keep a short extension, so the copy still opens with the right program.
  std::string ext;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot > 0 && s.size() - dot <= 16) ext = s.substr(dot);
  std::string d = Digest(name);
  std::string out(cutUTF8(std::string_view(s).substr(0, s.size() - ext.size()), kMaxElement - 1 - d.size() - ext.size()));
  out += '~';
  out += d;
  out += ext;
  return out;
}

std::string IDFolder(std::string_view id) {
  if (plain(id, true)) return std::string(id);
  return suffixed(id, id);
}

std::string RenditionFolder(std::string_view hash, std::string_view rendition) {
  std::string_view h = hash.empty() ? std::string_view("local") : hash;
  std::string joined = std::string(h) + "-" + std::string(rendition);
  // A plain hash has no "-", so the first "-" tells where the rendition
  // begins and distinct pairs give distinct names.
  if (plain(h, false) && (rendition.empty() || plain(rendition, true)) && joined.size() <= kMaxElement) {
    return joined;
  }
  // Lengths first: no two pairs encode alike.
  std::string key = std::to_string(hash.size()) + ":" + std::string(hash) + std::string(rendition);
  return suffixed(joined, key);
}

std::string RenditionFile(std::string_view rendition, const model::File& file) {
  if (rendition == "text") return "text.txt";
  if (rendition == "stream" || rendition == "download") return SafeName(file.Name);
  if (rendition == "webvideo") return "video.mp4";
  return "image.jpg";
}

std::string Clean(std::string_view path) {
  if (path.empty()) return {};
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Inside(std::string_view dir, std::string_view path, bool strict) {
  if (dir.empty() || path.empty()) return false;
  std::filesystem::path d(Clean(dir)), p(Clean(path));
  if (d.is_absolute() != p.is_absolute()) return false;
  std::filesystem::path rel = p.lexically_relative(d);
  if (rel.empty()) return false;
  if (rel == ".") return !strict;
  return *rel.begin() != "..";
}

}  // namespace nimbrel::files::internal
