#include "searchindex/index_file.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QChar>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

namespace nimbrel::searchindex {

namespace {

// The layout; a file of another one is made anew by the writer.
constexpr int kLayout = 2;

// A term shorter than this (in characters) is not in the trigram index and
// is looked for in the text itself.
constexpr qsizetype kTrigram = 3;
// The trigrams that narrow a search through the index at most.
constexpr qsizetype kMaxTrigrams = 32;

// The full-text table reads its texts from items (external content); the
// writer keeps it in step itself, a page at a time (see Write). It keeps no
// positions (detail=none), which halves what a catch-up writes: it only
// narrows a search to the rows holding every trigram of a term, and the
// search then tests the text itself (see Search). Nor does it keep the
// sizes of the texts, which only ranking by relevance would need.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS items ("
    "rowid INTEGER PRIMARY KEY, "
    "id TEXT NOT NULL UNIQUE, "
    "title TEXT NOT NULL, "
    "description TEXT NOT NULL, "
    "keywords TEXT NOT NULL, "
    "start_date REAL, end_date REAL, latitude REAL, longitude REAL, "
    "ftitle TEXT NOT NULL, "
    "fbody TEXT NOT NULL)",
    ("CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(ftitle, fbody, content='items', "
     "content_rowid='rowid', tokenize='trigram case_sensitive 1', detail=none, columnsize=0)"),
    "INSERT INTO items_fts(items_fts, rank) VALUES ('automerge', 16)",
    "INSERT INTO items_fts(items_fts, rank) VALUES ('hashsize', 8388608)",
};

// Rows a statement of Write writes at most (10 values a row).
constexpr size_t kRowsAStatement = 200;

QString sqliteText(sqlite3* db) { return QString::fromUtf8(sqlite3_errmsg(db)); }

// A prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  Stmt(sqlite3* db, const QByteArray& sql) : Stmt(db, sql.constData()) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  void text(int n, const QString& v) {
    const QByteArray b = v.toUtf8();
    sqlite3_bind_text(s_, n, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  // UTF-8 that outlives the statement's run: bound without a copy.
  void bytes(int n, const QByteArray& v) {
    sqlite3_bind_text(s_, n, v.constData(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void real(int n, const std::optional<double>& v) {
    if (v) {
      sqlite3_bind_double(s_, n, *v);
    } else {
      sqlite3_bind_null(s_, n);
    }
  }
  void integer(int n, qint64 v) { sqlite3_bind_int64(s_, n, v); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  QString colText(int c) const {
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s_, c)), sqlite3_column_bytes(s_, c));
  }
  std::optional<double> colReal(int c) const {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s_, c);
  }
  qint64 colInt(int c) const { return sqlite3_column_int64(s_, c); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs sql; false with SQLite's reason.
bool run(sqlite3* db, const char* sql, QString* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (error) *error = sqliteText(db);
  return false;
}

qint64 scalar(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  if (!st.ok() || st.step() != SQLITE_ROW) return -1;
  return st.colInt(0);
}

// Makes the folder (0700) and the file (0600) before SQLite does, so that
// neither is ever readable by others (SQLite's own files take the file's
// mode).
bool makePrivate(const QString& path, QString* error) {
  // Each missing folder on the way is made 0700; existing ones are left.
  const QString dir = QFileInfo(path).absolutePath();
  QString at;
  for (const QString& part : dir.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    at += QLatin1Char('/') + part;
    if (::mkdir(QFile::encodeName(at).constData(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = QStringLiteral("cannot make the folder %1: %2").arg(at, QString::fromUtf8(std::strerror(errno)));
      return false;
    }
  }
  const QByteArray p = QFile::encodeName(path);
  const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(std::strerror(errno)));
    return false;
  }
  ::close(fd);
  return true;
}


// What a search finds besides the title: the description and the keywords
// it does not hold already (a task's path names its category and project).
QString body(const IndexItem& item) {
  QString text = item.description;
  for (const QString& k : item.keywords) {
    if (!k.isEmpty() && !item.description.contains(k)) text += QLatin1Char('\n') + k;
  }
  return text;
}

qsizetype characters(const QString& s) { return static_cast<qsizetype>(s.toUcs4().size()); }

// An FTS5 string: the text in double quotes, its own doubled.
QString phrase(const QString& term) {
  QString q = term;
  q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + q + QLatin1Char('"');
}

// The trigrams of a term (of kTrigram characters or more), each an FTS5
// string, added to out when not in seen, until out holds kMaxTrigrams.
// Without positions the index cannot match a phrase, so a term is looked
// for as its trigrams; as they only narrow the rows that Search then tests
// against the text itself, some of them narrow as well as all.
void addTrigrams(const QString& term, QStringList* out, QSet<QString>* seen) {
  const QList<uint> cs = term.toUcs4();
  for (qsizetype i = 0; i + kTrigram <= cs.size() && out->size() < kMaxTrigrams; ++i) {
    const QString t = phrase(QString::fromUcs4(reinterpret_cast<const char32_t*>(cs.constData() + i), kTrigram));
    if (!seen->contains(t)) {
      seen->insert(t);
      out->append(t);
    }
  }
}

}  // namespace

namespace {

QString foldFully(const QString& text) {
  const QList<uint> decomposed = text.normalized(QString::NormalizationForm_D).toUcs4();
  QList<uint> kept;
  kept.reserve(decomposed.size());
  for (uint c : decomposed) {
    if (QChar::category(static_cast<char32_t>(c)) != QChar::Mark_NonSpacing) kept.append(c);
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size())
      .normalized(QString::NormalizationForm_C)
      .toLower();
}

// The accented Latin letters that decompose into a plain letter and
// nonspacing marks only, each with that letter lowered (0 for the others);
// they fold to that letter whatever stands around them.
constexpr char16_t kLatinFirst = 0x80;
constexpr char16_t kLatinEnd = 0x250;

const std::array<char16_t, kLatinEnd - kLatinFirst>& latinBases() {
  static const auto table = [] {
    std::array<char16_t, kLatinEnd - kLatinFirst> t{};
    for (char16_t c = kLatinFirst; c < kLatinEnd; ++c) {
      if (QChar::decompositionTag(c) != QChar::Canonical) continue;
      const QString d = QChar::decomposition(c);
      if (d.isEmpty() || d[0].unicode() >= 0x80) continue;
      const bool marksOnly = std::all_of(d.cbegin() + 1, d.cend(), [](QChar m) { return m.category() == QChar::Mark_NonSpacing; });
      if (marksOnly) t[c - kLatinFirst] = QChar::toLower(d[0].unicode());
    }
    return t;
  }();
  return table;
}

// Punctuation, symbols and spaces that no decomposition, casing or
// composition changes (the " › " of every task's path among them) stay as
// they are.
bool keptAsIs(char16_t u) {
  if (QChar::isSurrogate(u) || QChar::decompositionTag(u) != QChar::NoDecomposition || QChar::toLower(u) != u) {
    return false;
  }
  switch (QChar::category(u)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
    case QChar::Separator_Space:
      return true;
    default:
      return false;
  }
}

}  // namespace

QStringList SearchTerms(const QStringList& entries) {
  QStringList out;
  QSet<QString> seen;
  qsizetype left = kMaxSearchChars;
  for (const QString& entry : entries) {
    if (left <= 0 || out.size() >= kMaxTerms) break;
    QStringView text = QStringView(entry).left(left);
    left -= std::max<qsizetype>(text.size(), 1);  // an empty entry counts too
    if (text.size() < entry.size() && !entry[text.size()].isSpace()) {
      // Cut inside a word: at the white space before it, unless it is the
      // entry's first word (then its start is the term).
      qsizetype space = text.size();
      while (space > 0 && !text[space - 1].isSpace()) --space;
      qsizetype word = 0;
      while (word < space && text[word].isSpace()) ++word;
      if (word < space) text = text.left(space);
    }
    qsizetype i = 0;
    while (i < text.size() && out.size() < kMaxTerms) {
      while (i < text.size() && text[i].isSpace()) ++i;
      const qsizetype start = i;
      while (i < text.size() && !text[i].isSpace()) ++i;
      if (i == start) continue;
      const QString term = Fold(text.mid(start, i - start).toString());
      if (term.isEmpty() || seen.contains(term)) continue;
      seen.insert(term);
      out.append(term);
    }
  }
  return out;
}

QString Fold(const QString& text) {
  // Most texts are plain ASCII, Latin letters with accents and punctuation,
  // and a large index's catch-up folds every one: those fold a character at
  // a time.
  // Anything else (a lone mark, another script) takes the whole way.
  const auto& bases = latinBases();
  QString out(text.size(), Qt::Uninitialized);
  QChar* o = out.data();
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x80) {
      *o++ = QChar(u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + (u'a' - u'A')) : u);
    } else if (u < kLatinEnd && bases[u - kLatinFirst] != 0) {
      *o++ = QChar(bases[u - kLatinFirst]);
    } else if (keptAsIs(u)) {
      *o++ = c;
    } else {
      return foldFully(text);
    }
  }
  return out;
}

IndexFile::~IndexFile() { sqlite3_close_v2(db_); }

std::unique_ptr<IndexFile> IndexFile::Open(const QString& path, Mode mode, QString* error) {
  bool damaged = false;
  std::unique_ptr<IndexFile> f = OpenOnce(path, mode, error, &damaged);
  if (f || !damaged || mode != Mode::Write) return f;
  // A damaged file (not a database, or one whose pages do not hold
  // together) is a cache lost: the writer starts a new one.
  RemoveFiles(path);
  return OpenOnce(path, mode, error, &damaged);
}

void IndexFile::RemoveFiles(const QString& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
}

std::unique_ptr<IndexFile> IndexFile::OpenOnce(const QString& path, Mode mode, QString* error, bool* damaged) {
  if (error) error->clear();
  const bool write = mode == Mode::Write;
  if (write) {
    if (!makePrivate(path, error)) return nullptr;
  } else if (!QFileInfo::exists(path)) {
    return nullptr;
  }
  sqlite3* db = nullptr;
  // Read-write for readers too: SQLite needs to write the WAL's shared
  // memory file; query_only keeps them from changing anything.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqliteText(db) : QStringLiteral("out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<IndexFile> f(new IndexFile(db));
  // Every way out without a file says whether the file was found damaged.
  auto failed = [&]() -> std::unique_ptr<IndexFile> {
    *damaged = f->damaged_;
    return nullptr;
  };
  if (!f->exec("PRAGMA busy_timeout=5000", error) || !f->exec("PRAGMA cache_size=-32000", error)) return failed();
  const qint64 layout = scalar(db, "PRAGMA user_version");
  if (!write) {
    if (layout != kLayout || !f->exec("PRAGMA query_only=ON", error)) return failed();
    return f;
  }
  // Pages of 16 KiB (taken by a new file only) make a catch-up's writes
  // and the full-text index's segments fewer and larger.
  // Each commit is on disk before Write returns (the log synced at every
  // commit): the catch-up moves its cursor past a page once it is written,
  // and a page lost to a power cut after that would never come again. The
  // indexer writes the pages waiting for it in one transaction, so syncs
  // stay few.
  if (!f->exec("PRAGMA page_size=16384", error) || !f->exec("PRAGMA journal_mode=WAL", error) ||
      !f->exec("PRAGMA synchronous=FULL", error) ||
      // What is deleted is overwritten where that costs no extra writes;
      // forgetting the index rebuilds the file (Clear).
      !f->exec("PRAGMA secure_delete=FAST", error)) {
    return failed();
  }
  if (layout != kLayout) {
    // Another layout (or a new file): the index is a cache, made anew.
    if (!f->exec("BEGIN IMMEDIATE", error)) return failed();
    bool made = true;
    for (const char* drop : {"DROP TABLE IF EXISTS items_fts", "DROP TABLE IF EXISTS items"}) {
      made = made && f->exec(drop, error);
    }
    for (const char* sql : kSchema) made = made && f->exec(sql, error);
    made = made && f->exec(("PRAGMA user_version = " + std::to_string(kLayout)).c_str(), error);
    if (!made || !f->exec("COMMIT", error)) {
      f->exec("ROLLBACK", nullptr);
      return failed();
    }
    f->madeAnew_ = true;
  }
  return f;
}

bool IndexFile::exec(const char* sql, QString* error) {
  if (run(db_, sql, error)) return true;
  noteFailure();
  return false;
}

void IndexFile::noteFailure() {
  const int code = sqlite3_errcode(db_) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) damaged_ = true;
}

PreparedItems PreparedItems::From(const std::vector<IndexItem>& items) {
  PreparedItems out;
  // Each task once, its last copy.
  QHash<QString, size_t> at;
  std::vector<const IndexItem*> last;
  for (const IndexItem& item : items) {
    auto it = at.find(item.id);
    if (it != at.end()) {
      last[*it] = &item;
    } else {
      at.insert(item.id, last.size());
      last.push_back(&item);
    }
  }
  out.rows_.reserve(last.size());
  for (const IndexItem* item : last) {
    QJsonArray keywords;
    for (const QString& k : item->keywords) keywords.append(k);
    out.rows_.push_back(Row{item->id, item->id.toUtf8(), item->title.toUtf8(), item->description.toUtf8(),
                            QJsonDocument(keywords).toJson(QJsonDocument::Compact), Fold(item->title).toUtf8(),
                            Fold(body(*item)).toUtf8(), item->startDate, item->endDate, item->latitude,
                            item->longitude});
  }
  return out;
}

void PreparedItems::Merge(PreparedItems later, const QStringList& laterRemoved) {
  QSet<QString> replaced(laterRemoved.cbegin(), laterRemoved.cend());
  for (const Row& row : later.rows_) replaced.insert(row.id);
  if (!replaced.isEmpty()) {
    std::erase_if(rows_, [&](const Row& row) { return replaced.contains(row.id); });
  }
  rows_.insert(rows_.end(), std::make_move_iterator(later.rows_.begin()), std::make_move_iterator(later.rows_.end()));
}

bool IndexFile::Write(const std::vector<IndexItem>& items, const QStringList& removed, QString* error) {
  return Write(PreparedItems::From(items), removed, error);
}

// Why a page is written in a few statements: inside a transaction, every
// statement that may fail part-way runs in a savepoint of its own, and the
// full-text index writes out what it holds in memory at each one. Written a
// row at a time, every row would become a segment of the index of its own,
// which the index then merges again and again.
bool IndexFile::Write(const PreparedItems& items, const QStringList& removed, QString* error) {
  const std::vector<PreparedItems::Row>& fresh = items.rows_;
  if (fresh.empty() && removed.isEmpty()) return true;
  // Every task written or removed goes first.
  QStringList gone = removed;
  for (const PreparedItems::Row& row : fresh) gone.append(row.id);
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  auto fail = [&] {
    if (error) *error = sqliteText(db_);
    noteFailure();
    exec("ROLLBACK", nullptr);
    return false;
  };
  auto marks = [](size_t n) {
    QByteArray m;
    for (size_t i = 0; i < n; ++i) m += i == 0 ? "?" : ",?";
    return m;
  };
  // The rows the index holds already of the tasks written or removed (none
  // in a first catch-up), looked up once and then removed by row.
  std::vector<qint64> held;
  for (qsizetype at = 0; at < gone.size(); at += kRowsAStatement) {
    const QStringList ids = gone.mid(at, kRowsAStatement);
    Stmt find(db_, "SELECT rowid FROM items WHERE id IN (" + marks(static_cast<size_t>(ids.size())) + ")");
    if (!find.ok()) return fail();
    for (qsizetype i = 0; i < ids.size(); ++i) find.text(static_cast<int>(i + 1), ids[i]);
    int rc;
    while ((rc = find.step()) == SQLITE_ROW) held.push_back(find.colInt(0));
    if (rc != SQLITE_DONE) return fail();
  }
  for (size_t at = 0; at < held.size(); at += kRowsAStatement) {
    const size_t n = std::min(kRowsAStatement, held.size() - at);
    const QByteArray in = "rowid IN (" + marks(n) + ")";
    for (const QByteArray& sql :
         {"INSERT INTO items_fts(items_fts, rowid, ftitle, fbody) SELECT 'delete', rowid, ftitle, fbody FROM items "
          "WHERE " + in,
          "DELETE FROM items WHERE " + in}) {
      Stmt st(db_, sql);
      if (!st.ok()) return fail();
      for (size_t i = 0; i < n; ++i) st.integer(static_cast<int>(i + 1), held[at + i]);
      if (st.step() != SQLITE_DONE) return fail();
    }
  }
  // The new rows come after every row there is, so they are the rows above
  // the greatest rowid now (and, newest last, count as the most recent).
  const qint64 before = scalar(db_, "SELECT coalesce(max(rowid), 0) FROM items");
  if (before < 0) return fail();
  for (size_t at = 0; at < fresh.size(); at += kRowsAStatement) {
    const size_t n = std::min(kRowsAStatement, fresh.size() - at);
    QByteArray sql =
        "INSERT INTO items (id, title, description, keywords, start_date, end_date, latitude, longitude, ftitle, "
        "fbody) VALUES ";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
    Stmt add(db_, sql);
    if (!add.ok()) return fail();
    int p = 1;
    for (size_t i = at; i < at + n; ++i) {
      const PreparedItems::Row& row = fresh[i];
      add.bytes(p++, row.id8);
      add.bytes(p++, row.title);
      add.bytes(p++, row.description);
      add.bytes(p++, row.keywords);
      add.real(p++, row.startDate);
      add.real(p++, row.endDate);
      add.real(p++, row.latitude);
      add.real(p++, row.longitude);
      add.bytes(p++, row.ftitle);
      add.bytes(p++, row.fbody);
    }
    if (add.step() != SQLITE_DONE) return fail();
  }
  {
    Stmt index(db_, "INSERT INTO items_fts(rowid, ftitle, fbody) SELECT rowid, ftitle, fbody FROM items WHERE rowid > ?1");
    if (!index.ok()) return fail();
    index.integer(1, before);
    if (index.step() != SQLITE_DONE) return fail();
  }
  if (!exec("COMMIT", error)) {
    exec("ROLLBACK", nullptr);
    return false;
  }
  return true;
}

bool IndexFile::Clear(QString* error) {
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  if (!exec("DELETE FROM items", error) || !exec("INSERT INTO items_fts(items_fts) VALUES ('delete-all')", error) ||
      !exec("COMMIT", error)) {
    exec("ROLLBACK", nullptr);
    return false;
  }
  // The freed pages go back to the system and the log is emptied, so no
  // copy of the forgotten tasks stays in the files.
  if (!exec("VACUUM", error)) return false;
  return exec("PRAGMA wal_checkpoint(TRUNCATE)", error);
}

QStringList IndexFile::Search(const QStringList& entries, int limit) {
  const QStringList terms = SearchTerms(entries);
  QStringList ids;
  if (terms.isEmpty() || limit <= 0) return ids;

  // Terms long enough for the trigram index narrow the rows through it;
  // every term is also tested on the text itself (a short one only there).
  QStringList longTerms;
  QSet<QString> seen;
  for (const QString& t : terms) {
    if (characters(t) >= kTrigram) addTrigrams(t, &longTerms, &seen);
  }
  const QString match = longTerms.join(QStringLiteral(" AND "));
  auto allIn = [&](const char* column) {
    QStringList conds;
    for (int i = 0; i < terms.size(); ++i) {
      conds.append(QStringLiteral("instr(i.%1, ?%2) > 0").arg(QLatin1String(column)).arg(i + 2));
    }
    return conds.join(QStringLiteral(" AND "));
  };
  QStringList anywhere;
  for (int i = 0; i < terms.size(); ++i) {
    anywhere.append(QStringLiteral("(instr(i.ftitle, ?%1) > 0 OR instr(i.fbody, ?%1) > 0)").arg(i + 2));
  }
  const QString inTitle = allIn("ftitle");
  // Rows come newest first straight from the full-text index (or the
  // table), so each pass stops at its limit however many rows match.
  const QString from = match.isEmpty()
                           ? QStringLiteral("SELECT i.id FROM items AS i WHERE ?1 = '' AND ")
                           : QStringLiteral("SELECT i.id FROM items_fts AS f JOIN items AS i ON i.rowid = f.rowid "
                                            "WHERE f.items_fts MATCH ?1 AND ");
  const QString order = match.isEmpty() ? QStringLiteral(" ORDER BY i.rowid DESC") : QStringLiteral(" ORDER BY f.rowid DESC");
  // Two passes: the tasks whose title holds every term, then the others.
  const QString passes[] = {
      from + inTitle,
      from + anywhere.join(QStringLiteral(" AND ")) + QStringLiteral(" AND NOT (") + inTitle + QLatin1Char(')'),
  };
  for (const QString& pass : passes) {
    const int room = limit - static_cast<int>(ids.size());
    if (room <= 0) break;
    Stmt st(db_, (pass + order + QStringLiteral(" LIMIT %1").arg(room)).toUtf8());
    if (!st.ok()) break;
    st.text(1, match);
    for (int i = 0; i < terms.size(); ++i) st.text(i + 2, terms[i]);
    while (st.step() == SQLITE_ROW) ids.append(st.colText(0));
  }
  return ids;
}

std::vector<IndexedTask> IndexFile::Lookup(const QStringList& ids) {
  std::vector<IndexedTask> out;
  Stmt st(db_, "SELECT title, description FROM items WHERE id = ?1");
  if (!st.ok()) return out;
  for (const QString& id : ids) {
    st.text(1, id);
    if (st.step() == SQLITE_ROW) out.push_back(IndexedTask{id, st.colText(0), st.colText(1).section(QLatin1Char('\n'), 0, 0)});
    st.reset();
  }
  return out;
}

std::optional<IndexItem> IndexFile::Item(const QString& id) {
  Stmt st(db_,
          "SELECT title, description, keywords, start_date, end_date, latitude, longitude FROM items WHERE id = ?1");
  if (!st.ok()) return std::nullopt;
  st.text(1, id);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  IndexItem item;
  item.id = id;
  item.title = st.colText(0);
  item.description = st.colText(1);
  for (const QJsonValue& k : QJsonDocument::fromJson(st.colText(2).toUtf8()).array()) item.keywords.append(k.toString());
  item.startDate = st.colReal(3);
  item.endDate = st.colReal(4);
  item.latitude = st.colReal(5);
  item.longitude = st.colReal(6);
  return item;
}

qint64 IndexFile::Count() { return scalar(db_, "SELECT count(*) FROM items"); }

}  // namespace nimbrel::searchindex
