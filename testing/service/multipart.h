// A streaming reader of multipart/form-data bodies (RFC 7578).
//
// Bytes are fed in pieces of any size; part headers are reported whole and
// in order, part bodies as they arrive, so a part of any size passes
// through in bounded memory (the reader keeps at most one header block, or
// one delimiter's length of body, between calls).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::testservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class MultipartReader {
 public:
  struct Handlers {
    // A part begins; its header lines in order (name, value with the
    // surrounding blanks removed). Return false to stop reading.
    std::function<bool(const HeaderList& headers)> part;
    // Bytes of the current part's body.
    std::function<bool(std::string_view data)> data;
    // The current part ended.
    std::function<bool()> end;
  };

  MultipartReader(std::string boundary, Handlers handlers);

  // Feeds the next bytes of the body. False once the body is malformed or a
  // handler stopped the reading; error() then says why.
  bool Feed(std::string_view bytes);
  // True once the closing delimiter was read.
  bool Finished() const { return state_ == State::kEpilogue; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };
  bool fail(std::string why);

  std::string delimiter_;  // "\r\n--" + boundary
  Handlers h_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::string error_;
};

// The boundary parameter of a multipart/form-data Content-Type, or none
// when the type is not multipart/form-data or has no usable boundary.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// Splits a header value such as `form-data; name="a"; filename="b"` into
// its parameters (lower-case names; quoted values unquoted, a backslash
// escaping the next character). The first element holds the value itself.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value);

}  // namespace nimbrel::testservice
