// UrlHandlers: which addresses the desktop can open, and opening them. The
// desktop's opener (xdg-open, which QDesktopServices starts) reports success
// as soon as it has started, whether or not any application takes the
// address, so a "geo:" address with no map application installed opens
// nothing and says nothing. The app therefore asks first whether a handler
// for the scheme is registered, and opens something else when none is.
//
// XdgUrlHandlers answers from the freedesktop.org MIME applications files:
// a scheme's handler is an application associated with the MIME type
// x-scheme-handler/<scheme>, by a default or an added association of a
// mimeapps.list (desktop-specific ones first, the user's before the
// system's) or by the MimeType key of its .desktop file, unless a removed
// association of higher precedence takes it away; the application must be
// installed (a .desktop file of that ID in an applications folder, not
// hidden, whose TryExec program exists). These are local files, read with a
// bound on their number and size, and only when they are regular files (a
// FIFO among them would block the open). Tests give their own folders, or a
// fake.
// Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace nimbrel::ui {

class UrlHandlers {
 public:
  virtual ~UrlHandlers() = default;
  // Whether an installed application takes addresses of this scheme.
  virtual bool canOpen(const QString& scheme) const = 0;
  // Hands the address to the desktop; false when that failed at once.
  virtual bool open(const QUrl& url) = 0;

  // The app's one instance: the desktop's, from the environment's folders.
  static UrlHandlers* desktop();
};

class XdgUrlHandlers : public UrlHandlers {
 public:
  // Where the MIME applications files are looked for, highest precedence
  // first: the configuration folders (XDG_CONFIG_HOME, then XDG_CONFIG_DIRS),
  // the data folders (XDG_DATA_HOME, then XDG_DATA_DIRS), and the desktops
  // of XDG_CURRENT_DESKTOP, whose own lists come first.
  struct Folders {
    QStringList config;
    QStringList data;
    QStringList desktops;
  };
  static Folders environmentFolders();

  explicit XdgUrlHandlers(Folders folders = environmentFolders());

  bool canOpen(const QString& scheme) const override;
  bool open(const QUrl& url) override;
  // The desktop file IDs of the installed applications associated with a
  // MIME type: the default first, when there is one.
  QStringList handlers(const QString& mimeType) const;

  // At most this many .desktop files are read, each of at most this size.
  static constexpr int kMaxDesktopFiles = 10000;
  static constexpr qint64 kMaxFileBytes = 256 * 1024;

 private:
  Folders folders_;
};

}  // namespace nimbrel::ui
