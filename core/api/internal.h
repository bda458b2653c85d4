// Private helpers of the service client: texts, escaping, the status
// mapping and the media types. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace nimbrel::api::internal {

// Failure replies are read this deep and their text is kept this long.
inline constexpr size_t kFailureReadLimit = 4096;
inline constexpr size_t kMessageLimit = 300;
// Tokens longer than this are not accepted from the service.
inline constexpr size_t kMaxTokenBytes = 8192;
// Records are handed to pull callbacks in batches of this size.
inline constexpr size_t kPullBatch = 200;

// s without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
std::string_view CutUTF8(std::string_view s, size_t n);

// True when the text of a failure reply shows that the service rejected the
// session token (any letter case).
bool RejectedToken(std::string_view text);

// The error for a reply with a status outside 200..299 whose body begins
// with body: ErrSessionExpired for 401, 403 and rejected-token texts, else a
// StatusError with the trimmed text cut to 300 bytes.
base::Error StatusFailure(int status, std::string_view body);

// True when t can go into a header or an address as it is: 1 to 8192 bytes
// of visible ASCII (0x21..0x7E), so no CR, LF, space or control byte.
bool ValidToken(std::string_view t);

// A token reply: the trimmed body when it holds "_token_" and is a valid
// token, else ErrBadResponse.
base::Result<std::string> TokenText(std::string_view body);

// Percent-encodes s for use as one path segment: every byte outside the
// unreserved set (letters, digits, "-", "_", ".", "~") is escaped, and a
// segment made only of dots ("", ".", "..") has its dots escaped too, so
// nothing built from outside input can change the path's shape.
std::string PathSegment(std::string_view s);

// Rendition names are letters, digits, "_" and "-" (at least one).
bool ValidRendition(std::string_view r);

// The path of a pull: "<kind>/get/all" or "<kind>/get/aftertimestamp/<T>"
// with T the time in UTC to the second.
std::string PullPath(std::string_view kind, std::optional<base::Time> since);

// The media type of a file name by its extension.
std::string MimeType(std::string_view name);

// A new random multipart boundary: 60 lower-case hex digits.
std::string RandomBoundary();

}  // namespace nimbrel::api::internal
