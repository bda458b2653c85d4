// Every fixed text the interface looks up is in the translation template
// (`make translations`), under the context the lookup uses.
//
// The app is driven as a person meets it (the menus and their commands, the
// main window with tasks, the login view, the settings, quick add and tray
// windows) with a translator installed that records every lookup; each
// lookup of this app's own contexts (its classes, its QML files) must be a
// message of the template. A text that reaches tr() or qsTr() without being
// written where lupdate finds it (a title kept in a table, a literal handed
// through a variable), or under another context than the lookup's, fails.
#include <QCoreApplication>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

#include "client/core.h"
#include "commands.h"
#include "environment/app_environment.h"
#include "environment/updater.h"
#include "i18n/translations.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"

namespace nimbrel::ui {
namespace {

using testing::spinFor;
using testing::spinUntil;

// context, source text, disambiguation
using Message = std::tuple<QString, QString, QString>;

// Records every lookup; translates nothing.
class RecordingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* disambiguation, int) const override {
    looked.insert({QString::fromUtf8(context), QString::fromUtf8(source),
                   disambiguation != nullptr ? QString::fromUtf8(disambiguation) : QString()});
    return {};
  }
  bool isEmpty() const override { return false; }
  mutable std::set<Message> looked;
};

// The messages of a .ts file; empty when it cannot be read. numerus, when
// given, gets those that count (a text with "%n", looked up with a number).
std::set<Message> readTemplate(const QString& path, QString* error, std::set<Message>* numerus = nullptr) {
  std::set<Message> out;
  bool counted = false;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString();
    return out;
  }
  QXmlStreamReader xml(&f);
  QString context, source, comment;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      if (xml.name() == u"context") context.clear();
      if (xml.name() == u"message") {
        source.clear(), comment.clear();
        counted = xml.attributes().value(QStringLiteral("numerus")) == QLatin1String("yes");
      }
      if (xml.name() == u"name") context = xml.readElementText();
      if (xml.name() == u"source") source = xml.readElementText();
      if (xml.name() == u"comment") comment = xml.readElementText();
    } else if (xml.isEndElement() && xml.name() == u"message") {
      out.insert({context, source, comment});
      if (counted && numerus != nullptr) numerus->insert({context, source, comment});
    }
  }
  if (xml.hasError()) *error = xml.errorString();
  return out;
}

// This app's contexts: its classes, its QML files and the contexts it names.
// Qt's own texts, which Qt's catalogues translate, come under the names of
// Qt's classes ("QPlatformTheme", "QQuickDialogButtonBox" …).
bool ours(const QString& context) {
  static const QRegularExpression qt(QStringLiteral("^Q[A-Z]"));
  return !context.isEmpty() && !qt.match(context).hasMatch();
}

QObject* makeScene(QQmlEngine* engine, const char* url, const QVariantMap& properties) {
  QQmlComponent component(engine, QUrl(QString::fromLatin1(url)));
  QObject* o = component.createWithInitialProperties(properties);
  if (o == nullptr) ADD_FAILURE() << url << ": " << component.errorString().toStdString();
  return o;
}

TEST(Translations, EveryTextTheAppLooksUpIsInTheTemplate) {
  QString error;
  const std::set<Message> extracted = readTemplate(QStringLiteral(NIMBREL_UI_TEMPLATE), &error);
  ASSERT_TRUE(error.isEmpty()) << NIMBREL_UI_TEMPLATE << ": " << error.toStdString();
  ASSERT_FALSE(extracted.empty());

  RecordingTranslator recorder;
  QCoreApplication::installTranslator(&recorder);

  testing::ScriptedCore core;
  core.tasks = testing::ScriptedCore::makeTasks(3);
  AppEnvironment* env = core.env.get();
  AppUpdater updater;
  AppCommands commands(env, nullptr, &updater);
  // Every menu and command title, as the menus ask for them.
  for (CommandMenu* menu : commands.commandMenus()) {
    (void)menu->title();
    for (Command* c : menu->commands()) (void)c->title();
  }

  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  const QVariantMap scene{{QStringLiteral("env"), QVariant::fromValue(env)},
                          {QStringLiteral("commands"), QVariant::fromValue(&commands)}};
  std::unique_ptr<QObject> main(makeScene(&engine, "qrc:/Nimbrel/Shell/Main.qml", scene));
  ASSERT_TRUE(main);
  ASSERT_TRUE(spinUntil([&] { return main->findChild<QObject*>(QStringLiteral("mainWindow")) != nullptr; }));
  spinFor(100);
  // Signed out: the login view.
  core.bridge->publish(testing::stateJSON(true, false, 2));
  ASSERT_TRUE(spinUntil([&] { return main->findChild<QObject*>(QStringLiteral("mainWindow")) == nullptr; }));
  spinFor(100);
  for (const char* url : {"qrc:/Nimbrel/Shell/SettingsWindow.qml", "qrc:/Nimbrel/Shell/QuickAddWindow.qml",
                          "qrc:/Nimbrel/Shell/TrayPanel.qml", "qrc:/Nimbrel/Shell/AboutWindow.qml"}) {
    std::unique_ptr<QObject> window(makeScene(&engine, url, scene));
    spinFor(50);
  }
  QCoreApplication::removeTranslator(&recorder);

  int checked = 0;
  for (const Message& m : recorder.looked) {
    const auto& [context, source, disambiguation] = m;
    if (!ours(context) || source.isEmpty()) continue;
    ++checked;
    EXPECT_TRUE(extracted.count(m) == 1)
        << "not in the template: \"" << source.toStdString() << "\" in context " << context.toStdString()
        << (disambiguation.isEmpty() ? "" : " (" + disambiguation.toStdString() + ")");
  }
  // The walk reached the menus, the main window and the login view.
  EXPECT_GT(checked, 60);
  for (const char* title : {"New Task", "Quit", "Check for Updates…", "Open"}) {
    EXPECT_EQ(recorder.looked.count({QStringLiteral("nimbrel::ui::AppCommands"), QString::fromUtf8(title), {}}), 1u)
        << title;
  }
}

// Every counted text has its English forms in the translations the app
// installs at start, so that English reads "1 file" and "2 files".
TEST(Translations, EveryCountedTextHasItsEnglishForms) {
  QString error;
  std::set<Message> counted;
  readTemplate(QStringLiteral(NIMBREL_UI_TEMPLATE), &error, &counted);
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  // The ones the app shows most, at least.
  EXPECT_GE(counted.size(), 15u);
  QTranslator english;
  ASSERT_TRUE(english.load(englishTranslationsPath()));
  for (const auto& [context, source, disambiguation] : counted) {
    const QByteArray c = context.toUtf8(), s = source.toUtf8(), d = disambiguation.toUtf8();
    const char* comment = d.isEmpty() ? nullptr : d.constData();
    const QString one = english.translate(c.constData(), s.constData(), comment, 1);
    const QString many = english.translate(c.constData(), s.constData(), comment, 2);
    EXPECT_FALSE(one.isEmpty() || many.isEmpty()) << "no English forms of \"" << source.toStdString() << "\" in "
                                                  << context.toStdString();
    EXPECT_FALSE(one.contains(u"(s)") || many.contains(u"(s)")) << one.toStdString() << " | " << many.toStdString();
  }
  // And the app's lookups find them (the tests' main installs them as the app does).
  EXPECT_EQ(QCoreApplication::translate("nimbrel::ui::FilesScreenController", "%n file(s)", nullptr, 1), "1 file");
  EXPECT_EQ(QCoreApplication::translate("nimbrel::ui::FilesScreenController", "%n file(s)", nullptr, 2), "2 files");
}

}  // namespace
}  // namespace nimbrel::ui
