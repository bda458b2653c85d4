// Multipart form bodies, written the way the service's own form encoder
// writes them: "--boundary" CRLF, the part's headers (Content-Disposition
// before Content-Type), a blank line, the content; CRLF "--boundary" before
// every later part and CRLF "--boundary--" CRLF at the end.
//
// A body is a sequence of in-memory texts and at most one file, read in
// order through Read(), so an upload of any size streams from disk with a
// fixed buffer and its length need not be known. The file's bytes pass
// through a ProgressThrottle when one is given. One body per request; not
// shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::api::internal {

// Reports the fraction of a file sent, at most once per interval (the first
// read reports at once), and only when the total is known and above zero.
// No final report is forced.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(std::function<void(double)> report, int64_t total, std::chrono::milliseconds interval,
                   std::function<Clock::time_point()> now = nullptr);
  void Add(size_t n);
  // Counts from zero again (the body is sent anew).
  void Restart() { sent_ = 0; }
  int64_t sent() const { return sent_; }

 private:
  std::function<void(double)> report_;
  int64_t total_;
  int64_t sent_ = 0;
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  bool reported_ = false;
  Clock::time_point last_{};
};

// The Content-Disposition value of a form part: form-data; name="<name>" and,
// when filename is given, ; filename="<filename>", both written by
// base::Quote: backslashes and double quotes backslash-escaped, and control
// characters (CR, LF among them) as escapes, never as themselves.
std::string FormDisposition(std::string_view name, const std::string* filename = nullptr);

class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const;

  // A plain field.
  void AddField(std::string_view name, std::string_view value);
  // A part with the given headers (in order) whose content is read from the
  // open descriptor fd until its end. The body does not own fd. A header
  // value that holds a control character is written quoted by base::Quote,
  // so no value can end its line or add a header.
  void AddFilePart(const std::vector<std::pair<std::string, std::string>>& headers, int fd,
                   ProgressThrottle* progress = nullptr);
  // Ends the body with the closing boundary; call once, after the parts.
  void Close();

  // The whole body when it holds no file (form posts).
  std::string InMemory() const;

  // Copies up to n bytes of the body into buf and returns their number; 0 at
  // the end. A read error of the file returns -1 and sets error().
  long Read(char* buf, size_t n);
  const base::Error& error() const { return error_; }
  // Goes back to the first byte, so that a request can be sent again on a
  // fresh connection; false when the file cannot seek (a pipe).
  bool Rewind();

 private:
  struct Segment {
    bool file = false;
    std::string text;  // the bytes of a text segment
    int fd = -1;       // the descriptor of a file segment
    ProgressThrottle* progress = nullptr;
  };
  void beginPart(const std::vector<std::pair<std::string, std::string>>& headers);
  void appendText(std::string_view s);

  std::string boundary_;
  bool first_ = true;
  std::vector<Segment> segments_;
  size_t seg_ = 0;  // the segment being read
  size_t off_ = 0;  // the offset in a text segment
  base::Error error_;
};

}  // namespace nimbrel::api::internal
