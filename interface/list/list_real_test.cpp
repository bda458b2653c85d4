// Drops on the sidebar against the real core (libnimbrel-core.so, offline,
// "testing" on), in the real main window: files dropped on a project row
// become tasks of that project, each with its file; a task dragged onto a
// category moves there; the sidebar's counts follow.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/task_transfer.h"
#include "testing/view_harness.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::MainWindowHarness;
using testing::spinUntil;

TEST(SidebarDropsWithTheRealCore, FilesBecomeTasksAndTasksMove) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  AppEnvironment env(std::make_shared<CoreLink>(),
                     AppEnvironment::Options{dir.filePath("data"), dir.filePath("cache"),
                                             QStringLiteral("http://127.0.0.1:9/api/v1"), true});
  env.start();
  Core* core = env.core();
  ASSERT_TRUE(spinUntil([&] { return core->isReady(); }, 30000)) << core->problemText().toStdString();

  auto add = [&](const char* name, const char* category, const char* project) {
    std::optional<Expected<TaskAndAction>> r;
    core->addTask(name, Placement{"General", category, project, std::nullopt}, TaskFields{}, nullptr,
                  [&](Expected<TaskAndAction> a) { r = a; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
    EXPECT_TRUE(r && r->ok());
    return r && r->ok() ? r->value().task.id : QString();
  };
  const QString weeds = add("Weed the beds", "Home", "Garden");
  add("Quarterly report", "Work", "Reports");

  MainWindowHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  // Home comes first and unfolds, with its project.
  ASSERT_TRUE(spinUntil([&] { return harness.item("sidebar.project.Home/Garden") != nullptr; }, 10000));
  auto badge = [&](const QString& row) {
    QQuickItem* r = harness.item(row);
    QQuickItem* b = MainWindowHarness::itemIn(r, "badgeText");
    QQuickItem* shown = MainWindowHarness::itemIn(r, "badge");
    return b && shown && shown->isVisible() ? b->property("text").toString() : QString("0");
  };
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "1" && badge("sidebar.category.Work") == "1"; }));
  EXPECT_EQ(badge("sidebar.project.Home/Garden"), "1");

  // Three files, and a web link that is left out.
  QStringList paths;
  for (const char* name : {"one.txt", "two.md", "three.csv"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("contents of ") + name);
    paths << f.fileName();
  }
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(paths[0]), QUrl("https://example.org/page"), QUrl::fromLocalFile(paths[1]),
                 QUrl::fromLocalFile(paths[2])});
  EXPECT_TRUE(harness.drop(harness.item("sidebar.project.Home/Garden"), files));
  // The project's count and its category's come from two requests: each
  // may arrive after the other.
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.project.Home/Garden") == "4"; }, 15000));
  EXPECT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "4"; }))
      << badge("sidebar.category.Home").toStdString();
  EXPECT_FALSE(core->hasProblem()) << core->problemText().toStdString();

  // Each new task of the project, named after its file, holds that file.
  TaskQuery q;
  q.list = ListSpec::from(SidebarItem::project("Home", "Garden"));
  q.view = QStringLiteral("all");
  q.sort = QStringLiteral("createdOldest");
  q.limit = 50;
  std::optional<Expected<std::optional<ListReply>>> listed;
  core->listTasks(q, nullptr, [&](Expected<std::optional<ListReply>> r) { listed = r; });
  ASSERT_TRUE(spinUntil([&] { return listed.has_value(); }));
  ASSERT_TRUE(listed->ok() && listed->value().has_value());
  QStringList names, ids;
  for (const TaskItem& t : listed->value()->tasks) {
    names << t.name;
    ids << t.id;
  }
  EXPECT_EQ(names, (QStringList{"Weed the beds", "one.txt", "two.md", "three.csv"}));
  std::optional<QMap<QString, FileSummary>> summaries;
  core->fileSummaries(ids, nullptr, [&](QMap<QString, FileSummary> s) { summaries = s; });
  ASSERT_TRUE(spinUntil([&] { return summaries.has_value(); }));
  for (const TaskItem& t : listed->value()->tasks) {
    if (t.id == weeds) {
      EXPECT_FALSE(summaries->contains(t.id));
      continue;
    }
    ASSERT_TRUE(summaries->contains(t.id)) << t.name.toStdString();
    EXPECT_EQ(summaries->value(t.id).count, 1) << t.name.toStdString();
    EXPECT_EQ(summaries->value(t.id).firstName, t.name);
  }

  // A task dragged onto a category: into it, under the default project.
  QMimeData payload;
  payload.setData(QString::fromLatin1(taskTransfer::kMimeType), taskTransfer::encode(TaskTransfer{{weeds}}));
  EXPECT_TRUE(harness.drop(harness.item("sidebar.category.Work"), payload));
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.category.Work") == "2"; }, 15000));
  EXPECT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "3"; }))
      << badge("sidebar.category.Home").toStdString();
  std::optional<QList<TaskItem>> moved;
  core->fetchTasks({weeds}, nullptr, [&](QList<TaskItem> t) { moved = t; });
  ASSERT_TRUE(spinUntil([&] { return moved.has_value(); }));
  ASSERT_EQ(moved->size(), 1);
  EXPECT_EQ(moved->first().category, "Work");
  EXPECT_EQ(moved->first().project, "Inbox");
  EXPECT_EQ(moved->first().context, "General");
  // The move can be undone from the window's stack.
  ASSERT_NE(harness.model()->undoManager(), nullptr);
  EXPECT_EQ(harness.model()->undoManager()->undoText(), "Move");

  // A task payload on a row that takes no tasks is refused.
  EXPECT_FALSE(harness.drop(harness.item("sidebar.flagged"), payload));
}

}  // namespace
}  // namespace nimbrel::ui
