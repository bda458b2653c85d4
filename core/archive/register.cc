// Registers the core's worker as the in-process worker when the library is
// loaded, before the application's own code runs.
#include "ruvel/supervisor.h"
#include "serve.h"

namespace {

const bool kRegistered = [] {
  ruvel::ServeInProcess([](ruvel::Reader& in, ruvel::Writer& out) { return nimbrel::archive::Serve(&in, &out); });
  return true;
}();

}  // namespace
