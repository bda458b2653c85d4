// Private helpers of the service client: texts, escaping, the status
// mapping and the media types. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/task.h"

namespace nimbrel::api {
struct BatchResult;
}

namespace nimbrel::api::internal {

// Failure replies are read this deep and their text is kept this long.
inline constexpr size_t kFailureReadLimit = 4096;
inline constexpr size_t kMessageLimit = 300;
// Tokens longer than this are not accepted from the service.
inline constexpr size_t kMaxTokenBytes = 8192;
// Records are handed to pull callbacks in batches of at most this many, and
// of at most kPullBatchBytes of JSON unless one record alone is larger: a
// batch of large records is held in a few copies while it is merged.
inline constexpr size_t kPullBatch = 200;
inline constexpr size_t kPullBatchBytes = 4 * 1024 * 1024;
// What is kept of a successful reply; a longer one is unreadable
// (ErrBadResponse), and is not read any further: token texts (the session,
// download and calendar tokens), JSON replies, and one element of a pull.
inline constexpr size_t kTokenReplyLimit = 16 * 1024;
inline constexpr size_t kJSONReplyLimit = 1024 * 1024;
inline constexpr size_t kPullElementLimit = model::kMaxRecordJSON;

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

// text with every occurrence of each secret (as it is, and as it appears
// path-escaped in an address) replaced by "[redacted]", and a last partial
// copy of a secret (a failure reply is read only so deep) cut off, so that a
// failure page that echoes the request never carries a token into an error.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// True when t can go into a header or an address as it is: 1 to 8192 bytes
// of visible ASCII (0x21..0x7E), so no CR, LF, space or control byte.
bool ValidToken(std::string_view t);

// A token reply: the body trimmed of white space (ASCII and Unicode, as
// model::TrimSpace trims) when it holds "_token_" and is a valid token, else
// ErrBadResponse.
base::Result<std::string> TokenText(std::string_view body);

// The reply of a batch upsert: a JSON array of results (null: none), read
// leniently; anything else is ErrBadResponse. Every result's error text has
// the secrets redacted.
base::Result<std::vector<BatchResult>> DecodeBatchResults(std::string_view body,
                                                          const std::vector<std::string>& secrets);

// The export link of the reply {"url": text}: base, "/" and the text without
// a leading "/api/v1/". A reply that does not read or an empty url is
// ErrBadResponse.
base::Result<std::string> ExportLink(std::string_view body, std::string_view base);

// Percent-encodes s for use as one path segment. Letters, digits, "-", "_",
// ".", "~", ":", "@", "&", "=", "+" and "$" stay as they are (so a time text
// such as "2026-03-01T07:30:15Z" goes unchanged); every other byte is
// escaped: "/", "?", "#", "%", ";", ",", "!", "'", "(", ")", "*", space,
// controls and non-ASCII. A segment made only of dots (".", "..") has its
// dots escaped too, so nothing built from outside input can change the
// path's shape.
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
