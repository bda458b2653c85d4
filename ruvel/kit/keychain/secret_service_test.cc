// The Secret Service backend against a real keyring daemon (run by
// scripts/with-secret-service inside a D-Bus session of its own).
#include <stdlib.h>

#include <cstdlib>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/loaded.h"
#include "base/testing/temp_dir.h"
#include "keychain/keychain.h"
#include "keychain/testing/relocked_keyring.h"

namespace ruvel::keychain {
namespace {

constexpr std::string_view kService = "com.nimbrel.keychain-test";

// Run by hand outside scripts/with-secret-service this would write to the
// user's own keyring: refuse.
class ThrowAwayKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(::getenv("NIMBREL_THROWAWAY_KEYRING"), nullptr)
        << "run through scripts/with-secret-service: this test writes keyring items";
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ThrowAwayKeyring);

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + s;
}

// libsecret (and GLib, D-Bus ...) is loaded by the first keychain call only.
TEST(SecretService, LibsecretIsLoadedByTheFirstCall) {
  namespace bt = ::nimbrel::base::testing;
  ASSERT_FALSE(bt::LibraryLoaded("libsecret")) << "this test program links libsecret itself";
  Backend& keyring = SecretServiceBackend();
  EXPECT_FALSE(bt::LibraryLoaded("libsecret"));
  std::string data;
  EXPECT_EQ(keyring.Get(kService, "never-stored", &data).code, kStatusNotFound);
  EXPECT_TRUE(bt::LibraryLoaded("libsecret"));
}

TEST(SecretService, AnyBytesSurviveAndAnEmptyBlobIsNotAMissingOne) {
  Backend& kc = SecretServiceBackend();
  std::string data;
  EXPECT_EQ(kc.Get(kService, "absent", &data).code, kStatusNotFound);

  for (const std::string& blob : {allBytes(), std::string("{\"email\":\"a@b.c\"}"), std::string()}) {
    ASSERT_TRUE(kc.Set(kService, "bytes", blob).ok());
    data = "sentinel";
    Status st = kc.Get(kService, "bytes", &data);
    ASSERT_TRUE(st.ok()) << st.code << " " << st.message.value_or("");
    EXPECT_EQ(data, blob) << "length " << blob.size();
  }
  ASSERT_TRUE(kc.Del(kService, "bytes").ok());
  EXPECT_EQ(kc.Get(kService, "bytes", &data).code, kStatusNotFound);
  EXPECT_EQ(kc.Del(kService, "bytes").code, kStatusNotFound);
}

TEST(SecretService, ItemsAreKeptApartByServiceAndAccount) {
  Backend& kc = SecretServiceBackend();
  ASSERT_TRUE(kc.Set(kService, "one", "1").ok());
  ASSERT_TRUE(kc.Set(kService, "two", "2").ok());
  ASSERT_TRUE(kc.Set("com.nimbrel.other", "one", "3").ok());
  ASSERT_TRUE(kc.Set(kService, "one", "1b").ok());  // an update, not a second item

  std::string data;
  ASSERT_TRUE(kc.Get(kService, "one", &data).ok());
  EXPECT_EQ(data, "1b");
  ASSERT_TRUE(kc.Get(kService, "two", &data).ok());
  EXPECT_EQ(data, "2");
  ASSERT_TRUE(kc.Get("com.nimbrel.other", "one", &data).ok());
  EXPECT_EQ(data, "3");

  ASSERT_TRUE(kc.Del(kService, "one").ok());
  EXPECT_EQ(kc.Get(kService, "one", &data).code, kStatusNotFound);
  EXPECT_TRUE(kc.Get(kService, "two", &data).ok());
  kc.Del(kService, "two");
  kc.Del("com.nimbrel.other", "one");
}

TEST(SecretService, AnItemMigratesItsFileIntoTheKeyring) {
  nimbrel::base::testing::TempDir dir("keychain-ss");
  Item item{std::string(kService), "migrate", dir.Path("session.json")};
  std::ofstream(item.Path) << "{\"token\":\"t\"}";

  auto got = item.Load();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "{\"token\":\"t\"}");
  EXPECT_FALSE(std::ifstream(item.Path).good());

  std::string data;
  ASSERT_TRUE(SecretServiceBackend().Get(kService, "migrate", &data).ok());
  EXPECT_EQ(data, "{\"token\":\"t\"}");

  ASSERT_FALSE(item.Remove());
  auto none = item.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(item.Remove()) << "removing twice is no error";
}

TEST(SecretService, CallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Item item{std::string(kService), "thread" + std::to_string(t), ""};
      for (int i = 0; i < 10; ++i) {
        std::string blob = std::to_string(t) + ":" + std::to_string(i);
        if (item.Save(blob)) ++failures[t];
        auto got = item.Load();
        if (!got || !*got || **got != blob) ++failures[t];
      }
      if (item.Remove()) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Locks the keyring's default collection through the bus, as the desktop
// does at a screen lock or when nothing unlocked it at login.
void lockTheKeyring() {
  const char* cmd =
      "login=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.ReadAlias string:default | sed -n 's/.*object path \"\\(.*\\)\"/\\1/p') && "
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock \"array:objpath:$login\" >/dev/null";
  ASSERT_EQ(std::system(cmd), 0);
}

// Run alone (CTest's keychain_locked_keyring_test), since nothing here can
// unlock the keyring again: with no display its unlock prompt cannot be shown,
// which the keyring reports as a prompt the user dismissed.
TEST(LockedKeyring, AnItemThatStaysLockedIsAFailureNotAMissingItem) {
  nimbrel::base::testing::TempDir dir("keychain-locked");
  Item item{std::string(kService), "locked", dir.Path("session.json")};
  ASSERT_FALSE(item.Save("{\"token\":\"kept\"}"));
  std::ofstream(item.Path) << "{\"token\":\"older\"}";
  lockTheKeyring();

  std::string data;
  Status st = SecretServiceBackend().Get(kService, "locked", &data);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.code, kStatusNotFound) << "a locked item is there";
  EXPECT_EQ(st.message.value_or(""), "the keyring is locked");
  auto got = item.Load();
  ASSERT_FALSE(got) << "a locked keyring is no missing session";
  EXPECT_EQ(got.error().text(), "keychain: the keyring is locked (2)");
  EXPECT_TRUE(got.error().Is(ErrLocked()));
  std::ifstream file(item.Path);
  EXPECT_TRUE(file.good()) << "nor a reason to read or move the file";

  // An item that never was is still none, locked keyring or not.
  EXPECT_EQ(SecretServiceBackend().Get(kService, "never-stored", &data).code, kStatusNotFound);
  // Storing asks for the unlock too; refused, it fails and changes nothing.
  nimbrel::base::Error err = item.Save("{\"token\":\"new\"}");
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("locked"), std::string::npos) << err.text();
}

// A keyring daemon of a new login loads the keyring from its file, locked,
// and knows none of its items' schemas then (they are kept encrypted): the
// item is found by its attributes all the same, and its keyring asked to
// unlock through the keyring's own prompt. Run alone (CTest's
// keychain_relocked_keyring_test): each step replaces the keyring daemon.
TEST(RelockedKeyring, AnItemOfALockedKeyringIsUnlockedThroughItsPrompt) {
  nimbrel::base::testing::TempDir dir("keychain-relocked");
  Item item{std::string(kService), "relocked", dir.Path("session.json")};
  ASSERT_FALSE(item.Save("{\"token\":\"kept\"}"));

  {
    auto keyring = testing::RelockedKeyring::Start({"unlock"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto got = item.Load();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got) << "the item is there";
    EXPECT_EQ(**got, "{\"token\":\"kept\"}");
    EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"unlock"}) << "asked once, and answered";
    // Unlocked now: read again without a prompt, and kept as before.
    nimbrel::base::Error saved = item.Save("{\"token\":\"newer\"}");
    ASSERT_FALSE(saved) << saved.text();
    got = item.Load();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "{\"token\":\"newer\"}");
    EXPECT_EQ((*keyring)->Answered(), std::vector<std::string>{"unlock"});
  }
  {
    // The prompt cancelled: the item stays locked, a failure that says so,
    // and neither a missing item nor a reason to look at the file.
    auto keyring = testing::RelockedKeyring::Start({"cancel"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto got = item.Load();
    ASSERT_FALSE(got) << "a locked keyring is no missing session";
    EXPECT_TRUE(got.error().Is(ErrLocked())) << got.error().text();
    EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"cancel"});
  }
  {
    // Nothing was lost: the next login's unlock finds the item.
    auto keyring = testing::RelockedKeyring::Start({"unlock"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto got = item.Load();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "{\"token\":\"newer\"}");
    ASSERT_FALSE(item.Remove());
    got = item.Load();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"unlock"});
  }
}

}  // namespace
}  // namespace ruvel::keychain
