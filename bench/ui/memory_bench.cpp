// The app's memory, signed in over a copy of the 100,000-task fixture
// (probe_home.h), each figure in a process of its own (ui-start-probe):
//
//   ui.rss.100k          its resident memory once it has shown the task list,
//                        searched once and opened the calendar, the map and
//                        the files gallery; beside a bare Qt Quick window's
//                        resident memory in the same run. Goal: 200 MB.
//   ui.private.100k      its private memory at the same moment (its own
//                        pages that the system cannot drop: anonymous and
//                        private dirty, from /proc/<pid>/smaps_rollup;
//                        ui-start-probe says which fields), beside the bare
//                        window's measured the same way. Goal: 200 MB.
//   ui.private.workers   the private memory of its picture workers at the
//                        same moment, idle, all of them together (counted as
//                        the app's is), beside the app's own.
//   ui.rss.idle.growth   what it gains over 100 idle sync rounds after that
//                        (each started at once after the last, and ended
//                        once its pulls have reached the stand-in); beside
//                        the 5 MB limit.
#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "benchkit.h"
#include "probe_home.h"
#include "testservice/testservice.h"

namespace {

using nimbrel::bench::ProbeHome;
using nimbrel::bench::ReadLine;
using nimbrel::bench::Record;

const int kRounds = nimbrel::bench::Pick(100, 2);
const int kPrivateGoalMB = 200;

double MB(qint64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The numbers after prefix in line; none when the line is something else.
std::optional<std::vector<qint64>> valuesOf(const QByteArray& line, const char* prefix) {
  if (!line.startsWith(prefix)) return std::nullopt;
  std::vector<qint64> out;
  for (const QByteArray& word : line.mid(static_cast<int>(qstrlen(prefix))).split(' ')) {
    bool ok = false;
    out.push_back(word.toLongLong(&ok));
    if (!ok) return std::nullopt;
  }
  return out;
}

// The resident memory a probe reported ("rss <all> <anonymous> <file-backed>
// <shared>"); all zero when it reported none.
struct Resident {
  qint64 all = 0, anon = 0, file = 0, shmem = 0;
};
Resident residentOf(const QByteArray& line) {
  const auto v = valuesOf(line, "rss ");
  if (!v || v->size() != 4) return {};
  return {(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

// The private memory a probe reported on the line after ("private
// <private> <anonymous> <private dirty> <private clean> <swap>", from its
// /proc/self/smaps_rollup; ui-start-probe says which pages count); all zero
// when it reported none.
struct Private {
  qint64 all = 0, anon = 0, dirty = 0, clean = 0, swap = 0;
};
Private privateOf(const QByteArray& line) {
  const auto v = valuesOf(line, "private ");
  if (!v || v->size() != 5) return {};
  return {(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]};
}

int inside() {
  ProbeHome home(QStringLiteral("ui-memory"));
  namespace ts = nimbrel::testservice;

  QProcess bare;
  home.start(bare, {"--bare"});
  const Resident bareRss = residentOf(ReadLine(bare));
  const Private barePrivate = privateOf(ReadLine(bare));
  bare.waitForFinished(10000);
  if (bareRss.all <= 0 || barePrivate.all <= 0) {
    std::fprintf(stderr, "the bare window did not report its memory\n");
    return 1;
  }

  QProcess app;
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  home.start(app, {"--tour", QString::number(kRounds)});
  const Resident appRss = residentOf(ReadLine(app, 300000));
  const Private appPrivate = privateOf(ReadLine(app));
  const auto workers = valuesOf(ReadLine(app), "workers ");
  if (appRss.all <= 0 || appPrivate.all <= 0 || !workers || workers->size() != 3 || workers->at(0) < 1) {
    std::fprintf(stderr, "the app did not finish its tour\n");
    return 1;
  }
  // One round first (its end is the growth's start), then kRounds: each
  // asked for by the probe, and over once its files pull has come in.
  for (int i = 0; i <= kRounds; ++i) {
    const size_t pulled = home.service().Requests(ts::Endpoint::kFilesAll).size();
    if (ReadLine(app) != "sync") {
      std::fprintf(stderr, "the app did not start sync round %d\n", i);
      return 1;
    }
    if (!home.service().WaitForRequests(ts::Endpoint::kFilesAll, pulled + 1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "sync round %d did not reach the stand-in\n", i);
      return 1;
    }
    app.write("\n");
  }
  const auto grew = valuesOf(ReadLine(app), "grew ");
  app.waitForFinished(10000);
  if (!grew || grew->size() != 1) {
    std::fprintf(stderr, "the app did not report its growth\n");
    return 1;
  }

  for (const auto& [who, r] : {std::pair{"the app", appRss}, std::pair{"a bare Qt Quick window", bareRss}}) {
    std::printf("  (%s: %.1f MB resident: %.1f MB anonymous, %.1f MB file-backed, %.1f MB shared)\n", who,
                MB(r.all), MB(r.anon), MB(r.file), MB(r.shmem));
  }
  for (const auto& [who, p] : {std::pair{"the app", appPrivate}, std::pair{"a bare Qt Quick window", barePrivate}}) {
    std::printf("  (%s: %.1f MB private: %.1f MB private dirty, %.1f MB anonymous; besides, %.1f MB private clean,"
                " %.1f MB swapped out)\n",
                who, MB(p.all), MB(p.dirty), MB(p.anon), MB(p.clean), MB(p.swap));
  }
  // (The quick form's small fixture says nothing about the goal.)
  if (!nimbrel::bench::Quick()) {
    std::printf("  (ui.private.100k: the goal of %d MB is %s)\n", kPrivateGoalMB,
                MB(appPrivate.all) <= kPrivateGoalMB ? "met" : "not met");
  }
  std::printf("  (%d idle sync rounds; %lld picture worker(s) idle: %.1f MB private, %.1f MB resident together)\n",
              kRounds, workers->at(0), MB(workers->at(1)), MB(workers->at(2)));
  Record({"ui.rss.100k", "MB", MB(appRss.all), "a bare Qt Quick window, same run", MB(bareRss.all)});
  Record({"ui.private.100k", "MB", MB(appPrivate.all), "a bare Qt Quick window's, same run", MB(barePrivate.all)});
  Record({"ui.private.workers", "MB", MB(workers->at(1)), "the app's private memory, same run", MB(appPrivate.all)});
  Record({"ui.rss.idle.growth", "MB", MB(grew->front()), "limit", 5});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::EnsureThrowawayKeyring(argv, "ui-memory");
  QCoreApplication app(argc, argv);
  const int code = inside();
  std::fflush(nullptr);
  std::quick_exit(code);
}
