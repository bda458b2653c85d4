#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <variant>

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

// The longest text a setting holds, in bytes of UTF-8: far beyond any name
// a person gives a context or a project, and small enough that the record,
// published with every state, stays small. A longer text is no choice
// anyone made: it takes its default, as an empty one does.
constexpr size_t kMaxText = 1024;
// The most recently active projects the sidebar can be asked to list.
constexpr int64_t kMaxRecentCount = 1000;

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

// settings.json as it is read: only a regular file (a FIFO would hold the
// start, a device never end) of at most this size.
constexpr int64_t kMaxFile = int64_t{256} << 20;
// A member is kept when its key and its value's text are at most this long
// (the value's: a string of kMaxText bytes, each written as an escape).
constexpr size_t kMaxKeyText = 64;
constexpr size_t kMaxValueText = 6 * kMaxText + 2;

// Reads settings.json a buffer at a time, without keeping what it skips.
class FileScanner {
 public:
  explicit FileScanner(int fd) : fd_(fd) {}
  // The next byte, or -1 at the end (or on a read error).
  int Peek() {
    if (at_ == size_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[at_]);
  }
  int Get() {
    const int c = Peek();
    if (c >= 0) ++at_;
    return c;
  }
  void SkipSpace() {
    for (int c = Peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = Peek()) ++at_;
  }
  // A string at its opening quote, appended whole (quotes and escapes as
  // written) to out while it fits in limit bytes; false on a string that
  // does not end. *fits: whether all of it was appended.
  bool String(std::string* out, size_t limit, bool* fits) {
    *fits = true;
    auto put = [&](int c) {
      if (!*fits) return;
      if (out->size() >= limit) {
        *fits = false;
        return;
      }
      out->push_back(static_cast<char>(c));
    };
    put(Get());  // the opening quote
    for (;;) {
      const int c = Get();
      if (c < 0) return false;
      put(c);
      if (c == '"') return true;
      if (c == '\\') {
        const int e = Get();
        if (e < 0) return false;
        put(e);
      }
    }
  }
  // A number or a literal, appended to out while it fits; ends before white
  // space or a delimiter.
  bool Scalar(std::string* out, size_t limit, bool* fits) {
    *fits = true;
    for (int c = Peek(); c >= 0 && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\n' &&
                         c != '\r';
         c = Peek()) {
      ++at_;
      if (out->size() < limit) {
        out->push_back(static_cast<char>(c));
      } else {
        *fits = false;
      }
    }
    return true;
  }
  // An object or array at its opening bracket, passed over whole.
  bool Container() {
    int depth = 0;
    for (;;) {
      const int c = Peek();
      if (c < 0) return false;
      if (c == '"') {
        std::string none;
        bool fits = false;
        if (!String(&none, 0, &fits)) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at_ = 0;
      size_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  char buf_[64 * 1024];
  size_t at_ = 0, size_ = 0;
};

// The field a member's key names, as the record's reader matches keys: the
// key decoded from its JSON text (quotes included), matched exactly or else
// regardless of ASCII letter case. Null for a key of no field.
const Field<Settings>* fieldOf(std::string_view quotedKey, std::string* scratch) {
  model::json::Reader r(quotedKey);
  if (r.Peek() != model::json::Reader::Type::kString || !r.ReadString(scratch)) return nullptr;
  for (const Field<Settings>& f : kFields) {
    if (f.key == *scratch) return &f;
  }
  for (const Field<Settings>& f : kFields) {
    if (model::EqualFoldASCII(f.key, *scratch)) return &f;
  }
  return nullptr;
}

void copyField(const Field<Settings>& f, const Settings& from, Settings* to) {
  std::visit([&](auto member) { to->*member = from.*member; }, f.member);
}

// Reads the object settings.json holds over *out, a member at a time in the
// file's order, as if each member were decoded alone: a member of a setting
// whose value reads well replaces that setting; one of the wrong type, or of
// a size no setting has, leaves it; a later member of the same key counts
// over an earlier one. Members of no setting are passed over without being
// kept or decoded, and a value of another kind (an object, an array, a text
// of megabytes) is passed over without being kept, so neither the file's
// size nor its number of members becomes memory. False when the file cannot
// be read or is not one JSON object; *out may then hold some of its members.
bool readMembers(const std::string& path, Settings* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) return false;
  auto in = std::make_unique<FileScanner>(fd);
  in->SkipSpace();
  if (in->Get() != '{') return false;
  in->SkipSpace();
  if (in->Peek() == '}') {
    in->Get();
    in->SkipSpace();
    return in->Peek() < 0;
  }
  // One member's text ({"key":value}) and the decoded key, reused from
  // member to member; a record a member is decoded into before its one field
  // is taken over (a member that fails may have written part of it).
  std::string member, key;
  Settings scratch;
  for (;;) {
    in->SkipSpace();
    if (in->Peek() != '"') return false;
    member.assign("{");
    bool keyFits = false, valueFits = false;
    if (!in->String(&member, 1 + kMaxKeyText, &keyFits)) return false;
    in->SkipSpace();
    if (in->Get() != ':') return false;
    const Field<Settings>* field = keyFits ? fieldOf(std::string_view(member).substr(1), &key) : nullptr;
    // The value of a member of no setting is read past, not kept.
    const size_t limit = field != nullptr ? member.size() + 1 + kMaxValueText : 0;
    if (field != nullptr) member.push_back(':');
    in->SkipSpace();
    const int c = in->Peek();
    if (c == '"') {
      if (!in->String(&member, limit, &valueFits)) return false;
    } else if (c == '{' || c == '[') {
      if (!in->Container()) return false;
    } else if (c >= 0) {
      if (!in->Scalar(&member, limit, &valueFits)) return false;
    } else {
      return false;
    }
    if (field != nullptr && valueFits) {
      member.push_back('}');
      copyField(*field, *out, &scratch);
      if (!model::json::Decode<Settings>(member, &scratch, kFields)) copyField(*field, scratch, out);
    }
    in->SkipSpace();
    const int next = in->Get();
    if (next == '}') break;
    if (next != ',') return false;
  }
  in->SkipSpace();
  return in->Peek() < 0;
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
    if (trimmed.empty() || trimmed.size() > kMaxText) {
      v = Defaults().*field;
    } else if (trimmed.size() != v.size()) {
      v = std::string(trimmed);
    }
  }
  if (out.Context.size() > kMaxText) out.Context.clear();  // all contexts
  // Written so that NaN takes the minimum too.
  if (!(out.SyncInterval >= kMinSyncInterval)) out.SyncInterval = kMinSyncInterval;
  if (out.SyncInterval > kMaxSyncInterval) out.SyncInterval = kMaxSyncInterval;
  out.RecentCount = std::clamp<int64_t>(out.RecentCount, 0, kMaxRecentCount);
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
  // Every member that reads well counts, even when another has a value of
  // the wrong type, or one too long to be a setting; a file that is not a
  // JSON object at all counts for nothing.
  Settings read = s;
  if (readMembers(path, &read)) s = std::move(read);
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
