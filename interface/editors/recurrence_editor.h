// RecurrenceEditor: how an event repeats; RecurrenceEditorView only binds
// to it. The "Repeat" picker, the interval stepper, the weekday toggles of a
// weekly rule, the "Ends" picker with its count or date, the rule in words,
// and a field for typing a rule (RRULE) directly.
//
// It reads the rule from the draft's stored text every time (so it shows
// what was stored) and writes a whole new rule at every change, which the
// event section stores for the event's start and saves. A stored text it
// cannot read shows as no repetition and is kept until a rule, or none, is
// written. The rules of each control are in recurrence_choices.h.
//
// The raw field's text and its error line live here for as long as the
// section is on screen: the text is filled with the rule in normal form
// when the field is opened and whenever the rule changes while it is open;
// the error line shows after a rejected submit until the next submit.
//
// Main thread only; a child of its EventEditor.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "calendarkit/rrule.h"

namespace nimbrel::ui {

class EventEditor;

class RecurrenceEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the event editor")
  // 0 never, 1 daily, 2 weekly, 3 monthly, 4 yearly.
  Q_PROPERTY(int repeat READ repeat WRITE setRepeat NOTIFY changed)
  Q_PROPERTY(bool hasRule READ hasRule NOTIFY changed)
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY changed)
  Q_PROPERTY(QString intervalLabel READ intervalLabel NOTIFY changed)
  Q_PROPERTY(bool weekly READ isWeekly NOTIFY changed)
  // The weekday toggles in the calendar's order: {"day": 1 (Sunday) … 7,
  // "symbol": very short name, "name": full name, "selected"}.
  Q_PROPERTY(QVariantList weekdays READ weekdays NOTIFY changed)
  // 0 never, 1 on a date, 2 after a number of times.
  Q_PROPERTY(int ends READ ends WRITE setEnds NOTIFY changed)
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY changed)
  Q_PROPERTY(QString countLabel READ countLabel NOTIFY changed)
  Q_PROPERTY(QDateTime endDate READ endDate WRITE setEndDate NOTIFY changed)
  // No end date before the event's start; in UTC for an all-day event.
  Q_PROPERTY(QDateTime endDateMinimum READ endDateMinimum NOTIFY changed)
  Q_PROPERTY(QString endDateZone READ endDateZone NOTIFY changed)
  Q_PROPERTY(QString summary READ summary NOTIFY changed)
  Q_PROPERTY(bool rawShown READ isRawShown WRITE setRawShown NOTIFY rawChanged)
  Q_PROPERTY(QString rawText READ rawText WRITE setRawText NOTIFY rawChanged)
  Q_PROPERTY(bool rawError READ hasRawError NOTIFY rawChanged)

 public:
  explicit RecurrenceEditor(EventEditor* event);

  std::optional<RRule> rule() const;

  int repeat() const;
  void setRepeat(int choice);
  bool hasRule() const { return rule().has_value(); }
  int interval() const;
  void setInterval(int n);
  QString intervalLabel() const;
  bool isWeekly() const;
  QVariantList weekdays() const;
  Q_INVOKABLE void setWeekday(int day, bool on);
  int ends() const;
  void setEnds(int choice);
  int count() const;
  void setCount(int n);
  QString countLabel() const;
  QDateTime endDate() const;
  void setEndDate(const QDateTime& date);
  QDateTime endDateMinimum() const;
  QString endDateZone() const;
  QString summary() const;

  bool isRawShown() const { return rawShown_; }
  // Opening the field fills it with the rule's text.
  void setRawShown(bool shown);
  const QString& rawText() const { return rawText_; }
  void setRawText(const QString& text);
  bool hasRawError() const { return rawError_; }
  // Return in the raw field.
  Q_INVOKABLE void submitRaw();
  // The section leaves the screen: the field closes, empty and without error.
  void resetRawField();

 signals:
  void changed();
  void rawChanged();

 private:
  // Writes the rule (or none) through the event section, which stores and saves it.
  void write(const std::optional<RRule>& r);
  void onDraftChanged();
  QString ruleText() const;
  bool isAllDay() const;

  EventEditor* event_;
  bool rawShown_ = false;
  QString rawText_;
  bool rawError_ = false;
  QString lastRuleText_;
};

}  // namespace nimbrel::ui
