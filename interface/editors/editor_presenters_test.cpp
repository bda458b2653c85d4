// The inspector and its editors against a scripted core whose store the
// editors change, with a fixed clock and calendar and a notes autosave the
// test fires itself: when the editor saves and what it sends, how it follows
// the stored task, what the inspector shows for a selection, and the
// schedule and recurrence sections through their presenters.
#include <QSignalSpy>
#include <QUndoStack>

#include <algorithm>

#include <gtest/gtest.h>

#include "client/core.h"
#include "date_picker_model.h"
#include "editor_copies.h"
#include "editors/task_saves.h"
#include "editors/testing/task_store_script.h"
#include "event_editor.h"
#include "inspector_presenter.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "recurrence_editor.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::spinUntil;
using testing::TaskStoreScript;

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value_or(noDate()); }

// The notes autosave's wait, fired by the test.
struct ManualDelays {
  struct Delay final : nimbrel::ui::Delay {
    explicit Delay(ManualDelays* owner) : owner(owner) {}
    void start(std::chrono::milliseconds w, std::function<void()> f) override {
      fire = std::move(f);
      owner->lastWait = w;
      ++owner->starts;
    }
    void cancel() override { fire = nullptr; }
    bool isPending() const override { return static_cast<bool>(fire); }
    ManualDelays* owner;
    std::function<void()> fire;
  };
  Delay* current = nullptr;
  std::chrono::milliseconds lastWait{0};
  int starts = 0;
  // Lets the wait run out: true when one was pending.
  bool elapse() {
    if (current == nullptr || !current->fire) return false;
    std::exchange(current->fire, nullptr)();
    return true;
  }
};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskItem milk;
    milk.id = QStringLiteral("t1");
    milk.name = QStringLiteral("Buy milk");
    milk.context = QStringLiteral("Home");
    milk.category = QStringLiteral("Errands");
    milk.project = QStringLiteral("Groceries");
    milk.createdAt = at("2026-03-01T09:30:00Z");
    core.put(milk);
    TaskItem walk = milk;
    walk.id = QStringLiteral("t2");
    walk.name = QStringLiteral("Walk the dog");
    core.put(walk);

    model = std::make_unique<WindowModel>(core.env());
    model->setUndoManager(&undo);
    // The selection's records follow the selection and the revision, as the
    // main window has them loaded.
    WindowModel* m = model.get();
    QObject::connect(m, &WindowModel::selectionChanged, m, [m] { m->refreshSelectedTasks(); });
    QObject::connect(core.env()->core(), &Core::stateChanged, m, [m, this] {
      if (core.env()->core()->state().revision == revision_) return;
      revision_ = core.env()->core()->state().revision;
      m->refreshSelectedTasks();
    });
    inspector = std::make_unique<InspectorPresenter>();
    EditorServices s;
    s.now = [this] { return now; };
    s.calendar = [] { return UserCalendar("Europe/Berlin", QLocale(QLocale::English, QLocale::UnitedStates)); };
    s.makeDelay = [this] {
      auto d = std::make_unique<ManualDelays::Delay>(&delays);
      delays.current = d.get();
      return d;
    };
    s.openLink = [this](const QUrl& u) { opened << u; };
    inspector->setServices(s);
    inspector->setModel(model.get());
  }

  // Selects the tasks and waits for the inspector to show them.
  TaskEditor* open(const QString& id) {
    model->setSelection({id});
    if (!spinUntil([&] { return inspector->editor() && inspector->editor()->taskID() == id; })) return nullptr;
    TaskEditor* e = inspector->editor();
    spinUntil([&] { return e->isReady() && core.pending("tasks.get") == 0; });
    QCoreApplication::processEvents();
    return e;
  }
  // Runs until no request is waiting and no save is under way.
  void settle() {
    spinUntil([&] { return !TaskSaves::of(core.env()->core())->busy(); });
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  const TaskItem& stored(const char* id = "t1") { return core.store[QString::fromLatin1(id)]; }
  // t1 becomes an event from 10:00 to 11:00 UTC on 14 March, with that rule.
  void makeEvent(const QString& rule = {}) {
    core.changeElsewhere("t1", [&rule](TaskItem& t) {
      t.type = QStringLiteral("VEVENT");
      t.startDate = at("2026-03-14T10:00:00Z");
      t.dueDate = at("2026-03-14T11:00:00Z");
      t.recurrenceRule = rule;
    });
  }

  TaskStoreScript core;
  QUndoStack undo;
  std::unique_ptr<WindowModel> model;
  std::unique_ptr<InspectorPresenter> inspector;
  ManualDelays delays;
  Date now = at("2026-03-14T09:20:00Z");  // 10:20 in Berlin
  QList<QUrl> opened;
  qint64 revision_ = -1;
};

TEST_F(EditorTest, ReturnSavesOnceAndAgainWithoutChangesOnlyFetches) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  e->setFocusField("name");
  e->setName("Buy oat milk");
  const int mark = core.mark();
  e->submit();
  settle();
  ASSERT_TRUE(spinUntil([&] { return core.namesSince(mark).count("tasks.get") >= 2; }));
  // The save's fetch and update, then the reload the new revision asks for.
  EXPECT_EQ(core.namesSince(mark).mid(0, 2), (QStringList{"tasks.get", "task.update"}));
  EXPECT_EQ(stored().name, "Buy oat milk");
  ASSERT_EQ(undo.count(), 1);
  EXPECT_EQ(undo.text(0), "Edit Task");
  ASSERT_TRUE(spinUntil([&] { return e->isWaitingToSync(); }));

  const int again = core.mark();
  e->submit();
  settle();
  EXPECT_EQ(core.namesSince(again), (QStringList{"tasks.get"}));
  EXPECT_EQ(undo.count(), 1);
}

// Leaving a field saves; coming into one from nowhere does not.
TEST_F(EditorTest, FocusLeavingAFieldCommits) {
  using F = TaskEditor::Field;
  struct Case {
    std::optional<F> from, to;
    bool commits;
  } cases[] = {{std::nullopt, F::Name, false}, {F::Name, std::nullopt, true}, {F::Name, F::Notes, true},
               {F::Notes, F::Notes, false},     {std::nullopt, std::nullopt, false}};
  for (const Case& c : cases) EXPECT_EQ(TaskEditor::commitsOnFocusChange(c.from, c.to), c.commits);

  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  int mark = core.mark();
  e->setFocusField("url");
  settle();
  EXPECT_TRUE(core.namesSince(mark).isEmpty());
  e->setUrl("https://example.org/milk");
  e->setFocusField("");
  settle();
  EXPECT_EQ(stored().url, "https://example.org/milk");
}

TEST_F(EditorTest, NotesSaveAfterAPauseOrAtOnceWhenFocusLeaves) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  e->setFocusField("notes");
  const int mark = core.mark();
  e->setNotes("2 litres");
  e->setNotes("2 litres, organic");
  EXPECT_EQ(delays.lastWait, std::chrono::milliseconds(1500));
  settle();
  EXPECT_TRUE(core.namesSince(mark).isEmpty());  // nothing until the pause is over
  ASSERT_TRUE(delays.elapse());
  settle();
  EXPECT_EQ(stored().notes, "2 litres, organic");
  EXPECT_EQ(core.namesSince(mark).count("task.update"), 1);

  // Typing, then another field before the pause is over: saved at once, once.
  const int second = core.mark();
  e->setNotes("2 litres, organic, cold");
  e->setFocusField("name");
  EXPECT_FALSE(delays.elapse());
  settle();
  EXPECT_EQ(stored().notes, "2 litres, organic, cold");
  EXPECT_EQ(core.namesSince(second).count("task.update"), 1);

  // Notes changed while another field has focus start no wait.
  const int starts = delays.starts;
  e->setNotes("changed elsewhere");
  EXPECT_EQ(delays.starts, starts);
}

TEST_F(EditorTest, AnEditElsewhereIsFollowedAndKeptBesideTheUsersOwn) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  e->setFocusField("name");
  e->setName("Buy oat milk");
  core.changeElsewhere("t1", [](TaskItem& t) { t.category = QStringLiteral("Shopping"); });
  ASSERT_TRUE(spinUntil([&] { return e->category() == "Shopping"; }));
  EXPECT_EQ(e->name(), "Buy oat milk");
  e->submit();
  settle();
  EXPECT_EQ(stored().name, "Buy oat milk");
  EXPECT_EQ(stored().category, "Shopping");
}

// Two windows edit one task while a save of it is under way: the saves
// that wait for it keep each window's own fields, and a window's newer save
// stands for its older one, a change taken back included.
TEST_F(EditorTest, SavesWaitingFromTwoWindowsKeepBothWindowsFields) {
  QUndoStack otherUndo;
  WindowModel other(core.env());
  other.setUndoManager(&otherUndo);
  QObject::connect(&other, &WindowModel::selectionChanged, &other, [&other] { other.refreshSelectedTasks(); });
  InspectorPresenter otherInspector;
  otherInspector.setModel(&other);
  other.setSelection({"t1"});
  ASSERT_TRUE(spinUntil([&] { return otherInspector.editor() && otherInspector.editor()->isReady(); }));
  TaskEditor* b = otherInspector.editor();
  TaskEditor* a = open("t1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 0; }));

  // A's first save is held at its update.
  core.held.insert("task.update");
  a->setNotes("from window A");
  a->commit();
  ASSERT_TRUE(spinUntil([&] { return core.pending("task.update") == 1; }));
  // B moves the task, then A renames it; both wait. A also renames the
  // project and takes it back.
  b->setCategory("Shopping");
  b->commit();
  a->setName("Buy oat milk");
  a->setProject("Dairy");
  a->commit();
  a->setProject("Groceries");
  a->commit();
  core.held.clear();
  ASSERT_TRUE(core.release("task.update"));
  settle();
  ASSERT_TRUE(spinUntil([&] { return core.pending("task.update") == 0 && core.pending("tasks.get") == 0; }));
  settle();
  EXPECT_EQ(stored().notes, "from window A");
  EXPECT_EQ(stored().category, "Shopping");
  EXPECT_EQ(stored().name, "Buy oat milk");
  EXPECT_EQ(stored().project, "Groceries");
  // One update per window after the first, each undone in its own window.
  EXPECT_EQ(core.count("task.update"), 3);
  EXPECT_EQ(undo.count(), 2);
  EXPECT_EQ(otherUndo.count(), 1);
}

// A reload that a newer one has superseded is dropped when it answers last.
TEST_F(EditorTest, ALateReplyOfAnOlderReloadNeverOverwritesANewerOne) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  core.held.insert("tasks.get");
  // Each revision reloads the window's records and the editor's stored copy.
  core.changeElsewhere("t1", [](TaskItem& t) { t.project = QStringLiteral("Dairy"); });
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 2; }));
  const TaskItem older = stored();
  core.changeElsewhere("t1", [](TaskItem& t) { t.project = QStringLiteral("Bakery"); });
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 4; }));
  // The newer reloads answer first, then the older ones (with what they read then).
  ASSERT_TRUE(core.release("tasks.get", 2));
  ASSERT_TRUE(core.release("tasks.get", 2));
  ASSERT_TRUE(spinUntil([&] { return e->project() == "Bakery"; }));
  core.store["t1"] = older;
  ASSERT_TRUE(core.release("tasks.get", 0));
  ASSERT_TRUE(core.release("tasks.get", 0));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(e->project(), "Bakery");
}

// A reload read before the editor's own save and answered after it (the
// reads and the edits go different ways through the core) never takes the
// save back: the repeat chosen stays in the form, and the all-day switch
// made next moves the rule's start with the event's.
TEST_F(EditorTest, AReloadReadBeforeTheEditorsOwnSaveNeverTakesItBack) {
  makeEvent();
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  core.held.insert("tasks.get");
  core.changeElsewhere("t1", [](TaskItem& t) { t.project = QStringLiteral("Dairy"); });
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 2; }));
  const TaskItem beforeTheSave = stored();

  const int undoSteps = undo.count();
  e->event()->recurrence()->setRepeat(2);  // weekly
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 3; }));
  ASSERT_TRUE(core.release("tasks.get", 2));  // the save's own look at the stored task
  ASSERT_TRUE(spinUntil([&] { return undo.count() == undoSteps + 1; }));
  const TaskItem saved = stored();
  ASSERT_EQ(saved.recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY");

  // The two reloads of the earlier revision answer with what they read then.
  core.store["t1"] = beforeTheSave;
  ASSERT_TRUE(core.release("tasks.get"));
  ASSERT_TRUE(core.release("tasks.get"));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  core.store["t1"] = saved;
  EXPECT_EQ(e->draft().recurrenceRule, saved.recurrenceRule);
  EXPECT_EQ(e->event()->recurrence()->repeat(), 2);

  e->event()->setAllDay(true);
  core.held.clear();
  while (core.release("tasks.get")) QCoreApplication::processEvents();
  settle();
  EXPECT_EQ(stored().startDate, at("2026-03-14T00:00:00Z"));
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T000000Z\nRRULE:FREQ=WEEKLY");
  EXPECT_EQ(stored().project, "Dairy");
  EXPECT_EQ(e->project(), "Dairy");  // the edit elsewhere reaches the form all the same
}

TEST_F(EditorTest, ToggleSendsAtOnceAndShowsTheStoredStateAfterTheReload) {
  core.changeElsewhere("t1", [](TaskItem& t) { t.flagged = true; });
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  ASSERT_TRUE(spinUntil([&] { return e->isFlagged(); }));
  e->toggleCompleted(true);
  ASSERT_TRUE(spinUntil([&] { return e->isCompleted(); }));
  EXPECT_FALSE(e->isFlagged());  // done clears the flag
  EXPECT_EQ(undo.text(undo.count() - 1), "Mark as Done");
  EXPECT_TRUE(e->draft().completionDate.isSet());  // followed, not edited
  e->toggleFlagged(true);
  ASSERT_TRUE(spinUntil([&] { return e->isFlagged(); }));
  EXPECT_EQ(core.count("task.update"), 0);
}

TEST_F(EditorTest, FooterShowsDatesADashForNoneAndWaitingToSync) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->createdText(), "Mar 1, 2026, 10:30\u202fAM");
  EXPECT_EQ(e->updatedText(), "\u2014");
  EXPECT_FALSE(e->isWaitingToSync());
  core.changeElsewhere("t1", [](TaskItem& t) { t.localUpdatedAt = Date::now(); });
  ASSERT_TRUE(spinUntil([&] { return e->isWaitingToSync(); }));
  core.changeElsewhere("t1", [](TaskItem& t) { t.localUpdatedAt = noDate(); });  // the service took it
  ASSERT_TRUE(spinUntil([&] { return !e->isWaitingToSync(); }));
}

TEST_F(EditorTest, OpenLinkFollowsTheDraftAndOpensOnlyWebAndMailLinks) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->hasLink());
  e->setNotes("see www.example.org/recipe");
  EXPECT_EQ(e->link(), QUrl("http://www.example.org/recipe"));
  e->setUrl("https://shop.example.org");  // typed, not saved: shown at once
  EXPECT_EQ(e->link(), QUrl("https://shop.example.org"));
  e->setNotes("");
  e->setUrl("file:///etc/passwd");
  EXPECT_FALSE(e->hasLink());
  e->openLink();
  e->setUrl("mailto:ann@example.org");
  e->openLink();
  EXPECT_EQ(opened, (QList<QUrl>{QUrl("mailto:ann@example.org")}));
}

TEST_F(EditorTest, SuggestionsFollowTheFocusedFieldAndDropLateReplies) {
  core.names = {"Errands", "Work", "Home", "Garden"};
  core.echoSuggestionQuery = true;
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  e->setFocusField("category");
  e->setCategory("Garden");  // typed, not saved: counts for the project's suggestions
  e->setFocusField("project");
  ASSERT_TRUE(spinUntil([&] { return e->suggestions().value(0) == "project|Groceries|Garden"; }));
  // Typing in the field asks again with its text.
  e->setProject("Groc");
  ASSERT_TRUE(spinUntil([&] { return e->suggestions().value(0) == "project|Groc|Garden"; }));

  core.held.insert("suggestions");
  e->setFocusField("category");
  e->setCategory("");
  e->setCategory("W");
  ASSERT_TRUE(spinUntil([&] { return core.pending("suggestions") == 3; }));
  ASSERT_TRUE(core.release("suggestions", 2));  // the newest, for "W"
  ASSERT_TRUE(spinUntil([&] { return e->suggestions().value(0) == "category|W|"; }));
  EXPECT_EQ(e->suggestions().mid(1), (QStringList{"Work"}));
  ASSERT_TRUE(core.release("suggestions", 0));
  ASSERT_TRUE(core.release("suggestions", 0));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(e->suggestions().value(0), "category|W|");
  e->chooseSuggestion("Work");
  EXPECT_EQ(e->category(), "Work");
}

// ---- the inspector ------------------------------------------------------------

TEST_F(EditorTest, TheInspectorShowsAnEditorPerTaskAndSavesOneThatLeaves) {
  EXPECT_EQ(inspector->content(), InspectorPresenter::Empty);
  TaskEditor* first = open("t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(inspector->content(), InspectorPresenter::Editor);
  QPointer<TaskEditor> kept(first);
  first->setFocusField("notes");
  first->setNotes("for the pancakes");

  // A new copy of the same task keeps the editor and its unsaved draft.
  core.changeElsewhere("t2", [](TaskItem& t) { t.name = QStringLiteral("Walk the dog twice"); });
  ASSERT_TRUE(spinUntil([&] { return core.pending("tasks.get") == 0; }));
  model->refreshSelectedTasks();
  settle();
  EXPECT_EQ(inspector->editor(), kept.data());

  // Another task: a new editor; the old one saves its notes as it goes, once.
  TaskEditor* second = open("t2");
  ASSERT_TRUE(second);
  EXPECT_NE(second, kept.data());
  settle();
  EXPECT_EQ(stored("t1").notes, "for the pancakes");
  EXPECT_EQ(core.count("task.update"), 1);
  EXPECT_TRUE(spinUntil([&] { return kept.isNull(); }));

  // Gone elsewhere: nothing is sent, nothing shown, and the placeholder follows.
  const int mark = core.mark();
  second->setName("Walk");
  core.store.remove("t2");
  second->commit();
  settle();
  EXPECT_EQ(core.namesSince(mark).count("task.update"), 0);
  EXPECT_FALSE(core.env()->core()->hasProblem());
  model->refreshSelectedTasks();
  ASSERT_TRUE(spinUntil([&] { return inspector->content() == InspectorPresenter::Empty; }));
  EXPECT_EQ(inspector->editor(), nullptr);
}

TEST_F(EditorTest, TheBulkSummaryNamesThirtyAndActsOnAll) {
  BulkSummary* bulk = inspector->bulk();
  // Two IDs before their records have loaded.
  core.held.insert("tasks.get");
  model->setSelection({"t1", "t2"});
  ASSERT_TRUE(spinUntil([&] { return inspector->content() == InspectorPresenter::Bulk; }));
  EXPECT_EQ(bulk->headline(), "2 tasks selected");
  EXPECT_EQ(bulk->completeLabel(), "Mark All as Not Done");
  EXPECT_EQ(bulk->flagLabel(), "Unflag All");
  EXPECT_TRUE(bulk->rows().isEmpty());
  const int mark = core.mark();
  bulk->toggleCompleted();
  bulk->toggleFlagged();
  EXPECT_EQ(core.namesSince(mark), QStringList());
  core.held.clear();
  core.release("tasks.get");

  for (int i = 3; i <= 31; ++i) {
    TaskItem t = core.store["t1"];
    t.id = QStringLiteral("t%1").arg(i);
    t.name = QStringLiteral("Task %1").arg(i);
    core.put(t);
  }
  core.changeElsewhere("t1", [](TaskItem& t) { t.completionDate = Date::now(); });
  QSet<QString> all;
  for (const QString& id : core.store.keys()) all.insert(id);
  model->setSelection(all);
  ASSERT_TRUE(spinUntil([&] { return model->selectedTasks().size() == 31; }));
  EXPECT_EQ(bulk->headline(), "31 tasks selected");
  EXPECT_EQ(bulk->rows().size(), 30);
  EXPECT_EQ(bulk->moreText(), "and 1 more");
  EXPECT_EQ(bulk->completeLabel(), "Mark All as Done");
  bulk->toggleCompleted();
  ASSERT_TRUE(spinUntil([&] { return bulk->completeLabel() == "Mark All as Not Done"; }));
  bulk->toggleCompleted();
  ASSERT_TRUE(spinUntil([&] { return bulk->completeLabel() == "Mark All as Done"; }));
  EXPECT_FALSE(stored("t1").completionDate.isSet());

  core.store.remove("t31");
  model->refreshSelectedTasks();
  ASSERT_TRUE(spinUntil([&] { return model->selectedTasks().size() == 30; }));
  EXPECT_EQ(bulk->moreText(), "");

  bulk->moveTasks();
  bulk->deleteTasks();
  EXPECT_TRUE(model->showMoveSheet());
  EXPECT_TRUE(model->confirmDelete());
}

// Long names and notes, from another device or a program: the bulk summary
// names them as far as a row shows them; the fields show their start, cut
// before a run they could not break grows past kShownRunChars, and typing
// into what they show saves it with the rest kept as it was.
TEST_F(EditorTest, LongTextsAreShownInPartAndSavedWhole) {
  const QList<testing::LongText> cases = testing::longTexts();
  const qsizetype nameShown[] = {250, TaskEditor::kShownNameChars, TaskEditor::kShownNameChars};
  const qsizetype notesShown[] = {250, TaskEditor::kShownNotesChars, kShownRunChars};
  ASSERT_EQ(cases.size(), 3);
  QSet<QString> ids;
  for (int i = 0; i < cases.size(); ++i) {
    TaskItem t = stored("t1");
    t.id = QStringLiteral("long%1").arg(i);
    t.name = cases[i].text;
    t.notes = cases[i].text;
    core.put(t);
    ids.insert(t.id);
  }
  model->setSelection(ids);
  ASSERT_TRUE(spinUntil([&] { return inspector->bulk()->rows().size() == 3; }));
  for (const QVariant& row : inspector->bulk()->rows()) {
    const QString name = row.toMap().value("name").toString();
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                            [&](const testing::LongText& c) { return testing::isShownPartOf(name, c.text); }))
        << name.size();
  }

  for (int i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const QString& text = cases[i].text;
    TaskEditor* e = open(QStringLiteral("long%1").arg(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shownName(), text.left(nameShown[i]));
    EXPECT_EQ(e->shownNotes(), text.left(notesShown[i]));
    EXPECT_EQ(e->notesNote().isEmpty(), i == 0);
    if (i == 2) {
      EXPECT_EQ(e->notesNote(), "Only the first 2,000 of 20,000 characters are shown here; the rest is kept as it is.");
    }
    e->editShownNotes(e->shownNotes() + "(mine)");
    EXPECT_EQ(e->shownNotes(), text.left(notesShown[i]) + "(mine)");
  }
  model->setSelection({"t1"});
  settle();
  for (int i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const TaskItem& t = core.store[QStringLiteral("long%1").arg(i)];
    EXPECT_EQ(t.notes, cases[i].text.left(notesShown[i]) + "(mine)" + cases[i].text.mid(notesShown[i]));
    EXPECT_EQ(t.name, cases[i].text);
  }
}

// ---- the schedule and its recurrence --------------------------------------------

TEST_F(EditorTest, TheScheduleSectionEditsTheDraftAndSavesEachChange) {
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  EventEditor* ev = e->event();
  EXPECT_FALSE(ev->isEvent());
  ev->setEvent(true);  // at 10:20 in Berlin: 11:00 to 12:00
  settle();
  EXPECT_EQ(stored().type, "VEVENT");
  EXPECT_EQ(stored().startDate, at("2026-03-14T10:00:00Z"));
  EXPECT_EQ(stored().dueDate, at("2026-03-14T11:00:00Z"));
  EXPECT_EQ(stored().duration, 3'600'000'000'000);
  EXPECT_EQ(ev->timeZone(), "Europe/Berlin");

  RecurrenceEditor* rec = ev->recurrence();
  rec->setRepeat(2);  // weekly
  settle();
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY");
  rec->setWeekday(int(Weekday::Wednesday), true);
  rec->setWeekday(int(Weekday::Monday), true);
  rec->setInterval(2);
  rec->setEnds(2);
  rec->setCount(5);
  settle();
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=5");
  EXPECT_EQ(rec->summary(), "Every 2 weeks on Mon, Wed, 5 times");
  EXPECT_EQ(rec->intervalLabel(), "Every 2 weeks");
  EXPECT_EQ(rec->countLabel(), "5 times");
  EXPECT_EQ(rec->weekdays().first().toMap().value("symbol"), "S");  // en_US weeks start on Sunday

  ev->pickStart(at("2026-03-16T08:00:00Z").toDateTime());
  settle();
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260316T080000Z\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=5");
  EXPECT_EQ(stored().dueDate, at("2026-03-16T09:00:00Z"));

  ev->setAllDay(true);
  rec->setEnds(1);
  settle();
  EXPECT_EQ(stored().startDate, at("2026-03-16T00:00:00Z"));
  // Three months on Berlin's wall clock from 01:00 CET is 23:00 UTC the day
  // before, whose UTC day it takes.
  EXPECT_EQ(stored().recurrenceUntil, at("2026-06-15T00:00:00Z"));
  EXPECT_EQ(ev->timeZone(), "UTC");

  ev->setEvent(false);
  settle();
  EXPECT_EQ(stored().type, "");
  EXPECT_EQ(stored().recurrenceRule, "");
  EXPECT_FALSE(stored().dueDate.isSet());
  EXPECT_FALSE(stored().recurrenceUntil.isSet());
  // One undo step per save.
  EXPECT_EQ(undo.count(), core.count("task.update"));
}

TEST_F(EditorTest, TheRawRuleFieldShowsTheNormalFormAndKeepsItsErrorUntilTheNextSubmit) {
  makeEvent();
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  ASSERT_TRUE(spinUntil([&] { return e->event()->isEvent(); }));
  RecurrenceEditor* rec = e->event()->recurrence();
  rec->setRawShown(true);
  EXPECT_EQ(rec->rawText(), "");
  rec->setRawText(" rrule:freq=daily;count=3 ");
  rec->submitRaw();
  settle();
  EXPECT_EQ(rec->rawText(), "FREQ=DAILY;COUNT=3");
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=DAILY;COUNT=3");

  rec->setRawText("INTERVAL=2");
  rec->submitRaw();
  EXPECT_TRUE(rec->hasRawError());
  EXPECT_EQ(rec->rawText(), "INTERVAL=2");
  rec->setRepeat(4);  // yearly: the field shows the new rule, the error stays
  settle();
  EXPECT_EQ(rec->rawText(), "FREQ=YEARLY;COUNT=3");
  EXPECT_TRUE(rec->hasRawError());
  rec->setRawText("   ");
  rec->submitRaw();
  settle();
  EXPECT_FALSE(rec->hasRawError());
  EXPECT_EQ(stored().recurrenceRule, "");
  EXPECT_EQ(rec->repeat(), 0);

  // A part that does not read: the error line, and the weekdays chosen
  // stay, with nothing saved.
  rec->setRawText("FREQ=WEEKLY;BYDAY=MO,FR");
  rec->submitRaw();
  settle();
  ASSERT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR");
  const int updates = core.count("task.update");
  rec->setRawText("FREQ=WEEKLY;BYDAY=XX");
  rec->submitRaw();
  settle();
  EXPECT_TRUE(rec->hasRawError());
  EXPECT_EQ(rec->rawText(), "FREQ=WEEKLY;BYDAY=XX");
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR");
  EXPECT_EQ(core.count("task.update"), updates);
  QStringList chosen;
  for (const QVariant& d : rec->weekdays()) {
    if (d.toMap().value("selected").toBool()) chosen << d.toMap().value("name").toString();
  }
  EXPECT_EQ(chosen, (QStringList{"Monday", "Friday"}));
}

TEST_F(EditorTest, AnUnreadableStoredRuleShowsAsNeverAndStaysThroughStartChanges) {
  makeEvent(QStringLiteral("DTSTART:20260314T100000Z\nRRULE:INTERVAL=2"));
  TaskEditor* e = open("t1");
  ASSERT_TRUE(e);
  ASSERT_TRUE(spinUntil([&] { return e->event()->isEvent(); }));
  EXPECT_EQ(e->event()->recurrence()->repeat(), 0);
  EXPECT_FALSE(e->event()->recurrence()->hasRule());
  e->event()->pickStart(at("2026-03-15T10:00:00Z").toDateTime());
  settle();
  EXPECT_EQ(stored().startDate, at("2026-03-15T10:00:00Z"));
  EXPECT_EQ(stored().recurrenceRule, "DTSTART:20260314T100000Z\nRRULE:INTERVAL=2");
}

// ---- the date pickers ----------------------------------------------------------

TEST(DatePickerModel, PicksWallTimesInItsZoneNeverBeforeTheMinimum) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  DatePickerModel m;
  m.setTimeZone("Europe/Berlin");
  m.setShowsTime(true);
  m.setValue(at("2026-03-28T08:15:00Z").toDateTime());  // 09:15 on Saturday 28 March
  QSignalSpy picked(&m, &DatePickerModel::picked);
  const QVariantList days = m.days();
  ASSERT_EQ(days.size(), 42);
  int sunday = -1;
  for (int i = 0; i < days.size(); ++i) {
    if (days[i].toMap().value("inMonth").toBool() && days[i].toMap().value("label") == "29") sunday = i;
  }
  ASSERT_GE(sunday, 0);
  EXPECT_TRUE(days[sunday - 1].toMap().value("selected").toBool());
  m.pickDay(sunday);  // the time of day stays: 09:15, now on summer time
  ASSERT_EQ(picked.count(), 1);
  EXPECT_EQ(picked.last().at(0).toDateTime(), at("2026-03-29T07:15:00Z").toDateTime());

  // 02:30 on the spring-forward day does not exist: 03:00.
  m.setValue(at("2026-03-29T07:15:00Z").toDateTime());
  m.pickTime(2, 30);
  EXPECT_EQ(picked.last().at(0).toDateTime(), at("2026-03-29T01:00:00Z").toDateTime());

  // Nothing before the minimum: earlier days are off, an earlier time is the minimum.
  m.setMinimum(at("2026-03-29T07:00:00Z").toDateTime());
  EXPECT_FALSE(m.days()[sunday - 1].toMap().value("enabled").toBool());
  EXPECT_TRUE(m.days()[sunday].toMap().value("enabled").toBool());
  m.pickTime(8, 0);
  EXPECT_EQ(picked.last().at(0).toDateTime(), at("2026-03-29T07:00:00Z").toDateTime());

  // A date picker in UTC shows and picks the stored UTC day.
  DatePickerModel utc;
  utc.setTimeZone("UTC");
  utc.setValue(at("2026-03-14T00:00:00Z").toDateTime());
  QSignalSpy utcPicked(&utc, &DatePickerModel::picked);
  EXPECT_EQ(utc.text(), "Mar 14, 2026");
  utc.showNextMonth();
  utc.pickDay(10);
  ASSERT_EQ(utcPicked.count(), 1);
  EXPECT_TRUE(isUTCMidnight(Date::fromDateTime(utcPicked.last().at(0).toDateTime())));
}

// The keyboard's cursor: on the value's day as the grid opens, by days and
// weeks across months, by months keeping the day (or the month's last),
// never before the minimum's day; picking it picks that day.
TEST(DatePickerModel, TheKeyboardCursorMovesByDaysAndMonths) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  DatePickerModel m;
  m.setTimeZone("UTC");
  m.setValue(at("2026-01-31T09:30:00Z").toDateTime());
  QSignalSpy picked(&m, &DatePickerModel::picked);
  auto cursorDay = [&] { return m.days().value(m.cursorIndex()).toMap().value("name").toString(); };
  ASSERT_GE(m.cursorIndex(), 0);
  EXPECT_TRUE(m.days()[m.cursorIndex()].toMap().value("selected").toBool());
  EXPECT_EQ(cursorDay(), "Saturday, January 31, 2026");

  m.moveCursor(1);  // into February: the grid follows
  EXPECT_EQ(m.monthTitle(), "February 2026");
  EXPECT_EQ(cursorDay(), "Sunday, February 1, 2026");
  m.moveCursor(-7);
  EXPECT_EQ(m.monthTitle(), "January 2026");
  EXPECT_EQ(cursorDay(), "Sunday, January 25, 2026");
  m.moveCursor(6);
  m.moveCursorByMonths(1);  // 31 January: February's last day
  EXPECT_EQ(cursorDay(), "Saturday, February 28, 2026");
  m.moveCursorByMonths(-13);
  EXPECT_EQ(cursorDay(), "Tuesday, January 28, 2025");
  EXPECT_TRUE(picked.isEmpty());  // moving picks nothing

  m.pickCursor();  // the day, at the value's time
  ASSERT_EQ(picked.count(), 1);
  EXPECT_EQ(picked.last().at(0).toDateTime(), at("2025-01-28T09:30:00Z").toDateTime());

  // Opened again: on the value's day.
  m.showValueMonth();
  EXPECT_EQ(cursorDay(), "Saturday, January 31, 2026");

  // Not before the minimum's day, by days or by months.
  m.setMinimum(at("2026-01-30T12:00:00Z").toDateTime());
  m.moveCursor(-7);
  EXPECT_EQ(cursorDay(), "Friday, January 30, 2026");
  m.moveCursorByMonths(-1);
  EXPECT_EQ(cursorDay(), "Friday, January 30, 2026");
  EXPECT_TRUE(m.days()[m.cursorIndex()].toMap().value("enabled").toBool());

  // The month buttons take the cursor along.
  m.showNextMonth();
  EXPECT_EQ(m.monthTitle(), "February 2026");
  EXPECT_EQ(cursorDay(), "Saturday, February 28, 2026");
}

}  // namespace
}  // namespace nimbrel::ui
