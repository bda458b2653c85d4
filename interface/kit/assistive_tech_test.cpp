#include "kit/assistive_tech.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

// A view that follows its scroll position only for a screen reader must
// learn when one starts listening after the view was made, and when it stops.
TEST(AssistiveTech, FollowsTheScreenReaderComingAndGoing) {
  QAccessible::setActive(false);
  AssistiveTech tech;
  QSignalSpy changed(&tech, &AssistiveTech::activeChanged);
  EXPECT_FALSE(tech.active());
  QAccessible::setActive(true);
  EXPECT_TRUE(tech.active());
  QAccessible::setActive(true);
  QAccessible::setActive(false);
  EXPECT_FALSE(tech.active());
  EXPECT_EQ(changed.count(), 2);
}

}  // namespace
}  // namespace nimbrel::ui
