#include "environment/updater.h"

namespace nimbrel::ui {

AppUpdater::AppUpdater(QObject* parent) : QObject(parent) {}

QString AppUpdater::unavailableNote() const {
  return tr("Updates to nimbrel come from your system's package manager.");
}

void AppUpdater::checkForUpdates() {
  if (activate_) activate_();
}

}  // namespace nimbrel::ui
