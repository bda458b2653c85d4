// The map's own settings: nimbrel/map.conf (INI) in the user's
// configuration folder, with the tile server's and the place service's
// addresses. Read on each call; any thread.
#pragma once

#include <QString>

namespace nimbrel::ui {

// The value under key ("group/name"), or fallback when the file or the key
// is not there.
QString mapSetting(const QString& key, const QString& fallback);

}  // namespace nimbrel::ui
