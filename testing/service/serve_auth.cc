// The auth posts: email codes, tokens and their refresh, calendar
// passwords, logout and account deletion.
#include "service_impl.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"

namespace nimbrel::testservice {

// Answers the form posts that sign an account in and out. The form is read first, then Intercept
// may end the call, and only then is a bad form reported. Requesting a code and trading it for a
// token work from the email in the form; the other endpoints need a session from FormSession.
// Shared maps and accounts are touched under mu, which is released before replies, the onCode
// callback and file removal.
void Service::Impl::ServeAuth(Call& c) {
  std::vector<std::pair<std::string, std::string>> form;
  int status = 0;
  std::string error;
  bool ok = ReadForm(c, &form, &status, &error);
  if (Intercept(c)) return;
  if (!ok) return Reply(c, status, error);
  const std::string email = NormalEmail(FormValue(form, "email").value_or(""));

  switch (c.ep) {
    case Endpoint::kRequestEmail: {
      if (!ValidEmail(email)) return Reply(c, 400, "invalid email address");
      char code[8];
      // Leading zeros are kept, so 42 becomes "000042"; six digits and the terminator fit the
      // buffer.
      snprintf(code, sizeof(code), "%06u", RandomBelow(1000000));
      {
        std::lock_guard<std::mutex> l(mu);
        // Replaces any earlier code for this email and sets its misses back to 0, so only the
        // newest code works.
        codes[email] = CodeInfo{code, clock->Now().Add(opt.codeLifetime), 0};
        lastCodes[email] = code;
      }
      // Called without mu, which is not recursive: a callback that needs the lock would otherwise
      // deadlock.
      if (opt.onCode) opt.onCode(email, code);
      return Reply(c, 200, "code sent");
    }
    case Endpoint::kRequestToken: {
      std::string code = TrimBlank(FormValue(form, "token").value_or(""));
      std::string token;
      {
        // One lock spans the check and the erase, so two requests at once cannot both trade the
        // same code.
        std::lock_guard<std::mutex> l(mu);
        auto it = codes.find(email);
        // A code whose expiry equals the current time has already expired.
        if (it == codes.end() || it->second.expires <= clock->Now()) {
          if (it != codes.end()) codes.erase(it);
        } else if (!SameSecret(code, it->second.code)) {
          // The fifth wrong try drops the code; after that even the right one fails until a new
          // code is requested.
          if (++it->second.misses >= 5) codes.erase(it);
        } else {
          codes.erase(it);
          token = MakeTokenLocked(TokenKind::kSession, *EnsureLocked(email), opt.sessionLifetime);
        }
      }
      // Unknown email, expired code and wrong code get the same answer.
      if (token.empty()) return Reply(c, 401, "invalid or expired code");
      return Reply(c, 200, token);
    }
    default:
      break;
  }

  Who w = FormSession(form);
  if (!w.ok()) return Reply(c, w.status, w.message);
  switch (c.ep) {
    case Endpoint::kRefreshToken: {
      std::string token;
      {
        std::lock_guard<std::mutex> l(mu);
        // Looked up again because the account may have gone since FormSession checked it.
        Account* a = ByUidLocked(w.uid);
        if (a != nullptr) token = MakeTokenLocked(TokenKind::kSession, *a, opt.sessionLifetime);
      }
      if (token.empty()) return Reply(c, 401, "session has ended");
      return Reply(c, 200, token);
    }
    case Endpoint::kCalendarPassword: {
      std::string pw;
      {
        std::lock_guard<std::mutex> l(mu);
        if (Account* a = ByUidLocked(w.uid)) pw = a->calPassword;
      }
      return Reply(c, 200, pw);
    }
    case Endpoint::kLogout: {
      std::lock_guard<std::mutex> l(mu);
      // The map is keyed by the token's hash, so the posted text must be trimmed and hashed to
      // find it.
      tokens.erase(Sha256Hex(TrimBlank(FormValue(form, "token").value_or(""))));
      ChangedLocked();
    }
      return Reply(c, 200, "logged out");
    case Endpoint::kDeleteAccount: {
      std::vector<std::string> blobs;
      {
        std::lock_guard<std::mutex> l(mu);
        blobs = DeleteAccountLocked(w.uid);
        // A code still pending could otherwise be traded for a token after the deletion.
        codes.erase(w.email);
      }
      for (const auto& b : blobs) ::unlink(b.c_str());
      return Reply(c, 200, "account deleted");
    }
    default:
      return Reply(c, 404, "404 page not found");
  }
}

}  // namespace nimbrel::testservice
