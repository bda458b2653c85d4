// The task list's rows: one task each, with everything its row shows
// worked out here (the completion and flag symbols and labels, the line of
// details, the first line of the notes, the thumbnail's file, the link),
// so the row's QML only binds. The name and the notes' line are handed over
// as far as a row can show them (records/shown_text.h); the task keeps them
// whole.
//
// TaskRows keeps the rows in the order of the last reply and follows each
// new reply with the smallest change it can find (rows keep their identity,
// the task ID, so the view keeps its place and its delegates while pages
// grow and revisions reload); only a reply that reorders most rows resets
// the model. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "records/replies.h"
#include "records/task_item.h"

namespace nimbrel::ui {

// The start date of a dated task as its row shows it: for an all-day task
// the calendar day it was stored for (a medium date, read in UTC), else a
// medium date and a short time in the user's time zone.
class RowDateFormatter {
 public:
  explicit RowDateFormatter(const QLocale& locale = QLocale(), const QTimeZone& zone = QTimeZone::systemTimeZone());
  ~RowDateFormatter();
  RowDateFormatter(const RowDateFormatter&) = delete;
  RowDateFormatter& operator=(const RowDateFormatter&) = delete;

  QString format(Date start, bool allDay) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One item of a row's line of details.
struct RowDetail {
  QString text;
  QString icon;  // a symbol name
  friend bool operator==(const RowDetail&, const RowDetail&) = default;
};

struct TaskRowTexts {
  bool done = false;
  QString completionSymbol;  // "checkmark.circle.fill" | "circle"
  QString completionLabel;   // "Mark as not done" | "Mark as done"
  QString flagSymbol;        // "flag.fill" | "flag"
  QString flagLabel;         // "Unflag" | "Flag"
  QList<RowDetail> details;
  QString notesLine;         // only without details: the notes' first non-empty line, its shown part
  bool hasDetailLine = false;
  std::optional<FileItem> preview;
  QString link;              // the openable address, "" when none

  friend bool operator==(const TaskRowTexts&, const TaskRowTexts&) = default;
};

// A row's details as one line of styled text: each item's symbol (in
// colour, at size points) before its text, the text escaped. One text item
// per row instead of a few per detail keeps long lists quick to build.
QString detailsMarkup(const QList<RowDetail>& details, const QColor& colour, int size);
// The same details as a screen reader reads them: their texts in order.
QString detailsSpoken(const QList<RowDetail>& details);

// What the row of task shows. allContexts: the sidebar shows every context.
TaskRowTexts taskRowTexts(const TaskItem& task, const std::optional<FileSummary>& files, bool showsProject,
                          bool allContexts, const RowDateFormatter& dates);

class TaskRows : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    DoneRole,
    FlaggedRole,
    SelectedRole,
    CompletionSymbolRole,
    CompletionLabelRole,
    FlagSymbolRole,
    FlagLabelRole,
    DetailsRole,
    DetailsSpokenRole,
    NotesLineRole,
    HasDetailLineRole,
    HasThumbnailRole,
    PreviewRole,
    LinkRole,
  };

  explicit TaskRows(QObject* parent = nullptr);
  ~TaskRows() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const TaskItem& task(int row) const { return rows_.at(row).task; }
  const QList<TaskItem>& tasks() const { return tasks_; }
  int indexOf(const QString& id) const { return index_.value(id, -1); }
  // For the view: the task of a row ("" for none), and a task's row (-1).
  Q_INVOKABLE QString idAt(int row) const { return row >= 0 && row < count() ? rows_.at(row).task.id : QString(); }
  Q_INVOKABLE int rowOf(const QString& id) const { return indexOf(id); }
  const TaskRowTexts& texts(int row) const;

  // A new reply: the tasks in their order.
  void setTasks(const QList<TaskItem>& tasks);
  // The file summaries of the loaded tasks, by task ID.
  void setSummaries(const QMap<QString, FileSummary>& summaries);
  // What every row's details depend on beyond its own task.
  void setShowsProject(bool on);
  void setAllContexts(bool on);
  void setSelection(const QSet<QString>& ids);
  void setDateFormatter(std::unique_ptr<RowDateFormatter> dates);

  // How many times setTasks had to reset the whole model (tests).
  int resets() const { return resets_; }

 signals:
  void countChanged();
  // setTasks reset the model (the views have laid out their rows anew).
  void rowsReset();

 private:
  friend struct KeyedRows;
  struct Row {
    TaskItem task;
    std::optional<FileSummary> files;
    mutable std::optional<TaskRowTexts> texts;  // worked out when first read
  };

  void rebuildIndex();
  void invalidateTexts(int first, int last);
  void allTextsChanged();

  QList<Row> rows_;
  QList<TaskItem> tasks_;  // the same tasks, for readers of the whole list
  QHash<QString, int> index_;
  QMap<QString, FileSummary> summaries_;
  QSet<QString> selection_;
  bool showsProject_ = true;
  bool allContexts_ = true;
  std::unique_ptr<RowDateFormatter> dates_;
  int resets_ = 0;
};

}  // namespace nimbrel::ui
