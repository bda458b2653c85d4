// The sign-in flow as a person meets it, driven in QML (tst_login_flow.qml):
// start-up screen, login view, address, code step, a wrong code, the right
// code, the main window.
//
// Compiled once, linked into two programs; the program's name says which
// core it runs against. ui_login_flow_test: the core is a scripted account
// behind a fake bridge ("login.sendCode" moves it to the code step for the
// cleaned address, "login.verify" with kCode signs in, any other code sets the
// account's error sentence). ui_login_real_test: the real core
// (libnimbrel-core.so, "testing" on, so no keyring is touched) against the
// service stand-in running in this process, whose e-mailed codes the harness
// reads. With NIMBREL_SCREENSHOTS set to a folder, the flow saves a picture of
// each screen there (run under Xvfb for pictures a person can check).
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "client/core_link.h"
#include "environment/app_environment.h"
#include "kit/testing/fake_bridge.h"
#include "testservice/testservice.h"

namespace nimbrel::ui {
namespace {

constexpr const char* kCode = "246810";

// Whether this is ui_login_real_test, which runs against the real core.
bool againstRealCore() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName() == QLatin1String("ui_login_real_test");
}
constexpr const char* kWrongCodeSentence = "That code didn't work. Check the latest email and try again.";

// A scripted account behind a fake bridge.
class ScriptedAccount {
 public:
  explicit ScriptedAccount(std::shared_ptr<testing::FakeBridge> bridge) : bridge_(std::move(bridge)) {
    bridge_->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      if (name == u"configure") return Bridge::Reply(stateJSON());
      if (name == u"login.sendCode") {
        const QString email = json::qstr(body.value("text", std::string())).trimmed().toLower();
        later([this, email] {
          state_.auth.codeEmail = email;
          state_.auth.step = QStringLiteral("code");
          state_.auth.error.reset();
        });
      } else if (name == u"login.verify") {
        const QString code = json::qstr(body.value("text", std::string()));
        later([this, code] {
          if (code == QLatin1String(kCode)) {
            state_.auth.loggedIn = true;
            state_.auth.email = state_.auth.lastEmail.emplace(state_.auth.codeEmail.value_or(QString()));
            state_.auth.step = QStringLiteral("email");
            state_.auth.codeEmail.reset();
            state_.auth.error.reset();
            state_.dataAccount = state_.auth.email;
          } else {
            state_.auth.error = QString::fromLatin1(kWrongCodeSentence);
          }
        });
      } else if (name == u"login.startOver") {
        later([this] {
          state_.auth.step = QStringLiteral("email");
          state_.auth.codeEmail.reset();
          state_.auth.error.reset();
        });
      }
      return Bridge::Reply(QByteArray());
    };
    state_.ready = true;
    state_.revision = 1;
  }

 private:
  // Changes the account and publishes it, as the core does after its reply.
  void later(std::function<void()> change) {
    QTimer::singleShot(20, [this, change = std::move(change)] {
      change();
      ++state_.revision;
      bridge_->publish(stateJSON());
    });
  }

  QByteArray stateJSON() const {
    Json j = Json::object();
    j["ready"] = state_.ready;
    j["revision"] = state_.revision;
    j["auth"] = toJson(state_.auth);
    j["sync"] = toJson(state_.sync);
    j["settings"] = toJson(state_.settings);
    if (state_.dataAccount) j["dataAccount"] = json::string(*state_.dataAccount);
    return dumpJson(j);
  }

  std::shared_ptr<testing::FakeBridge> bridge_;
  CoreState state_;
};

}  // namespace

// Counts the requests that pass through to the real bridge.
class CountingBridge : public Bridge {
 public:
  explicit CountingBridge(std::shared_ptr<Bridge> inner) : inner_(std::move(inner)) {}
  Expected<void> start() override { return inner_->start(); }
  void call(const QByteArray& name, const QByteArray& body, Completion done) override {
    ++counts_[QString::fromUtf8(name)];
    inner_->call(name, body, std::move(done));
  }
  Stop startEvents(StateSink sink) override {
    return inner_->startEvents([this, sink = std::move(sink)](QByteArray bytes) {
      const Json state = Json::parse(bytes.constData(), nullptr, false);
      const bool ready = state.is_object() && state.value("ready", false);
      sink(std::move(bytes));
      if (ready) readyEvent_ = true;
    });
  }
  int count(const QString& name) const { return counts_.count(name) != 0 ? counts_.at(name) : 0; }
  // Whether a ready state has come by the event road (and so is with Core).
  bool readyEventSeen() const { return readyEvent_; }

 private:
  std::shared_ptr<Bridge> inner_;
  std::map<QString, int> counts_;  // main thread only: Core calls from there
  std::atomic<bool> readyEvent_{false};  // set on the event thread
};

class LoginFlowHarness : public QObject {
  Q_OBJECT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env CONSTANT)
  Q_PROPERTY(QString wrongCodeSentence READ wrongCodeSentence CONSTANT)

 public:
  explicit LoginFlowHarness(QObject* parent) : QObject(parent), real_(againstRealCore()) {
    AppEnvironment::Options options{"/unused/data", "/unused/cache", std::nullopt, true};
    if (real_) {
      nimbrel::testservice::Options opt;
      opt.onCode = [this](const std::string& email, const std::string& code) {
        std::lock_guard<std::mutex> l(codesMu_);
        codes_[QString::fromStdString(email)] = QString::fromStdString(code);
      };
      service_ = std::make_unique<nimbrel::testservice::Service>(opt);
      if (auto err = service_->Start()) qFatal("the service stand-in did not start: %s", err.text().c_str());
      dir_ = std::make_unique<QTemporaryDir>();
      bridge_ = std::make_shared<CountingBridge>(std::make_shared<CoreLink>());
      options = AppEnvironment::Options{dir_->filePath("data"), dir_->filePath("cache"),
                                        QString::fromStdString(service_->BaseURL()), true};
    } else {
      fake_ = std::make_shared<testing::FakeBridge>();
      account_ = std::make_unique<ScriptedAccount>(fake_);
      bridge_ = std::make_shared<CountingBridge>(fake_);
    }
    env_ = new AppEnvironment(bridge_, options, this);
  }

  AppEnvironment* env() const { return env_; }
  QString wrongCodeSentence() const { return QString::fromLatin1(kWrongCodeSentence); }

  Q_INVOKABLE void startCore() { env_->start(); }

  // Whether the core's start has settled. A state the core published
  // before "configure" ended comes by the event road and may follow the
  // reply, taking the app back to its start-up screen for a moment (the
  // same revision is never dropped); the ready state after it settles it.
  // Core applies events and replies in the order they came, so once a
  // ready event has come, the reply to a request sent after it proves
  // every earlier event applied.
  Q_INVOKABLE bool coreSettled() {
    if (!real_) return env_->core()->isReady();  // the scripted account publishes nothing before its reply
    if (!settleAsked_ && bridge_->readyEventSeen()) {
      settleAsked_ = true;
      env_->core()->fetchTasks({QStringLiteral("no-such-task")}, this, [this](QList<TaskItem>) { settled_ = true; });
    }
    return settled_ && env_->core()->isReady();
  }

  // The code e-mailed to the address (empty when none was).
  Q_INVOKABLE QString codeFor(const QString& email) {
    if (!real_) return QString::fromLatin1(kCode);
    std::lock_guard<std::mutex> l(codesMu_);
    return codes_.count(email) != 0 ? codes_.at(email) : QString();
  }

  // How many requests of that name went out.
  Q_INVOKABLE int sent(const QString& name) const { return bridge_->count(name); }

  // Saves a picture of item's window as <name>.png into $NIMBREL_SCREENSHOTS.
  Q_INVOKABLE bool screenshot(QQuickItem* item, const QString& name) const {
    const QString dir = qEnvironmentVariable("NIMBREL_SCREENSHOTS");
    if (dir.isEmpty() || item == nullptr || item->window() == nullptr) return true;
    QDir().mkpath(dir);
    return item->window()->grabWindow().save(dir + u'/' + name + QStringLiteral(".png"));
  }

 private:
  const bool real_;
  bool settleAsked_ = false;
  bool settled_ = false;
  // The real core's:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<nimbrel::testservice::Service> service_;
  std::mutex codesMu_;
  std::map<QString, QString> codes_;  // guarded by codesMu_: the stand-in calls from its threads
  // The scripted account's:
  std::shared_ptr<testing::FakeBridge> fake_;
  std::unique_ptr<ScriptedAccount> account_;

  std::shared_ptr<CountingBridge> bridge_;
  AppEnvironment* env_ = nullptr;
};

class LoginFlowSetup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), new LoginFlowHarness(engine));
  }
};

}  // namespace nimbrel::ui

QUICK_TEST_MAIN_WITH_SETUP(login_flow, nimbrel::ui::LoginFlowSetup)

#include "login_flow_test.moc"
