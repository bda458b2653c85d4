// Byte streams and the line framing every envelope stream uses.
//
// The worker, the supervisor and the child-process host speak line-delimited
// JSON over a pair of byte streams. The same framing code reads a pipe
// descriptor, a child's standard output or an in-process pipe: all of them are
// a Reader, and every stream that envelopes are written to is a Writer.
//
// Locking: a Reader is used by one thread at a time. A Writer may be shared;
// FdWriter and PipeWriter serialise their own writes, and Close() may be
// called from any thread, also while another thread is blocked in Write().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace ruvel {

namespace base = ::nimbrel::base;

// A line reader starts with a 64 KiB buffer and lets it grow to 16 MiB. A
// line whose bytes do not fit into that buffer together with its line feed
// (16,777,216 bytes or more before the line feed) is over the cap.
inline constexpr size_t kInitialBuffer = 64 * 1024;
inline constexpr size_t kMaxLine = 16 * 1024 * 1024;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n (> 0) bytes into buf and returns how many; 0 only at the
  // end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

// The error of a read or write on a closed in-process pipe.
const base::Error& ErrClosedPipe();  // "ruvel: read/write on closed pipe"
// The read error of a line over the cap.
const base::Error& ErrLineTooLong();  // "line too long (over 16 MiB)"

// Splits a stream into lines at line feeds. A carriage return just before a
// line feed is dropped, and a last line without a line feed still counts.
//
// With skipLong false a line over the cap is a read error that ends the
// reading for good. With skipLong true such a line is read through to its
// line feed, Skipped() counts it, and Next() gives its first kSkippedHead
// bytes with Truncated() true, so that a reader can still answer the request
// the line held; reading goes on.
class LineReader {
 public:
  explicit LineReader(Reader& in, size_t initial = kInitialBuffer, size_t max = kMaxLine, bool skipLong = false);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line feed. The view stays valid until the
  // next call. False at the end: Err() is then empty for a plain end of
  // stream, or the read error (ErrLineTooLong for a line over the cap).
  bool Next(std::string_view* line);
  const base::Error& Err() const { return err_; }
  uint64_t Skipped() const { return skipped_; }
  // Whether the line Next() gave last is only the beginning of a line over
  // the cap (skipLong).
  bool Truncated() const { return truncated_; }

  static constexpr size_t kSkippedHead = 4096;

 private:
  Reader& in_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t max_;
  bool skipLong_;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // where the search for the line feed resumes
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  bool discarding_ = false;  // inside a line over the cap (skipLong)
  bool done_ = false;
  uint64_t skipped_ = 0;
  std::string head_;  // the beginning of the line being dropped
  bool truncated_ = false;
  base::Error err_;
};

// A file descriptor as a Reader. Closes the descriptor on destruction when
// it owns it.
class FdReader : public Reader {
 public:
  FdReader(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// A file descriptor as a Writer. A write to a pipe whose reader has gone
// fails with "broken pipe" instead of raising SIGPIPE.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdWriter() override;
  base::Error Write(std::string_view data) override EXCLUDES(wmu_, mu_);

  // Closes the descriptor (when owned) once no write is in progress; later
  // writes fail. Waits for a write in progress to end.
  void Close() EXCLUDES(mu_);
  // Closes the descriptor now when no write is in progress, else as soon as
  // the write in progress ends (whatever waits behind it fails); returns at
  // once. A write blocked on a reader that never reads still holds the
  // descriptor: the caller removes what blocks it (for a child, by killing
  // it), and Close then waits for the write to fail.
  void CloseSoon() EXCLUDES(mu_);

 private:
  void closeLocked() REQUIRES(mu_);

  base::Mutex wmu_ ACQUIRED_BEFORE(mu_);  // held for a whole write
  base::Mutex mu_;
  base::CondVar idle_;  // Close waits here for the write in progress
  int fd_;
  bool own_;
  bool writing_ GUARDED_BY(mu_) = false;  // a write is in progress (it runs without mu_)
  bool closeSoon_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The synchronous in-process pipe: a write waits until the reader has taken
// all of its bytes. Writes are serialised. Closing the writing end makes the
// reader see the end of the stream once the bytes handed over are read;
// closing either end makes a write in progress, and every later write, fail
// with ErrClosedPipe.
class PipeReader;
class PipeWriter;
struct Pipe {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
Pipe NewPipe();

namespace internal {
struct PipeState;
}

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  void Close();

 private:
  std::shared_ptr<internal::PipeState> s_;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  base::Error Write(std::string_view data) override;
  void Close();

 private:
  std::shared_ptr<internal::PipeState> s_;
};

}  // namespace ruvel
