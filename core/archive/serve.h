// The core's worker: what RuvelStart runs in-process and what the nimbrel-core
// program serves on its standard streams.
#pragma once

#include "base/error.h"
#include "ruvel/stream.h"

namespace nimbrel::archive {

// Builds a worker (version "2.0.0") over in and out with the core's request
// table and serves until in ends. With null streams the worker takes the
// process's standard streams: it serves them when RUVEL_SERVE is set, and
// the process becomes the child-process host when RUVEL_HOST is set.
//
// This is the one place the application service plugs in: until it exists
// the request table is empty, so every request is refused as
// "unsupported request type: %q".
base::Error Serve(ruvel::Reader* in, ruvel::Writer* out);

}  // namespace nimbrel::archive
