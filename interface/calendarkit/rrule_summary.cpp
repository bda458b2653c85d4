// RRule::summary: a rule in words. Only the fixed words are translated; the
// ", " between items, the digits of numbers and the "." after an ordinal are
// written as they stand in every language, and the weekday names and the
// until date come from the calendar's locale.
#include <limits>

#include "calendarkit/date_formatter.h"
#include "calendarkit/rrule.h"

namespace nimbrel::ui {

namespace {

// The count that picks a text's plural form. A rule's numbers are 64-bit
// and written as they are; one past an int's range picks the form of its
// last digits, which is what decides it in every language.
int pluralForm(qint64 n) {
  if (n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  return static_cast<int>(n % 1000000) + 1000000;
}

}  // namespace

QString RRule::frequencyPhrase(Frequency f, qint64 interval) {
  using F = RRule::Frequency;
  if (interval == 1) {
    switch (f) {
      case F::Daily: return RRule::tr("Every day");
      case F::Weekly: return RRule::tr("Every week");
      case F::Monthly: return RRule::tr("Every month");
      case F::Yearly: return RRule::tr("Every year");
    }
  }
  switch (f) {
    case F::Daily: return RRule::tr("Every %1 day(s)", nullptr, pluralForm(interval)).arg(interval);
    case F::Weekly: return RRule::tr("Every %1 week(s)", nullptr, pluralForm(interval)).arg(interval);
    case F::Monthly: return RRule::tr("Every %1 month(s)", nullptr, pluralForm(interval)).arg(interval);
    case F::Yearly: return RRule::tr("Every %1 year(s)", nullptr, pluralForm(interval)).arg(interval);
  }
  return {};
}

QString RRule::summary(const UserCalendar& calendar) const {
  QString out = frequencyPhrase(frequency, interval);
  if (!days.isEmpty()) {
    const QStringList names = calendar.shortWeekdaySymbols();  // Sunday first
    QStringList labels;
    for (const Day& d : days) {
      QString label = names.value(static_cast<int>(d.weekday) - 1);
      if (d.ordinal) {
        const QString word = *d.ordinal == -1 ? tr("last") : QString::number(*d.ordinal) + u'.';
        label = word + u' ' + label;
      }
      labels << label;
    }
    out += tr(" on ") + labels.join(QStringLiteral(", "));
  }
  if (!monthDays.isEmpty()) {
    QStringList numbers;
    for (qint64 n : monthDays) numbers << QString::number(n);
    out += tr(" on day ") + numbers.join(QStringLiteral(", "));
  }
  switch (end.kind()) {
    case End::Kind::Until:
      out += tr(", until %1").arg(DateFormatter(DateFormatter::Style::AbbreviatedDate, calendar).format(end.untilDate()));
      break;
    case End::Kind::Count: out += tr(", %1 time(s)", nullptr, pluralForm(end.countValue())).arg(end.countValue()); break;
    case End::Kind::Never: break;
  }
  return out;
}

}  // namespace nimbrel::ui
