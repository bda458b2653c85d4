/*
 * Hands one chosen archive to the core and turns the answer into a line of text. working_ spans
 * the time from fileChosen() to the core's callback and blocks a second import meanwhile.
 */
#include "import_sheet_presenter.h"

#include <QFileInfo>

#include <optional>

#include "client/core.h"
#include "kit/chosen_path.h"

namespace nimbrel::ui {

ImportSheetPresenter::ImportSheetPresenter(QObject* parent) : QObject(parent) {}

void ImportSheetPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  env_ = env;
  emit envChanged();
}

void ImportSheetPresenter::setState(const QString& text) {
  if (text == state_) return;
  state_ = text;
  emit stateChanged();
}

void ImportSheetPresenter::setWorking(bool on) {
  if (on == working_) return;
  working_ = on;
  emit workingChanged();
}

void ImportSheetPresenter::fileChosen(const QUrl& file) {
  if (!env_ || working_) return;
  // A file: URL or a typed absolute path; nothing else is a file here.
  const std::optional<QString> chosen = chosenLocalPath(file);
  if (!chosen) return;
  const QString path = *chosen;
  // Set before the core is called, so that the callback's false comes last whenever it runs.
  setWorking(true);
  setState(tr("Uploading %1…").arg(QFileInfo(path).fileName()));
  env_->core()->importArchive(path, this, [this](Expected<void> r) {
    setState(r ? tr("Import finished. Your tasks will appear after the next sync.")
               : tr("Import failed: %1").arg(r.error().description()));
    // Cleared after the text, so a listener to workingChanged already reads the outcome.
    setWorking(false);
  });
}

}  // namespace nimbrel::ui
