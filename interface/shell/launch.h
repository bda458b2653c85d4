// What a launch of `nimbrel` asks of the app, read from its command line,
// and the app's URL scheme.
//
//   nimbrel                      bring up the main window
//   nimbrel nimbrel://task/ID    reveal a task (nimbrel:///task/ID too)
//   nimbrel FILE…                take the files into the inbox, one task each
//   nimbrel --add ITEM…          the desktop's "add to nimbrel" entry: files,
//                                else a web address, else the text
//   nimbrel --autostart          opened at login: stays in the tray
//   nimbrel --help | --version   prints the usage or the version and ends
//
// The command line is read where it was typed: relative paths become
// absolute against that process's folder before they travel to the running
// instance.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbrel::ui {

struct LaunchRequest {
  QStringList urls;    // everything that is not a file, in order (other schemes included)
  QStringList files;   // absolute paths, in order
  bool add = false;    // --add was given
  QStringList addFiles;                // --add: the items that are files (absolute paths)
  std::optional<QString> addWebURL;    // --add without files: the first item, when it is a web address
  std::optional<QString> addText;      // --add without files or a web address first: the items joined by a blank
  bool autostart = false;

  // Nothing asked but to be there: a plain launch.
  bool isPlain() const { return urls.isEmpty() && files.isEmpty() && !add; }

  QJsonObject toJson() const;
  static std::optional<LaunchRequest> fromJson(const QJsonObject& o);

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// What the app answers a launch: the lines the launch prints on its
// standard output ("Added to the inbox: …") and on its standard error (a
// refusal, in the core's own words where the core refused), and whether it
// did what was asked: the launch's exit status is 0 then, 1 otherwise. An
// --add is done only when it made a task.
struct LaunchAnswer {
  bool ok = true;
  QStringList output;
  QStringList errors;

  static LaunchAnswer refused(const QString& why) { return LaunchAnswer{false, {}, {why}}; }
  QJsonObject toJson() const;
  static std::optional<LaunchAnswer> fromJson(const QJsonObject& o);

  friend bool operator==(const LaunchAnswer&, const LaunchAnswer&) = default;
};

// Reads the arguments after the program's name; cwd resolves relative paths.
// A malformed command line (an unknown option) gives the message to print.
struct LaunchParse {
  std::optional<LaunchRequest> request;
  QString error;
};
LaunchParse parseLaunch(const QStringList& args, const QString& cwd);

// What a command line asks of the program alone, answered before any
// window, display or running instance is involved: -h or --help, and
// --version, when given before --add (after it every word is an item).
// The first of them wins.
enum class LaunchInfo { kNone, kHelp, kVersion };
LaunchInfo launchInfo(const QStringList& args);
// The text --help prints: every option the front door takes.
QString usageText();
// The text --version prints: "nimbrel " and the version.
QString versionText();

// The task a URL of the app's scheme reveals, or none. The scheme must read
// exactly "nimbrel"; the parts are the URL's host (as written) and then its
// path segments, without the slashes; a URL whose first two parts are "task"
// and an ID reveals that ID (later parts are ignored; the ID is
// percent-decoded). So nimbrel://task/ID and nimbrel:///task/ID both work,
// while nimbrel://task and nimbrel://show reveal nothing.
std::optional<QString> taskToRevealFromURL(const QString& url);

// Whether text is a URL of the app's scheme (exact letter case).
bool isAppURL(const QString& url);

}  // namespace nimbrel::ui
