// The inspector on screen for the editors' view tests (offscreen, or under
// Xvfb for pictures): InspectorView in a window of its own with a window
// model, whose selected records follow the selection and the published
// revision as a main window has them loaded, and an undo stack. Main thread
// only.
#pragma once

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUndoStack>

#include <memory>

namespace nimbrel::ui {
class AppEnvironment;
class InspectorPresenter;
class WindowModel;
}  // namespace nimbrel::ui

namespace nimbrel::ui::testing {

class InspectorHarness {
 public:
  explicit InspectorHarness(AppEnvironment* env, int width = 420, int height = 760);
  ~InspectorHarness();

  bool ok() const { return window_ != nullptr; }
  QQuickWindow* window() const { return window_; }
  WindowModel* model() const { return model_.get(); }
  InspectorPresenter* presenter() const;
  QUndoStack* undo() { return &undo_; }

  QQuickItem* item(const QString& name) const;
  QList<QQuickItem*> items(const QString& name) const;
  bool shown(const QString& name) const;
  // Brings the item into view and clicks it.
  void click(const QString& name);
  // Focuses the field, puts the cursor at its end and types.
  bool typeInto(const QString& name, const QString& text);
  bool screenshot(const QString& name) const;

 private:
  QQmlEngine engine_;
  QUndoStack undo_;
  std::unique_ptr<WindowModel> model_;
  std::unique_ptr<QObject> root_;
  QQuickWindow* window_ = nullptr;
  qint64 revision_ = -1;
};

}  // namespace nimbrel::ui::testing
