// A main window on screen for view tests (offscreen, or under Xvfb for
// pictures): the real MainWindow QML with every screen it hosts, and ways to
// find its items, click them, drop things on them and wait for them to be
// drawn. A program that uses it loads the QML module of the window (QML
// window in its nimbrel_ui_test). Main thread only.
#pragma once

#include <QMimeData>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <memory>
#include <optional>

namespace nimbrel::ui {
class AppEnvironment;
class WindowModel;
}  // namespace nimbrel::ui

namespace nimbrel::ui::testing {

class WindowHarness {
 public:
  explicit WindowHarness(AppEnvironment* env, int width = 1180, int height = 760);
  virtual ~WindowHarness();

  bool ok() const { return window_ != nullptr; }
  QQuickWindow* window() const { return window_; }

  // The object of that objectName under the window (items, menus, menu
  // items), or null.
  QObject* object(const QString& name) const;
  QQuickItem* item(const QString& name) const;
  // The item of that name inside another item.
  static QQuickItem* itemIn(QObject* parent, const QString& name);
  // Every item of that name under the window (the rows of a list share one).
  QList<QQuickItem*> items(const QString& name) const;

  WindowModel* model() const;

  // Clicks the middle of item.
  void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // Double-clicks item at a point of its own (its middle when none).
  void doubleClick(QQuickItem* item, std::optional<QPointF> at = std::nullopt);
  // Drags data over the middle of item (or a point of its own) and drops it
  // there; whether the drop was taken.
  bool drop(QQuickItem* item, const QMimeData& data, std::optional<QPointF> at = std::nullopt);
  // Drags data over a point of item without dropping it; dragLeave() then
  // takes the drag out of the window.
  void dragOver(QQuickItem* item, const QMimeData& data, QPointF at);
  void dragLeave();
  // Runs the event loop until the window has drawn a frame, so that layouts
  // have placed what changed; false when none came within the time-out.
  bool waitForFrame();
  // Saves the window as <name>.png into $NIMBREL_SCREENSHOTS when that is
  // set; true when nothing was asked or the picture was saved.
  bool screenshot(const QString& name) const;

 private:
  QQmlEngine engine_;
  std::unique_ptr<QObject> root_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace nimbrel::ui::testing
