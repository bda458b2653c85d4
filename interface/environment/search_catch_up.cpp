#include "environment/search_catch_up.h"

#include <QSettings>
#include <QStandardPaths>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

const char* const kWatermarkKey = "search/watermark";
const char* const kIndexKey = "search/index";

class RealQuietTimer : public QuietTimer {
 public:
  RealQuietTimer() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto fn = std::exchange(fn_, nullptr)) fn();
    });
  }
  void start(std::chrono::milliseconds after, std::function<void()> fn) override {
    fn_ = std::move(fn);
    timer_.start(after);
  }
  void stop() override {
    timer_.stop();
    fn_ = nullptr;
  }

 private:
  QTimer timer_;
  std::function<void()> fn_;
};

}  // namespace

// --- watermark ----------------------------------------------------------------

SettingsWatermark::SettingsWatermark(QString settingsFile, QString indexPath)
    : file_(std::move(settingsFile)), index_(std::move(indexPath)) {}

QString SettingsWatermark::defaultSettingsFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/nimbrel/nimbrel.conf");
}

// The file is read and written only when QSettings can do so without
// waiting (usableSettingsFile): without it, the next catch-up is a whole one.
std::optional<double> SettingsWatermark::read() const {
  if (!usableSettingsFile(file_)) return std::nullopt;
  QSettings s(file_, QSettings::IniFormat);
  if (s.value(QLatin1String(kIndexKey)).toString() != index_) return std::nullopt;
  bool ok = false;
  const double v = s.value(QLatin1String(kWatermarkKey)).toDouble(&ok);
  if (!ok) return std::nullopt;
  return v;
}

void SettingsWatermark::write(double value) {
  if (!usableSettingsFile(file_)) return;
  QSettings s(file_, QSettings::IniFormat);
  s.setValue(QLatin1String(kIndexKey), index_);
  s.setValue(QLatin1String(kWatermarkKey), value);
}

void SettingsWatermark::remove() {
  if (!usableSettingsFile(file_)) return;
  QSettings s(file_, QSettings::IniFormat);
  s.remove(QLatin1String(kWatermarkKey));
  s.remove(QLatin1String(kIndexKey));
}

// --- catch-up -----------------------------------------------------------------

std::unique_ptr<SearchCatchUp> SearchCatchUp::forCacheFolder(Core* core, const QString& cacheDir) {
  const QString path = cacheDir + QLatin1Char('/') + QLatin1String(searchindex::kFileName);
  return std::make_unique<SearchCatchUp>(core, std::make_unique<LocalTaskIndexer>(path),
                                         std::make_unique<SettingsWatermark>(SettingsWatermark::defaultSettingsFile(), path));
}

SearchCatchUp::SearchCatchUp(Core* core, std::unique_ptr<TaskIndexer> indexer, std::unique_ptr<Watermark> watermark,
                             std::unique_ptr<QuietTimer> timer, QObject* parent)
    : QObject(parent),
      core_(core),
      indexer_(std::move(indexer)),
      watermark_(std::move(watermark)),
      timer_(timer ? std::move(timer) : std::make_unique<RealQuietTimer>()) {}

SearchCatchUp::~SearchCatchUp() { timer_->stop(); }

bool SearchCatchUp::applies() const {
  const CoreState& s = core_->state();
  return s.ready && s.auth.loggedIn && !s.demo && s.settings.indexInSpotlight;
}

void SearchCatchUp::cancel() {
  ++run_;
  timer_->stop();
  running_ = false;
  fetching_ = false;
  writing_ = 0;
  putOff_.reset();
  last_ = false;
}

void SearchCatchUp::restartIndexing() {
  // A run under way when indexing stops applying (switched off, logged out,
  // a demo) is cancelled too: it would index tasks nobody asked to find.
  cancel();
  if (!applies()) return;
  running_ = true;
  const quint64 run = run_;
  timer_->start(kQuietPeriod, [this, run] { begin(run); });
}

void SearchCatchUp::resetCursor() {
  cancel();
  watermark_->remove();
}

void SearchCatchUp::deleteAll() {
  cancel();
  indexer_->deleteAll();
}

void SearchCatchUp::begin(quint64 run) {
  if (run != run_) return;
  // An index made anew holds nothing, whatever the cursor says.
  if (indexer_->takeMadeAnew()) watermark_->remove();
  fetch(run, watermark_->read().value_or(0));
}

void SearchCatchUp::fetch(quint64 run, double since) {
  fetching_ = true;
  core_->fetchChanges(since, kPage, this, [this, run, since](Expected<std::optional<ChangesReply>> reply) {
    onPage(run, since, std::move(reply));
  });
}

void SearchCatchUp::onPage(quint64 run, double since, Expected<std::optional<ChangesReply>> reply) {
  if (run != run_) return;  // (C1)
  fetching_ = false;
  // A failed or empty reply is the last page; the next state change tries
  // again from the watermark.
  if (!reply.ok() || !reply.value() || reply.value()->tasks.isEmpty()) {
    last_ = true;
    return endWhenDone();
  }
  const ChangesReply& page = *reply.value();
  const double next = page.next;
  ++writing_;
  indexer_->indexTasks(page.tasks, this,
                       [this, run, next](bool ok, const QString& error) { onWritten(run, next, ok, error); });
  // Only an empty page is the last: the core also ends a page before the
  // limit once it holds 8 MiB of tasks (large notes), and the tasks after
  // it come with the next one. A cursor that does not move would ask for
  // the same page forever.
  if (!(next > since)) {
    last_ = true;
  } else if (writing_ < kPagesAhead) {
    fetch(run, next);
  } else {
    putOff_ = next;
  }
}

void SearchCatchUp::onWritten(quint64 run, double next, bool ok, const QString& error) {
  if (!ok) qCWarning(lcSearch, "Index failed: %s", qUtf8Printable(error));
  if (run != run_) return;  // (C1)
  if (!ok) {
    // (C2): the watermark stays before this page, which comes again next
    // time; pages after it must not move the watermark past it.
    cancel();
    emit runEnded();
    return;
  }
  --writing_;
  watermark_->write(next);
  if (putOff_) return fetch(run, *std::exchange(putOff_, std::nullopt));
  endWhenDone();
}

void SearchCatchUp::endWhenDone() {
  if (!last_ || fetching_ || writing_ > 0) return;
  running_ = false;
  last_ = false;
  emit runEnded();
}

}  // namespace nimbrel::ui
