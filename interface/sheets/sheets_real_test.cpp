// The secondary windows' presenters against the real core (in this process,
// "testing" on) syncing with the local stand-in of the service: quick add
// with the flag; a refused change retried, then discarded after its
// confirmation; a project renamed through the sheet with the sidebar
// following; an export that fails leaving the old file, then one that
// replaces it, imported into another account; every settings field written
// through its control and kept in settings.json. (The core is started once
// per process, so this is one test in steps.)
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "environment/autostart_entry.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "export_job.h"
#include "import_sheet_presenter.h"
#include "kit/testing/qt_test_main.h"
#include "quick_add_presenter.h"
#include "rename_sheet_presenter.h"
#include "settings_presenter.h"
#include "sync_problems_presenter.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;
using testservice::Endpoint;
using testservice::Fault;

struct RealCore {
  QTemporaryDir home;
  testservice::Service service;
  std::unique_ptr<AppEnvironment> env;
  Core* core = nullptr;

  bool start() {
    // Start() gives something true when it fails, so a true result ends the setup here.
    if (!home.isValid() || service.Start()) return false;
    env = std::make_unique<AppEnvironment>(
        std::make_shared<CoreLink>(),
        AppEnvironment::Options{home.filePath("data"), home.filePath("cache"),
                                QString::fromStdString(service.BaseURL()), true});
    env->start();
    core = env->core();
    // start() only sets the core going. Nothing may be asked of it before it is ready, which may
    // take up to 30 seconds.
    return spinUntil([&] { return core->isReady(); }, 30000);
  }
  bool signIn(const char* email) {
    core->sendLoginCode(email);
    // The code exists only once the service has handled the request, so the step must have reached
    // "code" before LastCode is read.
    if (!spinUntil([&] { return core->state().auth.step == "code"; }, 10000)) return false;
    core->verifyLoginCode(QString::fromStdString(*service.LastCode(email)));
    if (!spinUntil([&] { return core->isLoggedIn(); }, 10000)) return false;
    core->syncNow();
    // Signing in ends with a full sync, so the steps start from an account that has nothing left
    // to download or upload.
    return quiet();
  }
  // A run has ended and nothing waits to upload.
  bool quiet(int ms = 15000) {
    return spinUntil(
        [&] {
          const CoreState& s = core->state();
          // All three are needed: a core that has never synced can be idle with nothing pending,
          // which is why the time of the last sync has to be set as well.
          return s.sync.state == "idle" && s.sync.lastSyncedAt > 0 && s.pending == 0;
        },
        ms);
  }
  std::string describe() const {
    const CoreState& s = core->state();
    return "sync " + s.sync.state.toStdString() + ", pending " + std::to_string(s.pending) + ", problems " + std::to_string(s.problems) + ", synced at " +
           std::to_string(s.sync.lastSyncedAt);
  }
  // Waits for the callback by running the event loop. An empty result means there is no such task,
  // which is how the discard step sees that one was deleted.
  std::optional<TaskItem> task(const QString& id) {
    std::optional<TaskItem> out;
    bool done = false;
    core->fetchTask(id, nullptr, [&](std::optional<TaskItem> t) {
      out = t;
      done = true;
    });
    spinUntil([&] { return done; }, 10000);
    return out;
  }
  QList<TaskItem> list(const ListSpec& spec) {
    TaskQuery q;
    q.list = spec;
    q.view = QStringLiteral("all");
    QList<TaskItem> out;
    bool done = false;
    core->listTasks(q, nullptr, [&](Expected<std::optional<ListReply>> r) {
      // A failed query and a reply without a list both come back as an empty list, so a check for
      // "empty" should stand next to one that finds something.
      if (r && r.value()) out = r.value()->tasks;
      done = true;
    });
    spinUntil([&] { return done; }, 10000);
    return out;
  }
  QString add(const QString& name, const QString& category, const QString& project) {
    std::optional<Expected<TaskAndAction>> r;
    // The context is always "Home" and the flag is left unset. A failed or unanswered add gives an
    // empty id, which the sync problem steps assert against before using it.
    core->addTask(name, Placement{"Home", category, project, std::nullopt}, TaskFields{}, nullptr,
                  [&](Expected<TaskAndAction> a) { r = a; });
    spinUntil([&] { return r.has_value(); }, 10000);
    return r && r->ok() ? r->value().task.id : QString();
  }
};

QStringList names(const QList<TaskItem>& tasks) {
  QStringList out;
  for (const TaskItem& t : tasks) out << t.name;
  // Sorted, so that comparisons do not depend on the order in which the core lists tasks.
  out.sort();
  return out;
}

// The blocks run in order on shared state: the tasks renamed in one are what the next exports, and
// that block logs in to a second account, under which the settings are then written.
TEST(SheetsWithTheRealCore, EachSheetDoesWhatItSaysAgainstTheService) {
  RealCore rc;
  ASSERT_TRUE(rc.start()) << rc.core->problemText().toStdString();
  ASSERT_TRUE(rc.signIn("sheets@example.org"));
  Core* core = rc.core;

  // Quick add with the flag: a flagged task in the inbox, and the line.
  {
    SCOPED_TRACE("quick add");
    QuickAddPresenter p;
    p.setEnv(rc.env.get());
    p.setText("Buy oat milk");
    p.setFlagged(true);
    p.submit();
    ASSERT_TRUE(spinUntil([&] { return p.confirmation().has_value(); }, 10000));
    const CoreSettings& s = core->state().settings;
    // The expected project comes from the core's own settings, so the test does not fix what the
    // inbox is called.
    EXPECT_EQ(p.statusLine(), QString::fromUtf8("Added “Buy oat milk” to %1.").arg(s.inboxTextProject));
    const QList<TaskItem> flagged = rc.list(ListSpec::from(SidebarItem::flagged()));
    ASSERT_EQ(names(flagged), QStringList{"Buy oat milk"});
    EXPECT_EQ(flagged[0].category, s.inboxCategory);
    EXPECT_TRUE(flagged[0].flagged);
    // The flag is a second change after the addition: it is on the service
    // before the next step refuses uploads, or it would be refused with them.
    const std::string added = flagged[0].id.toStdString();
    ASSERT_TRUE(spinUntil(
        [&] {
          // Asks the service for its copy, not the core: the core's list shows the flag before it
          // has been uploaded.
          std::optional<nlohmann::json> t = rc.service.Task("sheets@example.org", added);
          return t && t->value("flagged", false);
        },
        15000))
        << rc.describe();
  }

  // A change the service refuses: listed as refused, retried once the
  // service takes it; refused again after an edit and discarded after the
  // confirmation, which brings the synced name back.
  {
    SCOPED_TRACE("sync problems");
    // Everything earlier must be uploaded first, so that the change added next is the only one the
    // fault can meet.
    ASSERT_TRUE(rc.quiet());
    const QString id = rc.add("Forbidden name", "Work", "Reports");
    ASSERT_FALSE(id.isEmpty());
    Fault refuse;
    // The request itself succeeds; the refusal is the 400 given for the one task in the body. That
    // makes it a refused change, shown as "Refused: …", and not a sync that failed.
    refuse.status = 200;
    refuse.contentType = "application/json";
    refuse.body = nlohmann::json::array({nlohmann::json{
                                            {"id", id.toStdString()},
                                            {"status", 400},
                                            {"error", "names like that are not allowed"}}})
                      .dump();
    rc.service.SetFault(Endpoint::kTasksUpsert, refuse);
    core->syncNow();
    SyncProblemsPresenter p;
    p.setEnv(rc.env.get());
    ASSERT_TRUE(spinUntil([&] { return p.problems().size() == 1; }, 15000));
    EXPECT_EQ(p.problemRows().at(0).toMap()["statusLine"].toString(), "Refused: names like that are not allowed");
    EXPECT_EQ(p.problemRows().at(0).toMap()["symbol"].toString(), "checklist");

    // The service has to take uploads again before the retry, or the change would be refused a
    // second time.
    rc.service.ClearFaults();
    p.retry(id);
    ASSERT_TRUE(spinUntil([&] { return rc.service.Task("sheets@example.org", id.toStdString()).has_value(); }, 15000));
    ASSERT_TRUE(spinUntil([&] { return p.problems().isEmpty() && p.emptyText() == "Everything is up to date."; }));
    // The count in the core's state is checked apart from the presenter's list, as the two are
    // updated separately.
    ASSERT_TRUE(spinUntil([&] { return core->state().problems == 0 && core->state().sync.state == "idle"; }))
        << rc.describe();
    EXPECT_TRUE(rc.quiet()) << "the retried change is on the service, so nothing waits: " << rc.describe();

    std::optional<TaskItem> t = rc.task(id);
    ASSERT_TRUE(t);
    t->name = "Forbidden again";
    bool updated = false;
    core->updateTask(*t, nullptr, [&](bool ok) { updated = ok; });
    ASSERT_TRUE(spinUntil([&] { return updated; }));
    // The same fault can be used again because its body names this task's id, which an edit does
    // not change.
    rc.service.SetFault(Endpoint::kTasksUpsert, refuse);
    core->syncNow();
    ASSERT_TRUE(spinUntil([&] { return p.problems().size() == 1; }, 15000));
    p.requestDiscard(id);
    ASSERT_TRUE(p.confirmingDiscard());
    EXPECT_EQ(rc.task(id)->name, "Forbidden again") << "nothing is thrown away before the confirmation";
    p.confirmDiscard();
    // The retry had put "Forbidden name" on the service, so this task has a synced version to go
    // back to. The task added next has none.
    ASSERT_TRUE(spinUntil([&] { return rc.task(id)->name == "Forbidden name"; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return p.problems().isEmpty(); }));

    // A task the service never took has no synced version: discarded, it
    // is deleted, as the confirmation says.
    const QString fresh = rc.add("Never uploaded", "Work", "Reports");
    ASSERT_FALSE(fresh.isEmpty());
    // A copy with another body: the refusal is matched to a task by its id, so the new task needs
    // its own.
    Fault refuseFresh = refuse;
    refuseFresh.body = nlohmann::json::array({nlohmann::json{{"id", fresh.toStdString()},
                                                             {"status", 400},
                                                             {"error", "names like that are not allowed"}}})
                           .dump();
    rc.service.SetFault(Endpoint::kTasksUpsert, refuseFresh);
    core->syncNow();
    ASSERT_TRUE(spinUntil([&] { return p.problems().size() == 1; }, 15000));
    p.requestDiscard(fresh);
    EXPECT_NE(p.discardMessage().indexOf("never uploaded, it is deleted from this computer"), -1)
        << p.discardMessage().toStdString();
    p.confirmDiscard();
    ASSERT_TRUE(spinUntil([&] { return !rc.task(fresh).has_value(); }, 10000));
    EXPECT_FALSE(rc.service.Task("sheets@example.org", fresh.toStdString()).has_value());
    EXPECT_TRUE(spinUntil([&] { return p.problems().isEmpty(); }));
    // The steps below upload their own tasks and must not meet this refusal.
    rc.service.ClearFaults();
  }

  // A project renamed through the sheet: its tasks follow, so does the
  // window's sidebar.
  {
    SCOPED_TRACE("rename");
    rc.add("Weed the beds", "Home", "Garden");
    rc.add("Mow the lawn", "Home", "Garden");
    WindowModel model(rc.env.get());
    model.setSidebar(SidebarItem::project("Home", "Garden"));
    RenameSheetPresenter p;
    p.setModel(&model);
    p.setTarget(RenameTarget::forProject("Home", "Garden"));
    p.appeared();
    EXPECT_EQ(p.name(), "Garden");
    p.setName("  Yard ");
    ASSERT_TRUE(p.rename());
    // The sidebar follows at once, while the tasks are renamed later; that is why the list is
    // polled below and not read once.
    EXPECT_EQ(model.sidebar(), SidebarItem::project("Home", "Yard"));
    ASSERT_TRUE(spinUntil(
        [&] { return names(rc.list(ListSpec::from(SidebarItem::project("Home", "Yard")))).size() == 2; }, 10000));
    EXPECT_EQ(names(rc.list(ListSpec::from(SidebarItem::project("Home", "Yard")))),
              (QStringList{"Mow the lawn", "Weed the beds"}));
    EXPECT_TRUE(rc.list(ListSpec::from(SidebarItem::project("Home", "Garden"))).isEmpty());
    // Checked again after the rename is done: the early change of the sidebar was kept and not put
    // back.
    EXPECT_EQ(model.sidebar(), SidebarItem::project("Home", "Yard"));
    EXPECT_FALSE(core->hasProblem()) << core->problemText().toStdString();
  }

  // Export: a failed download leaves the file that was there; a good one
  // replaces it in one step and is shown; another account imports it.
  {
    SCOPED_TRACE("export and import");
    // The renamed tasks are on the service.
    auto yardOnService = [&] {
      int n = 0;
      for (const nlohmann::json& t : rc.service.Tasks("sheets@example.org")) n += t.value("project", "") == "Yard";
      return n;
    };
    core->syncNow();
    // The archive is downloaded from the service, so both renamed tasks must have arrived there
    // before the export starts.
    ASSERT_TRUE(spinUntil([&] { return yardOnService() == 2; }, 15000)) << rc.describe();
    const QString destination = rc.home.filePath("nimbrel-export.zip");
    {
      QFile old(destination);
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      // Known contents, so that a failed export can be shown to have left the file alone, byte for
      // byte.
      old.write("the earlier export");
    }
    // Runs one export to its end, collecting each state line and each path handed over to be
    // shown. The signals are connected before start(), so that none can be missed.
    auto runExport = [&](QStringList* states, QStringList* shown) {
      bool finished = false;
      auto* job = new ExportJob(core, destination, [shown](const QString& path) { *shown << path; }, rc.env.get());
      QObject::connect(job, &ExportJob::stateChanged, [states](const QString& s) { *states << s; });
      QObject::connect(job, &ExportJob::finished, [&finished] { finished = true; });
      job->start();
      return spinUntil([&] { return finished; }, 20000);
    };
    Fault broken;
    broken.status = 500;
    broken.body = "the export is not ready";
    rc.service.SetFault(Endpoint::kExportDownload, broken);
    QStringList states, shown;
    ASSERT_TRUE(runExport(&states, &shown));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_TRUE(states.last().startsWith("Export failed: ")) << states.join(" | ").toStdString();
    // A failed export must not show a file: the one at the destination is still the earlier
    // export.
    EXPECT_TRUE(shown.isEmpty());
    {
      QFile old(destination);
      ASSERT_TRUE(old.open(QIODevice::ReadOnly));
      EXPECT_EQ(old.readAll(), "the earlier export");
    }
    // The pattern also finds names with something after ".zip", and hidden files are included, so
    // a partial download left beside the destination would be listed.
    EXPECT_EQ(QDir(rc.home.path()).entryList({"*.zip*"}, QDir::Files | QDir::Hidden), QStringList{"nimbrel-export.zip"})
        << "no temporary file is left";

    rc.service.ClearFaults();
    states.clear();
    ASSERT_TRUE(runExport(&states, &shown));
    EXPECT_EQ(states.last(), "Saved to nimbrel-export.zip.") << states.join(" | ").toStdString();
    EXPECT_EQ(shown, QStringList{destination});
    QFile zip(destination);
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    // Zip archives begin with the letters "PK", which the earlier text did not, so the file really
    // was replaced.
    EXPECT_TRUE(zip.read(2) == "PK");

    // Taken while the first account is still logged in, as what the import into the second has to
    // match.
    const QStringList before = names(rc.list(ListSpec::from(SidebarItem::project("Home", "Yard"))));
    bool out = false;
    core->logOut(nullptr, [&](Expected<void> r) { out = r.ok(); });
    // Both are awaited: the call has succeeded and the state says logged out. Only then can
    // another account log in.
    ASSERT_TRUE(spinUntil([&] { return out && !core->isLoggedIn(); }, 10000));
    ASSERT_TRUE(rc.signIn("other@example.org"));
    // The second account starts without these tasks, so whatever is found after the import came
    // from the file and is not left over from the first.
    EXPECT_TRUE(rc.list(ListSpec::from(SidebarItem::project("Home", "Yard"))).isEmpty());
    ImportSheetPresenter import;
    import.setEnv(rc.env.get());
    import.fileChosen(QUrl::fromLocalFile(destination));
    EXPECT_TRUE(import.working());
    ASSERT_TRUE(spinUntil([&] { return !import.working(); }, 20000));
    EXPECT_FALSE(import.state().contains("failed", Qt::CaseInsensitive)) << import.state().toStdString();
    core->syncNow();
    EXPECT_TRUE(spinUntil([&] { return names(rc.list(ListSpec::from(SidebarItem::project("Home", "Yard")))) == before; },
                          20000));
  }

  // Every field written through its control is in settings.json.
  {
    SCOPED_TRACE("settings");
    QTemporaryDir autostart;
    SettingsPresenter p;
    p.setAutostart(std::make_unique<AutostartEntry>(autostart.path(), "/usr/bin/nimbrel"));
    p.setEnv(rc.env.get());
    p.setDefaultContext("Cabin");
    p.setDefaultCategory("Chores");
    p.setDefaultProject("Weekly");
    p.setAttachLocation(false);
    p.setRecentProjectCount(7);
    p.setIndexInSpotlight(false);
    // Choice 3 is "15 minutes", the 900 seconds expected under syncInterval.
    p.setSyncChoice(3);
    p.setInboxCategory("Incoming");
    p.setInboxTextProject("Notes");
    p.setInboxLinksProject("Web");
    p.setInboxMediaProject("Pictures");
    p.setInboxEmailsProject("Mail");
    p.setInboxFilesProject("Documents");
    p.setInboxEventsProject("Dates");
    const QJsonObject want{{"defaultContext", "Cabin"},    {"defaultCategory", "Chores"},
                           {"defaultProject", "Weekly"},   {"attachLocation", false},
                           {"recentProjectCount", 7},      {"indexInSpotlight", false},
                           {"syncInterval", 900},          {"inboxCategory", "Incoming"},
                           {"inboxTextProject", "Notes"},  {"inboxLinksProject", "Web"},
                           {"inboxMediaProject", "Pictures"}, {"inboxEmailsProject", "Mail"},
                           {"inboxFilesProject", "Documents"}, {"inboxEventsProject", "Dates"}};
    // What a restart reads.
    auto stored = [&] {
      // The data folder is the one given to the environment in start().
      QFile f(rc.home.filePath("data/settings.json"));
      // A file that is missing or does not parse yet gives an empty object, which matches nothing,
      // so the poll below simply tries again.
      if (!f.open(QIODevice::ReadOnly)) return QJsonObject();
      return QJsonDocument::fromJson(f.readAll()).object();
    };
    QJsonObject got;
    const bool all = spinUntil(
        [&] {
          got = stored();
          // Only the fields set above are compared; the file may hold others.
          for (auto it = want.begin(); it != want.end(); ++it) {
            if (got.value(it.key()).toVariant() != it.value().toVariant()) return false;
          }
          return true;
        },
        10000);
    // On a failure the message shows the settings as last read, so the field that differs can be
    // found.
    EXPECT_TRUE(all) << QJsonDocument(got).toJson().toStdString();
    EXPECT_FALSE(core->hasProblem()) << core->problemText().toStdString();
  }
}

}  // namespace
}  // namespace nimbrel::ui
