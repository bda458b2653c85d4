// The child-process host, entered from NewWorker when RUVEL_HOST is set.
#pragma once

namespace ruvel::internal {

// Supervises a copy of this executable (started with RUVEL_SERVE=1) and
// relays envelopes between this process's standard streams and the child.
// Never returns: exits with status 0 when standard input ends, or 1 when the
// executable cannot be found.
[[noreturn]] void RunHost();

}  // namespace ruvel::internal
