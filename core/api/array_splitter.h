// Splits a streamed JSON array into the byte ranges of its elements as the
// bytes arrive, so that a pull never holds more than one element (plus the
// current chunk) in memory.
//
// It tracks only what is needed to find where an element ends: nesting of
// objects and arrays, strings and their backslash escapes, and the commas
// and white space between elements. Whether an element is well-formed JSON
// is left to its decoder. The top-level value may also be the literal null.
// One splitter per stream; not shared between threads.
//
// An element longer than the limit makes the input bad, or, with
// skipOversized, is read through without being kept: the handler then gets
// only its first kOversizedHead bytes, with Oversized() true during the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::api::internal {

class ArraySplitter {
 public:
  // An element longer than maxElement bytes makes the input bad; the
  // splitter never holds more than that of one element.
  explicit ArraySplitter(size_t maxElement = SIZE_MAX, bool skipOversized = false)
      : max_(maxElement), skipOversized_(skipOversized) {}

  static constexpr size_t kOversizedHead = 4096;
  // During a call of the handler: the element is only the beginning of one
  // over the limit (skipOversized).
  bool Oversized() const { return over_; }
  // The whole size of that element.
  size_t OversizedBytes() const { return overBytes_; }

  enum class Status {
    kMore,     // every byte so far consumed; more are expected
    kClosed,   // the array closed with "]"; the rest of the input is not examined
    kNull,     // the value was the literal null; the rest is not examined
    kBad,      // the input is not an array (or null), its punctuation is wrong,
               // or an element is longer than the limit
    kStopped,  // the element handler asked to stop
  };

  // Feeds the next chunk. handler(std::string_view element) is called for
  // each complete element and returns false to stop. The view is valid only
  // during the call. After kClosed, kNull, kBad or kStopped further feeds
  // return the same status without reading.
  template <typename Handler>
  Status Feed(std::string_view chunk, Handler&& handler);

  Status status() const { return status_; }
  // True when no byte other than white space has been seen yet.
  bool Empty() const { return mode_ == Mode::kStart; }

 private:
  enum class Mode { kStart, kNullLit, kFirst, kBefore, kIn, kAfter };

  Mode mode_ = Mode::kStart;
  Status status_ = Status::kMore;
  int nullPos_ = 0;
  // The element under way.
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool scalar_ = false;  // a number or literal at the top of the element
  std::string partial_;  // its bytes from earlier chunks
  size_t max_;
  bool skipOversized_;
  bool over_ = false;  // the element under way is over the limit
  size_t overBytes_ = 0;  // its bytes so far (skipOversized)

  // The element under way passed the limit: with skipOversized, keep its
  // head and count the rest instead of keeping it.
  // The head is the element's first kOversizedHead bytes however the
  // input was cut into chunks.
  bool overLimit(const char* p, size_t from, size_t to) {
    if (!skipOversized_) return false;
    if (!over_) {
      over_ = true;
      overBytes_ = partial_.size();
      partial_.resize(std::min(partial_.size(), kOversizedHead));
    }
    if (partial_.size() < kOversizedHead) {
      partial_.append(p + from, std::min(to - from, kOversizedHead - partial_.size()));
    }
    overBytes_ += to - from;
    return true;
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  Status stopped() const { return over_ && !skipOversized_ ? Status::kBad : Status::kStopped; }
};

template <typename Handler>
ArraySplitter::Status ArraySplitter::Feed(std::string_view chunk, Handler&& handler) {
  if (status_ != Status::kMore) return status_;
  const char* p = chunk.data();
  const size_t n = chunk.size();
  size_t start = 0;  // where the element under way begins in this chunk
  size_t i = 0;
  // False when the handler asked to stop or the element is over the limit.
  auto emit = [&](size_t end) -> bool {
    if (over_ || end - start > max_ - std::min(max_, partial_.size())) {
      if (!overLimit(p, start, end)) {
        over_ = true;
        return false;
      }
      // Over the limit: the handler sees its head only.
      bool go = handler(std::string_view(partial_));
      partial_.clear();
      over_ = false;
      overBytes_ = 0;
      mode_ = Mode::kAfter;
      return go;
    }
    std::string_view el;
    if (partial_.empty()) {
      el = std::string_view(p + start, end - start);
    } else {
      partial_.append(p + start, end - start);
      el = partial_;
    }
    bool go = handler(el);
    partial_.clear();
    mode_ = Mode::kAfter;
    return go;
  };
  while (i < n) {
    char c = p[i];
    switch (mode_) {
      case Mode::kStart:
        if (isSpace(c)) {
          ++i;
        } else if (c == '[') {
          mode_ = Mode::kFirst;
          ++i;
        } else if (c == 'n') {
          mode_ = Mode::kNullLit;
          nullPos_ = 1;
          ++i;
        } else {
          return status_ = Status::kBad;
        }
        break;
      case Mode::kNullLit:
        if (c != "null"[nullPos_]) return status_ = Status::kBad;
        ++i;
        if (++nullPos_ == 4) return status_ = Status::kNull;
        break;
      case Mode::kFirst:
      case Mode::kBefore:
        if (isSpace(c)) {
          ++i;
          break;
        }
        if (c == ']' && mode_ == Mode::kFirst) return status_ = Status::kClosed;
        if (c == ']' || c == ',' || c == '}' || c == ':') return status_ = Status::kBad;
        start = i;
        depth_ = 0;
        inString_ = false;
        escape_ = false;
        scalar_ = false;
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (c == '"') {
          inString_ = true;
        } else {
          scalar_ = true;
        }
        mode_ = Mode::kIn;
        ++i;
        break;
      case Mode::kIn:
        if (inString_) {
          // Skip quickly over ordinary string bytes.
          while (i < n && p[i] != '"' && p[i] != '\\' && !escape_) ++i;
          if (i == n) break;
          c = p[i];
          ++i;
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else {  // the closing quote
            inString_ = false;
            if (depth_ == 0 && !emit(i)) return status_ = stopped();
          }
        } else if (scalar_) {
          if (isSpace(c) || c == ',' || c == ']') {
            if (!emit(i)) return status_ = stopped();  // c is read again as a separator
          } else {
            ++i;
          }
        } else {
          ++i;
          if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0 && !emit(i)) return status_ = stopped();
          }
        }
        break;
      case Mode::kAfter:
        if (isSpace(c)) {
          ++i;
        } else if (c == ',') {
          mode_ = Mode::kBefore;
          ++i;
        } else if (c == ']') {
          return status_ = Status::kClosed;
        } else {
          return status_ = Status::kBad;
        }
        break;
    }
  }
  if (mode_ == Mode::kIn) {
    if (over_ || n - start > max_ - std::min(max_, partial_.size())) {
      if (!overLimit(p, start, n)) return status_ = Status::kBad;
    } else {
      partial_.append(p + start, n - start);
    }
  }
  return status_;
}

}  // namespace nimbrel::api::internal
