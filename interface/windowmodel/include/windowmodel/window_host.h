// WindowHost: what a main window needs of the app that hosts it.
//
// A main window shows its content inside a window the app made; while it
// shows its main content it publishes its WindowModel there, so that the
// menus act on the window the user works in and the window's edits register
// on the undo stack the Edit menu drives. The app's windows implement it;
// a main window hosted by no app (a test's scene) gets none and keeps an
// undo stack of its own.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace nimbrel::ui {

class WindowModel;

class WindowHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a window host is the app's")

 public:
  using QObject::QObject;
  ~WindowHost() override;

  // The model window shows now (null: it shows no main content any more).
  // The host gives the model the window's undo stack.
  virtual void publishModel(QQuickWindow* window, WindowModel* model) = 0;
};

}  // namespace nimbrel::ui
