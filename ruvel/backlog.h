// The bytes of replies made and not yet handed to their stream.
//
// Jobs run side by side, and each ends with a reply that lives until the
// line writer has it. When the reader of the replies does not keep up, the
// line writer holds the jobs back (batch.h), and every job that has finished
// holds its reply meanwhile. The reading of requests therefore waits while
// the replies held pass the limit: no new work starts while the reader lags,
// and the replies in memory stay within the limit plus what the jobs already
// in flight make (the job pool bounds how many those are). Handlers already
// running are never held back, so requests that must run together still do.
//
// Locking: mu_ guards the count; WaitForRoom waits on room_ under it.
#pragma once

#include <cstddef>

#include "base/mutex.h"

namespace ruvel::internal {

namespace base = ::nimbrel::base;

class ReplyBacklog {
 public:
  static constexpr size_t kDefaultLimit = 64 << 20;

  explicit ReplyBacklog(size_t limit = kDefaultLimit) : limit_(limit) {}

  // A reply of bytes was made / has left its job (the writer has it, or it
  // was dropped).
  void Made(size_t bytes) EXCLUDES(mu_);
  void Released(size_t bytes) EXCLUDES(mu_);
  // Waits while the replies held reach the limit.
  void WaitForRoom() EXCLUDES(mu_);

 private:
  const size_t limit_;
  base::Mutex mu_;
  base::CondVar room_;
  size_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace ruvel::internal
