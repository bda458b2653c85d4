// SyncStatusPresenter: the sync-status button's label, help text and click,
// from the state the core publishes (problems, pending changes, the sync
// status). The label is the first row that matches:
//
//   1 storage full or problems > 0   "Sync problems"   exclamationmark.icloud   orange
//   2 syncing, uploadPercent >= 0    determinate progress at uploadPercent
//   3 syncing                        indeterminate progress
//   4 offline                        "Offline"         wifi.slash
//   5 failed                         "Sync problem"    exclamationmark.arrow.triangle.2.circlepath   orange
//   6 other, pending > 0             "Sync"            arrow.triangle.2.circlepath.circle
//   7 other                          "Sync"            checkmark.icloud
//
// A click opens the problems popover when the button needs attention (row
// 1), else sends "sync.now". The texts follow every published state; the
// relative time of the last sync is read when the state changes (or
// refresh() is called). Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "records/dates.h"
#include "records/state.h"

namespace nimbrel::ui {

class Core;

// lastSynced written relative to now in words ("5 minutes ago",
// "yesterday", "now") in the locale named by an ICU locale ID ("en_GB").
QString relativeTime(Date lastSynced, Date now, const QString& locale);

class SyncStatusPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::Core* core READ core WRITE setCore NOTIFY coreChanged)
  Q_PROPERTY(Label label READ label NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)    // empty for the progress rows
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)  // the label's symbol; empty for the progress rows
  // The label at rest ("Sync" and its symbol): the progress rows keep its
  // room, so that what stands beside the button does not move.
  Q_PROPERTY(QString restingTitle READ restingTitle CONSTANT)
  Q_PROPERTY(QString restingSymbol READ restingSymbol CONSTANT)
  Q_PROPERTY(bool orange READ orange NOTIFY changed)
  Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
  Q_PROPERTY(bool determinate READ determinate NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
  Q_PROPERTY(bool needsAttention READ needsAttention NOTIFY changed)
  Q_PROPERTY(bool showProblems READ showProblems WRITE setShowProblems NOTIFY showProblemsChanged)

 public:
  enum class Label { Problems, Uploading, Syncing, Offline, Failed, Pending, Synced };
  Q_ENUM(Label)

  explicit SyncStatusPresenter(QObject* parent = nullptr);

  Core* core() const { return core_; }
  void setCore(Core* core);

  // The label and help text of a state (what the properties show).
  static Label labelFor(const CoreState& s);
  static QString titleFor(Label label);
  static QString symbolFor(Label label);
  static QString helpTextFor(const CoreState& s, Date now, const QString& locale);

  Label label() const { return label_; }
  QString title() const { return titleFor(label_); }
  QString symbol() const { return symbolFor(label_); }
  static QString restingTitle() { return titleFor(Label::Synced); }
  static QString restingSymbol() { return symbolFor(Label::Synced); }
  bool orange() const { return label_ == Label::Problems || label_ == Label::Failed; }
  bool showsProgress() const { return label_ == Label::Uploading || label_ == Label::Syncing; }
  bool determinate() const { return label_ == Label::Uploading; }
  double progress() const { return progress_; }
  QString helpText() const { return helpText_; }
  bool needsAttention() const { return label_ == Label::Problems; }
  bool showProblems() const { return showProblems_; }
  void setShowProblems(bool on);

  // The button was clicked.
  Q_INVOKABLE void click();
  // Reads the state (and the time) again.
  Q_INVOKABLE void refresh();

  // For tests: the clock and the locale of the relative time.
  void setClock(std::function<Date()> now) { now_ = std::move(now); }
  void setLocale(QString locale) { locale_ = std::move(locale); }

 signals:
  void coreChanged();
  void changed();
  void showProblemsChanged();

 private:
  QPointer<Core> core_;
  Label label_ = Label::Synced;
  double progress_ = 0;
  QString helpText_;
  bool showProblems_ = false;
  std::function<Date()> now_;
  QString locale_;
};

}  // namespace nimbrel::ui
