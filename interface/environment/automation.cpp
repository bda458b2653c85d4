/*
 * Carries out task requests against the core and answers with short task entities. Adding a task
 * first waits until the login is known, then fills gaps in the placement from the core's settings,
 * sends the task and reports either the added task or an error. The lookups trim oversized input
 * before it reaches the core, and the two list queries share one reply path. Answers come through
 * the callback, which can run before the call returns, as it does for a text that is too long.
 */
#include "environment/automation.h"

#include <QSet>

#include "records/shown_text.h"

namespace nimbrel::ui {

// The path is joined before shownText sees it, so it is cut as a whole. With no category and no
// project it is just the separator, " › ".
TaskEntity TaskEntity::from(const TaskItem& task) {
  return TaskEntity{task.id, shownText(task.name), shownText(task.category + QStringLiteral(" › ") + task.project)};
}

Automation::Automation(AppEnvironment* env, QObject* parent) : QObject(parent), env_(env) {}

// Whatever the outcome, done gets one of its two arguments set and the other empty. The size limit
// counts UTF-8 bytes of name and notes together, and reaching it is already too long.
void Automation::addTask(const QString& name, const QString& notes, const QString& category, const QString& project,
                         bool flagged, Then<Added> done) {
  // Nothing the core would keep: refused before it is copied any further.
  if (name.toUtf8().size() + notes.toUtf8().size() >= TaskItem::kMaxRecordBytes) {
    return done(std::nullopt, Error{Failure::Refused, tooLongText()});
  }
  // A program may start the app to add a task: the core's state, which
  // says who is logged in, is waited for rather than read as "logged out".
  env_->checkLoggedIn(this, [this, name, notes, category, project, flagged, done = std::move(done)](bool loggedIn) {
    if (!loggedIn) return done(std::nullopt, Error{Failure::NotLoggedIn, notLoggedInText()});
    Core* core = env_->core();
    // Read inside the callback: before the state is published these would still be the defaults.
    const CoreSettings& s = core->state().settings;
    Placement placement;
    // An empty context means that all are shown, which is no place for a new task, so the default
    // one is taken.
    placement.context = s.context.isEmpty() ? s.defaultContext : s.context;
    placement.category = category.trimmed().isEmpty() ? s.inboxCategory : category.trimmed();
    placement.project = project.trimmed().isEmpty() ? s.inboxTextProject : project.trimmed();
    placement.flagged = flagged;
    TaskFields fields;
    fields.notes = notes;
    // Without a current fix the three position fields stay unset and the task is sent all the
    // same.
    if (s.attachLocation && env_->location()) {
      if (std::optional<LocationFix> fix = env_->location()->currentFix()) {
        fields.latitude = fix->latitude;
        fields.longitude = fix->longitude;
        fields.altitude = fix->altitude;
      }
    }
    core->addTask(name, placement, fields, this, [core, name, done](Expected<TaskAndAction> r) {
      if (!r.ok()) {
        const QString text = r.error().description();
        core->setProblem(text);
        // A blank name gets the sentence made for it; any other refusal
        // says what really went wrong.
        if (name.trimmed().isEmpty()) return done(std::nullopt, Error{Failure::EmptyName, emptyNameText()});
        return done(std::nullopt, Error{Failure::Refused, text});
      }
      const TaskItem& t = r.value().task;
      const TaskEntity added = TaskEntity::from(t);
      // Worded from the core's reply, not from the arguments, so it names the project the task
      // really went to.
      done(Added{added, tr("Added %1 to %2.").arg(added.name, shownText(t.project))}, std::nullopt);
    });
  });
}

QString Automation::searchStart(const QString& text) {
  if (text.size() <= kMaxSearchChars) return text;
  qsizetype n = kMaxSearchChars;
  // A cut between the two halves of a surrogate pair would leave a broken character at the end, so
  // the text ends one unit earlier.
  if (text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

void Automation::openTask(const QString& id) { env_->setTaskToReveal(id); }

// Keeps the order of first appearance. The limit counts accepted IDs, so repeats, empty and
// overlong ones use up none of it.
void Automation::tasksByID(const QStringList& ids, Entities done) {
  QStringList asked;
  QSet<QString> seen;
  for (const QString& id : ids) {
    if (asked.size() >= kMaxIDs) break;
    if (id.isEmpty() || id.size() > kMaxIDChars || seen.contains(id)) continue;
    seen.insert(id);
    asked.append(id);
  }
  env_->core()->fetchTasks(asked, this, [done = std::move(done)](QList<TaskItem> tasks) {
    QList<TaskEntity> out;
    for (const TaskItem& t : tasks) out.append(TaskEntity::from(t));
    done(out);
  });
}

void Automation::tasksMatching(const QString& text, Entities done) {
  TaskQuery q;
  q.list = ListSpec{QStringLiteral("all"), std::nullopt, std::nullopt, std::nullopt};
  // Left unset for an empty text: the query then gives the 30 tasks updated last.
  if (!text.isEmpty()) q.search = searchStart(text);
  q.sort = QStringLiteral("updatedNewest");
  q.limit = 30;
  list(q, std::move(done));
}

void Automation::suggestedTasks(Entities done) {
  TaskQuery q;
  q.list = ListSpec{QStringLiteral("all"), std::nullopt, std::nullopt, std::nullopt};
  q.view = QStringLiteral("open");
  q.sort = QStringLiteral("updatedNewest");
  q.limit = 20;
  list(q, std::move(done));
}

void Automation::list(const TaskQuery& query, Entities done) {
  env_->core()->listTasks(query, this, [done = std::move(done)](Expected<std::optional<ListReply>> r) {
    QList<TaskEntity> out;
    // A refusal and a reply without a value both end as an empty list, which the caller can't tell
    // from no match.
    if (r.ok() && r.value()) {
      for (const TaskItem& t : r.value()->tasks) out.append(TaskEntity::from(t));
    }
    done(out);
  });
}

}  // namespace nimbrel::ui
