/*
 * Turns the core's account state and the typed address and code into one View value, which most
 * getters read. Typed text comes in through setEmail() and setCode(), account changes through
 * onState(), and each ends in refresh(), which signals only when the view differs. Requests go out
 * to the core, and their outcome comes back as a later state change. lastError_ and
 * lastShowedCodeStep_ hold the previous state, so that onState() can tell news from repetition.
 */
#include "login_presenter.h"

#include <algorithm>
#include <limits>

namespace nimbrel::ui {

namespace {

constexpr int kCodeLength = 6;

// The characters that are numbers in the Unicode sense, in order, at most six.
QString codeDigits(const QString& text) {
  // "12a3-4567" gives "123456": other characters are skipped, and reading stops at six.
  QString out;
  for (QChar c : text) {
    if (out.size() == kCodeLength) break;
    if (c.isNumber()) out.append(c);
  }
  return out;
}

}  // namespace

LoginPresenter::LoginPresenter(QObject* parent) : QObject(parent) {}

void LoginPresenter::setCore(Core* core) {
  if (core == core_) return;
  if (core_) disconnect(core_, nullptr, this, nullptr);
  core_ = core;
  if (core_) connect(core_, &Core::stateChanged, this, &LoginPresenter::onState);
  emit coreChanged();
  // What the new core already shows counts as seen, so the next onState() does not clear the code
  // or ask for the focus because of it.
  lastError_ = auth().error;
  lastShowedCodeStep_ = computeView().showsCodeStep;
  refresh();
}

const AuthState& LoginPresenter::auth() const {
  static const AuthState kLoggedOut;
  return core_ ? core_->state().auth : kLoggedOut;
}

std::optional<LoginPresenter::OtherAccount> LoginPresenter::otherAccountPending() const {
  if (!core_) return std::nullopt;
  const CoreState& s = core_->state();
  if (!s.dataAccount || s.pending <= 0) return std::nullopt;
  if (email_.trimmed().toLower() == *s.dataAccount) return std::nullopt;
  return OtherAccount{*s.dataAccount, s.pending};
}

LoginPresenter::View LoginPresenter::computeView() const {
  const AuthState& a = auth();
  View v;
  v.showsCodeStep = a.step == u"code" && a.codeEmail.has_value();
  v.codeEmail = a.codeEmail.value_or(QString());
  v.working = a.working;
  v.error = a.error;
  v.keyringLocked = a.keyringLocked();
  v.canSendCode = !email_.trimmed().isEmpty() && !a.working;
  v.canLogIn = code_.size() == kCodeLength && !a.working;
  v.other = otherAccountPending();
  return v;
}

void LoginPresenter::refresh() {
  View v = computeView();
  // The getters read view_, so any change to email_ or code_ has to be followed by this call.
  if (v == view_) return;
  view_ = std::move(v);
  emit viewChanged();
}

void LoginPresenter::onState() {
  const View v = computeView();
  if (v.showsCodeStep && !lastShowedCodeStep_) requestFocus();  // the code field takes the focus
  // A new error while the code step shows: the code is typed again.
  if (v.showsCodeStep && v.error && v.error != lastError_) {
    code_.clear();
    submitted_ = false;
    emit codeChanged();
  }
  // The code was answered (signed in, or back at the address).
  if (!v.showsCodeStep) submitted_ = false;
  // Updated only after the comparisons above. refresh() then computes the view anew, as clearing
  // code_ has made canLogIn in v out of date.
  lastError_ = v.error;
  lastShowedCodeStep_ = v.showsCodeStep;
  refresh();
}

void LoginPresenter::setEmail(const QString& email) {
  if (email == email_) return;
  email_ = email;
  emit emailChanged();
  refresh();
}

void LoginPresenter::setCode(const QString& text) {
  const QString filtered = codeDigits(text);
  const bool changed = filtered != code_;
  code_ = filtered;
  // Emitted also when only the field's text differs, so that the field shows
  // the filtered text again.
  if (changed || text != filtered) emit codeChanged();
  // With "123456" in the field, a seventh digit filters to the same code: the field is told to
  // show it again, but submitted_ stays and nothing is sent twice.
  if (!changed) return;
  // Cleared before verify(), which would otherwise return early for the new code.
  submitted_ = false;
  refresh();
  if (code_.size() == kCodeLength) verify();
}

bool LoginPresenter::showsCodeStep() const { return view_.showsCodeStep; }

QString LoginPresenter::codePrompt() const { return tr("Enter the code sent to %1.").arg(view_.codeEmail); }

bool LoginPresenter::working() const { return view_.working; }
bool LoginPresenter::hasError() const { return view_.error.has_value(); }
QString LoginPresenter::error() const { return view_.error.value_or(QString()); }
bool LoginPresenter::canSendCode() const { return view_.canSendCode; }
bool LoginPresenter::canLogIn() const { return view_.canLogIn; }

QString LoginPresenter::switchMessage() const {
  if (!view_.other) return {};
  // tr() takes its count as an int, so a larger 64-bit count is capped. It fills in %n itself and
  // leaves %1 to arg().
  const int count = static_cast<int>(std::min<qint64>(view_.other->count, std::numeric_limits<int>::max()));
  return tr("This computer has %n change(s) for %1 that haven't synced. Logging in as a different account discards "
            "them.",
            nullptr, count)
      .arg(view_.other->account);
}

QString LoginPresenter::useOtherAccountTitle() const {
  return view_.other ? tr("Use %1").arg(view_.other->account) : QString();
}

void LoginPresenter::requestFocus() {
  // A counter rather than a flag, so that a repeated request is still a change of value.
  ++focusRequest_;
  emit focusRequestChanged();
}

void LoginPresenter::setConfirmingSwitch(bool on) {
  if (on == confirmingSwitch_) return;
  confirmingSwitch_ = on;
  emit confirmingSwitchChanged();
}

void LoginPresenter::appeared() {
  requestFocus();
  if (email_.isEmpty()) setEmail(auth().lastEmail.value_or(QString()));
}

void LoginPresenter::submitEmail() {
  if (!core_) return;
  // The first call only raises the confirmation; confirmDiscard() or confirmUseOther() then sends
  // the code.
  if (otherAccountPending() && !confirmingSwitch_) {
    setConfirmingSwitch(true);
    return;
  }
  core_->sendLoginCode(email_);
}

void LoginPresenter::verify() {
  // The code already sent waits for its answer: a Return typed after the
  // sixth digit must not send it again (the service takes a code once).
  if (!core_ || auth().working || submitted_) return;
  // Set before the call, so that a state change arriving during it can still clear the flag.
  submitted_ = true;
  core_->verifyLoginCode(code_);
}

void LoginPresenter::startOver() {
  submitted_ = false;
  if (!code_.isEmpty()) {
    code_.clear();
    emit codeChanged();
  }
  // Updates canLogIn for the emptied code at once; the code step itself shows until the core
  // publishes another state.
  refresh();
  if (core_) core_->startLoginOver();
}

void LoginPresenter::resendCode() {
  if (core_) core_->sendLoginCode(auth().codeEmail.value_or(QString()));
}

void LoginPresenter::tryKeyringAgain() {
  if (core_ && view_.keyringLocked && !view_.working) core_->startLoginOver();
}

void LoginPresenter::confirmDiscard() {
  setConfirmingSwitch(false);
  // Sent directly: with the confirmation just closed, submitEmail() would raise it again.
  if (core_) core_->sendLoginCode(email_);
}

void LoginPresenter::confirmUseOther() {
  // Copied before anything changes: once setEmail() has put this account in the field, it no
  // longer counts as another one.
  const std::optional<OtherAccount> other = otherAccountPending();
  setConfirmingSwitch(false);
  if (!other || !core_) return;
  setEmail(other->account);
  core_->sendLoginCode(other->account);
}

void LoginPresenter::cancelSwitch() { setConfirmingSwitch(false); }

}  // namespace nimbrel::ui
