#include "shell/app_main.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

#include "client/core_link.h"
#include "shell/app_environment.h"

namespace nimbrel::ui {

void leaveProcess(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

bool loadMainScene(QQmlApplicationEngine& engine, AppEnvironment* env) {
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.setInitialProperties({{QStringLiteral("env"), QVariant::fromValue(env)}});
  engine.load(QUrl(QStringLiteral("qrc:/Nimbrel/shell/Main.qml")));
  return !engine.rootObjects().isEmpty();
}

void runApp(int argc, char** argv, const AppSetup& setup) {
  // Made on the heap and never deleted, as everything below: see leaveProcess.
  auto* app = new QApplication(argc, argv);
  QApplication::setApplicationName(QStringLiteral("nimbrel"));
  QApplication::setApplicationDisplayName(QStringLiteral("nimbrel"));
  QApplication::setDesktopFileName(QStringLiteral("nimbrel"));
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) QQuickStyle::setStyle(QStringLiteral("Fusion"));

  std::shared_ptr<Bridge> bridge = setup.bridge ? setup.bridge : std::make_shared<CoreLink>();
  auto* env = setup.options ? new AppEnvironment(std::move(bridge), *setup.options) : new AppEnvironment(std::move(bridge));
  env->setNetworkMonitor(std::make_unique<SystemNetworkMonitor>());
  // The core starts first: it opens its database and configures itself on
  // its own threads while the main scene loads.
  env->start();
  QCoreApplication::processEvents();
  auto* engine = new QQmlApplicationEngine;
  if (!loadMainScene(*engine, env)) {
    std::fprintf(stderr, "nimbrel: the main window could not be loaded\n");
    leaveProcess(1);
  }
  AppRun run{app, env, engine};
  if (setup.ready) setup.ready(run);
  const int code = QApplication::exec();
  leaveProcess(code);
}

}  // namespace nimbrel::ui
