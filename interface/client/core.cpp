#include "client/core.h"

#include <QCoreApplication>
#include <QSet>
#include <QUndoStack>

#include <ctime>
#include <utility>

#include "i18n/translations.h"
#include "undo_command.h"

namespace nimbrel::ui {

Q_LOGGING_CATEGORY(lcCore, "com.nimbrel.nimbrel.core")

namespace {

constexpr int kConfigureAttempts = 50;
constexpr std::chrono::milliseconds kWaitPoll{50};

using namespace json;

Json idsBody(const QStringList& ids) {
  Json j = Json::object();
  j["ids"] = strings(ids);
  return j;
}

Json textBody(const QString& text) { return toJson(TextMessage{text}); }

Json idKindBody(const QString& id, const QString& kind) {
  Json j = Json::object();
  j["id"] = string(id);
  j["kind"] = string(kind);
  return j;
}

Json mapBody(const QString& context, const QString& search, const std::optional<GeoBox>& box, qint64 limit) {
  Json j = Json::object();
  j["context"] = string(context);
  j["search"] = string(search);
  if (box) j["box"] = toJson(*box);
  j["limit"] = limit;
  return j;
}

Json idsPlacementBody(const QStringList& ids, const Placement& placement, bool keepContext) {
  Json j = idsBody(ids);
  j["placement"] = toJson(placement);
  j["keepContext"] = keepContext;
  return j;
}

}  // namespace

// --- PendingAction ------------------------------------------------------------

std::shared_ptr<PendingAction> PendingAction::resolved(std::optional<qint64> id) {
  auto p = std::make_shared<PendingAction>();
  p->id_ = id;
  p->resolved_ = true;
  return p;
}

std::shared_ptr<PendingAction> PendingAction::unresolved() { return std::make_shared<PendingAction>(); }

void PendingAction::value(std::function<void(std::optional<qint64>)> then) {
  if (resolved_) {
    then(id_);
    return;
  }
  waiters_.push_back(std::move(then));
}

void PendingAction::resolve(std::optional<qint64> id) {
  id_ = id;
  resolved_ = true;
  std::vector<std::function<void(std::optional<qint64>)>> waiters;
  waiters.swap(waiters_);
  for (auto& w : waiters) w(id);
}

// --- Core: state ------------------------------------------------------------------

Core::Core(std::shared_ptr<Bridge> bridge, QObject* parent)
    : QObject(parent), bridge_(std::move(bridge)), mailbox_(Mailbox::create(this)) {
  waitTimer_.setInterval(kWaitPoll);
  connect(&waitTimer_, &QTimer::timeout, this, &Core::checkWaiters);
  // Every screen's counted texts ("1 file", "2 files") need the English
  // plural forms; whoever makes the application, they are in place before a
  // screen reads its first reply.
  if (QCoreApplication::instance() != nullptr) installTranslations();
}

Core::~Core() {
  mailbox_->close();
  if (stopEvents_) stopEvents_();
}

void Core::setState(const CoreState& state) {
  if (state == state_) return;
  const CoreState old = std::exchange(state_, state);
  emit stateChanged();
  if (old.ready != state_.ready) emit readyChanged();
  if (old.auth.loggedIn != state_.auth.loggedIn) emit loggedInChanged();
  if (state_.ready) checkWaiters();
}

void Core::setSettings(const CoreSettings& settings) {
  CoreState s = state_;
  s.settings = settings;
  setState(s);
}

void Core::setProblem(std::optional<QString> problem) {
  if (problem == problem_) return;
  problem_ = std::move(problem);
  emit problemChanged();
}

void Core::setStarted() {
  started_ = true;
  emit startedChanged();
}

void Core::setStartFailed(const CoreError& error) {
  startFailed_ = true;
  emit startFailedChanged();
  setProblem(error.description());
  checkWaiters();
}

// --- Core: start-up ---------------------------------------------------------------

void Core::start(const StartOptions& options, Done done) {
  if (!done) done = [] {};
  if (started_) {
    done();
    return;
  }
  setStarted();
  if (Expected<void> r = bridge_->start(); !r) {
    setStartFailed(r.error());
    done();
    return;
  }
  listenForEvents();
  Json body = Json::object();
  body["dataDir"] = string(options.dataDir);
  body["cacheDir"] = string(options.cacheDir);
  if (options.demoTasks) body["demoTasks"] = *options.demoTasks;
  body["testing"] = options.testing;
  if (options.baseURL) body["baseURL"] = string(*options.baseURL);
  if (options.sessionFile) body["sessionFile"] = true;
  configure(dumpJson(body), 1, std::move(done));
}

void Core::configure(const QByteArray& body, int attempt, Done done) {
  auto bodyFn = [body] { return Json::parse(body.constData()); };
  call<CoreState>(QStringLiteral("configure"), bodyFn, this, [this, body, attempt, done](Expected<CoreState> r) {
    if (r) {
      apply(r.value());
      done();
      return;
    }
    if (r.error().isNotRunning() && attempt < kConfigureAttempts) {
      QTimer::singleShot(configurePause_, this, [this, body, attempt, done] { configure(body, attempt + 1, done); });
      return;
    }
    setStartFailed(r.error());
    done();
  });
}

void Core::listenForEvents() {
  std::shared_ptr<Mailbox> mailbox = mailbox_;
  stopEvents_ = bridge_->startEvents([mailbox, this](QByteArray bytes) {
    mailbox->post([this, bytes] {
      // A state that does not read is dropped; the next one may.
      if (std::optional<CoreState> s = decodeJson<CoreState>(bytes, nullptr)) apply(*s);
    });
  });
}

void Core::apply(const CoreState& published) {
  CoreState s = published;
  // A state the core published before it took the settings on their way
  // carries the record they replace: while any are on their way, the last
  // one chosen stays what every view shows (and the reply, which checks
  // against it, still lands).
  if (!settingsQueue_.empty()) s.settings = settingsQueue_.back().first;
  if (s.revision < state_.revision && s.ready == state_.ready && s.auth == state_.auth && s.sync == state_.sync &&
      s.settings == state_.settings) {
    return;
  }
  setState(s);
  if (s.noticeID != lastNoticeID_ && s.notice) {
    lastNoticeID_ = s.noticeID;
    setProblem(*s.notice);
  }
}

qint64 Core::continuousMs() {
  // Keeps counting while the computer sleeps, as a deadline for a person should.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void Core::waitUntilReady(QObject* ctx, Done then) {
  if (!waitingMakesSense()) {
    then();
    return;
  }
  waiters_.push_back(Waiter{QPointer<QObject>(ctx), ctx != nullptr, std::move(then),
                            continuousMs() + static_cast<qint64>(readyTimeout_.count())});
  if (!waitTimer_.isActive()) waitTimer_.start();
}

void Core::checkWaiters() {
  if (waiters_.empty()) {
    waitTimer_.stop();
    return;
  }
  const bool release = !waitingMakesSense();
  const qint64 now = continuousMs();
  std::vector<Waiter> due;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (release || now >= it->deadlineMs) {
      due.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  if (waiters_.empty()) waitTimer_.stop();
  for (Waiter& w : due) {
    if (w.hasCtx && !w.ctx) continue;
    w.then();
  }
}

// --- Core: generic operations ---------------------------------------------------

void Core::rawCall(const QString& name, BodyFn body, bool waitForReady, QObject* ctx, Then<Bridge::Reply> done) {
  auto then = std::make_shared<Then<Bridge::Reply>>(std::move(done));
  preparedCall(name, std::move(body), waitForReady, ctx, [then](Bridge::Reply reply) {
    return std::function<void()>([then, reply = std::move(reply)]() mutable { (*then)(std::move(reply)); });
  });
}

namespace {

// The requests that change what the user sees of tasks, whose order the user
// made: a double-click on a task's circle (done, then not done), Undo right
// after an edit. Adding files and importing stay out: copying a large file
// must not hold every later edit back.
bool inEditLane(const QString& name) {
  static const QSet<QString> names{
      QStringLiteral("task.add"),           QStringLiteral("task.update"),      QStringLiteral("tasks.copy"),
      QStringLiteral("tasks.delete"),       QStringLiteral("tasks.move"),       QStringLiteral("tasks.setCompleted"),
      QStringLiteral("tasks.setFlagged"),   QStringLiteral("undo"),             QStringLiteral("rename"),
      QStringLiteral("files.delete"),       QStringLiteral("file.rename"),      QStringLiteral("intake.text"),
  };
  return names.contains(name);
}

}  // namespace

void Core::preparedCall(const QString& name, BodyFn body, bool waitForReady, QObject* ctx, Prepare prepare,
                        LaneEntry entry) {
  QPointer<QObject> guard(ctx);
  const bool hasCtx = ctx != nullptr;
  // A request the lane's head sends in its turn leaves ending the turn to
  // that head.
  const bool lane = inEditLane(name) && entry == LaneEntry::Queue;
  auto deliver = [guard, hasCtx](const std::function<void()>& then) {
    if (hasCtx && !guard) return;
    then();
  };
  auto send = [this, name, lane, body = std::move(body), deliver, prepare = std::move(prepare)]() mutable {
    QByteArray bytes;
    try {
      bytes = dumpJson(body());
    } catch (const EncodeFailure& f) {
      deliver(prepare(CoreError::encoding(f.message())));
      if (lane) editAnswered();
      return;
    } catch (const std::exception& e) {
      deliver(prepare(CoreError::encoding(QString::fromUtf8(e.what()))));
      if (lane) editAnswered();
      return;
    }
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    bridge_->call(name.toUtf8(), bytes, [this, lane, mailbox, deliver, prepare](Bridge::Reply reply) {
      std::function<void()> then = prepare(std::move(reply));
      // Runs only while this Core lives (the mailbox's promise).
      mailbox->post([this, lane, deliver, then = std::move(then)] {
        deliver(then);
        if (lane) editAnswered();
      });
    });
    // The reply usually follows within microseconds: worth watching for
    // before the main thread parks.
    mailbox_->expectSoon();
  };
  std::function<void()> start;
  if (waitForReady) {
    start = [this, send = std::move(send)]() mutable { waitUntilReady(this, std::move(send)); };
  } else {
    start = std::move(send);
  }
  if (!lane) {
    start();
    return;
  }
  editLane_.push_back(std::move(start));
  if (editLane_.size() == 1) startEdit();
}

void Core::startEdit() {
  // Taken out before it runs: an edit that fails at once ends (and pops its
  // place) inside the call.
  std::function<void()> run = std::exchange(editLane_.front(), nullptr);
  run();
}

void Core::editAnswered() {
  editLane_.pop_front();  // (E1) the head is the edit that was answered
  if (!editLane_.empty()) startEdit();
}

void Core::callNoReply(const QString& name, BodyFn body, QObject* ctx, Then<Expected<void>> done) {
  rawCall(name, std::move(body), true, ctx, [done = std::move(done)](Bridge::Reply reply) {
    if (!reply) {
      done(reply.error());
      return;
    }
    done(Expected<void>());
  });
}

void Core::send(const QString& name, BodyFn body) {
  QTimer::singleShot(0, this, [this, name, body = std::move(body)]() mutable {
    callNoReply(name, std::move(body), this, [this](Expected<void> r) {
      if (!r) setProblem(r.error().description());
    });
  });
}

// --- Core: named operations -------------------------------------------------------

Core::Then<Expected<CoreAction>> Core::editDone(QUndoStack* undo, Done done) {
  return editMade(undo, [done = std::move(done)](bool) {
    if (done) done();
  });
}

Core::Then<Expected<CoreAction>> Core::editMade(QUndoStack* undo, Then<bool> done) {
  QPointer<QUndoStack> stack(undo);
  return [this, stack, done = std::move(done)](Expected<CoreAction> r) {
    if (r) {
      registerUndo(r.value(), stack.data());
    } else {
      setProblem(r.error().description());
    }
    if (done) done(r.ok());
  };
}

void Core::setCompleted(const QStringList& ids, bool value, QUndoStack* undo, Then<bool> done) {
  call<CoreAction>(
      QStringLiteral("tasks.setCompleted"),
      [ids, value] {
        Json j = idsBody(ids);
        j["value"] = value;
        return j;
      },
      this, editMade(undo, std::move(done)));
}

void Core::setFlagged(const QStringList& ids, bool value, QUndoStack* undo, Then<bool> done) {
  call<CoreAction>(
      QStringLiteral("tasks.setFlagged"),
      [ids, value] {
        Json j = idsBody(ids);
        j["value"] = value;
        return j;
      },
      this, editMade(undo, std::move(done)));
}

void Core::deleteTasks(const QStringList& ids, QUndoStack* undo, Done done) {
  call<CoreAction>(QStringLiteral("tasks.delete"), [ids] { return idsBody(ids); }, this,
                   editDone(undo, std::move(done)));
}

void Core::updateTask(const TaskItem& task, QUndoStack* undo, Done done) {
  call<CoreAction>(QStringLiteral("task.update"), [task] { return toJson(task); }, this,
                   editDone(undo, std::move(done)));
}

void Core::updateTask(const TaskItem& task, QUndoStack* undo, Then<bool> done) {
  call<CoreAction>(QStringLiteral("task.update"), [task] { return toJson(task); }, this,
                   editMade(undo, std::move(done)));
}

void Core::updateStoredTask(const QString& id, TaskChange change, QUndoStack* undo, Then<bool> done) {
  updateStoredTasks({id}, std::move(change), undo, [done = std::move(done)](int stored) {
    if (done) done(stored > 0);
  });
}

void Core::updateStoredTasks(const QStringList& ids, TaskChange change, QUndoStack* undo, Then<int> done) {
  QPointer<QUndoStack> stack(undo);
  // Its turn in the lane (E1): the read goes out now, and the lane moves on
  // once the last edit made of it is answered, or at once when none is made.
  editLane_.push_back([this, ids, change = std::move(change), stack, done = std::move(done)] {
    fetchLiveTasks(ids, this, [this, change, stack, done](Expected<QList<TaskItem>> read) {
      auto tasks = std::make_shared<const QList<TaskItem>>(read ? read.value() : QList<TaskItem>());
      updateInTurn(tasks, 0, 0, change, stack, done);
    });
  });
  if (editLane_.size() == 1) startEdit();
}

void Core::updateInTurn(const std::shared_ptr<const QList<TaskItem>>& tasks, qsizetype index, int stored,
                        const TaskChange& change, const QPointer<QUndoStack>& undo, const Then<int>& done) {
  for (; index < tasks->size(); ++index) {
    std::optional<TaskItem> record = change(tasks->at(index));
    if (!record) continue;
    callIn<CoreAction>(LaneEntry::Head, QStringLiteral("task.update"), [task = *record] { return toJson(task); },
                       this, editMade(undo.data(), [=, this](bool ok) {
                         updateInTurn(tasks, index + 1, stored + (ok ? 1 : 0), change, undo, done);
                       }));
    return;
  }
  if (done) done(stored);
  editAnswered();  // (E1) this turn's last edit is answered
}

void Core::renameFile(const QString& id, const QString& name, QUndoStack* undo, Done done) {
  call<CoreAction>(
      QStringLiteral("file.rename"),
      [id, name] {
        Json j = Json::object();
        j["id"] = string(id);
        j["name"] = string(name);
        return j;
      },
      this, editDone(undo, std::move(done)));
}

void Core::deleteFiles(const QStringList& ids, QUndoStack* undo, Done done) {
  call<CoreAction>(QStringLiteral("files.delete"), [ids] { return idsBody(ids); }, this,
                   editDone(undo, std::move(done)));
}

void Core::copyTasks(const QStringList& ids, const Placement& placement, QUndoStack* undo, QObject* ctx,
                     Then<QList<TaskItem>> done) {
  QPointer<QUndoStack> stack(undo);
  QPointer<QObject> guard(ctx);
  const bool hasCtx = ctx != nullptr;
  call<CopyReply>(
      QStringLiteral("tasks.copy"), [ids, placement] { return idsPlacementBody(ids, placement, false); }, this,
      [this, stack, guard, hasCtx, done = std::move(done)](Expected<CopyReply> r) {
        QList<TaskItem> copies;
        if (r) {
          registerUndo(r->action, stack.data());
          copies = r->tasks;
        } else {
          setProblem(r.error().description());
        }
        if (!hasCtx || guard) done(copies);
      });
}

void Core::addFiles(const QStringList& paths, const QString& taskID, QUndoStack* undo, Done done) {
  // Linux has no security-scoped access to open and close around the request.
  QPointer<QUndoStack> stack(undo);
  call<ActionReply>(
      QStringLiteral("files.add"),
      [paths, taskID] {
        Json j = Json::object();
        j["taskID"] = string(taskID);
        j["paths"] = strings(paths);
        return j;
      },
      this,
      [this, stack, done = std::move(done)](Expected<ActionReply> r) {
        if (r) {
          registerUndo(r->action, stack.data());
          if (r->problems && !r->problems->isEmpty()) setProblem(r->problems->first());
        } else {
          setProblem(r.error().description());
        }
        if (done) done();
      });
}

void Core::updateSettings(const CoreSettings& settings, Done done) {
  settingsQueue_.push_back({settings, std::move(done)});
  if (settingsQueue_.size() == 1) sendSettings();
}

void Core::sendSettings() {
  const CoreSettings settings = settingsQueue_.front().first;
  call<CoreSettings>(QStringLiteral("settings.update"), [settings] { return toJson(settings); }, this,
                     [this, settings](Expected<CoreSettings> r) {
                       if (!r) {
                         setProblem(r.error().description());
                       } else if (state_.settings == settings) {
                         setSettings(r.value());
                       }
                       Done done = std::move(settingsQueue_.front().second);
                       settingsQueue_.pop_front();
                       if (!settingsQueue_.empty()) sendSettings();
                       if (done) done();
                     });
}

void Core::fetchTasks(const QStringList& ids, QObject* ctx, Then<QList<TaskItem>> done) {
  fetchLiveTasks(ids, ctx, [done = std::move(done)](Expected<QList<TaskItem>> r) {
    done(r ? r.value() : QList<TaskItem>());
  });
}

void Core::fetchLiveTasks(const QStringList& ids, QObject* ctx, Then<Expected<QList<TaskItem>>> done) {
  if (ids.isEmpty()) {
    done(QList<TaskItem>());
    return;
  }
  call<std::optional<QList<TaskItem>>>(QStringLiteral("tasks.get"), [ids] { return idsBody(ids); }, ctx,
                                       [done = std::move(done)](Expected<std::optional<QList<TaskItem>>> r) {
                                         if (!r) {
                                           done(r.error());
                                           return;
                                         }
                                         done(r.value().value_or(QList<TaskItem>()));
                                       });
}

void Core::fetchTask(const QString& id, QObject* ctx, Then<std::optional<TaskItem>> done) {
  fetchTasks({id}, ctx, [done = std::move(done)](QList<TaskItem> tasks) {
    done(tasks.isEmpty() ? std::nullopt : std::optional<TaskItem>(tasks.first()));
  });
}

void Core::fetchPlacement(const std::optional<SidebarItem>& item, QObject* ctx, Then<Placement> done) {
  const CoreSettings settings = state_.settings;
  const Placement fallback{settings.context.isEmpty() ? settings.defaultContext : settings.context,
                           settings.defaultCategory, settings.defaultProject, std::nullopt};
  call<std::optional<Placement>>(
      QStringLiteral("placement"),
      [item] {
        Json j = Json::object();
        if (item) j["list"] = toJson(ListSpec::from(*item));
        return j;
      },
      ctx,
      [fallback, done = std::move(done)](Expected<std::optional<Placement>> r) {
        done(r && r.value() ? *r.value() : fallback);
      });
}

void Core::cachedFile(const QString& id, const QString& kind, QObject* ctx, Then<std::optional<QString>> done) {
  call<std::optional<PathReply>>(QStringLiteral("file.cached"), [id, kind] { return idKindBody(id, kind); }, ctx,
                                 [done = std::move(done)](Expected<std::optional<PathReply>> r) {
                                   if (r && r.value() && !r.value()->path.isEmpty()) {
                                     done(r.value()->path);
                                   } else {
                                     done(std::nullopt);
                                   }
                                 });
}

void Core::fileSummaries(const QStringList& ids, QObject* ctx, Then<QMap<QString, FileSummary>> done) {
  using Map = QMap<QString, FileSummary>;
  if (ids.isEmpty()) {
    done({});
    return;
  }
  call<std::optional<Map>>(QStringLiteral("files.summaries"), [ids] { return idsBody(ids); }, ctx,
                           [done = std::move(done)](Expected<std::optional<Map>> r) {
                             done(r && r.value() ? *r.value() : Map());
                           });
}

void Core::intakeFiles(const QStringList& paths) {
  callNoReply(
      QStringLiteral("intake.files"),
      [paths] {
        Json j = Json::object();
        j["paths"] = strings(paths);
        return j;
      },
      this, [](Expected<void>) {});
}

void Core::intakeText(const QString& text, QObject* ctx, Then<std::optional<TaskItem>> done) {
  intakeTextReplying(text, ctx, [done = std::move(done)](Expected<std::optional<TaskAndAction>> r) {
    done(r && r.value() ? std::optional<TaskItem>(r.value()->task) : std::nullopt);
  });
}

void Core::intakeTextReplying(const QString& text, QObject* ctx,
                              Then<Expected<std::optional<TaskAndAction>>> done) {
  call<std::optional<TaskAndAction>>(QStringLiteral("intake.text"), [text] { return textBody(text); }, ctx,
                                     std::move(done));
}

void Core::intakeFilesReporting(const QStringList& paths, QObject* ctx, Then<Expected<IntakeReport>> done) {
  call<IntakeReport>(
      QStringLiteral("intake.files"),
      [paths] {
        Json j = Json::object();
        j["paths"] = strings(paths);
        j["report"] = true;
        return j;
      },
      ctx, std::move(done));
}

void Core::exportURL(QObject* ctx, Then<Expected<QUrl>> done) {
  call<TextMessage>(QStringLiteral("export.url"), emptyBody, ctx,
                    [done = std::move(done)](Expected<TextMessage> r) {
                      if (!r) {
                        done(r.error());
                        return;
                      }
                      QUrl url(r->text, QUrl::StrictMode);
                      if (r->text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
                        done(CoreError::failed(QStringLiteral("bad export link")));
                        return;
                      }
                      done(url);
                    });
}

// --- Core: per-request operations -----------------------------------------------

void Core::listTasks(const TaskQuery& query, QObject* ctx, Then<Expected<std::optional<ListReply>>> done) {
  call<std::optional<ListReply>>(QStringLiteral("tasks.list"), [query] { return toJson(query); }, ctx,
                                 std::move(done));
}

void Core::listContainsTask(const QString& id, const TaskQuery& query, QObject* ctx,
                            Then<Expected<std::optional<bool>>> done) {
  call<std::optional<bool>>(
      QStringLiteral("tasks.contains"),
      [id, query] {
        Json j = Json::object();
        j["id"] = string(id);
        j["query"] = toJson(query);
        return j;
      },
      ctx, std::move(done));
}

void Core::fetchChanges(double since, qint64 limit, QObject* ctx, Then<Expected<std::optional<ChangesReply>>> done) {
  call<std::optional<ChangesReply>>(
      QStringLiteral("changes"),
      [since, limit] {
        Json j = Json::object();
        j["since"] = number(since);
        j["limit"] = limit;
        return j;
      },
      ctx, std::move(done));
}

void Core::fetchSidebar(const QString& context, QObject* ctx, Then<Expected<std::optional<SidebarData>>> done) {
  call<std::optional<SidebarData>>(QStringLiteral("sidebar"), [context] { return textBody(context); }, ctx,
                                   std::move(done));
}

void Core::fetchProjects(const QString& category, const QString& context, qint64 limit, QObject* ctx,
                         Then<Expected<std::optional<QList<NameCount>>>> done) {
  call<std::optional<QList<NameCount>>>(
      QStringLiteral("projects"),
      [category, context, limit] {
        Json j = Json::object();
        j["category"] = string(category);
        j["context"] = string(context);
        j["limit"] = limit;
        return j;
      },
      ctx, std::move(done));
}

void Core::fetchSuggestions(const QString& column, const QString& text, const QString& category, QObject* ctx,
                            Then<Expected<std::optional<QStringList>>> done) {
  call<std::optional<QStringList>>(
      QStringLiteral("suggestions"),
      [column, text, category] {
        Json j = Json::object();
        j["column"] = string(column);
        j["text"] = string(text);
        j["category"] = string(category);
        return j;
      },
      ctx, std::move(done));
}

void Core::fetchEvents(const QString& context, const QString& search, Date from, Date to, QObject* ctx,
                       Then<Expected<std::optional<QList<EventOccurrence>>>> done) {
  call<std::optional<QList<EventOccurrence>>>(
      QStringLiteral("events"),
      [context, search, from, to] {
        Json j = Json::object();
        j["context"] = string(context);
        j["search"] = string(search);
        j["from"] = date(from);
        j["to"] = date(to);
        return j;
      },
      ctx, std::move(done));
}

void Core::fetchMapTasks(const QString& context, const QString& search, const std::optional<GeoBox>& box, qint64 limit,
                         QObject* ctx, Then<Expected<std::optional<QList<TaskItem>>>> done) {
  call<std::optional<QList<TaskItem>>>(QStringLiteral("map.tasks"),
                                       [=] { return mapBody(context, search, box, limit); }, ctx, std::move(done));
}

void Core::fetchMapFiles(const QString& context, const QString& search, const std::optional<GeoBox>& box, qint64 limit,
                         QObject* ctx, Then<Expected<std::optional<QList<FileItem>>>> done) {
  call<std::optional<QList<FileItem>>>(QStringLiteral("map.files"),
                                       [=] { return mapBody(context, search, box, limit); }, ctx, std::move(done));
}

void Core::fetchTaskFiles(const QString& taskID, QObject* ctx, Then<Expected<std::optional<QList<FileItem>>>> done) {
  call<std::optional<QList<FileItem>>>(QStringLiteral("files.forTask"), [taskID] { return textBody(taskID); }, ctx,
                                       std::move(done));
}

void Core::listFiles(const FileQuery& query, QObject* ctx, Then<Expected<std::optional<FileListReply>>> done) {
  call<std::optional<FileListReply>>(QStringLiteral("files.list"), [query] { return toJson(query); }, ctx,
                                     std::move(done));
}

void Core::fileRendition(const QString& id, const QString& kind, QObject* ctx, Then<Expected<PathReply>> done) {
  call<PathReply>(QStringLiteral("file.rendition"), [id, kind] { return idKindBody(id, kind); }, ctx,
                  std::move(done));
}

void Core::fileStreamURL(const QString& id, QObject* ctx, Then<Expected<std::optional<TextMessage>>> done) {
  call<std::optional<TextMessage>>(QStringLiteral("file.streamURL"), [id] { return textBody(id); }, ctx,
                                   std::move(done));
}

void Core::fetchCalendarPassword(QObject* ctx, Then<Expected<TextMessage>> done) {
  call<TextMessage>(QStringLiteral("calendarPassword"), emptyBody, ctx, std::move(done));
}

void Core::fetchSyncProblems(QObject* ctx, Then<Expected<std::optional<QList<SyncProblem>>>> done) {
  call<std::optional<QList<SyncProblem>>>(QStringLiteral("problems"), emptyBody, ctx, std::move(done));
}

void Core::addTask(const QString& name, const Placement& placement, const TaskFields& fields, QObject* ctx,
                   Then<Expected<TaskAndAction>> done) {
  call<TaskAndAction>(
      QStringLiteral("task.add"),
      [name, placement, fields] {
        Json j = Json::object();
        j["name"] = string(name);
        j["placement"] = toJson(placement);
        j["fields"] = toJson(fields);
        return j;
      },
      ctx, std::move(done));
}

void Core::moveTasks(const QStringList& ids, const Placement& placement, bool keepContext, QObject* ctx,
                     Then<Expected<CoreAction>> done) {
  call<CoreAction>(QStringLiteral("tasks.move"),
                   [ids, placement, keepContext] { return idsPlacementBody(ids, placement, keepContext); }, ctx,
                   std::move(done));
}

void Core::rename(const QString& field, const std::optional<QString>& category, const QString& from, const QString& to,
                  const QString& context, QObject* ctx, Then<Expected<CoreAction>> done) {
  call<CoreAction>(
      QStringLiteral("rename"),
      [=] {
        Json j = Json::object();
        j["field"] = string(field);
        if (category) j["category"] = string(*category);
        j["from"] = string(from);
        j["to"] = string(to);
        j["context"] = string(context);
        return j;
      },
      ctx, std::move(done));
}

void Core::logOut(QObject* ctx, Then<Expected<void>> done) {
  callNoReply(QStringLiteral("logout"), emptyBody, ctx, std::move(done));
}

void Core::deleteAccount(QObject* ctx, Then<Expected<void>> done) {
  callNoReply(QStringLiteral("deleteAccount"), emptyBody, ctx, std::move(done));
}

void Core::importArchive(const QString& path, QObject* ctx, Then<Expected<void>> done) {
  callNoReply(QStringLiteral("import"), [path] { return textBody(path); }, ctx, std::move(done));
}

void Core::syncNow() { send(QStringLiteral("sync.now")); }
void Core::reportReconnected() { send(QStringLiteral("sync.reconnected")); }
void Core::retryUploads() { send(QStringLiteral("sync.retryUploads")); }
void Core::startLoginOver() { send(QStringLiteral("login.startOver")); }
void Core::sendLoginCode(const QString& email) {
  send(QStringLiteral("login.sendCode"), [email] { return textBody(email); });
}
void Core::verifyLoginCode(const QString& code) {
  send(QStringLiteral("login.verify"), [code] { return textBody(code); });
}

void Core::retryProblems(const std::optional<QList<SyncProblem>>& items) {
  send(QStringLiteral("problems.retry"), [items] {
    Json j = Json::object();
    if (items) {
      Json list = Json::array();
      for (const SyncProblem& p : *items) list.push_back(toJson(p));
      j["items"] = list;
    }
    return j;
  });
}

void Core::discardProblem(const SyncProblem& problem) {
  send(QStringLiteral("problems.discard"), [problem] { return toJson(problem); });
}

// --- Core: undo -------------------------------------------------------------------

void Core::registerUndo(const CoreAction& action, QUndoStack* undo) {
  if (action.id == 0 || undo == nullptr) return;
  undo->push(new CoreUndoCommand(this, action.name, PendingAction::resolved(action.id)));
}

std::shared_ptr<PendingAction> Core::performUndo(std::shared_ptr<PendingAction> action) {
  auto next = PendingAction::unresolved();
  QPointer<Core> self(this);
  // The request goes out from a job of its own, after the undo stack's call
  // has returned; it waits for the ID of the step before it.
  QTimer::singleShot(0, this, [self, action, next] {
    action->value([self, next](std::optional<qint64> id) {
      if (!self) return;
      if (!id) {
        next->resolve(std::nullopt);
        return;
      }
      const qint64 actionID = *id;
      self->call<CoreAction>(
          QStringLiteral("undo"),
          [actionID] {
            Json j = Json::object();
            j["id"] = actionID;
            return j;
          },
          self, [self, next](Expected<CoreAction> r) {
            if (r) {
              next->resolve(r->id != 0 ? std::optional<qint64>(r->id) : std::nullopt);
            } else {
              self->setProblem(r.error().description());
              next->resolve(std::nullopt);
            }
          });
    });
  });
  return next;
}

// --- CoreError --------------------------------------------------------------------

QString CoreError::description() const {
  if (kind == Kind::NotRunning) return QCoreApplication::translate("LinkError", "nimbrel is starting.");
  if (message.trimmed().isEmpty()) {
    // A refusal without words would be an empty alert.
    return QCoreApplication::translate("LinkError", "nimbrel couldn't complete that request.");
  }
  return message;
}

}  // namespace nimbrel::ui
