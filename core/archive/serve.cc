/*
 * Passes both streams, null included, straight to the application service and returns its error.
 */
#include "serve.h"

#include "app/serve.h"

namespace nimbrel::archive {

base::Error Serve(ruvel::Reader* in, ruvel::Writer* out) { return app::Serve(in, out); }

}  // namespace nimbrel::archive
