// The task editor against the real core (in this process, "testing" on)
// signed in at a local stand-in of the service: while the user edits a
// task's name, another device changes its category at the service; the
// sync brings that in, the editor shows it beside the unsaved name, and the
// save keeps both, here and at the service.
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "editors/task_saves.h"
#include "inspector_presenter.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/stand_in_login.h"
#include "editors/testing/inspector_harness.h"
#include "environment/app_environment.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::InspectorHarness;
using testing::spinUntil;

constexpr const char* kEmail = "editor@example.org";

TEST(EditorSync, AnEditFromAnotherDeviceIsKeptBesideTheUsersOwn) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  testservice::Service service;
  ASSERT_FALSE(service.Start());
  AppEnvironment env(std::make_shared<CoreLink>(),
                     AppEnvironment::Options{home.filePath("data"), home.filePath("cache"),
                                             QString::fromStdString(service.BaseURL()), true});
  env.start();
  Core* core = env.core();
  ASSERT_TRUE(spinUntil([&] { return core->isReady(); }, 20000)) << core->problemText().toStdString();
  ASSERT_TRUE(testing::signInAtStandIn(core, service, kEmail));

  std::optional<Expected<TaskAndAction>> added;
  core->addTask("Buy milk", Placement{"Home", "Errands", "Groceries", std::nullopt}, TaskFields{}, nullptr,
                [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] { return added.has_value(); }));
  ASSERT_TRUE(added->ok());
  const QString id = added->value().task.id;
  const std::string sid = id.toStdString();
  core->syncNow();
  ASSERT_TRUE(spinUntil([&] { return service.Task(kEmail, sid).has_value(); }, 10000));

  InspectorHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  InspectorPresenter* inspector = harness.presenter();
  ASSERT_NE(inspector, nullptr);
  harness.model()->setSelection({id});
  ASSERT_TRUE(spinUntil([&] { return inspector->editor() && inspector->editor()->isReady(); }, 10000));
  TaskEditor* e = inspector->editor();
  e->setFocusField("name");
  e->setName("Buy oat milk");

  // Another device moves the task to another category.
  nlohmann::json theirs = *service.Task(kEmail, sid);
  theirs["category"] = "Shopping";
  ASSERT_TRUE(service.PutTask(kEmail, theirs).ok());
  core->syncNow();
  ASSERT_TRUE(spinUntil([&] { return e->category() == "Shopping"; }, 15000));
  EXPECT_EQ(e->name(), "Buy oat milk");

  e->setFocusField("");  // leaving the name saves it
  std::optional<TaskItem> stored;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (TaskSaves::of(core)->busy()) return false;
        core->fetchTask(id, nullptr, [&](std::optional<TaskItem> t) { stored = t; });
        spinUntil([&] { return stored.has_value(); }, 2000);
        return stored && stored->name == "Buy oat milk";
      },
      10000));
  EXPECT_EQ(stored->category, "Shopping");
  core->syncNow();
  ASSERT_TRUE(spinUntil(
      [&] { return service.Task(kEmail, sid)->value("name", std::string()) == "Buy oat milk"; }, 10000));
  EXPECT_EQ(service.Task(kEmail, sid)->value("category", std::string()), "Shopping");
  EXPECT_FALSE(core->hasProblem()) << core->problemText().toStdString();
}

}  // namespace
}  // namespace nimbrel::ui
