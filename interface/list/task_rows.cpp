/*
 * Turns tasks into the strings and symbols a list row binds to, and serves them as a flat Qt list
 * model. taskRowTexts works a row out from its task, its file summary, two display switches and
 * the date formatter; texts() runs it on a row's first read and keeps the result in the row. A
 * setter that changes one of those inputs must drop the kept result before dataChanged goes out,
 * or the view reads the old text again. rebuildIndex derives index_ and tasks_ from rows_, so it
 * has to run whenever rows are added, removed or moved.
 */
#include "task_rows.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/keyed_rows.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

// ---- dates --------------------------------------------------------------

struct RowDateFormatter::Impl {
  std::unique_ptr<icu::DateFormat> allDay;  // medium date, UTC
  std::unique_ptr<icu::DateFormat> timed;   // medium date, short time, the user's zone

  // Gives an empty string when ICU could not create the formatter. The text is copied with its
  // explicit length, because an ICU string's buffer need not end in a null character.
  static QString format(const icu::DateFormat* f, Date d) {
    if (f == nullptr) return {};
    icu::UnicodeString out;
    f->format(static_cast<UDate>(d.msecs()), out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
  }
};

// The create functions may return null, hence the checks. adoptTimeZone takes ownership of the
// zone it is given. With an invalid zone the timed formatter keeps ICU's default time zone.
RowDateFormatter::RowDateFormatter(const QLocale& locale, const QTimeZone& zone) : impl_(std::make_unique<Impl>()) {
  const icu::Locale loc(locale.name().toUtf8().constData());
  impl_->allDay.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, loc));
  // An all-day date is read in UTC so that the user's offset cannot move it to a neighbouring day:
  // midnight UTC on 5 May would show as 4 May in a zone behind UTC.
  if (impl_->allDay) impl_->allDay->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  impl_->timed.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, loc));
  if (impl_->timed && zone.isValid()) {
    impl_->timed->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.id().constData())));
  }
}

RowDateFormatter::~RowDateFormatter() = default;

QString RowDateFormatter::format(Date start, bool allDay) const {
  return Impl::format(allDay ? impl_->allDay.get() : impl_->timed.get(), start);
}

// ---- one row ------------------------------------------------------------

namespace {

bool sameSummary(const std::optional<FileSummary>& a, const std::optional<FileSummary>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->count == b->count && a->firstName == b->firstName && a->preview == b->preview;
}

QVariantMap fileMap(const FileItem& f) {
  QVariantMap m;
  m.insert(QStringLiteral("id"), f.id);
  m.insert(QStringLiteral("hash"), f.hash);
  m.insert(QStringLiteral("name"), f.name);
  m.insert(QStringLiteral("pendingUploadPath"), f.pendingUploadPath.value_or(QString()));
  return m;
}

}  // namespace

// Details are appended in the order the row shows them: project, context, date, files, place, sync
// state. The notes' line is filled only if that list stays empty, so it has to come after the last
// append.
TaskRowTexts taskRowTexts(const TaskItem& task, const std::optional<FileSummary>& files, bool showsProject,
                          bool allContexts, const RowDateFormatter& dates) {
  TaskRowTexts t;
  t.done = task.completionDate.isSet();
  t.completionSymbol = t.done ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
  t.completionLabel = t.done ? TaskRows::tr("Mark as not done") : TaskRows::tr("Mark as done");
  t.flagSymbol = task.flagged ? QStringLiteral("flag.fill") : QStringLiteral("flag");
  t.flagLabel = task.flagged ? TaskRows::tr("Unflag") : TaskRows::tr("Flag");

  if (showsProject) {
    t.details.append({task.category + QStringLiteral(" \u203A ") + task.project, QStringLiteral("list.bullet")});
  }
  if (allContexts) t.details.append({task.context, QStringLiteral("square.stack.3d.up")});
  // The due date decides whether the task is dated; the start is shown.
  if (task.dueDate.isSet()) {
    t.details.append({dates.format(task.startDate, task.isAllDay()),
                      task.recurrenceRule.isEmpty() ? QStringLiteral("calendar") : QStringLiteral("repeat")});
  }
  if (files && files->count >= 1) {
    // One file is shown by its name, several by their number. tr takes an int for the plural, so a
    // larger count is held at the int maximum instead of wrapping.
    const QString text =
        files->count == 1 ? files->firstName
                           : TaskRows::tr("%Ln file(s)", nullptr, static_cast<int>(std::min<qint64>(files->count, std::numeric_limits<int>::max())));
    t.details.append({text, QStringLiteral("paperclip")});
  }
  // A coordinate that is not a number counts as set.
  const bool located = task.latitude != 0 || task.longitude != 0;
  if (located && !task.location.isEmpty()) t.details.append({task.location, QStringLiteral("mappin")});
  if (task.localUpdatedAt.isSet()) t.details.append({TaskRows::tr("Not synced"), QStringLiteral("icloud.slash")});

  // A place, a list or a file name is the user's text too, and as long.
  for (RowDetail& d : t.details) d.text = shownText(d.text);
  if (t.details.isEmpty()) t.notesLine = shownFirstLine(task.notes);
  t.hasDetailLine = !t.details.isEmpty() || !task.notes.isEmpty();
  if (files && files->preview) t.preview = files->preview;
  if (std::optional<QUrl> link = task.linkURL()) t.link = link->toString(QUrl::FullyEncoded);
  return t;
}

QString detailsMarkup(const QList<RowDetail>& details, const QColor& colour, int size) {
  // The leading # is cut, so #7a7a7a becomes 7a7a7a, because in a URL it would start a fragment.
  const QString tint = colour.name(QColor::HexRgb).mid(1);
  const QString edge = QString::number(size);
  QString out;
  for (const RowDetail& d : details) {
    if (!out.isEmpty()) out += QStringLiteral("&nbsp;&nbsp;&nbsp;");
    if (!d.icon.isEmpty()) {
      out += QStringLiteral("<img src=\"image://symbol/%1/%2\" width=\"%3\" height=\"%3\" align=\"middle\">&nbsp;")
                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(d.icon)), tint, edge);
    }
    // taskRowTexts passes the text through shownText before this escaping; shortening it
    // afterwards could split an entity in two.
    out += d.text.toHtmlEscaped();
  }
  return out;
}

QString detailsSpoken(const QList<RowDetail>& details) {
  QStringList texts;
  for (const RowDetail& d : details) texts << d.text;
  // The separator a screen reader pauses at between two details.
  return texts.join(TaskRows::tr(", "));
}

// ---- the model ----------------------------------------------------------

TaskRows::TaskRows(QObject* parent) : QAbstractListModel(parent), dates_(std::make_unique<RowDateFormatter>()) {}
TaskRows::~TaskRows() = default;

int TaskRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> TaskRows::roleNames() const {
  return {{IdRole, "taskId"},
          {NameRole, "name"},
          {DoneRole, "done"},
          {FlaggedRole, "flagged"},
          {SelectedRole, "selected"},
          {CompletionSymbolRole, "completionSymbol"},
          {CompletionLabelRole, "completionLabel"},
          {FlagSymbolRole, "flagSymbol"},
          {FlagLabelRole, "flagLabel"},
          {DetailsRole, "detailsText"},
          {DetailsSpokenRole, "detailsSpoken"},
          {NotesLineRole, "notesLine"},
          {HasDetailLineRole, "hasDetailLine"},
          {HasThumbnailRole, "hasThumbnail"},
          {PreviewRole, "preview"},
          {LinkRole, "link"}};
}

// The returned reference points into the row's kept result, so it holds only until that result is
// reset or rows_ changes.
const TaskRowTexts& TaskRows::texts(int row) const {
  const Row& r = rows_.at(row);
  if (!r.texts) r.texts = taskRowTexts(r.task, r.files, showsProject_, allContexts_, *dates_);
  return *r.texts;
}

QVariant TaskRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const TaskItem& task = rows_.at(index.row()).task;
  // These roles need only the task or the selection, so they are answered without working out the
  // row's texts.
  switch (role) {
    case IdRole:
      return task.id;
    case NameRole:
      return shownText(task.name);
    case FlaggedRole:
      return task.flagged;
    case SelectedRole:
      return selection_.contains(task.id);
    default:
      break;
  }
  const TaskRowTexts& t = texts(index.row());
  switch (role) {
    case DoneRole:
      return t.done;
    case CompletionSymbolRole:
      return t.completionSymbol;
    case CompletionLabelRole:
      return t.completionLabel;
    case FlagSymbolRole:
      return t.flagSymbol;
    case FlagLabelRole:
      return t.flagLabel;
    case DetailsRole:
      return detailsMarkup(t.details, QColor(0x7a, 0x7a, 0x7a), 11);
    case DetailsSpokenRole:
      return detailsSpoken(t.details);
    case NotesLineRole:
      return t.notesLine;
    case HasDetailLineRole:
      return t.hasDetailLine;
    case HasThumbnailRole:
      return t.preview.has_value();
    case PreviewRole:
      return t.preview ? fileMap(*t.preview) : QVariantMap();
    case LinkRole:
      return t.link;
    default:
      return {};
  }
}

void TaskRows::rebuildIndex() {
  index_.clear();
  index_.reserve(rows_.size());
  tasks_.clear();
  tasks_.reserve(rows_.size());
  for (int i = 0; i < rows_.size(); ++i) {
    index_.insert(rows_[i].task.id, i);
    tasks_ << rows_[i].task;
  }
}

void TaskRows::setTasks(const QList<TaskItem>& next) {
  const int before = count();
  auto summaryFor = [this](const QString& id) -> std::optional<FileSummary> {
    auto it = summaries_.constFind(id);
    if (it == summaries_.constEnd()) return std::nullopt;
    return *it;
  };
  // Rows are matched by task ID. A new row picks up its summary from summaries_; a kept row whose
  // task is equal reports no change and keeps its texts, while a changed one takes the new task,
  // drops its texts and keeps its files.
  const bool reset = KeyedRows::follow(
      *this, rows_, next, [](const Row& r) { return r.task.id; }, [](const TaskItem& t) { return t.id; },
      [&](const TaskItem& t) { return Row{t, summaryFor(t.id), std::nullopt}; },
      [](Row& r, const TaskItem& t) {
        if (r.task == t) return false;
        r.task = t;
        r.texts.reset();
        return true;
      },
      [this] { rebuildIndex(); });
  if (count() != before) emit countChanged();
  if (reset) {
    ++resets_;
    emit rowsReset();
  }
}

// The whole map is stored, including entries for tasks that have no row yet, so that setTasks can
// find them when their rows arrive.
void TaskRows::setSummaries(const QMap<QString, FileSummary>& summaries) {
  summaries_ = summaries;
  for (int i = 0; i < rows_.size(); ++i) {
    auto it = summaries_.constFind(rows_[i].task.id);
    std::optional<FileSummary> s = it == summaries_.constEnd() ? std::nullopt : std::optional<FileSummary>(*it);
    if (sameSummary(s, rows_[i].files)) continue;
    rows_[i].files = std::move(s);
    rows_[i].texts.reset();
    // Lists just the roles that depend on the files. The details decide whether the notes' line is
    // filled, so its role is among them.
    emit dataChanged(index(i), index(i), {DetailsRole, DetailsSpokenRole, NotesLineRole, HasDetailLineRole, HasThumbnailRole, PreviewRole});
  }
}

void TaskRows::allTextsChanged() {
  for (Row& r : rows_) r.texts.reset();
  if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
}

void TaskRows::setShowsProject(bool on) {
  if (on == showsProject_) return;
  showsProject_ = on;
  allTextsChanged();
}

void TaskRows::setAllContexts(bool on) {
  if (on == allContexts_) return;
  allContexts_ = on;
  allTextsChanged();
}

void TaskRows::setDateFormatter(std::unique_ptr<RowDateFormatter> dates) {
  dates_ = std::move(dates);
  allTextsChanged();
}

void TaskRows::setSelection(const QSet<QString>& ids) {
  if (ids == selection_) return;
  const QSet<QString> old = selection_;
  selection_ = ids;
  // Visits the IDs of both sets and signals those in just one of them. Going from {a, b} to {b, c}
  // updates the rows of a and c; an ID without a row stays in selection_ but sends no signal.
  for (const QString& id : old + ids) {
    if (old.contains(id) == ids.contains(id)) continue;
    const int row = indexOf(id);
    if (row >= 0) emit dataChanged(index(row), index(row), {SelectedRole});
  }
}

void TaskRows::invalidateTexts(int first, int last) {
  for (int i = first; i <= last; ++i) rows_[i].texts.reset();
}

}  // namespace nimbrel::ui
