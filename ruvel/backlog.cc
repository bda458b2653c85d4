#include "backlog.h"

#include <algorithm>

namespace ruvel::internal {

void ReplyBacklog::Made(size_t bytes) {
  base::MutexLock l(mu_);
  held_ += bytes;
}

void ReplyBacklog::Released(size_t bytes) {
  {
    base::MutexLock l(mu_);
    held_ -= std::min(bytes, held_);
  }
  room_.NotifyAll();
}

void ReplyBacklog::WaitForRoom() {
  base::MutexLock l(mu_);
  room_.Wait(mu_, [&]() REQUIRES(mu_) { return held_ < limit_; });
}

}  // namespace ruvel::internal
