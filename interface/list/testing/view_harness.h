// The main window for the list's view tests: the kit's window harness, and
// the presenters of the sidebar and the task list it shows. Main thread only.
#pragma once

#include "kit/testing/window_harness.h"

namespace nimbrel::ui {
class SidebarPresenter;
class TaskListPresenter;
}  // namespace nimbrel::ui

namespace nimbrel::ui::testing {

class MainWindowHarness : public WindowHarness {
 public:
  using WindowHarness::WindowHarness;

  TaskListPresenter* list() const;
  SidebarPresenter* sidebar() const;
};

}  // namespace nimbrel::ui::testing
