// Locking: PipeState::mu guards the hand-over fields of a pipe; wmu lets one
// writer at a time hand its bytes over and is never taken by the reader or by
// Close, so closing always wakes a blocked writer. FdWriter::wmu_ lets one
// write at a time run (taken before mu_; a queue on a mutex, so a thousand
// waiting handlers are not all woken after every write); mu_ guards the
// flags; a write runs outside mu_, flagged by writing_, and the descriptor is
// closed only when no write runs, so it is never closed under a write.
#include "ruvel/stream.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/file.h"
#include "spin.h"

namespace ruvel {

using base::Error;
using base::Result;

const Error& ErrClosedPipe() {
  static const Error* e = new Error(Error::Fixed("ruvel: read/write on closed pipe"));
  return *e;
}

const Error& ErrLineTooLong() {
  static const Error* e = new Error(Error::Fixed("line too long (over 16 MiB)"));
  return *e;
}

// ---- LineReader ----

LineReader::LineReader(Reader& in, size_t initial, size_t max, bool skipLong)
    : in_(in), buf_(new char[initial]), cap_(initial), max_(max), skipLong_(skipLong) {}

bool LineReader::Next(std::string_view* line) {
  truncated_ = false;
  if (done_) return false;
  for (;;) {
    if (scan_ < end_) {
      const void* nl = memchr(buf_.get() + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
        if (discarding_) {
          discarding_ = false;
          start_ = scan_ = at + 1;
          truncated_ = true;
          *line = head_;
          return true;
        }
        size_t len = at - start_;
        if (len > 0 && buf_[at - 1] == '\r') --len;
        *line = std::string_view(buf_.get() + start_, len);
        start_ = scan_ = at + 1;
        return true;
      }
      scan_ = end_;
    }
    if (eof_) {
      done_ = true;
      if (discarding_) {
        truncated_ = true;
        *line = head_;
        return true;
      }
      if (start_ == end_) return false;
      size_t len = end_ - start_;
      if (buf_[end_ - 1] == '\r') --len;
      *line = std::string_view(buf_.get() + start_, len);
      start_ = scan_ = end_;
      return true;
    }
    if (end_ == cap_) {
      if (discarding_) {
        start_ = scan_ = end_ = 0;
      } else if (start_ > 0) {
        memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      } else if (cap_ < max_) {
        size_t grown = cap_ * 2 < max_ ? cap_ * 2 : max_;
        std::unique_ptr<char[]> bigger(new char[grown]);
        memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = grown;
      } else if (skipLong_) {
        ++skipped_;
        head_.assign(buf_.get(), std::min(end_, kSkippedHead));
        discarding_ = true;
        start_ = scan_ = end_ = 0;
      } else {
        err_ = ErrLineTooLong();
        done_ = true;
        return false;
      }
    }
    Result<size_t> n = in_.Read(buf_.get() + end_, cap_ - end_);
    if (!n) {
      err_ = n.error();
      done_ = true;
      return false;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

// ---- descriptors ----

FdReader::~FdReader() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return base::Errorf("read: %s", base::ErrnoText(errno));
  }
}

FdWriter::~FdWriter() {
  base::MutexLock l(mu_);
  closeLocked();
}

Error FdWriter::Write(std::string_view data) {
  base::MutexLock w(wmu_);
  {
    base::MutexLock l(mu_);
    if (closed_ || closeSoon_) return base::Errorf("write: %s", base::ErrnoText(EBADF));
    writing_ = true;
  }
  // Keep a reader that went away from killing the process with SIGPIPE: block
  // the signal on this thread for the write and swallow the one it raised.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  Error err;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t k = ::write(fd_, p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      err = base::Errorf("write: %s", base::ErrnoText(e));
      break;
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  {
    base::MutexLock l(mu_);
    writing_ = false;
    if (closeSoon_) closeLocked();
  }
  idle_.NotifyAll();
  return err;
}

void FdWriter::closeLocked() {
  if (!closed_) {
    closed_ = true;
    if (own_ && fd_ >= 0) ::close(fd_);
  }
}

void FdWriter::Close() {
  base::MutexLock l(mu_);
  idle_.Wait(mu_, [&]() REQUIRES(mu_) { return !writing_; });
  closeLocked();
}

void FdWriter::CloseSoon() {
  base::MutexLock l(mu_);
  closeSoon_ = true;
  if (!writing_) closeLocked();
}

// ---- in-process pipe ----

namespace internal {
struct PipeState {
  std::mutex wmu;  // one writer at a time
  std::mutex mu;
  std::condition_variable readable;  // the reader waits for bytes or a close
  std::condition_variable taken;     // the writer waits for its bytes to be read
  const char* data = nullptr;
  size_t left = 0;
  bool wclosed = false;
  bool rclosed = false;
  std::atomic<uint32_t> changes{0};  // bumped under mu by every change above
  int readerSpinning = 0;            // see spin.h
  int writerSpinning = 0;

  void changed() { changes.fetch_add(1, std::memory_order_release); }
};
}  // namespace internal

Pipe NewPipe() {
  auto s = std::make_shared<internal::PipeState>();
  return Pipe{std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

PipeReader::~PipeReader() { Close(); }

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  internal::PipeState& s = *s_;
  std::unique_lock<std::mutex> l(s.mu);
  internal::Await(l, s.readable, s.changes, s.readerSpinning, 1, [&] { return s.left > 0 || s.wclosed || s.rclosed; });
  if (s.rclosed) return ErrClosedPipe();
  if (s.left == 0) return size_t{0};  // the writer closed
  size_t k = n < s.left ? n : s.left;
  memcpy(buf, s.data, k);
  s.data += k;
  s.left -= k;
  if (s.left == 0) {
    s.changed();
    bool wake = s.writerSpinning == 0;
    l.unlock();
    if (wake) s.taken.notify_one();
  }
  return k;
}

void PipeReader::Close() {
  internal::PipeState& s = *s_;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.rclosed) return;
    s.rclosed = true;
    s.changed();
  }
  s.readable.notify_all();
  s.taken.notify_all();
}

PipeWriter::~PipeWriter() { Close(); }

Error PipeWriter::Write(std::string_view data) {
  internal::PipeState& s = *s_;
  std::lock_guard<std::mutex> w(s.wmu);
  std::unique_lock<std::mutex> l(s.mu);
  if (s.wclosed || s.rclosed) return ErrClosedPipe();
  if (data.empty()) return Error();
  s.data = data.data();
  s.left = data.size();
  s.changed();
  if (s.readerSpinning == 0) s.readable.notify_one();
  internal::Await(l, s.taken, s.changes, s.writerSpinning, 1, [&] { return s.left == 0 || s.wclosed || s.rclosed; });
  bool all = s.left == 0;
  s.data = nullptr;
  s.left = 0;
  return all ? Error() : ErrClosedPipe();
}

void PipeWriter::Close() {
  internal::PipeState& s = *s_;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.wclosed) return;
    s.wclosed = true;
    s.changed();
  }
  s.readable.notify_all();
  s.taken.notify_all();
}

}  // namespace ruvel
