/*
 * Holds the target and the typed name of a rename, derives the sheet's texts from them and sends
 * the request to the core. The target arrives as a map or as a RenameTarget, and both ways end in
 * setTarget; appeared then copies the current name into the field, so it has to run after the
 * target is set. rename moves the sidebar ahead of the reply and leaves the reply to a callback
 * that holds no pointer to this object.
 */
#include "rename_sheet_presenter.h"

#include <QUndoStack>

#include "client/core.h"

namespace nimbrel::ui {

namespace {

using Kind = RenameTarget::Kind;

// Indexed by RenameTarget::Kind cast to int, so the order has to match that enum. rename sends the
// same words to the core as the field, and setTargetMap compares against them.
const char* const kKinds[] = {"context", "category", "project"};

}  // namespace

RenameSheetPresenter::RenameSheetPresenter(QObject* parent) : QObject(parent) {}

Core* RenameSheetPresenter::core() const { return model_ ? model_->core() : nullptr; }

void RenameSheetPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  // Has to come before model_ changes, because core() reads model_: after the assignment the old
  // core would stay connected.
  if (Core* c = core()) disconnect(c, nullptr, this, nullptr);
  model_ = model;
  if (Core* c = core()) connect(c, &Core::stateChanged, this, &RenameSheetPresenter::explanationChanged);
  emit modelChanged();
  emit explanationChanged();
}

QVariantMap RenameSheetPresenter::targetMap() const {
  if (!target_) return {};
  return {{QStringLiteral("kind"), QString::fromLatin1(kKinds[static_cast<int>(target_->kind)])},
          {QStringLiteral("name"), target_->name},
          {QStringLiteral("project"), target_->project}};
}

void RenameSheetPresenter::setTargetMap(const QVariantMap& map) {
  const QString kind = map.value(QStringLiteral("kind")).toString();
  const QString name = map.value(QStringLiteral("name")).toString();
  if (kind == QLatin1String("context")) {
    setTarget(RenameTarget::forContext(name));
  } else if (kind == QLatin1String("category")) {
    setTarget(RenameTarget::forCategory(name));
  } else if (kind == QLatin1String("project")) {
    setTarget(RenameTarget::forProject(name, map.value(QStringLiteral("project")).toString()));
  } else {
    // Any other kind, a missing one included, clears the target, which empties the title and turns
    // canRename off.
    setTarget(std::nullopt);
  }
}

void RenameSheetPresenter::setTarget(const std::optional<RenameTarget>& target) {
  if (target == target_) return;
  target_ = target;
  emit targetChanged();
  emit explanationChanged();
  emit nameChanged();  // canRename compares with the current name
}

QString RenameSheetPresenter::currentName() const {
  if (!target_) return {};
  // For a project, name holds its category and project the name being changed.
  return target_->kind == Kind::Project ? target_->project : target_->name;
}

QString RenameSheetPresenter::title() const {
  if (!target_) return {};
  switch (target_->kind) {
    case Kind::Context: return tr("Rename Context");
    case Kind::Category: return tr("Rename Category");
    case Kind::Project: return tr("Rename Project");
  }
  return {};
}

QString RenameSheetPresenter::sidebarContext() const {
  Core* c = core();
  return c != nullptr ? c->state().settings.context : QString();
}

QString RenameSheetPresenter::explanation() const {
  if (!target_) return {};
  if (target_->kind == Kind::Context) return tr("Every task in this context moves to the new name.");
  const QString context = sidebarContext();
  if (context.isEmpty()) return tr("Renames it in every context.");
  return tr("Renames it in the %1 context only.").arg(context);
}

void RenameSheetPresenter::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
}

bool RenameSheetPresenter::canRename() const {
  const QString trimmed = name_.trimmed();
  // With the current name "Work", typing "Work " is no change, since the trimmed text is compared.
  return target_.has_value() && !trimmed.isEmpty() && trimmed != currentName();
}

void RenameSheetPresenter::appeared() { setName(currentName()); }

bool RenameSheetPresenter::rename() {
  Core* c = core();
  if (c == nullptr || !canRename()) return false;
  const RenameTarget target = *target_;
  const QString newName = name_.trimmed();
  const QString field = QString::fromLatin1(kKinds[static_cast<int>(target.kind)]);
  const std::optional<QString> category =
      target.kind == Kind::Project ? std::optional<QString>(target.name) : std::nullopt;
  // A context rename sends an empty context, whatever the sidebar has chosen.
  const QString context = target.kind == Kind::Context ? QString() : sidebarContext();

  // The sidebar follows at once; it goes back when the core refuses.
  std::optional<SidebarItem> before, after;
  // Only a sidebar showing exactly the renamed item follows. Renaming category "Work" to "Home"
  // while it is shown gives before = "Work" and after = "Home"; with anything else shown both stay
  // empty and the sidebar is not touched, now or on failure.
  const std::optional<SidebarItem>& shown = model_->sidebar();
  if (target.kind == Kind::Category && shown == SidebarItem::category(target.name)) {
    before = *shown;
    after = SidebarItem::category(newName);
  } else if (target.kind == Kind::Project && shown == SidebarItem::project(target.name, target.project)) {
    before = *shown;
    after = SidebarItem::project(target.name, newName);
  }
  if (after) model_->setSidebar(after);

  QPointer<WindowModel> model = model_;
  // Guarded pointers, since the window can go before the reply comes: the sidebar is then left
  // alone, and registerUndo gets a null stack if that is gone.
  QPointer<QUndoStack> undo = model_->undoManager();
  // The rename outlives the sheet: its reply is handled by the core's side.
  c->rename(field, category, currentName(), newName, context, c,
            [c, undo, model, before, after](Expected<CoreAction> r) {
              if (r) {
                c->registerUndo(r.value(), undo.data());
                return;
              }
              if (model && after && model->sidebar() == after) model->setSidebar(before);
              c->setProblem(r.error().description());
            });
  return true;
}

}  // namespace nimbrel::ui
