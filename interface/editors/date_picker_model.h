// DatePickerModel: the logic of the editors' date and date-time pickers,
// which choose an instant on the wall clock of a given time zone, never
// before a minimum. DatePicker.qml only binds to it.
//
// The picker shows its value as text, opens on the value's month as a grid
// of six weeks starting on the locale's first weekday, and steps month by
// month. Picking a day keeps the value's time of day (for a date-only picker
// the day's start); picking an hour and minute keeps its day. A wall time a
// clock change skips becomes the next one that exists (02:30 on a spring-
// forward day is 03:00), a repeated one the first. Days before the
// minimum's day cannot be picked, and a picked instant before the minimum
// becomes the minimum. A pick is announced (picked), never stored here: the
// owner's value comes back through `value`.
//
// The keyboard works the grid through a cursor, a day: it starts on the
// value's day (today without a value) whenever the grid opens, the arrows
// move it by a day or a week and Page Up and Page Down by a month (the day
// of the month kept, or the month's last), the grid following it into
// another month; it never goes before the minimum's day. Picking the
// cursor's day is picking that day.
//
// Main thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "calendarkit/user_calendar.h"

namespace nimbrel::ui {

class DatePickerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QDateTime value READ value WRITE setValue NOTIFY valueChanged)
  // An IANA zone name; "" for the user's own zone.
  Q_PROPERTY(QString timeZone READ timeZone WRITE setTimeZone NOTIFY valueChanged)
  Q_PROPERTY(bool showsTime READ showsTime WRITE setShowsTime NOTIFY valueChanged)
  // Invalid for none.
  Q_PROPERTY(QDateTime minimum READ minimum WRITE setMinimum NOTIFY valueChanged)
  Q_PROPERTY(QString text READ text NOTIFY valueChanged)
  Q_PROPERTY(int hour READ hour NOTIFY valueChanged)
  Q_PROPERTY(int minute READ minute NOTIFY valueChanged)
  Q_PROPERTY(QString monthTitle READ monthTitle NOTIFY monthChanged)
  Q_PROPERTY(QStringList weekdayLabels READ weekdayLabels NOTIFY valueChanged)
  // 42 days: {"label", "name" (the complete date), "inMonth", "selected", "enabled"}.
  Q_PROPERTY(QVariantList days READ days NOTIFY monthChanged)
  // The cursor's place in `days`; -1 while the grid shows another month.
  Q_PROPERTY(int cursorIndex READ cursorIndex NOTIFY cursorChanged)

 public:
  explicit DatePickerModel(QObject* parent = nullptr);

  QDateTime value() const { return value_; }
  void setValue(const QDateTime& v);
  QString timeZone() const { return zone_; }
  void setTimeZone(const QString& zone);
  bool showsTime() const { return showsTime_; }
  void setShowsTime(bool on);
  QDateTime minimum() const { return minimum_; }
  void setMinimum(const QDateTime& m);

  QString text() const;
  int hour() const;
  int minute() const;
  QString monthTitle() const;
  QStringList weekdayLabels() const;
  QVariantList days() const;
  int cursorIndex() const;

  // The grid opens on the value's month.
  Q_INVOKABLE void showValueMonth();
  Q_INVOKABLE void showPreviousMonth() { stepMonth(-1); }
  Q_INVOKABLE void showNextMonth() { stepMonth(1); }
  Q_INVOKABLE void pickDay(int index);
  // The keyboard: the cursor by days (the arrows: ±1, ±7) or by months.
  Q_INVOKABLE void moveCursor(int days);
  Q_INVOKABLE void moveCursorByMonths(int months);
  Q_INVOKABLE void pickCursor() { pickDay(cursorIndex()); }
  Q_INVOKABLE void pickTime(int hour, int minute);

  // For tests and the calendar of the zone.
  UserCalendar calendar() const;

 signals:
  void valueChanged();
  void monthChanged();
  void cursorChanged();
  void picked(const QDateTime& value);

 private:
  std::optional<Date> firstGridDay() const;
  void stepMonth(int n);
  // The cursor on d (never before the minimum's day), the grid on its month.
  void placeCursor(Date d);
  void pick(const DateParts& parts);

  QDateTime value_;
  QString zone_;
  bool showsTime_ = false;
  QDateTime minimum_;
  Date month_;   // a day of the month the grid shows
  Date cursor_;  // the keyboard's day
};

}  // namespace nimbrel::ui
