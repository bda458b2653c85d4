#include "sync_problems_presenter.h"

#include <QQmlEngine>

#include <algorithm>
#include <limits>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

SyncProblemsPresenter::SyncProblemsPresenter(QObject* parent) : QObject(parent) {}

void SyncProblemsPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (env_) disconnect(env_->core(), nullptr, this, nullptr);
  env_ = env;
  if (env_) {
    Core* core = env_->core();
    storageFull_ = core->state().sync.storageFull;
    connect(core, &Core::stateChanged, this, [this, core] {
      if (core->state().sync.storageFull != storageFull_) {
        storageFull_ = core->state().sync.storageFull;
        emit storageFullChanged();
      }
      if (core->state().revision != revision_) loadProblems();
    });
  }
  emit envChanged();
  emit storageFullChanged();
  loadProblems();
}

QString SyncProblemsPresenter::storageFull() const { return storageFull_.value_or(QString()); }

QString SyncProblemsPresenter::statusLine(const SyncProblem& p) {
  if (p.blocked) return tr("Refused: %1").arg(p.error);
  const int attempts = static_cast<int>(std::min<qint64>(p.attempts, std::numeric_limits<int>::max()));
  return tr("Failed %n time(s): %1", nullptr, attempts).arg(p.error);
}

QString SyncProblemsPresenter::symbol(const SyncProblem& p) {
  return p.table == QLatin1String("tasks") ? QStringLiteral("checklist") : QStringLiteral("doc");
}

QVariantList SyncProblemsPresenter::problemRows() const {
  QVariantList rows;
  for (const SyncProblem& p : problems_) {
    rows << QVariantMap{{QStringLiteral("id"), p.id},
                        {QStringLiteral("name"), shownText(p.name)},
                        {QStringLiteral("symbol"), symbol(p)},
                        {QStringLiteral("statusLine"), statusLine(p)},
                        {QStringLiteral("blocked"), p.blocked}};
  }
  return rows;
}

QString SyncProblemsPresenter::emptyText() const {
  if (!problems_.isEmpty()) return {};
  if (loadFailure_) return tr("Couldn't load the changes that haven't synced: %1").arg(*loadFailure_);
  if (storageFull_) return {};
  return tr("Everything is up to date.");
}

QString SyncProblemsPresenter::discardMessage() const {
  if (!discarding_) return {};
  // What the core does: the row goes back to its last synced copy, and a
  // row that never reached the server has none and is deleted.
  return tr("Your change to “%1” is thrown away for good: it goes back to the version last synced with the server, "
            "or, if it was never uploaded, it is deleted from this computer.")
      .arg(shownText(discarding_->name));
}

void SyncProblemsPresenter::loadProblems() {
  if (!env_) return;
  Core* core = env_->core();
  revision_ = core->state().revision;
  const Generation::Ticket ticket = loads_.next();
  core->fetchSyncProblems(this, [this, ticket](Expected<std::optional<QList<SyncProblem>>> r) {
    if (!loads_.isCurrent(ticket)) return;
    if (r) {
      // The core answers nothing at all when there is nothing to list.
      problems_ = r.value().value_or(QList<SyncProblem>());
      loadFailure_.reset();
    } else {
      problems_.clear();
      loadFailure_ = r.error().description();
    }
    emit problemsChanged();
  });
}

std::optional<SyncProblem> SyncProblemsPresenter::find(const QString& id) const {
  for (const SyncProblem& p : problems_) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

void SyncProblemsPresenter::retry(const QString& id) {
  if (!env_) return;
  if (std::optional<SyncProblem> p = find(id)) env_->core()->retryProblems(QList<SyncProblem>{*p});
}

void SyncProblemsPresenter::retryAll() {
  if (env_) env_->core()->retryProblems(std::nullopt);
}

void SyncProblemsPresenter::retryUploads() {
  if (env_) env_->core()->retryUploads();
}

void SyncProblemsPresenter::requestDiscard(const QString& id) {
  std::optional<SyncProblem> p = find(id);
  if (!p || p == discarding_) return;
  discarding_ = std::move(p);
  emit discardChanged();
}

void SyncProblemsPresenter::confirmDiscard() {
  if (!discarding_) return;
  if (env_) env_->core()->discardProblem(*discarding_);
  cancelDiscard();
}

void SyncProblemsPresenter::cancelDiscard() {
  if (!discarding_) return;
  discarding_.reset();
  emit discardChanged();
}

void SyncProblemsPresenter::classBegin() { installImageProviders(qmlEngine(this), nullptr); }

}  // namespace nimbrel::ui
