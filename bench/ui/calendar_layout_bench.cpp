// calendar.layout.1000: the timeline's overlap layout of 1,000 timed events
// in one day column, with each block's frame (what drawing a crowded day
// column computes), beside sorting the same events by start alone.
#include <QLocale>

#include <algorithm>
#include <random>
#include <vector>

#include "benchkit.h"
#include "calendar/timeline_layout.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;
namespace ui = nimbrel::ui;

}  // namespace

// Both lambdas read the same 1,000 events and add to one sink, so the two sampled medians differ
// by the work done, not by the input.
int main() {
  const ui::UserCalendar calendar("Europe/Berlin", QLocale(QLocale::English, QLocale::UnitedStates));
  const ui::Date day = calendar.date({2026, 12, 14, 0, 0, 0}).value();
  // The fixed seed repeats the same events from run to run with the same standard library, so
  // results stay comparable.
  std::mt19937 rng(1000);
  std::uniform_int_distribution<int> startMinute(0, 24 * 60 - 1);
  // Lengths of 0 give events without duration, and late ones cross midnight: a start at minute
  // 1439 (23:59) plus 240 minutes ends at 03:59 the next day.
  std::uniform_int_distribution<int> length(0, 240);
  QList<ui::EventOccurrence> events;
  for (int i = 0; i < 1000; ++i) {
    ui::EventOccurrence o;
    o.task.id = QStringLiteral("task-%1").arg(i);
    o.start = day.addMSecs(startMinute(rng) * 60000LL);
    o.end = o.start.addMSecs(length(rng) * 60000LL);
    events << o;
  }

  // Summing the results keeps the compiler from dropping the work as unused; a sum of 0 makes main
  // fail.
  double sink = 0;
  auto layout = [&] {
    const ui::TimelineLayout placed = ui::timelineLayout(events);
    const ui::DayColumn column(day, calendar, 48);
    for (const ui::EventOccurrence& o : events) sink += column.frame(o, placed, 204).height();
  };
  auto sortOnly = [&] {
    // Pointers are sorted, not events, and events keeps its order, so each sample starts from the
    // same unsorted input.
    std::vector<const ui::EventOccurrence*> sorted;
    sorted.reserve(events.size());
    for (const ui::EventOccurrence& o : events) sorted.push_back(&o);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->start < b->start; });
    sink += static_cast<double>(sorted.front()->start.msecs());
  };
  for (int i = 0; i < nimbrel::bench::Pick(20, 0); ++i) {
    layout();
    sortOnly();
  }
  const std::vector<double> laid = SampleMicros(nimbrel::bench::Pick(300, 1), layout);
  const std::vector<double> sorted = SampleMicros(nimbrel::bench::Pick(300, 1), sortOnly);
  if (sink == 0) return 1;
  Record({"calendar.layout.1000", "ms", Percentile(laid, 50) / 1000, "sorting the 1,000 events by start alone (p50)",
          Percentile(sorted, 50) / 1000});
  return 0;
}
