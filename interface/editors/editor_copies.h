// EditorCopies: the three copies of a task that its editor keeps.
//
//   draft   the working copy the form edits, keystroke by keystroke;
//   base    the stored copy the draft was last based on;
//   stored  the newest stored copy the editor has fetched.
//
// The draft's changes are the fields in which it differs from base. A save
// merges just those into the newest stored copy (TaskSaves folds the changes
// of every editor with a save waiting; mergedForSave does it for one), so an
// edit made meanwhile elsewhere (another window, a sync) to another field is
// kept.
// When a newer stored copy arrives, the draft is rebased on it: a field the
// user has not touched follows the stored copy, a field the user changed
// keeps the user's value until it is saved.
//
// draft and base are present together or not at all; before the editor has
// appeared all three are absent.
#pragma once

#include <optional>

#include "records/task_item.h"

namespace nimbrel::ui {

class EditorCopies {
 public:
  bool isReady() const { return draft_.has_value(); }

  // The editor appears: all three become initial.
  void appear(const TaskItem& initial);
  // A newer stored copy has been fetched: stored becomes latest and the
  // draft is rebased on it.
  void reload(const TaskItem& latest);
  // A save of these copies has been stored: base takes the fields it wrote,
  // so the draft no longer holds them as its own changes. Without this, an
  // undo (or an edit elsewhere) of those fields that the editor learns of
  // before it sees its own save would be taken for the user's change and
  // saved over again.
  void acknowledge(const TaskItem& savedDraft, const TaskItem& savedBase);

  const std::optional<TaskItem>& draft() const { return draft_; }
  const std::optional<TaskItem>& base() const { return base_; }
  const std::optional<TaskItem>& stored() const { return stored_; }
  // What the toggles and the footer show: stored when present, else the draft.
  const std::optional<TaskItem>& shown() const { return stored_ ? stored_ : draft_; }

  // The form's edits. REQUIRES: isReady().
  TaskItem& editDraft() { return *draft_; }

 private:
  std::optional<TaskItem> draft_;
  std::optional<TaskItem> base_;
  std::optional<TaskItem> stored_;
};

// What a save sends for the draft's changes since base, given the newest
// stored copy: latest with those changes merged in, or nothing when that
// would store what latest already holds (same content, times aside).
std::optional<TaskItem> mergedForSave(const TaskItem& draft, const TaskItem& base, const TaskItem& latest);

}  // namespace nimbrel::ui
