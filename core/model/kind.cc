/*
 * Maps a file name to a coarse kind by a linear search of a constant table keyed by lower-case
 * extension. KindOf cuts out the text after the last dot, folds it into a small stack buffer and
 * compares it with the entries in turn; a name that finds no match falls back to "other". A new
 * table entry must be lower case and at most eight bytes long, or it could never match.
 */
#include <array>
#include <utility>

#include "model/task.h"

namespace nimbrel::model {
namespace {

// Extension (lower case) to kind; constant, so it is ready before any use
// and safe to read from any thread.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kKinds = {{
    {"jpg", "image"},     {"jpeg", "image"},    {"png", "image"},     {"gif", "image"},      {"heic", "image"},
    {"heif", "image"},    {"webp", "image"},    {"tif", "image"},     {"tiff", "image"},     {"bmp", "image"},
    {"svg", "image"},     {"raw", "image"},     {"dng", "image"},     {"mov", "video"},      {"mp4", "video"},
    {"m4v", "video"},     {"avi", "video"},     {"mkv", "video"},     {"webm", "video"},     {"3gp", "video"},
    {"mp3", "audio"},     {"m4a", "audio"},     {"m4b", "audio"},     {"aac", "audio"},      {"wav", "audio"},
    {"aiff", "audio"},    {"flac", "audio"},    {"ogg", "audio"},     {"opus", "audio"},     {"pdf", "pdf"},
    {"txt", "document"},  {"md", "document"},   {"rtf", "document"},  {"doc", "document"},   {"docx", "document"},
    {"pages", "document"}, {"xls", "document"}, {"xlsx", "document"}, {"numbers", "document"}, {"csv", "document"},
    {"ppt", "document"},  {"pptx", "document"}, {"key", "document"},  {"html", "document"},  {"htm", "document"},
    {"eml", "document"},
}};

}  // namespace

std::string KindOf(std::string_view name) {
  // The last dot decides: "a.tar.JPG" gives "JPG", then "jpg" and so "image"; "notes." leaves an
  // empty extension, and ".pdf" alone counts as "pdf".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "other";
  std::string_view ext = name.substr(dot + 1);
  char lower[8];  // longer than every extension of the table: no match
  if (ext.empty() || ext.size() > sizeof lower) return "other";
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Folding by hand keeps the result independent of the locale.
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, ext.size());
  for (const auto& [e, kind] : kKinds) {
    if (e == key) return std::string(kind);
  }
  return "other";
}

}  // namespace nimbrel::model
