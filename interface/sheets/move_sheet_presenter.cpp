/*
 * Holds the context, category and project a move will use, and offers choices for them. load()
 * asks for suggestions and contexts, then prefills the fields from a task or the settings, while
 * the choose and type methods record what the user set so that the prefill leaves it alone. A
 * changed category refreshes the project suggestions as well, because they are asked for within
 * that category. move() hands the fields and the current tasks() to the window model.
 */
#include "move_sheet_presenter.h"

#include "client/core.h"

namespace nimbrel::ui {

MoveSheetPresenter::MoveSheetPresenter(QObject* parent) : QObject(parent) {}

// Null without a model, so a non-null result also tells callers that model_ is set.
Core* MoveSheetPresenter::core() const { return model_ ? model_->core() : nullptr; }

void MoveSheetPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  if (model_) {
    disconnect(model_, nullptr, this, nullptr);
    // core() still goes through the old model here, so this has to happen before model_ is
    // replaced.
    if (Core* c = core()) disconnect(c, nullptr, this, nullptr);
  }
  model_ = model;
  if (model_) {
    connect(model_, &WindowModel::selectionChanged, this, &MoveSheetPresenter::titleChanged);
    connect(model_, &WindowModel::moveTargetsChanged, this, &MoveSheetPresenter::titleChanged);
    // The title counts tasks(), which switches between move targets and selection with this flag.
    connect(model_, &WindowModel::showMoveSheetChanged, this, &MoveSheetPresenter::titleChanged);
    // The settings' default context is the only option while no contexts are loaded, so a state
    // change can alter the list.
    if (Core* c = core()) connect(c, &Core::stateChanged, this, &MoveSheetPresenter::contextOptionsChanged);
  }
  emit modelChanged();
  emit titleChanged();
  emit contextOptionsChanged();
}

QString MoveSheetPresenter::titleFor(int count) {
  // %n becomes the count and also picks the translation's plural form; untranslated, 3 gives "Move
  // 3 task(s)".
  return tr("Move %n task(s)", nullptr, count);
}

QStringList MoveSheetPresenter::tasks() const {
  if (!model_) return {};
  // While the window shows the sheet, the tasks it was raised for.
  return model_->showMoveSheet() ? model_->moveTargets() : model_->selectionList();
}

QString MoveSheetPresenter::title() const { return titleFor(static_cast<int>(tasks().size())); }

void MoveSheetPresenter::chooseContext(const QString& name) {
  // Marked before the comparison: choosing the value already shown is still a choice, which load()
  // must not overwrite.
  contextTouched_ = true;
  if (name == context_) return;
  context_ = name;
  emit fieldsChanged();
  emit contextOptionsChanged();
}

void MoveSheetPresenter::typeCategory(const QString& text) {
  // Emptying the field counts as typing too, so a late prefill does not put text back.
  categoryTouched_ = true;
  if (text == category_) return;
  category_ = text;
  emit fieldsChanged();
  loadCategorySuggestions();
  loadProjectSuggestions();
}

void MoveSheetPresenter::typeProject(const QString& text) {
  projectTouched_ = true;
  if (text == project_) return;
  project_ = text;
  emit fieldsChanged();
  loadProjectSuggestions();
}

// Fills the fields without marking them as touched, so a prefill is never taken for the user's
// choice.
void MoveSheetPresenter::setFields(const QString& context, const QString& category, const QString& project) {
  // Compared before the members are overwritten. If only the category changes, say from A to B,
  // both suggestion lists reload, though the project text is the same.
  const bool categoryChanged = category != category_;
  if (context == context_ && !categoryChanged && project == project_) return;
  const bool projectChanged = categoryChanged || project != project_;
  context_ = context;
  category_ = category;
  project_ = project;
  emit fieldsChanged();
  emit contextOptionsChanged();
  if (categoryChanged) loadCategorySuggestions();
  if (projectChanged) loadProjectSuggestions();
}

QStringList MoveSheetPresenter::contextOptions() const {
  QStringList options = contexts_;
  if (options.isEmpty()) {
    Core* c = core();
    options << (c != nullptr ? c->state().settings.defaultContext : CoreSettings().defaultContext);
  }
  // A context outside the loaded list is added so that it can be shown: with "work" loaded and
  // "home" set, the options are "work", "home".
  if (!context_.isEmpty() && !options.contains(context_)) options << context_;
  return options;
}

// Text made only of blanks counts as empty. The context is not required.
bool MoveSheetPresenter::canMove() const { return !category_.trimmed().isEmpty() && !project_.trimmed().isEmpty(); }

void MoveSheetPresenter::load() {
  Core* c = core();
  if (c == nullptr) return;
  loadCategorySuggestions();
  loadProjectSuggestions();
  c->fetchSidebar(QString(), this, [this, c](Expected<std::optional<SidebarData>> r) {
    QStringList contexts;
    // A failed or empty answer leaves no contexts, and contextOptions() then falls back to the
    // default one.
    if (r && r.value() && r.value()->contexts) contexts = *r.value()->contexts;
    if (contexts != contexts_) {
      contexts_ = contexts;
      emit contextOptionsChanged();
    }
    // The first loaded record of the sheet's tasks (not one of a selection
    // before them), else the settings; only where the user has not chosen
    // or typed anything yet.
    const CoreSettings& s = c->state().settings;
    QString context = s.context.isEmpty() ? s.defaultContext : s.context;
    QString category = s.defaultCategory;
    QString project = s.defaultProject;
    if (model_) {
      for (const TaskItem& t : model_->selectedTasks()) {
        // With a and b loaded but only b to be moved, a is skipped and b fills the fields.
        if (!tasks().contains(t.id)) continue;
        context = t.context;
        category = t.category;
        project = t.project;
        break;
      }
    }
    // The flags are read when the answer arrives, so what the user typed during the fetch is kept,
    // field by field.
    setFields(contextTouched_ ? context_ : context, categoryTouched_ ? category_ : category,
              projectTouched_ ? project_ : project);
  });
}

void MoveSheetPresenter::loadCategorySuggestions() {
  Core* c = core();
  if (c == nullptr) return;
  // Each answer is shown as it comes: with fast typing, the last one to come.
  c->fetchSuggestions(QStringLiteral("category"), category_, QString(), this,
                      [this](Expected<std::optional<QStringList>> r) {
                        // A failed answer clears the list, so suggestions for an earlier text do
                        // not stay.
                        const QStringList names = r && r.value() ? *r.value() : QStringList();
                        if (names == categorySuggestions_) return;
                        categorySuggestions_ = names;
                        emit suggestionsChanged();
                      });
}

void MoveSheetPresenter::loadProjectSuggestions() {
  Core* c = core();
  if (c == nullptr) return;
  // Passes the category along with the typed text, which is why a new category has to call this
  // again.
  c->fetchSuggestions(QStringLiteral("project"), project_, category_, this,
                      [this](Expected<std::optional<QStringList>> r) {
                        const QStringList names = r && r.value() ? *r.value() : QStringList();
                        if (names == projectSuggestions_) return;
                        projectSuggestions_ = names;
                        emit suggestionsChanged();
                      });
}

void MoveSheetPresenter::move() {
  Core* c = core();
  // Checked here as well, so a call made while a field is blank does nothing.
  if (c == nullptr || !canMove()) return;
  // The tasks selected when the sheet opened; the window moves those still
  // there (the sheet closes meanwhile) and tells of any gone.
  const Placement placement{context_, category_, project_, std::nullopt};
  model_->moveTasksTo(tasks(), placement, false);
}

}  // namespace nimbrel::ui
