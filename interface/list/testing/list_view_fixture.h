// The fixture of the list's view tests: the real main window on a scripted
// core, and ways to find its rows and type into it.
#pragma once

#include <QQuickItem>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "task_list_presenter.h"
#include "testing/view_harness.h"

namespace nimbrel::ui::testing {

class ListViewTest : public ::testing::Test {
 protected:
  void open() {
    harness = std::make_unique<MainWindowHarness>(core.env.get());
    ASSERT_TRUE(harness->ok());
    ASSERT_TRUE(spinUntil([&] { return harness->list() != nullptr && harness->list()->loaded(); }));
  }

  // The row showing task id (rows share the name "task.row").
  QQuickItem* row(const QString& id) {
    for (QQuickItem* r : harness->items("task.row")) {
      if (r->property("taskId").toString() == id) return r;
    }
    return nullptr;
  }
  QQuickItem* list() { return harness->item("taskList"); }
  void type(const char* text) {
    for (const char* c = text; *c != 0; ++c) QTest::keyClick(harness->window(), *c);
  }
  QString text(QObject* o) { return o ? o->property("text").toString() : QString("<none>"); }
  bool visible(const QString& name) {
    QQuickItem* i = harness->item(name);
    return i != nullptr && i->isVisible();
  }

  ScriptedCore core;
  std::unique_ptr<MainWindowHarness> harness;
};

}  // namespace nimbrel::ui::testing
