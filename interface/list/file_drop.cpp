#include "file_drop.h"

#include <QFileInfo>

#include <memory>

#include "client/core.h"
#include "environment/platform_services.h"

namespace nimbrel::ui {

QStringList localFilePaths(const QList<QUrl>& urls) {
  QStringList out;
  for (const QUrl& url : urls) {
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) out << url.toLocalFile();
  }
  return out;
}

QString taskNameForFile(const QString& path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  const QString name = QFileInfo(p).fileName();
  return name.isEmpty() ? p : name;
}

namespace {

struct FileDropJob {
  QPointer<Core> core;
  LocationProvider* location = nullptr;
  QStringList paths;
  QPointer<QUndoStack> undo;
  Placement placement;
  std::function<void()> done;

  static void next(const std::shared_ptr<FileDropJob>& job, int index) {
    Core* core = job->core.data();
    if (core == nullptr || index >= job->paths.size()) {
      if (job->done) job->done();
      return;
    }
    const QString path = job->paths.at(index);
    TaskFields fields;
    if (core->state().settings.attachLocation && job->location != nullptr) {
      if (std::optional<LocationFix> fix = job->location->currentFix()) {
        fields.latitude = fix->latitude;
        fields.longitude = fix->longitude;
        fields.altitude = fix->altitude;
      }
    }
    core->addTask(taskNameForFile(path), job->placement, fields, core,
                  [job, index, path](Expected<TaskAndAction> r) {
                    Core* core = job->core.data();
                    if (core == nullptr) return;
                    if (!r) {
                      core->setProblem(r.error().description());
                      next(job, index + 1);
                      return;
                    }
                    core->registerUndo(r.value().action, job->undo.data());
                    core->addFiles({path}, r.value().task.id, job->undo.data(), [job, index] { next(job, index + 1); });
                  });
  }
};

}  // namespace

void addTasksFromFiles(Core* core, LocationProvider* location, const std::optional<SidebarItem>& item,
                       const QStringList& paths, QPointer<QUndoStack> undo, std::function<void()> done) {
  if (core == nullptr || paths.isEmpty()) {
    if (done) done();
    return;
  }
  auto job = std::make_shared<FileDropJob>();
  job->core = core;
  job->location = location;
  job->paths = paths;
  job->undo = std::move(undo);
  job->done = std::move(done);
  core->fetchPlacement(item, core, [job](Placement placement) {
    job->placement = std::move(placement);
    FileDropJob::next(job, 0);
  });
}

}  // namespace nimbrel::ui
