// On the 100,000-task fixture, the inspector on screen:
//
//   ui.editor.open    from selecting a task to the first frame that paints its
//                     editor with the task's values, beside "tasks.get" alone
//                     (the typed request that loads one task, same run);
//   ui.editor.commit  from saving a changed name to the core's answer that
//                     it is stored (the save fetches the newest copy, merges
//                     and sends "task.update"), beside "task.update" alone.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUndoStack>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app_start.h"
#include "benchkit.h"
#include "client/core.h"
#include "editors/task_saves.h"
#include "environment/app_environment.h"
#include "frames.h"
#include "windowmodel/window_model.h"

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::spin;
using nimbrel::bench::untilNextFrame;

const int kSamples = nimbrel::bench::Pick(40, 1);
const int kWarm = nimbrel::bench::Pick(5, 0);

QQuickItem* find(QQuickItem* root, const char* name) {
  if (root == nullptr) return nullptr;
  if (auto* i = root->findChild<QQuickItem*>(QString::fromLatin1(name))) return i;
  for (QQuickItem* c : root->childItems()) {
    if (c->objectName() == QLatin1String(name)) return c;
    if (QQuickItem* f = find(c, name)) return f;
  }
  return nullptr;
}

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// Lets a save's aftermath pass before the next sample: the core publishes
// its new revision within 100 ms, and the views reload the task.
void settle() {
  spin([] { return false; }, 150);
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::UseOffscreenQuick();
  QGuiApplication app(argc, argv);
  const std::unique_ptr<ui::AppEnvironment> env =
      nimbrel::bench::StartOnFixture(nimbrel::bench::FixtureHome("ui-editor"));
  ui::Core* core = env->core();

  // Tasks of the fixture to open, events among them.
  ui::TaskQuery q;
  q.list = ui::ListSpec{"all", std::nullopt, std::nullopt, std::nullopt};
  q.view = QStringLiteral("all");
  q.limit = 2 * kSamples + 1;
  QList<ui::TaskItem> tasks;
  bool listed = false;
  core->listTasks(q, nullptr, [&](auto r) {
    if (r && r.value()) tasks = r.value()->tasks;
    listed = true;
  });
  spin([&] { return listed; }, 30000);
  if (tasks.size() < 2 * kSamples + 1) {
    std::fprintf(stderr, "the fixture has too few tasks\n");
    return 1;
  }

  // The inspector in a window, with a window model whose records follow the
  // selection as a main window's do.
  ui::WindowModel model(env.get());
  QUndoStack undo;
  model.setUndoManager(&undo);
  QObject::connect(&model, &ui::WindowModel::selectionChanged, &model, [&] { model.refreshSelectedTasks(); });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Nimbrel.Editors\nimport Nimbrel.Environment\nimport Nimbrel.WindowModel\n"
                    "Window { id: w; width: 420; height: 760; visible: true\n"
                    "required property AppEnvironment env\nrequired property WindowModel model\n"
                    "property alias inspector: view\n"
                    "InspectorView { id: view; anchors.fill: parent; env: w.env; model: w.model } }",
                    QUrl(QStringLiteral("file:///editor_bench.qml")));
  std::unique_ptr<QObject> root(component.createWithInitialProperties(
      {{QStringLiteral("env"), QVariant::fromValue(env.get())}, {QStringLiteral("model"), QVariant::fromValue(&model)}}));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(component.errorString()));
    return 1;
  }
  auto* view = root->property("inspector").value<QQuickItem*>();
  untilNextFrame(window);
  auto* presenter = view->property("presenter").value<QObject*>();
  auto editorOf = [&]() -> QObject* { return presenter->property("editor").value<QObject*>(); };

  // ui.editor.open: alternating between two tasks, so each sample makes a
  // new editor.
  std::vector<double> open;
  for (int i = 0; i < 2 * kSamples; ++i) {
    const ui::TaskItem& t = tasks[i];
    QElapsedTimer timer;
    timer.start();
    model.setSelectionList({t.id});
    // The editor holds the task's values, then the next frame paints them.
    const bool shown = spin(
                           [&] {
                             QObject* e = editorOf();
                             QQuickItem* name = find(view, "nameField");
                             return e != nullptr && e->property("taskID").toString() == t.id && name != nullptr &&
                                    name->isVisible() && name->property("text").toString() == t.name;
                           },
                           5000) &&
                       untilNextFrame(window) < 2000;
    if (!shown) {
      std::fprintf(stderr, "the editor of %s was not painted\n", qUtf8Printable(t.id));
      return 1;
    }
    if (i >= 2 * kSamples - kSamples) open.push_back(ms(timer));  // the first ones warm up
  }

  // ui.editor.commit: the open editor's name, changed and saved.
  ui::TaskSaves* saves = ui::TaskSaves::of(core);
  std::vector<double> commit;
  for (int i = 0; i < kSamples + kWarm; ++i) {
    QObject* e = editorOf();
    e->setProperty("name", QStringLiteral("Renamed %1").arg(i));
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(e, "commit");
    if (!spin([&] { return !saves->busy(); }, 5000)) {
      std::fprintf(stderr, "the save did not end\n");
      return 1;
    }
    if (i >= kWarm) commit.push_back(ms(timer));
    settle();
  }

  // The anchors, measured alike: one "tasks.get", one "task.update".
  const ui::TaskItem anchorTask = tasks[2 * kSamples];
  std::vector<double> get, update;
  for (int i = 0; i < kSamples + kWarm; ++i) {
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    core->fetchTask(anchorTask.id, nullptr, [&](std::optional<ui::TaskItem>) { done = true; });
    spin([&] { return done; }, 5000);
    if (i >= kWarm) get.push_back(ms(timer));
  }
  for (int i = 0; i < kSamples + kWarm; ++i) {
    ui::TaskItem changed = anchorTask;
    changed.name = QStringLiteral("Anchor %1").arg(i);
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    core->updateTask(changed, nullptr, [&] { done = true; });
    spin([&] { return done; }, 5000);
    if (i >= kWarm) update.push_back(ms(timer));
    settle();
  }

  std::printf("ui.editor.open p95: %.2f ms, ui.editor.commit p95: %.2f ms\n", Percentile(open, 95),
              Percentile(commit, 95));
  Record({"ui.editor.open", "ms", Percentile(open, 50), "tasks.get alone (same run)", Percentile(get, 50)});
  Record({"ui.editor.commit", "ms", Percentile(commit, 50), "task.update alone (same run)", Percentile(update, 50)});
  std::fflush(nullptr);
  std::quick_exit(0);
}
