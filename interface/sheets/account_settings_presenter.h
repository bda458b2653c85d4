// AccountSettingsPresenter: the account pane of the settings window. Signed
// in, it shows the address, the changes waiting to upload and the last sync;
// the calendar (CalDAV) details with the password the core fetches from the
// service ("calendarPassword": each time the pane shows while none is held),
// masked until "Show" and copied whole by "Copy"; logging out after a
// confirmation that counts the changes it would lose ("logout"); and deleting
// the account once "DELETE" is typed ("deleteAccount").
//
// A password that could not be fetched, a log-out and a deletion that failed
// each say why; nothing spins for ever. While signed out nothing is asked.
// A log-out can take as long as the service's answer (a minute when it has
// fallen silent): until the core answers, the pane says it is under way and
// "Log Out…" takes no second click.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "environment/app_environment.h"

namespace nimbrel::ui {

class AccountSettingsPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY accountChanged)
  Q_PROPERTY(QString email READ email NOTIFY accountChanged)
  Q_PROPERTY(QString pendingText READ pendingText NOTIFY accountChanged)
  // Empty before the first sync.
  Q_PROPERTY(QString lastSynced READ lastSynced NOTIFY accountChanged)
  Q_PROPERTY(QString server READ server CONSTANT)
  // The password row: waiting, failed (with why), or held.
  Q_PROPERTY(bool passwordWaiting READ passwordWaiting NOTIFY passwordChanged)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordChanged)
  Q_PROPERTY(bool hasPassword READ hasPassword NOTIFY passwordChanged)
  // The password, or twelve bullets while it is not revealed.
  Q_PROPERTY(QString passwordShown READ passwordShown NOTIFY passwordChanged)
  Q_PROPERTY(bool revealPassword READ revealPassword WRITE setRevealPassword NOTIFY passwordChanged)
  Q_PROPERTY(QString logoutMessage READ logoutMessage NOTIFY accountChanged)
  Q_PROPERTY(QString logoutError READ logoutError NOTIFY logoutErrorChanged)
  Q_PROPERTY(bool loggingOut READ loggingOut NOTIFY loggingOutChanged)
  // "Logging out…" while the log-out is under way, else empty.
  Q_PROPERTY(QString logoutStatus READ logoutStatus NOTIFY loggingOutChanged)
  Q_PROPERTY(QString deleteText READ deleteText WRITE setDeleteText NOTIFY deleteChanged)
  Q_PROPERTY(bool canDelete READ canDelete NOTIFY deleteChanged)
  Q_PROPERTY(bool deleting READ deleting NOTIFY deleteChanged)
  Q_PROPERTY(QString deleteError READ deleteError NOTIFY deleteChanged)

 public:
  static constexpr const char* kDeleteWord = "DELETE";

  explicit AccountSettingsPresenter(QObject* parent = nullptr);

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  bool loggedIn() const;
  QString email() const;
  QString pendingText() const;
  QString lastSynced() const;
  static QString server();
  bool passwordWaiting() const { return !password_ && !passwordError_; }
  QString passwordError() const { return passwordError_.value_or(QString()); }
  bool hasPassword() const { return password_.has_value(); }
  QString passwordShown() const;
  bool revealPassword() const { return reveal_; }
  void setRevealPassword(bool on);
  // "Your tasks stay on the server. …" with nothing waiting, else how many
  // changes would be lost.
  static QString logoutMessageFor(qint64 pending);
  QString logoutMessage() const;
  QString logoutError() const { return logoutError_.value_or(QString()); }
  bool loggingOut() const { return loggingOut_; }
  QString logoutStatus() const;
  QString deleteText() const { return deleteText_; }
  void setDeleteText(const QString& text);
  bool canDelete() const { return deleteText_ == QLatin1String(kDeleteWord) && !deleting_; }
  bool deleting() const { return deleting_; }
  QString deleteError() const { return deleteError_.value_or(QString()); }

  // The pane came into view: fetch the password unless one is held.
  Q_INVOKABLE void appeared();
  // "Copy": the real password, as plain text.
  Q_INVOKABLE void copyPassword();
  // "Log Out" in the confirmation; nothing while one is under way.
  Q_INVOKABLE void logOut();
  // "Delete Account" in the sheet.
  Q_INVOKABLE void deleteAccount();
  // "Cancel" in the sheet: the typed word goes; a shown error stays.
  Q_INVOKABLE void cancelDelete();

  // For tests: the zone and locale of the last sync's time.
  void setTimeZone(const QByteArray& zoneID) { zone_ = zoneID; }

 signals:
  void envChanged();
  void accountChanged();
  void passwordChanged();
  void logoutErrorChanged();
  void loggingOutChanged();
  void deleteChanged();
  // The account is deleted: the sheet closes.
  void deleted();

 private:
  QPointer<AppEnvironment> env_;
  QString account_;  // whose password is held
  std::optional<QString> password_;
  std::optional<QString> passwordError_;
  bool fetching_ = false;
  bool reveal_ = false;
  std::optional<QString> logoutError_;
  bool loggingOut_ = false;
  QString deleteText_;
  bool deleting_ = false;
  std::optional<QString> deleteError_;
  QByteArray zone_;
};

}  // namespace nimbrel::ui
