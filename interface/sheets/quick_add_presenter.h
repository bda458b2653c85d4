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
// The field shows at most kShownChars of the text (records/shown_part.h): a
// long text pasted there (a task's name of a few hundred kilobytes) would
// take seconds to lay out in a field that wraps. The field shows its start
// and says so, edits that start, and the whole text is what is added. A
// paste that the field could not show whole is taken here (pasteFromClipboard),
// so the field never lays out the rest.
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
#include "records/shown_part.h"

namespace nimbrel::ui {

class QuickAddPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool closesAfterAdd READ closesAfterAdd WRITE setClosesAfterAdd NOTIFY closesAfterAddChanged)
  // The whole text; the field shows shownText and says textNote under it
  // while that is only its start.
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString shownText READ shownText NOTIFY textChanged)
  Q_PROPERTY(QString textNote READ textNote NOTIFY textChanged)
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
  // The most of the text the field lays out: far more than a line dropped
  // into the inbox, and laid out within a frame (records/shown_text.h's run
  // bound applies too).
  static constexpr qsizetype kShownChars = 2000;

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
  QString shownText() const { return shown_.shown(text_); }
  QString textNote() const { return shown_.note(text_); }
  bool flagged() const { return flagged_; }
  void setFlagged(bool on);

  bool loggedIn() const;
  QString statusLine() const;
  bool statusIsFailure() const { return failure_.has_value(); }
  std::optional<QString> confirmation() const { return confirmation_; }

  // "Added “<name>” to <project>."
  static QString confirmationFor(const QString& name, const QString& project);

  // The field's text became edited: the part it shows.
  Q_INVOKABLE void editShown(const QString& edited);
  // Paste in the field, over what it shows from `from` to `to` (its
  // selection, or the cursor twice). When the field would not show the
  // result whole, the clipboard's text goes into the text here and the
  // field's new cursor position is returned; otherwise -1, and the field
  // pastes as usual.
  Q_INVOKABLE int pasteFromClipboard(int from, int to);
  // The same with the pasted text given.
  int paste(int from, int to, const QString& pasted);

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
  mutable ShownPart shown_{kShownChars};
  bool flagged_ = false;
  std::optional<QString> confirmation_;
  std::optional<QString> failure_;
  Schedule schedule_;
};

}  // namespace nimbrel::ui
