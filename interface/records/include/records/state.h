// The published application state as the interface holds it: CoreState
// with the account state (AuthState), the sync status (SyncStatus) and the
// user's settings (CoreSettings).
//
// The state is read leniently key by key: a key that is missing, null or
// unreadable takes its default, and never fails the state. The three nested
// records are read strictly (their always-present keys required); one that
// fails inside the state is replaced whole by its defaults.
#pragma once

#include <QString>

#include <optional>

#include "records/json.h"

namespace nimbrel::ui {

struct AuthState {
  bool loggedIn = false;
  QString email;
  QString step = QStringLiteral("email");  // "email" or "code"
  std::optional<QString> codeEmail;
  bool working = false;
  std::optional<QString> error;
  std::optional<QString> lastEmail;

  // The error is the core's word that the session kept in the keyring could
  // not be read because the keyring stayed locked (its unlock prompt
  // cancelled or left unanswered): the session is not lost.
  bool keyringLocked() const {
    return error == QStringLiteral("Your keyring stayed locked, so nimbrel couldn't open your saved session.");
  }

  friend bool operator==(const AuthState&, const AuthState&) = default;
};

struct SyncStatus {
  QString state = QStringLiteral("idle");  // "idle", "syncing", "offline", "failed"
  std::optional<QString> message;
  double lastSyncedAt = 0;     // seconds since 1970; 0 while none is known
  std::optional<QString> uploading;
  double uploadPercent = -1;   // a fraction 0..1 while a file uploads, else -1
  std::optional<QString> storageFull;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

struct CoreSettings {
  QString defaultContext = QStringLiteral("General");
  QString defaultCategory = QStringLiteral("Inbox");
  QString defaultProject = QStringLiteral("Inbox");
  QString inboxCategory = QStringLiteral("Inbox");
  QString inboxTextProject = QStringLiteral("Inbox");
  QString inboxLinksProject = QStringLiteral("Links");
  QString inboxMediaProject = QStringLiteral("Media");
  QString inboxEmailsProject = QStringLiteral("Emails");
  QString inboxFilesProject = QStringLiteral("Files");
  QString inboxEventsProject = QStringLiteral("Events");
  bool attachLocation = true;
  bool indexInSpotlight = true;
  double syncInterval = 60;
  qint64 recentProjectCount = 8;
  QString sortOrder = QStringLiteral("manual");
  QString viewType = QStringLiteral("open");
  QString context;  // the sidebar's current context; empty for all

  friend bool operator==(const CoreSettings&, const CoreSettings&) = default;
};

struct CoreState {
  bool ready = false;
  qint64 revision = 0;
  AuthState auth;
  SyncStatus sync;
  qint64 pending = 0;
  qint64 problems = 0;
  CoreSettings settings;
  bool demo = false;
  std::optional<QString> dataAccount;
  bool wiping = false;
  std::optional<QString> notice;
  qint64 noticeID = 0;

  friend bool operator==(const CoreState&, const CoreState&) = default;
};

void read(const Json& j, AuthState& out);     // strict
void read(const Json& j, SyncStatus& out);    // strict
void read(const Json& j, CoreSettings& out);  // strict: all 17 keys
void read(const Json& j, CoreState& out);     // lenient per key
Json toJson(const AuthState& a);
Json toJson(const SyncStatus& s);
Json toJson(const CoreSettings& s);  // all 17 keys

}  // namespace nimbrel::ui
