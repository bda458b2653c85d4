// The app's peak memory with two long task names, each figure in a process
// of its own (ui-start-probe --long-names), signed in to an account of the
// stand-in whose only two tasks the first sync brings:
//
//   ui.longnames.peak       the app's peak resident memory (VmHWM) once it
//                           has shown the two tasks (names of 3.9 MB each),
//                           saved an edit of one name in the inspector,
//                           copied and pasted both, and synced the copies
//                           out; beside the same steps with names of 20
//                           characters, same run.
//   ui.longnames.peak.over  the difference of the two; beside its limit,
//                           100 MB: a long name costs a copy or two of
//                           itself, not one per step.
//
// The quick form's names are of 200 KB.
#include <QCoreApplication>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "benchkit.h"
#include "probe_home.h"
#include "testservice/testservice.h"

namespace {

using nimbrel::bench::ProbeHome;
using nimbrel::bench::ReadLine;
using nimbrel::bench::Record;

const qsizetype kLong = nimbrel::bench::Pick<qsizetype>(3900000, 200000);
constexpr qsizetype kShort = 20;
constexpr double kLimitMB = 100;

double MB(qint64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A name of `length` bytes, in words, its start told apart by `which`.
std::string nameOf(char which, qsizetype length) {
  std::string name = std::string("Name ") + which + " ";
  const std::string words = "Lorem ipsum dolor sit amet ";
  while (static_cast<qsizetype>(name.size()) < length) name += words;
  name.resize(static_cast<size_t>(length));
  return name;
}

struct Run {
  qint64 peak = 0;
  qint64 rss = 0;
  QByteArray steps;
  QList<qint64> peaks;  // the load's, the edit's, the paste's, the sync's
};

// One probe over a fresh home whose account holds two tasks with names of
// `length` bytes; nothing when a step failed.
std::optional<Run> probe(const QString& home, qsizetype length) {
  ProbeHome h(home, false);
  for (char which : {'A', 'B'}) {
    nlohmann::json task = {{"id", std::string("long-") + which},
                           {"name", nameOf(which, length)},
                           {"context", "Home"},
                           {"category", "Inbox"},
                           {"project", "Text"}};
    if (!h.service().PutTask(ProbeHome::email(), task).ok()) {
      std::fprintf(stderr, "the stand-in did not take a task of %lld bytes\n", static_cast<long long>(length));
      return std::nullopt;
    }
  }
  QProcess app;
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  h.start(app, {"--long-names", QString::number(length)});
  const QByteArray peak = ReadLine(app, 600000);
  const QByteArray steps = ReadLine(app);
  const QList<QByteArray> peaks = ReadLine(app).split(' ');
  app.waitForFinished(10000);
  const QList<QByteArray> v = peak.split(' ');
  if (v.size() != 3 || v[0] != "peak") {
    std::fprintf(stderr, "the app did not finish the steps with names of %lld bytes\n", static_cast<long long>(length));
    return std::nullopt;
  }
  Run run{v[1].toLongLong(), v[2].toLongLong(), steps.mid(6), {}};
  for (qsizetype i = 1; i < peaks.size(); ++i) run.peaks << peaks[i].toLongLong();
  return run;
}

int inside() {
  const std::optional<Run> shortNames = probe(QStringLiteral("ui-shortnames"), kShort);
  const std::optional<Run> longNames = probe(QStringLiteral("ui-longnames"), kLong);
  if (!shortNames || !longNames) return 1;
  for (const auto& [what, r] : {std::pair{"long names", *longNames}, std::pair{"short names", *shortNames}}) {
    std::printf("  (%s: peak %.1f MB, at the end %.1f MB resident; edit, paste, sync took %s ms)\n", what, MB(r.peak),
                MB(r.rss), r.steps.constData());
    if (r.peaks.size() == 4) {
      std::printf("  (%s: each part's own peak: load %.1f, edit %.1f, paste %.1f, sync %.1f MB)\n", what,
                  MB(r.peaks[0]), MB(r.peaks[1]), MB(r.peaks[2]), MB(r.peaks[3]));
    }
  }
  std::printf("  (names of %lld bytes)\n", static_cast<long long>(kLong));
  Record({"ui.longnames.peak", "MB", MB(longNames->peak), "the same steps with short names, same run",
          MB(shortNames->peak)});
  Record({"ui.longnames.peak.over", "MB", MB(longNames->peak - shortNames->peak), "limit", kLimitMB});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::EnsureThrowawayKeyring(argv, "ui-longnames");
  QCoreApplication app(argc, argv);
  const int code = inside();
  std::fflush(nullptr);
  std::quick_exit(code);
}
