// AppWindows: the app's windows and which of them the menus act on.
//
// Main windows (any number; each a "main-N" window showing the root view),
// the settings window ("settings") and the quick-add window ("quick-add")
// are made from the app's QML scenes on one engine. Each main window has an
// undo stack of its own; the Edit menu's Undo and Redo go through a
// QUndoGroup whose active stack is the focused main window's.
//
// The focused model: the WindowModel of the main window the user works in,
// published by the main window while it shows its main content (not the
// start-up or login screen). It follows the focus from window to window: a
// main window's focus publishes its model (or none while it has no main
// content), focus on another window of the app (settings, quick add, the
// tray panel) publishes none, and while the app has no focus at all the last
// one stands (as a key window stays key while its app is in the
// background). A closed window's model goes with it.
//
// The text target: when the focused main window's keyboard focus is in a
// text field, the Edit menu's commands act on the field (its own undo,
// cut, copy and paste) instead of the tasks. The focus that a menu or a
// dialog takes while open does not count. Undo and Redo go to the field only
// while it has something to undo or redo, and to the window's undo stack
// otherwise: right after a task is added from the new-task field, Ctrl+Z
// there undoes the addition. (A text field claims Ctrl+Z and Ctrl+Shift+Z
// for itself even with nothing to undo; a filter on the target lets the keys
// through to the Edit menu then.)
//
// Modal dialogs: while the focused window shows a modal dialog or sheet
// (the delete confirmation, a sheet, an alert, the settings' log-out
// question), the window behind it waits: AppCommands holds the window's
// commands, and the text target is only a field of the dialog that has the
// focus. Whether one shows is read from the popups the window's overlay
// holds, so that every modal popup counts, whoever opened it.
//
// Main thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUndoGroup>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "windowmodel/window_host.h"

class QQmlApplicationEngine;
class QQuickItem;
class QQuickWindow;
class QUndoStack;
class QWindow;

Q_MOC_INCLUDE("windowmodel/window_model.h")

namespace nimbrel::ui {

class AppCommands;
class AppEnvironment;
class AppUpdater;
class WindowModel;

class AppWindows : public WindowHost {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app's windows are made by the shell")
  Q_PROPERTY(nimbrel::ui::WindowModel* focusedModel READ focusedModel NOTIFY focusedModelChanged)

 public:
  AppWindows(AppEnvironment* env, QQmlApplicationEngine* engine, QObject* parent = nullptr);
  ~AppWindows() override;

  QQmlApplicationEngine* engine() const { return engine_; }
  // The commands the windows' menus and shortcuts show, and the updater;
  // set once by the shell.
  void setCommands(AppCommands* commands) { commands_ = commands; }
  void setUpdater(AppUpdater* updater) { updater_ = updater; }
  // What every scene of the app is made with: the environment, these
  // windows, the commands and the updater.
  QVariantMap sceneProperties();

  // A new main window, shown and activated; null when the scene failed to load.
  QQuickWindow* openMainWindow();
  // From now on, a main window opened while no other is there comes where
  // the last one was (its size and position, maximised or not: WindowPlace,
  // within the screens), and each main window's place is kept in file as it
  // closes, and by savePlace. Off until called (tests open their windows as
  // they come).
  void keepPlaceIn(const QString& file);
  // Keeps the place of the main window focused last (the app is quitting).
  void savePlace();
  // The first main window brought forward (restored when minimised) and
  // activated, or a new one.
  Q_INVOKABLE void raiseMainWindow();
  // The app launched again: its main window brought forward as above, or,
  // with none but the settings window showing, that one; a new main window
  // when neither is there.
  void raiseAppWindow();
  QList<QQuickWindow*> mainWindows() const;
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void openQuickAdd();
  // Loads the settings and quick-add windows hidden, those not loaded yet,
  // so that opening one later only shows it.
  void prepareWindows();
  // The same once the app is up: the core ready and the main windows shown
  // by then drawn with it, so that the start is not held up; one window per
  // turn of the event loop.
  void prepareWhenUp();
  QQuickWindow* settingsWindow() const;
  QQuickWindow* quickAddWindow() const;
  // Closes the window that has the focus (the last focused one of the app's).
  void closeFocusedWindow();
  // Saves what is typed and not yet saved in the settings window's fields
  // (the app is quitting).
  void commitPendingEdits();
  // The "About nimbrel" window ("about"): the app's name and version.
  void openAbout();
  QQuickWindow* aboutWindow() const;

  // Called by a main window: the model it publishes (null: it shows no main
  // content now). Gives the model the window's undo stack.
  void publishModel(QQuickWindow* window, WindowModel* model) override;
  // The main window's undo stack, made on first use.
  QUndoStack* undoStack(QQuickWindow* window);

  WindowModel* focusedModel() const;
  QQuickWindow* focusedMainWindow() const;
  QUndoGroup* undoGroup() { return &undoGroup_; }
  // The focused main window's text field or text area, when it has the focus.
  QQuickItem* textTarget() const;
  // Whether the text target has typing of its own to undo or redo.
  bool textCanUndo() const;
  bool textCanRedo() const;
  // Whether the focused window of the app shows a modal dialog or sheet.
  bool showsModal() const;

  // For tests: the window the focus rule treats as focused.
  void focusChanged(QWindow* window);

 signals:
  void focusedModelChanged();
  void textTargetChanged();
  // The text target's own undo or redo became possible or impossible.
  void textUndoChanged();
  void mainWindowsChanged();
  void showsModalChanged();

 private slots:
  // The popups of a window come and go: its overlay (made with the first
  // popup) takes them in and lets them go.
  void watchOverlay();
  void watchPopups();
  void checkModal();

 private:
  QQuickWindow* loadScene(const char* url, const QString& name);
  // The one settings or quick-add window, loaded unless it is already.
  void loadSettings();
  void loadQuickAdd();
  void track(QQuickWindow* window);
  void followPlace(QQuickWindow* window);
  void savePlace(QQuickWindow* window);
  void update();
  void onActiveFocusItem(QQuickWindow* window);
  void followText(QQuickItem* item);
  bool eventFilter(QObject* watched, QEvent* event) override;

  AppEnvironment* env_;
  AppCommands* commands_ = nullptr;
  AppUpdater* updater_ = nullptr;
  QQmlApplicationEngine* engine_;
  QList<QPointer<QQuickWindow>> mains_;
  QHash<QQuickWindow*, QPointer<WindowModel>> models_;
  QHash<QQuickWindow*, QPointer<QUndoStack>> stacks_;
  QHash<QQuickWindow*, QPointer<QQuickItem>> textTargets_;
  QPointer<QQuickItem> followedText_;  // the target whose undo state is followed
  QPointer<QQuickWindow> settings_;
  QPointer<QQuickWindow> about_;
  QPointer<QQuickWindow> quickAdd_;
  QPointer<QWindow> lastFocused_;
  QPointer<WindowModel> focusedModel_;
  QUndoGroup undoGroup_;
  int mainCount_ = 0;
  QString placeFile_;
  // Each main window's geometry the last time it was in its normal state.
  QHash<QQuickWindow*, QRect> normalGeometry_;
  bool showsModal_ = false;
};

}  // namespace nimbrel::ui
