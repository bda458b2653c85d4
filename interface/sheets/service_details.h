// The service's addresses that the settings show the user: the calendar
// (CalDAV) server and the address to which mail is forwarded into the
// inbox. Set at build time with the rest of the service's endpoints
// (NIMBREL_CALDAV_HOST, NIMBREL_INBOX_EMAIL); the same names in the
// environment, when set, name those of another service the app talks to
// (make run sets them to its local stand-in's, whose account is not the
// public service's).
#pragma once

#include <QString>

namespace nimbrel::ui::service {

namespace detail {
inline QString fromEnvironment(const char* name, const char* built) {
  const QString value = qEnvironmentVariable(name).trimmed();
  return value.isEmpty() ? QString::fromUtf8(built) : value;
}
}  // namespace detail

inline QString calDAVHost() { return detail::fromEnvironment("NIMBREL_CALDAV_HOST", NIMBREL_CALDAV_HOST); }
inline QString inboxEmailAddress() { return detail::fromEnvironment("NIMBREL_INBOX_EMAIL", NIMBREL_INBOX_EMAIL); }

}  // namespace nimbrel::ui::service
