#include "settings/settings.h"

#include "base/file.h"
#include "model/record_json.h"
#include "model/text.h"

namespace nimbrel::settings {
namespace {

using model::json::Field;

constexpr Field<Settings> kFields[] = {
    {"defaultContext", &Settings::DefaultContext},
    {"defaultCategory", &Settings::DefaultCategory},
    {"defaultProject", &Settings::DefaultProject},
    {"inboxCategory", &Settings::InboxCategory},
    {"inboxTextProject", &Settings::InboxText},
    {"inboxLinksProject", &Settings::InboxLinks},
    {"inboxMediaProject", &Settings::InboxMedia},
    {"inboxEmailsProject", &Settings::InboxEmails},
    {"inboxFilesProject", &Settings::InboxFiles},
    {"inboxEventsProject", &Settings::InboxEvents},
    {"attachLocation", &Settings::AttachLocation},
    {"indexInSpotlight", &Settings::IndexInSpotlight},
    {"syncInterval", &Settings::SyncInterval},
    {"recentProjectCount", &Settings::RecentCount},
    {"sortOrder", &Settings::SortOrder},
    {"viewType", &Settings::ViewType},
    {"context", &Settings::Context},
};
static_assert(std::size(kFields) == 17);

constexpr double kMinSyncInterval = 15;
// A day: a longer pause means no periodic sync at all, and a pause of any
// size must still convert to the engine's nanosecond durations.
constexpr double kMaxSyncInterval = 24 * 60 * 60;

// The texts that Normalised trims and fills from the defaults.
constexpr std::string Settings::* kChoices[] = {
    &Settings::DefaultContext, &Settings::DefaultCategory, &Settings::DefaultProject, &Settings::InboxCategory,
    &Settings::InboxText,      &Settings::InboxLinks,      &Settings::InboxMedia,     &Settings::InboxEmails,
    &Settings::InboxFiles,     &Settings::InboxEvents,     &Settings::SortOrder,      &Settings::ViewType,
};

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const Settings& Defaults() {
  static const Settings kDefaults = [] {
    Settings s;
    s.DefaultContext = "General";
    s.DefaultCategory = "Inbox";
    s.DefaultProject = "Inbox";
    s.InboxCategory = "Inbox";
    s.InboxText = "Inbox";
    s.InboxLinks = "Links";
    s.InboxMedia = "Media";
    s.InboxEmails = "Emails";
    s.InboxFiles = "Files";
    s.InboxEvents = "Events";
    s.AttachLocation = true;
    s.IndexInSpotlight = true;
    s.SyncInterval = 60;
    s.RecentCount = 8;
    s.SortOrder = "manual";
    s.ViewType = "open";
    return s;
  }();
  return kDefaults;
}

Settings Settings::Normalised() const {
  Settings out = *this;
  for (auto field : kChoices) {
    std::string& v = out.*field;
    std::string_view trimmed = model::TrimSpace(v);
    if (trimmed.empty()) {
      v = Defaults().*field;
    } else if (trimmed.size() != v.size()) {
      v = std::string(trimmed);
    }
  }
  // Written so that NaN takes the minimum too.
  if (!(out.SyncInterval >= kMinSyncInterval)) out.SyncInterval = kMinSyncInterval;
  if (out.SyncInterval > kMaxSyncInterval) out.SyncInterval = kMaxSyncInterval;
  if (out.RecentCount < 0) out.RecentCount = 0;
  return out;
}

std::string Settings::ValidContext(std::string_view context) const {
  std::string_view c = model::TrimSpace(context);
  if (c.empty() || model::EqualFoldASCII(c, "All contexts")) return DefaultContext;
  return std::string(c);
}

std::string Settings::ContextForNewTasks() const { return Context.empty() ? DefaultContext : Context; }

std::string Settings::InboxProject(std::string_view inboxType) const {
  if (inboxType == "text") return InboxText;
  if (inboxType == "links") return InboxLinks;
  if (inboxType == "media") return InboxMedia;
  if (inboxType == "emails") return InboxEmails;
  if (inboxType == "files") return InboxFiles;
  if (inboxType == "events") return InboxEvents;
  return "";
}

std::vector<std::string> Settings::InboxProjects() const {
  std::vector<std::string> out;
  for (const std::string* p : {&InboxText, &InboxLinks, &InboxMedia, &InboxEmails, &InboxFiles, &InboxEvents}) {
    bool seen = false;
    for (const std::string& q : out) seen = seen || q == *p;
    if (!seen) out.push_back(*p);
  }
  return out;
}

base::Error Settings::UnmarshalJSON(std::string_view json) {
  Settings copy = *this;
  if (base::Error err = model::json::Decode<Settings>(json, &copy, kFields)) return err;
  *this = std::move(copy);
  return base::Error();
}

void Settings::AppendJSON(std::string& out) const { model::json::Append<Settings>(out, *this, kFields); }

std::string Settings::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

std::string Settings::MarshalIndentedJSON() const {
  std::string out;
  model::json::AppendIndented<Settings>(out, *this, kFields);
  return out;
}

Settings Load(const std::string& path) {
  Settings s = Defaults();
  base::Result<std::string> text = base::ReadFile(path);
  if (text) {
    // Every key that reads well counts, even when another has a value of the
    // wrong type; a file that is not JSON at all counts for nothing.
    Settings overlay = s;
    base::Error typeErr;
    if (!model::json::Decode<Settings>(*text, &overlay, kFields, &typeErr)) s = std::move(overlay);
  }
  return s.Normalised();
}

base::Error Save(const std::string& path, const Settings& s) {
  std::string text = s.MarshalIndentedJSON();
  std::string dir = dirOf(path);
  if (!dir.empty()) {
    if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  }
  return base::WriteFileAtomic(path, text, 0600);
}

}  // namespace nimbrel::settings
