// TimelinePresenter: the week and day timeline, one column per day; the
// TimelineGrid QML binds to it.
//
// Each column has its day's label (week view only), its all-day events as
// chips (all of up to six; from seven on, a "N more" link and the first
// five), and its timed events as blocks placed by the overlap layout: at
// most 40 a column in the week view and 120 in the day view (the first ones
// in the order the core gave them), the rest counted on a "N more" button
// that shows the day. Today's column carries the line of the present moment
// (placed when the column is built; nothing moves it on a timer). The hour
// labels name 0:00 to 23:00 of today in the locale's clock.
//
// Double-clicking the all-day row makes an all-day event on its day;
// double-clicking a column makes a one-hour event at the quarter hour under
// the pointer. Tasks dropped on the all-day row move to the day keeping
// their time of day; dropped in a column, to the quarter hour under the
// drop (an all-day task stays all day). While tasks are dragged over a
// column, a ghost stands at the quarter hour under the pointer, as long as
// the dragged event (an hour for a task from elsewhere), and shows that
// time: where the drop would put the start. A click on an event selects its
// task alone; a day's label or "N more" shows that day.
//
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "calendar_presenter.h"
#include "event_texts.h"

namespace nimbrel::ui {

class TimelinePresenter : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::CalendarPresenter* screen READ screen WRITE setScreen NOTIFY screenChanged)
  // The width of one day column, as the view lays it out.
  Q_PROPERTY(double columnWidth READ columnWidth WRITE setColumnWidth NOTIFY columnWidthChanged)
  Q_PROPERTY(double hourHeight READ hourHeight CONSTANT)
  Q_PROPERTY(double gutter READ gutter CONSTANT)
  // Where the grid scrolls whenever it comes on screen: hour 8 at the top.
  Q_PROPERTY(double initialScrollY READ initialScrollY CONSTANT)
  Q_PROPERTY(int columnCount READ columnCount NOTIFY gridChanged)
  Q_PROPERTY(bool showsDayHeader READ showsDayHeader NOTIFY gridChanged)
  Q_PROPERTY(QStringList hourLabels READ hourLabels NOTIFY gridChanged)
  Q_PROPERTY(QString allDayLabel READ allDayLabel CONSTANT)
  // The drag's ghost: the column it stands in (-1 while none shows), its
  // top and height in the column, and the time it would start at.
  Q_PROPERTY(int ghostColumn READ ghostColumn NOTIFY ghostChanged)
  Q_PROPERTY(double ghostY READ ghostY NOTIFY ghostChanged)
  Q_PROPERTY(double ghostHeight READ ghostHeight NOTIFY ghostChanged)
  Q_PROPERTY(QString ghostTime READ ghostTime NOTIFY ghostChanged)

 public:
  enum Role {
    DayRole = Qt::UserRole + 1,
    LabelRole,
    IsTodayRole,
    AccessibleNameRole,
    AllDayChipsRole,
    AllDayMoreCountRole,
    AllDayMoreTitleRole,
    BlocksRole,
    HiddenCountRole,
    HiddenTitleRole,
    NowYRole,
  };
  static constexpr double kHourHeight = 48;
  static constexpr double kGutter = 52;
  static constexpr int kWeekColumnLimit = 40;
  static constexpr int kDayColumnLimit = 120;
  static constexpr int kAllDayChips = 6;

  explicit TimelinePresenter(QObject* parent = nullptr);
  ~TimelinePresenter() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  CalendarPresenter* screen() const { return screen_; }
  void setScreen(CalendarPresenter* screen);
  double columnWidth() const { return columnWidth_; }
  void setColumnWidth(double width);
  static double hourHeight() { return kHourHeight; }
  static double gutter() { return kGutter; }
  static double initialScrollY() { return 8 * kHourHeight; }
  int columnCount() const { return static_cast<int>(columns_.size()); }
  bool showsDayHeader() const { return columns_.size() >= 2; }
  QStringList hourLabels() const { return hourLabels_; }
  static QString allDayLabel();

  Q_INVOKABLE void showDay(int column);
  Q_INVOKABLE void allDayDoubleClicked(int column);
  // y: from the top of the column, that is from midnight.
  Q_INVOKABLE void columnDoubleClicked(int column, double y);
  Q_INVOKABLE void dropOnAllDay(int column, const QStringList& payloads);
  Q_INVOKABLE void dropInColumn(int column, double y, const QStringList& payloads);
  // A drag of tasks moves over a column (y from its top), or leaves it.
  Q_INVOKABLE void dragMoved(int column, double y);
  Q_INVOKABLE void dragLeft();

  int ghostColumn() const { return ghostColumn_; }
  double ghostY() const { return ghost_.y(); }
  double ghostHeight() const { return ghost_.height(); }
  QString ghostTime() const { return ghostTime_; }

  struct Block {
    EventLook look;
    QRectF frame;
    friend bool operator==(const Block&, const Block&) = default;
  };
  struct Column {
    Date day;
    QString label;
    bool isToday = false;
    QString accessibleName;
    QList<EventLook> allDay;  // the chips shown
    int allDayMore = 0;       // what the link counts; 0 for no link
    QList<Block> blocks;
    int hidden = 0;
    double nowY = -1;  // -1 when the present is not in the column
    friend bool operator==(const Column&, const Column&) = default;
  };
  const QList<Column>& columns() const { return columns_; }

 signals:
  void screenChanged();
  void columnWidthChanged();
  void gridChanged();
  void ghostChanged();

 private:
  void rebuild();
  std::optional<Date> dayAt(int column) const;

  QPointer<CalendarPresenter> screen_;
  double columnWidth_ = 0;
  QList<Column> columns_;
  QStringList hourLabels_;
  int ghostColumn_ = -1;
  QRectF ghost_;
  QString ghostTime_;
};

}  // namespace nimbrel::ui
