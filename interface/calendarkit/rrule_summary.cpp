// RRule::summary: a rule in words. Only the fixed words are translated; the
// ", " between items, the digits of numbers and the "." after an ordinal are
// written as they stand in every language, and the weekday names and the
// until date come from the calendar's locale.
#include "calendarkit/date_formatter.h"
#include "calendarkit/rrule.h"

namespace nimbrel::ui {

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
    case F::Daily: return RRule::tr("Every %1 days").arg(interval);
    case F::Weekly: return RRule::tr("Every %1 weeks").arg(interval);
    case F::Monthly: return RRule::tr("Every %1 months").arg(interval);
    case F::Yearly: return RRule::tr("Every %1 years").arg(interval);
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
    case End::Kind::Count: out += tr(", %1 times").arg(end.countValue()); break;
    case End::Kind::Never: break;
  }
  return out;
}

}  // namespace nimbrel::ui
