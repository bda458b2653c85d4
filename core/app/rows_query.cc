// The task query rows: thin handlers over the store's reads, which report no
// errors; only "events" refuses, when its window cannot be read.
#include "rows.h"

namespace nimbrel::app {

using base::Error;

namespace {

// An RFC 3339 date-time with an optional fraction and a required zone.
Result<base::Time> windowTime(std::string_view key, const std::string& text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Errorf("cannot read %q: %w", key, t.error());
  return *t;
}

}  // namespace

Result<std::vector<model::Task>> handleTasksGet(App& app, const Context&, IDs req) {
  return app.Store().Tasks(req.Values);
}

Result<bool> handleTasksContains(App& app, const Context&, ContainsRequest req) {
  return app.Store().Contains(req.ID, req.Query);
}

Result<store::Sidebar> handleSidebar(App& app, const Context&, Text req) { return app.Store().Sidebar(req.Value); }

Result<std::vector<store::NameCount>> handleProjects(App& app, const Context&, ProjectsRequest req) {
  return app.Store().Projects(req.Category, req.Context, req.Limit);
}

Result<std::vector<std::string>> handleSuggestions(App& app, const Context&, SuggestionsRequest req) {
  // Twelve at most, whatever the interface would like.
  return app.Store().Suggestions(req.Column, req.Text, req.Category, 12);
}

Result<store::Placement> handlePlacement(App& app, const Context&, Placement req) {
  return app.Store().PlacementFor(req.List);
}

Result<std::vector<rrule::Occurrence>> handleEvents(App& app, const Context&, EventsRequest req) {
  // "to" is not looked at when "from" already failed.
  auto from = windowTime("from", req.From);
  if (!from) return from.error();
  auto to = windowTime("to", req.To);
  if (!to) return to.error();
  return app.Store().Events(req.Context, req.Search, *from, *to);
}

Result<std::vector<model::Task>> handleMapTasks(App& app, const Context&, MapRequest req) {
  return app.Store().TasksWithLocation(req.Context, req.Search, req.Box, req.Limit);
}

Result<std::vector<model::File>> handleMapFiles(App& app, const Context&, MapRequest req) {
  // Files of every kind; the query's own limit is not used.
  store::FileQuery q;
  q.Context = req.Context;
  q.Search = req.Search;
  return app.Store().FilesWithLocation(q, req.Box, req.Limit);
}

Result<ChangesReply> handleChanges(App& app, const Context&, Changes req) {
  store::Changes c = app.Store().ChangedSince(req.Since, req.Limit);
  return ChangesReply{std::move(c.tasks), c.next};
}

}  // namespace nimbrel::app
