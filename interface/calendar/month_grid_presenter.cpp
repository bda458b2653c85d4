#include "month_grid_presenter.h"

#include <QGuiApplication>
#include <QStyleHints>

namespace nimbrel::ui {

namespace {

// The grid's formats for one calendar, kept while its zone and locale hold.
struct MonthFormats {
  QByteArray zone;
  QString locale;
  DateFormatter dayNumber;
  DateFormatter complete;
  EventTexts events;

  explicit MonthFormats(const UserCalendar& cal)
      : zone(cal.zoneID()),
        locale(cal.locale().name()),
        dayNumber(DateFormatter::Style::DayNumber, cal),
        complete(DateFormatter::Style::CompleteDate, cal),
        events(cal) {}
  bool fits(const UserCalendar& cal) const { return zone == cal.zoneID() && locale == cal.locale().name(); }
};

const MonthFormats& formatsFor(const UserCalendar& cal) {
  static std::unique_ptr<MonthFormats> cached;
  if (!cached || !cached->fits(cal)) cached = std::make_unique<MonthFormats>(cal);
  return *cached;
}

}  // namespace

MonthGridPresenter::MonthGridPresenter(QObject* parent) : QAbstractListModel(parent) {
  clickTimer_.setSingleShot(true);
  clickTimer_.setInterval(QGuiApplication::styleHints()->mouseDoubleClickInterval());
  connect(&clickTimer_, &QTimer::timeout, this, [this] {
    const std::optional<Date> day = dayAt(pendingClick_);
    pendingClick_ = -1;
    if (day && screen_) screen_->setDate(*day);
  });
}

MonthGridPresenter::~MonthGridPresenter() = default;

void MonthGridPresenter::setScreen(CalendarPresenter* screen) {
  if (screen_ == screen) return;
  if (screen_) disconnect(screen_, nullptr, this, nullptr);
  screen_ = screen;
  if (screen_) {
    connect(screen_, &CalendarPresenter::daysChanged, this, &MonthGridPresenter::rebuild);
    connect(screen_, &CalendarPresenter::occurrencesChanged, this, &MonthGridPresenter::rebuild);
    connect(screen_, &CalendarPresenter::selectionChanged, this, &MonthGridPresenter::rebuild);
  }
  emit screenChanged();
  rebuild();
}

QString MonthGridPresenter::newAllDayEventTitle() { return tr("New All-Day Event"); }
QString MonthGridPresenter::newEventAtNineTitle() { return tr("New Event at 9:00"); }
QString MonthGridPresenter::showDayTitle() { return tr("Show Day"); }

int MonthGridPresenter::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(cells_.size());
}

QHash<int, QByteArray> MonthGridPresenter::roleNames() const {
  return {{DayRole, "day"},
          {DayNumberRole, "dayNumber"},
          {InMonthRole, "inMonth"},
          {IsTodayRole, "isToday"},
          {AccessibleNameRole, "accessibleName"},
          {ChipsRole, "chips"},
          {MoreCountRole, "moreCount"},
          {MoreTitleRole, "moreTitle"}};
}

QVariant MonthGridPresenter::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= cells_.size()) return {};
  const Cell& c = cells_.at(index.row());
  switch (role) {
    case DayRole: return QVariant::fromValue(static_cast<double>(c.day.msecs()));
    case DayNumberRole: return c.dayNumber;
    case InMonthRole: return c.inMonth;
    case IsTodayRole: return c.isToday;
    case AccessibleNameRole: return c.accessibleName;
    case ChipsRole: {
      QVariantList chips;
      for (const EventLook& look : c.chips) chips << look.toMap();
      return chips;
    }
    case MoreCountRole: return c.moreCount;
    case MoreTitleRole: return c.moreCount > 0 ? tr("%n more", nullptr, c.moreCount) : QString();
    default: return {};
  }
}

void MonthGridPresenter::rebuild() {
  QList<Cell> cells;
  QStringList weekdays;
  // Only in month mode: the other modes' days are no month's grid.
  if (screen_ && screen_->mode() == 0 && screen_->days().size() == 42) {
    const UserCalendar& cal = screen_->calendar();
    const MonthFormats& formats = formatsFor(cal);
    const QList<Date>& days = screen_->days();
    const Date shown = screen_->date();
    const Date now = screen_->now();
    const std::map<Date, QList<EventOccurrence>> byDay =
        occurrencesByDay(screen_->occurrences(), days, Calendar(cal.timeZone()));
    cells.reserve(days.size());
    for (const Date day : days) {
      Cell c;
      c.day = day;
      c.dayNumber = formats.dayNumber.format(day);
      c.inMonth = cal.isSameMonth(day, shown);
      c.isToday = cal.isSameDay(day, now);
      c.accessibleName = formats.complete.format(day);
      auto it = byDay.find(day);
      if (it != byDay.end()) {
        const QList<EventOccurrence>& items = it->second;
        for (qsizetype i = 0; i < items.size() && i < kShownChips; ++i) {
          c.chips << formats.events.chip(items[i], screen_->isSelected(items[i].task.id), true);
        }
        if (items.size() > kShownChips) c.moreCount = static_cast<int>(items.size()) - kShownChips;
      }
      cells << c;
    }
    weekdays = weekdayHeader(cal);
  }
  if (weekdays != weekdays_) {
    weekdays_ = weekdays;
    emit weekdaysChanged();
  }
  if (cells.size() != cells_.size()) {
    beginResetModel();
    cells_ = std::move(cells);
    endResetModel();
  } else {
    // Only the cells that changed, told in one signal for each run of
    // them: each redraws its chips.
    int run = -1;
    for (int i = 0; i <= cells.size(); ++i) {
      const bool changed = i < cells.size() && !(cells[i] == cells_[i]);
      if (changed) {
        cells_[i] = std::move(cells[i]);
        if (run < 0) run = i;
      } else if (run >= 0) {
        emit dataChanged(index(run), index(i - 1));
        run = -1;
      }
    }
  }
}

std::optional<Date> MonthGridPresenter::dayAt(int index) const {
  if (index < 0 || index >= cells_.size()) return std::nullopt;
  return cells_.at(index).day;
}

void MonthGridPresenter::cellClicked(int index) {
  pendingClick_ = index;
  clickTimer_.start();
}

void MonthGridPresenter::cellDoubleClicked(int index) {
  // The double click takes the place of the click before it.
  clickTimer_.stop();
  pendingClick_ = -1;
  newAllDayEvent(index);
}

void MonthGridPresenter::newAllDayEvent(int index) {
  if (std::optional<Date> day = dayAt(index); day && screen_) screen_->createEvent(*day, true);
}

void MonthGridPresenter::newEventAtNine(int index) {
  const std::optional<Date> day = dayAt(index);
  if (!day || !screen_) return;
  screen_->createEvent(screen_->calendar().atTime(*day, 9, 0, 0).value_or(*day), false);
}

void MonthGridPresenter::showDay(int index) {
  if (std::optional<Date> day = dayAt(index); day && screen_) screen_->showDay(*day);
}

void MonthGridPresenter::dropTasks(int index, const QStringList& payloads) {
  if (std::optional<Date> day = dayAt(index); day && screen_) screen_->dropTasks(payloads, *day, std::nullopt);
}

}  // namespace nimbrel::ui
