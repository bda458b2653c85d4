/*
 * Reaches a presenter through the QML view that carries it, by the view's name and its presenter
 * property, and gives null when the view is not found.
 */
#include "testing/view_harness.h"

#include "sidebar_presenter.h"
#include "task_list_presenter.h"

namespace nimbrel::ui::testing {

TaskListPresenter* MainWindowHarness::list() const {
  QQuickItem* view = item(QStringLiteral("taskListView"));
  return view ? view->property("presenter").value<TaskListPresenter*>() : nullptr;
}

SidebarPresenter* MainWindowHarness::sidebar() const {
  QQuickItem* view = item(QStringLiteral("sidebarView"));
  return view ? view->property("presenter").value<SidebarPresenter*>() : nullptr;
}

}  // namespace nimbrel::ui::testing
