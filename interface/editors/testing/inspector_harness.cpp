#include "editors/testing/inspector_harness.h"

#include <QTest>

#include "client/core.h"
#include "environment/app_environment.h"
#include "inspector_presenter.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui::testing {

namespace {

// An ApplicationWindow, as the app's: a pop-up closing gives the focus back
// to what opened it, and the field it leaves takes what was typed.
const char kHarness[] = R"(
import QtQuick
import QtQuick.Controls
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel

ApplicationWindow {
    id: w
    required property AppEnvironment env
    required property WindowModel model
    visible: true
    color: "#f5f5f7"
    InspectorView {
        anchors.fill: parent
        env: w.env
        model: w.model
    }
}
)";

}  // namespace

InspectorHarness::InspectorHarness(AppEnvironment* env, int width, int height)
    : model_(std::make_unique<WindowModel>(env)) {
  model_->setUndoManager(&undo_);
  // The selected records follow the selection and the revision.
  WindowModel* m = model_.get();
  QObject::connect(m, &WindowModel::selectionChanged, m, [m] { m->refreshSelectedTasks(); });
  Core* core = env->core();
  QObject::connect(core, &Core::stateChanged, m, [this, m, core] {
    if (core->state().revision == revision_) return;
    revision_ = core->state().revision;
    m->refreshSelectedTasks();
  });
  root_ = showWindow(&engine_, kHarness,
                     {{QStringLiteral("env"), QVariant::fromValue(env)},
                      {QStringLiteral("model"), QVariant::fromValue(m)},
                      {QStringLiteral("width"), width},
                      {QStringLiteral("height"), height}});
  window_ = qobject_cast<QQuickWindow*>(root_.get());
}

InspectorHarness::~InspectorHarness() {
  // The views go before the model and the engine that made them.
  root_.reset();
}

InspectorPresenter* InspectorHarness::presenter() const {
  QQuickItem* view = item(QStringLiteral("inspectorView"));
  return view ? view->property("presenter").value<InspectorPresenter*>() : nullptr;
}

QQuickItem* InspectorHarness::item(const QString& name) const {
  return window_ ? findItem(window_->contentItem(), name) : nullptr;
}

QList<QQuickItem*> InspectorHarness::items(const QString& name) const {
  return window_ ? findItems(window_->contentItem(), name) : QList<QQuickItem*>();
}

bool InspectorHarness::shown(const QString& name) const {
  QQuickItem* i = item(name);
  return i != nullptr && i->isVisible();
}

void InspectorHarness::click(const QString& name) { clickItem(window_, scrollIntoView(item(name))); }

bool InspectorHarness::typeInto(const QString& name, const QString& text) {
  QQuickItem* i = scrollIntoView(item(name));
  if (i == nullptr) return false;
  i->forceActiveFocus();
  if (!spinUntil([&] { return i->hasActiveFocus(); })) return false;
  QTest::keyClick(window_, Qt::Key_End, Qt::ControlModifier);
  typeText(window_, text);
  return true;
}

bool InspectorHarness::screenshot(const QString& name) const { return saveScreenshot(window_, name); }

}  // namespace nimbrel::ui::testing
