// The pace of upload progress reports: at most one per interval by the
// engine's clock. Used by one upload at a time, on the thread that runs it.
#pragma once

#include "base/clock.h"
#include "base/time.h"

namespace nimbrel::syncer::internal {

class ProgressGate {
 public:
  // The upload's first report (0) is made when the gate is made.
  ProgressGate(const base::Clock& clock, base::Duration interval)
      : clock_(clock), interval_(interval), last_(clock.Now()) {}

  // Whether a report now may go out; when it may, it counts as made.
  bool Pass() {
    const base::Time t = clock_.Now();
    if (t.Sub(last_) < interval_) return false;
    last_ = t;
    return true;
  }

 private:
  const base::Clock& clock_;
  base::Duration interval_;
  base::Time last_;
};

}  // namespace nimbrel::syncer::internal
