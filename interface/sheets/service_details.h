// The service's addresses that the settings show the user: the calendar
// (CalDAV) server and the address to which mail is forwarded into the
// inbox. Those of the service the app talks to: the environment's
// NIMBREL_CALDAV_HOST and NIMBREL_INBOX_EMAIL (make run sets them to its
// local stand-in's), else what make install wrote for one's own service
// (environment/service_settings.h), else the ones the build was given with
// the rest of the service's endpoints.
#pragma once

#include <QString>

#include "environment/service_settings.h"

namespace nimbrel::ui::service {

inline QString calDAVHost() {
  return serviceSetting(QStringLiteral("CALDAV_HOST")).value_or(QStringLiteral(NIMBREL_CALDAV_HOST));
}
inline QString inboxEmailAddress() {
  return serviceSetting(QStringLiteral("INBOX_EMAIL")).value_or(QStringLiteral(NIMBREL_INBOX_EMAIL));
}

}  // namespace nimbrel::ui::service
