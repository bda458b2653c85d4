// The desktop search index of tasks: a small SQLite full-text database of
// the app's own, in the app's cache folder, written by the app and read by
// the search provider (a program of its own that answers the desktop's
// search while the app is not running).
//
// One row per task that is not deleted (IndexItem), and a trigram full-text
// index over the folded title and over the folded description and keywords.
// A search term must occur in the title, the description or a keyword, in any
// letter case and with or without accents; tasks whose title holds every term
// come first, then the others, each group most recently written first.
//
// The file holds private data (task names and notes): it is created 0600 in
// a 0700 folder, and forgetting the index empties it and rebuilds the file
// and its log, so nothing of the forgotten tasks stays on disk.
//
// Threads: an IndexFile is used by one thread at a time. Readers and the
// writer may be in separate processes: the file is in WAL mode, so a reader
// sees every write committed before its read starts and never blocks it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

namespace nimbrel::searchindex {

// One task as the index holds it.
struct IndexItem {
  QString id;
  QString title;
  QString description;   // "category › project", then the start of the notes on lines below
  QStringList keywords;  // context, category, project (empty ones included)
  std::optional<double> startDate;  // Unix seconds
  std::optional<double> endDate;
  std::optional<double> latitude;
  std::optional<double> longitude;

  friend bool operator==(const IndexItem&, const IndexItem&) = default;
};

// What a search result shows.
struct IndexedTask {
  QString id;
  QString title;
  QString path;  // the description's first line: "category › project"
};

// The search form of a text: canonical decomposition, nonspacing marks
// dropped, composed again, lower case.
QString Fold(const QString& text);

// What a search reads of its entries: their first kMaxSearchChars
// characters together, split at white space, each folded term once, at most
// kMaxTerms of them; a term longer than that is the start of it. No person
// types more, and a program that sends more (a hundred thousand terms, a
// term of megabytes) makes a search cost no more than that: what it finds
// is then what its first terms find.
inline constexpr qsizetype kMaxSearchChars = 1024;
inline constexpr qsizetype kMaxTerms = 8;
// The folded terms of a search as Search reads them, in order.
QStringList SearchTerms(const QStringList& entries);

// Items made ready to be written: each task once (its last copy), its texts
// folded and encoded. Making them is most of a page's work outside SQLite,
// so a writer may make the next page's while the index writes this one.
class PreparedItems {
 public:
  static PreparedItems From(const std::vector<IndexItem>& items);
  size_t size() const { return rows_.size(); }
  // Takes in a later page, so that both are written in one transaction as
  // if one after the other: its tasks replace this one's copies, and the
  // tasks it removes (laterRemoved) leave this one.
  void Merge(PreparedItems later, const QStringList& laterRemoved);

 private:
  friend class IndexFile;
  struct Row {
    QString id;
    QByteArray id8, title, description, keywords, ftitle, fbody;
    std::optional<double> startDate, endDate, latitude, longitude;
  };
  std::vector<Row> rows_;
};

// The file's name inside the app's cache folder.
inline constexpr const char* kFileName = "search-index.sqlite";

class IndexFile {
 public:
  enum class Mode { Write, Read };

  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Write: opens the file, creating it (and its folder, 0700) when missing;
  // a file of another layout is emptied and made anew, a damaged one
  // removed and made anew (it is a cache).
  // Read: opens an existing file; none when it does not exist yet, or is
  // not of this layout (error then stays empty: there is simply nothing to
  // find).
  static std::unique_ptr<IndexFile> Open(const QString& path, Mode mode, QString* error);

  // In one transaction, on disk when it returns true: adds or replaces
  // items, removes the tasks of removed. False with the reason when nothing
  // was written.
  bool Write(const std::vector<IndexItem>& items, const QStringList& removed, QString* error);
  bool Write(const PreparedItems& items, const QStringList& removed, QString* error);
  // Removes every task and gives the space back.
  bool Clear(QString* error);

  // The IDs of the tasks that hold every term of SearchTerms(entries), at
  // most limit. No terms: nothing.
  QStringList Search(const QStringList& terms, int limit);
  // The tasks of ids that the index holds, in the order of ids.
  std::vector<IndexedTask> Lookup(const QStringList& ids);
  // The item of one task, or none.
  std::optional<IndexItem> Item(const QString& id);
  // How many tasks the index holds.
  qint64 Count();
  // Write: whether Open made the layout (a new file, or one of another
  // layout emptied): whatever was indexed before is not there.
  bool madeAnew() const { return madeAnew_; }
  // Whether a failure showed the file damaged (not a database, or pages
  // that do not hold together): writing to it again would fail again, so
  // the writer removes it (RemoveFiles) and opens a new one.
  bool damaged() const { return damaged_; }
  // Removes the index file and its log files.
  static void RemoveFiles(const QString& path);

 private:
  explicit IndexFile(sqlite3* db) : db_(db) {}
  static std::unique_ptr<IndexFile> OpenOnce(const QString& path, Mode mode, QString* error, bool* damaged);
  bool exec(const char* sql, QString* error);
  // Marks the file damaged when SQLite's last failure says so.
  void noteFailure();

  sqlite3* db_;
  bool madeAnew_ = false;
  bool damaged_ = false;
};

}  // namespace nimbrel::searchindex
