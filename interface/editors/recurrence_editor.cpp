#include "recurrence_editor.h"

#include <QTimeZone>
#include <QVariantMap>

#include "event_editor.h"
#include "event_schedule.h"
#include "recurrence_choices.h"
#include "task_editor.h"

namespace nimbrel::ui {

namespace rc = recurrence;

RecurrenceEditor::RecurrenceEditor(EventEditor* event) : QObject(event), event_(event) {
  connect(event_->taskEditor(), &TaskEditor::draftChanged, this, &RecurrenceEditor::onDraftChanged);
  lastRuleText_ = ruleText();
}

std::optional<RRule> RecurrenceEditor::rule() const { return schedule::rule(event_->taskEditor()->draft()); }

QString RecurrenceEditor::ruleText() const {
  const std::optional<RRule> r = rule();
  return r ? r->rruleString() : QString();
}

bool RecurrenceEditor::isAllDay() const { return schedule::isAllDayEvent(event_->taskEditor()->draft()); }

void RecurrenceEditor::onDraftChanged() {
  const QString text = ruleText();
  if (text != lastRuleText_) {
    lastRuleText_ = text;
    if (rawShown_) setRawText(text);
  }
  emit changed();
}

void RecurrenceEditor::write(const std::optional<RRule>& r) {
  TaskEditor* editor = event_->taskEditor();
  if (!editor->isReady()) return;
  editor->editDraft([&](TaskItem& t) { schedule::setRule(t, r); });
  editor->commit();
}

int RecurrenceEditor::repeat() const { return static_cast<int>(rc::repeatChoice(rule())); }

void RecurrenceEditor::setRepeat(int choice) {
  if (choice < 0 || choice > static_cast<int>(rc::RepeatChoice::Yearly)) return;
  // Written even when nothing changed, as a pick of the same item is.
  write(rc::withRepeat(rule(), static_cast<rc::RepeatChoice>(choice)));
}

int RecurrenceEditor::interval() const {
  const std::optional<RRule> r = rule();
  return r ? static_cast<int>(std::clamp<qint64>(r->interval, 1, rc::kMaxInterval)) : 1;
}

void RecurrenceEditor::setInterval(int n) {
  if (std::optional<RRule> r = rule()) write(rc::withInterval(*r, std::min<qint64>(n, rc::kMaxInterval)));
}

QString RecurrenceEditor::intervalLabel() const {
  const std::optional<RRule> r = rule();
  return r ? rc::intervalLabel(*r) : QString();
}

bool RecurrenceEditor::isWeekly() const {
  const std::optional<RRule> r = rule();
  return r && r->frequency == RRule::Frequency::Weekly;
}

QVariantList RecurrenceEditor::weekdays() const {
  const std::optional<RRule> r = rule();
  const QSet<Weekday> selected = r ? rc::shownWeekdays(*r) : QSet<Weekday>();
  const UserCalendar calendar = event_->services().calendar();
  const QStringList symbols = calendar.veryShortWeekdaySymbols();
  const QStringList names = calendar.weekdaySymbols();
  QVariantList out;
  for (Weekday w : rc::weekdayOrder(calendar)) {
    const int i = static_cast<int>(w);
    out.append(QVariantMap{{QStringLiteral("day"), i},
                           {QStringLiteral("symbol"), symbols.value(i - 1)},
                           {QStringLiteral("name"), names.value(i - 1)},
                           {QStringLiteral("selected"), selected.contains(w)}});
  }
  return out;
}

void RecurrenceEditor::setWeekday(int day, bool on) {
  std::optional<RRule> r = rule();
  if (!r || day < 1 || day > 7) return;
  QSet<Weekday> days = rc::shownWeekdays(*r);
  if (on) {
    days.insert(static_cast<Weekday>(day));
  } else {
    days.remove(static_cast<Weekday>(day));
  }
  write(rc::withWeekdays(*r, days));
}

int RecurrenceEditor::ends() const {
  const std::optional<RRule> r = rule();
  return r ? static_cast<int>(rc::endChoice(*r)) : 0;
}

void RecurrenceEditor::setEnds(int choice) {
  std::optional<RRule> r = rule();
  if (!r) return;
  const rc::EndChoice c = choice == 2 ? rc::EndChoice::After : choice == 1 ? rc::EndChoice::OnDate : rc::EndChoice::Never;
  write(rc::withEndChoice(*r, c, event_->taskEditor()->draft().startDate, isAllDay(), event_->services().calendar()));
}

int RecurrenceEditor::count() const {
  const std::optional<RRule> r = rule();
  return r && r->end.kind() == RRule::End::Kind::Count
             ? static_cast<int>(std::clamp<qint64>(r->end.countValue(), 1, rc::kMaxCount))
             : 1;
}

void RecurrenceEditor::setCount(int n) {
  if (std::optional<RRule> r = rule()) write(rc::withCount(*r, std::min<qint64>(n, rc::kMaxCount)));
}

QString RecurrenceEditor::countLabel() const { return rc::countLabel(count()); }

QDateTime RecurrenceEditor::endDate() const {
  const std::optional<RRule> r = rule();
  if (!r || r->end.kind() != RRule::End::Kind::Until) return {};
  return r->end.untilDate().toDateTime();
}

void RecurrenceEditor::setEndDate(const QDateTime& date) {
  std::optional<RRule> r = rule();
  if (!r || !date.isValid()) return;
  write(rc::withEndDate(*r, Date::fromDateTime(date), isAllDay()));
}

QDateTime RecurrenceEditor::endDateMinimum() const { return event_->taskEditor()->draft().startDate.toDateTime(); }

QString RecurrenceEditor::endDateZone() const { return event_->timeZone(); }

QString RecurrenceEditor::summary() const {
  const std::optional<RRule> r = rule();
  return r ? r->summary(event_->services().calendar()) : QString();
}

void RecurrenceEditor::setRawShown(bool shown) {
  if (shown == rawShown_) return;
  rawShown_ = shown;
  if (shown) rawText_ = ruleText();
  emit rawChanged();
}

void RecurrenceEditor::setRawText(const QString& text) {
  if (text == rawText_) return;
  rawText_ = text;
  emit rawChanged();
}

void RecurrenceEditor::submitRaw() {
  const rc::RawRule raw = rc::readRawRule(rawText_);
  if (raw.outcome == rc::RawRule::Outcome::Rejected) {
    // Nothing is written; the text stays for the user to mend.
    if (!rawError_) {
      rawError_ = true;
      emit rawChanged();
    }
    return;
  }
  rawError_ = false;
  write(raw.rule);
  // The field shows the normal form of what was typed (or nothing).
  rawText_ = ruleText();
  emit rawChanged();
}

void RecurrenceEditor::resetRawField() {
  if (!rawShown_ && rawText_.isEmpty() && !rawError_) return;
  rawShown_ = false;
  rawText_.clear();
  rawError_ = false;
  emit rawChanged();
}

}  // namespace nimbrel::ui
