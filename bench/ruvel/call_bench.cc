// ruvel.call.p50 and ruvel.call.throughput: RuvelCall round trips to the
// in-process worker's no-op handler, beside the same handler called directly
// through the router, and beside one thread's rate.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "nimbrel/core.h"
#include "ruvel/stream.h"
#include "ruvel/worker.h"

namespace {

namespace base = nimbrel::base;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;
using nimbrel::bench::TimeSeconds;

// The reply has to match byte for byte, so an error envelope counts as a failure. The string
// belongs to the caller and goes back through RuvelFree on either outcome.
bool callOK() {
  char* r = RuvelCall("noop", "{}");
  bool ok = r != nullptr && std::strcmp(r, "{\"p\":{}}") == 0;
  RuvelFree(r);
  return ok;
}

}  // namespace

int main() {
  char* started = RuvelStart("", nullptr);
  if (started == nullptr || std::strcmp(started, "{}") != 0) {
    std::fprintf(stderr, "RuvelStart: %s\n", started ? started : "(null)");
    return 1;
  }
  RuvelFree(started);
  // The worker may still be starting when RuvelStart returns. Calls are retried with a 1 ms pause,
  // so 10,000 failed tries take at least 10 seconds; the call after the loop decides whether to
  // give up.
  for (int i = 0; i < 10000 && !callOK(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!callOK()) {
    std::fprintf(stderr, "the worker does not answer\n");
    return 1;
  }

  // One thread, round trips.
  const int samples = nimbrel::bench::Pick(30000, 100);
  // Warm-up of a sixth: 5,000 calls before 30,000 samples.
  for (int i = 0; i < samples / 6; ++i) callOK();
  std::vector<double> viaC = SampleMicros(samples, [] { callOK(); });

  // The same handler through the router alone.
  ruvel::Pipe req = ruvel::NewPipe(), rep = ruvel::NewPipe();
  // The worker gets pipes because its options take streams, but Route is called straight on it, so
  // no request or reply crosses them.
  ruvel::WorkerOptions opts;
  opts.In = req.reader.get();
  opts.Out = rep.writer.get();
  auto w = ruvel::NewWorker(opts);
  ruvel::Handle(*w, "noop", [](const base::Context&, ruvel::Empty) -> base::Result<ruvel::Empty> {
    return ruvel::Empty{};
  });
  base::Context ctx;
  std::vector<double> direct = SampleMicros(samples, [&] {
    ruvel::Outcome o = w->Route(ctx, "noop", "{}");
    benchmark::DoNotOptimize(o);
  });
  Record({"ruvel.call.p50", "µs", Percentile(viaC, 50), "same handler through the router, no pipes (p50)",
          Percentile(direct, 50)});

  // Throughput: one thread, then eight.
  const int kPerThread = nimbrel::bench::Pick(40000, 100);
  double one = kPerThread / TimeSeconds([=] {
    for (int i = 0; i < kPerThread; ++i) callOK();
  });
  // Raised by eight threads at once, hence atomic; a single failed call makes the exit status 1.
  std::atomic<int> failed{0};
  // Eight threads make 8 x 40,000 = 320,000 calls. Starting and joining the threads is inside the
  // timed part.
  double eight = 8.0 * kPerThread / TimeSeconds([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (!callOK()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  if (failed.load() != 0) std::fprintf(stderr, "%d calls failed\n", failed.load());
  Record({"ruvel.call.throughput", "calls/s", eight, "one thread, same path", one});
  RuvelStop();
  return failed.load() == 0 ? 0 : 1;
}
