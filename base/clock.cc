/*
 * Provides the process-wide wall clock behind the Clock interface by forwarding to base::Now().
 */
#include "base/clock.h"

namespace nimbrel::base {
namespace {
class RealClock : public Clock {
 public:
  // The base:: prefix matters: a plain Now() would call this method again without end.
  Time Now() const override { return base::Now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace nimbrel::base
