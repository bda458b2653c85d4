#include "multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/json.h"

namespace nimbrel::api::internal {

ProgressThrottle::ProgressThrottle(std::function<void(double)> report, int64_t total,
                                   std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : report_(std::move(report)), total_(total), interval_(interval), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void ProgressThrottle::Add(size_t n) {
  sent_ += static_cast<int64_t>(n);
  if (!report_ || total_ <= 0) return;
  Clock::time_point t = now_();
  if (reported_ && t - last_ <= interval_) return;
  reported_ = true;
  last_ = t;
  // A file that grew while it was read must not report more than all of it.
  double f = static_cast<double>(sent_) / static_cast<double>(total_);
  report_(std::min(f, 1.0));
}

namespace {
// True when s holds a byte that must never reach a header line as it is: a
// control character (CR and LF above all, which would end the line and let
// the value write headers or body of its own) or DEL.
bool hasControl(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
}  // namespace

// Both names are outside input (a task's file name, an archive's name on
// disk): written as quoted strings with every control character escaped, so
// a CR or LF in them can never end the header line.
std::string FormDisposition(std::string_view name, const std::string* filename) {
  std::string v = "form-data; name=" + base::Quote(name);
  if (filename != nullptr) v += "; filename=" + base::Quote(*filename);
  return v;
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartBody::appendText(std::string_view s) {
  if (segments_.empty() || segments_.back().file) segments_.push_back(Segment{});
  segments_.back().text.append(s);
}

void MultipartBody::beginPart(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string s = first_ ? "--" : "\r\n--";
  first_ = false;
  s += boundary_;
  s += "\r\n";
  for (const auto& [k, v] : headers) {
    s += k;
    s += ": ";
    // A value with a control character is written quoted and escaped like
    // the names above: one header line, whatever the value holds.
    s += hasControl(v) ? base::Quote(v) : v;
    s += "\r\n";
  }
  s += "\r\n";
  appendText(s);
}

void MultipartBody::AddField(std::string_view name, std::string_view value) {
  beginPart({{"Content-Disposition", FormDisposition(name)}});
  appendText(value);
}

void MultipartBody::AddFilePart(const std::vector<std::pair<std::string, std::string>>& headers, int fd,
                                ProgressThrottle* progress) {
  beginPart(headers);
  Segment s;
  s.file = true;
  s.fd = fd;
  s.progress = progress;
  segments_.push_back(std::move(s));
}

void MultipartBody::Close() { appendText("\r\n--" + boundary_ + "--\r\n"); }

std::string MultipartBody::InMemory() const {
  std::string out;
  for (const Segment& s : segments_) out += s.text;
  return out;
}

long MultipartBody::Read(char* buf, size_t n) {
  if (error_) return -1;
  size_t done = 0;
  while (done < n && seg_ < segments_.size()) {
    Segment& s = segments_[seg_];
    if (!s.file) {
      size_t k = std::min(n - done, s.text.size() - off_);
      std::memcpy(buf + done, s.text.data() + off_, k);
      done += k;
      off_ += k;
      if (off_ == s.text.size()) {
        ++seg_;
        off_ = 0;
      }
      continue;
    }
    ssize_t r = ::read(s.fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = base::Error::New("cannot read the file: " + base::ErrnoText(errno));
      return -1;
    }
    if (r == 0) {
      ++seg_;
      continue;
    }
    if (s.progress != nullptr) s.progress->Add(static_cast<size_t>(r));
    done += static_cast<size_t>(r);
    // Hand over what the file gave rather than waiting to fill the buffer.
    break;
  }
  return static_cast<long>(done);
}

bool MultipartBody::Rewind() {
  if (error_) return false;
  for (Segment& s : segments_) {
    if (!s.file) continue;
    if (::lseek(s.fd, 0, SEEK_SET) != 0) return false;
    if (s.progress != nullptr) s.progress->Restart();
  }
  seg_ = 0;
  off_ = 0;
  return true;
}

}  // namespace nimbrel::api::internal
