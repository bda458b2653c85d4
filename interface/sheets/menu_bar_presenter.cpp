/*
 * Keeps the tray's task list in step with the core. setEnv() connects the core's signals to
 * loadFlagged(), which notes the revision it loads for and takes a ticket from loads_. The answer
 * reaches setFlaggedTasks() only while its ticket is current, so a slow older answer cannot
 * replace a newer one.
 */
#include "menu_bar_presenter.h"

#include <QQmlEngine>
#include <QVariantMap>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

MenuBarPresenter::MenuBarPresenter(QObject* parent) : QObject(parent) {}

void MenuBarPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  // Must come before env_ changes, since the old core is reached through it.
  if (env_) disconnect(env_->core(), nullptr, this, nullptr);
  env_ = env;
  if (env_) {
    Core* core = env_->core();
    connect(core, &Core::loggedInChanged, this, [this] {
      emit loggedInChanged();
      loadFlagged();
    });
    connect(core, &Core::stateChanged, this, [this, core] {
      // The state can change without a new revision; only a different one is worth a query.
      if (core->state().revision != revision_) loadFlagged();
    });
  }
  emit envChanged();
  emit loggedInChanged();
  loadFlagged();
}

bool MenuBarPresenter::loggedIn() const { return env_ && env_->core()->isLoggedIn(); }

TaskQuery MenuBarPresenter::query() {
  TaskQuery q;
  q.list = ListSpec{QStringLiteral("flagged"), std::nullopt, std::nullopt, std::nullopt};
  q.view = QStringLiteral("open");
  q.sort = QStringLiteral("updatedNewest");
  q.limit = kLimit;
  return q;
}

void MenuBarPresenter::loadFlagged() {
  if (!env_) return;
  Core* core = env_->core();
  // Noted even when logged out, so later state changes at this revision do not come back here;
  // logging in loads through its own signal.
  revision_ = core->state().revision;
  // Logged out the list is not shown; it is kept until the next load.
  if (!core->isLoggedIn()) return;
  const Generation::Ticket ticket = loads_.next();
  core->listTasks(query(), this, [this, ticket](Expected<std::optional<ListReply>> r) {
    if (!loads_.isCurrent(ticket)) return;
    QVariantList tasks;
    // A failed or empty answer leaves tasks empty, which clears the list.
    if (r && r.value()) {
      for (const TaskItem& t : r.value()->tasks) {
        tasks << QVariantMap{{QStringLiteral("id"), t.id}, {QStringLiteral("name"), shownText(t.name)}};
      }
    }
    setFlaggedTasks(tasks);
  });
}

void MenuBarPresenter::setFlaggedTasks(const QVariantList& tasks) {
  if (tasks == flagged_) return;
  flagged_ = tasks;
  emit flaggedChanged();
}

void MenuBarPresenter::openTask(const QString& id) {
  // Setting it brings a main window up, which reveals the task.
  if (env_ && !id.isEmpty()) env_->setTaskToReveal(id);
}

void MenuBarPresenter::classBegin() { installImageProviders(qmlEngine(this), nullptr); }

}  // namespace nimbrel::ui
