// nimbrel-search-provider: answers the desktop's search (GNOME Shell's
// search providers and KDE's KRunner) from nimbrel's search index, without
// the app running. The session bus starts it on the first search (its D-Bus
// service file is installed by `make install`); it ends after a few idle
// minutes, or when the bus goes away.
//
//   nimbrel-search-provider [--index PATH]
//
// PATH: the index file (by default the one in nimbrel's cache folder).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <cstdio>

#include "dbus_search.h"
#include "search_backend.h"

namespace {

constexpr int kIdleMs = 5 * 60 * 1000;

// Ends the program when the bus connection is lost.
class BusWatch : public QObject {
  Q_OBJECT
 public slots:
  void disconnected() { QCoreApplication::exit(0); }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("nimbrel-search-provider"));
  QCommandLineParser parser;
  QCommandLineOption indexOption(QStringLiteral("index"), QStringLiteral("The search index file."),
                                 QStringLiteral("PATH"));
  parser.addOption(indexOption);
  parser.addHelpOption();
  parser.process(app);

  using namespace nimbrel::searchprovider;
  RegisterTypes();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "nimbrel-search-provider: no session bus: %s\n", qUtf8Printable(bus.lastError().message()));
    return 1;
  }
  SearchBackend backend(parser.isSet(indexOption) ? parser.value(indexOption) : SearchBackend::defaultIndexPath());
  ProviderObject root;
  auto* gnome = new GnomeSearchProvider(&root, &backend);
  auto* krunner = new KRunner(&root, &backend);
  if (!bus.registerObject(QString::fromLatin1(kProviderPath), &root)) {
    std::fprintf(stderr, "nimbrel-search-provider: cannot register %s\n", kProviderPath);
    return 1;
  }
  if (!bus.registerService(QString::fromLatin1(kProviderService))) {
    std::fprintf(stderr, "nimbrel-search-provider: %s is taken: %s\n", kProviderService,
                 qUtf8Printable(bus.lastError().message()));
    return 1;
  }

  QTimer idle;
  idle.setSingleShot(true);
  idle.setInterval(kIdleMs);
  QObject::connect(&idle, &QTimer::timeout, &app, &QCoreApplication::quit);
  gnome->setOnUse([&idle] { idle.start(); });
  krunner->setOnUse([&idle] { idle.start(); });
  idle.start();
  BusWatch watch;
  bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"), QStringLiteral("org.freedesktop.DBus.Local"),
              QStringLiteral("Disconnected"), &watch, SLOT(disconnected()));
  return QCoreApplication::exec();
}

#include "main.moc"
