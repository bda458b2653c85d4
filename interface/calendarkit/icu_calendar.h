// What the calendar layer's sources share of ICU: the calendar behind a
// UserCalendar, made with the layer's wall-time policy, and conversions.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>

#include "calendarkit/user_calendar.h"

namespace nimbrel::ui {

struct UserCalendar::Impl {
  icu::Locale locale;
  std::unique_ptr<icu::Calendar> cal;
};

// A lenient Gregorian calendar in the zone (UTC when empty or unknown) that
// resolves a skipped wall time to the next valid one and a repeated one to
// the first.
std::unique_ptr<icu::Calendar> makeICUCalendar(const QByteArray& zoneID, const icu::Locale& locale);

std::optional<DateParts> partsOf(icu::Calendar& cal, Date d);
std::optional<Date> dateOf(icu::Calendar& cal, const DateParts& p);

QString toQString(const icu::UnicodeString& s);
icu::Locale icuLocale(const QLocale& locale);

}  // namespace nimbrel::ui
