// What the desktop's search asks of nimbrel, answered from the search index
// (searchindex/index_file.h) while the app need not run: the tasks that
// match a search, what each result shows, and opening a result or the
// search in the app.
//
// The app is reached on the session bus under its well-known name, through
// the standard interface of applications (org.freedesktop.Application):
// Open with the task's nimbrel:// link reveals it, the action "search" shows
// the search in a main window. Where the app's D-Bus service is installed,
// the bus starts the app first when it is not running.
//
// Threads: the main thread of the provider program only.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "searchindex/index_file.h"

namespace nimbrel::searchprovider {

// The app on the session bus.
inline constexpr const char* kAppService = "com.nimbrel.nimbrel";
inline constexpr const char* kAppPath = "/com/nimbrel/nimbrel";
// This program on the session bus; both search interfaces at one path.
inline constexpr const char* kProviderService = "com.nimbrel.nimbrel.SearchProvider";
inline constexpr const char* kProviderPath = "/com/nimbrel/nimbrel/SearchProvider";

// A search returns at most this many tasks.
inline constexpr int kMaxResults = 50;

class SearchBackend {
 public:
  // indexPath: the index file (its default: searchindex::kFileName in the
  // folder "nimbrel" of the user's cache folder).
  explicit SearchBackend(QString indexPath);
  static QString defaultIndexPath();

  // The IDs of the tasks that hold every term, best first (of the terms a
  // search reads: searchindex::SearchTerms).
  QStringList search(const QStringList& terms);
  // The tasks of ids the index holds, in that order: each once, at most
  // kMaxMetas, their texts cut to what a result shows (search_args.h).
  std::vector<searchindex::IndexedTask> metas(const QStringList& ids);

  // Asks the app to reveal the task (nimbrel://task/<id>; nothing for an ID
  // no task can have), or to show the search (its first characters);
  // neither waits for the app.
  static void openTask(const QString& id);
  static void openSearch(const QStringList& terms);
  // The link that reveals the task: the ID percent-encoded as a path
  // segment, so no ID can make it another link.
  static QString taskLink(const QString& id);

 private:
  // The index, opened when first needed and again when its file was made
  // anew; none while there is no index yet.
  searchindex::IndexFile* index();

  QString path_;
  std::unique_ptr<searchindex::IndexFile> index_;
  quint64 inode_ = 0;
};

}  // namespace nimbrel::searchprovider
