#include "windowmodel/window_host.h"

namespace nimbrel::ui {

WindowHost::~WindowHost() = default;

}  // namespace nimbrel::ui
