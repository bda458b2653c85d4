// The app as `nimbrel` runs it, started by `make run`'s launcher in its place
// (NIMBREL_RUN_APP) so that scripts/run_restart_test.sh can sign in through
// the login view, quit, and look again at the next start. Headless: run it
// with QT_QPA_PLATFORM=offscreen.
//
//   NIMBREL_RUN_PROBE=signin  signs in as NIMBREL_RUN_PROBE_EMAIL through the
//                             login view (the code read from the stand-in's
//                             output in NIMBREL_RUN_PROBE_LOG), adds the task
//                             "Kept across restarts", waits until it has
//                             synced, prints "probe: signed in" and quits
//   NIMBREL_RUN_PROBE=check   waits for the core, syncs once, prints
//                             "probe: signed in as EMAIL, synced, tasks: NAME..."
//                             (or "probe: signed out", followed by ": " and
//                             the login view's error when it shows one) and
//                             quits
//   NIMBREL_RUN_PROBE=retry   waits for the login view's notice that the
//                             keyring stayed locked, presses its "Try Again"
//                             once signed out with it, then as check
//
// Any step that does not come within 60 s prints "probe: stuck: WHAT" and
// ends the app with exit code 3.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include "app_main.h"
#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/scene.h"

namespace {

using namespace nimbrel::ui;

const QString kTaskName = QStringLiteral("Kept across restarts");

void say(const QString& line) {
  std::printf("probe: %s\n", qUtf8Printable(line));
  std::fflush(stdout);
}

// The login view's presenter, in any window.
QObject* loginPresenter() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* qw = qobject_cast<QQuickWindow*>(w);
    QQuickItem* view = qw ? nimbrel::ui::testing::findItem(qw->contentItem(), QStringLiteral("loginView")) : nullptr;
    if (view == nullptr) continue;
    for (QObject* child : view->children()) {
      if (QByteArray(child->metaObject()->className()).endsWith("LoginPresenter")) return child;
    }
  }
  return nullptr;
}

// The last code the stand-in printed for email.
QString codeFromLog(const QString& email) {
  QFile f(qEnvironmentVariable("NIMBREL_RUN_PROBE_LOG"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QRegularExpression line(QStringLiteral("^code for ") + QRegularExpression::escape(email) +
                                QStringLiteral(": (\\d{6})$"));
  QString code;
  for (const QByteArray& l : f.readAll().split('\n')) {
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(l).trimmed());
    if (m.hasMatch()) code = m.captured(1);
  }
  return code;
}

// Runs the steps one after the other: each is polled until it says done.
class Steps : public QObject {
 public:
  using Step = std::function<bool()>;
  Steps(QObject* parent, QList<QPair<QString, Step>> steps) : QObject(parent), steps_(std::move(steps)) {
    timer_.setInterval(20);
    timer_.callOnTimeout(this, [this] { poll(); });
    deadline_.setSingleShot(true);
    deadline_.setInterval(60'000);
    deadline_.callOnTimeout(this, [this] {
      // With what the core last published of its sync, which tells a
      // service that never answered from one that refused.
      QString sync;
      if (auto* core = qobject_cast<Core*>(this->parent())) {
        const SyncStatus& s = core->state().sync;
        sync = QStringLiteral(" (sync %1%2, %3 pending)")
                   .arg(s.state, s.message ? QStringLiteral(": ") + *s.message : QString())
                   .arg(core->state().pending);
      }
      say(QStringLiteral("stuck: ") + steps_.value(next_).first + sync);
      QCoreApplication::exit(3);
    });
    timer_.start();
    deadline_.start();
  }

 private:
  void poll() {
    while (next_ < steps_.size() && steps_[next_].second()) {
      ++next_;
      deadline_.start();
    }
    if (next_ == steps_.size()) {
      timer_.stop();
      deadline_.stop();
      QCoreApplication::quit();
    }
  }

  QList<QPair<QString, Step>> steps_;
  int next_ = 0;
  QTimer timer_, deadline_;
};

// Whether a run that ended in the second `since` names or later left
// nothing to send. The core keeps the end of its last run in whole seconds:
// a run asked for at second T that ends within T shows T again, so `since`
// is the second the run was asked for, not the last run's end.
bool syncedSince(Core* core, double since) {
  const SyncStatus& s = core->state().sync;
  return s.state == QLatin1String("idle") && s.lastSyncedAt >= since && core->state().pending == 0;
}

double nowSeconds() { return static_cast<double>(QDateTime::currentSecsSinceEpoch()); }

// A Sync asked for while a run was under way is merged into that run; when
// the run ends offline (a start on a busy machine may find the service slow
// to answer), the app waits for its next try, and so, as a person would, the
// probe asks once more, every 2 s while the status says offline.
void askAgainWhileOffline(Core* core, QElapsedTimer& asked) {
  if (core->state().sync.state == QLatin1String("offline") && asked.hasExpired(2000)) {
    core->syncNow();
    asked.restart();
  }
}

void signIn(AppRun& run) {
  Core* core = run.env->core();
  const QString email = qEnvironmentVariable("NIMBREL_RUN_PROBE_EMAIL");
  auto added = std::make_shared<bool>(false);
  auto syncedAt = std::make_shared<double>(0);
  new Steps(core, {
      {"the login view", [core] { return core->isReady() && loginPresenter() != nullptr; }},
      {"the code step",
       [core, email, asked = false]() mutable {
         if (!asked) {
           QObject* p = loginPresenter();
           p->setProperty("email", email);
           QMetaObject::invokeMethod(p, "submitEmail");
           asked = true;
         }
         return core->state().auth.step == QLatin1String("code");
       }},
      {"signed in",
       [core, email, typed = false]() mutable {
         if (!typed) {
           const QString code = codeFromLog(email);
           if (code.isEmpty()) return false;
           // The sixth digit sends it, as typing does; then a Return.
           QObject* p = loginPresenter();
           p->setProperty("code", code);
           QMetaObject::invokeMethod(p, "verify");
           typed = true;
         }
         return core->isLoggedIn();
       }},
      {"the task synced",
       [core, added, syncedAt, asked = QElapsedTimer(), looking = std::make_shared<bool>(false),
        pushed = std::make_shared<bool>(false)]() mutable {
         if (!*added) {
           *added = true;
           asked.start();
           *syncedAt = nowSeconds();
           core->addTask(kTaskName, Placement{QStringLiteral("General"), QStringLiteral("Inbox"),
                                              QStringLiteral("Inbox"), std::nullopt},
                         TaskFields{}, nullptr, [core](auto) { core->syncNow(); });
           return false;
         }
         askAgainWhileOffline(core, asked);
         if (!syncedSince(core, *syncedAt)) return false;
         // The published counts may not have caught up with the new task
         // yet: the task itself says whether the service has it.
         if (!*looking && !*pushed) {
           *looking = true;
           TaskQuery q;
           q.search = kTaskName;
           q.limit = 10;
           core->listTasks(q, nullptr, [looking, pushed](Expected<std::optional<ListReply>> r) {
             *looking = false;
             if (!r || !r.value()) return;
             for (const TaskItem& t : r.value()->tasks) {
               if (t.name == kTaskName && !t.localUpdatedAt.isSet()) *pushed = true;
             }
           });
         }
         return *pushed;
       }},
      {"done",
       [] {
         say(QStringLiteral("signed in"));
         return true;
       }},
  });
}

// The login view's "Try Again" under the locked keyring's notice, in any window.
QQuickItem* tryAgainButton() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* qw = qobject_cast<QQuickWindow*>(w);
    QQuickItem* b = qw ? nimbrel::ui::testing::findItem(qw->contentItem(), QStringLiteral("keyringTryAgainButton"))
                       : nullptr;
    if (b != nullptr) return b;
  }
  return nullptr;
}

// Whether the core's state can say who is signed in. The first state the
// core publishes may leave before "configure" has ended and still arrive
// after its reply (they travel by different roads): not ready and signed
// out, until the next state a moment later. Not being signed in counts only
// from a ready state.
bool settled(Core* core) { return core->isReady(); }

void check(AppRun& run, bool retry) {
  Core* core = run.env->core();
  auto since = std::make_shared<double>(-1);
  auto names = std::make_shared<std::optional<QStringList>>();
  QList<QPair<QString, Steps::Step>> steps{{"the core", [core] { return core->isReady(); }}};
  if (retry) {
    steps.append({"the locked keyring's Try Again", [] {
                    QQuickItem* b = tryAgainButton();
                    return b != nullptr && b->isVisible() && b->isEnabled();
                  }});
    steps.append({"signed in after Try Again", [core, pressed = false]() mutable {
                    if (!pressed) {
                      QMetaObject::invokeMethod(tryAgainButton(), "clicked");
                      pressed = true;
                    }
                    return core->isLoggedIn();
                  }});
  }
  steps.append({
      {"a sync",
       [core, since, retried = QElapsedTimer()]() mutable {
         if (!settled(core)) return false;
         if (!core->isLoggedIn()) return true;
         if (*since < 0) {
           *since = nowSeconds();
           core->syncNow();
           retried.start();
         }
         askAgainWhileOffline(core, retried);
         return syncedSince(core, *since);
       }},
      {"the tasks",
       [core, names, asked = false]() mutable {
         if (!settled(core)) return false;
         if (!core->isLoggedIn()) return true;
         if (!asked) {
           asked = true;
           TaskQuery q;
           q.search = kTaskName;
           q.limit = 10;
           core->listTasks(q, nullptr, [names](Expected<std::optional<ListReply>> r) {
             QStringList out;
             if (r && r.value()) {
               for (const TaskItem& t : r.value()->tasks) out << t.name;
             }
             *names = out;
           });
         }
         return names->has_value();
       }},
      {"done",
       [core, names] {
         if (!settled(core)) return false;
         if (!core->isLoggedIn()) {
           // With what the login view says under its form, if anything.
           const QString error = core->state().auth.error.value_or(QString());
           say(error.isEmpty() ? QStringLiteral("signed out") : QStringLiteral("signed out: ") + error);
         } else {
           say(QStringLiteral("signed in as %1, synced, tasks: %2")
                   .arg(core->state().auth.email, (*names)->join(QStringLiteral(", "))));
         }
         return true;
       }},
  });
  new Steps(core, steps);
}

}  // namespace

int main(int argc, char** argv) {
  AppSetup setup;
  setup.ready = [](AppRun& run) {
    const QString mode = qEnvironmentVariable("NIMBREL_RUN_PROBE");
    if (mode == QLatin1String("signin")) {
      signIn(run);
    } else {
      check(run, mode == QLatin1String("retry"));
    }
  };
  runApp(argc, argv, setup);
}
