// What the editors take from the world outside the task: the time now, the
// user's calendar (zone and locale), the notes autosave's wait and the
// opener of links. The app uses the real ones; tests put in fixed ones.
#pragma once

#include <QUrl>

#include <functional>
#include <memory>

#include "calendarkit/user_calendar.h"
#include "delay.h"
#include "records/dates.h"

namespace nimbrel::ui {

struct EditorServices {
  std::function<Date()> now;
  std::function<UserCalendar()> calendar;
  std::function<std::unique_ptr<Delay>()> makeDelay;
  // Hands an address to the desktop; only web and mail links ever reach it.
  std::function<void(const QUrl&)> openLink;

  // The system's clock, the user's calendar, a timer and the desktop.
  static EditorServices system();
};

}  // namespace nimbrel::ui
