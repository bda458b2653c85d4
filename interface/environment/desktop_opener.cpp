/*
 * Hands a link or local file to an opener program in a child process and turns a failure into a
 * sentence for the registered reporter. openOnDesktop() does not wait for the program to end; its
 * outcome arrives later through the process's signals, which needs a running event loop. The
 * reporter and the program's name are shared by the whole process, and a failure with no reporter
 * set is dropped.
 */
#include "environment/desktop_opener.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

namespace nimbrel::ui {

namespace {

// Past this, xdg-open's end tells of the application it waited for, not of
// the opening.
constexpr qint64 kWatchMs = 30'000;
// The most of a link a sentence shows.
constexpr qsizetype kShownChars = 300;

std::function<void(const QString&)>& reporter() {
  static std::function<void(const QString&)> report;
  return report;
}

QString& program() {
  static QString name = QStringLiteral("xdg-open");
  return name;
}

void report(const QUrl& url, int exitCode) {
  if (reporter()) reporter()(desktopOpenFailure(url, exitCode));
}

}  // namespace

void setDesktopOpenReporter(std::function<void(const QString&)> report) { reporter() = std::move(report); }

void setDesktopOpenProgram(const QString& name) { program() = name; }

// A negative exitCode stands for a program that could not be started; 3 gets its own sentence, and
// the rest share one.
QString desktopOpenFailure(const QUrl& url, int exitCode) {
  QString shown = url.isLocalFile() ? url.toLocalFile() : url.toDisplayString();
  if (shown.size() > kShownChars) shown = shown.left(kShownChars) + QStringLiteral("…");
  QString why;
  if (exitCode < 0) {
    why = QCoreApplication::translate("DesktopOpener",
                                      "xdg-open, which hands it to an application, is not installed");
  } else if (exitCode == 3) {
    why = QCoreApplication::translate("DesktopOpener", "no application on this computer is set up to open it");
  } else {
    why = QCoreApplication::translate("DesktopOpener", "the application set up to open it did not open it");
  }
  return QCoreApplication::translate("DesktopOpener", "Couldn’t open %1: %2.").arg(shown, why);
}

void openOnDesktop(const QUrl& url) {
  const QString found = QStandardPaths::findExecutable(program());
  if (found.isEmpty()) {
    report(url, -1);
    return;
  }
  // Owned by the application, since this function returns first; the handlers below free it
  // sooner.
  auto* p = new QProcess(QCoreApplication::instance());
  // What it says goes where the app's own output goes, as before.
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  p->setStandardInputFile(QProcess::nullDevice());
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(p, &QProcess::errorOccurred, p, [p, url](QProcess::ProcessError e) {
    // A crash also emits finished, which reports it and frees the process; a failed start has no
    // finished to follow.
    if (e != QProcess::FailedToStart) return;
    report(url, -1);
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::finished, p, [p, url, started](int code, QProcess::ExitStatus status) {
    const bool failed = status != QProcess::NormalExit || code != 0;
    // A crash has no exit code to go by, so 4 picks the general sentence. An exit with 1 after 40
    // seconds is past kWatchMs and goes unreported.
    if (failed && !started->hasExpired(kWatchMs)) report(url, status == QProcess::NormalExit ? code : 4);
    p->deleteLater();
  });
  p->start(found, {url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
}

}  // namespace nimbrel::ui
