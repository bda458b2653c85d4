// The request table: 47 named requests, registered in this order, each a thin
// handler that passes the ready gate, calls one operation and returns its
// result as the reply record. Arguments and replies go through the JSON
// facility of wire.h (records.h), so a row is its handler and nothing else.
#include <functional>

#include "app.h"
#include "rows.h"
#include "model/text.h"
#include "rrule/rrule.h"

namespace nimbrel::app {

using base::Context;
using base::Error;
using base::Result;
using ruvel::Empty;

namespace {

using AppPtr = std::shared_ptr<App>;

// Registers one gated row: the handler runs only once the App is
// configured, counted as running until it returns. A failure that shows
// the database damaged is noticed.
template <class Req, class Resp>
void row(ruvel::Worker& w, const AppPtr& app, std::string name,
         Result<Resp> (*handler)(App&, const Context&, Req)) {
  ruvel::Handle<Req, Resp>(w, std::move(name), [app, handler](const Context& ctx, Req req) -> Result<Resp> {
    if (Error err = app->enter()) return err;
    struct Leave {
      App& app;
      ~Leave() { app.leave(); }
    } leave{*app};
    Result<Resp> r = handler(*app, ctx, std::move(req));
    if (!r) app->noticeDamage(r.error());
    return r;
  });
}

Result<store::Action> action(store::EditResult r) {
  if (r.err) return r.err;
  return std::move(r.action);
}

Result<TaskAndAction> taskAndAction(store::AddTaskResult r) {
  if (r.err) return r.err;
  return TaskAndAction{std::move(r.task), std::move(r.action)};
}

// ---- the task queries ----

// The reply is written as the rows are read, as wire writes every record:
// {"tasks":[...],"total":N}. A list of thousands of tasks is never held
// whole as records.
Result<ruvel::EncodedReply> handleTasksList(App& app, const Context&, store::Query q) {
  ruvel::EncodedReply reply;
  std::string& out = reply.JSON;
  out.append("{\"tasks\":");
  wire::ArrayWriter tasks(out, static_cast<size_t>(store::Store::ListLimit(q)));
  const int64_t total = app.Store().List(q, [&](const model::Task& t) { tasks.Add(t); });
  tasks.Close();
  out.append(",\"total\":");
  wire::Value<int64_t>::Write(out, total);
  out.push_back('}');
  return reply;
}

// ---- the task edits ----

Result<TaskAndAction> handleTaskAdd(App& app, const Context&, AddTask req) {
  return taskAndAction(app.addTask(req));
}

Result<store::Action> handleTaskUpdate(App& app, const Context&, model::Task task) {
  return action(app.Store().UpdateTask(task));
}

Result<store::Action> handleTasksSetCompleted(App& app, const Context&, SetFlag req) {
  return action(app.Store().SetCompleted(req.IDs, req.Value));
}

Result<store::Action> handleTasksSetFlagged(App& app, const Context&, SetFlag req) {
  return action(app.Store().SetFlagged(req.IDs, req.Value));
}

Result<store::Action> handleTasksDelete(App& app, const Context&, IDs req) {
  return action(app.Store().Delete(req.Values));
}

Result<store::Action> handleTasksMove(App& app, const Context&, MoveTasks req) {
  return action(app.Store().Move(req.IDs, req.Placement, req.KeepContext));
}

Result<CopyReply> handleTasksCopy(App& app, const Context&, MoveTasks req) {
  // The copies go by the placement alone: keepContext is not passed on.
  store::CopyResult r = app.Store().Copy(req.IDs, app.Cache().UploadsDir(), req.Placement);
  if (r.err) return r.err;
  return CopyReply{std::move(r.tasks), std::move(r.action)};
}

Result<store::Action> handleRename(App& app, const Context&, Rename req) {
  if (req.Field == "context") {
    store::EditResult r = app.Store().RenameContext(req.From, req.To);
    if (r.err || r.action.ID == 0) return action(std::move(r));
    // The settings that named the old context follow it, in one step with
    // any other change of the settings.
    const std::string to(model::TrimSpace(req.To));
    app.updateSettings([&](settings::Settings& s) {
      if (s.Context == req.From) s.Context = to;
      if (s.DefaultContext == req.From) s.DefaultContext = to;
    });
    return std::move(r.action);
  }
  if (req.Field == "project") {
    return action(app.Store().RenameProject(req.Category, req.From, req.To, req.Context));
  }
  if (req.Field == "category") return action(app.Store().RenameCategory(req.From, req.To, req.Context));
  return Error::New("unknown field");
}

Result<store::Action> handleUndo(App& app, const Context&, UndoRequest req) {
  return action(app.Store().Undo(req.ID));
}

Result<TaskAndAction> handleIntakeText(App& app, const Context&, Text req) {
  return taskAndAction(app.intakeText(req.Value));
}

// Its reply is the state as the interface would see it published.
Result<State> handleConfigure(App& app, const Context&, Config cfg) {
  if (Error err = app.configure(cfg)) return err;
  return app.Snapshot();
}

Result<IntakeReport> handleIntakeFiles(App& app, const Context&, IntakeFiles req) {
  // Files that cannot be taken in are told through the state's notice; the
  // reply stays {} unless the caller asked for the report.
  IntakeReport report = app.intakeFiles(req.Paths);
  if (!req.Report) return IntakeReport{};
  return report;
}

}  // namespace

void App::Attach(ruvel::Worker& w) {
  state_ = ruvel::NewState(w, InitialState());
  const AppPtr app = shared_from_this();

  // 1. "configure": the one row without the gate.
  ruvel::Handle<Config, State>(w, "configure",
                               [app](const Context& ctx, Config cfg) { return handleConfigure(*app, ctx, cfg); });
  row(w, app, "login.sendCode", handleLoginSendCode);
  row(w, app, "login.verify", handleLoginVerify);
  row(w, app, "login.startOver", handleLoginStartOver);
  row(w, app, "logout", handleLogout);
  row(w, app, "deleteAccount", handleDeleteAccount);
  row(w, app, "calendarPassword", handleCalendarPassword);
  row(w, app, "sync.now", handleSyncNow);
  row(w, app, "sync.reconnected", handleSyncReconnected);
  row(w, app, "sync.retryUploads", handleSyncRetryUploads);
  row(w, app, "problems", handleProblems);
  row(w, app, "problems.retry", handleProblemsRetry);
  row(w, app, "problems.discard", handleProblemsDiscard);
  row(w, app, "settings.update", handleSettingsUpdate);
  row(w, app, "tasks.list", handleTasksList);
  row(w, app, "tasks.get", handleTasksGet);
  row(w, app, "tasks.contains", handleTasksContains);
  row(w, app, "sidebar", handleSidebar);
  row(w, app, "projects", handleProjects);
  row(w, app, "suggestions", handleSuggestions);
  row(w, app, "placement", handlePlacement);
  row(w, app, "events", handleEvents);
  row(w, app, "map.tasks", handleMapTasks);
  row(w, app, "map.files", handleMapFiles);
  row(w, app, "changes", handleChanges);
  row(w, app, "task.add", handleTaskAdd);
  row(w, app, "task.update", handleTaskUpdate);
  row(w, app, "tasks.setCompleted", handleTasksSetCompleted);
  row(w, app, "tasks.setFlagged", handleTasksSetFlagged);
  row(w, app, "tasks.delete", handleTasksDelete);
  row(w, app, "tasks.move", handleTasksMove);
  row(w, app, "tasks.copy", handleTasksCopy);
  row(w, app, "rename", handleRename);
  row(w, app, "undo", handleUndo);
  row(w, app, "files.forTask", handleFilesForTask);
  row(w, app, "files.summaries", handleFilesSummaries);
  row(w, app, "files.list", handleFilesList);
  row(w, app, "files.add", handleFilesAdd);
  row(w, app, "file.rename", handleFileRename);
  row(w, app, "files.delete", handleFilesDelete);
  row(w, app, "file.rendition", handleFileRendition);
  row(w, app, "file.cached", handleFileCached);
  row(w, app, "file.streamURL", handleFileStreamURL);
  row(w, app, "intake.text", handleIntakeText);
  row(w, app, "intake.files", handleIntakeFiles);
  row(w, app, "export.url", handleExportURL);
  row(w, app, "import", handleImport);
}

}  // namespace nimbrel::app
