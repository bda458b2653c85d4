// The decision rules between keychain and file, over the in-memory keychain.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "keychain/keychain.h"

namespace ruvel::keychain {
namespace {

using Op = MemoryBackend::Op;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder, an
// empty in-memory keychain, no injected status and call counts at zero.
class ItemTest : public ::testing::Test {
 protected:
  ItemTest() : dir_("keychain") {
    item_.Service = "com.nimbrel.test";
    item_.Account = "session";
    item_.Path = dir_.Path("session.json");
    // Without this pointer Load, Save and Remove would go to the desktop's Secret Service. The
    // item does not own the backend; both live as long as the fixture.
    item_.backend = &kc_;
  }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next Load opens it.
  void writeFile(const std::string& data) {
    std::ofstream(item_.Path, std::ios::binary) << data;
  }
  bool fileExists() const { return fs::exists(item_.Path); }
  // Peek neither counts as a call nor obeys injected statuses, so it shows what is stored even
  // while an operation is made to fail.
  std::optional<std::string> inKeychain() const { return kc_.Peek(item_.Service, item_.Account); }

  nimbrel::base::testing::TempDir dir_;
  MemoryBackend kc_;
  Item item_;
};

TEST_F(ItemTest, LoadMovesTheFileIntoTheKeychain) {
  // The length is given because the blob holds a NUL: 7 characters of JSON, the NUL and 0xff make
  // 9 bytes. Without it the string would end after the JSON.
  const std::string blob("{\"a\":1}\0\xff", 9);
  writeFile(blob);
  auto got = item_.Load();
  ASSERT_TRUE(got) << got.error().text();
  // The outer test says that no error occurred, this one that a blob was found.
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, blob);
  EXPECT_EQ(inKeychain(), blob);
  EXPECT_FALSE(fileExists());

  // The file is gone by now, so this answer can only come from the keychain.
  auto again = item_.Load();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, blob);
}

TEST_F(ItemTest, KeychainWinsOverTheFileUntilTheNextSaveOrRemove) {
  ASSERT_FALSE(kc_.Set(item_.Service, item_.Account, "from keychain").code);
  writeFile("from file");
  auto got = item_.Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "from keychain");
  // Load returns as soon as the keychain answers, before it reads or deletes the file.
  EXPECT_TRUE(fileExists());

  ASSERT_FALSE(item_.Save("new"));
  EXPECT_EQ(inKeychain(), "new");
  EXPECT_FALSE(fileExists());

  // A file left behind by Remove would be moved back into the keychain by the next Load.
  writeFile("stale");
  ASSERT_FALSE(item_.Remove());
  EXPECT_FALSE(inKeychain());
  EXPECT_FALSE(fileExists());
}

TEST_F(ItemTest, NothingAnywhereIsNoDataAndNoError) {
  // The list copies the path before the loop overwrites it. The first pass meets a missing file,
  // the second an item without a file.
  for (std::string path : {item_.Path, std::string()}) {
    item_.Path = path;
    auto got = item_.Load();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got) << "path " << path;
  }
  EXPECT_EQ(kc_.Calls(Op::kSet), 0);
}

TEST_F(ItemTest, EmptyDataIsNotNoData) {
  writeFile("");
  auto fromFile = item_.Load();
  ASSERT_TRUE(fromFile && *fromFile);
  EXPECT_EQ(**fromFile, "");
  // An optional without a value does not equal "", so this also proves that an item was stored.
  EXPECT_EQ(inKeychain(), "");  // migrated as an empty blob
  EXPECT_FALSE(fileExists());

  auto fromKeychain = item_.Load();
  ASSERT_TRUE(fromKeychain && *fromKeychain);
  EXPECT_EQ(**fromKeychain, "");
}

TEST_F(ItemTest, AReadFailureIsReturnedWithoutLookingAtTheFile) {
  writeFile("from file");
  kc_.Inject(Op::kGet, Status{-25293, "The user name or passphrase you entered is not correct."});
  auto got = item_.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "keychain: The user name or passphrase you entered is not correct. (-25293)");
  EXPECT_FALSE(got.error().Is(ErrNotFound()));
  EXPECT_TRUE(fileExists());
  EXPECT_EQ(kc_.Calls(Op::kSet), 0);
}

TEST_F(ItemTest, AFailedMigrationStillReturnsTheFileAndKeepsIt) {
  writeFile("from file");
  // The refused Set makes Load skip the deletion, yet it still returns what it read.
  kc_.Inject(Op::kSet, Status{-61, std::nullopt});
  auto got = item_.Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "from file");
  EXPECT_TRUE(fileExists());

  kc_.ClearInjected();  // the next Load tries again and succeeds
  ASSERT_TRUE(item_.Load());
  EXPECT_EQ(inKeychain(), "from file");
  EXPECT_FALSE(fileExists());
}

// A missing message becomes "OSStatus", while an empty one counts as a message and is kept, which
// leaves two spaces before "(9)".
TEST_F(ItemTest, KeychainFailureTexts) {
  struct Case {
    int code;
    const char* message;  // nullptr: the keychain has no text for it
    std::string text;
  } cases[] = {
      {-1, nullptr, "keychain: OSStatus (-1)"},
      {-25308, "User interaction is not allowed.", "keychain: User interaction is not allowed. (-25308)"},
      {9, "", "keychain:  (9)"},
  };
  for (const Case& c : cases) {
    Status st{c.code, std::nullopt};
    if (c.message != nullptr) st.message = c.message;
    // Inject replaces the earlier status for the same operation, so the cases need no clearing in
    // between.
    kc_.Inject(Op::kSet, st);
    EXPECT_EQ(item_.Save("x").text(), c.text);
  }
  kc_.Inject(Op::kGet, Status{kStatusNotFound, std::nullopt});
  kc_.Inject(Op::kDel, Status{kStatusNotFound, std::nullopt});
  EXPECT_TRUE(item_.Load()) << "not found is absorbed by Load";
  EXPECT_FALSE(item_.Remove()) << "not found is absorbed by Remove";
  EXPECT_EQ(ErrNotFound().text(), "not in the keychain");
}

TEST_F(ItemTest, AFailedSaveLeavesTheFileAlone) {
  writeFile("old");
  kc_.Inject(Op::kSet, Status{-34, std::nullopt});
  EXPECT_TRUE(item_.Save("new"));
  EXPECT_TRUE(fileExists());
  auto file = nimbrel::base::ReadFile(item_.Path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "old");
}

TEST_F(ItemTest, RemoveRunsBothStepsAndTheKeychainErrorWins) {
  EXPECT_FALSE(item_.Remove()) << "neither item nor file";

  writeFile("x");
  kc_.Inject(Op::kDel, Status{-50, "bad parameter"});
  base::Error err = item_.Remove();
  EXPECT_EQ(err.text(), "keychain: bad parameter (-50)");
  EXPECT_FALSE(fileExists());

  // A file that cannot be removed is reported when the keychain had no error.
  kc_.ClearInjected();
  // This works only because the Remove above deleted the file: the item's path itself becomes a
  // folder here.
  fs::create_directories(item_.Path + "/inside");  // a non-empty folder: unlink fails
  err = item_.Remove();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("remove"), std::string::npos);
}

TEST_F(ItemTest, FileModeNeverTouchesTheKeychain) {
  item_.File = true;
  item_.Path = dir_.Path("a/b/session.json");
  auto none = item_.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_FALSE(item_.Save("blob"));
  struct stat st;
  ASSERT_EQ(::stat(dir_.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir_.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(item_.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(item_.Path + ".tmp"));

  auto got = item_.Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "blob");
  ASSERT_FALSE(item_.Remove());
  EXPECT_FALSE(fs::exists(item_.Path));
  // Refused calls are counted too, so a sum of 0 means the backend was not reached at all.
  EXPECT_EQ(kc_.Calls(Op::kGet) + kc_.Calls(Op::kSet) + kc_.Calls(Op::kDel), 0);

  item_.Path.clear();
  EXPECT_EQ(item_.Save("blob").text(), "nowhere to keep it");
}

TEST_F(ItemTest, AnUnreadableFileIsAnError) {
  // On Linux a folder can be opened for reading and only the read fails, so this takes readFile's
  // read error path.
  fs::create_directories(item_.Path);  // a folder where the file should be
  auto got = item_.Load();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(ErrNotFound()));
}

}  // namespace
}  // namespace ruvel::keychain
