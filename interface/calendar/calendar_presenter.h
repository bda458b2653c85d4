// CalendarPresenter: the calendar screen's state and what its header does;
// the CalendarScreen QML only binds to it, and the month grid and the
// timeline (MonthGridPresenter, TimelinePresenter) read their days and
// events from it.
//
// The screen shows the window's calendar mode (month, week or day) around
// the window's calendar date, both kept in WindowModel so that they outlive
// the screen. The header names what is shown, switches the mode and steps a
// month, a week or a day back or forward, or to today.
//
// Loading. The screen loads the occurrences of what it shows ("events",
// the visible range widened by 24 hours at each end, for the sidebar's
// context and the window's trimmed search) in one request keyed on the
// range, the context, the search and the published revision. A new key
// starts a new load and supersedes the running one: a superseded load never
// writes, so only the newest key's reply is shown. Changes made in one turn
// of the event loop (a new mode and a new date) make one load; a change that
// leaves the key as it was (another date in the same week) loads nothing. A
// failed or null reply empties the list; nothing is reported. Until a load
// has answered the grids show the previous list.
//
// Main thread only.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "calendar_days.h"
#include "calendarkit/user_calendar.h"
#include "client/generation.h"
#include "records/occurrence.h"

Q_MOC_INCLUDE("environment/app_environment.h")
Q_MOC_INCLUDE("windowmodel/window_model.h")

namespace nimbrel::ui {

class AppEnvironment;
class Core;
class WindowModel;

class CalendarPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  // 0 month, 1 week, 2 day: WindowModel's calendar mode.
  Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(QStringList modeTitles READ modeTitles CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY titleChanged)
  Q_PROPERTY(QString viewLabel READ viewLabel CONSTANT)
  Q_PROPERTY(QString previousLabel READ previousLabel CONSTANT)
  Q_PROPERTY(QString todayLabel READ todayLabel CONSTANT)
  Q_PROPERTY(QString nextLabel READ nextLabel CONSTANT)
  Q_PROPERTY(QString previousToolTip READ previousToolTip CONSTANT)
  Q_PROPERTY(QString todayToolTip READ todayToolTip CONSTANT)
  Q_PROPERTY(QString nextToolTip READ nextToolTip CONSTANT)
  Q_PROPERTY(int occurrenceCount READ occurrenceCount NOTIFY occurrencesChanged)
  // The newest key's reply has arrived (false while its load runs).
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
  // The type under which dragged tasks travel (the drop areas' key).
  Q_PROPERTY(QString taskMimeType READ taskMimeType CONSTANT)

 public:
  // What one load asks for; equal keys load once.
  struct LoadKey {
    Date from;
    Date to;
    QString context;
    QString search;
    qint64 revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };

  explicit CalendarPresenter(QObject* parent = nullptr);
  ~CalendarPresenter() override;

  void classBegin() override {}
  void componentComplete() override;

  AppEnvironment* env() const;
  void setEnv(AppEnvironment* env);
  WindowModel* model() const;
  void setModel(WindowModel* model);
  Core* core() const;

  int mode() const;
  void setMode(int mode);
  static QStringList modeTitles();
  QString title() const { return title_; }
  static QString viewLabel();
  static QString previousLabel();
  static QString todayLabel();
  static QString nextLabel();
  static QString previousToolTip();
  static QString todayToolTip();
  static QString nextToolTip();
  static QString taskMimeType();

  // --- header actions ---------------------------------------------------------
  // A month, a week or a day back (-1) or forward (+1), keeping the time of
  // day; the mode stays.
  Q_INVOKABLE void step(int value);
  Q_INVOKABLE void previous() { step(-1); }
  Q_INVOKABLE void next() { step(1); }
  Q_INVOKABLE void today();

  // --- what the grids read and do --------------------------------------------
  const UserCalendar& calendar() const { return calendar_; }
  // For tests: another zone and locale, and another clock.
  void setCalendar(const UserCalendar& calendar);
  void setClock(std::function<Date()> now);
  Date now() const { return now_(); }

  // The window's calendar date.
  Date date() const;
  // The days the mode shows: the month grid's 42, the week's 7, or the one
  // day.
  const QList<Date>& days() const { return days_; }
  const DateRange& visibleRange() const { return range_; }
  const QList<EventOccurrence>& occurrences() const { return occurrences_; }
  int occurrenceCount() const { return static_cast<int>(occurrences_.size()); }
  const std::optional<LoadKey>& loadKey() const { return key_; }
  qint64 loadsStarted() const { return loadsStarted_; }
  bool loaded() const { return loaded_; }

  // The window's selection holds the task.
  bool isSelected(const QString& taskID) const;
  // A click on an event: the task becomes the whole selection.
  Q_INVOKABLE void selectTask(const QString& taskID);
  // The drag of an event: its one task, as the app's task payload.
  Q_INVOKABLE QVariantMap dragData(const QString& taskID) const;
  // A drag of one of the calendar's events begins (its payload) and ends:
  // while it runs, the timeline's ghost has the event's length.
  Q_INVOKABLE QVariantMap startDrag(const QString& taskID, const QString& occurrenceID);
  Q_INVOKABLE void endDrag();
  // The occurrence being dragged, while a drag of one runs.
  std::optional<EventOccurrence> draggedOccurrence() const;
  qint64 dragsStarted() const { return dragsStarted_; }
  // Another date to show, in the same mode.
  void setDate(Date date);
  // The day view of day.
  void showDay(Date day);
  // A new event (all day on date's day, or for an hour from date).
  void createEvent(Date date, bool allDay);
  // The tasks of every payload that decodes, moved to day (at time when
  // given).
  void dropTasks(const QStringList& payloads, Date day, std::optional<Date> time);

  // Reads everything again now (tests; the view waits for the event loop).
  void refreshNow();

 signals:
  void envChanged();
  void modelChanged();
  void modeChanged();
  void titleChanged();
  void daysChanged();
  void occurrencesChanged();
  void loadedChanged();
  // The selection changed: the grids' highlights follow.
  void selectionChanged();

 private:
  void scheduleRefresh();
  void refresh();
  void load(const LoadKey& key);
  void setOccurrences(QList<EventOccurrence> occurrences);
  void setLoaded(bool loaded);
  void connectModel();

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  QPointer<Core> connectedCore_;
  UserCalendar calendar_;
  std::unique_ptr<CalendarTitles> titles_;
  std::function<Date()> now_;
  bool complete_ = false;
  QTimer refreshTimer_;

  QString title_;
  QList<Date> days_;
  DateRange range_;
  std::optional<LoadKey> key_;
  Generation generation_;
  QList<EventOccurrence> occurrences_;
  qint64 loadsStarted_ = 0;
  bool loaded_ = false;
  QString dragged_;  // the dragged occurrence's id
  qint64 dragsStarted_ = 0;
};

}  // namespace nimbrel::ui
