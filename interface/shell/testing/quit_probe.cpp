// The app as `nimbrel` runs it, which adds tasks and quits in the same turn
// of its event loop, while the core has not saved them yet. ui_quit_test
// runs it, then counts the tasks that reached the database.
//
// With NIMBREL_QUIT_PROBE=notes it instead opens a task in the inspector,
// types into its notes and is sent SIGTERM at once, long before the notes'
// pause would save them. With NIMBREL_QUIT_PROBE=settings it types into the
// settings window's "Default context" without Return and quits.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include "app_main.h"
#include "app_shell.h"
#include "app_windows.h"
#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/scene.h"
#include "windowmodel/window_model.h"

namespace {

using namespace nimbrel::ui;

void polling(QObject* owner, std::function<bool()> step) {
  auto* t = new QTimer(owner);
  t->callOnTimeout([t, step] {
    if (step()) t->stop();
  });
  t->start(5);
}

void typeNotesAndQuit(AppRun& run) {
  AppEnvironment* env = run.env;
  Core* core = env->core();
  QQmlEngine* engine = run.engine;
  polling(core, [core, env, engine] {
    if (!core->isReady()) return false;
    core->addTask(QStringLiteral("Quit while typing"),
                  Placement{QStringLiteral("General"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt},
                  TaskFields{}, nullptr, [core, env, engine](Expected<TaskAndAction> added) {
                    if (!added) return;
                    auto* model = new WindowModel(env, core);
                    QQmlComponent component(engine);
                    component.setData("import Nimbrel.Editors\nInspectorView {}", QUrl(QStringLiteral("file:///probe.qml")));
                    QObject* inspector = component.createWithInitialProperties(
                        {{QStringLiteral("env"), QVariant::fromValue(env)},
                         {QStringLiteral("model"), QVariant::fromValue(model)}});
                    if (inspector == nullptr) {
                      std::fprintf(stderr, "%s\n", qUtf8Printable(component.errorString()));
                      return;
                    }
                    inspector->setParent(core);
                    model->setSelection({added.value().task.id});
                    model->refreshSelectedTasks();
                    polling(core, [inspector] {
                      auto* presenter = inspector->property("presenter").value<QObject*>();
                      auto* editor = presenter ? presenter->property("editor").value<QObject*>() : nullptr;
                      if (editor == nullptr || !editor->property("ready").toBool()) return false;
                      editor->setProperty("focusField", QStringLiteral("notes"));
                      editor->setProperty("notes", QStringLiteral("typed just before quitting"));
                      std::printf("probe: notes typed\n");
                      std::fflush(stdout);
                      ::raise(SIGTERM);
                      return true;
                    });
                  });
    return true;
  });
}

void typeSettingAndQuit(AppRun& run) {
  Core* core = run.env->core();
  AppWindows* windows = run.shell->windows();
  polling(core, [core, windows] {
    if (!core->isReady()) return false;
    windows->openSettings();
    QQuickWindow* w = windows->settingsWindow();
    if (w == nullptr) return false;
    w->requestActivate();
    polling(core, [w] {
      QQuickItem* field =
          nimbrel::ui::testing::findItem(w->contentItem(), QStringLiteral("settings.defaultContext.field"));
      if (field == nullptr || QGuiApplication::focusWindow() != w) return false;
      field->forceActiveFocus();
      QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
      nimbrel::ui::testing::typeText(w, QStringLiteral("Typed before quitting"));
      std::printf("probe: setting typed as \"%s\"\n", qUtf8Printable(field->property("text").toString()));
      std::fflush(stdout);
      QCoreApplication::quit();
      return true;
    });
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kTasks = 200;
  AppSetup setup;
  setup.ready = [](AppRun& run) {
    if (qEnvironmentVariable("NIMBREL_QUIT_PROBE") == QLatin1String("notes")) {
      typeNotesAndQuit(run);
      return;
    }
    if (qEnvironmentVariable("NIMBREL_QUIT_PROBE") == QLatin1String("settings")) {
      typeSettingAndQuit(run);
      return;
    }
    Core* core = run.env->core();
    auto* wait = new QTimer(core);
    wait->callOnTimeout([core, wait] {
      if (!core->isReady() && !core->hasStartFailed()) return;
      wait->stop();
      const Placement inbox{QStringLiteral("General"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt};
      for (int i = 0; i < kTasks; ++i) {
        core->addTask(QStringLiteral("saved before quitting %1").arg(i), inbox, TaskFields{}, nullptr, [](auto) {});
      }
      std::printf("probe: %d tasks sent\n", kTasks);
      std::fflush(stdout);
      QCoreApplication::quit();
    });
    wait->start(5);
  };
  runApp(argc, argv, setup);
}
