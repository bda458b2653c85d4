// Safe path elements of the cache's layout, and containment checks.
//
// Names and IDs come from the service: before one becomes a path element it
// loses every "/", NUL and control character, may not be "", "." or "..",
// and is kept within 255 bytes. Folder names must also stay distinct for
// distinct inputs (two files must never share a folder), so a folder name
// that is not plain takes a digest of the original text as a suffix; plain
// texts never contain the suffix's "~", so they cannot meet a suffixed one.
#pragma once

#include <string>
#include <string_view>

#include "model/task.h"

namespace nimbrel::files::internal {

// The longest path element most file systems take, in bytes.
inline constexpr size_t kMaxElement = 255;

// 16 lower-case hex digits of the SHA-256 of text.
std::string Digest(std::string_view text);

// A file name made safe: "/", NUL and control characters become "-"; "",
// "." and ".." become "file"; a name above 255 bytes keeps its start (cut on
// a character boundary) and its extension, with "~" and a digest of the
// whole name between them.
std::string SafeName(std::string_view name);

// The folder of a file ID: the ID itself when it is plain (1 to 255 bytes of
// letters, digits, "_", "." and "-", and not "." or ".."), else the safe
// form cut short, "~" and a digest of the ID.
std::string IDFolder(std::string_view id);

// The folder of one rendition of one content: the hash (or "local" when
// empty), "-" and the rendition, when the hash is plain without "-" and the
// rendition plain; else the safe form cut short, "~" and a digest of both.
std::string RenditionFolder(std::string_view hash, std::string_view rendition);

// The file name of a rendition: "text.txt", the safe file name for
// "stream" and "download", "video.mp4" for "webvideo", else "image.jpg".
std::string RenditionFile(std::string_view rendition, const model::File& file);

// path with "." elements, redundant separators and "x/.." pairs removed
// and no trailing separator (purely lexical).
std::string Clean(std::string_view path);

// True when path lies inside dir (lexically, after Clean): strictly inside
// when strict, else dir itself also counts. Both must be absolute or both
// relative; an empty dir contains nothing.
bool Inside(std::string_view dir, std::string_view path, bool strict);

}  // namespace nimbrel::files::internal
