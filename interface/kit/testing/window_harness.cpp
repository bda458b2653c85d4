#include "kit/testing/window_harness.h"

#include <QDir>
#include <QTest>

#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui::testing {

namespace {

const char kHarness[] = R"(
import QtQuick
import Nimbrel.Environment
import Nimbrel.Window

Window {
    id: w
    required property AppEnvironment env
    visible: true
    color: "white"
    MainWindow {
        anchors.fill: parent
        env: w.env
    }
}
)";

}  // namespace

WindowHarness::WindowHarness(AppEnvironment* env, int width, int height) {
  root_ = showWindow(&engine_, kHarness,
                     {{QStringLiteral("env"), QVariant::fromValue(env)},
                      {QStringLiteral("width"), width},
                      {QStringLiteral("height"), height}});
  window_ = qobject_cast<QQuickWindow*>(root_.get());
}

WindowHarness::~WindowHarness() {
  // Popups and views go before the engine that made them.
  root_.reset();
}

QObject* WindowHarness::object(const QString& name) const {
  return root_ ? root_->findChild<QObject*>(name) : nullptr;
}

QQuickItem* WindowHarness::item(const QString& name) const {
  if (window_ == nullptr) return nullptr;
  // Only an item of the scene (findItem leaves out one a Loader let go of);
  // items made later (delegates, popups' contents) hang under the scene too.
  if (auto* i = qobject_cast<QQuickItem*>(object(name)); i != nullptr && i->window() == window_) return i;
  return findItem(window_->contentItem(), name);
}

QList<QQuickItem*> WindowHarness::items(const QString& name) const {
  return window_ != nullptr ? findItems(window_->contentItem(), name) : QList<QQuickItem*>{};
}

QQuickItem* WindowHarness::itemIn(QObject* parent, const QString& name) { return findItem(parent, name); }

WindowModel* WindowHarness::model() const {
  QObject* main = object(QStringLiteral("mainWindow"));
  return main ? main->property("model").value<WindowModel*>() : nullptr;
}

void WindowHarness::click(QQuickItem* item, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
  clickItem(window_, item, button, modifiers);
}

void WindowHarness::doubleClick(QQuickItem* item, std::optional<QPointF> at) {
  if (item == nullptr || window_ == nullptr) return;
  const QPointF p = shownAt(window_, item, at);
  QTest::mouseDClick(window_, Qt::LeftButton, Qt::NoModifier, p.toPoint());
}

bool WindowHarness::drop(QQuickItem* item, const QMimeData& data, std::optional<QPointF> at) {
  if (item == nullptr || window_ == nullptr) return false;
  const QPointF p = shownAt(window_, item, at);
  const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
  QDragEnterEvent enter(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &enter);
  QDragMoveEvent move(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &move);
  QDropEvent dropEvent(p, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &dropEvent);
  return dropEvent.isAccepted();
}

void WindowHarness::dragOver(QQuickItem* item, const QMimeData& data, QPointF at) {
  if (item == nullptr || window_ == nullptr) return;
  const QPointF p = shownAt(window_, item, at);
  const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
  QDragEnterEvent enter(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &enter);
  QDragMoveEvent move(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &move);
}

void WindowHarness::dragLeave() {
  if (window_ == nullptr) return;
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(window_, &leave);
}

bool WindowHarness::waitForFrame() {
  if (window_ == nullptr) return false;
  bool swapped = false;
  const QMetaObject::Connection c = QObject::connect(window_, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  window_->update();
  const bool ok = spinUntil([&] { return swapped; });
  QObject::disconnect(c);
  return ok;
}

bool WindowHarness::screenshot(const QString& name) const { return saveScreenshot(window_, name); }

}  // namespace nimbrel::ui::testing
