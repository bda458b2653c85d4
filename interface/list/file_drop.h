// Files dropped on a list: one new task per file, named after the file,
// placed where the list puts new tasks, each with its file attached. The
// sidebar's rows and the empty task list both take drops this way.
//
// One "placement" request for the whole drop, then for each file in order
// "task.add" and, once it succeeded, "files.add" with that file alone; each
// request waits for the one before, so the tasks are made in the order of
// the files. A file whose task cannot be made is skipped after its error
// went into Core.problem; the others are still added. The job runs to its
// end even when the view that started it is gone. Main thread only.
#pragma once

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUndoStack>
#include <QUrl>

#include <functional>
#include <optional>

#include "records/lists.h"

namespace nimbrel::ui {

class Core;
class LocationProvider;

// The local paths of the file addresses among urls, in their order; web
// links and other addresses are left out.
QStringList localFilePaths(const QList<QUrl>& urls);

// The name a task made from a file takes: the path's last element.
QString taskNameForFile(const QString& path);

// Adds the files as tasks of item's list (see above). The position of a
// recent fix goes with each new task while the "attachLocation" setting is
// on, both read when that file's turn comes. done runs after the last file.
void addTasksFromFiles(Core* core, LocationProvider* location, const std::optional<SidebarItem>& item,
                       const QStringList& paths, QPointer<QUndoStack> undo, std::function<void()> done = {});

}  // namespace nimbrel::ui
