// SettingsPresenter: the general and inbox panes of the settings window.
//
// Every field of the core's settings record shown there goes through one
// binding: reading gives the field in the published settings (so the panes
// follow a change made anywhere else); writing puts a copy with the new value
// into the published settings at once and sends it whole with
// "settings.update", or does nothing when the value is the one held. The
// core's answer replaces the record only while nothing newer was chosen.
// Text fields write when an edit is finished (Return or leaving the field),
// not at every keystroke: the core puts a default name into an emptied field,
// which would otherwise snap back while it is being retyped.
//
// Beside the record: attaching the location and showing tasks in the
// desktop's search go through AppEnvironment (which also starts or stops
// what they drive); opening at login is the autostart entry; the location
// note shows while attaching is on and the desktop denies the location.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <algorithm>
#include <memory>

#include "environment/autostart_entry.h"
#include "environment/app_environment.h"
#include "records/state.h"

namespace nimbrel::ui {

class SettingsPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // General: new tasks.
  Q_PROPERTY(QString defaultContext READ defaultContext WRITE setDefaultContext NOTIFY settingsChanged)
  Q_PROPERTY(QString defaultCategory READ defaultCategory WRITE setDefaultCategory NOTIFY settingsChanged)
  Q_PROPERTY(QString defaultProject READ defaultProject WRITE setDefaultProject NOTIFY settingsChanged)
  Q_PROPERTY(bool attachLocation READ attachLocation WRITE setAttachLocation NOTIFY settingsChanged)
  Q_PROPERTY(bool showsLocationNote READ showsLocationNote NOTIFY settingsChanged)
  // General: the sidebar.
  Q_PROPERTY(int recentProjectCount READ recentProjectCount WRITE setRecentProjectCount NOTIFY settingsChanged)
  Q_PROPERTY(QString recentProjectsLabel READ recentProjectsLabel NOTIFY settingsChanged)
  // General: the system.
  Q_PROPERTY(bool openAtLogin READ openAtLogin WRITE setOpenAtLogin NOTIFY openAtLoginChanged)
  Q_PROPERTY(bool indexInSpotlight READ indexInSpotlight WRITE setIndexInSpotlight NOTIFY settingsChanged)
  Q_PROPERTY(QStringList syncChoices READ syncChoices CONSTANT)
  // The choice that holds the stored interval; -1 when it is none of them.
  Q_PROPERTY(int syncChoice READ syncChoice WRITE setSyncChoice NOTIFY settingsChanged)
  // Inbox.
  Q_PROPERTY(QString inboxCategory READ inboxCategory WRITE setInboxCategory NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxTextProject READ inboxTextProject WRITE setInboxTextProject NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxLinksProject READ inboxLinksProject WRITE setInboxLinksProject NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxMediaProject READ inboxMediaProject WRITE setInboxMediaProject NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxEmailsProject READ inboxEmailsProject WRITE setInboxEmailsProject NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxFilesProject READ inboxFilesProject WRITE setInboxFilesProject NOTIFY settingsChanged)
  Q_PROPERTY(QString inboxEventsProject READ inboxEventsProject WRITE setInboxEventsProject NOTIFY settingsChanged)
  Q_PROPERTY(QString forwardingAddress READ forwardingAddress CONSTANT)

 public:
  static constexpr int kMaxRecentProjects = 20;
  // The "Sync every" choices, in seconds.
  static constexpr double kSyncIntervals[] = {30, 60, 300, 900};

  explicit SettingsPresenter(QObject* parent = nullptr);
  ~SettingsPresenter() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  QString defaultContext() const { return settings().defaultContext; }
  QString defaultCategory() const { return settings().defaultCategory; }
  QString defaultProject() const { return settings().defaultProject; }
  void setDefaultContext(const QString& v) { setText(&CoreSettings::defaultContext, v); }
  void setDefaultCategory(const QString& v) { setText(&CoreSettings::defaultCategory, v); }
  void setDefaultProject(const QString& v) { setText(&CoreSettings::defaultProject, v); }
  bool attachLocation() const { return settings().attachLocation; }
  void setAttachLocation(bool on);
  bool showsLocationNote() const;

  // What the spin box can show of the stored count: a count the core holds
  // from elsewhere (a settings file edited by hand) is never cast into an
  // int it does not fit.
  int recentProjectCount() const {
    return static_cast<int>(std::clamp<qint64>(settings().recentProjectCount, 0, kMaxRecentProjects));
  }
  // Kept to 0 … 20.
  void setRecentProjectCount(int count);
  QString recentProjectsLabel() const;

  bool openAtLogin() const;
  void setOpenAtLogin(bool on);
  bool indexInSpotlight() const { return settings().indexInSpotlight; }
  void setIndexInSpotlight(bool on);
  static QStringList syncChoices();
  int syncChoice() const;
  void setSyncChoice(int index);

  QString inboxCategory() const { return settings().inboxCategory; }
  QString inboxTextProject() const { return settings().inboxTextProject; }
  QString inboxLinksProject() const { return settings().inboxLinksProject; }
  QString inboxMediaProject() const { return settings().inboxMediaProject; }
  QString inboxEmailsProject() const { return settings().inboxEmailsProject; }
  QString inboxFilesProject() const { return settings().inboxFilesProject; }
  QString inboxEventsProject() const { return settings().inboxEventsProject; }
  void setInboxCategory(const QString& v) { setText(&CoreSettings::inboxCategory, v); }
  void setInboxTextProject(const QString& v) { setText(&CoreSettings::inboxTextProject, v); }
  void setInboxLinksProject(const QString& v) { setText(&CoreSettings::inboxLinksProject, v); }
  void setInboxMediaProject(const QString& v) { setText(&CoreSettings::inboxMediaProject, v); }
  void setInboxEmailsProject(const QString& v) { setText(&CoreSettings::inboxEmailsProject, v); }
  void setInboxFilesProject(const QString& v) { setText(&CoreSettings::inboxFilesProject, v); }
  void setInboxEventsProject(const QString& v) { setText(&CoreSettings::inboxEventsProject, v); }
  static QString forwardingAddress();

  // Reads what lives outside the core's record again (the autostart entry,
  // the location access): the window was shown.
  Q_INVOKABLE void refresh();

  // For tests: the autostart entry to drive.
  void setAutostart(std::unique_ptr<AutostartEntry> entry);

 signals:
  void envChanged();
  void settingsChanged();
  void openAtLoginChanged();

 private:
  CoreSettings settings() const;
  // The binding's write.
  void choose(const CoreSettings& copy);
  void setText(QString CoreSettings::*field, const QString& value);

  QPointer<AppEnvironment> env_;
  std::unique_ptr<AutostartEntry> autostart_;
  bool openAtLogin_ = false;
};

}  // namespace nimbrel::ui
