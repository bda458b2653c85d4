#include "timeline_presenter.h"

#include <algorithm>

#include "timeline_layout.h"

namespace nimbrel::ui {

namespace {

// The timeline's formats for one calendar, kept while its zone and locale
// hold.
struct TimelineFormats {
  QByteArray zone;
  QString locale;
  DateFormatter dayLabel;
  DateFormatter complete;
  DateFormatter hour;
  DateFormatter time;
  EventTexts events;

  explicit TimelineFormats(const UserCalendar& cal)
      : zone(cal.zoneID()),
        locale(cal.locale().name()),
        dayLabel(DateFormatter::Style::WeekdayDay, cal),
        complete(DateFormatter::Style::CompleteDate, cal),
        hour(DateFormatter::Style::Hour, cal),
        time(DateFormatter::Style::ShortTime, cal),
        events(cal) {}
  bool fits(const UserCalendar& cal) const { return zone == cal.zoneID() && locale == cal.locale().name(); }
};

const TimelineFormats& formatsFor(const UserCalendar& cal) {
  static std::unique_ptr<TimelineFormats> cached;
  if (!cached || !cached->fits(cal)) cached = std::make_unique<TimelineFormats>(cal);
  return *cached;
}

QVariantMap blockMap(const TimelinePresenter::Block& b) {
  QVariantMap m = b.look.toMap();
  m.insert(QStringLiteral("x"), b.frame.x());
  m.insert(QStringLiteral("y"), b.frame.y());
  m.insert(QStringLiteral("width"), b.frame.width());
  m.insert(QStringLiteral("height"), b.frame.height());
  return m;
}

}  // namespace

TimelinePresenter::TimelinePresenter(QObject* parent) : QAbstractListModel(parent) {}
TimelinePresenter::~TimelinePresenter() = default;

void TimelinePresenter::setScreen(CalendarPresenter* screen) {
  if (screen_ == screen) return;
  if (screen_) disconnect(screen_, nullptr, this, nullptr);
  screen_ = screen;
  if (screen_) {
    connect(screen_, &CalendarPresenter::daysChanged, this, &TimelinePresenter::rebuild);
    connect(screen_, &CalendarPresenter::occurrencesChanged, this, &TimelinePresenter::rebuild);
    connect(screen_, &CalendarPresenter::selectionChanged, this, &TimelinePresenter::rebuild);
  }
  emit screenChanged();
  rebuild();
}

void TimelinePresenter::setColumnWidth(double width) {
  if (qFuzzyCompare(width + 1, columnWidth_ + 1)) return;
  columnWidth_ = width;
  emit columnWidthChanged();
  rebuild();
}

QString TimelinePresenter::allDayLabel() { return tr("all-day"); }

int TimelinePresenter::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QHash<int, QByteArray> TimelinePresenter::roleNames() const {
  return {{DayRole, "day"},
          {LabelRole, "label"},
          {IsTodayRole, "isToday"},
          {AccessibleNameRole, "accessibleName"},
          {AllDayChipsRole, "allDayChips"},
          {AllDayMoreCountRole, "allDayMoreCount"},
          {AllDayMoreTitleRole, "allDayMoreTitle"},
          {BlocksRole, "blocks"},
          {HiddenCountRole, "hiddenCount"},
          {HiddenTitleRole, "hiddenTitle"},
          {NowYRole, "nowY"}};
}

QVariant TimelinePresenter::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= columns_.size()) return {};
  const Column& c = columns_.at(index.row());
  switch (role) {
    case DayRole: return QVariant::fromValue(static_cast<double>(c.day.msecs()));
    case LabelRole: return c.label;
    case IsTodayRole: return c.isToday;
    case AccessibleNameRole: return c.accessibleName;
    case AllDayChipsRole: {
      QVariantList chips;
      for (const EventLook& look : c.allDay) chips << look.toMap();
      return chips;
    }
    case AllDayMoreCountRole: return c.allDayMore;
    case AllDayMoreTitleRole: return c.allDayMore > 0 ? tr("%n more", nullptr, c.allDayMore) : QString();
    case BlocksRole: {
      QVariantList blocks;
      for (const Block& b : c.blocks) blocks << blockMap(b);
      return blocks;
    }
    case HiddenCountRole: return c.hidden;
    case HiddenTitleRole: return c.hidden > 0 ? tr("%n more", nullptr, c.hidden) : QString();
    case NowYRole: return c.nowY;
    default: return {};
  }
}

void TimelinePresenter::rebuild() {
  QList<Column> columns;
  QStringList hours;
  if (screen_ && screen_->mode() != 0) {
    const UserCalendar& cal = screen_->calendar();
    const TimelineFormats& formats = formatsFor(cal);
    const Calendar dayCalendar(cal.timeZone());
    const QList<Date>& days = screen_->days();
    const Date now = screen_->now();
    const int limit = days.size() == 1 ? kDayColumnLimit : kWeekColumnLimit;
    for (int h = 0; h < 24; ++h) hours << formats.hour.format(cal.atTime(now, h, 0, 0).value_or(now));
    for (const Date day : days) {
      Column c;
      c.day = day;
      c.label = formats.dayLabel.format(day);
      c.isToday = cal.isSameDay(day, now);
      c.accessibleName = formats.complete.format(day);
      QList<EventOccurrence> allDay, timed;
      const Calendar::DayBounds bounds = dayCalendar.bounds(day);
      for (const EventOccurrence& o : screen_->occurrences()) {
        if (!o.overlaps(bounds)) continue;
        (o.allDay ? allDay : timed) << o;
      }
      // Six fit; from seven on, the link takes the sixth chip's place.
      const qsizetype shownAllDay = allDay.size() <= kAllDayChips ? allDay.size() : kAllDayChips - 1;
      if (allDay.size() > kAllDayChips) c.allDayMore = static_cast<int>(allDay.size() - shownAllDay);
      for (qsizetype i = 0; i < shownAllDay; ++i) {
        c.allDay << formats.events.chip(allDay[i], screen_->isSelected(allDay[i].task.id), true);
      }
      const QList<EventOccurrence> shown = timed.mid(0, limit);
      c.hidden = static_cast<int>(timed.size() - shown.size());
      const TimelineLayout layout = timelineLayout(shown);
      const DayColumn column(day, cal, kHourHeight);
      for (const EventOccurrence& o : shown) {
        c.blocks << Block{formats.events.block(o, screen_->isSelected(o.task.id)), column.frame(o, layout, columnWidth_)};
      }
      if (c.isToday) c.nowY = column.y(now);
      columns << c;
    }
  }
  const bool gridChanges = hours != hourLabels_ || columns.size() != columns_.size();
  hourLabels_ = hours;
  if (columns.size() != columns_.size()) {
    beginResetModel();
    columns_ = std::move(columns);
    endResetModel();
  } else {
    int run = -1;
    for (int i = 0; i <= columns.size(); ++i) {
      const bool changed = i < columns.size() && !(columns[i] == columns_[i]);
      if (changed) {
        columns_[i] = std::move(columns[i]);
        if (run < 0) run = i;
      } else if (run >= 0) {
        emit dataChanged(index(run), index(i - 1));
        run = -1;
      }
    }
  }
  if (gridChanges) emit gridChanged();
}

std::optional<Date> TimelinePresenter::dayAt(int column) const {
  if (column < 0 || column >= columns_.size()) return std::nullopt;
  return columns_.at(column).day;
}

void TimelinePresenter::showDay(int column) {
  if (std::optional<Date> day = dayAt(column); day && screen_) screen_->showDay(*day);
}

void TimelinePresenter::allDayDoubleClicked(int column) {
  if (std::optional<Date> day = dayAt(column); day && screen_) screen_->createEvent(*day, true);
}

void TimelinePresenter::columnDoubleClicked(int column, double y) {
  const std::optional<Date> day = dayAt(column);
  if (!day || !screen_) return;
  screen_->createEvent(timeForY(y, *day, screen_->calendar(), kHourHeight), false);
}

void TimelinePresenter::dropOnAllDay(int column, const QStringList& payloads) {
  if (std::optional<Date> day = dayAt(column); day && screen_) screen_->dropTasks(payloads, *day, std::nullopt);
}

void TimelinePresenter::dropInColumn(int column, double y, const QStringList& payloads) {
  dragLeft();
  const std::optional<Date> day = dayAt(column);
  if (!day || !screen_) return;
  screen_->dropTasks(payloads, *day, timeForY(y, *day, screen_->calendar(), kHourHeight));
}

void TimelinePresenter::dragMoved(int column, double y) {
  const std::optional<Date> day = dayAt(column);
  if (!day || !screen_) return dragLeft();
  const UserCalendar& cal = screen_->calendar();
  const std::optional<EventOccurrence> dragged = screen_->draggedOccurrence();
  // An all-day event stays all day wherever it is dropped: no time to show.
  if (dragged && dragged->allDay) return dragLeft();
  const DayColumn col(*day, cal, kHourHeight);
  const Date start = col.timeAt(y);
  const double top = col.y(start);
  const double hours = dragged ? std::max<qint64>(0, dragged->end.msecs() - dragged->start.msecs()) / 3600000.0 : 1.0;
  const double height = std::min(std::max(20.0, hours * kHourHeight), 24 * kHourHeight - top);
  const QRectF ghost(0, top, columnWidth_, std::max(0.0, height));
  const QString time = formatsFor(cal).time.format(start);
  if (column == ghostColumn_ && ghost == ghost_ && time == ghostTime_) return;
  ghostColumn_ = column;
  ghost_ = ghost;
  ghostTime_ = time;
  emit ghostChanged();
}

void TimelinePresenter::dragLeft() {
  if (ghostColumn_ < 0) return;
  ghostColumn_ = -1;
  ghost_ = {};
  ghostTime_.clear();
  emit ghostChanged();
}

}  // namespace nimbrel::ui
