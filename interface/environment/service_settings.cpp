/*
 * Looks up a named setting first in the process environment, then in a key=value file found
 * relative to the running program, and yields nullopt when neither holds a non-empty value.
 */
#include "environment/service_settings.h"

#include <QFile>
#include <QFileInfo>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;

}  // namespace

QString installedServiceFile() {
  // The running program's own file, links resolved: a link to the installed
  // program elsewhere still finds the prefix it belongs to.
  const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  // An empty path makes readServiceFile return no settings.
  if (program.isEmpty()) return {};
  // For /opt/x/bin/app this resolves to /opt/x/lib/nimbrel/service.conf.
  return QFileInfo(program).absolutePath() + QStringLiteral("/../lib/nimbrel/service.conf");
}

QHash<QString, QString> readServiceFile(const QString& path) {
  QHash<QString, QString> out;
  QFile file;
  if (path.isEmpty() || !openRegularFile(file, path)) return out;
  const QByteArray text = file.read(kMaxFileBytes);
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    const qsizetype eq = line.indexOf(u'=');
    // Skips lines with no '=' (-1) or no key (0); "a = b=c" gives key "a" and value "b=c".
    if (line.startsWith(u'#') || eq <= 0) continue;
    const QString value = line.mid(eq + 1).trimmed();
    // A later duplicate replaces an earlier one, unless its value is empty.
    if (!value.isEmpty()) out.insert(line.left(eq).trimmed(), value);
  }
  return out;
}

std::optional<QString> serviceSetting(const QString& name) {
  const QString fromEnvironment = qEnvironmentVariable(qPrintable(QStringLiteral("NIMBREL_") + name)).trimmed();
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  // Read once, on the first lookup the environment doesn't answer; later edits to the file go
  // unseen until restart.
  static const QHash<QString, QString> installed = readServiceFile(installedServiceFile());
  if (auto it = installed.constFind(name); it != installed.constEnd()) return *it;
  return std::nullopt;
}

}  // namespace nimbrel::ui
