#include "export_sheet_presenter.h"

#include <QDir>

#include "client/core.h"
#include "file_reveal.h"
#include "kit/chosen_path.h"
#include "kit/file_dialog_places.h"

namespace nimbrel::ui {

ExportSheetPresenter::ExportSheetPresenter(QObject* parent) : QObject(parent) {
  now_ = [] { return QDateTime::currentDateTimeUtc(); };
  reveal_ = [](const QString& path) { revealInFileManager(path); };
}

void ExportSheetPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  env_ = env;
  emit envChanged();
}

QString ExportSheetPresenter::exportFileNameAt(const QDateTime& now) {
  return QStringLiteral("nimbrel-export-") + now.toUTC().date().toString(Qt::ISODate) + QStringLiteral(".zip");
}

QUrl ExportSheetPresenter::suggestedDestination() const {
  return QUrl::fromLocalFile(QDir(dialogFolder()).filePath(exportFileName()));
}

void ExportSheetPresenter::setState(const QString& text) {
  if (text == state_) return;
  state_ = text;
  emit stateChanged();
}

void ExportSheetPresenter::setWorking(bool on) {
  if (on == working_) return;
  working_ = on;
  emit workingChanged();
}

void ExportSheetPresenter::exportTo(const QUrl& destination) {
  if (!env_ || working_) return;
  // What the dialog answered: a file: URL, or a path typed into it.
  const std::optional<QString> path = chosenLocalPath(destination);
  if (!path) {
    // Said, and in place of any earlier result.
    setState(tr("Export failed: %1").arg(tr("that is not a place on this computer")));
    return;
  }
  setWorking(true);
  setState(tr("Preparing export…"));
  // Owned by the environment: closing the sheet does not stop it.
  auto* job = new ExportJob(env_->core(), *path, reveal_, env_);
  connect(job, &ExportJob::stateChanged, this, &ExportSheetPresenter::setState);
  connect(job, &ExportJob::finished, this, [this] { setWorking(false); });
  job->start();
}

}  // namespace nimbrel::ui
