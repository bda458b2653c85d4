#include "testing/view_harness.h"

#include <QTest>

#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "sidebar_presenter.h"
#include "task_list_presenter.h"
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

MainWindowHarness::MainWindowHarness(AppEnvironment* env, int width, int height) {
  root_ = showWindow(&engine_, kHarness,
                     {{QStringLiteral("env"), QVariant::fromValue(env)},
                      {QStringLiteral("width"), width},
                      {QStringLiteral("height"), height}});
  window_ = qobject_cast<QQuickWindow*>(root_.get());
}

MainWindowHarness::~MainWindowHarness() {
  // Popups and views go before the engine that made them.
  root_.reset();
}

QObject* MainWindowHarness::object(const QString& name) const {
  return root_ ? root_->findChild<QObject*>(name) : nullptr;
}

QQuickItem* MainWindowHarness::item(const QString& name) const {
  if (window_ == nullptr) return nullptr;
  if (auto* i = qobject_cast<QQuickItem*>(object(name))) return i;
  // Items made later (delegates, popups' contents) hang under the scene.
  return findItem(window_->contentItem(), name);
}

QList<QQuickItem*> MainWindowHarness::items(const QString& name) const {
  return window_ != nullptr ? findItems(window_->contentItem(), name) : QList<QQuickItem*>();
}

QQuickItem* MainWindowHarness::itemIn(QObject* parent, const QString& name) { return findItem(parent, name); }

WindowModel* MainWindowHarness::model() const {
  QObject* main = object(QStringLiteral("mainWindow"));
  return main ? main->property("model").value<WindowModel*>() : nullptr;
}

TaskListPresenter* MainWindowHarness::list() const {
  QQuickItem* view = item(QStringLiteral("taskListView"));
  return view ? view->property("presenter").value<TaskListPresenter*>() : nullptr;
}

SidebarPresenter* MainWindowHarness::sidebar() const {
  QQuickItem* view = item(QStringLiteral("sidebarView"));
  return view ? view->property("presenter").value<SidebarPresenter*>() : nullptr;
}

void MainWindowHarness::click(QQuickItem* item, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
  clickItem(window_, item, button, modifiers);
}

bool MainWindowHarness::drop(QQuickItem* item, const QMimeData& data) {
  if (item == nullptr || window_ == nullptr) return false;
  const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
  QDragEnterEvent enter(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &enter);
  QDragMoveEvent move(p.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &move);
  QDropEvent dropEvent(p, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_, &dropEvent);
  return dropEvent.isAccepted();
}

bool MainWindowHarness::screenshot(const QString& name) const { return saveScreenshot(window_, name); }

}  // namespace nimbrel::ui::testing
