/*
 * Derives a title, a list of days, a visible range and one event request from the window model's
 * mode, date and search and from the core's published state. Signals of the model and the core
 * start a zero-delay timer; it runs refresh(), which calls load() when the key differs. The
 * header's actions write to the model, and its signals bring the change back by that same path.
 * Title and days are updated in refresh() itself, while the events follow when the reply arrives.
 * Scheduled refreshes are held back until componentComplete(), whereas refreshNow() doesn't wait
 * for it.
 */
#include "calendar_presenter.h"

#include <QKeySequence>

#include "new_event.h"
#include "reschedule.h"
#include "client/core.h"
#include "kit/task_transfer.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

namespace {

using Mode = WindowModel::CalendarMode;

// The pattern is translated too, so a language can place the shortcut differently. "Previous" with
// Ctrl and the left arrow gives "Previous (Ctrl+Left)".
QString withShortcut(const QString& label, QKeyCombination keys) {
  return CalendarPresenter::tr("%1 (%2)").arg(label, QKeySequence(keys).toString(QKeySequence::NativeText));
}

}  // namespace

CalendarPresenter::CalendarPresenter(QObject* parent)
    : QObject(parent),
      calendar_(UserCalendar::current()),
      titles_(std::make_unique<CalendarTitles>(calendar_)),
      now_([] { return Date::now(); }) {
  // Single shot with no delay: every start() before the event loop runs again restarts the same
  // timer, so a burst of changes ends in one refresh.
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(0);
  connect(&refreshTimer_, &QTimer::timeout, this, &CalendarPresenter::refresh);
}

CalendarPresenter::~CalendarPresenter() { generation_.invalidate(); }

void CalendarPresenter::componentComplete() {
  // Set before the direct refresh so that changes from now on schedule their own; earlier ones
  // were dropped and are made up for here.
  complete_ = true;
  refresh();
}

AppEnvironment* CalendarPresenter::env() const { return env_; }
WindowModel* CalendarPresenter::model() const { return model_; }

void CalendarPresenter::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  env_ = env;
  emit envChanged();
  connectModel();
}

void CalendarPresenter::setModel(WindowModel* model) {
  if (model_ == model) return;
  // Drops every connection from the old model to this object. The core's connection is kept apart
  // in connectedCore_ and is settled by connectModel() below.
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  if (model_) {
    connect(model_, &WindowModel::calendarDateChanged, this, &CalendarPresenter::scheduleRefresh);
    connect(model_, &WindowModel::calendarModeChanged, this, [this] {
      emit modeChanged();
      scheduleRefresh();
    });
    connect(model_, &WindowModel::searchTextChanged, this, &CalendarPresenter::scheduleRefresh);
    connect(model_, &WindowModel::selectionChanged, this, &CalendarPresenter::selectionChanged);
    // The model's own core is the fallback in core(), so a new environment there can mean another
    // core.
    connect(model_, &WindowModel::envChanged, this, &CalendarPresenter::connectModel);
  }
  emit modelChanged();
  // mode() reads the model, so another model can mean another mode without a calendarModeChanged.
  emit modeChanged();
  connectModel();
}

Core* CalendarPresenter::core() const {
  // The presenter's own environment wins; the model's core serves when there is no environment or
  // it has no core.
  if (env_ && env_->core()) return env_->core();
  return model_ ? model_->core() : nullptr;
}

// Follows the core the screen reads: its published state keys the load.
void CalendarPresenter::connectModel() {
  Core* c = core();
  if (c != connectedCore_) {
    // connectedCore_ is a QPointer and turns null when its core is destroyed, so there may be
    // nothing left to disconnect.
    if (connectedCore_) disconnect(connectedCore_, nullptr, this, nullptr);
    connectedCore_ = c;
    if (c) connect(c, &Core::stateChanged, this, &CalendarPresenter::scheduleRefresh);
  }
  scheduleRefresh();
}

int CalendarPresenter::mode() const { return model_ ? static_cast<int>(model_->calendarMode()) : 0; }

void CalendarPresenter::setMode(int mode) {
  // Values outside 0 to 2 are ignored before the cast, which would otherwise make a mode that no
  // switch here handles.
  if (!model_ || mode < 0 || mode > 2) return;
  model_->setCalendarMode(static_cast<Mode>(mode));
}

QStringList CalendarPresenter::modeTitles() { return {tr("Month"), tr("Week"), tr("Day")}; }
QString CalendarPresenter::viewLabel() { return tr("View"); }
QString CalendarPresenter::previousLabel() { return tr("Previous"); }
QString CalendarPresenter::todayLabel() { return tr("Today"); }
QString CalendarPresenter::nextLabel() { return tr("Next"); }
QString CalendarPresenter::previousToolTip() { return withShortcut(previousLabel(), Qt::CTRL | Qt::Key_Left); }
QString CalendarPresenter::todayToolTip() { return withShortcut(todayLabel(), Qt::CTRL | Qt::Key_T); }
QString CalendarPresenter::nextToolTip() { return withShortcut(nextLabel(), Qt::CTRL | Qt::Key_Right); }

QString CalendarPresenter::taskMimeType() { return QString::fromLatin1(taskTransfer::kMimeType); }

void CalendarPresenter::setCalendar(const UserCalendar& calendar) {
  calendar_ = calendar;
  // The titles were built from the old calendar, so they are rebuilt before the refresh uses them.
  titles_ = std::make_unique<CalendarTitles>(calendar_);
  refreshNow();
}

void CalendarPresenter::setClock(std::function<Date()> now) {
  now_ = std::move(now);
  refreshNow();
}

Date CalendarPresenter::date() const {
  return model_ ? Date::fromDateTime(model_->calendarDate()) : now_();
}

void CalendarPresenter::step(int value) {
  if (!model_) return;
  UserCalendar::Unit unit = UserCalendar::Unit::Day;
  switch (model_->calendarMode()) {
    case Mode::Month: unit = UserCalendar::Unit::Month; break;
    case Mode::Week: unit = UserCalendar::Unit::Week; break;
    case Mode::Day: unit = UserCalendar::Unit::Day; break;
  }
  // Month mode, value -1: 31 March 10:15 becomes 28 February 10:15. The model's
  // calendarDateChanged then schedules the refresh.
  model_->setCalendarDate(stepped(date(), unit, value, calendar_).toDateTime());
}

void CalendarPresenter::today() {
  if (model_) model_->setCalendarDate(now_().toDateTime());
}

// ---- days and loads -------------------------------------------------------------

void CalendarPresenter::scheduleRefresh() {
  if (complete_) refreshTimer_.start();
}

void CalendarPresenter::refreshNow() {
  // Cancels a scheduled refresh, which this one makes needless.
  refreshTimer_.stop();
  refresh();
}

void CalendarPresenter::refresh() {
  if (!model_) return;
  const Date d = date();
  QList<Date> days;
  DateRange range;
  QString title;
  switch (model_->calendarMode()) {
    case Mode::Month:
      days = monthGridDays(d, calendar_);
      range = monthRange(d, calendar_);
      title = titles_->month(d);
      break;
    case Mode::Week:
      days = weekDays(d, calendar_);
      range = weekRange(d, calendar_);
      title = titles_->week(days);
      break;
    case Mode::Day:
      range = dayRange(d, calendar_);
      days = {range.from};
      title = titles_->day(d);
      break;
  }
  // Stored before the signals: a slot on titleChanged or daysChanged already reads the new range,
  // and one on daysChanged the new title as well.
  range_ = range;
  if (title != title_) {
    title_ = title;
    emit titleChanged();
  }
  if (days != days_) {
    days_ = days;
    emit daysChanged();
  }

  Core* c = core();
  // Without a core the title and days are still right; key_ stays as it was, so the load is made
  // once a core is there.
  if (c == nullptr) return;
  const CoreState& state = c->state();
  // The key holds the visible range, not the widened one, and the trimmed search, so " lunch" and
  // "lunch " are one key.
  const LoadKey key{range.from, range.to, state.settings.context, model_->searchText().trimmed(), state.revision};
  if (key_ == key) return;
  // Stored before load(), which emits loadedChanged at once: a refresh asked for from that slot
  // finds the key already taken.
  key_ = key;
  load(key);
}

void CalendarPresenter::load(const LoadKey& key) {
  Core* c = core();
  if (c == nullptr) return;
  ++loadsStarted_;
  setLoaded(false);
  // Taking a new ticket outdates the one held by a load still running.
  const Generation::Ticket ticket = generation_.next();
  const DateRange window = requestWindow({key.from, key.to});
  c->fetchEvents(key.context, key.search, window.from, window.to, this,
                 [this, ticket](Expected<std::optional<QList<EventOccurrence>>> reply) {
                   // A newer key's load is under way, or the screen went: this
                   // reply is not what is shown.
                   if (!generation_.isCurrent(ticket)) return;
                   // Two ways to end up empty: a failed reply has no value at all, a null reply
                   // holds an empty optional.
                   setOccurrences(reply ? reply->value_or(QList<EventOccurrence>{}) : QList<EventOccurrence>{});
                   // Set after the events, so a slot on loadedChanged reads the new list.
                   setLoaded(true);
                 });
}

void CalendarPresenter::setOccurrences(QList<EventOccurrence> occurrences) {
  // A reload that brings the same events, as after an unrelated revision, leaves the grids alone.
  if (occurrences == occurrences_) return;
  occurrences_ = std::move(occurrences);
  emit occurrencesChanged();
}

void CalendarPresenter::setLoaded(bool loaded) {
  if (loaded == loaded_) return;
  loaded_ = loaded;
  emit loadedChanged();
}

// ---- what the grids do ------------------------------------------------------------

bool CalendarPresenter::isSelected(const QString& taskID) const { return model_ && model_->isSelected(taskID); }

void CalendarPresenter::selectTask(const QString& taskID) {
  if (model_ && !taskID.isEmpty()) model_->setSelection({taskID});
}

QVariantMap CalendarPresenter::dragData(const QString& taskID) const {
  return {{taskMimeType(), QString::fromUtf8(taskTransfer::encode(TaskTransfer{{taskID}}))}};
}

QVariantMap CalendarPresenter::startDrag(const QString& taskID, const QString& occurrenceID) {
  dragged_ = occurrenceID;
  ++dragsStarted_;
  return dragData(taskID);
}

void CalendarPresenter::endDrag() { dragged_.clear(); }

std::optional<EventOccurrence> CalendarPresenter::draggedOccurrence() const {
  if (dragged_.isEmpty()) return std::nullopt;
  for (const EventOccurrence& o : occurrences_) {
    // Looked up in the current list by id, so a reload that no longer has the occurrence gives
    // nothing even while the drag runs.
    if (o.id() == dragged_) return o;
  }
  return std::nullopt;
}

void CalendarPresenter::setDate(Date date) {
  if (model_) model_->setCalendarDate(date.toDateTime());
}

void CalendarPresenter::showDay(Date day) {
  if (!model_) return;
  model_->setCalendarDate(day.toDateTime());
  // Date and mode signal separately, but both only schedule, so one refresh follows.
  model_->setCalendarMode(Mode::Day);
}

// The free function needs its full name here, as the member of the same name hides it.
void CalendarPresenter::createEvent(Date date, bool allDay) { nimbrel::ui::createEvent(model_, date, allDay, calendar_); }

void CalendarPresenter::dropTasks(const QStringList& payloads, Date day, std::optional<Date> time) {
  QList<QByteArray> raw;
  // Back to the UTF-8 bytes that dragData() turned into a string.
  for (const QString& p : payloads) raw << p.toUtf8();
  rescheduleTasks(core(), taskTransfer::joinIDs(raw), day, time, model_, {}, calendar_.zoneID());
}

}  // namespace nimbrel::ui
