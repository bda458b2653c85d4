/*
 * Parses multipart/form-data bodies as they arrive and takes apart the header values that describe
 * them. MultipartBoundary gets the boundary by way of HeaderParams, and a reader built with it is
 * then given the body through Feed. Feed adds each piece to a buffer, runs a state machine as far
 * as the bytes allow and drops what it consumed. For each complete part the handlers run in order:
 * part, any number of data calls, then end. Failure is final: later Feed calls return false.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

#include "text.h"

namespace nimbrel::testservice {
namespace {

// Limits how much a header block can make the reader buffer while it waits for the blank line.
constexpr size_t kMaxHeaderBlock = 16 * 1024;
constexpr size_t kMaxBoundary = 200;  // RFC 2046 allows 70; be lenient

// The result is a view into s, so it is valid only as long as those bytes are.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, Handlers handlers)
    : delimiter_("\r\n--" + boundary), h_(std::move(handlers)) {
  // The first delimiter may open the body without a line break before it:
  // read as if one came first.
  buf_ = "\r\n";
}

// Returns false so a caller can write ok = fail(...). Clearing buf_ leaves the view rest in Feed
// dangling, so each caller must leave the switch without touching it again.
bool MultipartReader::fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  buf_.clear();
  return false;
}

// A state that needs more bytes leaves progress false, which ends the loop until the next call.
// The state and the unconsumed tail carry over.
bool MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kEpilogue) return true;
  buf_.append(bytes);
  size_t pos = 0;  // consumed prefix of buf_
  bool ok = true;
  for (bool progress = true; progress && ok;) {
    progress = false;
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    switch (state_) {
      case State::kPreamble: {
        // A delimiter may be split between two calls, so a miss still keeps the last delimiter
        // length minus one bytes.
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          // Keep what could still begin a delimiter.
          if (rest.size() >= delimiter_.size()) pos += rest.size() - (delimiter_.size() - 1);
          break;
        }
        pos += at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        progress = true;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a delimiter that starts another part.
        if (rest.size() < 2) break;
        if (rest.substr(0, 2) == "--") {
          state_ = State::kEpilogue;
          pos = buf_.size();
          break;
        }
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Blanks are accepted after a boundary, but only 64, so an endless run of them cannot fill
        // the buffer.
        if (i > 64) {
          ok = fail("malformed multipart body: junk after a boundary");
          break;
        }
        if (rest.size() < i + 2) break;
        if (rest.substr(i, 2) != "\r\n") {
          ok = fail("malformed multipart body: junk after a boundary");
          break;
        }
        pos += i + 2;
        state_ = State::kHeaders;
        progress = true;
        break;
      }
      case State::kHeaders: {
        size_t end;
        size_t skip;
        // The line break after the delimiter is already consumed, so a part without headers starts
        // with its blank line at once. Searching for the double line break would run on into the
        // body.
        if (rest.substr(0, 2) == "\r\n") {
          end = 0;  // a part without headers
          skip = 2;
        } else {
          end = rest.find("\r\n\r\n");
          skip = 4;
          if (end == std::string_view::npos) {
            if (rest.size() > kMaxHeaderBlock) ok = fail("malformed multipart body: part headers too long");
            break;
          }
        }
        // The check above covers a block still incomplete; this one covers a long block that
        // arrived whole in a single piece.
        if (end > kMaxHeaderBlock) {
          ok = fail("malformed multipart body: part headers too long");
          break;
        }
        HeaderList headers;
        std::string_view block = rest.substr(0, end);
        while (!block.empty()) {
          size_t nl = block.find("\r\n");
          std::string_view line = block.substr(0, nl);
          block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
          size_t colon = line.find(':');
          // An empty name is refused, and so is a folded continuation line that has no colon.
          if (colon == std::string_view::npos || colon == 0) {
            ok = fail("malformed multipart body: bad part header line");
            break;
          }
          headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        }
        if (!ok) break;
        pos += end + skip;
        state_ = State::kBody;
        if (h_.part && !h_.part(headers)) {
          ok = fail("stopped");
          break;
        }
        progress = true;
        break;
      }
      case State::kBody: {
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          if (rest.size() >= delimiter_.size()) {
            // The tail that could begin a delimiter is held back. With a 10-byte delimiter and 25
            // bytes in hand, 16 go to the handler and 9 wait for the next call.
            size_t n = rest.size() - (delimiter_.size() - 1);
            if (h_.data && !h_.data(rest.substr(0, n))) {
              ok = fail("stopped");
              break;
            }
            pos += n;
          }
          break;
        }
        // The line break before the boundary belongs to the delimiter and is not passed on as
        // data. An empty part gets no data call.
        if (at > 0 && h_.data && !h_.data(rest.substr(0, at))) {
          ok = fail("stopped");
          break;
        }
        if (h_.end && !h_.end()) {
          ok = fail("stopped");
          break;
        }
        pos += at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        progress = true;
        break;
      }
      case State::kEpilogue:
        pos = buf_.size();
        break;
      case State::kFailed:
        ok = false;
        break;
    }
  }
  // The consumed prefix is removed once per call rather than at each step, which would move the
  // tail every time.
  if (state_ != State::kFailed) buf_.erase(0, pos);
  return ok;
}

// Walks the value by hand because a quoted text may contain a semicolon: `form-data; name="a;b"`
// gives ("", "form-data") and ("name", "a;b").
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  size_t semi = value.find(';');
  out.emplace_back("", std::string(Trim(value.substr(0, semi))));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < value.size()) {
    skipBlanks();
    size_t start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name = Lower(Trim(value.substr(start, i - start)));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      skipBlanks();
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // The escaped character is taken as it is, so `"a\"b"` gives a"b. A backslash at the
          // very end stands for itself, and an unclosed quote runs to the end.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          val += value[i++];
        }
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        size_t vs = i;
        while (i < value.size() && value[i] != ';') ++i;
        val = std::string(Trim(value.substr(vs, i - vs)));
      }
    }
    if (i < value.size() && value[i] == ';') ++i;
    // Stray semicolons yield empty names and are dropped; a name without "=" is kept with an empty
    // value.
    if (!name.empty()) out.emplace_back(std::move(name), std::move(val));
  }
  return out;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  auto params = HeaderParams(contentType);
  // params[0] is there even for an empty header, since HeaderParams adds the value itself first.
  // The type ignores letter case, while the boundary keeps its own.
  if (Lower(params[0].second) != "multipart/form-data") return std::nullopt;
  for (size_t k = 1; k < params.size(); ++k) {
    if (params[k].first == "boundary") {
      const std::string& b = params[k].second;
      if (b.empty() || b.size() > kMaxBoundary) return std::nullopt;
      return b;
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::testservice
