/*
 * Caches whether Qt accessibility is active and signals when that changes, ignoring repeated
 * notices.
 */
#include "kit/assistive_tech.h"

namespace nimbrel::ui {

AssistiveTech::AssistiveTech(QObject* parent) : QObject(parent), active_(QAccessible::isActive()) {
  QAccessible::installActivationObserver(this);
}

// Qt holds the observer as a raw pointer, which would otherwise dangle.
AssistiveTech::~AssistiveTech() { QAccessible::removeActivationObserver(this); }

void AssistiveTech::accessibilityActiveChanged(bool active) {
  if (active == active_) return;
  active_ = active;
  emit activeChanged();
}

}  // namespace nimbrel::ui
