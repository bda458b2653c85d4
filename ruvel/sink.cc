// The locking rule is at the top of sink.h.
#include "sink.h"

#include <cstring>

namespace ruvel::internal {

using base::Error;

void LineSink::deliver(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() >= kMaxLine) {
    if (skipped_) skipped_();
    return;
  }
  line_(line);
}

Error LineSink::Write(std::string_view data) {
  // The line that data finishes (it began in an earlier write), and the
  // whole lines that follow it.
  std::string first;
  bool haveFirst = false;
  bool skipFirst = false;
  std::string_view whole;
  {
    base::MutexLock l(mu_);
    if (closed_) return ErrClosedPipe();
    const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    if (nl == nullptr) {
      // No line ends here: kept, or dropped once the line is over the cap.
      if (!discarding_) {
        if (partial_.size() + data.size() >= kMaxLine) {
          partial_.clear();
          discarding_ = true;
        } else {
          partial_.append(data);
        }
      }
      return Error();
    }
    size_t at = static_cast<size_t>(nl - data.data());
    if (discarding_ || !partial_.empty()) {
      skipFirst = discarding_;
      if (!discarding_) first = std::move(partial_);
      first.append(data.data(), discarding_ ? 0 : at);
      haveFirst = true;
      partial_.clear();
      discarding_ = false;
      data.remove_prefix(at + 1);
    }
    size_t last = data.rfind('\n');
    std::string_view rest = data;
    if (last != std::string_view::npos) {
      whole = data.substr(0, last + 1);
      rest = data.substr(last + 1);
    }
    if (rest.size() >= kMaxLine) {
      discarding_ = true;
    } else {
      partial_.assign(rest);
    }
  }
  if (haveFirst) {
    if (skipFirst) {
      if (skipped_) skipped_();
    } else {
      deliver(first);
    }
  }
  while (!whole.empty()) {
    size_t nl = whole.find('\n');
    deliver(whole.substr(0, nl));
    whole.remove_prefix(nl + 1);
  }
  return Error();
}

void LineSink::Close() {
  std::string last;
  bool skipLast;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    last = std::move(partial_);
    partial_.clear();
    skipLast = discarding_;
  }
  if (skipLast) {
    if (skipped_) skipped_();
  } else if (!last.empty()) {
    deliver(last);
  }
}

}  // namespace ruvel::internal
