// The handlers of the query, file, account, sync, settings and data rows of
// the request table (rows_query.cc, rows_files.cc, rows_account.cc). Each
// runs after the ready gate (table.cc registers them), makes one call into
// its component and answers that call's result; none keeps state of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "base/context.h"
#include "base/result.h"
#include "records.h"
#include "rrule/rrule.h"

namespace nimbrel::app {

using base::Context;
using base::Result;

// ---- task queries ----
Result<std::vector<model::Task>> handleTasksGet(App& app, const Context&, IDs req);
// Takes the whole list query along with the ID, and answers the store's verdict unchanged.
Result<bool> handleTasksContains(App& app, const Context&, ContainsRequest req);
Result<store::Sidebar> handleSidebar(App& app, const Context&, Text req);
Result<std::vector<store::NameCount>> handleProjects(App& app, const Context&, ProjectsRequest req);
Result<std::vector<std::string>> handleSuggestions(App& app, const Context&, SuggestionsRequest req);
Result<store::Placement> handlePlacement(App& app, const Context&, Placement req);
// Both ends must be RFC 3339 with a zone, such as 2024-05-01T00:00:00Z; the error names the key
// that failed.
Result<std::vector<rrule::Occurrence>> handleEvents(App& app, const Context&, EventsRequest req);
Result<std::vector<model::Task>> handleMapTasks(App& app, const Context&, MapRequest req);
// Only the context and search text go into the store's file query; the box and limit travel beside
// it as arguments of their own.
Result<std::vector<model::File>> handleMapFiles(App& app, const Context&, MapRequest req);
Result<ChangesReply> handleChanges(App& app, const Context&, Changes req);

// ---- files ----
Result<std::vector<model::File>> handleFilesForTask(App& app, const Context&, Text req);
Result<std::map<std::string, store::FileSummary>> handleFilesSummaries(App& app, const Context&, IDs req);
// Files and total come from one store call, so they belong to the same page.
Result<FileListReply> handleFilesList(App& app, const Context&, store::FileQuery req);
// Problems with single paths come back inside a successful reply; only the store's own error
// refuses the request.
Result<ActionReply> handleFilesAdd(App& app, const Context&, AddFiles req);
Result<store::Action> handleFileRename(App& app, const Context&, FileRename req);
Result<store::Action> handleFilesDelete(App& app, const Context&, IDs req);
// An empty Kind fetches "download". A failure of the cache's fetch is passed on as the refusal.
Result<PathReply> handleFileRendition(App& app, const Context& ctx, Rendition req);
// An unknown ID gives an empty path, where "file.rendition" would refuse it.
Result<PathReply> handleFileCached(App& app, const Context&, Rendition req);
// Tries the cached download, then the cached rendition, then the service. Only the error for a
// lacking download token leads on to a fetch; other errors refuse.
Result<Text> handleFileStreamURL(App& app, const Context& ctx, Text req);

// ---- account, sync, settings and data ----
Result<ruvel::Empty> handleLoginSendCode(App& app, const Context& ctx, Text req);
Result<ruvel::Empty> handleLoginVerify(App& app, const Context& ctx, Text req);
Result<ruvel::Empty> handleLoginStartOver(App& app, const Context&, ruvel::Empty);
Result<ruvel::Empty> handleLogout(App& app, const Context& ctx, ruvel::Empty);
// Unlike logout, this passes the account's error on to the caller.
Result<ruvel::Empty> handleDeleteAccount(App& app, const Context& ctx, ruvel::Empty);
Result<Text> handleCalendarPassword(App& app, const Context& ctx, ruvel::Empty);
Result<ruvel::Empty> handleSyncNow(App& app, const Context&, ruvel::Empty);
Result<ruvel::Empty> handleSyncReconnected(App& app, const Context&, ruvel::Empty);
Result<ruvel::Empty> handleSyncRetryUploads(App& app, const Context&, ruvel::Empty);
Result<std::optional<std::vector<store::SyncProblem>>> handleProblems(App& app, const Context&, ruvel::Empty);
// The store is changed before the sync is asked for, so that the sync finds the rows already
// marked for retry.
Result<ruvel::Empty> handleProblemsRetry(App& app, const Context&, RetryRequest req);
Result<ruvel::Empty> handleProblemsDiscard(App& app, const Context&, store::SyncProblem req);
// The reply can differ from the request, because values out of bounds are replaced: a
// recentProjectCount of -2 comes back as 0.
Result<settings::Settings> handleSettingsUpdate(App& app, const Context&, settings::Settings req);
Result<Text> handleExportURL(App& app, const Context& ctx, ruvel::Empty);
// A failed import returns before the sync is started.
Result<ruvel::Empty> handleImport(App& app, const Context& ctx, Text req);

}  // namespace nimbrel::app
