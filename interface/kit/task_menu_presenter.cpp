#include "kit/task_menu_presenter.h"

#include <QSet>

#include <algorithm>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/links.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

TaskMenuPresenter::TaskMenuPresenter(QObject* parent)
    : QObject(parent), openURL_([](const QUrl& url) { return ui::openLink(url); }) {}

Core* TaskMenuPresenter::core() const { return model_ ? model_->core() : nullptr; }

void TaskMenuPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  model_ = model;
  emit modelChanged();
}

void TaskMenuPresenter::setIDs(const QStringList& ids) {
  if (ids == ids_) return;
  ids_ = ids;
  emit idsChanged();
}

void TaskMenuPresenter::refresh() {
  // The window's records count only when they are exactly the menu's tasks
  // (not those of the selection before, still loaded a moment after a click).
  QList<TaskItem> targets;
  if (model_ && model_->selection() == QSet<QString>(ids_.begin(), ids_.end()) && model_->selectedTasksAreCurrent()) {
    targets = model_->selectedTasks();
  }
  allDone_ = !targets.isEmpty() &&
             std::all_of(targets.begin(), targets.end(), [](const TaskItem& t) { return t.completionDate.isSet(); });
  allFlagged_ =
      !targets.isEmpty() && std::all_of(targets.begin(), targets.end(), [](const TaskItem& t) { return t.flagged; });
  link_.reset();
  if (targets.size() == 1) link_ = targets.first().linkURL();
  pasteEnabled_ = model_ && model_->canPaste();
  emit refreshed();
}

QString TaskMenuPresenter::completeTitle() const { return allDone_ ? tr("Mark as Not Done") : tr("Mark as Done"); }
QString TaskMenuPresenter::flagTitle() const { return allFlagged_ ? tr("Unflag") : tr("Flag"); }

QString TaskMenuPresenter::inboxTitle() const {
  Core* c = core();
  return c != nullptr ? c->state().settings.inboxCategory : QString();
}

QStringList TaskMenuPresenter::recentTitles() const {
  QStringList out;
  for (int i = 0; i < recent_.size() && i < kRecentShown; ++i) {
    out << tr("%1 \u203A %2").arg(recent_[i].category, recent_[i].project);
  }
  return out;
}

void TaskMenuPresenter::loadRecent() {
  Core* c = core();
  if (c == nullptr) return;
  const Generation::Ticket ticket = recentLoads_.next();
  // Each opening starts with no recent projects: the last opening's could
  // move the tasks somewhere the list no longer names.
  if (!recent_.isEmpty()) {
    recent_.clear();
    emit recentChanged();
  }
  // The context as it is: empty asks for every context.
  c->fetchSidebar(c->state().settings.context, this, [this, ticket](Expected<std::optional<SidebarData>> r) {
    if (!recentLoads_.isCurrent(ticket)) return;
    recent_ = r && r.value() && r.value()->recent ? *r.value()->recent : QList<RecentProject>();
    emit recentChanged();
  });
}

Placement TaskMenuPresenter::placement(const QString& category, const QString& project) const {
  Core* c = core();
  const CoreSettings s = c != nullptr ? c->state().settings : CoreSettings{};
  Placement p;
  p.context = s.context.isEmpty() ? s.defaultContext : s.context;
  p.category = category;
  p.project = project;
  return p;
}

void TaskMenuPresenter::complete() {
  if (model_) model_->setCompleted(ids_, !allDone_);
}

void TaskMenuPresenter::flag() {
  if (model_) model_->setFlagged(ids_, !allFlagged_);
}

void TaskMenuPresenter::openLink() {
  if (!model_ || !link_ || !openURL_) return;
  // The address worked out when the menu opened, while its task is still there.
  const QUrl link = *link_;
  auto open = openURL_;
  model_->withLiveTasks(ids_, [link, open](const QList<TaskItem>&) { open(link); });
}

void TaskMenuPresenter::copyOrCut(bool cut) {
  if (!model_) return;
  model_->setSelectionList(ids_);
  // The menu's own tasks, fetched: the window's loaded records may still be
  // those of the selection before.
  model_->copyTasks(ids_, cut);
}

void TaskMenuPresenter::cut() { copyOrCut(true); }
void TaskMenuPresenter::copy() { copyOrCut(false); }

void TaskMenuPresenter::paste() {
  if (model_) model_->pasteClipboard();
}

void TaskMenuPresenter::moveToInbox() {
  Core* c = core();
  if (c == nullptr || !model_) return;
  const CoreSettings& s = c->state().settings;
  model_->moveTasks(ids_, placement(s.inboxCategory, s.inboxTextProject));
}

void TaskMenuPresenter::moveToRecent(int index) {
  if (!model_ || index < 0 || index >= recent_.size() || index >= kRecentShown) return;
  model_->moveTasks(ids_, placement(recent_[index].category, recent_[index].project));
}

void TaskMenuPresenter::showMoveSheet() {
  if (!model_) return;
  model_->setSelectionList(ids_);
  model_->setShowMoveSheet(true);
}

void TaskMenuPresenter::deleteTasks() {
  if (!model_) return;
  model_->setSelectionList(ids_);
  model_->setConfirmDelete(true);
}

}  // namespace nimbrel::ui
