// The app's menu commands: one table of commands, each with its title,
// shortcut, enable rule and action, grouped into the menus File, Edit, Task,
// View and Help. Every main window renders the table as its menu bar, and the
// tray icon as its menu; both render the same Command objects, so a title or
// an enable rule is computed once, here.
//
// Commands that need a window act on the focused main window's WindowModel
// (AppWindows::focusedModel) and are disabled while there is none (another
// window of the app has the focus, or the main window shows the start-up or
// login screen). The view types and the screens work without a window too.
// While the focused window shows a modal dialog or sheet, the commands that
// act on the window or change data wait behind it (a field of the dialog
// keeps its own editing); those that open another window, the help and
// Quit stay.
// Shortcuts follow the desktop's habits: Ctrl where the Mac has ⌘, the
// Delete key for deleting. Menu titles carry their mnemonic (Alt+F opens
// File, Alt+V View …); the View menu reaches every screen and the sidebar's
// fixed lists, so each screen has a keyboard way back to a task list. While a text field has the keyboard focus, it
// keeps its own Ctrl+X, Ctrl+C and Ctrl+V, and the Edit menu acts on it; its
// Ctrl+Z and Shift+Ctrl+Z undo its typing while it has some, and the
// window's task actions after that ("Undo Typing", then "Undo Mark as
// Done").
//
// Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace nimbrel::ui {

class AppEnvironment;
class AppUpdater;
class AppWindows;
class WindowModel;

class Command : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("commands are made by AppCommands")
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // In Qt's portable form ("Ctrl+Return", "Shift+Ctrl+L", "Del"); empty for none.
  Q_PROPERTY(QString shortcut READ shortcut CONSTANT)
  // The shortcut as the menus show it, in the platform's words.
  Q_PROPERTY(QString shortcutText READ shortcutText CONSTANT)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool separator READ isSeparator CONSTANT)

 public:
  struct Spec {
    QString id;
    std::function<QString()> title;
    QString shortcut;
    std::function<bool()> enabled;
    std::function<void()> action;
  };

  Command(Spec spec, QObject* parent);
  static Command* separator(QObject* parent);

  QString id() const { return spec_.id; }
  QString title() const { return title_; }
  QString shortcut() const { return spec_.shortcut; }
  QString shortcutText() const;
  bool enabled() const { return enabled_; }
  bool isSeparator() const { return separator_; }

  // Runs the action, unless the command is disabled (its enable rule is
  // read again first).
  Q_INVOKABLE void trigger();
  // Recomputes the title and the enable rule; notifies when either changed.
  void refresh();

 signals:
  void changed();

 private:
  Spec spec_;
  QString title_;
  bool enabled_ = false;
  bool separator_ = false;
};

class CommandMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("menus are made by AppCommands")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QList<QObject*> entries READ entries CONSTANT)

 public:
  CommandMenu(QString title, QObject* parent) : QObject(parent), title_(std::move(title)) {}
  QString title() const { return title_; }
  QList<QObject*> entries() const { return entries_; }
  QList<Command*> commands() const;
  void add(Command* c) { entries_ << c; }

 private:
  QString title_;
  QList<QObject*> entries_;
};

class AppCommands : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app's commands are made by the shell")
  Q_PROPERTY(QList<QObject*> menus READ menus CONSTANT)
  // The app's version, as "About nimbrel" shows it.
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  // The service's web site, which the Help menu opens.
  static QUrl website();
  static QString version();
  // "Version 1.2.3".
  static QString versionText();

  AppCommands(AppEnvironment* env, AppWindows* windows, AppUpdater* updater, QObject* parent = nullptr);

  QList<QObject*> menus() const;
  QList<CommandMenu*> commandMenus() const { return menus_; }
  Q_INVOKABLE nimbrel::ui::Command* command(const QString& id) const;

  // How links are opened (default: the desktop's handler).
  void setURLOpener(std::function<void(const QUrl&)> open) { openURL_ = std::move(open); }
  // How the app quits (default: QCoreApplication::quit).
  void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }

  // Recomputes every title and enable rule.
  void refresh();

 private:
  WindowModel* model() const;
  bool loggedIn() const;
  // No modal dialog or sheet holds the focused window.
  bool unheld() const;
  void build();
  void followModel();
  void chooseViewType(const QString& raw);
  Command* add(CommandMenu* menu, Command::Spec spec);

  AppEnvironment* env_;
  AppWindows* windows_;
  AppUpdater* updater_;
  QList<CommandMenu*> menus_;
  QList<Command*> commands_;
  QPointer<WindowModel> followed_;
  std::function<void(const QUrl&)> openURL_;
  std::function<void()> quit_;
};

}  // namespace nimbrel::ui
