// LoginPresenter: the sign-in by e-mailed code, in two steps (address, then
// code). The core does every step and publishes the account state; this
// keeps only what is being typed and whether the account-switch confirmation
// shows, and sends "login.sendCode", "login.verify" and "login.startOver".
//
// The one decision of its own: before a sign-in would discard another
// account's changes that have not synced yet, the user confirms.
//
// A code is filtered to its first six digits as it is typed or pasted, and
// the sixth digit starts the verification, once: putting the filtered text
// back into the field is no new change, and "Log In" or Return do nothing
// more until the code is answered or changed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/core.h"

namespace nimbrel::ui {

class LoginPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::Core* core READ core WRITE setCore NOTIFY coreChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool confirmingSwitch READ confirmingSwitch NOTIFY confirmingSwitchChanged)
  Q_PROPERTY(int focusRequest READ focusRequest NOTIFY focusRequestChanged)
  // Derived from the account state and the fields.
  Q_PROPERTY(bool showsCodeStep READ showsCodeStep NOTIFY viewChanged)
  Q_PROPERTY(QString codePrompt READ codePrompt NOTIFY viewChanged)
  Q_PROPERTY(bool working READ working NOTIFY viewChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY viewChanged)
  Q_PROPERTY(QString error READ error NOTIFY viewChanged)
  // The error says the keyring holding the session stayed locked: "Try
  // Again" asks it again.
  Q_PROPERTY(bool keyringLocked READ keyringLocked NOTIFY viewChanged)
  Q_PROPERTY(bool canSendCode READ canSendCode NOTIFY viewChanged)
  Q_PROPERTY(bool canLogIn READ canLogIn NOTIFY viewChanged)
  Q_PROPERTY(QString switchMessage READ switchMessage NOTIFY viewChanged)
  Q_PROPERTY(bool canUseOtherAccount READ canUseOtherAccount NOTIFY viewChanged)
  Q_PROPERTY(QString useOtherAccountTitle READ useOtherAccountTitle NOTIFY viewChanged)

 public:
  explicit LoginPresenter(QObject* parent = nullptr);

  Core* core() const { return core_; }
  void setCore(Core* core);

  QString email() const { return email_; }
  void setEmail(const QString& email);
  QString code() const { return code_; }
  // The code field's new text: kept to its first six digits; six start the verification.
  void setCode(const QString& text);
  bool confirmingSwitch() const { return confirmingSwitch_; }
  int focusRequest() const { return focusRequest_; }

  bool showsCodeStep() const;
  QString codePrompt() const;
  bool working() const;
  bool hasError() const;
  QString error() const;
  bool keyringLocked() const { return view_.keyringLocked; }
  bool canSendCode() const;
  bool canLogIn() const;
  QString switchMessage() const;
  bool canUseOtherAccount() const { return otherAccountPending().has_value(); }
  QString useOtherAccountTitle() const;

  // The view appeared: focus its field, and fill an empty address with the
  // last signed-in one.
  Q_INVOKABLE void appeared();
  // Return in the address field or "Email Me a Code".
  Q_INVOKABLE void submitEmail();
  // "Log In", Return in the code field, or the sixth digit.
  Q_INVOKABLE void verify();
  // "Use a different email".
  Q_INVOKABLE void startOver();
  // "Resend code": to the address the code went to.
  Q_INVOKABLE void resendCode();
  // "Try Again" under the locked keyring's notice: the keyring is asked
  // again, and shows its unlock prompt; nothing while work is under way.
  Q_INVOKABLE void tryKeyringAgain();
  // The confirmation's actions.
  Q_INVOKABLE void confirmDiscard();
  Q_INVOKABLE void confirmUseOther();
  Q_INVOKABLE void cancelSwitch();

 signals:
  void coreChanged();
  void emailChanged();
  void codeChanged();
  void confirmingSwitchChanged();
  void focusRequestChanged();
  void viewChanged();

 private:
  struct OtherAccount {
    QString account;
    qint64 count = 0;
  };
  struct View {
    bool showsCodeStep = false;
    QString codeEmail;
    bool working = false;
    std::optional<QString> error;
    bool keyringLocked = false;
    bool canSendCode = false;
    bool canLogIn = false;
    std::optional<OtherAccount> other;
    bool operator==(const View& o) const {
      return showsCodeStep == o.showsCodeStep && codeEmail == o.codeEmail && working == o.working &&
             error == o.error && keyringLocked == o.keyringLocked && canSendCode == o.canSendCode && canLogIn == o.canLogIn &&
             other.has_value() == o.other.has_value() &&
             (!other || (other->account == o.other->account && other->count == o.other->count));
    }
  };

  View computeView() const;
  void refresh();
  void onState();
  std::optional<OtherAccount> otherAccountPending() const;
  void setConfirmingSwitch(bool on);
  void requestFocus();
  const AuthState& auth() const;

  QPointer<Core> core_;
  QString email_;
  QString code_;
  bool confirmingSwitch_ = false;
  int focusRequest_ = 0;
  View view_;
  std::optional<QString> lastError_;
  bool lastShowedCodeStep_ = false;
  // The code in the field was sent and has had no answer yet.
  bool submitted_ = false;
};

}  // namespace nimbrel::ui
