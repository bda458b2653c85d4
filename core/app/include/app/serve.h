// The core's application service as a worker of the hosting library.
#pragma once

#include "base/error.h"
#include "ruvel/stream.h"

namespace nimbrel::app {

// The core's worker: builds a fresh, unconfigured application service and a
// worker (version "2.0.0") over in and out, attaches the published
// application state, registers the request table and serves until in ends.
// Before it returns, everything the run started is stopped and its database
// closed, so a restarted worker begins afresh on the same files. With null
// streams the worker takes the process's standard streams (RUVEL_SERVE,
// RUVEL_HOST: see ruvel/worker.h).
base::Error Serve(ruvel::Reader* in, ruvel::Writer* out);

}  // namespace nimbrel::app
