/*
 * Turns a command line into a LaunchRequest, carries requests and answers to JSON and back, and
 * picks the task out of an app URL. Paths are made absolute while parsing, against the working
 * directory passed in, and reading a request back relies on that. The check for help and version
 * is a separate scan of the same arguments, and like the parser it stops looking for options at
 * --add.
 */
#include "launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#ifndef NIMBREL_VERSION
#error "NIMBREL_VERSION (the project's version) is set by the build"
#endif

namespace nimbrel::ui {

namespace {

const QString kScheme = QStringLiteral("nimbrel");

// A URL with a scheme of two or more characters (a drive letter is no scheme).
std::optional<QUrl> asURL(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().size() < 2) return std::nullopt;
  return url;
}

QString absolutePath(const QString& cwd, const QString& path) {
  // An absolute path ignores cwd. Cleaning works on the text alone: from /home/u, "../x/./a.txt"
  // becomes /home/x/a.txt, whether or not it exists.
  return QDir::cleanPath(QFileInfo(QDir(cwd), path).absoluteFilePath());
}

// A file named on the command line: a file: URL, or an existing path.
std::optional<QString> asFile(const QString& cwd, const QString& arg) {
  if (arg.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
    const QUrl url(arg);
    // Unlike a plain path below, a file: URL is accepted without checking that the file exists.
    if (url.isLocalFile()) return absolutePath(cwd, url.toLocalFile());
    return std::nullopt;
  }
  if (QFileInfo::exists(absolutePath(cwd, arg))) return absolutePath(cwd, arg);
  return std::nullopt;
}

QJsonArray toArray(const QStringList& list) { return QJsonArray::fromStringList(list); }

// A missing or null value reads as an empty list; a single element that is not a string refuses
// the whole list.
std::optional<QStringList> strings(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return QStringList();
  if (!v.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return std::nullopt;
    out << e.toString();
  }
  return out;
}

// The two levels answer different questions: an empty outer optional means a value of the wrong
// type, an empty inner one means that the value was absent or null.
std::optional<std::optional<QString>> optionalString(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return std::optional<QString>();
  if (!v.isString()) return std::nullopt;
  return std::optional<QString>(v.toString());
}

}  // namespace

QJsonObject LaunchRequest::toJson() const {
  QJsonObject o;
  o[QLatin1String("urls")] = toArray(urls);
  o[QLatin1String("files")] = toArray(files);
  o[QLatin1String("add")] = add;
  o[QLatin1String("addFiles")] = toArray(addFiles);
  // Left out when unset, which optionalString reads back as unset; an empty string is written and
  // so stays distinct from none.
  if (addWebURL) o[QLatin1String("addWebURL")] = *addWebURL;
  if (addText) o[QLatin1String("addText")] = *addText;
  o[QLatin1String("autostart")] = autostart;
  return o;
}

// Missing fields take their defaults, but one field of the wrong type refuses the whole request,
// so a caller never gets a half-read one.
std::optional<LaunchRequest> LaunchRequest::fromJson(const QJsonObject& o) {
  LaunchRequest r;
  auto urls = strings(o.value(QLatin1String("urls")));
  auto files = strings(o.value(QLatin1String("files")));
  auto addFiles = strings(o.value(QLatin1String("addFiles")));
  auto web = optionalString(o.value(QLatin1String("addWebURL")));
  auto text = optionalString(o.value(QLatin1String("addText")));
  const QJsonValue add = o.value(QLatin1String("add"));
  const QJsonValue autostart = o.value(QLatin1String("autostart"));
  if (!urls || !files || !addFiles || !web || !text) return std::nullopt;
  if (!(add.isBool() || add.isUndefined()) || !(autostart.isBool() || autostart.isUndefined())) return std::nullopt;
  r.urls = *urls;
  r.files = *files;
  r.addFiles = *addFiles;
  r.addWebURL = *web;
  r.addText = *text;
  r.add = add.toBool(false);
  r.autostart = autostart.toBool(false);
  // Files travel as absolute paths only.
  for (const QString& f : r.files + r.addFiles) {
    // Refused instead of resolved: the sender's working directory is not part of the JSON.
    if (!QDir::isAbsolutePath(f)) return std::nullopt;
  }
  return r;
}

QJsonObject LaunchAnswer::toJson() const {
  QJsonObject o;
  o[QLatin1String("ok")] = ok;
  o[QLatin1String("output")] = toArray(output);
  o[QLatin1String("errors")] = toArray(errors);
  return o;
}

std::optional<LaunchAnswer> LaunchAnswer::fromJson(const QJsonObject& o) {
  const QJsonValue ok = o.value(QLatin1String("ok"));
  auto output = strings(o.value(QLatin1String("output")));
  auto errors = strings(o.value(QLatin1String("errors")));
  // Here ok is required, while missing lists count as empty.
  if (!ok.isBool() || !output || !errors) return std::nullopt;
  return LaunchAnswer{ok.toBool(), *output, *errors};
}

// Works in two stages that share i: options, files and URLs up to --add, then everything after it
// as items, even words that begin with a dash. An unknown option ends the parse with no request
// and a message.
LaunchParse parseLaunch(const QStringList& args, const QString& cwd) {
  LaunchRequest r;
  int i = 0;
  for (; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--add")) {
      r.add = true;
      ++i;
      break;
    }
    if (a == QLatin1String("--autostart")) {
      r.autostart = true;
      continue;
    }
    // A lone "-" is no option and goes on to be treated as a path.
    if (a.startsWith(u'-') && a.size() > 1) {
      return {std::nullopt, QCoreApplication::translate("Launch", "nimbrel: unknown option %1").arg(a)};
    }
    // Tried before the URL test, so an existing file called "notes:1" is opened as a file although
    // its name also parses as a URL.
    if (std::optional<QString> file = asFile(cwd, a)) {
      r.files << *file;
    } else if (asURL(a)) {
      // Any scheme is let through here; FrontDoor::handleURL ignores those that are not the app's.
      r.urls << a;
    } else {
      // A path that does not exist (yet): the core skips it.
      r.files << absolutePath(cwd, a);
    }
  }
  if (r.add) {
    const QStringList items = args.mid(i);
    for (const QString& item : items) {
      // One existing file is enough to make this an add of files: items that name none are then
      // left out, and no text or address is set.
      if (std::optional<QString> file = asFile(cwd, item)) r.addFiles << *file;
    }
    // With no items at all, add stays true and nothing else is set, which leaves the refusal to
    // the core.
    if (r.addFiles.isEmpty() && !items.isEmpty()) {
      // A web address given first is added as one; anything else (a mail
      // address, words) is added as text.
      const std::optional<QUrl> first = asURL(items.first());
      if (first && first->scheme().startsWith(QLatin1String("http"))) {
        r.addWebURL = first->toString(QUrl::FullyEncoded);
      } else {
        // The shell has already split the words: Buy and milk become "Buy milk" again.
        r.addText = items.join(u' ');
      }
    }
  }
  return {r, QString()};
}

// Does not judge other options, so "--frobnicate --help" still gives the help, while "--add
// --help" gives kNone and adds the word as text.
LaunchInfo launchInfo(const QStringList& args) {
  for (const QString& a : args) {
    if (a == QLatin1String("--add")) break;
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) return LaunchInfo::kHelp;
    if (a == QLatin1String("--version")) return LaunchInfo::kVersion;
  }
  return LaunchInfo::kNone;
}

QString usageText() {
  return QCoreApplication::translate(
      "Launch",
      "Usage: nimbrel [FILE | nimbrel://task/ID]...\n"
      "       nimbrel --add TEXT | URL | FILE...\n"
      "       nimbrel --autostart\n"
      "\n"
      "Without arguments, brings up the main window. One nimbrel runs per data\n"
      "folder: a later launch hands its command line to the running app and ends.\n"
      "\n"
      "  FILE...             take the files into the inbox, one task each\n"
      "  nimbrel://task/ID   reveal that task (nimbrel:///task/ID too)\n"
      "  --add ITEM...       add to the inbox: the files, else a web address given\n"
      "                      first, else the words as text; prints what was added,\n"
      "                      or why nothing was and exits 1 (also with no nimbrel\n"
      "                      running: then without a window)\n"
      "  --autostart         opened at login: stays in the tray where there is one\n"
      "  -h, --help          print this help and exit\n"
      "  --version           print the version and exit\n"
      "\n"
      "Environment:\n"
      "  NIMBREL_SERVICE_URL  the service's base address (unset: the one make install\n"
      "                       wrote, else the built-in one)\n"
      "  XDG_DATA_HOME        the data folder is $XDG_DATA_HOME/nimbrel\n"
      "                       (~/.local/share/nimbrel when unset)\n"
      "  XDG_CACHE_HOME       the cache folder is $XDG_CACHE_HOME/nimbrel\n"
      "                       (~/.cache/nimbrel when unset)\n");
}

QString versionText() { return QStringLiteral("nimbrel " NIMBREL_VERSION); }

bool isAppURL(const QString& url) {
  const qsizetype colon = url.indexOf(u':');
  return colon > 0 && url.left(colon) == kScheme;
}

std::optional<QString> taskToRevealFromURL(const QString& url) {
  if (!isAppURL(url)) return std::nullopt;
  QString rest = url.mid(kScheme.size() + 1);
  // The fragment and the query play no part.
  const qsizetype end = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (end >= 0) rest.truncate(end);
  QStringList parts;
  if (rest.startsWith(QLatin1String("//"))) {
    rest = rest.mid(2);
    const qsizetype slash = rest.indexOf(u'/');
    QString authority = slash >= 0 ? rest.left(slash) : rest;
    rest = slash >= 0 ? rest.mid(slash) : QString();
    // The host, as written: without user information and port.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) authority = authority.mid(at + 1);
    // The colons in a bracketed IPv6 host belong to the address, so they must not be taken for the
    // start of a port.
    if (!authority.startsWith(u'[')) {
      const qsizetype colon = authority.indexOf(u':');
      if (colon >= 0) authority.truncate(colon);
    }
    if (!authority.isEmpty()) parts << authority;
  }
  // Split before decoding, so an escaped slash stays inside its segment: "a%2Fb" gives one part,
  // "a/b".
  for (const QString& segment : rest.split(u'/', Qt::SkipEmptyParts)) {
    parts << QUrl::fromPercentEncoding(segment.toUtf8());
  }
  if (parts.size() >= 2 && parts[0] == QLatin1String("task") && !parts[1].isEmpty()) return parts[1];
  return std::nullopt;
}

}  // namespace nimbrel::ui
