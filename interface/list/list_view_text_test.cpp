// The main window's list as a screen reader reads it (its accessible tree),
// and the user's texts shown as written wherever they appear: rows, the
// empty state, the context picker, Move To and tool tips.
#include <QQmlProperty>
#include <QQuickItem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/testing/accessibility.h"
#include "records/shown_text.h"
#include "records/state.h"
#include "sidebar_presenter.h"
#include "task_rows.h"
#include "testing/list_view_fixture.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::AccessibleRow;
using testing::AccessibleTree;
using testing::ListViewTest;
using testing::ScriptedCore;
using testing::spinFor;
using testing::spinUntil;

class ListTextTest : public ListViewTest {
 protected:
  void SetUp() override { testing::activateAccessibility(); }

  // The window on one task named like markup, edited as the test needs.
  void openOneTask(const std::function<void(TaskItem&)>& edit) {
    TaskItem t;
    t.id = "a";
    t.name = "<b>bold</b>";
    edit(t);
    core.tasks = {t};
    open();
  }
  QList<AccessibleRow> taskRows(const AccessibleTree& tree) {
    QList<AccessibleRow> out;
    for (const AccessibleRow& r : tree.rows()) {
      if (r.name.startsWith(u"Task ") || r.name.contains(u'<') || r.name.contains(u'&')) out << r;
    }
    return out;
  }
};

TEST_F(ListTextTest, RowsReadTheirTasksAndASearchLeavesOnlyItsRows) {
  core.tasks = ScriptedCore::makeTasks(3);
  core.sidebarJSON = R"({"contexts":["Home"],"categories":[{"name":"Errands","open":3}],
    "inbox":{"all":3},"flagged":1})";
  open();
  ASSERT_TRUE(spinUntil([&] { return row("t2") != nullptr; }));
  AccessibleTree tree;
  ASSERT_TRUE(spinUntil([&] {
    tree = AccessibleTree::of(harness->window());
    return taskRows(tree).size() == 3;
  })) << tree.dump().toStdString();

  // Each row is one element holding the task's name, its details and its
  // buttons, each read on its own.
  const QList<AccessibleRow> rows = taskRows(tree);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].name, QString("Task %1").arg(i));
    EXPECT_THAT(rows[i].texts, ElementsAre("Mark as done", QString("Task %1").arg(i),
                                           "Errands \u203A Groceries, Home", "Flag"));
  }
  // The sidebar's rows read their title and count, after the button that
  // folds them where they fold.
  bool inbox = false;
  for (const AccessibleRow& r : tree.rows()) {
    if (r.name == "Inbox") inbox = r.texts == QStringList({"Collapse Inbox", "Inbox", "3"});
  }
  EXPECT_TRUE(inbox) << tree.dump().toStdString();
  EXPECT_TRUE(tree.unnamedInteractive().isEmpty()) << tree.unnamedInteractive().join("\n").toStdString() << "\n" << tree.dump().toStdString();
  EXPECT_TRUE(tree.hiddenButShown().isEmpty()) << tree.hiddenButShown().join("\n").toStdString() << "\n" << tree.dump().toStdString();
  // Every text field is named: the search and the new-task field.
  const QList<int> fields = tree.shown(QAccessible::EditableText);
  ASSERT_THAT(fields, SizeIs(2));
  EXPECT_EQ(tree.at(fields[0]).name, "Search tasks and files");
  EXPECT_EQ(tree.at(fields[1]).name, "New task");

  // A search that leaves one task: one row read, the other two waiting in
  // the list's pool are not.
  core.tasks = {core.tasks[1]};
  harness->model()->setSearchText("1");
  ASSERT_TRUE(spinUntil([&] { return harness->list()->rows()->count() == 1 && row("t1") != nullptr; }));
  spinFor(50);
  tree = AccessibleTree::of(harness->window());
  EXPECT_TRUE(tree.hiddenButShown().isEmpty()) << tree.hiddenButShown().join("\n").toStdString() << "\n" << tree.dump().toStdString();
  ASSERT_THAT(taskRows(tree), SizeIs(1)) << tree.dump().toStdString();
  EXPECT_EQ(taskRows(tree)[0].name, "Task 1");
}

// Names and searches that look like markup.
const char* const kMarkup[] = {"<b>bold</b>", "a<br>b", "Tom &amp; Jerry", "<h1>x</h1>"};

TEST_F(ListTextTest, NamesThatLookLikeMarkupShowAsWrittenInRowsAndTheEmptyState) {
  QList<TaskItem> tasks;
  for (int i = 0; i < 4; ++i) {
    TaskItem t;
    t.id = QString("m%1").arg(i);
    t.name = kMarkup[i];
    t.context = kMarkup[(i + 1) % 4];
    t.category = kMarkup[(i + 2) % 4];
    t.project = kMarkup[(i + 3) % 4];
    tasks << t;
  }
  core.tasks = tasks;
  open();
  ASSERT_TRUE(spinUntil([&] { return row("m3") != nullptr; }));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kMarkup[i]);
    QQuickItem* name = harness->itemIn(row(QString("m%1").arg(i)), "taskName");
    EXPECT_EQ(text(name), kMarkup[i]);
    EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    // Drawn as written: a markup text would be as wide as its bare words.
    EXPECT_GT(name->property("contentWidth").toDouble(), name->property("font").value<QFont>().pointSizeF());
    EXPECT_EQ(name->property("lineCount").toInt(), 1);
  }
  // The details line is rich (it holds the symbols): the names in it are
  // escaped, and what it shows reads as written.
  QQuickItem* details = harness->itemIn(row("m0"), "details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->property("lineCount").toInt(), 1);
  const AccessibleTree tree = AccessibleTree::of(harness->window());
  bool found = false;
  for (const AccessibleRow& r : tree.rows()) {
    if (r.name == kMarkup[0]) {
      found = true;
      EXPECT_TRUE(r.texts.contains(QString("%1 \u203A %2, %3").arg(kMarkup[2], kMarkup[3], kMarkup[1])))
          << r.texts.join(" | ").toStdString();
    }
  }
  EXPECT_TRUE(found) << tree.dump().toStdString();

  // The empty state of a search names the search as typed.
  for (const char* search : kMarkup) {
    SCOPED_TRACE(search);
    core.tasks.clear();
    harness->model()->setSearchText(search);
    ASSERT_TRUE(spinUntil([&] { return visible("emptyState"); }));
    QQuickItem* title = harness->item("emptyTitle");
    ASSERT_TRUE(spinUntil([&] { return text(title).contains(QString(search)); }));
    EXPECT_EQ(text(title), QString("No Results for \u201C%1\u201D").arg(search));
    EXPECT_EQ(title->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(title->property("lineCount").toInt(), 1);
    core.tasks = tasks;
  }
}

// Every item of a menu, as the menu shows it: its content's text, and how.
struct MenuLine {
  QString shown;
  int format = -1;
};
QList<MenuLine> menuLines(QObject* menu) {
  QList<MenuLine> out;
  const int n = menu->property("count").toInt();
  for (int i = 0; i < n; ++i) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
    auto* content = item ? item->property("contentItem").value<QQuickItem*>() : nullptr;
    if (content == nullptr || !content->property("textFormat").isValid()) continue;
    out << MenuLine{content->property("text").toString(), content->property("textFormat").toInt()};
  }
  return out;
}

TEST_F(ListTextTest, MenusShowTheUsersNamesAsWritten) {
  core.sidebarJSON = R"({"contexts":["<h1>x</h1>","R&D","a<br>b"],
    "categories":[{"name":"<b>bold</b>","open":1}],
    "recent":[{"category":"<b>bold</b>","project":"Tom &amp; Jerry","updatedAt":2}],
    "inbox":{"all":1},"flagged":0})";
  core.setSettings([](CoreSettings& s) { s.context = "<h1>x</h1>"; });
  openOneTask([](TaskItem& t) { t.context = "<h1>x</h1>"; });
  ASSERT_TRUE(spinUntil([&] { return row("a") != nullptr && harness->sidebar()->contextNames().size() == 3; }));

  // The context picker: each context as written, never as markup, and "&"
  // as itself.
  QObject* picker = harness->object("contextMenu");
  ASSERT_NE(picker, nullptr);
  QMetaObject::invokeMethod(picker, "open");
  ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool(); }));
  QStringList shown;
  for (const MenuLine& l : menuLines(picker)) {
    if (l.format == Qt::PlainText) shown << l.shown;
  }
  for (const QString& name : {QString("<h1>x</h1>"), QString("R&D"), QString("a<br>b"),
                              QString("Rename \u201C<h1>x</h1>\u201D\u2026")}) {
    EXPECT_TRUE(shown.contains(name)) << name.toStdString() << " in " << shown.join(" | ").toStdString();
  }
  QMetaObject::invokeMethod(picker, "close");

  // Move To: the recent project as written.
  harness->click(row("a"), Qt::RightButton);
  QObject* moveTo = harness->object("moveToMenu");
  ASSERT_NE(moveTo, nullptr);
  QMetaObject::invokeMethod(moveTo, "open");
  ASSERT_TRUE(spinUntil([&] {
    for (const MenuLine& l : menuLines(moveTo)) {
      if (l.shown == QString("<b>bold</b> \u203A Tom &amp; Jerry")) return l.format == Qt::PlainText;
    }
    return false;
  }));
}

TEST_F(ListTextTest, ToolTipsShowTheUsersTextAsWritten) {
  openOneTask([](TaskItem& t) { t.url = "https://example.org/?q=Tom&amp;Jerry"; });
  ASSERT_TRUE(spinUntil([&] { return row("a") != nullptr; }));

  // Tool tips: the link's address and the file being uploaded, as written.
  core.editState([](CoreState& s) {
    s.sync.state = "syncing";
    s.sync.uploading = "<b>bold</b> &amp; a<br>b.jpg";
    s.sync.uploadPercent = 0.5;
  });
  const struct {
    const char* target;
    const char* tip;
    QString shown;
  } tips[] = {{"linkButton", "linkToolTip", "https://example.org/?q=Tom&amp;Jerry"},
              {"syncStatusButton", "syncStatusToolTip", "Uploading <b>bold</b> &amp; a<br>b.jpg\u2026"}};
  for (const auto& c : tips) {
    SCOPED_TRACE(c.tip);
    QQuickItem* target = c.target == QStringLiteral("linkButton") ? harness->itemIn(row("a"), c.target)
                                                                 : harness->item(c.target);
    ASSERT_NE(target, nullptr);
    // Shown as the pointer would show it (the offscreen platform delivers
    // no hover): the link's tool tip is made while the pointer is there.
    for (QQuickItem* child : target->childItems()) {
      if (child->inherits("QQuickLoader")) child->setProperty("active", true);
    }
    if (QObject* own = target->findChild<QObject*>(c.tip)) own->setProperty("visible", true);
    QObject* tip = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      tip = target->findChild<QObject*>(c.tip);
      return tip != nullptr && tip->property("visible").toBool();
    }, 3000));
    auto* shown = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_TRUE(shown->property("text").toString().split(u'\n').contains(c.shown))
        << shown->property("text").toString().toStdString();
  }
}

// A name of 4 MB and notes of 20,000 characters without a space (another
// device's, or a program's): the row, the inspector's fields and the tool
// tip of the location's pin hold only what they show, their start; laid
// out whole, they froze the window for seconds at each selection.
TEST_F(ListTextTest, LongNamesAndNotesAreLaidOutOnlyAsFarAsShown) {
  const QString huge = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(4 * 1024 * 1024 / 27);
  const QString unbroken(20000, QLatin1Char('x'));
  openOneTask([&](TaskItem& t) {
    t.name = huge;
    t.notes = unbroken;
    t.context = "Home";
    t.category = "Errands";
    t.project = "Groceries";
    t.latitude = 52.52;
    t.longitude = 13.405;
  });
  // A project's list in one context: the row's second line is the notes'.
  core.setSettings([](CoreSettings& s) { s.context = "Home"; });
  harness->model()->setSidebar(SidebarItem::project("Errands", "Groceries"));
  QQuickItem* notes = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    notes = row("a") != nullptr ? harness->itemIn(row("a"), "notesLine") : nullptr;
    return notes != nullptr && notes->isVisible() && !text(notes).isEmpty();
  }));
  EXPECT_LE(text(notes).size(), kShownTextChars);
  EXPECT_TRUE(unbroken.startsWith(text(notes).chopped(1)));
  // The name: three lines of its start.
  QQuickItem* name = harness->itemIn(row("a"), "taskName");
  ASSERT_NE(name, nullptr);
  EXPECT_LE(text(name).size(), kShownTextChars);
  EXPECT_TRUE(huge.startsWith(text(name).chopped(1)));
  EXPECT_EQ(name->property("lineCount").toInt(), 3);

  // Selected: the fields show their start, and the pin's tool tip the name's.
  harness->click(row("a"));
  QObject* tip = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* marker = harness->item("location.marker");
    tip = marker != nullptr ? marker->findChild<QObject*>("location.markerToolTip") : nullptr;
    return tip != nullptr && harness->item("notesField") != nullptr;
  }));
  EXPECT_EQ(text(harness->item("nameField")).size(), 1000);
  EXPECT_EQ(text(harness->item("notesField")).size(), kShownRunChars);
  tip->setProperty("visible", true);
  ASSERT_TRUE(spinUntil([&] { return tip->property("visible").toBool(); }, 3000));
  auto* shown = tip->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(shown, nullptr);
  EXPECT_LE(text(shown).size(), kShownTextChars);
  EXPECT_TRUE(huge.startsWith(text(shown).chopped(1)));
  EXPECT_TRUE(harness->screenshot("list-long-name"));
  // All that is kept whole: the task as the list and the editor have it.
  EXPECT_EQ(harness->list()->rows()->task(0).name, huge);
}

}  // namespace
}  // namespace nimbrel::ui
