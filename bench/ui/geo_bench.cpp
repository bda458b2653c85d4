// geo.search.offline: one place search (p95) in the offline gazetteer (23,000
// towns), over a mix of full names, beginnings and names with accents,
// beside folding the query alone (what every search costs before it looks).
#include <QCoreApplication>
#include <QString>

#include <vector>

#include "benchkit.h"
#include "map/gazetteer.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;
namespace ui = nimbrel::ui;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const ui::Gazetteer& g = ui::Gazetteer::world();
  if (g.size() == 0) return 1;
  const QString queries[] = {QStringLiteral("Berlin"), QStringLiteral("sao paulo"), QStringLiteral("Tok"),
                             QStringLiteral("San"), QStringLiteral("Frankfurt, Germany"), QStringLiteral("zzz")};
  size_t i = 0;
  qsizetype sink = 0;
  auto search = [&] { sink += g.search(queries[i++ % std::size(queries)]).size(); };
  auto fold = [&] { sink += ui::Gazetteer::fold(queries[i++ % std::size(queries)]).size(); };
  const int samples = nimbrel::bench::Pick(600, static_cast<int>(std::size(queries)));
  for (int k = 0; k < samples / 20; ++k) search();
  const std::vector<double> searched = SampleMicros(samples, search);
  const std::vector<double> folded = SampleMicros(samples, fold);
  if (sink == 0) return 1;
  Record({"geo.search.offline", "ms", Percentile(searched, 95) / 1000, "folding the query alone (p95)",
          Percentile(folded, 95) / 1000});
  return 0;
}
