// The gallery's controller against a scripted core: the query it sends,
// paging from the end, the task names, selection and failures.
#include "files_screen_controller.h"

#include <gtest/gtest.h>

#include "kit/testing/qt_test_main.h"
#include "testing/files_core.h"

namespace nimbrel::ui {
namespace {

using testing::FilesCore;
using testing::spinUntil;

QList<FileItem> galleryOf(int n) {
  QList<FileItem> out;
  for (int i = 0; i < n; ++i) {
    FileItem f = FilesCore::file(QStringLiteral("f%1").arg(i), QStringLiteral("File %1.jpg").arg(i));
    f.taskID = QStringLiteral("t%1").arg(i % 3);
    out << f;
  }
  return out;
}

struct Gallery {
  FilesCore fc;
  WindowModel model{fc.sc.env.get()};
  FilesScreenController screen;
  Gallery(int files) {
    fc.gallery = galleryOf(files);
    fc.sc.tasks = testing::ScriptedCore::makeTasks(2);  // t2 is missing
  }
  void start() {
    screen.setEnv(fc.sc.env.get());
    screen.setWindowModel(&model);
    ASSERT_TRUE(spinUntil([&] { return screen.isLoaded(); }));
  }
  // Waits until the nth "files.list" has been applied.
  bool loads(int n) {
    return spinUntil([&] { return fc.count("files.list") == n && fc.sc.bridge->firstPending("files.list") < 0; }) &&
           spinUntil([&] { return fc.count("tasks.get") >= n || screen.count() == 0; });
  }
  qint64 sentLimit(int nth) const { return fc.body("files.list", nth).value("limit", qint64(0)); }
};

TEST(FilesScreenTest, PagesGrowFromTheTwentyFifthFileFromTheEnd) {
  const struct {
    int files;
    std::optional<qint64> total;
    int trigger;      // the row that asks for more, or -1
    int afterMore;    // files loaded after the next page
  } cases[] = {
      {241, std::nullopt, 215, 241},
      {240, std::nullopt, -1, 240},
      {10, 50, 0, 10},  // the core holds more than it sends: the first cell asks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    Gallery g(c.files);
    g.fc.galleryTotal = c.total;
    g.start();
    ASSERT_TRUE(g.loads(1));
    EXPECT_EQ(g.sentLimit(0), 240);
    EXPECT_EQ(g.screen.count(), std::min(c.files, 240));
    for (int row = 0; row < g.screen.count(); ++row) {
      if (row != c.trigger) g.screen.loadMoreIfNeeded(g.screen.files().at(row).id);
    }
    EXPECT_EQ(g.screen.limit(), 240);
    if (c.trigger < 0) {
      testing::spinFor(20);
      EXPECT_EQ(g.fc.count("files.list"), 1);
      continue;
    }
    g.screen.loadMoreIfNeeded(g.screen.files().at(c.trigger).id);
    EXPECT_EQ(g.screen.limit(), 480);
    ASSERT_TRUE(g.loads(2));
    EXPECT_EQ(g.sentLimit(1), 480);
    EXPECT_EQ(g.screen.count(), c.afterMore);
  }
}

TEST(FilesScreenTest, TheQueryFollowsKindSearchAndContext) {
  Gallery g(300);
  g.fc.sc.setSettings([](CoreSettings& s) { s.context = QStringLiteral("Work"); });
  g.start();
  ASSERT_TRUE(g.loads(1));
  const Json first = g.fc.body("files.list");
  EXPECT_EQ(json::qstr(first.value("context", std::string())), "Work");
  EXPECT_FALSE(first.contains("kind"));
  EXPECT_FALSE(first.contains("search"));
  EXPECT_EQ(g.screen.countText(), "300 files");

  g.screen.loadMoreIfNeeded("f215");
  ASSERT_TRUE(g.loads(2));
  EXPECT_EQ(g.screen.limit(), 480);

  // A new kind starts again from the first page; a search of spaces sends none.
  g.model.setFileKindFilterText(QStringLiteral("pdf"));
  ASSERT_TRUE(g.loads(3));
  EXPECT_EQ(g.sentLimit(2), 240);
  EXPECT_EQ(json::qstr(g.fc.body("files.list", 2).value("kind", std::string())), "pdf");
  g.model.setSearchText(QStringLiteral("   "));
  testing::spinFor(20);
  EXPECT_EQ(g.fc.count("files.list"), 3);
  g.model.setSearchText(QStringLiteral("  holiday \n"));
  ASSERT_TRUE(g.loads(4));
  EXPECT_EQ(json::qstr(g.fc.body("files.list", 3).value("search", std::string())), "holiday");

  // A new revision reloads with the same limit.
  g.screen.loadMoreIfNeeded("f215");
  ASSERT_TRUE(g.loads(5));
  g.fc.sc.bumpRevision();
  ASSERT_TRUE(g.loads(6));
  EXPECT_EQ(g.sentLimit(5), 480);
}

TEST(FilesScreenTest, TaskNamesSelectionAndAFailedList) {
  Gallery g(4);
  g.start();
  ASSERT_TRUE(g.loads(1));
  EXPECT_EQ(g.fc.count("tasks.get"), 1);
  EXPECT_EQ(g.fc.body("tasks.get")["ids"].size(), 3u);  // t0, t1, t2 once each
  auto taskName = [&](int row) {
    return g.screen.data(g.screen.index(row), FilesScreenController::TaskNameRole).toString();
  };
  ASSERT_TRUE(spinUntil([&] { return taskName(0) == "Task 0"; }));
  EXPECT_EQ(taskName(1), "Task 1");
  EXPECT_EQ(taskName(2), "");  // t2 is not in the reply

  g.screen.selectFile("f1");
  EXPECT_EQ(g.screen.selectedFile(), "f1");
  EXPECT_EQ(g.model.selectionList(), QStringList{"t1"});
  g.screen.selectFile("f2");
  EXPECT_EQ(g.screen.selectedFile(), "f2");
  EXPECT_EQ(g.model.selectionList(), QStringList{"t2"});

  g.fc.sc.failing.insert("files.list");
  g.fc.sc.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return g.screen.count() == 0; }));
  EXPECT_EQ(g.screen.total(), 0);
  EXPECT_TRUE(g.screen.isLoaded());
  EXPECT_EQ(g.screen.selectedFile(), "f2");
}

}  // namespace
}  // namespace nimbrel::ui
