#include "kit/testing/scene.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QQmlComponent>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <functional>

#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui::testing {

namespace {
// Longer than the controls' own animations (a switch's handle moves at
// 200 px/s over about 20 px).
constexpr int kSettleForPicture = 300;
// What a click waits for the window's pending polish, at most.
constexpr int kPolishWait = 2000;
}  // namespace

std::unique_ptr<QObject> showWindow(QQmlEngine* engine, const char* qml, const QVariantMap& properties) {
  engine->addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(engine);
  component.setData(qml, QUrl(QStringLiteral("file:///test_window.qml")));
  std::unique_ptr<QObject> root(component.createWithInitialProperties(properties));
  if (root == nullptr) {
    qWarning("%s", qUtf8Printable(component.errorString()));
    return nullptr;
  }
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) return root;
  window->requestActivate();
  if (!QTest::qWaitForWindowExposed(window)) qWarning("the test window was not exposed");
  QElapsedTimer t;
  t.start();
  while (!window->isActive() && t.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return root;
}

QQuickItem* findItem(QObject* root, const QString& name) {
  if (root == nullptr) return nullptr;
  // An item a Loader let go of keeps its QObject parent until its deferred
  // deletion, which a test's spinning does not run; out of the scene, it has
  // no parent item.
  for (QQuickItem* i : root->findChildren<QQuickItem*>(name)) {
    if (i->parentItem() != nullptr) return i;
  }
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = findItem(child, name)) return found;
    }
  }
  return nullptr;
}

QList<QQuickItem*> findItems(QQuickItem* root, const QString& name) {
  QList<QQuickItem*> found;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == name) found << child;
      walk(child);
    }
  };
  if (root != nullptr) walk(root);
  return found;
}

QPointF shownAt(QQuickWindow* window, QQuickItem* item, std::optional<QPointF> at) {
  // A change of layout (a row that appeared beside the item, as the
  // search's scopes do once a search starts) moves it only at the window's
  // next polish, which a busy machine may not have reached yet; a person
  // acts on what the window shows.
  if (QQuickTest::qIsPolishScheduled(window)) QQuickTest::qWaitForPolish(window, kPolishWait);
  return item->mapToScene(at.value_or(QPointF(item->width() / 2, item->height() / 2)));
}

void clickItem(QQuickWindow* window, QQuickItem* item, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
  if (item == nullptr || window == nullptr) return;
  QTest::mouseClick(window, button, modifiers, shownAt(window, item).toPoint());
}

void typeText(QQuickWindow* window, const QString& text) {
  for (QChar c : text) QTest::keyClick(window, c.toLatin1());
}

QQuickItem* scrollIntoView(QQuickItem* item) {
  for (QQuickItem* p = item ? item->parentItem() : nullptr; p != nullptr; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    auto* content = p->property("contentItem").value<QQuickItem*>();
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal bottom = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
    p->setProperty("contentY", std::clamp<qreal>(y - 60, 0, bottom));
    QCoreApplication::processEvents();
    break;
  }
  return item;
}

bool saveScreenshot(QQuickWindow* window, const QString& name) {
  const QString dir = qEnvironmentVariable("NIMBREL_SCREENSHOTS");
  if (dir.isEmpty() || window == nullptr) return true;
  // A control that just changed (a switch's handle, a disclosure's arrow)
  // may still be moving; the picture shows where it comes to rest.
  spinFor(kSettleForPicture);
  QDir().mkpath(dir);
  return window->grabWindow().save(dir + u'/' + name + QStringLiteral(".png"));
}

}  // namespace nimbrel::ui::testing
