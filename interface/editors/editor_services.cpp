/*
 * Wraps live sources in lambdas, so time and calendar are asked for at each call.
 */
#include "editor_services.h"

#include "kit/links.h"

namespace nimbrel::ui {

EditorServices EditorServices::system() {
  EditorServices s;
  s.now = [] { return Date::now(); };
  s.calendar = [] { return UserCalendar::current(); };
  s.makeDelay = [] { return makeTimerDelay(); };
  // Qualified because plain openLink would name the member here.
  s.openLink = [](const QUrl& url) { nimbrel::ui::openLink(url); };
  return s;
}

}  // namespace nimbrel::ui
