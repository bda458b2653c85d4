#include "calendarkit/user_calendar.h"

#include <unicode/dtfmtsym.h>

#include <cmath>
#include <cstring>

#include "icu_calendar.h"

namespace nimbrel::ui {

namespace {

QStringList weekdayNames(const icu::Locale& locale, icu::DateFormatSymbols::DtWidthType width) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return {};
  int32_t count = 0;
  const icu::UnicodeString* names = symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, width);
  QStringList out;
  // ICU's list starts with an empty entry, so that Sunday is 1.
  for (int32_t i = UCAL_SUNDAY; i <= UCAL_SATURDAY && i < count; ++i) out << toQString(names[i]);
  return out;
}

}  // namespace

std::unique_ptr<icu::Calendar> makeICUCalendar(const QByteArray& zoneID, const icu::Locale& locale) {
  const QByteArray id = zoneID.isEmpty() ? QByteArrayLiteral("UTC") : zoneID;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id.constData())), locale, status));
  if (U_FAILURE(status) || cal == nullptr) {
    status = U_ZERO_ERROR;
    cal.reset(new icu::GregorianCalendar(icu::TimeZone::createTimeZone("UTC"), locale, status));
  }
  // Gregorian whatever the locale's own calendar (a Thai or Japanese locale
  // asks for another one).
  if (std::strcmp(cal->getType(), "gregorian") != 0) {
    status = U_ZERO_ERROR;
    cal.reset(new icu::GregorianCalendar(cal->getTimeZone().clone(), locale, status));
  }
  cal->setLenient(true);
  cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  return cal;
}

QString toQString(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::Locale icuLocale(const QLocale& locale) { return icu::Locale(locale.name().toUtf8().constData()); }

std::optional<DateParts> partsOf(icu::Calendar& cal, Date d) {
  UErrorCode status = U_ZERO_ERROR;
  cal.setTime(static_cast<UDate>(d.msecs()), status);
  DateParts p;
  // The extended year: 1 BC is 0, so years before the era keep their order.
  p.year = cal.get(UCAL_EXTENDED_YEAR, status);
  p.month = cal.get(UCAL_MONTH, status) + 1;
  p.day = cal.get(UCAL_DATE, status);
  p.hour = cal.get(UCAL_HOUR_OF_DAY, status);
  p.minute = cal.get(UCAL_MINUTE, status);
  p.second = cal.get(UCAL_SECOND, status);
  if (U_FAILURE(status)) return std::nullopt;
  return p;
}

std::optional<Date> dateOf(icu::Calendar& cal, const DateParts& p) {
  UErrorCode status = U_ZERO_ERROR;
  cal.clear();
  cal.set(UCAL_EXTENDED_YEAR, p.year);
  cal.set(UCAL_MONTH, p.month - 1);
  cal.set(UCAL_DATE, p.day);
  cal.set(UCAL_HOUR_OF_DAY, p.hour);
  cal.set(UCAL_MINUTE, p.minute);
  cal.set(UCAL_SECOND, p.second);
  const UDate t = cal.getTime(status);
  if (U_FAILURE(status) || !std::isfinite(t)) return std::nullopt;
  return Date::fromMSecs(static_cast<qint64>(t));
}

// ---- UserCalendar ---------------------------------------------------------

UserCalendar UserCalendar::current() { return UserCalendar(QTimeZone::systemTimeZoneId(), QLocale()); }

UserCalendar UserCalendar::utc() { return UserCalendar(QByteArrayLiteral("UTC"), QLocale()); }

UserCalendar::UserCalendar(const QByteArray& zoneID, const QLocale& locale)
    : zoneID_(zoneID.isEmpty() ? QByteArrayLiteral("UTC") : zoneID), locale_(locale), impl_(std::make_unique<Impl>()) {
  impl_->locale = icuLocale(locale_);
  impl_->cal = makeICUCalendar(zoneID_, impl_->locale);
}

UserCalendar::UserCalendar(const UserCalendar& other)
    : zoneID_(other.zoneID_), locale_(other.locale_), impl_(std::make_unique<Impl>()) {
  impl_->locale = other.impl_->locale;
  impl_->cal.reset(other.impl_->cal->clone());
}

UserCalendar& UserCalendar::operator=(const UserCalendar& other) {
  if (this != &other) *this = UserCalendar(other);
  return *this;
}

UserCalendar::UserCalendar(UserCalendar&&) noexcept = default;
UserCalendar& UserCalendar::operator=(UserCalendar&&) noexcept = default;
UserCalendar::~UserCalendar() = default;

int UserCalendar::firstWeekday() const {
  UErrorCode status = U_ZERO_ERROR;
  const UCalendarDaysOfWeek first = impl_->cal->getFirstDayOfWeek(status);
  return U_FAILURE(status) ? 1 : static_cast<int>(first);
}

std::optional<Weekday> UserCalendar::weekday(Date d) const {
  UErrorCode status = U_ZERO_ERROR;
  impl_->cal->setTime(static_cast<UDate>(d.msecs()), status);
  const int32_t w = impl_->cal->get(UCAL_DAY_OF_WEEK, status);
  if (U_FAILURE(status) || w < 1 || w > 7) return std::nullopt;
  return static_cast<Weekday>(w);
}

std::optional<DateParts> UserCalendar::parts(Date d) const { return partsOf(*impl_->cal, d); }

std::optional<Date> UserCalendar::date(const DateParts& p) const { return dateOf(*impl_->cal, p); }

std::optional<qint64> UserCalendar::msecsIntoDay(Date d) const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  impl_->cal->getTimeZone().getOffset(static_cast<UDate>(d.msecs()), false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr qint64 kDayMs = 86400LL * 1000;
  const qint64 local = d.msecs() + raw + dst;
  return ((local % kDayMs) + kDayMs) % kDayMs;
}

std::optional<Date> UserCalendar::atTime(Date d, int hour, int minute, int second) const {
  std::optional<DateParts> p = parts(d);
  if (!p) return std::nullopt;
  p->hour = hour;
  p->minute = minute;
  p->second = second;
  return date(*p);
}

std::optional<Date> UserCalendar::startOfDay(Date d) const { return atTime(d, 0, 0, 0); }

std::optional<Date> UserCalendar::startOfMonth(Date d) const {
  std::optional<DateParts> p = parts(d);
  if (!p) return std::nullopt;
  return date({p->year, p->month, 1, 0, 0, 0});
}

std::optional<Date> UserCalendar::startOfWeek(Date d) const {
  std::optional<DateParts> p = parts(d);
  std::optional<Weekday> w = weekday(d);
  if (!p || !w) return std::nullopt;
  const int back = (static_cast<int>(*w) - firstWeekday() + 7) % 7;
  return date({p->year, p->month, p->day - back, 0, 0, 0});
}

std::optional<Date> UserCalendar::add(Date d, Unit unit, int n) const {
  UCalendarDateFields field = UCAL_DATE;
  switch (unit) {
    case Unit::Day: field = UCAL_DATE; break;
    case Unit::Week: field = UCAL_WEEK_OF_YEAR; break;
    case Unit::Month: field = UCAL_MONTH; break;
    case Unit::Year: field = UCAL_EXTENDED_YEAR; break;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::Calendar& cal = *impl_->cal;
  cal.setTime(static_cast<UDate>(d.msecs()), status);
  cal.add(field, n, status);
  const UDate t = cal.getTime(status);
  if (U_FAILURE(status) || !std::isfinite(t)) return std::nullopt;
  return Date::fromMSecs(static_cast<qint64>(t));
}

bool UserCalendar::isSameDay(Date a, Date b) const {
  std::optional<DateParts> pa = parts(a), pb = parts(b);
  return pa && pb && pa->year == pb->year && pa->month == pb->month && pa->day == pb->day;
}

bool UserCalendar::isSameMonth(Date a, Date b) const {
  std::optional<DateParts> pa = parts(a), pb = parts(b);
  return pa && pb && pa->year == pb->year && pa->month == pb->month;
}

QStringList UserCalendar::shortWeekdaySymbols() const {
  return weekdayNames(impl_->locale, icu::DateFormatSymbols::ABBREVIATED);
}

QStringList UserCalendar::veryShortWeekdaySymbols() const {
  return weekdayNames(impl_->locale, icu::DateFormatSymbols::NARROW);
}

QStringList UserCalendar::weekdaySymbols() const { return weekdayNames(impl_->locale, icu::DateFormatSymbols::WIDE); }

}  // namespace nimbrel::ui
