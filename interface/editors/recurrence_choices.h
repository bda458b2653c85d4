// The recurrence editor's rules: what its controls show of a rule and the
// rule each of them writes. Pure functions on RRule values; the editor
// writes every result through its rule binding, which stores the text.
//
// A rule made here is the chosen frequency with interval 1, no end and no
// days. Month days, months, set positions and weekdays with an ordinal have
// no control: they come only from a typed or stored rule, are kept through
// every control but the frequency (a change of frequency drops them all)
// and the weekday toggles (which write plain weekdays only).
#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "calendarkit/rrule.h"
#include "calendarkit/user_calendar.h"

namespace nimbrel::ui::recurrence {

// The "Repeat" picker's values, in its order.
enum class RepeatChoice { Never, Daily, Weekly, Monthly, Yearly };
// The "Ends" picker's values.
enum class EndChoice { Never = 0, OnDate = 1, After = 2 };

constexpr qint64 kMaxInterval = 99;
constexpr qint64 kMaxCount = 999;
constexpr qint64 kDefaultCount = 10;

RepeatChoice repeatChoice(const std::optional<RRule>& rule);
// Never gives no rule; another frequency keeps interval and end, and drops
// the day lists when it differs from the rule's.
std::optional<RRule> withRepeat(const std::optional<RRule>& rule, RepeatChoice choice);

// Never below 1.
RRule withInterval(RRule rule, qint64 n);
// "Every week", "Every 3 weeks" …
QString intervalLabel(const RRule& rule);

// The plain weekdays of the rule (those with an ordinal are not shown).
QSet<Weekday> shownWeekdays(const RRule& rule);
// The rule's days become these weekdays without ordinal, Monday first.
RRule withWeekdays(RRule rule, const QSet<Weekday>& days);
// The weekday toggles' order: from the calendar's first weekday on.
QList<Weekday> weekdayOrder(const UserCalendar& calendar);

EndChoice endChoice(const RRule& rule);
// A change of the "Ends" picker sets its default: 10 times, or the start
// plus three months on the user's calendar (the start of that UTC day for an
// all-day event), or no end.
RRule withEndChoice(RRule rule, EndChoice choice, Date start, bool allDay, const UserCalendar& user);
// Never below 1.
RRule withCount(RRule rule, qint64 n);
// An all-day event's end date is the start of its UTC day.
RRule withEndDate(RRule rule, Date date, bool allDay);
// "%1 times".
QString countLabel(qint64 n);

// What a submitted raw rule does.
struct RawRule {
  enum class Outcome { Removed, Rejected, Accepted };
  Outcome outcome = Outcome::Removed;
  std::optional<RRule> rule;  // Accepted only
};
// The text trimmed; empty removes the repetition; a leading "RRULE:" (any
// case) is dropped; the rest is refused unless every part of it reads
// (RRule::parseTypedRule): a part that does not (BYDAY=XX) would otherwise
// be dropped, and the weekdays chosen with it.
RawRule readRawRule(const QString& text);

}  // namespace nimbrel::ui::recurrence
