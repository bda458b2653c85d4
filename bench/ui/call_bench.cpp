// ui.call.p50: one typed request of the Core client through the bridge and
// back on the main thread, beside the same request through RuvelCall alone
// on that thread. The request is "tasks.setFlagged" with no task IDs: the
// whole path to the store and back, with nothing written.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "nimbrel/core.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;
namespace ui = nimbrel::ui;

constexpr const char* kRequest = "tasks.setFlagged";
constexpr const char* kBody = R"({"ids":[],"value":true})";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  ui::Core core(std::make_shared<ui::CoreLink>());
  ui::StartOptions opts;
  opts.dataDir = dir.filePath("data");
  opts.cacheDir = dir.filePath("cache");
  opts.testing = true;
  opts.baseURL = QStringLiteral("http://127.0.0.1:9/api/v1");
  bool started = false;
  core.start(opts, [&] { started = true; });
  // A state published before "configure" ended may come after its reply
  // and, of the same revision, be applied: the next one is ready again.
  while (!started || !(core.isReady() || core.hasStartFailed())) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (!core.isReady()) {
    std::fprintf(stderr, "the core did not start: %s\n", qUtf8Printable(core.problemText()));
    return 1;
  }

  bool failed = false;
  auto typed = [&] {
    bool done = false;
    core.call<ui::CoreAction>(
        QString::fromLatin1(kRequest), [] { return ui::Json::parse(kBody); }, nullptr,
        [&](ui::Expected<ui::CoreAction> r) {
          failed = failed || !r.ok();
          done = true;
        });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  auto direct = [&] {
    char* r = RuvelCall(kRequest, kBody);
    failed = failed || r == nullptr || std::strncmp(r, "{\"p\":", 5) != 0;
    RuvelFree(r);
  };

  const int samples = nimbrel::bench::Pick(5000, 10);
  for (int i = 0; i < samples / 10; ++i) {
    typed();
    direct();
  }
  std::vector<double> viaClient = SampleMicros(samples, typed);
  std::vector<double> viaC = SampleMicros(samples, direct);
  if (failed) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  Record({"ui.call.p50", "µs", Percentile(viaClient, 50), "RuvelCall alone, same request (p50)", Percentile(viaC, 50)});
  // The core's threads stay where they are: leave without destructors.
  std::fflush(nullptr);
  std::quick_exit(0);
}
