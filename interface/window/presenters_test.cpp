// The root and login presenters against a core fed by a fake bridge.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "kit/testing/fake_bridge.h"
#include "kit/testing/qt_test_main.h"
#include "login_presenter.h"
#include "root_presenter.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinFor;
using testing::spinUntil;

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    core = std::make_unique<Core>(bridge);
  }

  // The core as started and ready, with this account state.
  void ready(const AuthState& auth, std::optional<QString> dataAccount = std::nullopt, qint64 pending = 0) {
    if (!core->isStarted()) {
      core->start(StartOptions{});
      bridge->replyPayload(0, testing::stateJSON(true, false));
      ASSERT_TRUE(spinUntil([&] { return core->isReady(); }));
    }
    CoreState s = core->state();
    s.auth = auth;
    s.dataAccount = std::move(dataAccount);
    s.pending = pending;
    core->apply(s);
  }

  static AuthState codeStep(const char* email, std::optional<QString> error = std::nullopt) {
    AuthState a;
    a.step = "code";
    a.codeEmail = email;
    a.error = std::move(error);
    return a;
  }

  QStringList sentTexts(const QString& name) {
    QStringList out;
    for (const auto& r : bridge->requests()) {
      if (r.name == name) out << json::qstr(r.body["text"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<Core> core;
};

TEST_F(PresenterTest, RootChoosesItsScreenReadinessFirst) {
  RootPresenter root;
  root.setCore(core.get());
  EXPECT_EQ(root.screen(), RootPresenter::Screen::Starting);
  EXPECT_FALSE(root.showsProblem());

  core->setProblem(QString("cannot open the database"));
  EXPECT_TRUE(root.showsProblem());
  EXPECT_EQ(root.problem(), "cannot open the database");

  struct Case {
    bool ready, loggedIn;
    RootPresenter::Screen want;
  } cases[] = {{false, true, RootPresenter::Screen::Starting},
               {true, false, RootPresenter::Screen::Login},
               {true, true, RootPresenter::Screen::Main}};
  for (const Case& c : cases) {
    CoreState s;
    s.ready = c.ready;
    s.auth.loggedIn = c.loggedIn;
    s.auth.email = "me@example.org";
    core->setState(s);
    EXPECT_EQ(root.screen(), c.want) << c.ready << c.loggedIn;
  }
  EXPECT_FALSE(root.showsProblem());  // the problem is the main window's business once ready
  EXPECT_EQ(root.accountEmail(), "me@example.org");
}

TEST_F(PresenterTest, AppearingFillsAnEmptyAddressWithTheLastOne) {
  AuthState a;
  a.lastEmail = "last@example.org";
  ready(a);
  LoginPresenter p;
  p.setCore(core.get());
  QSignalSpy focus(&p, &LoginPresenter::focusRequestChanged);
  p.appeared();
  EXPECT_EQ(p.email(), "last@example.org");
  EXPECT_EQ(focus.count(), 1);

  LoginPresenter blanks;
  blanks.setCore(core.get());
  blanks.setEmail("  ");
  blanks.appeared();
  EXPECT_EQ(blanks.email(), "  ");
  EXPECT_FALSE(blanks.canSendCode());
  blanks.submitEmail();  // Return still submits; the core answers with its sentence
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.sendCode") == 1; }));
  EXPECT_EQ(sentTexts("login.sendCode"), QStringList{"  "});
}

TEST_F(PresenterTest, SendCodeIsDisabledWhileWorking) {
  ready(AuthState{});
  LoginPresenter p;
  p.setCore(core.get());
  p.setEmail("me@example.org");
  EXPECT_TRUE(p.canSendCode());
  AuthState working;
  working.working = true;
  ready(working);
  EXPECT_FALSE(p.canSendCode());
}

// "Try Again" shows under the locked keyring's notice only, and asks the
// core once per press, never while the keyring's prompt is already up.
TEST_F(PresenterTest, TryAgainAsksTheLockedKeyringAgain) {
  AuthState locked;
  locked.error = QString("Your keyring stayed locked, so nimbrel couldn't open your saved session.");
  AuthState other;
  other.error = QString("That code didn't work.");
  ready(other);
  LoginPresenter p;
  p.setCore(core.get());
  EXPECT_FALSE(p.keyringLocked());
  p.tryKeyringAgain();

  ready(locked);
  EXPECT_TRUE(p.keyringLocked());
  p.tryKeyringAgain();
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.startOver") == 1; }));

  AuthState asking = locked;
  asking.working = true;
  ready(asking);
  p.tryKeyringAgain();
  ready(AuthState{});
  EXPECT_FALSE(p.keyringLocked());
  p.tryKeyringAgain();
  spinFor(50);
  EXPECT_EQ(bridge->count("login.startOver"), 1) << "only the press under the notice, while nothing was asked";
}

TEST_F(PresenterTest, APastedCodeSendsOneVerify) {
  ready(codeStep("me@example.org"));
  LoginPresenter p;
  p.setCore(core.get());
  EXPECT_TRUE(p.showsCodeStep());
  EXPECT_EQ(p.codePrompt(), "Enter the code sent to me@example.org.");

  p.setCode("123 456");
  EXPECT_EQ(p.code(), "123456");
  p.setCode(p.code());  // the field showing the filtered text again is no new change
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.verify") >= 1; }));
  spinFor(30);
  EXPECT_EQ(sentTexts("login.verify"), QStringList{"123456"});

  p.setCode("1234567");  // a seventh digit: still the first six, no new request
  EXPECT_EQ(p.code(), "123456");
  spinFor(20);
  EXPECT_EQ(bridge->count("login.verify"), 1);
}

// The sixth digit sends the code; "Log In" or a Return after it, before the
// core has even said it is working, send nothing more. A new code (after an
// error, or typed over) is sent again.
TEST_F(PresenterTest, AReturnAfterTheSixthDigitSendsNoSecondVerify) {
  ready(codeStep("me@example.org"));
  LoginPresenter p;
  p.setCore(core.get());
  p.setCode("123456");
  p.verify();  // the Return
  p.verify();  // and "Log In"
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.verify") >= 1; }));
  spinFor(30);
  EXPECT_EQ(bridge->count("login.verify"), 1);

  ready(codeStep("me@example.org", QString("That code didn't work. Check the latest email and try again.")));
  p.setCode("654321");
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.verify") == 2; }));
  EXPECT_EQ(sentTexts("login.verify"), (QStringList{"123456", "654321"}));
  p.setCode("65432");  // typed over
  p.setCode("654329");
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.verify") == 3; }));
}

TEST_F(PresenterTest, CodeFieldKeepsDigitsOnly) {
  ready(codeStep("me@example.org"));
  LoginPresenter p;
  p.setCore(core.get());
  QSignalSpy codeChanged(&p, &LoginPresenter::codeChanged);
  p.setCode("12a");
  EXPECT_EQ(p.code(), "12");
  EXPECT_EQ(codeChanged.count(), 1);
  p.setCode("12b");  // the letter vanishes: the field is told again
  EXPECT_EQ(p.code(), "12");
  EXPECT_EQ(codeChanged.count(), 2);
  p.setCode("12-345");
  EXPECT_FALSE(p.canLogIn());  // five digits
  p.setCode(QString::fromUtf8("12-345\xd9\xa6"));  // an Arabic-Indic six counts as a number
  EXPECT_EQ(p.code().size(), 6);
  EXPECT_TRUE(p.canLogIn());
}

TEST_F(PresenterTest, AFailedVerificationEmptiesTheCode) {
  ready(codeStep("me@example.org"));
  LoginPresenter p;
  p.setCore(core.get());
  p.setCode("111111");
  ready(codeStep("me@example.org", QString("That code didn't work. Check the latest email and try again.")));
  EXPECT_EQ(p.code(), "");
  EXPECT_TRUE(p.hasError());
  EXPECT_EQ(p.error(), "That code didn't work. Check the latest email and try again.");

  // The same error arriving again is no change: what is typed stays.
  p.setCode("22");
  CoreState s = core->state();
  s.pending = 1;
  core->apply(s);
  EXPECT_EQ(p.code(), "22");
}

TEST_F(PresenterTest, WorkingBlocksVerify) {
  AuthState a = codeStep("me@example.org");
  a.working = true;
  ready(a);
  LoginPresenter p;
  p.setCore(core.get());
  p.setCode("123456");
  EXPECT_FALSE(p.canLogIn());
  spinFor(20);
  EXPECT_EQ(bridge->count("login.verify"), 0);
}

TEST_F(PresenterTest, AStepCodeWithoutAnAddressShowsTheEmailStep) {
  AuthState a;
  a.step = "code";
  ready(a);
  LoginPresenter p;
  p.setCore(core.get());
  EXPECT_FALSE(p.showsCodeStep());
}

TEST_F(PresenterTest, ResendAndStartOver) {
  ready(codeStep("code@example.org"));
  LoginPresenter p;
  p.setCore(core.get());
  p.setEmail("typed@example.org");
  p.resendCode();
  p.setCode("12");
  p.startOver();
  EXPECT_EQ(p.code(), "");
  EXPECT_EQ(p.email(), "typed@example.org");
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.startOver") == 1; }));
  EXPECT_EQ(sentTexts("login.sendCode"), QStringList{"code@example.org"});
}

TEST_F(PresenterTest, AnotherAccountsUnsyncedChangesAskFirst) {
  struct Case {
    const char* typed;
    std::optional<QString> dataAccount;
    qint64 pending;
    bool asks;
  } cases[] = {
      {"new@example.org", QString("old@example.org"), 3, true},
      {"new@example.org", QString("old@example.org"), 0, false},      // nothing unsynced
      {" Old@Example.org ", QString("old@example.org"), 3, false},   // the same account
      {"new@example.org", std::nullopt, 3, false},                    // no account's data
  };
  for (const Case& c : cases) {
    SetUp();
    ready(AuthState{}, c.dataAccount, c.pending);
    LoginPresenter p;
    p.setCore(core.get());
    p.setEmail(c.typed);
    p.submitEmail();
    spinFor(10);
    EXPECT_EQ(p.confirmingSwitch(), c.asks) << c.typed;
    EXPECT_EQ(bridge->count("login.sendCode"), c.asks ? 0 : 1) << c.typed;
  }

  SetUp();
  ready(AuthState{}, QString("old@example.org"), 3);
  LoginPresenter p;
  p.setCore(core.get());
  p.setEmail("new@example.org");
  p.submitEmail();
  EXPECT_EQ(p.switchMessage(),
            "This computer has 3 changes for old@example.org that haven't synced. Logging in as a different account "
            "discards them.");
  EXPECT_EQ(p.useOtherAccountTitle(), "Use old@example.org");
  p.confirmUseOther();
  EXPECT_FALSE(p.confirmingSwitch());
  EXPECT_EQ(p.email(), "old@example.org");
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.sendCode") == 1; }));
  EXPECT_EQ(sentTexts("login.sendCode"), QStringList{"old@example.org"});

  p.setEmail("new@example.org");
  p.submitEmail();
  p.confirmDiscard();
  ASSERT_TRUE(spinUntil([&] { return bridge->count("login.sendCode") == 2; }));
  EXPECT_EQ(sentTexts("login.sendCode").last(), "new@example.org");
  p.submitEmail();
  p.cancelSwitch();
  spinFor(20);
  EXPECT_EQ(bridge->count("login.sendCode"), 2);
}

}  // namespace
}  // namespace nimbrel::ui
