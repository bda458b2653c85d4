// QuickAddPresenter: the quick-add field, shared by the quick-add window and
// the tray's panel. A line typed there goes to the core with "intake.text"
// (the raw text; the core decides what it becomes), the new task is flagged
// with a second request when the flag toggle was on, and a line under the
// field confirms where it landed.
//
// Submitting empties the field and turns the flag off at once, so the next
// line can be typed while the core answers. In the window (`closesAfterAdd`)
// each accepted submit also asks to close 0.6 s later, whether or not the
// core has answered.
//
// Typed text is never lost: when the intake fails (or the core answers no
// task), the text and its flag are put back into the field and the failure
// is shown under it. A failure that comes before the 0.6 s are up keeps the
// window open; one that comes after the window has closed asks for it back
// (`reopenWanted`).
//
// Main thread only.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "environment/app_environment.h"

namespace nimbrel::ui {

class QuickAddPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool closesAfterAdd READ closesAfterAdd WRITE setClosesAfterAdd NOTIFY closesAfterAddChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool flagged READ flagged WRITE setFlagged NOTIFY flaggedChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY statusChanged)
  // The line under the field: a failure, else the confirmation, else the
  // log-in prompt while logged out; empty when there is nothing to say.
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusChanged)
  Q_PROPERTY(bool statusIsFailure READ statusIsFailure NOTIFY statusChanged)

 public:
  // How a delayed step is run: after ms milliseconds, unless ctx is gone.
  using Schedule = std::function<void(int ms, QObject* ctx, std::function<void()> step)>;
  static constexpr int kCloseDelayMs = 600;

  explicit QuickAddPresenter(QObject* parent = nullptr);

  // Its symbols come from the image providers, which the first view made
  // in an engine installs (a window may open before any main window).
  void classBegin() override;
  void componentComplete() override {}

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  bool closesAfterAdd() const { return closesAfterAdd_; }
  void setClosesAfterAdd(bool on);
  QString text() const { return text_; }
  void setText(const QString& text);
  bool flagged() const { return flagged_; }
  void setFlagged(bool on);

  bool loggedIn() const;
  QString statusLine() const;
  bool statusIsFailure() const { return failure_.has_value(); }
  std::optional<QString> confirmation() const { return confirmation_; }

  // "Added “<name>” to <project>."
  static QString confirmationFor(const QString& name, const QString& project);

  // Return in the field.
  Q_INVOKABLE void submit();
  // Escape: closes the window; nothing in the tray's panel.
  Q_INVOKABLE void cancel();
  // The window opens afresh: an empty field, the flag off, no confirmation;
  // a text put back after a failure stays, with its failure.
  Q_INVOKABLE void windowOpened();

  // For tests: how the close after an add is delayed.
  void setSchedule(Schedule schedule) { schedule_ = std::move(schedule); }

 signals:
  void envChanged();
  void closesAfterAddChanged();
  void textChanged();
  void flaggedChanged();
  void statusChanged();
  // Close the window (0.6 s after an add, or Escape).
  void done();
  // An add failed after its window closed: show the window again, with the
  // text put back.
  void reopenWanted();

 private:
  struct Submit;
  void addToInbox(const std::shared_ptr<Submit>& submit);
  void finishAfterDelay(const std::shared_ptr<Submit>& submit);
  void failed(const std::shared_ptr<Submit>& submit, const QString& why);
  void setConfirmation(std::optional<QString> text);
  void setFailure(std::optional<QString> text);

  QPointer<AppEnvironment> env_;
  bool closesAfterAdd_ = false;
  QString text_;
  bool flagged_ = false;
  std::optional<QString> confirmation_;
  std::optional<QString> failure_;
  Schedule schedule_;
};

}  // namespace nimbrel::ui
