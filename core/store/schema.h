// What db.cc and schema.cc share of the file's layout.
#pragma once

namespace nimbrel::store {

// The layout's version, in user_version; a file above it is from a newer
// build and is never written.
inline constexpr int kSchemaVersion = 3;
// The meta key holding the version of the collator LOCALIZED indexes were
// ordered by.
inline constexpr const char* kCollationKey = "collationVersion";

}  // namespace nimbrel::store
