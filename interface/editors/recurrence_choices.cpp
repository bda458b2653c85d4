#include "recurrence_choices.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace nimbrel::ui::recurrence {

namespace {

std::optional<RRule::Frequency> frequencyOf(RepeatChoice c) {
  switch (c) {
    case RepeatChoice::Never: return std::nullopt;
    case RepeatChoice::Daily: return RRule::Frequency::Daily;
    case RepeatChoice::Weekly: return RRule::Frequency::Weekly;
    case RepeatChoice::Monthly: return RRule::Frequency::Monthly;
    case RepeatChoice::Yearly: return RRule::Frequency::Yearly;
  }
  return std::nullopt;
}

}  // namespace

RepeatChoice repeatChoice(const std::optional<RRule>& rule) {
  if (!rule) return RepeatChoice::Never;
  switch (rule->frequency) {
    case RRule::Frequency::Daily: return RepeatChoice::Daily;
    case RRule::Frequency::Weekly: return RepeatChoice::Weekly;
    case RRule::Frequency::Monthly: return RepeatChoice::Monthly;
    case RRule::Frequency::Yearly: return RepeatChoice::Yearly;
  }
  return RepeatChoice::Never;
}

std::optional<RRule> withRepeat(const std::optional<RRule>& rule, RepeatChoice choice) {
  const std::optional<RRule::Frequency> f = frequencyOf(choice);
  if (!f) return std::nullopt;
  RRule r = rule.value_or(RRule(*f));
  if (r.frequency != *f) {
    r.frequency = *f;
    r.days.clear();
    r.monthDays.clear();
    r.months.clear();
    r.setPositions.clear();
  }
  return r;
}

RRule withInterval(RRule rule, qint64 n) {
  rule.interval = n >= 2 ? n : 1;
  return rule;
}

QString intervalLabel(const RRule& rule) { return RRule::frequencyPhrase(rule.frequency, rule.interval); }

QSet<Weekday> shownWeekdays(const RRule& rule) {
  QSet<Weekday> out;
  for (const RRule::Day& d : rule.days) {
    if (!d.ordinal) out.insert(d.weekday);
  }
  return out;
}

RRule withWeekdays(RRule rule, const QSet<Weekday>& days) {
  rule.days.clear();
  for (const RRule::WeekdayCode& c : RRule::weekdayCodes()) {
    if (days.contains(c.weekday)) rule.days.append(RRule::Day{c.weekday, std::nullopt});
  }
  return rule;
}

QList<Weekday> weekdayOrder(const UserCalendar& calendar) {
  const int first = std::clamp(calendar.firstWeekday(), 1, 7);
  QList<Weekday> out;
  for (int i = 0; i < 7; ++i) out.append(static_cast<Weekday>((first - 1 + i) % 7 + 1));
  return out;
}

EndChoice endChoice(const RRule& rule) {
  switch (rule.end.kind()) {
    case RRule::End::Kind::Never: return EndChoice::Never;
    case RRule::End::Kind::Until: return EndChoice::OnDate;
    case RRule::End::Kind::Count: return EndChoice::After;
  }
  return EndChoice::Never;
}

RRule withEndChoice(RRule rule, EndChoice choice, Date start, bool allDay, const UserCalendar& user) {
  switch (choice) {
    case EndChoice::After: rule.end = RRule::End::count(kDefaultCount); break;
    case EndChoice::OnDate: {
      Date d = user.add(start, UserCalendar::Unit::Month, 3).value_or(start);
      if (allDay) d = UserCalendar::utc().startOfDay(d).value_or(d);
      rule.end = RRule::End::until(d);
      break;
    }
    case EndChoice::Never: rule.end = RRule::End::never(); break;
  }
  return rule;
}

RRule withCount(RRule rule, qint64 n) {
  rule.end = RRule::End::count(n >= 2 ? n : 1);
  return rule;
}

RRule withEndDate(RRule rule, Date date, bool allDay) {
  rule.end = RRule::End::until(allDay ? UserCalendar::utc().startOfDay(date).value_or(date) : date);
  return rule;
}

QString countLabel(qint64 n) {
  // The plural form from a count that fits an int; the number as it is.
  const int form = static_cast<int>(std::min<qint64>(n, std::numeric_limits<int>::max()));
  return QCoreApplication::translate("RecurrenceEditor", "%1 time(s)", nullptr, form).arg(n);
}

RawRule readRawRule(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return {RawRule::Outcome::Removed, std::nullopt};
  if (t.startsWith(QLatin1String("RRULE:"), Qt::CaseInsensitive)) t = t.mid(6);
  // Typed: taken whole, or refused with nothing changed.
  std::optional<RRule> r = RRule::parseTypedRule(t);
  if (!r) return {RawRule::Outcome::Rejected, std::nullopt};
  return {RawRule::Outcome::Accepted, r};
}

}  // namespace nimbrel::ui::recurrence
