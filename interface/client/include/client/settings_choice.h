// A settings choice made in the interface (a view type, a sort order, all
// contexts for a reveal): shown at once, then sent.
#pragma once

#include "client/core.h"

namespace nimbrel::ui {

// When copy differs from the settings in core's state, stores it there at
// once (every view follows before the core answers) and sends it whole with
// "settings.update"; true when it did. An equal copy sends nothing.
inline bool chooseSettings(Core* core, const CoreSettings& copy) {
  if (core == nullptr || copy == core->state().settings) return false;
  core->setSettings(copy);
  core->updateSettings(copy);
  return true;
}

}  // namespace nimbrel::ui
