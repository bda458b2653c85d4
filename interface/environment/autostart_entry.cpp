/*
 * Keeps the desktop entry that starts the app at login. The constructor fixes the folder, program
 * and settings; contents() turns them into the entry's text, and setEnabled() writes that text
 * once the path and settings pass unlaunchable(), or deletes the file. The file itself is the only
 * record of on or off: isEnabled() and refresh() read it afresh on each call. refresh() replaces
 * an outdated entry of the app's own, going through setEnabled() so that the same checks apply.
 */
#include "environment/autostart_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "environment/app_environment.h"
#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

const char kFileName[] = "nimbrel.desktop";

// A string value: backslashes and control characters escaped.
QString escapeString(const QString& s) {
  QString out;
  for (QChar c : s) {
    switch (c.unicode()) {
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'\n': out += QStringLiteral("\\n"); break;
      case u'\t': out += QStringLiteral("\\t"); break;
      case u'\r': out += QStringLiteral("\\r"); break;
      default: out += c;
    }
  }
  return out;
}

// The value of key in the entry's group, as written (no escapes read).
std::optional<QString> valueOf(const QByteArray& text, const QString& key) {
  bool inEntry = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[')) {
      // Another group's header ends the search area, so a Name or Exec under an action's group is
      // not taken for the entry's own.
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf(u'=');
    // The first = splits the line, so Exec=env A=b gives env A=b, and Name[de]=x does not match
    // Name. The first matching line wins.
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return std::nullopt;
}

}  // namespace

QString AutostartEntry::defaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

// Applies two layers, in this order: quoting for the Exec command line, then the escapes of a
// string value. So a$b is first quoted as "a\$b" and then written as "a\\$b"; the other way round,
// the backslashes added by the quoting would stay unescaped.
QString AutostartEntry::execArgument(const QString& argument) {
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString arg = argument;
  // In Exec a lone % starts a field code, so 100% is written 100%%.
  arg.replace(u'%', QStringLiteral("%%"));
  // An empty argument needs its quotes, or it would vanish from the command line.
  bool quote = arg.isEmpty();
  for (QChar c : arg) quote = quote || kReserved.contains(c);
  if (quote) {
    QString quoted = QStringLiteral("\"");
    for (QChar c : arg) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
      quoted += c;
    }
    arg = quoted + u'"';
  }
  return escapeString(arg);
}

QString AutostartEntry::launcher() {
  const QString named = qEnvironmentVariable("NIMBREL_LAUNCHER");
  if (!named.isEmpty() && QDir::isAbsolutePath(named)) {
    const QFileInfo info(named);
    // A folder can carry the executable bit too, hence isFile(); a path that fails here gives way
    // to the running program.
    if (info.isFile() && info.isExecutable()) return QDir::cleanPath(named);
  }
  return QCoreApplication::applicationFilePath();
}

QStringList AutostartEntry::startEnvironment() {
  QStringList pairs;
  if (const std::optional<QString> url = AppEnvironment::serviceURLFromEnvironment()) {
    pairs << QStringLiteral("NIMBREL_SERVICE_URL=") + *url;
  }
  if (AppEnvironment::sessionFileFromEnvironment()) pairs << QStringLiteral("NIMBREL_SESSION_FILE=1");
  return pairs;
}

AutostartEntry::AutostartEntry() : AutostartEntry(defaultFolder(), launcher(), startEnvironment()) {}

AutostartEntry::AutostartEntry(QString folder, QString program, QStringList environment)
    : folder_(std::move(folder)), program_(std::move(program)), environment_(std::move(environment)) {}

QString AutostartEntry::path() const { return folder_ + u'/' + QLatin1String(kFileName); }

namespace {

// The entry's text; nothing when it is missing or anything but a regular
// file (a FIFO would hold the open, and the app's start with it).
std::optional<QByteArray> readEntry(const QString& path) {
  QFile f;
  if (!openRegularFile(f, path)) return std::nullopt;
  return f.read(64 * 1024);
}

bool isOn(const QByteArray& text) {
  // A missing key gives nullopt, which equals neither word, so an entry with neither key counts as
  // on.
  if (valueOf(text, QStringLiteral("Hidden")) == QLatin1String("true")) return false;
  return valueOf(text, QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

}  // namespace

bool AutostartEntry::isEnabled() const {
  const std::optional<QByteArray> text = readEntry(path());
  return text && isOn(*text);
}

AutostartEntry::Refresh AutostartEntry::refresh(QString* why) {
  const std::optional<QByteArray> text = readEntry(path());
  // A missing entry stays missing, so starting the app cannot turn the setting on, and one
  // switched off stays off.
  if (!text || !isOn(*text) || *text == contents()) return Refresh::Kept;
  // Both marks must match. contents() writes this Name and this ending of Exec, so changing either
  // there alone would stop the app from recognising its own entries.
  const bool own = valueOf(*text, QStringLiteral("Name")) == QLatin1String("nimbrel") &&
                   valueOf(*text, QStringLiteral("Exec")).value_or(QString()).endsWith(QLatin1String(" --autostart"));
  if (!own) return Refresh::Kept;
  if (std::optional<QString> error = setEnabled(true)) {
    if (why) *why = *error;
    return Refresh::Refused;
  }
  return Refresh::Rewritten;
}

QByteArray AutostartEntry::contents() const {
  QString text = QStringLiteral("[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=nimbrel\n"
                                "Comment=Your tasks, files and events together in one place\n");
  QString exec;
  if (!environment_.isEmpty()) {
    exec = QStringLiteral("env ");
    for (const QString& pair : environment_) exec += execArgument(pair) + u' ';
  }
  text += QStringLiteral("Exec=") + exec + execArgument(program_) + QStringLiteral(" --autostart\n");
  // TryExec holds a bare path, not a command line: /opt/my apps/nimbrel stands unquoted here
  // though Exec quotes it.
  text += QStringLiteral("TryExec=") + escapeString(program_) + u'\n';
  text += QStringLiteral("Icon=nimbrel\n"
                         "Terminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n");
  return text.toUtf8();
}

std::optional<QString> AutostartEntry::setEnabled(bool on) {
  if (!on) {
    QFile f(path());
    // An entry that is already gone is no error, so turning it off twice succeeds.
    if (f.exists() && !f.remove()) return f.errorString();
    return std::nullopt;
  }
  if (program_.isEmpty() || !QDir::isAbsolutePath(program_)) {
    return QCoreApplication::translate("AutostartEntry", "the app's own path is not known");
  }
  // Checked before the folder is made or the file opened, so a refusal leaves an earlier entry as
  // it was.
  if (std::optional<QString> why = unlaunchable()) return why;
  if (!QDir().mkpath(folder_)) {
    return QCoreApplication::translate("AutostartEntry", "cannot make the folder %1").arg(folder_);
  }
  QSaveFile f(path());
  // QSaveFile puts the new text in place only at commit(), so a failed write leaves the earlier
  // entry whole.
  if (!f.open(QIODevice::WriteOnly) || f.write(contents()) < 0 || !f.commit()) return f.errorString();
  return std::nullopt;
}

std::optional<QString> AutostartEntry::unlaunchable() const {
  // What some launcher refuses in the program's path (see the header).
  static const QString kRefused = QStringLiteral("%\\\"'$`");
  for (QChar c : program_) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
      return QCoreApplication::translate(
                 "AutostartEntry", "the app's path %1 holds a control character, which the desktop's launchers refuse")
          .arg(program_);
    }
    if (kRefused.contains(c)) {
      // Both places are filled in one pass, so a path such as /opt/%2/nimbrel is shown as it
      // stands.
      return QCoreApplication::translate("AutostartEntry",
                                         "the app's path %1 holds “%2”, which the desktop's launchers refuse")
          .arg(program_, c);
    }
  }
  // After a setting, env would take a path holding = for another one.
  if (!environment_.isEmpty() && program_.contains(u'=')) {
    return QCoreApplication::translate("AutostartEntry",
                                       "the app's path %1 holds “=”, which env reads as a setting in front of it")
        .arg(program_);
  }
  // A setting carried in front of it must read the same to every launcher:
  // one that the entry would have to quote or escape (an address with a
  // query, a %-escape or a blank) is refused, as make install refuses it.
  static const QString kPlain =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._:/@!+,=[]");
  for (const QString& pair : environment_) {
    for (QChar c : pair) {
      if (!kPlain.contains(c)) {
        // Names the setting by the part before its first = and leaves the full value out of the
        // sentence.
        return QCoreApplication::translate("AutostartEntry",
                                           "%1, which the app was started with, holds “%2”, which a login entry "
                                           "cannot carry")
            .arg(pair.section(u'=', 0, 0), c);
      }
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::ui
