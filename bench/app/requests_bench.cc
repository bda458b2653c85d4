// Requests of the table through RuvelCall, on the 100,000-task fixture,
// each beside the store's own work in the same run:
//   app.request.flag.p50  "tasks.setFlagged" of one task   | Store::SetFlagged of one task
//   app.request.list.p50  "tasks.list", default query     | Store::List with the same query, plus its reply's encoding
// The core runs in-process behind the C entry points of libnimbrel-core.so,
// configured on a copy of the fixture; the anchors run on a copy of their own.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchkit.h"
#include "fixture.h"
#include "nimbrel/core.h"
#include "records.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"

namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::Row;
using nimbrel::bench::SampleMicros;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "bench-app-requests: %s\n", what.c_str());
  std::exit(1);
}

std::string take(char* text) {
  std::string s = text != nullptr ? text : "";
  RuvelFree(text);
  return s;
}

// A copy of the fixture as the database of a data folder.
std::string dataFolder(const std::string& fixture, const std::string& name) {
  const std::string dir = fs::path(nimbrel::bench::Dir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fixture, dir + "/nimbrel.sqlite");
  return dir;
}

double ms(double micros) { return micros / 1000.0; }

}  // namespace

int main() {
  const std::string dir = nimbrel::bench::Dir();
  const std::string fixture = fx::Ready();

  // The core, configured on its own copy (test mode: no session, no sync).
  const std::string coreDir = dataFolder(fixture, "app-core");
  if (take(RuvelStart("", nullptr)) != "{}") die("RuvelStart");
  nlohmann::json cfg = {{"dataDir", coreDir}, {"cacheDir", coreDir + "/cache"}, {"testing", true}};
  std::string configured;
  for (int i = 0; i < 2000; ++i) {
    configured = take(RuvelCall("configure", cfg.dump().c_str()));
    if (configured.find("not_running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (configured.find(R"("ready":true)") == std::string::npos) die("configure: " + configured);

  // The anchors' store on a copy of its own.
  const std::string anchorDir = dataFolder(fixture, "app-anchor");
  auto opened = nimbrel::store::DB::Open(anchorDir + "/nimbrel.sqlite");
  if (!opened) die(opened.error().text());
  nimbrel::store::Store store(**opened, [] { return nimbrel::settings::Defaults(); });

  // ---- app.request.flag.p50: one task flagged, then unflagged, alternately
  {
    std::vector<int> picks;
    for (int i = 11; static_cast<int>(picks.size()) < nimbrel::bench::Pick(400, 2) && i < fx::Tasks(); i += 241) picks.push_back(i);
    std::vector<double> ours, anchor;
    for (int round = 0; round < 2; ++round) {
      for (size_t k = 0; k < picks.size(); ++k) {
        const std::string id = fx::TaskID(picks[k]);
        // The first round changes the task's flag, the second puts it back.
        const bool flagged = fx::MakeTask(picks[k]).Flagged;
        const bool value = round == 0 ? !flagged : flagged;
        const std::string arg = R"({"ids":[")" + id + R"("],"value":)" + (value ? "true" : "false") + "}";
        double o = SampleMicros(1, [&] {
          std::string r = take(RuvelCall("tasks.setFlagged", arg.c_str()));
          if (r.find(R"("name":"Flag")") == std::string::npos && r.find(R"("name":"Unflag")") == std::string::npos) {
            die("tasks.setFlagged: " + r);
          }
        })[0];
        double a = SampleMicros(1, [&] {
          auto r = store.SetFlagged({id}, value);
          if (r.err || r.action.ID == 0) die("SetFlagged " + id + ": " + r.err.text());
        })[0];
        if (round > 0 || k >= nimbrel::bench::Pick<size_t>(40, 0)) {  // the first ones warm the caches
          ours.push_back(o);
          anchor.push_back(a);
        }
      }
    }
    Record(Row{"app.request.flag.p50", "ms", ms(Percentile(ours, 50)), "Store::SetFlagged of one task, p50",
               ms(Percentile(anchor, 50))});
    std::printf("  (app.request.flag p95 %.3f ms, anchor p95 %.3f ms)\n", ms(Percentile(ours, 95)),
                ms(Percentile(anchor, 95)));
  }

  // ---- app.request.list.p50: the default query (no list, limit 300)
  {
    const nimbrel::store::Query q;
    std::vector<double> ours, anchor;
    size_t replyBytes = 0;
    const int warm = nimbrel::bench::Pick(5, 0);
    for (int i = 0; i < warm + nimbrel::bench::Pick(55, 1); ++i) {
      double o = SampleMicros(1, [&] {
        std::string r = take(RuvelCall("tasks.list", "{}"));
        if (r.compare(0, 14, R"({"p":{"tasks":)") != 0) die("tasks.list: " + r.substr(0, 200));
        replyBytes = r.size();
      })[0];
      double a = SampleMicros(1, [&] {
        nimbrel::store::TaskPage page = store.List(q);
        nimbrel::app::ListReply reply{std::move(page.tasks), page.total};
        std::string encoded = nimbrel::app::wire::Encode(reply);
        if (reply.Tasks.size() != 300) die("List gave " + std::to_string(reply.Tasks.size()) + " tasks");
        benchmark::DoNotOptimize(encoded);
      })[0];
      if (i >= warm) {
        ours.push_back(o);
        anchor.push_back(a);
      }
    }
    Record(Row{"app.request.list.p50", "ms", ms(Percentile(ours, 50)), "Store::List + encoding the reply, p50",
               ms(Percentile(anchor, 50))});
    std::printf("  (a reply of %zu bytes)\n", replyBytes);
  }

  RuvelStop();
  fs::remove_all(coreDir);
  fs::remove_all(anchorDir);
  return 0;
}
