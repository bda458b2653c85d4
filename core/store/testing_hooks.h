// Fault injection and tracing for the store's tests (private to the store).
//
// The hooks are process-wide and read by every DB; tests set them before the
// step they exercise and clear them with Reset(). Production code never sets
// them, and with every hook empty nothing changes behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::store::testhooks {

struct Hooks {
  // Called after each page of old task rows is copied during a migration,
  // with the number of pages copied so far.
  std::function<void(int pages)> migrationPage;
  // Called with the text of every statement run on a connection opened while
  // it is set.
  std::function<void(std::string_view sql)> trace;
  // Deletes a file for DB::Reset; returns 0 or an errno value.
  std::function<int(const std::string& path)> removeFile;
  // The next failCommits outermost commits fail. With commitLeavesOpen the
  // commit reports "database is locked" and leaves the transaction open (as
  // a busy or failing COMMIT can); otherwise SQLite rolls it back.
  int failCommits = 0;
  bool commitLeavesOpen = false;
  // When it returns true for a statement's text, preparing that statement
  // fails as on a busy database.
  std::function<bool(std::string_view sql)> failPrepare;
  // Called by the store between two groups of a bulk rewrite (a rename or
  // its undo), its transaction open and its mutex let go, with the number of
  // groups written so far.
  std::function<void(size_t groups)> bulkGroupDone;
  // When above 0, the number of rows above which a search word's trigram
  // lists are not read (instead of several thousand; a quarter of it: the
  // rows above which a statement tests rows rather than looks them up), so
  // that small fixtures take the paths of dense matches.
  int64_t manyRows = 0;
  // Called by the store after each word of a search found ahead of its
  // statements (Store::findWords), outside its mutex, with the number of
  // words found so far.
  std::function<void(size_t words)> searchWordFound;
};

Hooks& Get();
inline void Reset() { Get() = Hooks(); }

}  // namespace nimbrel::store::testhooks
