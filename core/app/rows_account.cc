// The account, sync, settings and data rows. The login rows, "logout", the
// sync rows and "problems.retry" never refuse: what happens shows in the
// published state (the account's "error" and "working", the sync status).
#include "rows.h"

namespace nimbrel::app {

using base::Error;
using ruvel::Empty;

Result<Empty> handleLoginSendCode(App& app, const Context& ctx, Text req) {
  app.Auth().SendCode(ctx, req.Value);
  return Empty{};
}

Result<Empty> handleLoginVerify(App& app, const Context& ctx, Text req) {
  app.Auth().Verify(ctx, req.Value);
  return Empty{};
}

Result<Empty> handleLoginStartOver(App& app, const Context&, Empty) {
  app.Auth().StartOver();
  return Empty{};
}

Result<Empty> handleLogout(App& app, const Context& ctx, Empty) {
  // The account's logout callback wipes the local data.
  app.Auth().Logout(ctx);
  return Empty{};
}

Result<Empty> handleDeleteAccount(App& app, const Context& ctx, Empty) {
  if (Error err = app.Auth().DeleteAccount(ctx)) return err;
  return Empty{};
}

Result<Text> handleCalendarPassword(App& app, const Context& ctx, Empty) {
  auto password = app.Auth().CalendarPassword(ctx);
  if (!password) return password.error();
  return Text{std::move(*password)};
}

Result<Empty> handleSyncNow(App& app, const Context&, Empty) {
  app.Syncer().Now();
  return Empty{};
}

Result<Empty> handleSyncReconnected(App& app, const Context&, Empty) {
  app.Syncer().Reconnected();
  return Empty{};
}

Result<Empty> handleSyncRetryUploads(App& app, const Context&, Empty) {
  app.Syncer().RetryUploads();
  return Empty{};
}

Result<std::optional<std::vector<store::SyncProblem>>> handleProblems(App& app, const Context&, Empty) {
  // The one list of the table that answers null when it is empty.
  std::vector<store::SyncProblem> problems = app.Store().Problems();
  if (problems.empty()) return std::optional<std::vector<store::SyncProblem>>();
  return std::optional<std::vector<store::SyncProblem>>(std::move(problems));
}

Result<Empty> handleProblemsRetry(App& app, const Context&, RetryRequest req) {
  // No list: every problem. The retried rows go out at once.
  app.Store().RetryProblems(req.Items);
  app.Syncer().Now();
  return Empty{};
}

Result<Empty> handleProblemsDiscard(App& app, const Context&, store::SyncProblem req) {
  if (Error err = app.Store().DiscardProblem(req)) return err;
  return Empty{};
}

Result<settings::Settings> handleSettingsUpdate(App& app, const Context&, settings::Settings req) {
  // A failure to write settings.json becomes the state's notice.
  return app.saveSettings(req);
}

Result<Text> handleExportURL(App& app, const Context& ctx, Empty) {
  auto url = app.Client().ExportURL(ctx);
  if (!url) return url.error();
  return Text{std::move(*url)};
}

Result<Empty> handleImport(App& app, const Context& ctx, Text req) {
  if (Error err = app.Client().ImportArchive(ctx, req.Value)) return err;
  // The imported rows are pulled at once.
  app.Syncer().Now();
  return Empty{};
}

}  // namespace nimbrel::app
