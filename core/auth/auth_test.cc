// The account against the local stand-in of the service, with the session
// kept in an in-memory keychain whose answers the tests choose: the state
// and session records, the refresh rule, every login step with its messages,
// keychain failures, the callbacks and their lock rule.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "internal.h"
#include "testservice/testservice.h"

namespace nimbrel::auth {
namespace {

using namespace std::chrono_literals;
using ruvel::keychain::MemoryBackend;
using testservice::Endpoint;
using testservice::Fault;
namespace fs = std::filesystem;

// Already in the trimmed, lower-case form that SendCode produces, so tests can compare it directly
// with State fields and with what the service received.
constexpr char kEmail[] = "ana@example.com";

// Each call starts its own 30-second deadline, so two steps of one test do not share a budget and
// a hung request ends in a failure instead of a stall. WithTimeout returns a pair, of which the
// context is kept.
base::Context Watchdog() { return base::Context::Background().WithTimeout(30s).first; }

// Packs the input eight bits at a time and emits a character for every six, without "=" padding.
// For "{}", the bytes 7B 7D give the groups 30, 55 and a remainder of four bits, which come out as
// "e30".
std::string Base64URL(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits are not cleared and simply shift out of the top; unsigned overflow is well defined.
    // At most four bits are waiting when a byte arrives, so at most twelve are in use.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can be left over. They are moved to the top of a last six-bit group and
  // filled up with zeros: the 1101 left from "{}" becomes 110100, or 52, which is "0".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// A token shaped like the service's, whose payload is the given JSON.
std::string TokenWithPayload(std::string_view payload) {
  // Three dot-separated parts with the payload in the middle. The last one carries the "_token_"
  // marker, so text appended to the result lands after the marker, which the expiry table relies
  // on.
  return Base64URL("{\"alg\":\"HS256\"}") + "." + Base64URL(payload) + ".c2ln_token_rest";
}

}  // namespace

// Readable failure messages.
void PrintTo(const State& s, std::ostream* os) { *os << s.MarshalJSON(); }
// Prints the token's length and not its text. Two sessions whose tokens differ but are equally
// long therefore look alike in a failure message. It has to stand in the namespace of Session for
// GoogleTest to find it by argument-dependent lookup.
void PrintTo(const Session& s, std::ostream* os) {
  *os << "{" << s.Email << ", token of " << s.Token.size() << " bytes, " << base::FormatRFC3339(s.RefreshedAt)
      << "}";
}

namespace {

// ---- Records ----

TEST(Records, StateJSONKeepsItsKeyOrderAndOmitsEmptyTexts) {
  // The empty "email" is still written, while codeEmail, error and lastEmail vanish when empty. A
  // default State is also what later tests compare with to show that nothing happened.
  State fresh;
  EXPECT_EQ(fresh.MarshalJSON(), R"({"loggedIn":false,"email":"","step":"email","working":false})");

  // The initializer is positional: LoggedIn, Email, Step, CodeEmail, Working, Error, LastEmail.
  // The State values in the tests below depend on the same order, so a field added in the middle
  // would shift them.
  State full{true, "a@b.c", "code", "c@d.e", true, "Oops.", "a@b.c"};
  std::string json = full.MarshalJSON();
  EXPECT_EQ(json,
            R"({"loggedIn":true,"email":"a@b.c","step":"code","codeEmail":"c@d.e","working":true,)"
            R"("error":"Oops.","lastEmail":"a@b.c"})");
  State back;
  // UnmarshalJSON returns an error that tests true on failure, so ASSERT_FALSE here means the text
  // was read.
  ASSERT_FALSE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, full);
}

TEST(Records, SessionJSONWritesTheLocalOffsetAndReadsBack) {
  const char* saved = ::getenv("TZ");
  // The value is copied because the setenv calls in the loop may invalidate the pointer that
  // getenv returned.
  std::string savedTZ = saved ? saved : "";
  // All three cases start from the same Unix second, midnight UTC on 1 January 2026. India is 5:30
  // ahead, giving 05:30, and New York five hours behind, giving 19:00 on the day before. The
  // fraction loses its trailing zeros: 250000000 ns is written ".25", and zero leaves no fraction
  // at all.
  struct Case {
    const char* tz;
    base::Time at;
    std::string text;
  } cases[] = {
      {"UTC", base::Time::FromUnix(1767225600, 250000000), "2026-01-01T00:00:00.25Z"},
      {"Asia/Kolkata", base::Time::FromUnix(1767225600), "2026-01-01T05:30:00+05:30"},
      {"America/New_York", base::Time::FromUnix(1767225600, 123456789), "2025-12-31T19:00:00.123456789-05:00"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    Session s{"a@b.c", "tok\"en", c.at};
    std::string json = s.MarshalJSON();
    // The quotation mark inside the token must come out escaped, or the record would end early and
    // not read back.
    EXPECT_EQ(json, std::string(R"({"email":"a@b.c","token":"tok\"en","refreshedAt":")") + c.text + "\"}");
    Session back;
    ASSERT_FALSE(back.UnmarshalJSON(json)) << json;
    // The written offset differs per zone, yet the parsed time has to equal the original down to
    // the nanosecond.
    EXPECT_EQ(back, s) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Keys match in whatever case they are written, unknown keys are skipped along with their
  // values, and a missing refreshedAt is no error.
  Session lenient;
  ASSERT_FALSE(lenient.UnmarshalJSON(R"({"EMAIL":"x@y.z","Token":"t","other":[1]})"));
  EXPECT_EQ(lenient.Email, "x@y.z");
  EXPECT_EQ(lenient.Token, "t");
  Session bad;
  EXPECT_TRUE(bad.UnmarshalJSON("not json"));
  // A known key with a value of the wrong type fails the whole read, unlike an unknown key.
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"token":5})"));
}

TEST(Records, SessionItemNamesTheKeychainItemAndNeverTheWorkingDirectory) {
  ruvel::keychain::Item item = SessionItem("/data/nimbrel");
  EXPECT_EQ(item.Service, "com.nimbrel.nimbrel");
  EXPECT_EQ(item.Account, "session:/data/nimbrel");
  EXPECT_EQ(item.Path, "/data/nimbrel/session.json");
  EXPECT_FALSE(item.File);
  // A trailing slash must not produce a double slash or a different file.
  EXPECT_EQ(SessionItem("/data/nimbrel/").Path, "/data/nimbrel/session.json");
  // With no folder the path stays empty. Joining it anyway would yield a bare session.json, which
  // would be looked up in whatever directory the program was started from.
  EXPECT_EQ(SessionItem("").Path, "");
  EXPECT_EQ(SessionItem("").Account, "session:");

  ruvel::keychain::Item former = FormerSessionItem();
  EXPECT_EQ(former.Service, "com.nimbrel.nimbrel");
  EXPECT_EQ(former.Account, "session");
  EXPECT_EQ(former.Path, "") << "each folder's session.json is its own item's";
  EXPECT_FALSE(former.File);
}

// One folder, however it is named, is one item; two folders are two.
TEST(Records, SessionItemIsOnePerDataFolder) {
  base::testing::TempDir dir("items");
  // The link points at the parent "real", so the data folder is reached through a symlink in the
  // middle of its path and not at its end.
  fs::create_directories(dir.Path("real/nimbrel"));
  fs::create_directory_symlink(dir.Path("real"), dir.Path("link"));
  const std::string account = SessionItem(dir.Path("real/nimbrel")).Account;
  EXPECT_EQ(account, "session:" + fs::canonical(dir.Path("real/nimbrel")).string());
  // The folder "x" does not exist, so the last spelling cannot be resolved by the file system
  // alone; its dots have to be folded away as text as well.
  for (const std::string& same : {dir.Path("real/nimbrel/"), dir.Path("link/nimbrel"), dir.Path("real/./x/../nimbrel")}) {
    EXPECT_EQ(SessionItem(same).Account, account) << same;
  }
  // The working directory belongs to the whole process, so it is put back right after the check.
  // The check is an EXPECT, which lets the restoring line run even when it fails.
  const fs::path was = fs::current_path();
  fs::current_path(dir.Path("real"));
  EXPECT_EQ(SessionItem("nimbrel").Account, account) << "relative to the working directory";
  fs::current_path(was);
  // A folder not made yet is named by its absolute path all the same.
  EXPECT_EQ(SessionItem(dir.Path("link/later")).Account,
            "session:" + fs::canonical(dir.Path("real")).string() + "/later");
  EXPECT_NE(SessionItem(dir.Path("real/other")).Account, account);
}

// ---- The refresh rule ----

TEST(RefreshRule, TokenExpiry) {
  // The rules behind the table: the text up to the "_token_" marker, or all of it if there is
  // none, must have exactly three parts; the middle one must be URL-safe base64 of a JSON object;
  // and its exp must be a number other than zero. Whatever breaks a rule gives no expiry, while a
  // time in the past is still a valid answer.
  struct Case {
    const char* name;
    std::string token;
    std::optional<int64_t> expiry;
  } cases[] = {
      {"service shape", TokenWithPayload(R"({"sub":"a","exp":1800000000})"), 1800000000},
      {"fraction dropped", TokenWithPayload(R"({"exp":1800000000.9})"), 1800000000},
      {"key in another case", TokenWithPayload(R"({"EXP":1700000000})"), 1700000000},
      {"in the past", TokenWithPayload(R"({"exp":1000})"), 1000},
      {"no marker: the whole text",
       Base64URL("{}") + "." + Base64URL(R"({"exp":1800000000})") + ".sig", 1800000000},
      {"padded middle part",
       Base64URL("{}") + "." + Base64URL(R"({"exp":1800000000})") + "==.sig_token_x", 1800000000},
      {"two parts", Base64URL(R"({"exp":1800000000})") + ".sig_token_x", std::nullopt},
      {"four parts", "a." + Base64URL(R"({"exp":1800000000})") + ".b.c_token_x", std::nullopt},
      {"dots after the marker do not count",
       TokenWithPayload(R"({"exp":1800000000})") + ".more.dots", 1800000000},
      {"not base64", "a.%%%.c_token_x", std::nullopt},
      {"standard alphabet is not URL-safe", "a.eyJleHAiOjE+fQ.c_token_x", std::nullopt},
      {"not JSON", "a." + Base64URL("exp=5") + ".c_token_x", std::nullopt},
      {"not an object", "a." + Base64URL("[1800000000]") + ".c_token_x", std::nullopt},
      {"exp zero", TokenWithPayload(R"({"exp":0})"), std::nullopt},
      {"exp missing", TokenWithPayload(R"({"sub":"a"})"), std::nullopt},
      {"exp a text", TokenWithPayload(R"({"exp":"1800000000"})"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<base::Time> got = internal::TokenExpiry(c.token);
    if (c.expiry) {
      // ASSERT and not EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->sec, *c.expiry) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

TEST(RefreshRule, DueByAgeOrByANearExpiry) {
  // A whole second, so that the expiries built from it are exact when only their seconds go into
  // the token.
  const base::Time now = base::Time::FromUnix(1767225600);
  auto expiresIn = [&](base::Duration d) {
    return TokenWithPayload("{\"exp\":" + std::to_string(now.Add(d).sec) + "}");
  };
  // Either limit is enough to make a refresh due: an age of 24 hours or more, or less than six
  // days to live. Exactly six days left (518400 s) is not due and 518399 s is. Without a readable
  // expiry the age alone decides.
  struct Case {
    const char* name;
    base::Duration age;
    std::string token;
    bool due;
  } cases[] = {
      {"23 h old, expires in 7 days", 23h, expiresIn(7 * 24h), false},
      {"24 h old, expires in 7 days", 24h, expiresIn(7 * 24h), true},
      {"1 h old, expires in 5 days", 1h, expiresIn(5 * 24h), true},
      {"1 h old, expires in exactly 6 days", 1h, expiresIn(6 * 24h), false},
      {"1 h old, expires in 6 days less a second", 1h, expiresIn(6 * 24h - 1s), true},
      {"1 h old, expired", 1h, expiresIn(-1h), true},
      {"23 h old, unknown expiry", 23h, "opaque_token_x", false},
      {"25 h old, unknown expiry", 25h, "opaque_token_x", true},
  };
  for (const Case& c : cases) {
    Session s{kEmail, c.token, now.Add(-c.age)};
    EXPECT_EQ(internal::RefreshDue(s, now), c.due) << c.name;
  }
}

// ---- The account against the stand-in ----

class AuthTest : public ::testing::Test {
 protected:
  // The initializers run in the order the members are declared, so clock_ exists before
  // serviceOptions() hands its address to svc_. A failed start throws because GoogleTest's fatal
  // assertions cannot be used in a constructor.
  AuthTest() : svc_(serviceOptions()), dir_("auth") {
    if (base::Error err = svc_.Start()) throw std::runtime_error(err.text());
    client_ = std::make_unique<api::Client>(svc_.BaseURL());
    item_ = SessionItem(dir_.path());
    // Replaces the real keychain with the in-memory one. The item keeps the path of session.json
    // inside dir_, which the test of the old session file needs.
    item_.backend = &kc_;
  }

  testservice::Options serviceOptions() {
    testservice::Options o;
    // The service and the account share one clock, so a single Advance ages the session on both
    // sides.
    o.clock = &clock_;
    o.threads = 8;
    return o;
  }

  // Each call builds a new account over the current item_, so a second call acts as the next run
  // of the program. A test that wants another backend has to change item_.backend first. OnChange
  // is set once New has returned, and changes_ counts from there.
  std::unique_ptr<Auth> make(bool persist = true, std::string lastEmail = "") {
    auto a = Auth::New(*client_, item_, persist, std::move(lastEmail), Options{&clock_});
    a->OnChange = [this] { ++changes_; };
    return a;
  }

  // Runs the whole sign-in with the code the service recorded for the address. A failing ASSERT in
  // here leaves this helper and not the calling test, which goes on with its own checks.
  void login(Auth& a, const std::string& email = kEmail) {
    a.SendCode(Watchdog(), email);
    auto code = svc_.LastCode(email);
    ASSERT_TRUE(code) << "no code for " << email << ": " << a.State().Error;
    a.Verify(Watchdog(), *code);
    ASSERT_TRUE(a.LoggedIn()) << a.State().Error;
  }

  // Looks into kc_ directly, whatever backend item_ points to at the moment. A missing record and
  // an unreadable one both come back as nullopt.
  std::optional<Session> stored() const {
    auto blob = kc_.Peek(item_.Service, item_.Account);
    if (!blob) return std::nullopt;
    Session s;
    if (s.UnmarshalJSON(*blob)) return std::nullopt;
    return s;
  }

  bool dataDirEmpty() const { return fs::is_empty(dir_.path()); }

  // Members are destroyed in reverse order, so the clock outlives the service that points to it.
  // Accounts are locals of the test bodies and end before all of these, including the client and
  // the keychain they use.
  base::FakeClock clock_;
  testservice::Service svc_;
  base::testing::TempDir dir_;
  std::unique_ptr<api::Client> client_;
  MemoryBackend kc_;
  ruvel::keychain::Item item_;
  // Atomic because OnChange runs on whichever thread caused the change, and some tests sign in or
  // refresh on a second thread.
  std::atomic<int> changes_{0};
};

TEST_F(AuthTest, SendCodeTrimsAndLowerCasesTheAddress) {
  auto a = make();
  a->SendCode(Watchdog(), "  Ana@Example.COM \t");
  State s = a->State();
  EXPECT_EQ(s.Step, "code");
  EXPECT_EQ(s.CodeEmail, "ana@example.com");
  EXPECT_FALSE(s.Working);
  EXPECT_EQ(s.Error, "");
  auto sent = svc_.Requests(Endpoint::kRequestEmail);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Field("email"), "ana@example.com");
  EXPECT_EQ(changes_, 2) << "working, then the outcome";

  // Unicode capitals are lower-cased too.
  a->SendCode(Watchdog(), "ÉLISE@Example.com");
  EXPECT_EQ(a->State().CodeEmail, "élise@example.com");
}

TEST_F(AuthTest, ABadAddressSendsNothing) {
  auto a = make();
  for (const char* bad : {"ana@example", "ana.example.com", "", "   "}) {
    // Reset for each address so the count below is that of one call. A refusal is announced once,
    // since there is no working phase before it.
    changes_ = 0;
    a->SendCode(Watchdog(), bad);
    State s = a->State();
    EXPECT_EQ(s.Error, "Enter a valid email address.") << bad;
    EXPECT_EQ(s.Step, "email");
    EXPECT_FALSE(s.Working);
    EXPECT_EQ(changes_, 1);
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(AuthTest, ServiceAndNetworkFailuresShowTheirOwnTexts) {
  auto a = make();
  // The text of an error answer is shown to the user with its surrounding white space trimmed; the
  // next fault has no text and falls back to a message with the status number.
  svc_.SetFault(Endpoint::kRequestEmail, Fault{.status = 503, .body = "  mail is down for a while \n"});
  a->SendCode(Watchdog(), kEmail);
  EXPECT_EQ(a->State().Error, "mail is down for a while");
  EXPECT_EQ(a->State().Step, "email");

  svc_.SetFault(Endpoint::kRequestEmail, Fault{.status = 500});
  a->SendCode(Watchdog(), kEmail);
  EXPECT_EQ(a->State().Error, "the server returned an error (500)");

  // A real code is needed to get as far as the token request, so the first step has to succeed
  // before that endpoint is made to answer garbage.
  svc_.ClearFaults();
  a->SendCode(Watchdog(), kEmail);
  ASSERT_EQ(a->State().Step, "code");
  svc_.SetFault(Endpoint::kRequestToken, Fault{.mangle = testservice::Mangle::kGarbage});
  a->Verify(Watchdog(), *svc_.LastCode(kEmail));
  EXPECT_EQ(a->State().Error, "the server sent a response nimbrel could not read");
  EXPECT_FALSE(a->LoggedIn());

  // From here connections fail, which gives the offline text. The step was already "code" and has
  // to stay there, so the user can still enter the code from the earlier email.
  svc_.Stop();
  a->SendCode(Watchdog(), kEmail);
  State s = a->State();
  EXPECT_EQ(s.Error, "you're offline; changes will sync when you reconnect");
  EXPECT_FALSE(s.Working);
  EXPECT_EQ(s.Step, "code") << "a failed second code keeps the step";
}

TEST_F(AuthTest, VerifyTakesTheDigitsOfTheCode) {
  auto a = make();
  // Without a code sent, Verify returns before it changes or announces anything.
  a->Verify(Watchdog(), "123456");
  EXPECT_EQ(a->State(), State{}) << "no code was sent";
  EXPECT_EQ(changes_, 0);
  EXPECT_TRUE(svc_.Requests().empty());

  a->SendCode(Watchdog(), kEmail);
  std::string code = *svc_.LastCode(kEmail);
  // Five digits, seven digits, and six characters with no digit among them: it is digits that are
  // counted. These are refused locally, so a typing slip does not use up an attempt at the
  // service.
  for (const std::string& wrongLength : {code.substr(0, 5), code + "1", std::string("abcdef")}) {
    a->Verify(Watchdog(), wrongLength);
    EXPECT_EQ(a->State().Error, "Enter the six-digit code from the email.") << wrongLength;
  }
  EXPECT_TRUE(svc_.Requests(Endpoint::kRequestToken).empty());

  // Picks a code sure to differ from the real one, even if the service happened to issue six
  // zeros.
  std::string wrong = code == "000000" ? "111111" : "000000";
  a->Verify(Watchdog(), wrong);
  State s = a->State();
  EXPECT_EQ(s.Error, "That code didn't work. Check the latest email and try again.");
  EXPECT_EQ(s.Step, "code");
  EXPECT_FALSE(s.Working);
  EXPECT_FALSE(a->LoggedIn());

  // Two groups of three with a space or a hyphen count as the six digits.
  a->Verify(Watchdog(), " " + code.substr(0, 3) + " - " + code.substr(3) + " ");
  s = a->State();
  EXPECT_TRUE(s.LoggedIn) << s.Error;
  // Two requests: the wrong code and the right one. The three of wrong length left no trace, and
  // the spaces and hyphen were stripped before sending.
  auto sent = svc_.Requests(Endpoint::kRequestToken);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Field("token"), code);
  EXPECT_EQ(sent[1].Field("email"), kEmail);
}

TEST_F(AuthTest, ALoginKeepsTheSessionAfterBeforeLogin) {
  auto a = make(true, "old@example.com");
  EXPECT_EQ(a->State().LastEmail, "old@example.com");
  a->OnNotKept = [](const base::Error& why) { ADD_FAILURE() << "kept, yet told otherwise: " << why.text(); };
  std::vector<std::string> seen;
  a->BeforeLogin = [&](const std::string& email) {
    // Called before the new session is kept, without the account's lock.
    seen.push_back(email + (a->LoggedIn() ? " logged in" : " logged out") +
                   (stored() ? " stored" : " not stored"));
  };
  a->SendCode(Watchdog(), "Ana@Example.com");
  // Drops the pending address together with the step, so the Verify below is ignored although the
  // service did issue a code.
  a->StartOver();
  State s = a->State();
  EXPECT_EQ(s.Step, "email");
  EXPECT_EQ(s.CodeEmail, "");
  a->Verify(Watchdog(), "123456");
  EXPECT_TRUE(svc_.Requests(Endpoint::kRequestToken).empty()) << "no code after starting over";

  // Moves the clock away from its starting value, so the RefreshedAt checked below can be told to
  // be the time of this login.
  clock_.Advance(1h);
  login(*a);
  // A single entry: BeforeLogin runs once, for the sign-in that succeeded, and sees neither the
  // new session nor a stored record.
  EXPECT_EQ(seen, std::vector<std::string>{"ana@example.com logged out not stored"});
  s = a->State();
  EXPECT_EQ(s, (State{true, kEmail, "email", "", false, "", kEmail}));
  auto session = a->Session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Email, kEmail);
  EXPECT_NE(session->Token.find("_token_"), std::string::npos);
  EXPECT_EQ(session->RefreshedAt, clock_.Now());
  EXPECT_EQ(stored(), session);
  EXPECT_EQ(client_->Token(), session->Token) << "the client reads the account's token";
  EXPECT_TRUE(dataDirEmpty()) << "the session is never written to a file";
}

TEST_F(AuthTest, AKeychainThatRefusesKeepsTheSessionInMemoryForThisRun) {
  kc_.Inject(MemoryBackend::Op::kSet, {-1, "no keyring"});
  kc_.Inject(MemoryBackend::Op::kDel, {-1, "no keyring"});
  auto a = make();
  std::vector<std::string> notKept;
  // Reading the state from inside the callback shows two things: no lock is held during the call,
  // and the account is already logged in when it is told.
  a->OnNotKept = [&](const base::Error& why) {
    notKept.push_back(why.text() + (a->State().LoggedIn ? " after the login" : " before the login"));
  };
  login(*a);
  EXPECT_EQ(notKept, std::vector<std::string>{"keychain: no keyring (-1) after the login"});
  // A refresh the keychain refuses leaves the earlier token there: no word.
  clock_.Advance(25h);
  a->RefreshIfNeeded(Watchdog());
  EXPECT_EQ(svc_.Requests(Endpoint::kRefreshToken).size(), 1u);
  EXPECT_EQ(notKept.size(), 1u);
  // The session in memory, including its refreshed token, serves requests as a stored one would.
  auto pw = a->CalendarPassword(Watchdog());
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_FALSE(pw->empty());
  EXPECT_FALSE(kc_.Peek(item_.Service, item_.Account));
  EXPECT_TRUE(dataDirEmpty());

  EXPECT_FALSE(make()->LoggedIn()) << "the next run starts logged out";
  // The keychain refuses the removal too, and the account must end up logged out all the same.
  a->Logout(Watchdog());
  EXPECT_FALSE(a->LoggedIn());
}

// A keychain whose Set waits, as the keyring does while its prompt is up,
// until the test lets it answer.
class PromptingBackend final : public ruvel::keychain::Backend {
 public:
  // Reports no stored session, so an account built on this backend starts logged out.
  ruvel::keychain::Status Get(std::string_view, std::string_view, std::string*) override {
    return {ruvel::keychain::kStatusNotFound, std::nullopt};
  }
  ruvel::keychain::Status Set(std::string_view, std::string_view, std::string_view) override {
    std::unique_lock<std::mutex> l(mu_);
    prompting_ = true;
    cv_.notify_all();
    // Waiting releases mu_, which lets Answer take it. The predicate covers an answer given before
    // the wait began, and since answer_ is not cleared, a later Set returns at once with the same
    // status.
    cv_.wait(l, [&] { return answer_.has_value(); });
    return *answer_;
  }
  ruvel::keychain::Status Del(std::string_view, std::string_view) override { return {}; }

  // Returns false after 30 seconds without a call to Set, so a sign-in that never reaches the
  // keychain fails the test instead of hanging it.
  bool WaitUntilPrompting() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return prompting_; });
  }
  void Answer(ruvel::keychain::Status st) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(st);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool prompting_ = false;
  std::optional<ruvel::keychain::Status> answer_;
};

// The code field sends the code at its sixth digit and a Return typed after
// it asks again, while the keyring's prompt holds the first sign-in: the
// second ask is ignored (it would spend the code and read "That code didn't
// work"), and the prompt cancelled signs in all the same, the session kept
// for this run only.
TEST_F(AuthTest, ASecondVerifyWhileTheFirstWaitsForTheKeyringIsIgnored) {
  PromptingBackend keyring;
  // Has to come before make(), which passes item_ on to the new account.
  item_.backend = &keyring;
  auto a = make();
  std::vector<std::string> notKept;
  a->OnNotKept = [&](const base::Error& why) { notKept.push_back(why.text()); };
  a->SendCode(Watchdog(), kEmail);
  const std::string code = svc_.LastCode(kEmail).value_or("");
  // On its own thread because this call blocks in Set until the keyring answers.
  std::thread first([&] { a->Verify(Watchdog(), code); });
  // Once Set has been entered, the service has accepted the code and the sign-in is waiting for
  // the keychain. A second Verify issued earlier might overtake the first.
  ASSERT_TRUE(keyring.WaitUntilPrompting());
  a->Verify(Watchdog(), code);  // the Return
  EXPECT_EQ(svc_.Requests(Endpoint::kRequestToken).size(), 1u) << "the code was sent once";
  // Set is still blocked here, so this call returns only because the account's lock is not held
  // while the keychain is written.
  State during = a->State();
  EXPECT_TRUE(during.Working);
  EXPECT_EQ(during.Error, "");
  // Must precede the join: the first thread cannot finish until it has an answer.
  keyring.Answer({2, "Cannot create an item in a locked collection"});
  first.join();
  State s = a->State();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_FALSE(s.Working);
  EXPECT_EQ(s.Error, "") << "a right code is never reported as wrong";
  EXPECT_EQ(notKept, std::vector<std::string>{"keychain: Cannot create an item in a locked collection (2)"});
  EXPECT_EQ(client_->Token(), a->Session()->Token) << "the session holds for this run";
}

TEST_F(AuthTest, NewLoadsAStoredSessionQuietly) {
  Session saved{kEmail, svc_.IssueToken(kEmail), clock_.Now()};
  ASSERT_TRUE(kc_.Set(item_.Service, item_.Account, saved.MarshalJSON()).ok());
  auto a = make(true, "prev@example.com");
  // Loading a session leaves LastEmail as it was passed to New; a login is what replaces it.
  EXPECT_EQ(a->State(), (State{true, kEmail, "email", "", false, "", "prev@example.com"}));
  EXPECT_EQ(a->Session(), saved);
  EXPECT_EQ(changes_, 0);

  // Not persisting: the keychain is neither read nor written.
  MemoryBackend other;
  item_.backend = &other;
  auto b = make(false);
  EXPECT_FALSE(b->LoggedIn());
  login(*b);
  b->Logout(Watchdog());
  EXPECT_EQ(other.Calls(MemoryBackend::Op::kGet) + other.Calls(MemoryBackend::Op::kSet) +
                other.Calls(MemoryBackend::Op::kDel),
            0);
}

TEST_F(AuthTest, AnUnusableStoredSessionLeavesTheAccountLoggedOut) {
  struct Case {
    const char* name;
    std::optional<std::string> blob;
    ruvel::keychain::Status readStatus;
  } cases[] = {
      {"empty token", Session{kEmail, "", clock_.Now()}.MarshalJSON(), {}},
      {"not JSON", std::string("garbage"), {}},
      {"empty blob", std::string(), {}},
      {"wrong type", std::string(R"({"token":7})"), {}},
      {"keychain read fails", std::nullopt, {-7, "locked"}},
  };
  // A new backend per case keeps one case's record or injected failure out of the next. An empty
  // blob is a stored record of no bytes, which is different from no record at all.
  for (const Case& c : cases) {
    MemoryBackend kc;
    if (c.blob) {
      ASSERT_TRUE(kc.Set(item_.Service, item_.Account, *c.blob).ok());
    }
    if (!c.readStatus.ok()) kc.Inject(MemoryBackend::Op::kGet, c.readStatus);
    item_.backend = &kc;
    auto a = make();
    EXPECT_FALSE(a->LoggedIn()) << c.name;
    EXPECT_EQ(a->State(), State{}) << c.name;
  }
}

TEST_F(AuthTest, AnOldSessionFileIsMovedIntoTheKeychain) {
  Session saved{kEmail, svc_.IssueToken(kEmail), clock_.Now()};
  std::string path = dir_.Path("session.json");
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before make() looks for it.
  std::ofstream(path) << saved.MarshalJSON();
  auto a = make();
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_EQ(stored(), saved);
  EXPECT_FALSE(fs::exists(path));
}

// A session of the item all data folders once shared is taken over only by
// the folder whose data belongs to its account, and only once.
TEST_F(AuthTest, TheFormerSharedSessionMovesToItsAccountsFolder) {
  // The first and third sessions agree in address and time, so their tokens are what tells them
  // apart when the folder's own item has to win.
  const Session mine{kEmail, svc_.IssueToken(kEmail), clock_.Now()};
  const Session other{"bo@example.com", svc_.IssueToken("bo@example.com"), clock_.Now()};
  const Session own{kEmail, svc_.IssueToken(kEmail), clock_.Now()};
  ruvel::keychain::Item former = FormerSessionItem();
  // inFormer and inItem fill the keychain, owner and persist go to New, and the last three are the
  // expected session and the contents of both items afterwards. In the first row the record leaves
  // the former item and appears in the new one; in the second the address differs from the owner's
  // and nothing moves.
  struct Case {
    const char* name;
    std::optional<Session> inFormer;
    std::optional<Session> inItem;
    std::string owner;
    bool persist;
    std::optional<Session> loggedInAs;
    std::optional<Session> formerAfter;
    std::optional<Session> itemAfter;
  } cases[] = {
      {"the owner's session moves", mine, std::nullopt, kEmail, true, mine, std::nullopt, mine},
      {"another account's stays", other, std::nullopt, kEmail, true, std::nullopt, other, std::nullopt},
      {"a folder nobody owns takes nothing", mine, std::nullopt, "", true, std::nullopt, mine, std::nullopt},
      {"the folder's own item wins", mine, own, kEmail, true, own, mine, own},
      {"not persisting reads neither", mine, std::nullopt, kEmail, false, std::nullopt, mine, std::nullopt},
  };
  auto peek = [](const MemoryBackend& kc, const ruvel::keychain::Item& item) -> std::optional<Session> {
    auto blob = kc.Peek(item.Service, item.Account);
    Session s;
    if (!blob || s.UnmarshalJSON(*blob)) return std::nullopt;
    return s;
  };
  for (const Case& c : cases) {
    MemoryBackend kc;
    item_.backend = &kc;
    // Both items have to use the same backend, because the move reads one and writes the other.
    former.backend = &kc;
    if (c.inFormer) {
      ASSERT_TRUE(kc.Set(former.Service, former.Account, c.inFormer->MarshalJSON()).ok());
    }
    if (c.inItem) {
      ASSERT_TRUE(kc.Set(item_.Service, item_.Account, c.inItem->MarshalJSON()).ok());
    }
    Options o{&clock_};
    o.former = former;
    o.formerOwner = c.owner;
    auto a = Auth::New(*client_, item_, c.persist, "", o);
    EXPECT_EQ(a->Session(), c.loggedInAs) << c.name;
    EXPECT_EQ(a->State().LoggedIn, c.loggedInAs.has_value()) << c.name;
    EXPECT_EQ(peek(kc, former), c.formerAfter) << c.name;
    EXPECT_EQ(peek(kc, item_), c.itemAfter) << c.name;
  }

  // A keychain that will not take it: used for this run, left where it was.
  MemoryBackend kc;
  item_.backend = &kc;
  former.backend = &kc;
  ASSERT_TRUE(kc.Set(former.Service, former.Account, mine.MarshalJSON()).ok());
  // Injected after the record is in place, since storing it goes through Set as well.
  kc.Inject(MemoryBackend::Op::kSet, {-1, "locked"});
  Options o{&clock_};
  o.former = former;
  o.formerOwner = kEmail;
  EXPECT_EQ(Auth::New(*client_, item_, true, "", o)->Session(), mine);
  EXPECT_EQ(peek(kc, former), mine);
}

TEST_F(AuthTest, RefreshKeepsTheStateAndAFailureOtherThanRefusalChangesNothing) {
  auto a = make();
  login(*a);
  Session before = *a->Session();
  // The login announced its own changes; from here the count covers the refreshes alone.
  changes_ = 0;

  clock_.Advance(23h);
  a->RefreshIfNeeded(Watchdog());
  EXPECT_TRUE(svc_.Requests(Endpoint::kRefreshToken).empty());

  // Makes 24 hours in total, the age at which a refresh falls due. The two attempts that follow
  // fail in different ways, and each leaves the session due for another try.
  clock_.Advance(1h);
  svc_.SetFault(Endpoint::kRefreshToken, Fault{.status = 502, .body = "bad gateway"});
  a->RefreshIfNeeded(Watchdog());
  EXPECT_EQ(a->Session(), before) << "a server error keeps the old session";
  svc_.Stop();
  a->RefreshIfNeeded(Watchdog());
  EXPECT_EQ(a->Session(), before) << "offline keeps the old session";
  // The client keeps its base URL, so the restarted service has to be reachable where it was
  // before.
  ASSERT_FALSE(svc_.Start());
  svc_.ClearFaults();

  a->RefreshIfNeeded(Watchdog());
  auto after = a->Session();
  ASSERT_TRUE(after);
  EXPECT_NE(after->Token, before.Token);
  EXPECT_EQ(after->RefreshedAt, clock_.Now());
  EXPECT_EQ(stored(), after);
  EXPECT_EQ(changes_, 0) << "a refresh is not announced";
  a->RefreshIfNeeded(Watchdog());
  // The two are the 502 and the success. The attempt made while the service was stopped did not
  // reach it, and the last call found the session fresh.
  EXPECT_EQ(svc_.Requests(Endpoint::kRefreshToken).size(), 2u) << "fresh again: no third request";
}

TEST_F(AuthTest, ExpireKeepsTheLocalDataAndTheLastAddress) {
  auto a = make();
  int logouts = 0;
  a->OnLogout = [&] { ++logouts; };
  login(*a);
  // A 401 is a refusal of the session itself, not a passing failure, so the account ends the
  // session where a 502 would have kept it.
  svc_.RejectTokens(401, "token has invalid claims: token is expired");
  clock_.Advance(25h);
  changes_ = 0;
  a->RefreshIfNeeded(Watchdog());
  EXPECT_EQ(a->State(), (State{false, "", "email", "", false,
                               "Your session has expired. Log in again to sync your changes.", kEmail}));
  EXPECT_FALSE(a->Session());
  EXPECT_FALSE(stored());
  // OnLogout is the signal that local data goes away. An expired session must not send it, or
  // changes not yet synced would be lost.
  EXPECT_EQ(logouts, 0);
  EXPECT_EQ(changes_, 1);
}

TEST_F(AuthTest, LogoutAndDeletionWithoutASession) {
  auto a = make(true, "prev@example.com");
  int logouts = 0;
  a->OnLogout = [&] { ++logouts; };
  // With no session there is nothing to delete: the call succeeds without a callback or a request.
  EXPECT_FALSE(a->DeleteAccount(Watchdog()));
  EXPECT_EQ(logouts, 0);
  EXPECT_EQ(changes_, 0);

  // Unlike the deletion, a logout without a session still runs OnLogout and announces a change,
  // but sends nothing to the service.
  a->Logout(Watchdog());
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(a->State(), (State{false, "", "email", "", false, "", "prev@example.com"}));
  EXPECT_TRUE(svc_.Requests().empty());

  auto pw = a->CalendarPassword(Watchdog());
  ASSERT_FALSE(pw);
  EXPECT_TRUE(pw.error().Is(api::ErrSessionExpired()));
}

TEST_F(AuthTest, ARefusedDeletionKeepsTheAccount) {
  auto a = make();
  int logouts = 0;
  a->OnLogout = [&] { ++logouts; };
  login(*a);
  // The service's own text becomes the error handed to the caller, and the account, its stored
  // session and the local data stay as they were.
  svc_.SetFault(Endpoint::kDeleteAccount, Fault{.status = 409, .body = "export your data first"});
  base::Error err = a->DeleteAccount(Watchdog());
  EXPECT_EQ(err.text(), "export your data first");
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_TRUE(stored());
  EXPECT_EQ(logouts, 0);
  EXPECT_EQ(a->State().LastEmail, kEmail);
}

TEST_F(AuthTest, CallbacksMayCallBackIntoTheAccount) {
  auto a = make();
  std::vector<std::string> log;
  // Takes the place of the counter that make() installed. Were a callback run with the account's
  // lock held, the calls to State, Token and Session in these three would block.
  a->OnChange = [&] {
    State s = a->State();
    log.push_back("change " + std::string(s.LoggedIn ? "in" : "out") + (a->Token().empty() ? "" : " token"));
  };
  a->BeforeLogin = [&](const std::string& email) { log.push_back("before " + email); };
  a->OnLogout = [&] { log.push_back(std::string("logout ") + (a->Session() ? "with session" : "none")); };
  login(*a);
  a->Logout(Watchdog());
  // Two changes come from SendCode (working, then the outcome) and the third from Verify starting.
  // BeforeLogin follows, then the change that shows the new token. On logout the callback still
  // finds the session, and the last change comes once it is gone.
  EXPECT_EQ(log, (std::vector<std::string>{"change out", "change out", "change out", "before ana@example.com",
                                           "change in token", "logout with session", "change out"}));
  auto logged = svc_.Requests(Endpoint::kLogout);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("email"), kEmail);
}

TEST_F(AuthTest, SetSessionForTestingIsNeitherKeptNorAnnounced) {
  auto a = make();
  a->SetSessionForTesting(Session{"demo@example.com", "demo-token", clock_.Now()});
  // LastEmail stays empty, so this way of setting a session does not count as a login.
  EXPECT_EQ(a->State(), (State{true, "demo@example.com", "email", "", false, "", ""}));
  EXPECT_EQ(a->Token(), "demo-token");
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(kc_.Calls(MemoryBackend::Op::kSet), 0);
  a->SetSessionForTesting(std::nullopt);
  EXPECT_FALSE(a->LoggedIn());
}

// A refresh answered after the user logged out must not bring the session
// back (the local data is gone by then and syncing would start again).
TEST_F(AuthTest, ARefreshThatEndsAfterALogoutDoesNotRestoreTheSession) {
  auto a = make();
  login(*a);
  clock_.Advance(25h);
  // Holds one refresh for half a second, long enough for the logout to finish in between; later
  // requests would be answered at once.
  svc_.SetFault(Endpoint::kRefreshToken, Fault{.delay = 500ms, .times = 1});
  // The service answers the logout without ending anything, as it would had
  // it issued the new token first: the refresh then succeeds.
  svc_.SetFault(Endpoint::kLogout, Fault{.status = 200, .body = "ok"});
  std::thread refresh([&] { a->RefreshIfNeeded(Watchdog()); });
  // The refresh must already be under way with the old token. A logout made sooner would leave
  // nothing to refresh, and the test would pass without testing the race.
  ASSERT_TRUE(svc_.WaitForRequests(Endpoint::kRefreshToken, 1, 10s));
  a->Logout(Watchdog());
  refresh.join();
  ASSERT_TRUE(svc_.WaitForCompleted(Endpoint::kRefreshToken, 1, 10s));
  // Guards the test itself: had the refresh failed, the account would be logged out for another
  // reason and the checks below would prove nothing.
  EXPECT_EQ(svc_.Requests(Endpoint::kRefreshToken).at(0).status, 200) << "the refresh itself succeeded";
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(a->State().LoggedIn);
  EXPECT_FALSE(stored());
}

// A refresh refused for a session that was replaced meanwhile must not end
// the new one.
TEST_F(AuthTest, ARefusalForAnOldSessionDoesNotExpireANewOne) {
  auto a = make();
  login(*a);
  clock_.Advance(25h);
  // The refusal arrives late, by which time the account belongs to another address.
  svc_.SetFault(Endpoint::kRefreshToken, Fault{.status = 401, .body = "session has ended", .delay = 500ms,
                                               .times = 1});
  std::thread refresh([&] { a->RefreshIfNeeded(Watchdog()); });
  ASSERT_TRUE(svc_.WaitForRequests(Endpoint::kRefreshToken, 1, 10s));
  // Signs in over the old session without a logout. The pending 401 concerns the earlier token, so
  // it must be matched against the session it was sent for and not the current one.
  login(*a, "bo@example.com");
  refresh.join();
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_EQ(a->State().Email, "bo@example.com");
  EXPECT_EQ(a->State().Error, "");
  // The keychain counts as well: ending the old session must not remove the record of the new one.
  EXPECT_EQ(stored(), a->Session());
}

// Many readers of the token while the session changes (run under
// ThreadSanitizer to see the lock rule hold).
TEST_F(AuthTest, TokenIsReadFromManyThreads) {
  auto a = make();
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Reads through the client, the way requests get their token, while State below takes the
        // direct route into the account.
        std::string t = client_->Token();
        if (!t.empty()) ++seen;
        (void)a->State();
      }
    });
  }
  // Each round takes the token from empty to set and back under the readers. A failed ASSERT
  // inside login leaves just that helper, so the stop and the joins below are still reached.
  for (int i = 0; i < 3; ++i) {
    login(*a);
    a->Logout(Watchdog());
  }
  stop = true;
  // The readers use the account, so they must have ended before it is destroyed at the end of the
  // test.
  for (auto& t : readers) t.join();
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(stored());
}

// Without a Secret Service on the bus the session lives in memory only:
// nothing is written to a file, and the next run starts logged out.
TEST(NoSecretService, TheSessionLivesInMemoryOnly) {
  // Nothing else in this program talks to the real keychain.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus", 1);
  base::FakeClock clock;
  testservice::Options o;
  o.clock = &clock;
  testservice::Service svc(o);
  ASSERT_FALSE(svc.Start());
  api::Client client(svc.BaseURL());
  base::testing::TempDir dir("auth-nobus");
  ruvel::keychain::Item item = SessionItem(dir.path());  // the real Secret Service backend

  auto direct = item.Load();
  ASSERT_FALSE(direct) << "expected the missing Secret Service to fail";
  // A keychain that cannot be reached must be distinguishable from one that holds no session.
  EXPECT_FALSE(direct.error().Is(ruvel::keychain::ErrNotFound()));
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(direct.error().text().rfind("keychain: ", 0), 0u) << direct.error().text();

  auto a = Auth::New(client, item, true, "", Options{&clock});
  EXPECT_FALSE(a->LoggedIn());
  a->SendCode(Watchdog(), kEmail);
  a->Verify(Watchdog(), svc.LastCode(kEmail).value_or(""));
  EXPECT_TRUE(a->LoggedIn()) << a->State().Error;
  // Shows that the service accepts the token held in memory, beyond the account merely calling
  // itself logged in.
  EXPECT_TRUE(client.CalendarPassword(Watchdog(), kEmail, a->Token()).ok());
  // Makes a refresh due, whose new token cannot be stored either; the session must survive that
  // second refusal.
  clock.Advance(25h);
  a->RefreshIfNeeded(Watchdog());
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no session file";

  // Built while the first account is still logged in, so a session that had leaked into a file or
  // keychain would be found here.
  auto next = Auth::New(client, item, true, "", Options{&clock});
  EXPECT_FALSE(next->LoggedIn());
  a->Logout(Watchdog());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace nimbrel::auth
