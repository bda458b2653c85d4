// For the calendar's tests: moments in Berlin, where the tests' weeks lie,
// and event occurrences as the core's "events" reply writes them.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include "records/dates.h"
#include "records/json.h"

namespace nimbrel::ui::testing {

inline const QByteArray kBerlin = "Europe/Berlin";

// That wall-clock time in Berlin.
inline Date berlin(int y, int m, int d, int h = 0, int min = 0) {
  return Date::fromDateTime(QDateTime(QDate(y, m, d), QTime(h, min), QTimeZone(kBerlin)));
}

// One occurrence of the "events" reply; its name is its id unless given.
inline Json occurrenceJSON(const QString& id, Date start, Date end, bool allDay = false, bool recurring = false,
                           const QString& name = {}) {
  Json j = Json::object();
  j["id"] = json::string(id);
  j["name"] = json::string(name.isEmpty() ? id : name);
  j["completed"] = false;
  j["recurring"] = recurring;
  j["allDay"] = allDay;
  j["start"] = json::date(start);
  j["end"] = json::date(end);
  return j;
}

// The whole reply.
inline QByteArray eventsJSON(const QList<Json>& items) {
  Json list = Json::array();
  for (const Json& j : items) list.push_back(j);
  return QByteArray::fromStdString(list.dump());
}

}  // namespace nimbrel::ui::testing
