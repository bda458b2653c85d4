/*
 * Turns the service's kept state into JSON text and back, without touching the disk or any shared
 * state. EncodeState writes one document with a format number, the secret, the accounts and the
 * sessions. DecodeState reads the same layout through small typed helpers and stops at the first
 * error, so a caller gets a complete state or a message, never a part. Tasks and file records
 * travel as strings of JSON text, and their content is not parsed here.
 */
#include "state_file.h"

#include <set>

#include <nlohmann/json.hpp>

namespace nimbrel::testservice {

using base::Error;
using json = nlohmann::json;

namespace {

// EncodeState writes this number and DecodeState accepts no other, so raising it makes existing
// saved states unreadable unless a conversion is added.
constexpr int kFormat = 1;

// A plain file name: no folder part, nothing that climbs out of the folder.
bool plainName(const std::string& name) {
  // The two dot names consist of allowed characters, so the loop below would let them through.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // The slash and backslash are not in the set: blob-1 passes, ../blob-1 does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Typed reads of one member; the error names the member.
template <typename T>
Error get(const json& obj, const char* key, T* out) {
  // Members nobody asks for are ignored; a missing one is an error, as there are no defaults.
  auto it = obj.find(key);
  if (it == obj.end()) return base::Errorf("%s is missing", key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::Errorf("%s must be a string", key);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The parser stores whole numbers from 0 as unsigned, so 7 passes while -7 and 7.0 are
    // refused.
    if (!it->is_number_unsigned()) return base::Errorf("%s must be a whole number from 0", key);
  } else {
    if (!it->is_number_integer()) return base::Errorf("%s must be a whole number", key);
  }
  *out = it->get<T>();
  // A default Error tests as false, which is what the "if (Error e = ...)" chains rely on.
  return Error();
}

// Hands out a pointer into the parsed document, not a copy, so it is valid only as long as that
// document is.
Error array(const json& obj, const char* key, const json** out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return base::Errorf("%s must be an array", key);
  *out = &*it;
  return Error();
}

// Fills the account as it goes, so after an error it may be half filled and the caller must drop
// it.
Error decodeAccount(const json& a, SavedAccount* out) {
  if (!a.is_object()) return Error::New("an account must be an object");
  if (Error e = get(a, "uid", &out->uid)) return e;
  if (Error e = get(a, "email", &out->email)) return e;
  if (out->email.empty()) return Error::New("an account has no email address");
  if (Error e = get(a, "quota", &out->quota)) return e;
  if (Error e = get(a, "calPassword", &out->calPassword)) return e;
  const json* tasks = nullptr;
  const json* files = nullptr;
  if (Error e = array(a, "tasks", &tasks)) return e;
  if (Error e = array(a, "files", &files)) return e;
  for (const json& t : *tasks) {
    if (!t.is_string()) return Error::New("a task must be a record's JSON text");
    out->tasks.push_back(t.get<std::string>());
  }
  for (const json& f : *files) {
    if (!f.is_object()) return Error::New("a file must be an object");
    SavedFile file;
    if (Error e = get(f, "record", &file.record)) return e;
    if (Error e = get(f, "blob", &file.blob)) return e;
    // An empty blob is allowed and means the file has no bytes.
    if (!file.blob.empty() && !plainName(file.blob)) return base::Errorf("blob %s is not a plain file name", file.blob);
    out->files.push_back(std::move(file));
  }
  return Error();
}

}  // namespace

std::string EncodeState(const SavedState& state) {
  json accounts = json::array();
  for (const SavedAccount& a : state.accounts) {
    json files = json::array();
    // The inner pairs each begin with a string, so the JSON library builds an object from them and
    // not an array.
    for (const SavedFile& f : a.files) files.push_back({{"record", f.record}, {"blob", f.blob}});
    accounts.push_back({{"uid", a.uid},
                        {"email", a.email},
                        {"quota", a.quota},
                        {"calPassword", a.calPassword},
                        {"tasks", a.tasks},
                        {"files", std::move(files)}});
  }
  json sessions = json::array();
  for (const SavedSession& s : state.sessions) {
    sessions.push_back({{"hash", s.hash}, {"uid", s.uid}, {"expiresAt", s.expiresAt}});
  }
  json doc = {{"format", kFormat},
              {"secret", state.secret},
              {"accounts", std::move(accounts)},
              {"sessions", std::move(sessions)}};
  // Invalid UTF-8 in a stored string is replaced, where the default handler would throw and the
  // whole save would fail.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

base::Result<SavedState> DecodeState(std::string_view text) {
  // Bad input yields a discarded value instead of an exception, so it is reported like the other
  // errors.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("not a JSON object");
  int64_t format = 0;
  if (Error e = get(doc, "format", &format)) return e;
  // The format is checked before the rest, so a different layout is named as such and not as a
  // missing member.
  if (format != kFormat) return base::Errorf("format %d is not %d", format, kFormat);
  SavedState state;
  if (Error e = get(doc, "secret", &state.secret)) return e;
  if (state.secret.empty()) return Error::New("the secret is empty");
  const json* accounts = nullptr;
  const json* sessions = nullptr;
  if (Error e = array(doc, "accounts", &accounts)) return e;
  if (Error e = array(doc, "sessions", &sessions)) return e;
  // Uids and addresses must each be unique, since the service looks accounts up by both. A second
  // account with uid 1 fails the insert and rejects the whole text.
  std::set<uint64_t> uids;
  std::set<std::string> emails;
  for (const json& a : *accounts) {
    SavedAccount account;
    if (Error e = decodeAccount(a, &account)) return e;
    if (!uids.insert(account.uid).second) return base::Errorf("two accounts have uid %d", account.uid);
    if (!emails.insert(account.email).second) return base::Errorf("two accounts are %s", account.email);
    state.accounts.push_back(std::move(account));
  }
  // Checks the shape of a session; its uid is not compared with the accounts read above.
  for (const json& s : *sessions) {
    if (!s.is_object()) return Error::New("a session must be an object");
    SavedSession session;
    if (Error e = get(s, "hash", &session.hash)) return e;
    if (Error e = get(s, "uid", &session.uid)) return e;
    if (Error e = get(s, "expiresAt", &session.expiresAt)) return e;
    state.sessions.push_back(std::move(session));
  }
  return state;
}

}  // namespace nimbrel::testservice
