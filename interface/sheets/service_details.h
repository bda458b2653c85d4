// The service's addresses that the settings show the user: the calendar
// (CalDAV) server and the address to which mail is forwarded into the
// inbox. Set at build time with the rest of the service's endpoints
// (NIMBREL_CALDAV_HOST, NIMBREL_INBOX_EMAIL).
#pragma once

#include <QString>

namespace nimbrel::ui::service {

inline QString calDAVHost() { return QStringLiteral(NIMBREL_CALDAV_HOST); }
inline QString inboxEmailAddress() { return QStringLiteral(NIMBREL_INBOX_EMAIL); }

}  // namespace nimbrel::ui::service
