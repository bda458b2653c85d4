// AppUpdater: the app's software updates.
//
// On Linux the app is updated by the system's package manager, not by
// itself, so there is no updater to drive: a check can never start
// (canCheckForUpdates stays false and "Check for Updates…" stays disabled),
// automatic checks read as on and writing them changes nothing, and a check
// asked for only brings the app forward. `unavailableNote` is the sentence
// the interface shows where it would offer a check. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace nimbrel::ui {

class AppUpdater : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app's updater is made at launch")
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
  Q_PROPERTY(QString unavailableNote READ unavailableNote CONSTANT)

 public:
  explicit AppUpdater(QObject* parent = nullptr);

  bool canCheckForUpdates() const { return false; }
  bool automaticallyChecksForUpdates() const { return true; }
  void setAutomaticallyChecksForUpdates(bool) {}
  QString unavailableNote() const;

  // Brings the app forward; no check can start.
  Q_INVOKABLE void checkForUpdates();
  // How the app is brought forward (set by the shell).
  void setActivate(std::function<void()> activate) { activate_ = std::move(activate); }

 signals:
  void canCheckForUpdatesChanged();
  void automaticallyChecksForUpdatesChanged();

 private:
  std::function<void()> activate_;
};

}  // namespace nimbrel::ui
