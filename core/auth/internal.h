// The refresh rule, the token's expiry and the taking over of a former
// session, shared by the account and its tests.
#pragma once

#include <optional>
#include <string_view>

#include "auth/auth.h"
#include "base/time.h"

namespace nimbrel::auth::internal {

// The expiry written in a session token, or none when it cannot be read: the
// part before the first "_token_" must be three "."-separated parts whose
// middle one is unpadded URL-safe base64 of a JSON object with a non-zero
// number "exp" (Unix seconds, fraction dropped).
std::optional<base::Time> TokenExpiry(std::string_view token);

// True when the session wants a refresh at now: 24 hours or more since it was
// last refreshed, or its token expires in less than 6 days (or has expired).
bool RefreshDue(const Session& session, base::Time now);

// The text in the local zone: RFC 3339 with up to nine fraction digits and
// the zone's offset ("Z" for an offset of zero).
std::string FormatLocalRFC3339(base::Time t);

// The session kept in former when it is owner's (and owner is not empty):
// moved into item, and removed from former once item holds it. None when
// former holds no such session.
std::optional<std::string> TakeOverFormerSession(const ruvel::keychain::Item& item,
                                                 const ruvel::keychain::Item& former, std::string_view owner);

}  // namespace nimbrel::auth::internal
