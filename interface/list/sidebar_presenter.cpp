/*
 * Turns the core's settings, the counts fetched from it and the window's selection into the flat
 * list of rows a sidebar shows, and carries out what is done to those rows. Signals from the core
 * and the window model lead to a load; its answers fill data_ and projects_, rebuild() makes the
 * whole list from these and the fold state, and SidebarRows works out which model signals the
 * difference needs. Rows are told apart by key, because their numbers can shift at a rebuild, and
 * the keyboard's cursor is kept by key too. Loading waits until the component is complete and has
 * both a core and a model.
 */
#include "sidebar_presenter.h"

#include <QQmlEngine>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "client/core.h"
#include "client/settings_choice.h"
#include "environment/app_environment.h"
#include "file_drop.h"
#include "kit/image_providers.h"
#include "kit/task_transfer.h"
#include "records/shown_text.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

// ---- rows ------------------------------------------------------------------

SidebarRows::SidebarRows(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat, so a row has no children here; DepthRole alone tells which rows are folded
// under another.
int SidebarRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> SidebarRows::roleNames() const {
  return {{KeyRole, "rowKey"},
          {TypeRole, "rowType"},
          {TitleRole, "title"},
          {SecondaryRole, "secondary"},
          {SymbolRole, "symbol"},
          {TintRole, "tint"},
          {BadgeRole, "badge"},
          {AccessibilityKeyRole, "accessibilityKey"},
          {TestNameRole, "testName"},
          {DepthRole, "depth"},
          {ExpandableRole, "expandable"},
          {ExpandedRole, "expanded"},
          {SelectableRole, "selectable"},
          {SelectedRole, "selected"},
          {AcceptsTasksRole, "acceptsTasks"},
          {HasMenuRole, "hasMenu"},
          {NewTaskTitleRole, "newTaskTitle"},
          {RenameTitleRole, "renameTitle"}};
}

QString SidebarRows::typeName(SidebarRow::Type t) {
  switch (t) {
    case SidebarRow::Type::Header: return QStringLiteral("header");
    case SidebarRow::Type::Inbox: return QStringLiteral("inbox");
    case SidebarRow::Type::InboxKind: return QStringLiteral("inboxKind");
    case SidebarRow::Type::Flagged: return QStringLiteral("flagged");
    case SidebarRow::Type::AllTasks: return QStringLiteral("allTasks");
    case SidebarRow::Type::Recent: return QStringLiteral("recent");
    case SidebarRow::Type::Category: return QStringLiteral("category");
    case SidebarRow::Type::Project: return QStringLiteral("project");
    case SidebarRow::Type::Calendar: return QStringLiteral("calendar");
    case SidebarRow::Type::Map: return QStringLiteral("map");
    case SidebarRow::Type::Files: return QStringLiteral("files");
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // switches can point out a type added without a name.
  return {};
}

// Header, inbox kind, recent, category and project rows get a name built from their key or item;
// the others use their accessibilityKey. Names come from the item, not the title, which went
// through shownText(). A project Groceries in Errands gives "sidebar.project.Errands/Groceries".
// All the types named here but Header must have an item, as rebuild() gives them.
QString SidebarRows::testName(const SidebarRow& r) {
  switch (r.type) {
    case SidebarRow::Type::Header:
      return QStringLiteral("sidebar.") + r.key;
    case SidebarRow::Type::InboxKind:
      return QStringLiteral("sidebar.inbox.") + inboxType::rawValue(r.item->inboxType());
    case SidebarRow::Type::Recent:
      return QStringLiteral("sidebar.recent.") + r.item->categoryName() + u'/' + r.item->projectName();
    case SidebarRow::Type::Category:
      return QStringLiteral("sidebar.category.") + r.item->categoryName();
    case SidebarRow::Type::Project:
      return QStringLiteral("sidebar.project.") + r.item->categoryName() + u'/' + r.item->projectName();
    default:
      return r.accessibilityKey;
  }
}

QVariant SidebarRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const SidebarRow& r = rows_.at(index.row());
  const bool project = r.type == SidebarRow::Type::Project || r.type == SidebarRow::Type::Recent;
  switch (role) {
    case KeyRole: return r.key;
    case TypeRole: return typeName(r.type);
    case TitleRole: return r.title;
    case SecondaryRole: return r.secondary;
    case SymbolRole: return r.symbol;
    case TintRole: return r.tint;
    case BadgeRole: return r.badge;
    case AccessibilityKeyRole: return r.accessibilityKey;
    case TestNameRole: return testName(r);
    case DepthRole: return r.depth;
    case ExpandableRole: return r.expandable;
    case ExpandedRole: return r.expanded;
    // Section headers are the rows without an item, and so can't be selected.
    case SelectableRole: return r.item.has_value();
    // Worked out at each read, not stored in the row, so setRows() doesn't see a change of
    // selection as a changed row. A project listed both under Recent and under its category reads
    // as selected in both places.
    case SelectedRole: return r.item.has_value() && selected_ && *r.item == *selected_;
    case AcceptsTasksRole: return r.acceptsTasks;
    case HasMenuRole: return project || r.type == SidebarRow::Type::Category;
    case NewTaskTitleRole:
      if (r.type == SidebarRow::Type::Category) return SidebarPresenter::tr("New Task in %1").arg(r.item->categoryName());
      if (project) return SidebarPresenter::tr("New Task in %1").arg(r.item->projectName());
      return QString();
    case RenameTitleRole:
      if (r.type == SidebarRow::Type::Category) return SidebarPresenter::tr("Rename Category\u2026");
      if (project) return SidebarPresenter::tr("Rename Project\u2026");
      return QString();
    default:
      return {};
  }
}

int SidebarRows::indexOf(const QString& key) const {
  for (int i = 0; i < rows_.size(); ++i) {
    if (rows_[i].key == key) return i;
  }
  return -1;
}

// Changes the list to next with the fewest signals it can, so that a view keeps its delegates and
// its scroll position where rows stay. Rows are matched by key: a kept row is updated in place,
// and only a changed order or a key used twice in next leads to a full reset.
void SidebarRows::setRows(const QList<SidebarRow>& next) {
  const int before = count();
  QHash<QString, int> wanted;
  for (int i = 0; i < next.size(); ++i) wanted.insert(next[i].key, i);

  // The rows that stay must keep their order; otherwise start afresh.
  bool ordered = wanted.size() == next.size();
  // Walks the old rows and checks that their places in next rise. Old A, B, C against next A, C, B
  // gives 0, 2, 1: the 1 after the 2 means that a kept row moved, so the list is reset. Rows that
  // went are passed over. With a duplicate key, wanted is smaller than next and ordered starts out
  // false.
  int last = -1;
  for (const SidebarRow& r : rows_) {
    auto it = wanted.constFind(r.key);
    if (it == wanted.constEnd()) continue;
    ordered = ordered && *it > last;
    last = *it;
  }
  if (!ordered) {
    beginResetModel();
    rows_ = next;
    endResetModel();
    if (count() != before) emit countChanged();
    return;
  }
  // Rows that went, in runs from the end; then the new order, inserting
  // runs of new rows and updating changed ones in place.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    // Going from the end keeps the numbers of the rows still to be looked at valid while later
    // ones are removed.
    if (wanted.contains(rows_[i].key)) continue;
    int first = i;
    while (first > 0 && !wanted.contains(rows_[first - 1].key)) --first;
    // The model must announce a removal before rows_ changes, with both ends inclusive, hence the
    // + 1 in the count below.
    beginRemoveRows(QModelIndex(), first, i);
    rows_.remove(first, i - first + 1);
    endRemoveRows();
    // The row at first is gone as well; the loop's --i goes on with the kept row before it.
    i = first;
  }
  for (int i = 0; i < next.size(); ++i) {
    // From here on rows_ holds only kept rows, in the order of next, and the rows before i already
    // equal those of next.
    if (i < rows_.size() && rows_[i].key == next[i].key) {
      if (!(rows_[i] == next[i])) {
        rows_[i] = next[i];
        // No roles are given, which tells the view that all of them may have changed.
        emit dataChanged(index(i), index(i));
      }
      continue;
    }
    // next[i] is new (the kept rows are in order): insert it with the new
    // rows after it, up to the next kept row, rows_[i].
    int end = i;
    while (end + 1 < next.size() && (i >= rows_.size() || next[end + 1].key != rows_[i].key)) ++end;
    // With rows A, D and next A, B, C, D, i is 1 and rows_[1] is D, so the run ends at 2: B and C
    // go in at 1 and 2, and the loop goes on with D at 3. When no kept row is left, the run
    // reaches the end of next.
    beginInsertRows(QModelIndex(), i, end);
    for (int k = i; k <= end; ++k) rows_.insert(k, next[k]);
    endInsertRows();
    i = end;
  }
  if (count() != before) emit countChanged();
}

// Signals SelectedRole for the whole list, as both the rows that lose the selection and those that
// gain it change, and an item may have more than one row.
void SidebarRows::setSelected(const std::optional<SidebarItem>& item) {
  if (item == selected_) return;
  selected_ = item;
  if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
}

// ---- the presenter -----------------------------------------------------------

namespace {

QString kindSymbol(InboxType t) {
  switch (t) {
    case InboxType::All: return QStringLiteral("tray");
    case InboxType::Text: return QStringLiteral("text.alignleft");
    case InboxType::Links: return QStringLiteral("link");
    case InboxType::Media: return QStringLiteral("photo.on.rectangle");
    case InboxType::Emails: return QStringLiteral("envelope");
    case InboxType::Files: return QStringLiteral("doc");
    case InboxType::Events: return QStringLiteral("calendar");
  }
  return {};
}

const QString kAccent = QStringLiteral("accent");

}  // namespace

// The rows object is a child of the presenter and goes with it. Rebuilding here gives the fixed
// rows, such as Flagged and All Tasks, before anything is loaded.
SidebarPresenter::SidebarPresenter(QObject* parent) : QObject(parent), rows_(new SidebarRows(this)) { rebuild(); }

SidebarPresenter::~SidebarPresenter() = default;

// QML calls this before it sets the properties. With complete_ false, setEnv() and setModel() only
// store their values, and componentComplete() then connects once with both in place. The
// environment isn't known yet, so the image providers get none here; connectSources() passes it
// later.
void SidebarPresenter::classBegin() {
  complete_ = false;
  installImageProviders(qmlEngine(this), nullptr);
}

void SidebarPresenter::componentComplete() {
  complete_ = true;
  connectSources();
}

Core* SidebarPresenter::core() const { return env_ ? env_->core() : nullptr; }

void SidebarPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  // Must come before env_ changes, because core() finds the old core through env_.
  if (Core* c = core()) disconnect(c, nullptr, this, nullptr);
  env_ = env;
  emit envChanged();
  connectSources();
}

void SidebarPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  emit modelChanged();
  connectSources();
}

// Called by each setter and on completion, in whatever order these come, and does nothing until
// the last of the three conditions holds. It can run again with the same sources, so it
// disconnects first; otherwise each signal would arrive twice.
void SidebarPresenter::connectSources() {
  Core* c = core();
  if (!complete_ || c == nullptr || !model_) return;
  installImageProviders(qmlEngine(this), env_);
  disconnect(c, nullptr, this, nullptr);
  disconnect(model_, nullptr, this, nullptr);
  connect(c, &Core::stateChanged, this, &SidebarPresenter::onStateChanged);
  connect(model_, &WindowModel::sidebarChanged, this, &SidebarPresenter::followSelection);
  rows_->setSelected(model_->sidebar());
  // With no key, placeCursor() puts the cursor on the selected row, or else on the first one that
  // can be selected. The selection must be set before the rebuild() that leads there.
  cursorKey_.clear();
  // Remembered here so that the next state change doesn't announce the same context a second time.
  seenContext_ = currentContext();
  rebuild();
  emit contextChanged();
  scheduleLoad();
}

// The core signals any change of its state; the context is announced only if it differs, and
// load() drops the request when nothing it depends on has changed.
void SidebarPresenter::onStateChanged() {
  const QString context = currentContext();
  if (context != seenContext_) {
    seenContext_ = context;
    emit contextChanged();
  }
  scheduleLoad();
}

// ---- loading ---------------------------------------------------------------

void SidebarPresenter::scheduleLoad() {
  // Several calls in one turn of the event loop lead to a single load. The flag is cleared before
  // load() runs, so that a request made during the load isn't lost. With this as the timer's
  // context, the call is dropped if the presenter is destroyed first.
  if (loadScheduled_) return;
  loadScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    loadScheduled_ = false;
    load();
  });
}

// Fetches the sidebar's counts, then the projects of each unfolded category. The key holds all
// that should cause a new fetch: the context, the core's revision and the set of unfolded
// categories.
void SidebarPresenter::load() {
  Core* c = core();
  if (c == nullptr) return;
  LoadKey key{currentContext(), c->state().revision, expanded_};
  if (lastKey_ == key) return;
  lastKey_ = key;
  const Generation::Ticket ticket = loads_.next();
  c->fetchSidebar(key.context, this, [this, ticket](Expected<std::optional<SidebarData>> r) {
    // A newer load has taken a ticket since, so this answer may belong to another context or fold
    // state and must not overwrite data_.
    if (!loads_.isCurrent(ticket)) return;
    // An error and an answer without data both leave an empty sidebar with just its fixed rows.
    data_ = r && r.value() ? *r.value() : SidebarData{};
    // While there are categories, one of them is always unfolded. Unfolding
    // one changes the load's key: this load ends here and a new one starts,
    // as it does for a category the user unfolds.
    const bool unfolded = expanded_.isEmpty() && data_.categories && !data_.categories->isEmpty();
    // This also applies when the user folds the last open category: expanded_ is then empty, the
    // key has changed, and the load that follows unfolds the first category again.
    if (unfolded) expanded_.insert(data_.categories->first().name);
    // Shows the new counts before the projects arrive; unfolded categories keep the projects of an
    // earlier load until then.
    rebuild();
    // The context picker's names come from data_, so they may have changed even though the chosen
    // context hasn't.
    emit contextChanged();
    if (unfolded) {
      scheduleLoad();
      return;
    }
    // A set has no fixed order; sorting makes the requests go out in the same order for the same
    // categories.
    QStringList names(expanded_.begin(), expanded_.end());
    std::sort(names.begin(), names.end());
    loadProjects(ticket, names, 0);
  });
}

// Asks for one category at a time, each answer starting the next request. With Errands and Work,
// index runs 0, 1 and then 2, where loadFinished is emitted; with no category unfolded that
// happens at once. A load overtaken by a newer one stops without emitting it.
void SidebarPresenter::loadProjects(Generation::Ticket ticket, QStringList names, int index) {
  Core* c = core();
  if (c == nullptr) return;
  if (index >= names.size()) {
    emit loadFinished();
    return;
  }
  const QString name = names.at(index);
  c->fetchProjects(name, currentContext(), kProjectsLimit, this,
                   [this, ticket, names, index, name](Expected<std::optional<QList<NameCount>>> r) {
                     if (!loads_.isCurrent(ticket)) return;
                     // A failed request is stored as an empty list, so one category's error
                     // doesn't keep the others from loading.
                     projects_.insert(name, r && r.value() ? *r.value() : QList<NameCount>());
                     rebuild();
                     loadProjects(ticket, names, index + 1);
                   });
}

// ---- rows --------------------------------------------------------------------

Placement SidebarPresenter::placementFor(const QString& category, const QString& project) const {
  Placement p;
  Core* c = core();
  const CoreSettings s = c != nullptr ? c->state().settings : CoreSettings{};
  // An empty context means that all contexts are shown, which is no place to put a task, so the
  // default context is used instead.
  p.context = s.context.isEmpty() ? s.defaultContext : s.context;
  p.category = category;
  p.project = project;
  return p;
}

// Makes every row anew from data_, projects_, expanded_ and showInboxTypes_ and leaves it to
// setRows() to find what changed. Each key must be unique and stay the same between calls: a
// duplicate forces a reset, and a changed key makes a row look new and loses the cursor's place.
void SidebarPresenter::rebuild() {
  QList<SidebarRow> out;
  // Gives 0 both before the first answer and for a kind the answer doesn't mention.
  auto count = [this](InboxType t) -> qint64 {
    if (!data_.inbox) return 0;
    return data_.inbox->value(inboxType::rawValue(t), 0);
  };
  auto header = [&out](const QString& key, const QString& title) {
    SidebarRow r;
    r.type = SidebarRow::Type::Header;
    r.key = key;
    r.title = title;
    out << r;
  };

  SidebarRow inbox;
  inbox.type = SidebarRow::Type::Inbox;
  inbox.key = QStringLiteral("inbox");
  inbox.title = inboxType::title(InboxType::All);
  inbox.symbol = kindSymbol(InboxType::All);
  inbox.tint = kAccent;
  inbox.badge = count(InboxType::All);
  inbox.accessibilityKey = QStringLiteral("sidebar.inbox");
  inbox.expandable = true;
  inbox.expanded = showInboxTypes_;
  inbox.item = SidebarItem::inbox(InboxType::All);
  out << inbox;
  if (showInboxTypes_) {
    for (InboxType t : inboxType::all()) {
      if (t == InboxType::All) continue;
      const qint64 n = count(t);
      // Kinds without tasks are left out, except Text, so an unfolded Inbox has at least one row
      // under it.
      if (n < 1 && t != InboxType::Text) continue;
      SidebarRow r;
      r.type = SidebarRow::Type::InboxKind;
      r.key = QStringLiteral("inbox.") + inboxType::rawValue(t);
      r.title = inboxType::title(t);
      r.symbol = kindSymbol(t);
      r.tint = kAccent;
      r.badge = n;
      r.depth = 1;
      r.item = SidebarItem::inbox(t);
      out << r;
    }
  }

  SidebarRow flagged;
  flagged.type = SidebarRow::Type::Flagged;
  flagged.key = QStringLiteral("flagged");
  flagged.title = tr("Flagged");
  flagged.symbol = QStringLiteral("flag");
  flagged.tint = QStringLiteral("orange");
  flagged.badge = data_.flagged;
  flagged.accessibilityKey = QStringLiteral("sidebar.flagged");
  flagged.item = SidebarItem::flagged();
  out << flagged;

  SidebarRow all;
  all.type = SidebarRow::Type::AllTasks;
  all.key = QStringLiteral("allTasks");
  all.title = tr("All Tasks");
  all.symbol = QStringLiteral("tray.2");
  all.tint = kAccent;
  all.accessibilityKey = QStringLiteral("sidebar.allTasks");
  all.item = SidebarItem::allTasks();
  out << all;

  // The Recent header appears only with rows below it, while the Categories header further down is
  // there even when there are none.
  if (data_.recent && !data_.recent->isEmpty()) {
    header(QStringLiteral("header.recent"), tr("Recent"));
    for (const RecentProject& p : *data_.recent) {
      SidebarRow r;
      r.type = SidebarRow::Type::Recent;
      // The prefix keeps this key apart from that of the same project's row under its category;
      // both rows can be in the list at once.
      r.key = QStringLiteral("recent:") + p.identity();
      r.title = shownText(p.project);
      r.secondary = shownText(p.category);
      r.symbol = QStringLiteral("list.bullet");
      // The item holds the names in full. Selecting, renaming and dropping must go by it, not by
      // the title, which is only for show.
      r.item = SidebarItem::project(p.category, p.project);
      r.acceptsTasks = true;
      r.taskPlacement = placementFor(p.category, p.project);
      out << r;
    }
  }

  header(QStringLiteral("header.categories"), tr("Categories"));
  if (data_.categories) {
    for (const NameCount& c : *data_.categories) {
      SidebarRow r;
      r.type = SidebarRow::Type::Category;
      r.key = QStringLiteral("category:") + c.name;
      r.title = shownText(c.name);
      r.symbol = QStringLiteral("folder");
      r.tint = kAccent;
      r.badge = c.open;
      r.expandable = true;
      r.expanded = expanded_.contains(c.name);
      r.item = SidebarItem::category(c.name);
      r.acceptsTasks = true;
      // No taskPlacement is set for a category; taskPlacement() works it out at the time of the
      // drop.
      out << r;
      if (!r.expanded) continue;
      auto it = projects_.constFind(c.name);
      // Unfolded but not answered for yet: the category shows as open, and its projects follow
      // when loadProjects() rebuilds.
      if (it == projects_.constEnd()) continue;
      for (const NameCount& p : *it) {
        SidebarRow pr;
        pr.type = SidebarRow::Type::Project;
        // The null character marks where the category ends. Without it, category "ab" with project
        // "c" and category "a" with project "bc" would share the key "project:abc".
        pr.key = QStringLiteral("project:") + c.name + QChar(u'\0') + p.name;
        pr.title = shownText(p.name);
        pr.symbol = QStringLiteral("list.bullet");
        pr.badge = p.open;
        pr.depth = 1;
        pr.item = SidebarItem::project(c.name, p.name);
        pr.acceptsTasks = true;
        pr.taskPlacement = placementFor(c.name, p.name);
        out << pr;
      }
    }
  }

  header(QStringLiteral("header.views"), tr("Views"));
  struct View {
    SidebarRow::Type type;
    const char* key;
    const char* title;
    const char* symbol;
    SidebarItem item;
  };
  const View views[] = {
      {SidebarRow::Type::Calendar, "calendar", QT_TR_NOOP("Calendar"), "calendar", SidebarItem::calendar()},
      {SidebarRow::Type::Map, "map", QT_TR_NOOP("Map"), "map", SidebarItem::map()},
      {SidebarRow::Type::Files, "files", QT_TR_NOOP("Files"), "photo.on.rectangle.angled", SidebarItem::files()},
  };
  for (const View& v : views) {
    SidebarRow r;
    r.type = v.type;
    r.key = QString::fromLatin1(v.key);
    // QT_TR_NOOP above only marks the titles for the translation files; the translation itself
    // happens here, at each rebuild.
    r.title = tr(v.title);
    r.symbol = QString::fromLatin1(v.symbol);
    r.tint = kAccent;
    r.accessibilityKey = QStringLiteral("sidebar.") + r.key;
    r.item = v.item;
    out << r;
  }
  rows_->setRows(out);
  // Must follow setRows(): the cursor's key may now be at another number, or gone.
  placeCursor();
}

// ---- the keyboard's cursor -----------------------------------------------------

namespace {

// The row of the item, or -1.
int rowOf(const SidebarRows& rows, const std::optional<SidebarItem>& item) {
  // Headers have no item, so they can't match one that is set. The first match wins: for a project
  // that is also listed under Recent, that is the Recent row, which stands higher.
  if (!item) return -1;
  for (int i = 0; i < rows.count(); ++i) {
    if (rows.row(i).item == item) return i;
  }
  return -1;
}

}  // namespace

void SidebarPresenter::followSelection() {
  const std::optional<SidebarItem> item = model_ ? model_->sidebar() : std::nullopt;
  rows_->setSelected(item);
  const int row = rowOf(*rows_, item);
  // If the selected item has no row, for example because its category is folded, the cursor's key
  // stays as it was.
  if (row >= 0) cursorKey_ = rows_->row(row).key;
  placeCursor();
}

// Derives cursorRow_ from cursorKey_, which is what holds the position. A cursor on row 5 moves to
// row 7 when two rows are inserted above it, and still means the same list.
void SidebarPresenter::placeCursor() {
  int row = rows_->indexOf(cursorKey_);
  if (row < 0 || !rows_->row(row).item) {
    // Its row is gone (folded away, deleted): the selected row, else the first.
    row = rowOf(*rows_, model_ ? model_->sidebar() : std::nullopt);
    for (int i = 0; row < 0 && i < rows_->count(); ++i) {
      if (rows_->row(i).item) row = i;
    }
    if (row >= 0) cursorKey_ = rows_->row(row).key;
  }
  // Only a new row number is announced, so rebuilds that leave the cursor in place cause no
  // signal.
  if (row == cursorRow_) return;
  cursorRow_ = row;
  emit cursorRowChanged();
}

void SidebarPresenter::setCursorKey(const QString& key) {
  // A key that is unknown or belongs to a header isn't kept: placeCursor() replaces it with that
  // of the selected or first selectable row.
  cursorKey_ = key;
  placeCursor();
}

// Moves by rows that can hold the cursor; headers don't count as steps. From All Tasks, a step of
// 1 passes the Recent header and lands on the first recent project. Near an end, a larger step
// stops at the last such row it found.
void SidebarPresenter::moveCursor(int step) {
  if (cursorRow_ < 0 || step == 0) return;
  const int direction = step > 0 ? 1 : -1;
  int row = cursorRow_;
  for (int i = cursorRow_ + direction, left = std::abs(step); left > 0 && i >= 0 && i < rows_->count(); i += direction) {
    if (!rows_->row(i).item) continue;  // a section's header
    row = i;
    --left;
  }
  setCursorKey(rows_->row(row).key);
}

// Returns whether anything was done, so that the caller can tell a key press that was used from
// one that wasn't.
bool SidebarPresenter::unfoldCursor(bool unfold) {
  if (cursorRow_ < 0) return false;
  // A copy, as toggle() rebuilds the rows.
  const SidebarRow r = rows_->row(cursorRow_);
  if (r.expandable && r.expanded != unfold) {
    toggle(cursorRow_);
    return true;
  }
  // What is left is a row that is already as asked or can't fold. Only folding from a nested row
  // goes on: on the second project of Errands, the first project has the same depth and is passed
  // by, and Errands, one level out, takes the cursor.
  if (unfold || r.depth == 0) return false;
  // Up to the row it is folded under: the nearest row above, one level out.
  for (int i = cursorRow_ - 1; i >= 0; --i) {
    if (rows_->row(i).depth < r.depth && rows_->row(i).item) {
      setCursorKey(rows_->row(i).key);
      return true;
    }
  }
  return false;
}

// ---- the context picker ----------------------------------------------------------

QString SidebarPresenter::currentContext() const {
  Core* c = core();
  return c != nullptr ? c->state().settings.context : QString();
}

QString SidebarPresenter::contextTitle() const {
  const QString context = currentContext();
  return context.isEmpty() ? allContextsTitle() : context;
}

QString SidebarPresenter::contextHelp() { return tr("Contexts separate areas of life, such as Work and Home."); }
QString SidebarPresenter::contextLabel() { return tr("Context"); }
QString SidebarPresenter::allContextsTitle() { return tr("All contexts"); }

QString SidebarPresenter::taskMimeType() { return QString::fromLatin1(taskTransfer::kMimeType); }

QStringList SidebarPresenter::contextNames() const { return data_.contexts.value_or(QStringList()); }

// Gives the place in contextNames(), -1 when all contexts are shown, or -2 when the current
// context isn't among the names, as before the first load.
int SidebarPresenter::checkedContext() const {
  const QString context = currentContext();
  if (context.isEmpty()) return -1;
  const qsizetype i = contextNames().indexOf(context);
  return i < 0 ? -2 : static_cast<int>(i);
}

QString SidebarPresenter::renameContextTitle() const {
  return tr("Rename \u201C%1\u201D\u2026").arg(currentContext());
}

void SidebarPresenter::chooseContext(const QString& name) {
  Core* c = core();
  if (c == nullptr) return;
  // Starts from all the current settings, since they are sent whole; only the context differs.
  CoreSettings copy = c->state().settings;
  copy.context = name;
  // Shown at once by every view keyed on the context, then sent whole;
  // choosing the current context again sends nothing.
  chooseSettings(c, copy);
}

void SidebarPresenter::chooseAllContexts() { chooseContext(QString()); }

// Does nothing while all contexts are shown, as there is then no single name to change.
void SidebarPresenter::renameCurrentContext() {
  const QString context = currentContext();
  if (model_ && !context.isEmpty()) model_->setRenaming(RenameTarget::forContext(context));
}

// ---- row actions -------------------------------------------------------------

void SidebarPresenter::select(int row) {
  if (!model_ || row < 0 || row >= rows_->count()) return;
  const SidebarRow& r = rows_->row(row);
  // Only the model is told. Its sidebarChanged signal comes back through followSelection(), which
  // marks the row and moves the cursor.
  if (r.item) model_->setSidebar(*r.item);
}

void SidebarPresenter::setExpanded(const QString& category, bool on) {
  const bool changed = on ? !expanded_.contains(category) : expanded_.contains(category);
  if (!changed) return;
  if (on) {
    expanded_.insert(category);
  } else {
    expanded_.remove(category);
  }
  // The fold shows at once, with the projects already known; folding doesn't drop them from
  // projects_. The load then fetches afresh, because expanded_ is part of its key.
  rebuild();
  scheduleLoad();
}

void SidebarPresenter::toggle(int row) {
  if (row < 0 || row >= rows_->count()) return;
  // Copied because the rebuild below changes the list the row lives in.
  const SidebarRow r = rows_->row(row);
  if (r.type == SidebarRow::Type::Inbox) {
    // Needs no load: the counts of all kinds came with data_.
    showInboxTypes_ = !showInboxTypes_;
    rebuild();
  } else if (r.type == SidebarRow::Type::Category) {
    setExpanded(r.item->categoryName(), !r.expanded);
  }
}

// Looks the row up by key, not by number, since the list may have been rebuilt while the menu was
// open. If the row is gone, the user is told through the core and the action ends. The row is
// returned as a copy.
std::optional<SidebarRow> SidebarPresenter::menuRow(const QString& key) const {
  const int row = rows_->indexOf(key);
  if (row >= 0) return rows_->row(row);
  if (Core* c = core()) c->setProblem(tr("That list no longer exists."));
  return std::nullopt;
}

void SidebarPresenter::newTaskIn(const QString& key) {
  if (!model_) return;
  const std::optional<SidebarRow> r = menuRow(key);
  if (!r || (r->type != SidebarRow::Type::Category && r->type != SidebarRow::Type::Project &&
             r->type != SidebarRow::Type::Recent)) {
    return;
  }
  // The list is selected first, so that the new task is begun with that list as the window's
  // selection.
  model_->setSidebar(*r->item);
  model_->newTask();
}

void SidebarPresenter::rename(const QString& key) {
  if (!model_) return;
  const std::optional<SidebarRow> found = menuRow(key);
  if (!found) return;
  const SidebarRow& r = *found;
  if (r.type == SidebarRow::Type::Category) {
    model_->setRenaming(RenameTarget::forCategory(r.item->categoryName()));
  } else if (r.type == SidebarRow::Type::Project || r.type == SidebarRow::Type::Recent) {
    model_->setRenaming(RenameTarget::forProject(r.item->categoryName(), r.item->projectName()));
  }
}

// ---- drops -------------------------------------------------------------------

bool SidebarPresenter::acceptsTasks(int row) const {
  // The bounds check comes first, so -1 and numbers from before a rebuild are simply refused.
  return row >= 0 && row < rows_->count() && rows_->row(row).acceptsTasks;
}

std::optional<Placement> SidebarPresenter::taskPlacement(int row) const {
  if (!acceptsTasks(row)) return std::nullopt;
  const SidebarRow& r = rows_->row(row);
  if (r.type == SidebarRow::Type::Category) {
    // A category row reads the settings when the drop happens.
    Core* c = core();
    // Dropping on the category Errands with the default project Groceries puts the tasks in
    // Errands, Groceries; the context follows the rule in placementFor().
    return placementFor(r.item->categoryName(), c != nullptr ? c->state().settings.defaultProject : QString());
  }
  return r.taskPlacement;
}

// Returns false, with nothing moved, when the row takes no tasks, there is no model or the
// payloads hold no task IDs.
bool SidebarPresenter::dropTasks(int row, const QStringList& payloads) {
  const std::optional<Placement> placement = taskPlacement(row);
  if (!placement || !model_) return false;
  QList<QByteArray> bytes;
  for (const QString& p : payloads) bytes << p.toUtf8();
  const QStringList ids = taskTransfer::joinIDs(bytes);
  if (ids.isEmpty()) return false;
  model_->moveTasks(ids, *placement);
  return true;
}

bool SidebarPresenter::dropFiles(int row, const QList<QUrl>& urls) {
  Core* c = core();
  // Takes any row with an item, Inbox and Calendar included, not just those that accept tasks. A
  // core that isn't null also means that env_ is set, which the call below relies on.
  if (c == nullptr || !model_ || row < 0 || row >= rows_->count() || !rows_->row(row).item) return false;
  const QStringList paths = localFilePaths(urls);
  if (paths.isEmpty()) return false;
  addTasksFromFiles(c, env_->location(), rows_->row(row).item, paths, model_->undoManager());
  return true;
}

}  // namespace nimbrel::ui
