// SidebarPresenter: the sidebar's data, its rows and what they do; the
// SidebarView QML only binds to it.
//
// Data. A load fetches the sidebar of the current context ("sidebar": the
// contexts, the inbox counts, the flagged count, the categories with their
// open counts, the recent projects) and then, one request after the other,
// the projects of every unfolded category ("projects", limit 2000). A load
// is keyed on the context setting, the published revision and the set of
// unfolded categories; a change of any starts a new load, and the replies
// of a load a newer one superseded are dropped. When nothing is unfolded
// and the reply has categories, the first one unfolds (within the same
// load, which then fetches its projects).
//
// Rows. SidebarRows is the flat list the view shows: the Inbox (foldable
// into its kinds), Flagged, All Tasks, the Recent section, the Categories
// section (each category foldable into its projects) and the Views section
// (Calendar, Map, Files). Each row carries its title, symbol, tint, badge,
// whether it is selected (the window's sidebar item), and what drops it
// takes.
//
// Drops. Every row takes files (one new task per file, at the placement the
// core gives for its list); category, project and recent-project rows also
// take dragged tasks, which move there.
//
// The context picker above the list chooses the context setting: shown at
// once, then sent whole with "settings.update".
//
// Keyboard. The list is one stop of the window's Tab chain; in it the
// keyboard is on one row, the cursor: Up and Down move it over the rows that
// can be chosen (Home and End to the first and last), Right unfolds the
// cursor's row, Left folds it or goes up to the row it is folded under, and
// Return or Space shows the cursor's list. The cursor is held by the row's
// key, so a reload never moves it to another list; it goes to the selected
// row whenever the window's sidebar item changes, and to that row (or the
// first one) when its own row is gone.
//
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "records/lists.h"
#include "records/queries.h"
#include "records/replies.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class Core;

// One row of the sidebar.
struct SidebarRow {
  enum class Type { Header, Inbox, InboxKind, Flagged, AllTasks, Recent, Category, Project, Calendar, Map, Files };

  Type type = Type::Header;
  QString key;        // stable identity within the list
  QString title;
  QString secondary;  // a recent project's category, shown after the title
  QString symbol;
  QString tint;       // "accent", "orange", or "" (the row's own colour)
  qint64 badge = 0;   // 0: no badge
  QString accessibilityKey;  // "sidebar.inbox" …; "" for none
  int depth = 0;
  bool expandable = false;
  bool expanded = false;
  bool acceptsTasks = false;
  std::optional<SidebarItem> item;
  // Project and recent-project rows: where dropped tasks go, fixed when the
  // row is built.
  std::optional<Placement> taskPlacement;

  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

class SidebarRows : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,
    TypeRole,
    TitleRole,
    SecondaryRole,
    SymbolRole,
    TintRole,
    BadgeRole,
    AccessibilityKeyRole,
    TestNameRole,
    DepthRole,
    ExpandableRole,
    ExpandedRole,
    SelectableRole,
    SelectedRole,
    AcceptsTasksRole,
    HasMenuRole,
    NewTaskTitleRole,
    RenameTitleRole,
  };

  explicit SidebarRows(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const SidebarRow& row(int i) const { return rows_.at(i); }
  const QList<SidebarRow>& all() const { return rows_; }
  // The row of that key, or -1.
  int indexOf(const QString& key) const;

  // Replaces the rows: changed rows in place when the keys stay the same,
  // else a reset.
  void setRows(const QList<SidebarRow>& rows);
  void setSelected(const std::optional<SidebarItem>& item);

  // The type's raw text as QML reads it ("header", "inbox", "category" …).
  static QString typeName(SidebarRow::Type t);
  // The objectName tests find a row by.
  static QString testName(const SidebarRow& r);

 signals:
  void countChanged();

 private:
  QList<SidebarRow> rows_;
  std::optional<SidebarItem> selected_;
};

class SidebarPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(nimbrel::ui::SidebarRows* rows READ rows CONSTANT)
  Q_PROPERTY(QString contextTitle READ contextTitle NOTIFY contextChanged)
  Q_PROPERTY(QString contextHelp READ contextHelp CONSTANT)
  Q_PROPERTY(QString contextLabel READ contextLabel CONSTANT)
  Q_PROPERTY(QString allContextsTitle READ allContextsTitle CONSTANT)
  // The picker's named entries (the contexts of the last reply) and which
  // entry is checked: -1 for "All contexts", -2 for none (a chosen context
  // the reply no longer lists).
  Q_PROPERTY(QStringList contextNames READ contextNames NOTIFY contextChanged)
  Q_PROPERTY(int checkedContext READ checkedContext NOTIFY contextChanged)
  Q_PROPERTY(bool showsRename READ showsRename NOTIFY contextChanged)
  Q_PROPERTY(QString renameContextTitle READ renameContextTitle NOTIFY contextChanged)
  Q_PROPERTY(QString taskMimeType READ taskMimeType CONSTANT)
  // The row the keyboard is on; -1 while no row can be chosen.
  Q_PROPERTY(int cursorRow READ cursorRow NOTIFY cursorRowChanged)

 public:
  static constexpr qint64 kProjectsLimit = 2000;

  explicit SidebarPresenter(QObject* parent = nullptr);
  ~SidebarPresenter() override;

  void classBegin() override;
  void componentComplete() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  SidebarRows* rows() const { return rows_; }

  const SidebarData& data() const { return data_; }
  const QMap<QString, QList<NameCount>>& projects() const { return projects_; }
  const QSet<QString>& expandedCategories() const { return expanded_; }
  bool showInboxTypes() const { return showInboxTypes_; }

  // The context setting; empty for all contexts.
  QString currentContext() const;
  QString contextTitle() const;
  static QString contextHelp();
  static QString contextLabel();
  static QString allContextsTitle();
  QStringList contextNames() const;
  int checkedContext() const;
  bool showsRename() const { return !currentContext().isEmpty(); }
  QString renameContextTitle() const;
  static QString taskMimeType();

  // --- what the view calls --------------------------------------------------
  Q_INVOKABLE void select(int row);
  // The row's disclosure control: folds or unfolds the Inbox or a category.
  Q_INVOKABLE void toggle(int row);
  // The row menus of categories and projects, given the key of the row
  // clicked: a reload while the menu is open may move the row, never
  // change which list the menu acts on. A list gone by then is left alone,
  // and the user is told.
  Q_INVOKABLE void newTaskIn(const QString& rowKey);
  Q_INVOKABLE void rename(const QString& rowKey);
  // The picker: an entry of contextNames, or every context.
  Q_INVOKABLE void chooseContext(const QString& name);
  Q_INVOKABLE void chooseAllContexts();
  Q_INVOKABLE void renameCurrentContext();
  // Drops on a row; whether the drop is taken.
  Q_INVOKABLE bool dropFiles(int row, const QList<QUrl>& urls);
  Q_INVOKABLE bool dropTasks(int row, const QStringList& payloads);
  Q_INVOKABLE bool acceptsTasks(int row) const;

  int cursorRow() const { return cursorRow_; }
  // Moves the cursor over `step` rows that can be chosen (negative: up),
  // stopping at the first and the last.
  Q_INVOKABLE void moveCursor(int step);
  // Right (unfold true) and Left: unfolds or folds the cursor's row when it
  // folds; Left on a row folded under another goes up to that one. Whether
  // anything changed.
  Q_INVOKABLE bool unfoldCursor(bool unfold);
  // Shows the cursor's list.
  Q_INVOKABLE void activateCursor() { select(cursorRow_); }

  // The placement dropped tasks take on a row (none when the row takes no tasks).
  std::optional<Placement> taskPlacement(int row) const;
  void setExpanded(const QString& category, bool on);

 signals:
  void envChanged();
  void modelChanged();
  void contextChanged();
  // A load stored what it fetched (tests and benchmarks wait on it).
  void loadFinished();
  void cursorRowChanged();

 private:
  struct LoadKey {
    QString context;
    qint64 revision = 0;
    QSet<QString> expanded;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };

  Core* core() const;
  void connectSources();
  void onStateChanged();
  void scheduleLoad();
  void load();
  void loadProjects(Generation::Ticket ticket, QStringList names, int index);
  void rebuild();
  Placement placementFor(const QString& category, const QString& project) const;
  // The row of that key; none, with the user told, when it has gone.
  std::optional<SidebarRow> menuRow(const QString& key) const;
  // The window's sidebar item changed: the selection, and the cursor with it.
  void followSelection();
  // The cursor's row once the rows or the selection changed.
  void placeCursor();
  void setCursorKey(const QString& key);

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  SidebarRows* rows_;
  bool complete_ = true;

  SidebarData data_;
  QMap<QString, QList<NameCount>> projects_;
  QSet<QString> expanded_;
  bool showInboxTypes_ = true;

  std::optional<LoadKey> lastKey_;
  bool loadScheduled_ = false;
  Generation loads_;
  QString seenContext_;
  QString cursorKey_;
  int cursorRow_ = -1;
};

}  // namespace nimbrel::ui
