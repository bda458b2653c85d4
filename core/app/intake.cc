// Intake: new tasks from the editors, from free text and from files.
#include <sys/stat.h>

#include "app.h"
#include "base/json.h"
#include "model/text.h"

namespace nimbrel::app {

using base::Error;

namespace {

// The longest name intake gives a task made from text, in bytes.
constexpr size_t kMaxIntakeName = 200;

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first n bytes of valid UTF-8 text s, or fewer: a cut never falls
// inside a character.
std::string_view cutAtCharacter(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool isLink(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  return text.find_first_of(" \n\t") == std::string_view::npos;
}

store::Placement intakePlacement(const settings::Settings& s, const std::string& project) {
  store::Placement p;
  p.Context = s.ContextForNewTasks();
  p.Category = s.InboxCategory;
  p.Project = project;
  p.Flagged = false;
  return p;
}

}  // namespace

store::AddTaskResult App::addTask(const AddTask& req) {
  const settings::Settings s = currentSettings();
  const TaskFields& f = req.Fields;
  return store_->AddTask(req.Name, req.Placement, [&](model::Task& t) {
    t.Notes = f.Notes;
    t.URL = f.URL;
    t.Type = f.Type;
    t.RecurrenceRule = f.RecurrenceRule;
    // A date that does not read as RFC 3339 is left unset.
    if (f.StartDate) {
      if (auto at = base::ParseRFC3339(*f.StartDate)) t.StartDate = *at;
    }
    if (f.DueDate) {
      if (auto at = base::ParseRFC3339(*f.DueDate)) t.DueDate = *at;
    }
    t.Duration = f.Duration;
    if (s.AttachLocation && (f.Latitude != 0 || f.Longitude != 0)) {
      t.Latitude = f.Latitude;
      t.Longitude = f.Longitude;
      t.Altitude = f.Altitude;
    }
  });
}

store::AddTaskResult App::intakeText(std::string_view raw) {
  const std::string_view text = model::TrimSpace(raw);
  if (text.empty()) {
    store::AddTaskResult out;
    out.err = Error::New("nothing to add");
    return out;
  }
  const settings::Settings s = currentSettings();
  if (isLink(text)) {
    const std::string url(text);
    return store_->AddTask(url, intakePlacement(s, s.InboxLinks), [&](model::Task& t) { t.URL = url; });
  }
  size_t feed = text.find('\n');
  std::string_view first = model::TrimSpace(text.substr(0, feed));
  std::string_view rest = feed == std::string_view::npos ? std::string_view() : model::TrimSpace(text.substr(feed + 1));
  std::string name(first);
  std::string notes(rest);
  if (first.size() > kMaxIntakeName) {
    // A long line keeps its whole text in the notes.
    name = std::string(cutAtCharacter(first, kMaxIntakeName));
    notes = std::string(text);
  }
  return store_->AddTask(name, intakePlacement(s, s.InboxText), [&](model::Task& t) { t.Notes = notes; });
}

IntakeReport App::intakeFiles(const std::vector<std::string>& paths) {
  const settings::Settings s = currentSettings();
  IntakeReport report;
  auto refuse = [&](const Error& problem) {
    report.Problems.push_back(problem.text());
    notice(problem);
  };
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // gone or out of reach: skipped without a word
    // The file is checked before its task is made: a folder, a device or a
    // file that cannot be read leaves no empty task behind.
    if (Error problem = store::Store::CheckFile(path)) {
      refuse(problem);
      continue;
    }
    // A name that is not valid UTF-8 still makes a readable task name.
    const std::string name = base::ValidUTF8(lastElement(path));
    const std::string kind = model::KindOf(name);
    const std::string& project = (kind == "image" || kind == "video") ? s.InboxMedia : s.InboxFiles;
    store::AddTaskResult added = store_->AddTask(name, intakePlacement(s, project));
    if (added.err) {
      refuse(added.err);
      continue;
    }
    report.Added.push_back(added.task.Name);
    store::AddFilesResult attached = store_->AddFiles({path}, added.task.ID, cache_->UploadsDir());
    if (attached.err) {
      refuse(attached.err);
    } else if (!attached.problems.empty()) {
      refuse(Error::New(attached.problems.front()));
    }
  }
  return report;
}

}  // namespace nimbrel::app
