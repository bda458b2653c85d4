// The reply side of an in-process run: a Writer that splits what the worker
// writes into lines and hands each to the supervisor on the writing thread.
//
// A pipe would hand the bytes to the supervisor's reading thread instead:
// the writer waits until that thread has woken and copied them, and the
// thread then wakes the caller. Here the worker's thread reads the line in
// place and settles the call itself, so a reply crosses one thread less and
// is never copied into a line buffer.
//
// Lines are split as LineReader splits them: on line feeds, a carriage
// return before the line feed dropped, a line of kMaxLine bytes or more
// skipped (and reported), the rest after the last line feed given as a line
// when the sink closes.
//
// Locking: mu guards the unfinished line and the flags. A line is handed on
// with mu released, so the supervisor's callbacks run with no lock of the
// sink held; lines of one Write are handed on in order, and so are those of
// successive Writes of one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "ruvel/stream.h"

namespace ruvel::internal {

namespace base = ::nimbrel::base;

class LineSink : public Writer {
 public:
  // line gets every line; skipped is called once for every line over the cap.
  LineSink(std::function<void(std::string_view line)> line, std::function<void()> skipped)
      : line_(std::move(line)), skipped_(std::move(skipped)) {}

  // Hands on the lines that data completes; fails with ErrClosedPipe once
  // closed.
  base::Error Write(std::string_view data) override EXCLUDES(mu_);

  // Hands on an unfinished last line, then refuses further writes.
  void Close() EXCLUDES(mu_);

 private:
  void deliver(std::string_view line);

  const std::function<void(std::string_view)> line_;
  const std::function<void()> skipped_;
  base::Mutex mu_;
  std::string partial_ GUARDED_BY(mu_);  // bytes after the last line feed
  bool discarding_ GUARDED_BY(mu_) = false;  // the unfinished line is over the cap
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ruvel::internal
