#include "serve.h"

#include "ruvel/worker.h"

namespace nimbrel::archive {

base::Error Serve(ruvel::Reader* in, ruvel::Writer* out) {
  ruvel::WorkerOptions opts;
  opts.Version = "2.0.0";
  opts.In = in;
  opts.Out = out;
  std::shared_ptr<ruvel::Worker> w = ruvel::NewWorker(opts);
  return w->Serve();
}

}  // namespace nimbrel::archive
