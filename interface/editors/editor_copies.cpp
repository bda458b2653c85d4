#include "editor_copies.h"

namespace nimbrel::ui {

void EditorCopies::appear(const TaskItem& initial) {
  draft_ = initial;
  base_ = initial;
  stored_ = initial;
}

void EditorCopies::reload(const TaskItem& latest) {
  stored_ = latest;
  if (draft_ && base_) {
    draft_ = TaskItem::merge(*draft_, *base_, latest);
  } else {
    draft_ = latest;
  }
  base_ = latest;
}

void EditorCopies::acknowledge(const TaskItem& savedDraft, const TaskItem& savedBase) {
  if (base_) base_ = TaskItem::merge(savedDraft, savedBase, *base_);
}

std::optional<TaskItem> mergedForSave(const TaskItem& draft, const TaskItem& base, const TaskItem& latest) {
  TaskItem merged = TaskItem::merge(draft, base, latest);
  if (merged.hasSameContent(latest)) return std::nullopt;
  return merged;
}

}  // namespace nimbrel::ui
