// The core's worker: what RuvelStart runs in-process and what the nimbrel-core
// program serves on its standard streams.
#pragma once

#include "base/error.h"
#include "ruvel/stream.h"

namespace nimbrel::archive {

// The application service's worker (app/serve.h): version "2.0.0", the
// published application state and the request table, served over in and out
// until in ends. With null streams the worker takes the process's standard
// streams: it serves them when RUVEL_SERVE is set, and the process becomes the
// child-process host when RUVEL_HOST is set.
base::Error Serve(ruvel::Reader* in, ruvel::Writer* out);

}  // namespace nimbrel::archive
