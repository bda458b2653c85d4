// The calendar on the 100,000-task fixture and its events (5,000 events of
// which a fifth repeat, daily, weekly and monthly), in the real main window
// (offscreen, software rendering), against the real core on a copy of the
// fixture:
//   ui.calendar.month.open   switching the month view to another busy month
//                            until it is painted (the frame after its events
//                            arrived)                | "events" alone, the same window
//   ui.calendar.week.scroll  frame time (p95) while scrolling a busy week's
//                            timeline from 00:00 to 24:00 and back: from
//                            each scroll step (its bindings included) until
//                            the frame showing it is swapped
//                                                    | the same scroll's frame time (p50)
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimeZone>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "app_start.h"
#include "benchkit.h"
#include "calendar_presenter.h"
#include "client/core.h"
#include "frames.h"
#include "kit/testing/window_harness.h"
#include "environment/app_environment.h"
#include "nimbrel/core.h"
#include "windowmodel/window_model.h"

namespace ui = nimbrel::ui;
using nimbrel::bench::Die;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::spin;
using nimbrel::bench::untilNextFrame;

namespace {

ui::Date local(int y, int m, int d, int h = 12) {
  return ui::Date::fromDateTime(QDateTime(QDate(y, m, d), QTime(h, 0), QTimeZone("Europe/Berlin")));
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::UseOffscreenQuick();
  // Without a display's vsync the platform waits 5 ms after an update request
  // before drawing, to gather further requests. That wait is idle time, not
  // work: a frame's time here is the work from a change until it is shown.
  qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  QGuiApplication app(argc, argv);

  const std::unique_ptr<ui::AppEnvironment> env =
      nimbrel::bench::StartOnFixture(nimbrel::bench::FixtureHome("ui-calendar"));

  nimbrel::ui::testing::WindowHarness harness(env.get());
  if (!harness.ok()) Die("the main window did not load");
  ui::WindowModel* model = harness.model();
  QQuickWindow* window = harness.window();
  model->setShowInspector(false);
  model->setCalendarDate(local(2026, 1, 15).toDateTime());
  model->selectSidebar(QStringLiteral("calendar"));
  auto presenter = [&]() -> ui::CalendarPresenter* {
    QQuickItem* screen = harness.item(QStringLiteral("calendarScreen"));
    return screen ? screen->property("presenter").value<ui::CalendarPresenter*>() : nullptr;
  };
  if (!spin([&] { return presenter() != nullptr; })) Die("no calendar screen");
  // The screen stays for the whole run: found once (a search of the scene
  // each time would be measured with it).
  ui::CalendarPresenter* const screen = presenter();
  screen->setCalendar(ui::UserCalendar("Europe/Berlin", QLocale(QLocale::English, QLocale::UnitedStates)));
  // The month of date is shown: its load's reply is in.
  auto showing = [&](ui::Date date) {
    ui::CalendarPresenter* p = screen;
    return p->loaded() && p->loadKey() && p->loadKey()->from <= date && date < p->loadKey()->to;
  };

  // ---- ui.calendar.month.open ---------------------------------------------------
  const ui::Date months[] = {local(2026, 1, 15), local(2026, 2, 15)};
  using nimbrel::bench::Pick;
  std::vector<double> opens;
  int occurrences = 0;
  const int warm = Pick(4, 0), rounds = warm + Pick(10, 1);
  for (int i = 0; i < rounds; ++i) {
    const ui::Date from = months[i % 2], to = months[(i + 1) % 2];
    model->setCalendarDate(from.toDateTime());
    if (!spin([&] { return showing(from); })) Die("the first month");
    untilNextFrame(window);

    QElapsedTimer t;
    t.start();
    model->setCalendarDate(to.toDateTime());
    if (!spin([&] { return showing(to); })) Die("the second month");
    untilNextFrame(window);
    if (i >= warm) opens.push_back(t.nsecsElapsed() / 1e6);  // the first few warm the caches
    occurrences = screen->occurrenceCount();
  }
  // The anchor: the same request alone, on this thread.
  const ui::CalendarPresenter::LoadKey key = *screen->loadKey();
  const ui::DateRange window2 = ui::requestWindow({key.from, key.to});
  const std::string body = "{\"context\":\"\",\"search\":\"\",\"from\":\"" + ui::formatDate(window2.from).toStdString() +
                           "\",\"to\":\"" + ui::formatDate(window2.to).toStdString() + "\"}";
  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    char* r = RuvelCall("events", body.c_str());
    const double ms = t.nsecsElapsed() / 1e6;
    if (r == nullptr || std::strncmp(r, "{\"p\":", 5) != 0) Die("events failed");
    RuvelFree(r);
    if (i >= warm) direct.push_back(ms);
  }
  std::printf("February 2026's grid: %d occurrences\n", occurrences);
  Record({"ui.calendar.month.open", "ms", Percentile(opens, 50), "\"events\" alone, same window (p50)",
          Percentile(direct, 50)});

  // ---- ui.calendar.week.scroll -----------------------------------------------------
  model->setCalendarMode(ui::WindowModel::CalendarMode::Week);
  model->setCalendarDate(local(2026, 2, 11).toDateTime());
  if (!spin([&] { return showing(local(2026, 2, 11)) && harness.item(QStringLiteral("timeline.scroll")); })) {
    Die("the week");
  }
  untilNextFrame(window);
  QQuickItem* flick = harness.item(QStringLiteral("timeline.scroll"));
  const double end = flick->property("contentHeight").toDouble() - flick->height();
  int blocks = 0;
  for (QQuickItem* b : harness.items(QStringLiteral("event.block"))) blocks += b->isVisible() ? 1 : 0;
  std::vector<double> frames;
  // The quick form scrolls a few steps once.
  const double last = Pick(end, std::min(end, 24.0 * 4));
  for (int pass = 0; pass < Pick(4, 1); ++pass) {
    for (double y = 0; y <= last; y += 24) {
      QElapsedTimer t;
      t.start();
      flick->setProperty("contentY", pass % 2 == 0 ? y : end - y);
      untilNextFrame(window);
      frames.push_back(t.nsecsElapsed() / 1e6);
    }
  }
  std::printf("the week of 11 February 2026: %d blocks; %zu frames\n", blocks, frames.size());
  Record({"ui.calendar.week.scroll", "ms", Percentile(frames, 95), "the same scroll's frame time (p50)",
          Percentile(frames, 50)});

  // The core's threads stay where they are: leave without destructors.
  std::fflush(nullptr);
  std::quick_exit(0);
}
