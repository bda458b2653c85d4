#include "quick_add_presenter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QTimer>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

#include <algorithm>

namespace nimbrel::ui {

// One accepted submit: what was typed, and how far it has come.
struct QuickAddPresenter::Submit {
  QString raw;
  bool flag = false;
  bool closed = false;  // its window closed after it
  bool failed = false;
};

QuickAddPresenter::QuickAddPresenter(QObject* parent) : QObject(parent) {
  schedule_ = [](int ms, QObject* ctx, std::function<void()> step) { QTimer::singleShot(ms, ctx, std::move(step)); };
}

void QuickAddPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (env_) disconnect(env_->core(), nullptr, this, nullptr);
  env_ = env;
  if (env_) connect(env_->core(), &Core::loggedInChanged, this, &QuickAddPresenter::statusChanged);
  emit envChanged();
  emit statusChanged();
}

void QuickAddPresenter::setClosesAfterAdd(bool on) {
  if (on == closesAfterAdd_) return;
  closesAfterAdd_ = on;
  emit closesAfterAddChanged();
}

void QuickAddPresenter::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
}

void QuickAddPresenter::editShown(const QString& edited) { setText(shown_.edit(text_, edited)); }

int QuickAddPresenter::pasteFromClipboard(int from, int to) {
  return paste(from, to, QGuiApplication::clipboard()->text());
}

int QuickAddPresenter::paste(int from, int to, const QString& pasted) {
  if (pasted.isEmpty()) return -1;
  // Within what the field shows whole, the field's own paste (its undo
  // included) costs nothing more.
  const qsizetype start = std::clamp<qsizetype>(std::min(from, to), 0, shown_.shownEnd(text_));
  ShownPart after = shown_;
  const QString value = after.paste(text_, from, to, pasted);
  if (after.showsWhole(value)) return -1;
  shown_ = after;
  setText(value);
  return static_cast<int>(std::min(start + pasted.size(), shown_.shownEnd(text_)));
}

void QuickAddPresenter::setFlagged(bool on) {
  if (on == flagged_) return;
  flagged_ = on;
  emit flaggedChanged();
}

bool QuickAddPresenter::loggedIn() const { return env_ && env_->core()->isLoggedIn(); }

QString QuickAddPresenter::statusLine() const {
  if (failure_) return *failure_;
  if (confirmation_) return *confirmation_;
  if (!loggedIn()) return tr("Log in to nimbrel to add tasks.");
  return {};
}

QString QuickAddPresenter::confirmationFor(const QString& name, const QString& project) {
  // Both values in one pass: a name holding "%2" stays as typed.
  return tr("Added “%1” to %2.").arg(nimbrel::ui::shownText(name), project);
}

void QuickAddPresenter::setConfirmation(std::optional<QString> text) {
  if (text == confirmation_) return;
  confirmation_ = std::move(text);
  emit statusChanged();
}

void QuickAddPresenter::setFailure(std::optional<QString> text) {
  if (text == failure_) return;
  failure_ = std::move(text);
  emit statusChanged();
}

void QuickAddPresenter::submit() {
  if (!loggedIn()) return;
  if (text_.trimmed().isEmpty()) return;
  auto submit = std::make_shared<Submit>();
  submit->raw = text_;
  submit->flag = flagged_;
  // Ready for the next line at once.
  setText(QString());
  setFlagged(false);
  setFailure(std::nullopt);
  addToInbox(submit);
  if (closesAfterAdd_) finishAfterDelay(submit);
}

void QuickAddPresenter::addToInbox(const std::shared_ptr<Submit>& submit) {
  Core* core = env_->core();
  const QString raw = submit->raw;
  core->call<std::optional<TaskAndAction>>(
      QStringLiteral("intake.text"),
      [raw] {
        Json body = Json::object();
        body["text"] = json::string(raw);
        return body;
      },
      this, [this, core, submit](Expected<std::optional<TaskAndAction>> r) {
        if (!r) {
          failed(submit, r.error().description());
          return;
        }
        if (!r.value()) {
          failed(submit, tr("nimbrel added nothing."));
          return;
        }
        const TaskItem task = r.value()->task;
        const QString line = confirmationFor(task.name, task.project);
        if (!submit->flag) {
          setConfirmation(line);
          return;
        }
        // No undo step for the flag: the add itself has none either. A
        // failure of the flag goes to the app's alert; the task stays added.
        QPointer<QuickAddPresenter> self(this);
        core->setFlagged({task.id}, true, nullptr, [self, line](bool) {
          if (self) self->setConfirmation(line);
        });
      });
}

void QuickAddPresenter::finishAfterDelay(const std::shared_ptr<Submit>& submit) {
  schedule_(kCloseDelayMs, this, [this, submit] {
    // A failure already shown keeps the window open with the text put back.
    if (submit->failed) return;
    submit->closed = true;
    emit done();
    setConfirmation(std::nullopt);
  });
}

void QuickAddPresenter::failed(const std::shared_ptr<Submit>& submit, const QString& why) {
  submit->failed = true;
  // Whatever was typed since comes after the line put back.
  setText(text_.isEmpty() ? submit->raw : submit->raw + u'\n' + text_);
  if (submit->flag) setFlagged(true);
  setFailure(tr("Couldn't add this to the Inbox: %1").arg(why));
  if (submit->closed) emit reopenWanted();
}

void QuickAddPresenter::cancel() {
  if (closesAfterAdd_) emit done();
}

void QuickAddPresenter::windowOpened() {
  setConfirmation(std::nullopt);
  if (failure_ && !text_.isEmpty()) return;
  setFailure(std::nullopt);
  setText(QString());
  setFlagged(false);
}

void QuickAddPresenter::classBegin() { installImageProviders(qmlEngine(this), nullptr); }

}  // namespace nimbrel::ui
