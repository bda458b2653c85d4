// The account's login machine, session keeping and refresh.
//
// Locking (see auth.h): mu_ guards session_ and state_ and is held only
// while they are copied or changed. Every network call, every keychain call
// and every callback runs with mu_ released; callbacks run on the caller's
// thread. persistMu_ orders keychain writes: persist() takes it, copies the
// session under mu_ and writes that copy, so whichever change came last is
// what the item ends up holding.
#include "auth/auth.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/json.h"
#include "internal.h"
#include "model/record_json.h"
#include "model/text.h"

namespace nimbrel::auth {

using base::Error;
using base::Result;
namespace mj = model::json;

namespace {

constexpr auto kRefreshAge = std::chrono::hours(24);
constexpr int64_t kExpiryMargin = 518400;  // 6 days in seconds

const std::array<mj::Field<Session>, 3> kSessionFields = {{
    {"email", &Session::Email},
    {"token", &Session::Token},
    {"refreshedAt", &Session::RefreshedAt},
}};

const std::array<mj::Field<State>, 7> kStateFields = {{
    {"loggedIn", &State::LoggedIn},
    {"email", &State::Email},
    {"step", &State::Step},
    {"codeEmail", &State::CodeEmail, mj::Rule::kOmitEmpty},
    {"working", &State::Working},
    {"error", &State::Error, mj::Rule::kOmitEmpty},
    {"lastEmail", &State::LastEmail, mj::Rule::kOmitEmpty},
}};

// Lower-cases text by Unicode's locale-independent rules; invalid UTF-8
// becomes U+FFFD.
std::string lowerCase(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid = base::ValidUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, valid.data(), static_cast<int32_t>(valid.size()), &status);
  std::u16string in(static_cast<size_t>(n), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  std::u16string low(in.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t m = u_strToLower(low.data(), static_cast<int32_t>(low.size()), in.data(), n, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    low.assign(static_cast<size_t>(m), u'\0');
    status = U_ZERO_ERROR;
    m = u_strToLower(low.data(), m, in.data(), n, "", &status);
  }
  if (U_FAILURE(status)) return valid;
  std::string out(static_cast<size_t>(m) * 3 + 1, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, low.data(), m, &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<size_t>(len));
  return out;
}

// What a login failure shows: the service's own message, else the error's
// text.
std::string message(const Error& err) {
  if (const api::StatusError* se = api::AsStatusError(err); se != nullptr && !se->Message.empty()) {
    return se->Message;
  }
  return err.text();
}

// Unpadded URL-safe base64; none on a character outside the alphabet or a
// length no encoding has.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// ---- Records ----

Error Session::UnmarshalJSON(std::string_view json) {
  Session s = *this;
  if (Error err = mj::Decode<Session>(json, &s, kSessionFields)) return err;
  *this = std::move(s);
  return Error();
}

void Session::AppendJSON(std::string& out) const {
  out += "{\"email\":";
  base::AppendJSONString(out, Email);
  out += ",\"token\":";
  base::AppendJSONString(out, Token);
  out += ",\"refreshedAt\":";
  base::AppendJSONString(out, internal::FormatLocalRFC3339(RefreshedAt));
  out += '}';
}

void State::AppendJSON(std::string& out) const { mj::Append<State>(out, *this, kStateFields); }

base::Error State::UnmarshalJSON(std::string_view json) {
  State s = *this;
  if (base::Error err = mj::Decode<State>(json, &s, kStateFields)) return err;
  *this = std::move(s);
  return base::Error();
}

namespace internal {

std::string FormatLocalRFC3339(base::Time t) {
  time_t sec = static_cast<time_t>(t.sec);
  struct tm local {};
  long offset = 0;
  // Whole minutes: RFC 3339 offsets have no seconds (old local mean times do).
  if (::localtime_r(&sec, &local) != nullptr) offset = local.tm_gmtoff / 60 * 60;
  std::string text = base::FormatRFC3339(base::Time{t.sec + offset, t.nsec});
  if (offset == 0 || text.empty() || text.back() != 'Z') return text;
  text.pop_back();
  long m = (offset < 0 ? -offset : offset) / 60;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', (m / 60) % 100, m % 60);
  return text + zone;
}

std::optional<base::Time> TokenExpiry(std::string_view token) {
  size_t marker = token.find("_token_");
  std::string_view web = marker == std::string_view::npos ? token : token.substr(0, marker);
  size_t dot1 = web.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  size_t dot2 = web.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || web.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view middle = web.substr(dot1 + 1, dot2 - dot1 - 1);
  while (!middle.empty() && middle.back() == '=') middle.remove_suffix(1);
  std::optional<std::string> bytes = decodeBase64URL(middle);
  if (!bytes) return std::nullopt;

  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* exp = nullptr;
  if (auto it = doc.find("exp"); it != doc.end()) {
    exp = &*it;
  } else {
    for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
      if (model::EqualFoldASCII(it2.key(), "exp")) exp = &*it2;
    }
  }
  if (exp == nullptr || exp->is_null()) return std::nullopt;
  if (!exp->is_number()) return std::nullopt;
  double v = exp->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  v = std::trunc(v);
  if (v == 0) return std::nullopt;
  // Far beyond any real expiry; held within what a time can say.
  constexpr double kLimit = 9.2e15;
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return base::Time::FromUnix(static_cast<int64_t>(v));
}

bool RefreshDue(const Session& session, base::Time now) {
  if (now.Sub(session.RefreshedAt) >= kRefreshAge) return true;
  std::optional<base::Time> expiry = TokenExpiry(session.Token);
  if (!expiry) return false;
  return expiry->Sub(now) < std::chrono::seconds(kExpiryMargin);
}

}  // namespace internal

// ---- Auth ----

std::unique_ptr<Auth> Auth::New(api::Client& client, ruvel::keychain::Item item, bool persist,
                                std::string lastEmail, Options options) {
  return std::make_unique<Auth>(client, std::move(item), persist, std::move(lastEmail), options);
}

Auth::Auth(api::Client& client, ruvel::keychain::Item item, bool persist, std::string lastEmail, Options options)
    : api_(client),
      item_(std::move(item)),
      persist_(persist),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock()),
      former_(std::move(options.former)),
      formerOwner_(std::move(options.formerOwner)) {
  bool keyringLocked = false;
  std::optional<auth::Session> loaded = loadKept(keyringLocked);
  {
    base::MutexLock l(mu_);
    state_.Step = "email";
    state_.LastEmail = std::move(lastEmail);
    if (keyringLocked) state_.Error = std::string(kKeyringLocked);
    if (loaded) {
      state_.LoggedIn = true;
      state_.Email = loaded->Email;
      session_ = std::move(loaded);
    }
  }
  api_.SetToken([this] { return Token(); });
}

Auth::~Auth() { api_.SetToken(nullptr); }

std::optional<auth::Session> Auth::loadKept(bool& locked) const {
  locked = false;
  if (!persist_) return std::nullopt;
  // Any failure here (no keychain, an unreadable blob) leaves the account
  // logged out; the next login stores a fresh session. A keyring that
  // stayed locked says so under the login form: the session is not lost.
  auto blob = item_.Load();
  locked = !blob && blob.error().Is(ruvel::keychain::ErrLocked());
  if (blob && !*blob && former_) blob = internal::TakeOverFormerSession(item_, *former_, formerOwner_);
  if (!blob || !*blob) return std::nullopt;
  auth::Session s;
  if (s.UnmarshalJSON(**blob) || s.Token.empty()) return std::nullopt;
  return s;
}

bool Auth::reopenKeyring() {
  {
    base::MutexLock l(mu_);
    if (!persist_ || session_ || state_.Error != kKeyringLocked || state_.Working) return false;
    state_.Working = true;
  }
  notify();
  // The keyring's prompt may wait for the user for long: no lock is held
  // meanwhile (a sign-in by code may finish first, and then wins).
  bool locked = false;
  std::optional<auth::Session> loaded = loadKept(locked);
  {
    base::MutexLock l(mu_);
    state_.Working = false;
    if (!session_ && state_.Error == kKeyringLocked && !locked) {
      state_.Error.clear();
      if (loaded) {
        state_.LoggedIn = true;
        state_.Email = loaded->Email;
        session_ = std::move(loaded);
      }
    }
  }
  notify();
  return true;
}

base::Time Auth::now() const { return clock_->Now(); }

template <typename F>
void Auth::update(F&& change) {
  {
    base::MutexLock l(mu_);
    change(state_);
  }
  notify();
}

void Auth::notify() {
  if (OnChange) OnChange();
}

std::string Auth::Token() const {
  base::MutexLock l(mu_);
  return session_ ? session_->Token : std::string();
}

bool Auth::LoggedIn() const { return !Token().empty(); }

std::optional<Session> Auth::Session() const {
  base::MutexLock l(mu_);
  return session_;
}

State Auth::State() const {
  base::MutexLock l(mu_);
  return state_;
}

Error Auth::persist() {
  if (!persist_) return Error();
  base::MutexLock p(persistMu_);
  std::optional<auth::Session> current;
  {
    base::MutexLock l(mu_);
    current = session_;
  }
  // On a keychain failure the session still holds for this run and is never
  // written anywhere else; the caller decides whether to say so.
  if (current) return item_.Save(current->MarshalJSON());
  return item_.Remove();
}

Error Auth::store(const std::string& email, const std::string& token, base::Time at) {
  {
    base::MutexLock l(mu_);
    session_ = auth::Session{email, token, at};
  }
  return persist();
}

void Auth::clear() {
  {
    base::MutexLock l(mu_);
    session_.reset();
  }
  (void)persist();
}

void Auth::SendCode(const base::Context& ctx, std::string_view address) {
  std::string email = lowerCase(model::TrimSpace(address));
  if (email.find('@') == std::string::npos || email.find('.') == std::string::npos) {
    update([](auth::State& s) { s.Error = std::string(kInvalidEmail); });
    return;
  }
  update([](auth::State& s) {
    s.Working = true;
    s.Error.clear();
  });
  Error err = api_.RequestEmail(ctx, email);
  update([&](auth::State& s) {
    s.Working = false;
    if (err) {
      s.Error = message(err);
    } else {
      s.Step = "code";
      s.CodeEmail = email;
    }
  });
}

void Auth::Verify(const base::Context& ctx, std::string_view code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string email;
  {
    base::MutexLock l(mu_);
    email = state_.CodeEmail;
  }
  if (email.empty()) return;
  if (digits.size() != 6) {
    update([](auth::State& s) { s.Error = std::string(kInvalidCode); });
    return;
  }
  // One verification at a time. A second one while the first is under way
  // (a Return typed after the sixth digit already sent the code) would spend
  // the code the first is using: the service refuses it, and a correct code
  // would read "That code didn't work" while the first one still signs in,
  // perhaps waiting for the keyring's prompt to store the session.
  {
    base::MutexLock l(mu_);
    if (verifying_) return;
    verifying_ = true;
    state_.Working = true;
    state_.Error.clear();
  }
  notify();
  auto finish = [&](auto&& change) {
    {
      base::MutexLock l(mu_);
      verifying_ = false;
      change(state_);
    }
    notify();
  };
  Result<std::string> token = api_.RequestToken(ctx, email, digits);
  if (!token) {
    Error err = token.error();
    finish([&](auth::State& s) {
      s.Working = false;
      s.Error = err.Is(api::ErrSessionExpired()) ? std::string(kCodeRefused) : message(err);
    });
    return;
  }
  if (PrepareLogin) {
    if (Error err = PrepareLogin(email)) {
      finish([&](auth::State& s) {
        s.Working = false;
        s.Error = message(err);
      });
      return;
    }
  }
  if (BeforeLogin) BeforeLogin(email);
  // The service took the code: whatever the keyring says now (refused, a
  // locked collection, a prompt cancelled), the user is signed in; a session
  // that could not be kept is reported through OnNotKept, never as a wrong
  // code.
  Error notKept = store(email, *token, now());
  finish([&](auth::State& s) {
    s.Working = false;
    s.Step = "email";
    s.CodeEmail.clear();
    s.LoggedIn = true;
    s.Email = email;
    s.LastEmail = email;
  });
  if (notKept && OnNotKept) OnNotKept(notKept);
}

void Auth::StartOver() {
  if (reopenKeyring()) return;
  update([](auth::State& s) {
    s.Step = "email";
    s.CodeEmail.clear();
    s.Error.clear();
  });
}

void Auth::RefreshIfNeeded(const base::Context& ctx, base::Error* failure) {
  std::optional<auth::Session> current = Session();
  if (!current || !internal::RefreshDue(*current, now())) return;
  Result<std::string> token = api_.RefreshToken(ctx, current->Email, current->Token);
  if (!token && failure != nullptr) *failure = token.error();
  // The session may have ended or been replaced while the request was under
  // way (a logout, a new login): the answer then concerns a session that is
  // gone and must neither bring it back nor end its successor.
  auto stillCurrent = [&] {
    base::MutexLock l(mu_);
    return session_ && session_->Token == current->Token;
  };
  if (!token) {
    if (token.error().Is(api::ErrSessionExpired()) && stillCurrent()) Expire();
    return;
  }
  {
    base::MutexLock l(mu_);
    if (!session_ || session_->Token != current->Token) return;
    session_ = auth::Session{current->Email, *token, now()};
  }
  // A refreshed token the keychain does not take leaves the earlier one
  // there, which still signs the next run in until it expires.
  (void)persist();
}

void Auth::Expire() {
  clear();
  update([](auth::State& s) {
    s.LoggedIn = false;
    s.Email.clear();
    s.Step = "email";
    s.Error = std::string(kSessionExpired);
  });
}

void Auth::Logout(const base::Context& ctx) {
  if (std::optional<auth::Session> current = Session()) {
    (void)api_.Logout(ctx, current->Email, current->Token);
  }
  if (OnLogout) OnLogout();
  clear();
  update([](auth::State& s) {
    s.LoggedIn = false;
    s.Email.clear();
    s.Step = "email";
    s.Error.clear();
  });
}

Error Auth::DeleteAccount(const base::Context& ctx) {
  std::optional<auth::Session> current = Session();
  if (!current) return Error();
  if (Error err = api_.DeleteAccount(ctx, current->Email, current->Token)) return err;
  if (OnLogout) OnLogout();
  clear();
  update([](auth::State& s) {
    s.LoggedIn = false;
    s.Email.clear();
    s.Step = "email";
    s.LastEmail.clear();
  });
  return Error();
}

Result<std::string> Auth::CalendarPassword(const base::Context& ctx) {
  std::optional<auth::Session> current = Session();
  if (!current) return api::ErrSessionExpired();
  return api_.CalendarPassword(ctx, current->Email, current->Token);
}

void Auth::SetSessionForTesting(std::optional<auth::Session> session) {
  base::MutexLock l(mu_);
  if (session) {
    state_.LoggedIn = true;
    state_.Email = session->Email;
  }
  session_ = std::move(session);
}

}  // namespace nimbrel::auth
