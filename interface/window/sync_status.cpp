#include "sync_status.h"

#include <QCoreApplication>
#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "client/core.h"

namespace nimbrel::ui {

namespace {

// A count of changes as the plural forms of a text take it.
int count(qint64 n) { return static_cast<int>(std::clamp<qint64>(n, 0, std::numeric_limits<int>::max())); }

// The locale of the interface as ICU names it ("C" reads as English).
QString systemLocale() {
  const QString name = QLocale().name();
  return name == QLatin1String("C") ? QStringLiteral("en") : name;
}

}  // namespace

QString relativeTime(Date lastSynced, Date now, const QString& locale) {
  // The largest whole unit of the time between the two, as a person reads
  // it: seconds, minutes, hours, days, weeks, months, years.
  const double seconds = (now.msecs() - lastSynced.msecs()) / 1000.0;
  const double a = std::fabs(seconds);
  struct Step {
    double size;
    URelativeDateTimeUnit unit;
  };
  static constexpr Step kSteps[] = {
      {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
      {86400, UDAT_REL_UNIT_DAY},         {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
      {1, UDAT_REL_UNIT_SECOND}};
  Step step = kSteps[6];
  for (const Step& s : kSteps) {
    if (a >= s.size) {
      step = s;
      break;
    }
  }
  const double count = std::trunc(a / step.size);
  const double offset = seconds >= 0 ? -count : count;

  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.toUtf8().constData());
  icu::RelativeDateTimeFormatter fmt(loc, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  // The named form where the language has one ("yesterday", "now").
  fmt.format(offset, step.unit, out, status);
  if (U_FAILURE(status)) return {};
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

SyncStatusPresenter::SyncStatusPresenter(QObject* parent) : QObject(parent) {
  now_ = [] { return Date::now(); };
  refresh();
}

void SyncStatusPresenter::setCore(Core* core) {
  if (core == core_) return;
  if (core_) disconnect(core_, nullptr, this, nullptr);
  core_ = core;
  if (core_) connect(core_, &Core::stateChanged, this, &SyncStatusPresenter::refresh);
  emit coreChanged();
  refresh();
}

SyncStatusPresenter::Label SyncStatusPresenter::labelFor(const CoreState& s) {
  const SyncStatus& sync = s.sync;
  if (sync.storageFull || s.problems > 0) return Label::Problems;
  if (sync.state == QLatin1String("syncing")) return sync.uploadPercent >= 0 ? Label::Uploading : Label::Syncing;
  if (sync.state == QLatin1String("offline")) return Label::Offline;
  if (sync.state == QLatin1String("failed")) return Label::Failed;
  return s.pending > 0 ? Label::Pending : Label::Synced;
}

QString SyncStatusPresenter::titleFor(Label label) {
  switch (label) {
    case Label::Problems: return tr("Sync problems");
    case Label::Offline: return tr("Offline");
    case Label::Failed: return tr("Sync problem");
    case Label::Pending:
    case Label::Synced: return tr("Sync");
    case Label::Uploading:
    case Label::Syncing: return {};
  }
  return {};
}

QString SyncStatusPresenter::symbolFor(Label label) {
  switch (label) {
    case Label::Problems: return QStringLiteral("exclamationmark.icloud");
    case Label::Offline: return QStringLiteral("wifi.slash");
    case Label::Failed: return QStringLiteral("exclamationmark.arrow.triangle.2.circlepath");
    case Label::Pending: return QStringLiteral("arrow.triangle.2.circlepath.circle");
    case Label::Synced: return QStringLiteral("checkmark.icloud");
    case Label::Uploading:
    case Label::Syncing: return {};
  }
  return {};
}

QString SyncStatusPresenter::helpTextFor(const CoreState& s, Date now, const QString& locale) {
  const SyncStatus& sync = s.sync;
  QStringList lines;
  if (sync.storageFull) lines << *sync.storageFull;
  if (s.problems >= 1) lines << tr("%n change(s) couldn't sync. Click to see them.", nullptr, count(s.problems));
  if (sync.state == QLatin1String("syncing")) {
    lines << (sync.uploading ? tr("Uploading %1…").arg(*sync.uploading) : tr("Syncing…"));
  } else if (sync.state == QLatin1String("offline")) {
    lines << tr("Offline. Changes are saved and will sync when you reconnect.");
  } else if (sync.state == QLatin1String("failed")) {
    lines << tr("Last sync had a problem: %1").arg(sync.message.value_or(QString()));
  } else if (sync.lastSyncedAt > 0) {
    lines << tr("Synced %1").arg(relativeTime(Date::fromSecs(sync.lastSyncedAt), now, locale));
  } else {
    lines << tr("Not synced yet");
  }
  if (s.pending >= 1) lines << tr("%n change(s) waiting to upload", nullptr, count(s.pending));
  if (s.problems == 0) lines << tr("Click to sync now (Ctrl+R)");
  return lines.join(u'\n');
}

void SyncStatusPresenter::refresh() {
  const CoreState s = core_ ? core_->state() : CoreState();
  const Label label = labelFor(s);
  const double progress = label == Label::Uploading ? std::clamp(s.sync.uploadPercent, 0.0, 1.0) : 0.0;
  const QString help = helpTextFor(s, now_(), locale_.isEmpty() ? systemLocale() : locale_);
  if (label == label_ && progress == progress_ && help == helpText_) return;
  label_ = label;
  progress_ = progress;
  helpText_ = help;
  emit changed();
}

void SyncStatusPresenter::setShowProblems(bool on) {
  if (on == showProblems_) return;
  showProblems_ = on;
  emit showProblemsChanged();
}

void SyncStatusPresenter::click() {
  // Decided on what the button shows now.
  if (needsAttention()) {
    setShowProblems(true);
  } else if (core_) {
    core_->syncNow();
  }
}

}  // namespace nimbrel::ui
