#include "date_picker_model.h"

#include <QTimeZone>
#include <QVariantMap>

#include "calendarkit/date_formatter.h"

namespace nimbrel::ui {

namespace {

constexpr int kGridDays = 42;

Date dateOf(const QDateTime& dt) { return dt.isValid() ? Date::fromDateTime(dt) : noDate(); }

}  // namespace

DatePickerModel::DatePickerModel(QObject* parent) : QObject(parent) {}

UserCalendar DatePickerModel::calendar() const {
  return zone_.isEmpty() ? UserCalendar::current() : UserCalendar(zone_.toUtf8(), QLocale());
}

void DatePickerModel::setValue(const QDateTime& v) {
  if (v == value_) return;
  value_ = v;
  emit valueChanged();
  showValueMonth();
}

void DatePickerModel::setTimeZone(const QString& zone) {
  if (zone == zone_) return;
  zone_ = zone;
  emit valueChanged();
  showValueMonth();
}

void DatePickerModel::setShowsTime(bool on) {
  if (on == showsTime_) return;
  showsTime_ = on;
  emit valueChanged();
}

void DatePickerModel::setMinimum(const QDateTime& m) {
  if (m == minimum_) return;
  minimum_ = m;
  emit valueChanged();
  emit monthChanged();
}

QString DatePickerModel::text() const {
  if (!value_.isValid()) return {};
  const auto style = showsTime_ ? DateFormatter::Style::AbbreviatedDateShortTime : DateFormatter::Style::AbbreviatedDate;
  return DateFormatter(style, calendar()).format(dateOf(value_));
}

int DatePickerModel::hour() const {
  const std::optional<DateParts> p = calendar().parts(dateOf(value_));
  return p ? p->hour : 0;
}

int DatePickerModel::minute() const {
  const std::optional<DateParts> p = calendar().parts(dateOf(value_));
  return p ? p->minute : 0;
}

QString DatePickerModel::monthTitle() const {
  return DateFormatter(DateFormatter::Style::MonthYear, calendar()).format(month_);
}

QStringList DatePickerModel::weekdayLabels() const {
  const UserCalendar cal = calendar();
  const QStringList symbols = cal.veryShortWeekdaySymbols();
  QStringList out;
  for (int i = 0; i < 7; ++i) out << symbols.value((cal.firstWeekday() - 1 + i) % 7);
  return out;
}

std::optional<Date> DatePickerModel::firstGridDay() const {
  const UserCalendar cal = calendar();
  const std::optional<Date> first = cal.startOfMonth(month_);
  return first ? cal.startOfWeek(*first) : std::nullopt;
}

QVariantList DatePickerModel::days() const {
  const UserCalendar cal = calendar();
  const std::optional<Date> first = firstGridDay();
  if (!first) return {};
  const std::optional<Date> minimumDay = minimum_.isValid() ? cal.startOfDay(dateOf(minimum_)) : std::nullopt;
  const DateFormatter number(DateFormatter::Style::DayNumber, cal);
  const DateFormatter complete(DateFormatter::Style::CompleteDate, cal);
  QVariantList out;
  for (int i = 0; i < kGridDays; ++i) {
    const Date day = cal.add(*first, UserCalendar::Unit::Day, i).value_or(*first);
    out.append(QVariantMap{{QStringLiteral("label"), number.format(day)},
                           {QStringLiteral("name"), complete.format(day)},
                           {QStringLiteral("inMonth"), cal.isSameMonth(day, month_)},
                           {QStringLiteral("selected"), value_.isValid() && cal.isSameDay(day, dateOf(value_))},
                           {QStringLiteral("enabled"), !minimumDay || day >= *minimumDay}});
  }
  return out;
}

int DatePickerModel::cursorIndex() const {
  const UserCalendar cal = calendar();
  const std::optional<Date> first = firstGridDay();
  if (!first || !cal.isSameMonth(cursor_, month_)) return -1;
  for (int i = 0; i < kGridDays; ++i) {
    if (cal.isSameDay(cal.add(*first, UserCalendar::Unit::Day, i).value_or(*first), cursor_)) return i;
  }
  return -1;
}

void DatePickerModel::showValueMonth() {
  placeCursor(value_.isValid() ? dateOf(value_) : Date::now());
  // The days show which one is the value's.
  emit monthChanged();
}

void DatePickerModel::placeCursor(Date d) {
  const UserCalendar cal = calendar();
  if (minimum_.isValid()) {
    const Date minimumDay = cal.startOfDay(dateOf(minimum_)).value_or(dateOf(minimum_));
    if (d < minimumDay) d = minimumDay;
  }
  cursor_ = d;
  if (!cal.isSameMonth(d, month_)) {
    month_ = d;
    emit monthChanged();
  }
  emit cursorChanged();
}

void DatePickerModel::moveCursor(int days) {
  placeCursor(calendar().add(cursor_, UserCalendar::Unit::Day, days).value_or(cursor_));
}

void DatePickerModel::moveCursorByMonths(int months) {
  placeCursor(calendar().add(cursor_, UserCalendar::Unit::Month, months).value_or(cursor_));
}

void DatePickerModel::stepMonth(int n) {
  const UserCalendar cal = calendar();
  const Date start = cal.startOfMonth(month_).value_or(month_);
  month_ = cal.add(start, UserCalendar::Unit::Month, n).value_or(month_);
  // The cursor goes along, to the same day of the month where it can.
  cursor_ = cal.add(cursor_, UserCalendar::Unit::Month, n).value_or(cursor_);
  emit monthChanged();
  emit cursorChanged();
}

void DatePickerModel::pickDay(int index) {
  const std::optional<Date> first = firstGridDay();
  if (!first || index < 0 || index >= kGridDays) return;
  const UserCalendar cal = calendar();
  const std::optional<DateParts> day = cal.parts(cal.add(*first, UserCalendar::Unit::Day, index).value_or(*first));
  if (!day) return;
  // The value's time of day stays, shown or not.
  DateParts p = *day;
  const std::optional<DateParts> now = value_.isValid() ? cal.parts(dateOf(value_)) : std::nullopt;
  p.hour = now ? now->hour : 0;
  p.minute = now ? now->minute : 0;
  p.second = now ? now->second : 0;
  pick(p);
}

void DatePickerModel::pickTime(int hour, int minute) {
  std::optional<DateParts> p = calendar().parts(dateOf(value_));
  if (!p) return;
  p->hour = std::clamp(hour, 0, 23);
  p->minute = std::clamp(minute, 0, 59);
  p->second = 0;
  pick(*p);
}

void DatePickerModel::pick(const DateParts& parts) {
  std::optional<Date> d = calendar().date(parts);
  if (!d) return;
  if (minimum_.isValid()) {
    // A date picker offers the minimum's whole day; a date-time picker
    // nothing before the minimum itself.
    const Date min = dateOf(minimum_);
    const Date floor = showsTime_ ? min : calendar().startOfDay(min).value_or(min);
    if (*d < floor) d = min;
  }
  emit picked(d->toDateTime());
}

}  // namespace nimbrel::ui
