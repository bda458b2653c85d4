// The secondary windows' presenters against a scripted core: quick add (the
// text put back when the intake fails, the close after an add), the sync
// problems (status lines, a list that could not load, discard asked first),
// the move sheet's first load, the rename sheet's bodies and its sidebar
// going back on a refusal, the settings binding and the account pane.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "account_settings_presenter.h"
#include "environment/autostart_entry.h"
#include "client/core.h"
#include "environment/app_environment.h"
#include "export_sheet_presenter.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "move_sheet_presenter.h"
#include "quick_add_presenter.h"
#include "rename_sheet_presenter.h"
#include "settings_presenter.h"
#include "sync_problems_presenter.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;

// A success reply carries the JSON as dumped text; the tests build failures from CoreError
// instead, so both kinds go through the same Bridge::Reply.
Bridge::Reply payload(const Json& j) { return Bridge::Reply(dumpJson(j)); }

// Builds what intake.text answers with: the task made and the action that made it. Context and
// category are fixed, while the project varies because the confirmation line names it: project
// "Text" gives "Added “Buy milk” to Text."
Json intakeReply(const QString& id, const QString& name, const QString& project) {
  TaskItem t;
  t.id = id;
  t.name = name;
  t.context = QStringLiteral("Home");
  t.category = QStringLiteral("Inbox");
  t.project = project;
  Json j = Json::object();
  j["task"] = toJson(t);
  j["action"] = toJson(CoreAction{7, QStringLiteral("Add")});
  return j;
}

// ---- quick add ------------------------------------------------------------------

struct QuickAddFixture : ::testing::Test {
  // The core is declared before the presenter, so it is destroyed after it and the environment the
  // presenter was given outlives it.
  ScriptedCore core;
  QuickAddPresenter p;
  // The close step the presenter asked to have run later. It stays empty until a submit schedules
  // one, and calling an empty std::function throws, so a test asserts it or knows that closing was
  // switched on.
  std::function<void()> pendingClose;

  void SetUp() override {
    // A held call stays pending until the test answers it. Only the intake is held, so the flag
    // call that follows it needs no answer from the test.
    core.held = {"intake.text"};
    // Takes the place of a timer: the step is stored, not run, so a test can put the close before
    // or after the core's answer without waiting. The delay asked for is still checked.
    p.setSchedule([this](int ms, QObject*, std::function<void()> step) {
      EXPECT_EQ(ms, 600);
      pendingClose = std::move(step);
    });
    p.setEnv(core.env.get());
  }
  void answerIntake(Bridge::Reply r) {
    const int i = core.bridge->firstPending("intake.text");
    // A fatal assertion leaves only this helper, not the test that called it; the test goes on to
    // its own spinUntil, which then times out and stops it.
    ASSERT_GE(i, 0);
    core.bridge->reply(i, std::move(r));
  }
};

TEST_F(QuickAddFixture, SendsTheRawTextFlagsAfterTheIntakeAndConfirms) {
  p.setText("  Buy milk  ");
  p.setFlagged(true);
  // The mark is a place in the log of calls. Names are compared from there on, so whatever setEnv
  // asked the core for does not count.
  const int mark = core.mark();
  p.submit();
  // Ready for the next line at once; the untrimmed text is sent.
  EXPECT_EQ(p.text(), "");
  EXPECT_FALSE(p.flagged());
  // The flag is not sent with the text: the task has no id yet. It can only follow once the intake
  // has answered with "n1".
  ASSERT_EQ(core.namesSince(mark), QStringList{"intake.text"});
  EXPECT_EQ(json::qstr(core.body("intake.text")["text"]), "  Buy milk  ");

  answerIntake(payload(intakeReply("n1", "Buy milk", "Text")));
  ASSERT_TRUE(spinUntil([&] { return p.confirmation().has_value(); }));
  EXPECT_EQ(core.namesSince(mark), (QStringList{"intake.text", "tasks.setFlagged"}));
  // The presenter's own flag was already cleared by submit, so the value sent here has to be the
  // one remembered with the submitted line, not the one the field shows now.
  const Json& flag = core.body("tasks.setFlagged");
  EXPECT_EQ(dumpJson(flag["ids"]), R"(["n1"])");
  EXPECT_TRUE(flag["value"].get<bool>());
  EXPECT_EQ(p.statusLine(), QString::fromUtf8("Added “Buy milk” to Text."));
  EXPECT_FALSE(p.statusIsFailure());
}

TEST_F(QuickAddFixture, NothingIsSentForBlankTextOrWhileLoggedOut) {
  const int mark = core.mark();
  p.setText(" \n\t ");
  p.submit();
  // Blank text is neither sent nor cleared: the field keeps exactly what was typed.
  EXPECT_EQ(p.text(), " \n\t ");
  // Logged out, the text is not blank and would otherwise be sent. It stays in the field for after
  // the log-in, and the status line says what is missing.
  core.editState([](CoreState& s) { s.auth.loggedIn = false; });
  p.setText("Call Ann");
  p.submit();
  EXPECT_EQ(p.text(), "Call Ann");
  EXPECT_EQ(p.statusLine(), "Log in to nimbrel to add tasks.");
  EXPECT_TRUE(core.namesSince(mark).isEmpty());
}

TEST_F(QuickAddFixture, AFailedIntakePutsTheTextBackAndKeepsTheWindowOpen) {
  p.setClosesAfterAdd(true);
  QSignalSpy done(&p, &QuickAddPresenter::done);
  QSignalSpy reopen(&p, &QuickAddPresenter::reopenWanted);
  p.setText("Water the plants");
  p.setFlagged(true);
  p.submit();
  // The close is scheduled by submit itself, before any answer. That is what makes the two orders
  // possible: here the failure comes first, in the next test the close does.
  ASSERT_TRUE(pendingClose);
  answerIntake(Bridge::Reply(CoreError::refused("the inbox is full")));
  ASSERT_TRUE(spinUntil([&] { return p.statusIsFailure(); }));
  EXPECT_EQ(p.text(), "Water the plants");
  EXPECT_TRUE(p.flagged());
  EXPECT_EQ(p.statusLine(), "Couldn't add this to the Inbox: the inbox is full");
  // The step still runs after the failure but must do nothing: closing now would take away the
  // text just put back. The window never closed, so no reopening is asked for either.
  pendingClose();
  EXPECT_EQ(done.count(), 0);
  EXPECT_EQ(reopen.count(), 0);
  // No task came of the intake, so there is no id to flag.
  EXPECT_EQ(core.bridge->count("tasks.setFlagged"), 0);
}

TEST_F(QuickAddFixture, TheWindowClosesBeforeTheAnswerAndComesBackOnALateFailure) {
  p.setClosesAfterAdd(true);
  QSignalSpy done(&p, &QuickAddPresenter::done);
  QSignalSpy reopen(&p, &QuickAddPresenter::reopenWanted);
  p.setText("Pay rent");
  p.submit();
  // With the intake still unanswered the step does close the window; the presenter has to keep the
  // submitted line itself in case it must be put back.
  pendingClose();  // 0.6 s, the core has not answered
  EXPECT_EQ(done.count(), 1);
  // Typed meanwhile in a reopened window: kept after the line put back.
  p.windowOpened();
  p.setText("Call Bo");
  answerIntake(Bridge::Reply(CoreError::failed("disk I/O error")));
  // The window was closed when the failure came, so the presenter asks for it again, once. In the
  // test above, where it was still open, this signal stays silent.
  ASSERT_TRUE(spinUntil([&] { return reopen.count() == 1; }));
  // The failed line goes first and what was typed since follows on a line of its own, so neither
  // overwrites the other.
  EXPECT_EQ(p.text(), "Pay rent\nCall Bo");
  // Opening again keeps what was put back and why.
  p.windowOpened();
  EXPECT_EQ(p.text(), "Pay rent\nCall Bo");
  EXPECT_TRUE(p.statusIsFailure());
}

// A pasted text the field could not lay out whole: the field shows its
// start and says so, edits of that start keep the rest, and the whole text
// is what is sent. A paste the field shows whole is left to the field.
TEST_F(QuickAddFixture, ALongPasteIsKeptWholeWhileTheFieldShowsItsStart) {
  const QString pasted = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(200);  // 5,400 units
  p.setText("Call ");
  // The first two arguments are the start and end of the selection, here an empty one after "Call
  // ". The answer -1 means that the presenter changed nothing and the field should do the paste
  // itself.
  EXPECT_EQ(p.paste(5, 5, "Ann"), -1);
  EXPECT_EQ(p.text(), "Call ");

  const int at = p.paste(5, 5, pasted);
  EXPECT_EQ(p.text(), "Call " + pasted);
  const QString shown = p.shownText();
  EXPECT_LE(shown.size(), QuickAddPresenter::kShownChars);
  // The shown part may stop a little short of the limit, by up to nine units, so callers should
  // use its real size and not assume kShownChars.
  EXPECT_GT(shown.size(), QuickAddPresenter::kShownChars - 10);
  EXPECT_TRUE(p.text().startsWith(shown));
  // The paste ends at 5 + 5,400 = 5,405, past what the field holds. The cursor position returned
  // is therefore the end of the shown part, the last place the field can put it.
  EXPECT_EQ(at, shown.size());
  EXPECT_EQ(p.textNote(), QStringLiteral("Only the first %L1 of %L2 characters are shown here; the rest is kept as it is.")
                              .arg(shown.size())
                              .arg(p.text().size()));

  // Over a selection of the shown part: that part goes, the rest stays.
  // (The cursor at the end of the paste, or of the shown part before it.)
  const int end = p.paste(0, 4, pasted);
  EXPECT_EQ(end, p.shownText().size());
  EXPECT_EQ(p.text(), pasted + " " + pasted);
  // Typed into the start: the rest follows.
  p.editShown("Ring " + p.shownText());
  // editShown replaces just the part that was shown and appends the hidden rest unchanged. The
  // whole is now 5 + 5,400 + 1 + 5,400 = 10,806 units, of which the field had seen only the start.
  EXPECT_EQ(p.text(), "Ring " + pasted + " " + pasted);

  const int mark = core.mark();
  p.submit();
  ASSERT_EQ(core.namesSince(mark), QStringList{"intake.text"});
  EXPECT_EQ(json::qstr(core.body("intake.text")["text"]), "Ring " + pasted + " " + pasted);
  // Submitting clears the hidden rest together with the shown start; a rest left behind would be
  // joined to the next line typed.
  EXPECT_EQ(p.shownText(), "");
  EXPECT_EQ(p.textNote(), "");
}

TEST_F(QuickAddFixture, EscapeClosesOnlyTheWindow) {
  QSignalSpy done(&p, &QuickAddPresenter::done);
  // Without closesAfterAdd there is no window of its own to close, so cancel stays silent; with
  // it, done is emitted at once and needs no scheduled step.
  p.cancel();
  EXPECT_EQ(done.count(), 0);
  p.setClosesAfterAdd(true);
  p.cancel();
  EXPECT_EQ(done.count(), 1);
}

// ---- sync problems ----------------------------------------------------------------

TEST(SyncProblemsTest, RowsLinesAndSymbols) {
  // The last two values are the attempts and whether the change is blocked. Blocked decides the
  // wording: a refused change shows no count, though it has one attempt, while one that is not
  // blocked counts its failures, with "time" for exactly one.
  SyncProblem refused{"tasks", "t1", "Plan trip", "name too long", 1, true};
  SyncProblem failing{"files", "f1", "photo.jpg", "timed out", 3, false};
  EXPECT_EQ(SyncProblemsPresenter::statusLine(refused), "Refused: name too long");
  EXPECT_EQ(SyncProblemsPresenter::statusLine(failing), "Failed 3 times: timed out");
  failing.attempts = 1;
  EXPECT_EQ(SyncProblemsPresenter::statusLine(failing), "Failed 1 time: timed out");
  EXPECT_EQ(SyncProblemsPresenter::symbol(refused), "checklist");
  EXPECT_EQ(SyncProblemsPresenter::symbol(failing), "doc");
}

struct SyncProblemsFixture : ::testing::Test {
  ScriptedCore core;
  SyncProblemsPresenter p;
  SyncProblem refused{"tasks", "t1", "Plan trip", "name too long", 1, true};
  SyncProblem failing{"files", "f1", "photo.jpg", "timed out", 3, false};

  // The environment is not set here, because setting it starts the first load. A test can thus
  // still change the two problems before they are listed.
  void SetUp() override { core.held = {"problems"}; }
  void answer(Bridge::Reply r) {
    // This also checks that a load was started: with no "problems" call waiting there is nothing
    // to answer and the assertion fails.
    const int i = core.bridge->firstPending("problems");
    ASSERT_GE(i, 0);
    core.bridge->reply(i, std::move(r));
  }
  // Built when called, from the fixture's current fields, so a name changed earlier in a test is
  // in the list. The refused change comes first and is row 0.
  Json list() {
    Json j = Json::array();
    j.push_back(toJson(refused));
    j.push_back(toJson(failing));
    return j;
  }
};

TEST_F(SyncProblemsFixture, AListThatCouldNotLoadSaysSo) {
  p.setEnv(core.env.get());
  answer(Bridge::Reply(CoreError::failed("database is locked")));
  // An empty list has two meanings, nothing to sync and nothing known. This flag keeps them apart,
  // so that a failed load is never taken for "up to date".
  ASSERT_TRUE(spinUntil([&] { return p.emptyIsFailure(); }));
  EXPECT_EQ(p.emptyText(), "Couldn't load the changes that haven't synced: database is locked");
  // A new revision loads again; no list at all is up to date.
  core.bumpRevision();
  answer(Bridge::Reply(QByteArray("null")));
  // The reply is JSON null, not an empty array. It has to be read as no problems and must also
  // clear the failure of the load before.
  ASSERT_TRUE(spinUntil([&] { return !p.emptyIsFailure(); }));
  EXPECT_EQ(p.emptyText(), "Everything is up to date.");
  // Storage full and nothing to list: neither line.
  core.editState([](CoreState& s) { s.sync.storageFull = QStringLiteral("Your storage is full."); });
  answer(Bridge::Reply(QByteArray("[]")));
  // The state change has started another load, which the answer above relied on. Full storage
  // means changes may be stuck without being listed, so "Everything is up to date." must not
  // appear beside it.
  ASSERT_TRUE(spinUntil([&] { return p.emptyText().isEmpty(); }));
  EXPECT_EQ(p.storageFull(), "Your storage is full.");
}

TEST_F(SyncProblemsFixture, RetryAllAndDiscardAfterItsConfirmation) {
  p.setEnv(core.env.get());
  answer(payload(list()));
  ASSERT_TRUE(spinUntil([&] { return p.problems().size() == 2; }));
  const QVariantMap first = p.problemRows().at(0).toMap();
  EXPECT_EQ(first["statusLine"].toString(), "Refused: name too long");
  EXPECT_TRUE(first["blocked"].toBool());
  EXPECT_EQ(p.emptyText(), "");

  // The mark is set after the list has loaded, so the log compared at the end holds only what the
  // buttons sent.
  const int mark = core.mark();
  p.retryAll();
  p.retry("f1");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("problems.retry") == 2; }));
  // An empty body stands for all problems. Retrying one sends its whole record inside "items",
  // looked up by id in the loaded list, so an id can only be retried once the list is there.
  EXPECT_EQ(dumpJson(core.body("problems.retry", 0)), "{}");
  EXPECT_EQ(dumpJson(core.body("problems.retry", 1)), dumpJson(Json{{"items", Json::array({toJson(failing)})}}));

  // Discard asks first; cancelling sends nothing.
  p.requestDiscard("t1");
  EXPECT_TRUE(p.confirmingDiscard());
  EXPECT_NE(p.discardMessage().indexOf(QString::fromUtf8("“Plan trip”")), -1);
  // Never "the server's version is kept": a change never uploaded has none.
  EXPECT_EQ(p.discardMessage().indexOf("server's version is kept"), -1);
  EXPECT_NE(p.discardMessage().indexOf("never uploaded, it is deleted"), -1);
  p.cancelDiscard();
  EXPECT_FALSE(p.confirmingDiscard());
  EXPECT_EQ(core.bridge->count("problems.discard"), 0);
  p.requestDiscard("t1");
  p.confirmDiscard();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("problems.discard") == 1; }));
  // Discard takes the problem's record itself as the body, not wrapped in "items" as a retry is.
  EXPECT_EQ(dumpJson(core.body("problems.discard")), dumpJson(toJson(refused)));
  EXPECT_FALSE(p.confirmingDiscard());
  // Two retries and one discard are all there is: neither asking, nor cancelling, nor asking again
  // reached the core.
  EXPECT_EQ(core.namesSince(mark), (QStringList{"problems.retry", "problems.retry", "problems.discard"}));
}

// A name of megabytes (another device's) shows as far as a row, a question
// or a confirmation shows it.
TEST_F(SyncProblemsFixture, LongNamesAreShownInPart) {
  // The fixed words on both sides of the name are used to cut it out of the message. This prefix
  // is 16 units long, so a shown name of 20 units would run from 16 to 36, where the suffix
  // starts.
  const QString prefix = QString::fromUtf8("Your change to “");
  const QString suffix = QString::fromUtf8("” is thrown away");
  const QString added = QString::fromUtf8("Added “");
  const QString to = QString::fromUtf8("” to Inbox.");
  for (const testing::LongText& c : testing::longTexts()) {
    SCOPED_TRACE(c.what);
    const QString confirmation = QuickAddPresenter::confirmationFor(c.text, "Inbox");
    // Both ends are asserted before slicing. With other wording the slice would hold the wrong
    // text, and chopping more than a string's length is undefined in Qt.
    ASSERT_TRUE(confirmation.startsWith(added) && confirmation.endsWith(to));
    EXPECT_TRUE(testing::isShownPartOf(confirmation.mid(added.size()).chopped(to.size()), c.text));
  }
  const QString huge = testing::longTexts()[1].text;
  // Must come before list() is built below, which copies the fixture's problem into the reply.
  refused.name = huge;
  p.setEnv(core.env.get());
  answer(payload(list()));
  ASSERT_TRUE(spinUntil([&] { return p.problems().size() == 2; }));
  EXPECT_TRUE(testing::isShownPartOf(p.problemRows().at(0).toMap()["name"].toString(), huge));
  p.requestDiscard("t1");
  const QString message = p.discardMessage();
  ASSERT_TRUE(message.startsWith(prefix));
  const qsizetype end = message.indexOf(suffix);
  ASSERT_GT(end, 0);
  EXPECT_TRUE(testing::isShownPartOf(message.mid(prefix.size(), end - prefix.size()), huge));
}

// ---- move and rename ----------------------------------------------------------------

struct SheetFixture : ::testing::Test {
  ScriptedCore core;
  // Made in SetUp, after the tasks are scripted, and declared after the core, so it is destroyed
  // while the environment it points to still exists.
  std::unique_ptr<WindowModel> model;
  void SetUp() override {
    core.tasks = ScriptedCore::makeTasks(3);
    model = std::make_unique<WindowModel>(core.env.get());
  }
};

TEST_F(SheetFixture, MoveFillsOnlyUntouchedFieldsAndSendsThemAsTyped) {
  core.sidebarJSON = R"({"flagged":0,"contexts":["Home","Work"]})";
  // Held so that the test can type between load() and its answer; answered at once, there would be
  // no untouched and touched fields to tell apart.
  core.held = {"sidebar"};
  core.setSettings([](CoreSettings& s) {
    // No context is current, so the defaults fill the sheet. The category would become "Errands"
    // had it not been typed before the answer.
    s.context = "";
    s.defaultContext = "Home";
    s.defaultCategory = "Errands";
    s.defaultProject = "Groceries";
  });
  MoveSheetPresenter p;
  p.setModel(model.get());
  EXPECT_EQ(p.title(), "Move 0 tasks");
  p.load();
  // Typed before the answer: kept.
  p.typeCategory(" Garden ");
  ASSERT_TRUE(core.release("sidebar"));
  ASSERT_TRUE(spinUntil([&] { return p.contextOptions() == QStringList({"Home", "Work"}); }));
  EXPECT_EQ(p.context(), "Home");
  // A typed field is kept as it is, spaces included; the later check on the body shows that it is
  // also sent untrimmed.
  EXPECT_EQ(p.category(), " Garden ");
  EXPECT_EQ(p.project(), "Groceries");
  EXPECT_TRUE(p.canMove());
  p.typeProject("   ");
  // A project of spaces alone counts as empty and blocks the move, although spaces around real
  // text are allowed.
  EXPECT_FALSE(p.canMove());
  p.typeProject("Beds");
  p.chooseContext("Cabin");
  // A chosen context the sidebar does not know is added at the end, so the list of options still
  // contains the current choice.
  EXPECT_EQ(p.contextOptions(), (QStringList{"Home", "Work", "Cabin"}));

  p.move();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 1; }));
  const Json& body = core.body("tasks.move");
  EXPECT_EQ(json::qstr(body["placement"]["category"]), " Garden ");
  EXPECT_EQ(json::qstr(body["placement"]["context"]), "Cabin");
  // The placement leaves the flag out altogether instead of sending false, so the request says
  // nothing about the tasks' flags.
  EXPECT_FALSE(body["placement"].contains("flagged"));
  EXPECT_FALSE(body["keepContext"].get<bool>());
  EXPECT_EQ(MoveSheetPresenter::titleFor(1), "Move 1 task");
  EXPECT_EQ(MoveSheetPresenter::titleFor(3), "Move 3 tasks");
}

TEST_F(SheetFixture, RenameBodiesByKind) {
  // A current context makes the difference visible: renaming a category or project is limited to
  // "Work", while renaming a context sends an empty one, since a context does not lie inside
  // another.
  core.setSettings([](CoreSettings& s) { s.context = "Work"; });
  struct Case {
    RenameTarget target;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {RenameTarget::forContext("Home"), "Rename Context",
       R"({"field":"context","from":"Home","to":"House","context":""})"},
      {RenameTarget::forCategory("Home"), "Rename Category",
       R"({"field":"category","from":"Home","to":"House","context":"Work"})"},
      {RenameTarget::forProject("Home", "Garden"), "Rename Project",
       R"({"field":"project","category":"Home","from":"Garden","to":"House","context":"Work"})"},
  };
  // Counts the renames sent so far. The core keeps one log for all cases, so the first case reads
  // call 0, the second call 1 and the third call 2.
  int n = 0;
  for (const Case& c : cases) {
    RenameSheetPresenter p;
    p.setModel(model.get());
    p.setTarget(c.target);
    p.appeared();
    EXPECT_EQ(p.title(), c.title);
    EXPECT_FALSE(p.canRename());
    // Names are compared after trimming, so added spaces alone are no change. The same trimming
    // turns "  House " into the "House" of the expected bodies.
    p.setName(" " + p.name() + " ");
    EXPECT_FALSE(p.canRename()) << "the current name with spaces around it";
    p.setName("  House ");
    ASSERT_TRUE(p.rename());
    ASSERT_TRUE(spinUntil([&] { return core.bridge->count("rename") == n + 1; }));
    Json body = core.body("rename", n++);
    // Compared as text, so the order of the keys and any extra key count too.
    EXPECT_EQ(dumpJson(body), c.body) << c.title;
  }
  RenameSheetPresenter p;
  p.setModel(model.get());
  p.setTarget(RenameTarget::forCategory("Home"));
  EXPECT_EQ(p.explanation(), "Renames it in the Work context only.");
  core.setSettings([](CoreSettings& s) { s.context = ""; });
  // The explanation is worked out from the settings of the moment: the same presenter with the
  // same target changes its wording when the current context does.
  EXPECT_EQ(p.explanation(), "Renames it in every context.");
}

TEST_F(SheetFixture, ARefusedRenamePutsTheSidebarBack) {
  // Held so that the sidebar can be looked at between the rename and its answer.
  core.held = {"rename"};
  model->setSidebar(SidebarItem::project("Home", "Garden"));
  RenameSheetPresenter p;
  p.setModel(model.get());
  p.setTarget(RenameTarget::forProject("Home", "Garden"));
  p.appeared();
  p.setName("Yard");
  ASSERT_TRUE(p.rename());
  // The sidebar moves to the new name before the core has answered. A refusal must therefore
  // restore the old item, or the window would show a project that does not exist.
  EXPECT_EQ(model->sidebar(), SidebarItem::project("Home", "Yard"));
  const int i = core.bridge->firstPending("rename");
  ASSERT_GE(i, 0);
  core.bridge->reply(i, Bridge::Reply(CoreError::refused("that project is locked")));
  ASSERT_TRUE(spinUntil([&] { return model->sidebar() == SidebarItem::project("Home", "Garden"); }));
  // The refusal's reason is left with the core and not with the sheet's presenter.
  EXPECT_EQ(core.env->core()->problemText(), "that project is locked");

  // Renaming what the sidebar does not show leaves it alone.
  core.held.clear();
  RenameSheetPresenter other;
  other.setModel(model.get());
  other.setTarget(RenameTarget::forCategory("Work"));
  other.setName("Job");
  ASSERT_TRUE(other.rename());
  // The sidebar shows a project in "Home", which the category "Work" does not cover. An
  // unconditional update would have moved the window elsewhere.
  EXPECT_EQ(model->sidebar(), SidebarItem::project("Home", "Garden"));
}

// ---- settings -----------------------------------------------------------------------

TEST(SettingsTest, TheBindingSendsOnlyChangesAndKeepsItsRanges) {
  ScriptedCore core;
  QTemporaryDir dir;
  SettingsPresenter p;
  // The entry points into a temporary folder, so the test does not touch the autostart folder of
  // whoever runs it.
  p.setAutostart(std::make_unique<AutostartEntry>(dir.filePath("autostart"), "/usr/bin/nimbrel"));
  p.setEnv(core.env.get());
  core.setSettings([](CoreSettings& s) {
    s.defaultContext = "Home";
    s.recentProjectCount = 19;
    s.syncInterval = 45;
  });
  const int mark = core.mark();
  p.setDefaultContext("Home");
  // Controls may report the value they were just given. Sending it again would cause needless
  // updates, so only a real change goes out.
  EXPECT_TRUE(core.namesSince(mark).isEmpty()) << "the value held";
  // The choices are 30, 60, 300 and 900 seconds. An interval between them selects none and is left
  // as the core has it.
  EXPECT_EQ(p.syncChoice(), -1) << "45 s is none of the choices";

  p.setDefaultContext("Cabin");
  EXPECT_EQ(p.defaultContext(), "Cabin") << "shown before the core answers";
  p.setRecentProjectCount(25);
  // The range is 0 to 20 and is applied before sending: 25 becomes 20 and -3 becomes 0.
  EXPECT_EQ(p.recentProjectCount(), 20);
  EXPECT_EQ(p.recentProjectsLabel(), "Recent projects: 20");
  p.setRecentProjectCount(-3);
  EXPECT_EQ(p.recentProjectCount(), 0);
  p.setSyncChoice(2);
  EXPECT_EQ(p.syncChoice(), 2);
  // Four changes, four updates: the context, the count 20, the count 0 and the interval. Setting
  // the context already held sent none.
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("settings.update") == 4; }));
  const Json& last = core.body("settings.update", 3);
  EXPECT_EQ(json::qstr(last["defaultContext"]), "Cabin");
  EXPECT_EQ(last["recentProjectCount"].get<int>(), 0);
  EXPECT_EQ(last["syncInterval"].get<double>(), 300);
  // Each update carries the whole settings record, not just the field changed. It must be built on
  // the changes still under way, or this last one would undo "Cabin" and the count.
  EXPECT_EQ(last.size(), 17u);
  EXPECT_EQ(SettingsPresenter::syncChoices(), (QStringList{"30 seconds", "1 minute", "5 minutes", "15 minutes"}));

  // A count the spin box cannot hold, from a core that holds it all the same.
  for (qint64 held : {qint64{INT64_MAX}, qint64{1} << 32, qint64{-5}}) {
    core.setSettings([held](CoreSettings& s) { s.recentProjectCount = held; });
    // The range has to be applied to the 64-bit value before it is narrowed. Cut to 32 bits first,
    // INT64_MAX would be -1 and 2^32 would be 0, and both would show as 0 instead of 20.
    EXPECT_EQ(p.recentProjectCount(), held > 0 ? 20 : 0) << held;
  }
}

TEST(SettingsTest, TheLocationNoteShowsOnlyWhenAttachingIsOnAndAccessDenied) {
  ScriptedCore core;
  SettingsPresenter p;
  p.setEnv(core.env.get());
  for (bool attach : {false, true}) {
    core.setSettings([&](CoreSettings& s) { s.attachLocation = attach; });
    for (int access : {0, 1, 2, 3, 4}) {
      // Changed without telling the presenter, so the note must read the access on each call and
      // not keep an earlier answer. Every access value is tried with attaching off and on.
      core.location->access = access;
      EXPECT_EQ(p.showsLocationNote(), attach && access == LocationProvider::kAuthorizationDenied)
          << attach << " " << access;
    }
  }
}

TEST(SettingsTest, OpenAtLoginFollowsTheEntryAndReportsAFailure) {
  ScriptedCore core;
  QTemporaryDir dir;
  SettingsPresenter p;
  const QString folder = dir.filePath("autostart");
  p.setAutostart(std::make_unique<AutostartEntry>(folder, "/usr/bin/nimbrel"));
  p.setEnv(core.env.get());
  EXPECT_FALSE(p.openAtLogin());
  p.setOpenAtLogin(true);
  EXPECT_TRUE(p.openAtLogin());
  // The switch is the file itself: on writes it, off removes it.
  EXPECT_TRUE(QFile::exists(folder + "/nimbrel.desktop"));
  p.setOpenAtLogin(false);
  EXPECT_FALSE(p.openAtLogin());
  EXPECT_FALSE(QFile::exists(folder + "/nimbrel.desktop"));

  // A folder that cannot be made: the switch stays off and the problem says why.
  QFile blocker(dir.filePath("file"));
  // A plain file stands where a folder would be needed. This makes creating the folder fail
  // whoever runs the test, even a user whom permissions do not stop.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  p.setAutostart(std::make_unique<AutostartEntry>(dir.filePath("file/autostart"), "/usr/bin/nimbrel"));
  p.setOpenAtLogin(true);
  EXPECT_FALSE(p.openAtLogin());
  // Only the start is fixed; what follows depends on the failure reported.
  EXPECT_TRUE(core.env->core()->problemText().startsWith(QString::fromUtf8("Couldn’t change Open at login: ")))
      << core.env->core()->problemText().toStdString();

  // A program the desktop's launchers would not start at login: nothing is
  // written, the switch stays off and the problem says why.
  p.setAutostart(std::make_unique<AutostartEntry>(folder, "/opt/100%/nimbrel"));
  p.setOpenAtLogin(true);
  EXPECT_FALSE(p.openAtLogin());
  EXPECT_FALSE(QFile::exists(folder + "/nimbrel.desktop"));
  EXPECT_EQ(core.env->core()->problemText(),
            QString::fromUtf8("Couldn’t change Open at login: the app's path /opt/100%/nimbrel holds “%”, which "
                              "the desktop's launchers refuse"));
}

// ---- account --------------------------------------------------------------------------

// The CalDAV server and the inbox address are the public service's, unless
// the environment names those of the service the app talks to (make run's
// stand-in).
TEST(AccountSettingsTest, TheServiceDetailsNameTheServiceInUse) {
  // The shell running the tests may have set these, so they are cleared before the built-in values
  // are read.
  qunsetenv("NIMBREL_CALDAV_HOST");
  qunsetenv("NIMBREL_INBOX_EMAIL");
  const QString builtServer = AccountSettingsPresenter::server();
  const QString builtInbox = SettingsPresenter::forwardingAddress();
  EXPECT_FALSE(builtServer.isEmpty());
  EXPECT_TRUE(builtInbox.contains('@'));
  qputenv("NIMBREL_CALDAV_HOST", "127.0.0.1:8080");
  qputenv("NIMBREL_INBOX_EMAIL", "inbox@127.0.0.1");
  // The variables are read on each call; a value kept from the first call would still be the
  // built-in one here.
  EXPECT_EQ(AccountSettingsPresenter::server(), "127.0.0.1:8080");
  EXPECT_EQ(SettingsPresenter::forwardingAddress(), "inbox@127.0.0.1");
  qputenv("NIMBREL_CALDAV_HOST", " ");
  EXPECT_EQ(AccountSettingsPresenter::server(), builtServer) << "blank is unset";
  // The environment belongs to the whole process, so later tests would see what is left set.
  qunsetenv("NIMBREL_CALDAV_HOST");
  qunsetenv("NIMBREL_INBOX_EMAIL");
}

TEST(AccountSettingsTest, FailuresAreShownAndDeleteWantsTheWord) {
  ScriptedCore core;
  core.held = {"calendarPassword", "logout"};
  AccountSettingsPresenter p;
  p.setEnv(core.env.get());
  p.appeared();
  EXPECT_TRUE(p.passwordWaiting());
  int i = core.bridge->firstPending("calendarPassword");
  ASSERT_GE(i, 0);
  core.bridge->reply(i, Bridge::Reply(CoreError::failed("the service is offline")));
  ASSERT_TRUE(spinUntil([&] { return !p.passwordWaiting(); }));
  // A failed request ends the waiting and leaves its reason in the pane. It is not final, as the
  // next appearance sends a new request.
  EXPECT_EQ(p.passwordError(), "Couldn't get the password: the service is offline");
  // Shown again: asks again.
  p.appeared();
  i = core.bridge->firstPending("calendarPassword");
  ASSERT_GE(i, 0);
  core.bridge->reply(i, Bridge::Reply(QByteArray(R"({"text":"s3cret-pass"})")));
  ASSERT_TRUE(spinUntil([&] { return p.hasPassword(); }));
  // Having the password is not showing it: the text stays masked until revealing is switched on.
  EXPECT_NE(p.passwordShown(), "s3cret-pass");
  p.setRevealPassword(true);
  EXPECT_EQ(p.passwordShown(), "s3cret-pass");

  p.logOut();
  i = core.bridge->firstPending("logout");
  ASSERT_GE(i, 0);
  core.bridge->reply(i, Bridge::Reply(CoreError::failed("no connection")));
  ASSERT_TRUE(spinUntil([&] { return !p.logoutError().isEmpty(); }));
  EXPECT_EQ(p.logoutError(), "Couldn't log out: no connection");

  // Wrong case, a trailing space and a missing letter each keep the button off: the word is
  // compared exactly, without the trimming used for names.
  for (const char* typed : {"", "delete", "DELETE ", "DELET"}) {
    p.setDeleteText(typed);
    EXPECT_FALSE(p.canDelete()) << typed;
  }
  p.setDeleteText("DELETE");
  EXPECT_TRUE(p.canDelete());
  EXPECT_EQ(AccountSettingsPresenter::logoutMessageFor(3), "3 changes haven't uploaded yet and will be lost.");
  EXPECT_EQ(AccountSettingsPresenter::logoutMessageFor(1), "1 change hasn't uploaded yet and will be lost.");
}

// A silent service holds a log-out for a minute: meanwhile the pane says so
// and a second click sends nothing; the answer, a failure or not, ends it.
TEST(AccountSettingsTest, ALogOutUnderWaySaysSoUntilTheCoreAnswers) {
  ScriptedCore core;
  core.held = {"logout"};
  AccountSettingsPresenter p;
  p.setEnv(core.env.get());
  EXPECT_FALSE(p.loggingOut());
  EXPECT_EQ(p.logoutStatus(), "");

  p.logOut();
  EXPECT_TRUE(p.loggingOut());
  EXPECT_EQ(p.logoutStatus(), QString::fromUtf8("Logging out…"));
  p.logOut();
  // Gives a wrongly sent second call time to arrive. Counting at once could miss it and pass for
  // the wrong reason.
  testing::spinFor(20);
  EXPECT_EQ(core.bridge->count("logout"), 1);
  int i = core.bridge->firstPending("logout");
  ASSERT_GE(i, 0);
  core.bridge->reply(i, Bridge::Reply(CoreError::failed("timed out")));
  ASSERT_TRUE(spinUntil([&] { return !p.loggingOut(); }));
  EXPECT_EQ(p.logoutStatus(), "");
  EXPECT_EQ(p.logoutError(), "Couldn't log out: timed out");

  // Tried again: the error goes while it is under way; done, nothing is said.
  p.logOut();
  EXPECT_TRUE(p.loggingOut());
  // Starting again clears the old error, so the pane does not show a failure next to "Logging
  // out…".
  EXPECT_EQ(p.logoutError(), "");
  i = core.bridge->firstPending("logout");
  ASSERT_GE(i, 0);
  // The state changes before the reply is given, so when the call ends the presenter already sees
  // an account that is logged out.
  core.editState([](CoreState& s) { s.auth.loggedIn = false; });
  core.bridge->reply(i, Bridge::Reply(QByteArray("{}")));
  ASSERT_TRUE(spinUntil([&] { return !p.loggingOut(); }));
  EXPECT_FALSE(p.loggedIn());
  EXPECT_EQ(p.logoutStatus(), "");
  EXPECT_EQ(p.logoutError(), "");
  // Two in all: the failed one and the retry. The click made while the first was under way is not
  // among them.
  EXPECT_EQ(core.bridge->count("logout"), 2);
}

// ---- export file name -------------------------------------------------------------------

TEST(ExportSheetTest, TheFileNameTakesTheDateInUTC) {
  // The date is taken after converting to UTC. In early March New York is five hours behind, so
  // 21:30 on the 6th is 02:30 on the 7th and both names come out the same.
  EXPECT_EQ(ExportSheetPresenter::exportFileNameAt(QDateTime(QDate(2025, 3, 7), QTime(12, 0), Qt::UTC)),
            "nimbrel-export-2025-03-07.zip");
  // Late on the 6th in New York is already the 7th in UTC.
  EXPECT_EQ(ExportSheetPresenter::exportFileNameAt(
                QDateTime(QDate(2025, 3, 6), QTime(21, 30), QTimeZone(QByteArrayLiteral("America/New_York")))),
            "nimbrel-export-2025-03-07.zip");
}

}  // namespace
}  // namespace nimbrel::ui
