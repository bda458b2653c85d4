#include "environment/network_monitor.h"

#include <QLoggingCategory>
#include <QNetworkInformation>
#include <QTimer>

namespace nimbrel::ui {

Q_LOGGING_CATEGORY(lcNetwork, "com.nimbrel.nimbrel.network")

void SystemNetworkMonitor::start() {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    // No backend (no NetworkManager, as in containers): nothing is reported,
    // and the core's own sync timer carries on.
    qCInfo(lcNetwork, "no network information backend; reconnection is not reported");
    return;
  }
  QNetworkInformation* info = QNetworkInformation::instance();
  connect(info, &QNetworkInformation::reachabilityChanged, this, &SystemNetworkMonitor::report);
  connect(info, &QNetworkInformation::transportMediumChanged, this, &SystemNetworkMonitor::report);
  QTimer::singleShot(0, this, &SystemNetworkMonitor::report);
}

void SystemNetworkMonitor::report() {
  QNetworkInformation* info = QNetworkInformation::instance();
  if (info == nullptr) return;
  // A network that reaches the local site or further is usable: the service
  // may well live there.
  const auto r = info->reachability();
  emit pathUpdated(r == QNetworkInformation::Reachability::Local || r == QNetworkInformation::Reachability::Site ||
                   r == QNetworkInformation::Reachability::Online);
}

}  // namespace nimbrel::ui
