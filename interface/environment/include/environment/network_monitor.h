// Reports whether the network can be used, for the reconnection send.
//
// NetworkMonitor is the seam; SystemNetworkMonitor reads QNetworkInformation
// (NetworkManager on Linux). Every report counts, the first one after start
// included, and so does a change from one usable network to another.
#pragma once

#include <QObject>

namespace nimbrel::ui {

class NetworkMonitor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Starts reporting; the current path is reported once at the start.
  virtual void start() = 0;

 signals:
  // One report of the network path: whether it is usable now.
  void pathUpdated(bool usable);
};

class SystemNetworkMonitor final : public NetworkMonitor {
  Q_OBJECT
 public:
  using NetworkMonitor::NetworkMonitor;
  void start() override;

 private:
  void report();
};

}  // namespace nimbrel::ui
