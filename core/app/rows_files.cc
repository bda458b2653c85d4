// The file rows: thin handlers over the store's file reads and edits, and
// the three rows that hand the interface a file. Those look the file up in
// the store first: "file.rendition" and "file.streamURL" refuse a file that
// is gone, "file.cached" never refuses.
#include "rows.h"

namespace nimbrel::app {

using base::Error;

namespace {

const Error& errFileGone() {
  static const Error e = Error::Fixed("that file no longer exists");
  return e;
}

std::string renditionName(const std::string& kind) { return kind.empty() ? std::string("download") : kind; }

}  // namespace

Result<std::vector<model::File>> handleFilesForTask(App& app, const Context&, Text req) {
  return app.Store().FilesForTask(req.Value);
}

Result<std::map<std::string, store::FileSummary>> handleFilesSummaries(App& app, const Context&, IDs req) {
  return app.Store().FileSummaries(req.Values);
}

Result<FileListReply> handleFilesList(App& app, const Context&, store::FileQuery req) {
  store::FilePage page = app.Store().Files(req);
  return FileListReply{std::move(page.files), page.total};
}

Result<ActionReply> handleFilesAdd(App& app, const Context&, AddFiles req) {
  store::AddFilesResult r = app.Store().AddFiles(req.Paths, req.TaskID, app.Cache().UploadsDir());
  if (r.err) return r.err;
  return ActionReply{std::move(r.action), std::move(r.problems)};
}

Result<store::Action> handleFileRename(App& app, const Context&, FileRename req) {
  store::EditResult r = app.Store().RenameFile(req.ID, req.Name);
  if (r.err) return r.err;
  return std::move(r.action);
}

Result<store::Action> handleFilesDelete(App& app, const Context&, IDs req) {
  store::EditResult r = app.Store().DeleteFiles(req.Values);
  if (r.err) return r.err;
  return std::move(r.action);
}

Result<PathReply> handleFileRendition(App& app, const Context& ctx, Rendition req) {
  auto [file, found] = app.Store().File(req.ID);
  if (!found) return errFileGone();
  auto path = app.Cache().Fetch(ctx, renditionName(req.Kind), file);
  if (!path) return path.error();
  return PathReply{std::move(*path)};
}

Result<PathReply> handleFileCached(App& app, const Context&, Rendition req) {
  auto [file, found] = app.Store().File(req.ID);
  if (!found) return PathReply{};
  return PathReply{app.Cache().Cached(renditionName(req.Kind), file)};
}

// An address the interface's player streams from. A local copy of the file,
// or of the rendition it plays, is answered as a file:// address. Otherwise
// the address is the service's, authenticated by a download token. When the
// service gives none, its addresses would carry the session token, which
// must never leave the core (a player logs the addresses it opens, and so
// does the service): the rendition is then fetched into the cache and its
// local copy answered instead.
Result<Text> handleFileStreamURL(App& app, const Context& ctx, Text req) {
  auto [file, found] = app.Store().File(req.Value);
  if (!found) return errFileGone();
  files::Cache& cache = app.Cache();
  std::string local = cache.Cached("download", file);
  const std::string rendition = file.Kind() == "video" ? "webvideo" : "stream";
  if (local.empty()) local = cache.Cached(rendition, file);
  if (!local.empty()) return Text{"file://" + local};
  auto url = app.Client().ShareableDownloadURL(ctx, file.ID, rendition);
  if (url) return Text{std::move(*url)};
  if (!url.error().Is(api::ErrNoDownloadToken())) return url.error();
  auto path = cache.Fetch(ctx, rendition, file);
  if (!path) return path.error();
  return Text{"file://" + *path};
}

}  // namespace nimbrel::app
