#include "records/state.h"

namespace nimbrel::ui {

namespace {

using namespace json;

std::optional<QString> optionalString(const Json& j, std::string_view key) {
  const Json* v = optional(j, key);
  if (v == nullptr) return std::nullopt;
  return readString(*v);
}

// The field's value when key holds one of T's shape; the default otherwise.
template <typename T>
void lenientField(const Json& j, std::string_view key, T& field) {
  const Json* v = find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (std::optional<T> value = tryRead<T>(*v, nullptr)) field = std::move(*value);
}

}  // namespace

void read(const Json& j, AuthState& a) {
  requireObject(j);
  a.loggedIn = readBool(require(j, "loggedIn"));
  a.email = readString(require(j, "email"));
  a.step = readString(require(j, "step"));
  a.codeEmail = optionalString(j, "codeEmail");
  a.working = readBool(require(j, "working"));
  a.error = optionalString(j, "error");
  a.lastEmail = optionalString(j, "lastEmail");
}

void read(const Json& j, SyncStatus& s) {
  requireObject(j);
  s.state = readString(require(j, "state"));
  s.message = optionalString(j, "message");
  s.lastSyncedAt = readDouble(require(j, "lastSyncedAt"));
  s.uploading = optionalString(j, "uploading");
  s.uploadPercent = readDouble(require(j, "uploadPercent"));
  s.storageFull = optionalString(j, "storageFull");
}

void read(const Json& j, CoreSettings& s) {
  requireObject(j);
  s.defaultContext = readString(require(j, "defaultContext"));
  s.defaultCategory = readString(require(j, "defaultCategory"));
  s.defaultProject = readString(require(j, "defaultProject"));
  s.inboxCategory = readString(require(j, "inboxCategory"));
  s.inboxTextProject = readString(require(j, "inboxTextProject"));
  s.inboxLinksProject = readString(require(j, "inboxLinksProject"));
  s.inboxMediaProject = readString(require(j, "inboxMediaProject"));
  s.inboxEmailsProject = readString(require(j, "inboxEmailsProject"));
  s.inboxFilesProject = readString(require(j, "inboxFilesProject"));
  s.inboxEventsProject = readString(require(j, "inboxEventsProject"));
  s.attachLocation = readBool(require(j, "attachLocation"));
  s.indexInSpotlight = readBool(require(j, "indexInSpotlight"));
  s.syncInterval = readDouble(require(j, "syncInterval"));
  s.recentProjectCount = readInt(require(j, "recentProjectCount"));
  s.sortOrder = readString(require(j, "sortOrder"));
  s.viewType = readString(require(j, "viewType"));
  s.context = readString(require(j, "context"));
}

void read(const Json& j, CoreState& s) {
  requireObject(j);
  s = CoreState{};
  lenientField(j, "ready", s.ready);
  lenientField(j, "revision", s.revision);
  lenientField(j, "auth", s.auth);
  lenientField(j, "sync", s.sync);
  lenientField(j, "pending", s.pending);
  lenientField(j, "problems", s.problems);
  lenientField(j, "settings", s.settings);
  lenientField(j, "demo", s.demo);
  lenientField(j, "dataAccount", s.dataAccount);
  lenientField(j, "wiping", s.wiping);
  lenientField(j, "notice", s.notice);
  lenientField(j, "noticeID", s.noticeID);
}

Json toJson(const AuthState& a) {
  Json j = Json::object();
  j["loggedIn"] = a.loggedIn;
  j["email"] = string(a.email);
  j["step"] = string(a.step);
  if (a.codeEmail) j["codeEmail"] = string(*a.codeEmail);
  j["working"] = a.working;
  if (a.error) j["error"] = string(*a.error);
  if (a.lastEmail) j["lastEmail"] = string(*a.lastEmail);
  return j;
}

Json toJson(const SyncStatus& s) {
  Json j = Json::object();
  j["state"] = string(s.state);
  if (s.message) j["message"] = string(*s.message);
  j["lastSyncedAt"] = number(s.lastSyncedAt);
  if (s.uploading) j["uploading"] = string(*s.uploading);
  j["uploadPercent"] = number(s.uploadPercent);
  if (s.storageFull) j["storageFull"] = string(*s.storageFull);
  return j;
}

Json toJson(const CoreSettings& s) {
  Json j = Json::object();
  j["defaultContext"] = string(s.defaultContext);
  j["defaultCategory"] = string(s.defaultCategory);
  j["defaultProject"] = string(s.defaultProject);
  j["inboxCategory"] = string(s.inboxCategory);
  j["inboxTextProject"] = string(s.inboxTextProject);
  j["inboxLinksProject"] = string(s.inboxLinksProject);
  j["inboxMediaProject"] = string(s.inboxMediaProject);
  j["inboxEmailsProject"] = string(s.inboxEmailsProject);
  j["inboxFilesProject"] = string(s.inboxFilesProject);
  j["inboxEventsProject"] = string(s.inboxEventsProject);
  j["attachLocation"] = s.attachLocation;
  j["indexInSpotlight"] = s.indexInSpotlight;
  j["syncInterval"] = number(s.syncInterval);
  j["recentProjectCount"] = s.recentProjectCount;
  j["sortOrder"] = string(s.sortOrder);
  j["viewType"] = string(s.viewType);
  j["context"] = string(s.context);
  return j;
}

}  // namespace nimbrel::ui
