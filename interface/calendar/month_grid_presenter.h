// MonthGridPresenter: the month grid's 42 day cells and what a click, a
// double click, the day's menu and a drop do; the MonthGrid QML binds to it.
//
// Cells. Six weeks from the locale's first weekday (monthGridDays of the
// window's date), each with its day number, whether it lies in the shown
// month (the others are shaded) and is today, its full date for screen
// readers, its first four events as chips and, past four, a "N more" link to
// the day view. An event spanning several days is on each of them; an
// all-day event on the days of its UTC dates.
//
// Clicks. A click on a day makes it the calendar's date, but only once the
// double-click interval has passed without a second click: a double click
// makes an all-day event on the day instead. The day's menu makes an
// all-day event, an event at 9:00 (the next time that exists when a clock
// change skips 9:00), or shows the day. Tasks dropped on a day move to it,
// keeping their time of day. A click on a chip selects its task alone.
//
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "calendar_presenter.h"
#include "event_texts.h"

namespace nimbrel::ui {

class MonthGridPresenter : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::CalendarPresenter* screen READ screen WRITE setScreen NOTIFY screenChanged)
  Q_PROPERTY(QStringList weekdays READ weekdays NOTIFY weekdaysChanged)
  Q_PROPERTY(QString newAllDayEventTitle READ newAllDayEventTitle CONSTANT)
  Q_PROPERTY(QString newEventAtNineTitle READ newEventAtNineTitle CONSTANT)
  Q_PROPERTY(QString showDayTitle READ showDayTitle CONSTANT)

 public:
  enum Role {
    DayRole = Qt::UserRole + 1,
    DayNumberRole,
    InMonthRole,
    IsTodayRole,
    AccessibleNameRole,
    ChipsRole,
    MoreCountRole,
    MoreTitleRole,
  };
  static constexpr int kShownChips = 4;

  explicit MonthGridPresenter(QObject* parent = nullptr);
  ~MonthGridPresenter() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  CalendarPresenter* screen() const { return screen_; }
  void setScreen(CalendarPresenter* screen);
  QStringList weekdays() const { return weekdays_; }
  static QString newAllDayEventTitle();
  static QString newEventAtNineTitle();
  static QString showDayTitle();

  // For tests: how long a click waits for a second one.
  void setDoubleClickInterval(int ms) { clickTimer_.setInterval(ms); }

  Q_INVOKABLE void cellClicked(int index);
  Q_INVOKABLE void cellDoubleClicked(int index);
  Q_INVOKABLE void newAllDayEvent(int index);
  Q_INVOKABLE void newEventAtNine(int index);
  Q_INVOKABLE void showDay(int index);
  // payloads: the task payload of every dropped item.
  Q_INVOKABLE void dropTasks(int index, const QStringList& payloads);

  struct Cell {
    Date day;
    QString dayNumber;
    bool inMonth = false;
    bool isToday = false;
    QString accessibleName;
    QList<EventLook> chips;
    int moreCount = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
  };
  const QList<Cell>& cells() const { return cells_; }

 signals:
  void screenChanged();
  void weekdaysChanged();

 private:
  void rebuild();
  std::optional<Date> dayAt(int index) const;

  QPointer<CalendarPresenter> screen_;
  QList<Cell> cells_;
  QStringList weekdays_;
  QTimer clickTimer_;
  int pendingClick_ = -1;
};

}  // namespace nimbrel::ui
