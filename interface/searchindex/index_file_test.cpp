// Tests of the desktop search index's file: what a search finds and in which
// order, replacing and removing tasks, forgetting everything, and the files
// it leaves on disk.
#include "searchindex/index_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace nimbrel::searchindex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

IndexItem item(const QString& id, const QString& title, const QString& description = QStringLiteral("Home › Errands"),
               const QStringList& keywords = {QStringLiteral("Home"), QStringLiteral("Home"), QStringLiteral("Errands")}) {
  IndexItem i;
  i.id = id;
  i.title = title;
  i.description = description;
  i.keywords = keywords;
  return i;
}

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("cache/nimbrel/") + QLatin1String(kFileName));
    QString error;
    file_ = IndexFile::Open(path_, IndexFile::Mode::Write, &error);
    ASSERT_TRUE(file_) << error.toStdString();
  }
  void write(const std::vector<IndexItem>& items, const QStringList& removed = {}) {
    QString error;
    ASSERT_TRUE(file_->Write(items, removed, &error)) << error.toStdString();
  }
  QStringList search(const QStringList& terms, int limit = 50) { return file_->Search(terms, limit); }

  QTemporaryDir dir_;
  QString path_;
  std::unique_ptr<IndexFile> file_;
};

TEST_F(IndexFileTest, FindsEveryTermInAnyCaseAndAccentTitlesFirstNewestFirst) {
  // Written oldest first, one at a time: the later a task was written, the
  // earlier it comes among its group.
  const std::vector<IndexItem> items = {
      item("cow", "Milk the cow"),
      item("bread", "Bread", "Home › Errands\nWe have no MILK left"),
      item("buy", "Buy milk"),
      item("creme", "Crème brûlée"),
      item("unit", "Ångström unit", "Study › Physics", {"Home", "Study", "Physics"}),
      item("quote", "Say \"hi\" twice", "Work › Notes", {"Work", "Work", "Notes"}),
      item("short", "ab cd", "Work › Notes", {"Work", "Work", "Notes"}),
      item("thermos", "Thermos mostly", "Work › Notes", {"Work", "Work", "Notes"}),
  };
  for (const IndexItem& i : items) write({i});

  struct Case {
    QStringList terms;
    QStringList want;
  };
  const Case cases[] = {
      {{"milk"}, {"buy", "cow", "bread"}},  // title matches, then the notes
      {{"MILK"}, {"buy", "cow", "bread"}},
      {{"buy milk"}, {"buy"}},  // one entry holding two terms
      {{"milk", "buy"}, {"buy"}},
      {{"creme"}, {"creme"}},
      {{"BRÛLÉE"}, {"creme"}},
      {{"angstrom"}, {"unit"}},
      {{"physics"}, {"unit"}},  // a keyword and the path
      {{"work"}, {"thermos", "short", "quote"}},
      {{"ab"}, {"short"}},        // shorter than a trigram
      {{"mi", "co"}, {"cow"}},    // short terms alone
      {{"milk", "le"}, {"bread"}},  // a short term beside a long one
      {{"\"hi\""}, {"quote"}},    // quotes are text, not query syntax
      {{"milk OR bread"}, {}},    // so are operators: three terms, "or" in none
      {{"milk", "zebra"}, {}},
      {{"mostly"}, {"thermos"}},
      {{"ermost"}, {}},  // every trigram of it is in "thermos mostly", the term is not
      {{"  "}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terms.join(QLatin1Char('|')).toStdString());
    EXPECT_EQ(search(c.terms), c.want);
  }
  EXPECT_EQ(search({"milk"}, 2), (QStringList{"buy", "cow"}));
  EXPECT_EQ(search({"milk"}, 0), QStringList{});

  // What a program may send: a term 160,000 times, 160,000 terms, a term of
  // a megabyte. Each finds what its first terms find.
  EXPECT_EQ(search(QStringList(160'000, QStringLiteral("MILK"))), (QStringList{"buy", "cow", "bread"}));
  EXPECT_EQ(search(QStringList{"milk"} + QStringList(160'000, QStringLiteral("buy"))), QStringList{"buy"});
  QStringList many{QStringLiteral("milk")};
  for (int i = 0; i < 160'000; ++i) many.append(QStringLiteral("x%1").arg(i));
  EXPECT_EQ(search(many), QStringList{});  // "x0" is among its first terms
  EXPECT_EQ(search({QString(1 << 20, QLatin1Char('y'))}), QStringList{});
}

// What a search reads of its entries, each term once: linear in what it is
// sent and bounded whatever that is.
TEST(SearchTerms, EachTermOnceFromTheFirstCharactersOnly) {
  QStringList distinct;
  for (int i = 0; i < 160'000; ++i) distinct.append(QStringLiteral("t%1").arg(i));
  QStringList firstEight;
  for (int i = 0; i < kMaxTerms; ++i) firstEight.append(QStringLiteral("t%1").arg(i));
  const QString megabyte(1 << 20, QLatin1Char('q'));
  struct Case {
    const char* what;
    QStringList entries;
    QStringList want;
  } cases[] = {
      {"one term 160,000 times", QStringList(160'000, QStringLiteral("Milk")), {"milk"}},
      {"160,000 terms", distinct, firstEight},
      {"white space and letter case", {QStringLiteral("  Crème\tCREME  cow "), QString(), QStringLiteral("\u00a0")},
       {"creme", "cow"}},
      {"a term of a megabyte", {megabyte}, {QString(kMaxSearchChars, QLatin1Char('q'))}},
      {"terms past the first characters", {QString(kMaxSearchChars - 4, QLatin1Char(' ')) + "ab cd", "ef"},
       {"ab"}},
      {"a million empty entries", QStringList(1'000'000, QString()) + QStringList{"milk"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SearchTerms(c.entries), c.want);
  }
}

TEST_F(IndexFileTest, ReplacesAndRemovesTasks) {
  IndexItem dated = item("a", "Dentist");
  dated.startDate = 0;  // a due date without a start date starts at the unset epoch
  dated.endDate = 1'767'258'000;
  dated.latitude = 0;
  dated.longitude = 13.4;
  write({dated, item("b", "Dentist again"), item("c", "Groceries")});
  EXPECT_EQ(file_->Item("a"), dated);
  EXPECT_EQ(file_->Item("b")->startDate, std::nullopt);

  // a renamed, b deleted: the old name finds nothing, and a, written last,
  // comes first.
  write({item("a", "Orthodontist")}, {"b", "never-indexed"});
  EXPECT_EQ(file_->Count(), 2);
  EXPECT_THAT(search({"dentist"}), IsEmpty());
  EXPECT_EQ(search({"ortho"}), QStringList{"a"});
  EXPECT_EQ(file_->Item("b"), std::nullopt);
  EXPECT_EQ(file_->Item("a")->endDate, std::nullopt);  // the new copy whole
  write({item("c", "Groceries")});
  EXPECT_EQ(search({"o"}), (QStringList{"c", "a"}));

  std::vector<IndexedTask> found = file_->Lookup({"c", "gone", "a"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "c");
  EXPECT_EQ(found[1].title, "Orthodontist");
  EXPECT_EQ(found[1].path, QStringLiteral("Home › Errands"));
}

TEST_F(IndexFileTest, PagesMergedIntoOneWriteEndAsIfWrittenOneAfterAnother) {
  struct Page {
    std::vector<IndexItem> items;
    QStringList removed;
  };
  // Each page replaces or removes tasks of the ones before it, and brings
  // back one an earlier page removed.
  const std::vector<Page> pages = {
      {{item("a", "Apple pie"), item("b", "Bread"), item("c", "Cheese"), item("e", "Eggs")}, {"d"}},
      {{item("b", "Butter"), item("d", "Dates")}, {"c"}},
      {{item("a", "Avocado")}, {"e", "never-indexed"}},
  };
  auto reopen = [](const QString& path) {
    QString error;
    auto f = IndexFile::Open(path, IndexFile::Mode::Write, &error);
    EXPECT_TRUE(f) << error.toStdString();
    return f;
  };
  auto one = reopen(dir_.filePath("one-after-another.sqlite"));
  ASSERT_TRUE(one);
  write({item("c", "Chives"), item("z", "Zucchini")});  // what both held before
  ASSERT_TRUE(one->Write({item("c", "Chives"), item("z", "Zucchini")}, {}, nullptr));
  PreparedItems merged = PreparedItems::From(pages[0].items);
  QStringList removed = pages[0].removed;
  ASSERT_TRUE(one->Write(pages[0].items, pages[0].removed, nullptr));
  for (size_t i = 1; i < pages.size(); ++i) {
    merged.Merge(PreparedItems::From(pages[i].items), pages[i].removed);
    removed += pages[i].removed;
    ASSERT_TRUE(one->Write(pages[i].items, pages[i].removed, nullptr));
  }
  QString error;
  ASSERT_TRUE(file_->Write(merged, removed, &error)) << error.toStdString();

  EXPECT_EQ(file_->Count(), 4);  // a, b, d, z
  for (const char* id : {"a", "b", "c", "d", "e", "z"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(file_->Item(id), one->Item(id));
  }
  EXPECT_EQ(file_->Item("a")->title, "Avocado");
  EXPECT_EQ(file_->Item("c"), std::nullopt);
  // Most recently written first: the same order both ways.
  for (const char* term : {"a", "e", "pie", "ch"}) {
    SCOPED_TRACE(term);
    EXPECT_EQ(search({term}), one->Search({term}, 50));
  }
  EXPECT_EQ(search({"a"}), (QStringList{"a", "d", "b", "z"}));
}

TEST_F(IndexFileTest, ForgettingLeavesNothingOnDisk) {
  write({item("a", "Secret surprise party", "Home › Errands\nfor Alex on Friday")});
  ASSERT_EQ(search({"surprise"}), QStringList{"a"});
  auto reader = IndexFile::Open(path_, IndexFile::Mode::Read, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Search({"surprise"}, 10), QStringList{"a"});

  QString error;
  ASSERT_TRUE(file_->Clear(&error)) << error.toStdString();
  EXPECT_EQ(file_->Count(), 0);
  EXPECT_THAT(search({"surprise"}), IsEmpty());
  // A reader that was open all along sees the empty index too.
  EXPECT_THAT(reader->Search({"surprise"}, 10), IsEmpty());
  reader.reset();
  file_.reset();
  for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
    QFile f(path_ + suffix);
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains("urprise")) << suffix.toStdString();
    EXPECT_FALSE(bytes.contains("Alex on")) << suffix.toStdString();
  }

  // Written again after forgetting, the index works as before.
  file_ = IndexFile::Open(path_, IndexFile::Mode::Write, &error);
  ASSERT_TRUE(file_) << error.toStdString();
  write({item("b", "Plain task")});
  EXPECT_EQ(search({"plain"}), QStringList{"b"});
}

TEST_F(IndexFileTest, FilesArePrivateAndAnotherLayoutIsMadeAnew) {
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No file yet: a reader finds nothing to read, and that is no error.
  QString error = QStringLiteral("untouched");
  EXPECT_FALSE(IndexFile::Open(dir_.filePath("elsewhere.sqlite"), IndexFile::Mode::Read, &error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(dir_.filePath("elsewhere.sqlite")));

  EXPECT_TRUE(file_->madeAnew());
  write({item("a", "Kept until the layout changes")});
  EXPECT_FALSE(IndexFile::Open(path_, IndexFile::Mode::Write, &error)->madeAnew());
  file_.reset();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path_).constData(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  EXPECT_FALSE(IndexFile::Open(path_, IndexFile::Mode::Read, &error));
  file_ = IndexFile::Open(path_, IndexFile::Mode::Write, &error);
  ASSERT_TRUE(file_) << error.toStdString();
  EXPECT_TRUE(file_->madeAnew());
  EXPECT_EQ(file_->Count(), 0);
  auto reader = IndexFile::Open(path_, IndexFile::Mode::Read, &error);
  ASSERT_TRUE(reader) << error.toStdString();
  // A reader changes nothing.
  EXPECT_FALSE(reader->Clear(&error));
}

TEST_F(IndexFileTest, ADamagedFileIsNoticedAndTheWriterMakesItAnew) {
  write({item("a", "Apple pie"), item("b", "Bread")});
  file_.reset();
  // Pages past the first overwritten: the file opens, and the first write
  // finds the damage.
  {
    QFile f(path_);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_GT(f.size(), 16384);
    ASSERT_TRUE(f.seek(16384));
    ASSERT_EQ(f.write(QByteArray(f.size() - 16384, '\xff')), f.size() - 16384);
  }
  QString error;
  file_ = IndexFile::Open(path_, IndexFile::Mode::Write, &error);
  ASSERT_TRUE(file_) << error.toStdString();
  EXPECT_FALSE(file_->damaged());
  EXPECT_FALSE(file_->Write({item("c", "Cheese")}, {}, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(file_->damaged());
  file_.reset();

  // Not a database at all: the writer opens a new, empty index.
  {
    QFile f(path_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(QByteArray(40000, 'x')), 40000);
  }
  EXPECT_FALSE(IndexFile::Open(path_, IndexFile::Mode::Read, &error));
  file_ = IndexFile::Open(path_, IndexFile::Mode::Write, &error);
  ASSERT_TRUE(file_) << error.toStdString();
  EXPECT_TRUE(file_->madeAnew());
  EXPECT_FALSE(file_->damaged());
  EXPECT_EQ(file_->Count(), 0);
  write({item("c", "Cheese")});
  EXPECT_EQ(search({"cheese"}), QStringList{"c"});
}

TEST(Fold, DropsAccentsAndCase) {
  EXPECT_EQ(Fold(QStringLiteral("Ångström")), QStringLiteral("angstrom"));
  EXPECT_EQ(Fold(QStringLiteral("CRÈME Brûlée")), QStringLiteral("creme brulee"));
  EXPECT_EQ(Fold(QStringLiteral("日本語")), QStringLiteral("日本語"));
  EXPECT_EQ(Fold(QStringLiteral("😀 Ok")), QStringLiteral("😀 ok"));
  EXPECT_EQ(Fold(QStringLiteral("Zürich São PIÑATA")), QStringLiteral("zurich sao pinata"));
  EXPECT_EQ(Fold(QStringLiteral("Øresund Straße")), QStringLiteral("øresund straße"));  // letters of their own
  EXPECT_EQ(Fold(QStringLiteral("Cafe\u0301 Ǖ")), QStringLiteral("cafe u"));  // a lone mark; two marks
}

// Letters of the Latin blocks, punctuation and symbols fold one at a time as
// the whole text would: decomposed, nonspacing marks dropped, composed again,
// lowered.
TEST(Fold, CharacterAtATimeAsTheWholeText) {
  auto whole = [](const QString& text) {
    QString kept;
    for (QChar c : text.normalized(QString::NormalizationForm_D)) {
      if (c.category() != QChar::Mark_NonSpacing) kept.append(c);
    }
    return kept.normalized(QString::NormalizationForm_C).toLower();
  };
  for (const auto& [first, end] : {std::pair<char16_t, char16_t>{0x80, 0x370}, {0x2000, 0x2c00}, {0x3000, 0x3040},
                                    {0xfe30, 0xff70}}) {
    for (char16_t c = first; c < end; ++c) {
      for (const QString& text : {QStringLiteral("Ab") + QChar(c) + QStringLiteral("Cd"),
                                  QStringLiteral("é") + QChar(c) + QStringLiteral("\u0338")}) {
        EXPECT_EQ(Fold(text), whole(text)) << std::hex << static_cast<int>(c);
      }
    }
  }
  EXPECT_EQ(Fold(QStringLiteral("Home › Errands")), QStringLiteral("home › errands"));
}

}  // namespace
}  // namespace nimbrel::searchindex
