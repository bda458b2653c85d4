// The account with its session in a real Secret Service (a throw-away keyring
// daemon in a D-Bus session of its own, started by
// scripts/with-secret-service) against the local stand-in of the service:
// login by e-mailed code, a new account over the same item, refresh when due,
// expiry on a refusal, logout and account deletion.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "keychain/keychain.h"
#include "keychain/testing/relocked_keyring.h"
#include "testservice/testservice.h"

namespace nimbrel::auth {
namespace {

using namespace std::chrono_literals;
using testservice::Endpoint;
namespace fs = std::filesystem;

constexpr char kEmail[] = "ana@example.com";

base::Context Watchdog() { return base::Context::Background().WithTimeout(30s).first; }

class SecretServiceAuth : public ::testing::Test {
 protected:
  SecretServiceAuth() : svc_(serviceOptions()), dir_("auth-ss") {
    if (::getenv("NIMBREL_THROWAWAY_KEYRING") == nullptr) {
      throw std::runtime_error("run through scripts/with-secret-service: this test rewrites the keyring's items");
    }
    if (base::Error err = svc_.Start()) throw std::runtime_error(err.text());
    client_ = std::make_unique<api::Client>(svc_.BaseURL());
    item_ = SessionItem(dir_.path());  // the application's item, real Secret Service
    (void)item_.Remove();
  }
  ~SecretServiceAuth() override { (void)item_.Remove(); }

  testservice::Options serviceOptions() {
    testservice::Options o;
    o.clock = &clock_;
    o.threads = 8;
    return o;
  }

  std::unique_ptr<Auth> make() { return Auth::New(*client_, item_, true, "", Options{&clock_}); }

  // The session as the Secret Service holds it, read past the account.
  std::optional<Session> inKeyring() {
    std::string blob;
    ruvel::keychain::Status st =
        ruvel::keychain::SecretServiceBackend().Get(item_.Service, item_.Account, &blob);
    if (st.code == ruvel::keychain::kStatusNotFound) return std::nullopt;
    EXPECT_TRUE(st.ok()) << st.code << " " << st.message.value_or("");
    Session s;
    EXPECT_FALSE(s.UnmarshalJSON(blob)) << "unreadable session in the keyring";
    return s;
  }

  void login(Auth& a) {
    a.SendCode(Watchdog(), kEmail);
    auto code = svc_.LastCode(kEmail);
    ASSERT_TRUE(code) << a.State().Error;
    a.Verify(Watchdog(), *code);
    ASSERT_TRUE(a.LoggedIn()) << a.State().Error;
  }

  base::FakeClock clock_;
  testservice::Service svc_;
  base::testing::TempDir dir_;
  std::unique_ptr<api::Client> client_;
  ruvel::keychain::Item item_;
};

TEST_F(SecretServiceAuth, LoginByCodeKeepsTheSessionInTheKeyring) {
  auto a = make();
  EXPECT_FALSE(a->LoggedIn());
  a->SendCode(Watchdog(), " Ana@Example.com ");
  ASSERT_EQ(a->State().Step, "code") << a->State().Error;
  std::string code = svc_.LastCode(kEmail).value();

  a->Verify(Watchdog(), code == "999999" ? "000000" : "999999");
  EXPECT_EQ(a->State().Error, "That code didn't work. Check the latest email and try again.");
  EXPECT_FALSE(inKeyring());

  a->Verify(Watchdog(), code);
  State s = a->State();
  EXPECT_TRUE(s.LoggedIn) << s.Error;
  EXPECT_EQ(s.Email, kEmail);
  EXPECT_EQ(s.Error, "");

  auto kept = inKeyring();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept, a->Session());
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "no session file beside the keyring";

  // A new account over the same item (the next run) is logged in with it,
  // and the service takes its token.
  a.reset();
  auto next = make();
  EXPECT_TRUE(next->LoggedIn());
  EXPECT_EQ(next->State().Email, kEmail);
  EXPECT_EQ(next->Session(), kept);
  auto pw = next->CalendarPassword(Watchdog());
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_FALSE(pw->empty());
}

// Run on a keyring that scripts/with-secret-service left locked
// (NIMBREL_KEYRING_LOCKED=1, CTest's auth_locked_keyring_test): with no
// display its unlock prompt cannot be shown, as when the user cancels it.
// The service took the code, so the user is signed in for this run; the
// keyring's failure is no wrong code.
class LockedKeyring : public SecretServiceAuth {};

TEST_F(LockedKeyring, ARightCodeSignsInForThisRunWhenTheKeyringCannotKeepTheSession) {
  auto a = make();
  std::vector<std::string> notKept;
  a->OnNotKept = [&](const base::Error& why) { notKept.push_back(why.text()); };
  login(*a);
  State s = a->State();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.Error, "") << "never \"That code didn't work\"";
  ASSERT_EQ(notKept.size(), 1u);
  EXPECT_NE(notKept[0].find("locked collection"), std::string::npos) << notKept[0];
  auto pw = a->CalendarPassword(Watchdog());
  EXPECT_TRUE(pw) << "the session holds for this run";
  EXPECT_FALSE(make()->LoggedIn()) << "and only for this run";
}

// A new login: the keyring daemon loads the keyring locked (CTest's
// auth_relocked_keyring_test, since each step replaces the daemon). The
// account's session is found and its keyring unlocked through the keyring's
// own prompt; a cancelled prompt leaves the account signed out with a calm
// line under the login form, and the session still there.
class RelockedKeyring : public SecretServiceAuth {};

TEST_F(RelockedKeyring, ASavedSessionIsUnlockedThroughThePromptOrWaitsForTheNextStart) {
  auto a = make();
  login(*a);
  const std::optional<Session> kept = a->Session();
  a.reset();
  {
    auto keyring = ruvel::keychain::testing::RelockedKeyring::Start({"cancel"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto next = make();
    State s = next->State();
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.Error, kKeyringLocked);
    EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"cancel"});
  }
  {
    auto keyring = ruvel::keychain::testing::RelockedKeyring::Start({"unlock"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto next = make();
    State s = next->State();
    EXPECT_TRUE(s.LoggedIn) << "signed in without a new code";
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(next->Session(), kept);
    EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"unlock"});
    auto pw = next->CalendarPassword(Watchdog());
    EXPECT_TRUE(pw) << "the service takes its token";
  }
  {
    // "Try Again" under the login form starts over: the keyring is asked
    // again, its prompt shows each time, and the session comes once it is
    // unlocked.
    auto keyring = ruvel::keychain::testing::RelockedKeyring::Start({"cancel", "cancel", "unlock"});
    ASSERT_TRUE(keyring) << keyring.error().text();
    auto next = make();
    ASSERT_EQ(next->State().Error, kKeyringLocked);
    std::vector<State> seen;
    next->OnChange = [&] { seen.push_back(next->State()); };
    next->StartOver();
    EXPECT_FALSE(next->LoggedIn());
    EXPECT_EQ(next->State().Error, kKeyringLocked) << "cancelled again";
    next->StartOver();
    State s = next->State();
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.Error, "");
    EXPECT_FALSE(s.Working);
    EXPECT_EQ(next->Session(), kept);
    EXPECT_EQ((*keyring)->Answered(3), (std::vector<std::string>{"cancel", "cancel", "unlock"}));
    ASSERT_EQ(seen.size(), 4u) << "working, then the outcome, for each try";
    EXPECT_TRUE(seen[0].Working);
    EXPECT_TRUE(seen[2].Working);
    // Signed in, starting over only goes back to the address: the keyring
    // is not asked again (no working state) and the session stays.
    next->StartOver();
    for (size_t i = 4; i < seen.size(); ++i) EXPECT_FALSE(seen[i].Working) << i;
    EXPECT_TRUE(next->LoggedIn());
    EXPECT_EQ(next->Session(), kept);
  }
}

// Two data folders keep two sessions side by side; the session of the item
// all folders once shared moves to its account's folder.
TEST_F(SecretServiceAuth, EachDataFolderKeepsItsOwnSession) {
  auto a = make();
  login(*a);
  base::testing::TempDir otherDir("auth-ss-other");
  ruvel::keychain::Item otherItem = SessionItem(otherDir.path());
  ASSERT_NE(otherItem.Account, item_.Account);
  EXPECT_FALSE(Auth::New(*client_, otherItem, true, "", Options{&clock_})->LoggedIn())
      << "another data folder is not signed in by this one's session";

  ruvel::keychain::Item former = FormerSessionItem();
  Session earlier{kEmail, svc_.IssueToken(kEmail), clock_.Now()};
  ASSERT_FALSE(former.Save(earlier.MarshalJSON()));
  Options o{&clock_};
  o.former = former;
  o.formerOwner = kEmail;
  auto taken = Auth::New(*client_, otherItem, true, "", o);
  EXPECT_EQ(taken->Session(), earlier);
  auto gone = former.Load();
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(Auth::New(*client_, otherItem, true, "", Options{&clock_})->Session(), earlier);
  EXPECT_EQ(inKeyring(), a->Session()) << "the first folder's own session is untouched";
  (void)otherItem.Remove();
}

TEST_F(SecretServiceAuth, TheSessionIsRefreshedWhenDue) {
  auto a = make();
  login(*a);
  Session first = *inKeyring();

  clock_.Advance(23h);
  a->RefreshIfNeeded(Watchdog());
  EXPECT_TRUE(svc_.Requests(Endpoint::kRefreshToken).empty());
  EXPECT_EQ(inKeyring(), first);

  clock_.Advance(1h);
  a->RefreshIfNeeded(Watchdog());
  auto sent = svc_.Requests(Endpoint::kRefreshToken);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Field("email"), kEmail);
  auto second = inKeyring();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Token, first.Token);
  EXPECT_EQ(second->RefreshedAt, clock_.Now());
  EXPECT_EQ(second, a->Session());
  EXPECT_TRUE(make()->LoggedIn());

  // A token about to expire is refreshed however young the session is.
  std::string shortLived = svc_.IssueToken(kEmail, 5 * 24h);
  a->SetSessionForTesting(Session{kEmail, shortLived, clock_.Now()});
  a->RefreshIfNeeded(Watchdog());
  EXPECT_EQ(svc_.Requests(Endpoint::kRefreshToken).size(), 2u);
  EXPECT_NE(a->Token(), shortLived);
  EXPECT_EQ(inKeyring(), a->Session());
}

TEST_F(SecretServiceAuth, ARefusedTokenExpiresTheSessionAndRemovesTheItem) {
  auto a = make();
  login(*a);
  ASSERT_TRUE(inKeyring());
  svc_.RejectTokens(401, "token has invalid claims: token is expired");
  clock_.Advance(24h);
  a->RefreshIfNeeded(Watchdog());
  State s = a->State();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Email, "");
  EXPECT_EQ(s.Error, "Your session has expired. Log in again to sync your changes.");
  EXPECT_EQ(s.LastEmail, kEmail);
  EXPECT_FALSE(inKeyring());
  EXPECT_EQ(client_->Token(), "");
  EXPECT_FALSE(make()->LoggedIn());
}

TEST_F(SecretServiceAuth, LogoutReachesTheServiceAndClearsTheItem) {
  auto a = make();
  login(*a);
  std::string token = a->Token();
  a->Logout(Watchdog());
  auto sent = svc_.Requests(Endpoint::kLogout);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Field("email"), kEmail);
  EXPECT_EQ(sent[0].Field("token"), token);
  EXPECT_FALSE(inKeyring());
  EXPECT_FALSE(make()->LoggedIn());
  EXPECT_EQ(a->State().LastEmail, kEmail);
  // The service ended the token.
  auto pw = client_->CalendarPassword(Watchdog(), kEmail, token);
  ASSERT_FALSE(pw);
  EXPECT_TRUE(pw.error().Is(api::ErrSessionExpired()));
}

TEST_F(SecretServiceAuth, DeletingTheAccountReachesTheServiceAndClearsTheItem) {
  auto a = make();
  int logouts = 0;
  a->OnLogout = [&] { ++logouts; };
  login(*a);
  ASSERT_TRUE(svc_.HasAccount(kEmail));
  ASSERT_FALSE(a->DeleteAccount(Watchdog()));
  EXPECT_FALSE(svc_.HasAccount(kEmail));
  EXPECT_EQ(svc_.Requests(Endpoint::kDeleteAccount).size(), 1u);
  EXPECT_EQ(logouts, 1);
  EXPECT_FALSE(inKeyring());
  State s = a->State();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.LastEmail, "");
  EXPECT_FALSE(make()->LoggedIn());
}

}  // namespace
}  // namespace nimbrel::auth
