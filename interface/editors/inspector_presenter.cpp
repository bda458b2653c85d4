#include "inspector_presenter.h"

#include "environment/app_environment.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

// ---- BulkSummary ---------------------------------------------------------------

void BulkSummary::setModel(WindowModel* model) {
  if (model_ == model) return;
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  if (model_) {
    connect(model_, &WindowModel::selectionChanged, this, &BulkSummary::changed);
    connect(model_, &WindowModel::selectedTasksChanged, this, &BulkSummary::changed);
  }
  emit changed();
}

QString BulkSummary::headline() const { return tr("%n task(s) selected", nullptr, model_ ? model_->selectionCount() : 0); }

QString BulkSummary::completeLabel() const {
  const QList<TaskItem> tasks = model_ ? model_->selectedTasks() : QList<TaskItem>();
  const bool all = std::all_of(tasks.begin(), tasks.end(), [](const TaskItem& t) { return t.isCompleted(); });
  return all ? tr("Mark All as Not Done") : tr("Mark All as Done");
}

QString BulkSummary::flagLabel() const {
  const QList<TaskItem> tasks = model_ ? model_->selectedTasks() : QList<TaskItem>();
  const bool all = std::all_of(tasks.begin(), tasks.end(), [](const TaskItem& t) { return t.flagged; });
  return all ? tr("Unflag All") : tr("Flag All");
}

QVariantList BulkSummary::rows() const {
  QVariantList out;
  if (!model_) return out;
  const QList<TaskItem>& tasks = model_->selectedTasks();
  for (int i = 0; i < tasks.size() && i < kShownRows; ++i) {
    out.append(QVariantMap{{QStringLiteral("name"), shownText(tasks[i].name)},
                           {QStringLiteral("completed"), tasks[i].isCompleted()}});
  }
  return out;
}

QString BulkSummary::moreText() const {
  const qsizetype n = model_ ? model_->selectedTasks().size() : 0;
  return n > kShownRows ? tr("and %n more", nullptr, static_cast<int>(n - kShownRows)) : QString();
}

void BulkSummary::toggleCompleted() {
  // The selection as it is at the click; nothing before any record of it
  // has loaded.
  if (model_) model_->toggleCompletedSelection();
}

void BulkSummary::toggleFlagged() {
  if (model_) model_->toggleFlaggedSelection();
}

void BulkSummary::moveTasks() {
  if (model_) model_->setShowMoveSheet(true);
}

void BulkSummary::deleteTasks() {
  if (model_) model_->setConfirmDelete(true);
}

// ---- InspectorPresenter ------------------------------------------------------------

InspectorPresenter::InspectorPresenter(QObject* parent) : QObject(parent), bulk_(new BulkSummary(this)) {}

InspectorPresenter::~InspectorPresenter() {
  // Leaving saves; nobody is told, the view goes with this object.
  if (editor_ != nullptr) editor_->disappear();
}

void InspectorPresenter::classBegin() { installImageProviders(qmlEngine(this), nullptr); }

void InspectorPresenter::setModel(WindowModel* model) {
  if (model_ == model) return;
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  bulk_->setModel(model);
  if (model_) {
    connect(model_, &WindowModel::selectionChanged, this, &InspectorPresenter::update);
    connect(model_, &WindowModel::selectedTasksChanged, this, &InspectorPresenter::update);
    // The window goes: its editor saves first.
    connect(model_, &QObject::destroyed, this, &InspectorPresenter::dropEditor);
  }
  emit modelChanged();
  update();
}

void InspectorPresenter::update() {
  Content next = Empty;
  const TaskItem* record = nullptr;
  if (model_) {
    const int ids = model_->selectionCount();
    if (ids == 1 && !model_->selectedTasks().isEmpty() && model_->core() != nullptr) {
      next = Editor;
      record = &model_->selectedTasks().first();
    } else if (ids >= 2) {
      next = Bulk;
    }
  }
  if (next != Editor) {
    dropEditor();
  } else if (editor_ == nullptr || editor_->taskID() != record->id) {
    dropEditor();
    editor_ = new TaskEditor(*record, model_, model_->core(), services_, this);
    editor_->appear();
    emit editorChanged();
  }
  if (next != content_) {
    content_ = next;
    emit contentChanged();
  }
}

void InspectorPresenter::dropEditor() {
  if (editor_ == nullptr) return;
  TaskEditor* old = std::exchange(editor_, nullptr);
  old->disappear();
  emit editorChanged();
  old->deleteLater();
}

}  // namespace nimbrel::ui
