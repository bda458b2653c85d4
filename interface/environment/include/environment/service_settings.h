// The service the app talks to, and the addresses of it the settings show:
// its base address (SERVICE_URL), its calendar (CalDAV) server (CALDAV_HOST)
// and the address mail is forwarded to, into the inbox (INBOX_EMAIL).
//
// Each is read, first found wins, from
//   1. the environment's NIMBREL_<NAME>, when set and not blank (developers,
//      make run);
//   2. the settings `make install` wrote beside the installed core library,
//      <program's folder>/../lib/nimbrel/service.conf: NAME=value lines,
//      others (comments) read past;
//   3. nothing: the build's own (the core's default service, the addresses
//      the build was given).
// The installed file is read once per process, at most 64 KiB of it, and
// only when it is a regular file.
#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace nimbrel::ui {

// The settings file an installed program reads: <folder of the running
// program>/../lib/nimbrel/service.conf.
QString installedServiceFile();

// The NAME=value lines of a settings file (empty when it cannot be read).
QHash<QString, QString> readServiceFile(const QString& path);

// NAME (SERVICE_URL, CALDAV_HOST, INBOX_EMAIL) from the environment or the
// installed file, trimmed; nullopt when neither has it.
std::optional<QString> serviceSetting(const QString& name);

}  // namespace nimbrel::ui
