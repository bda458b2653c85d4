// The user's settings: one record with its defaults, the rules that make a
// record usable, and the file settings.json in the data directory.
//
// Settings is a plain value: copy it freely. A value-initialised Settings is
// the all-zero record (empty texts, false, 0), which is what a request body
// that lacks keys starts from; Defaults() is the record of defaults that a
// settings file is read over and that Normalised() fills empty texts from.
// Nothing here keeps state: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::settings {

struct Settings {
  std::string DefaultContext;  // "defaultContext"
  std::string DefaultCategory;  // "defaultCategory"
  std::string DefaultProject;   // "defaultProject"
  std::string InboxCategory;    // "inboxCategory"
  std::string InboxText;        // "inboxTextProject"
  std::string InboxLinks;       // "inboxLinksProject"
  std::string InboxMedia;       // "inboxMediaProject"
  std::string InboxEmails;      // "inboxEmailsProject"
  std::string InboxFiles;       // "inboxFilesProject"
  std::string InboxEvents;      // "inboxEventsProject"
  bool AttachLocation = false;    // "attachLocation"
  bool IndexInSpotlight = false;  // "indexInSpotlight"
  double SyncInterval = 0;        // "syncInterval", seconds
  int64_t RecentCount = 0;        // "recentProjectCount"
  std::string SortOrder;  // "sortOrder"
  std::string ViewType;   // "viewType"
  std::string Context;    // "context": the sidebar's context; empty for all

  // A copy in which the twelve choice texts (all texts but Context) are
  // trimmed of white space and, when then empty, take their defaults;
  // SyncInterval is at least 15 and at most 86400 (a day), and RecentCount
  // at least 0.
  Settings Normalised() const;

  // context trimmed; DefaultContext when that is empty or "All contexts" in
  // any letter case.
  std::string ValidContext(std::string_view context) const;

  // Context when it is not empty, else DefaultContext.
  std::string ContextForNewTasks() const;

  // The inbox project of an inbox type ("text", "links", "media", "emails",
  // "files", "events"); the empty text for any other type.
  std::string InboxProject(std::string_view inboxType) const;

  // The six inbox projects in the order text, links, media, emails, files,
  // events, each name once (the first occurrence stays).
  std::vector<std::string> InboxProjects() const;

  // Reads JSON over this record: keys present replace their fields, the
  // others keep theirs (lenient rules of model/record_json.h). On error the
  // record is left unchanged.
  base::Error UnmarshalJSON(std::string_view json);

  // Compact JSON of all 17 keys in field order (the published state).
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;

  // The text of settings.json: indented by two spaces, no final newline.
  std::string MarshalIndentedJSON() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults: "General", "Inbox" (category, project, inbox category and
// text project), "Links", "Media", "Emails", "Files", "Events", both switches
// on, 60 s, 8 recent projects, "manual", "open" and no context.
const Settings& Defaults();

// Reads settings.json at path over the defaults and returns the normalised
// result. Never fails: a missing or unreadable file gives the defaults, and
// a value of the wrong type keeps its default while the other keys count.
Settings Load(const std::string& path);

// Writes s unchanged (callers normalise first) as settings.json at path:
// creates the directory (0755) when missing, writes a temporary sibling of
// its own (0600), flushes it to disk and renames it into place, so that a
// crash, or another writer at the same moment, leaves the old or a new
// complete file. Returns the first failing step's error.
base::Error Save(const std::string& path, const Settings& s);

}  // namespace nimbrel::settings
