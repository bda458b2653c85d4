// Envelope lines from many threads through one writer.
//
// A thread adds its line and flushes. When no other thread is writing, it
// becomes the writer and writes everything queued in one go, until the queue
// is empty; when another thread is writing, that writer takes the line along
// and the thread returns at once. Lines keep the order in which they were
// added and never interleave. Callers therefore never queue up on a lock
// held across a blocking write, and a reader gets several lines per hand-over
// when many are waiting.
//
// The queue is bounded: Write waits while the bound's bytes (8 MiB unless
// told otherwise) wait behind a write under way, so a reader that does not keep up holds the
// writers back instead of letting their lines pile up in memory.
//
// Locking: mu guards the queue, the writing flag, the writer pointer and the
// first write error; the write itself runs without mu, by one thread at a time
// (the one that set the writing flag).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "ruvel/stream.h"

namespace ruvel::internal {

class LineBatcher {
 public:
  // dropped, when set, is called (without the lock) with the tag of every
  // line that a failed write took down with it.
  explicit LineBatcher(Writer* w, std::function<void(uint64_t tag)> dropped = nullptr, size_t maxQueued = kMaxQueued)
      : w_(w), dropped_(std::move(dropped)), maxQueued_(maxQueued) {}

  // Queues line (which ends with its line feed) under a tag of the caller's.
  // Fails, queuing nothing, after a write failed or once detached.
  base::Error Add(std::string_view line, uint64_t tag = 0) EXCLUDES(mu_);

  // Writes what is queued unless another thread is writing already. Returns
  // the error of the write that failed, if one did.
  base::Error Flush() EXCLUDES(mu_);

  // Add and Flush in one: when nobody is writing and nothing is queued, the
  // line is written straight from the caller's buffer, with no copy into the
  // queue (a reply of megabytes is not copied once more). Waits first while
  // the queue behind a write under way holds the bound's bytes or more.
  base::Error Write(std::string_view line) EXCLUDES(mu_);

  static constexpr size_t kMaxQueued = 8 << 20;

  // Waits for a write in progress to end, then lets go of the writer: later
  // lines are refused.
  void Detach() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar idle_;
  Writer* w_ GUARDED_BY(mu_);
  const std::function<void(uint64_t)> dropped_;
  const size_t maxQueued_;
  std::string queued_ GUARDED_BY(mu_);
  std::vector<uint64_t> tags_ GUARDED_BY(mu_);  // of the queued lines
  std::string spare_ GUARDED_BY(mu_);  // the last batch's buffer, kept for its capacity
  bool writing_ GUARDED_BY(mu_) = false;
  base::Error broken_ GUARDED_BY(mu_);
};

}  // namespace ruvel::internal
