/*
 * Runs one worker over a reader and a writer with an App of its own, blocking until serving ends
 * and then returning its error.
 */
#include "app/serve.h"

#include "app.h"

namespace nimbrel::app {

base::Error Serve(ruvel::Reader* in, ruvel::Writer* out, const Options& options) {
  ruvel::WorkerOptions opts;
  opts.Version = "2.0.0";
  opts.In = in;
  opts.Out = out;
  std::shared_ptr<ruvel::Worker> w = ruvel::NewWorker(opts);
  auto app = std::make_shared<App>(options);
  app->Attach(*w);
  base::Error err = w->Serve();
  // Reached after a failed run too, since the error is only returned below.
  app->Shutdown();
  return err;
}

base::Error Serve(ruvel::Reader* in, ruvel::Writer* out) { return Serve(in, out, Options{}); }

}  // namespace nimbrel::app
