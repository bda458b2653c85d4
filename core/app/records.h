// The argument and reply records of the request table, each described once
// for the JSON facility of wire.h. Keys are the system's own, exactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/task.h"
#include "ruvel/worker.h"
#include "store/records.h"
#include "store/store.h"
#include "wire.h"

namespace nimbrel::app {

using wire::F;
using wire::Field;
constexpr wire::Presence kOmitEmpty = wire::Presence::kOmitEmpty;

// The argument of "configure".
struct Config {
  std::string DataDir;   // empty: no files at all (a test mode)
  std::string CacheDir;
  std::string BaseURL;   // empty: the service's default address
  int64_t DemoTasks = 0;  // from 1: demo mode with that many tasks
  bool Testing = false;   // the session is not kept, syncing is not started
  // The session is kept in "session.json" in the data folder (0600) instead
  // of the keyring, which is then never touched: for a local stand-in of the
  // service, whose runs have no desktop (and so no unlocked keyring) around
  // them. Ignored without a data folder.
  bool SessionFile = false;
};

// A one-text body or reply.
struct Text {
  std::string Value;
};

struct IDs {
  std::vector<std::string> Values;
};

// The optional fields of a new task.
struct TaskFields {
  std::string Notes;
  std::string URL;
  std::string Type;
  std::optional<std::string> StartDate;  // RFC 3339; missing and null: not given
  std::optional<std::string> DueDate;
  int64_t Duration = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  std::string RecurrenceRule;
};

struct AddTask {
  std::string Name;
  store::Placement Placement;
  TaskFields Fields;
};

struct TaskAndAction {
  model::Task Task;
  store::Action Action;
};

struct SetFlag {
  std::vector<std::string> IDs;
  bool Value = false;
};

struct MoveTasks {
  std::vector<std::string> IDs;
  store::Placement Placement;
  bool KeepContext = false;
};

struct CopyReply {
  std::vector<model::Task> Tasks;
  store::Action Action;
};

struct Rename {
  std::string Field;  // "context", "category" or "project"
  std::string Category;
  std::string From;
  std::string To;
  std::string Context;
};

struct UndoRequest {
  int64_t ID = 0;
};

struct IntakeFiles {
  std::vector<std::string> Paths;
  double Latitude = 0;  // read and not used
  double Longitude = 0;
  // The reply says what was made and what was refused (IntakeReport),
  // for a caller that reports it itself (the command line's --add);
  // otherwise the reply is always {}.
  bool Report = false;
};

// The reply of "intake.files" asked for a report: the names of the tasks
// made, and the problems (as published in the notice), in path order. A
// path that does not exist is in neither. Both are left out when empty.
struct IntakeReport {
  std::vector<std::string> Added;
  std::vector<std::string> Problems;
};

// ---- the records of the query, file, account and data rows ----

// The reply of "tasks.list". Its handler writes these two fields itself, each
// task as its row is read (handleTasksList), rather than holding the whole
// list first; the bytes are the ones this record encodes to.
struct ListReply {
  std::vector<model::Task> Tasks;
  int64_t Total = 0;
};

struct ContainsRequest {
  std::string ID;
  store::Query Query;
};

struct ProjectsRequest {
  std::string Category;
  std::string Context;
  int64_t Limit = 0;
};

struct SuggestionsRequest {
  std::string Column;
  std::string Text;
  std::string Category;
};

// The argument of "placement" (not the store's Placement, which says where
// a task goes).
struct Placement {
  std::optional<store::List> List;
};

struct EventsRequest {
  std::string Context;
  std::string Search;
  std::string From;
  std::string To;
};

struct MapRequest {
  std::string Context;
  std::string Search;
  std::optional<store::Box> Box;
  int64_t Limit = 0;
};

struct Changes {
  double Since = 0;
  int64_t Limit = 0;
};

struct ChangesReply {
  std::vector<model::Task> Tasks;
  double Next = 0;
};

struct AddFiles {
  std::string TaskID;
  std::vector<std::string> Paths;
};

struct ActionReply {
  store::Action Action;
  std::vector<std::string> Problems;  // left out when none
};

struct FileListReply {
  std::vector<model::File> Files;
  int64_t Total = 0;
};

struct Rendition {
  std::string ID;
  std::string Kind;  // empty: "download"
};

struct PathReply {
  std::string Path;
};

struct FileRename {
  std::string ID;
  std::string Name;
};

struct RetryRequest {
  std::optional<std::vector<store::SyncProblem>> Items;  // none: every problem
};

}  // namespace nimbrel::app

namespace nimbrel::app::wire {

#define NIMBREL_DESCRIBE(R, ...)                      \
  template <>                                         \
  struct Describe<R> {                                \
    static constexpr Field<R> kFields[] = {__VA_ARGS__}; \
  }

NIMBREL_DESCRIBE(store::Placement, F<&store::Placement::Context>("context"),
                 F<&store::Placement::Category>("category"), F<&store::Placement::Project>("project"),
                 F<&store::Placement::Flagged>("flagged", kOmitEmpty));
NIMBREL_DESCRIBE(Config, F<&Config::DataDir>("dataDir"), F<&Config::CacheDir>("cacheDir"),
                 F<&Config::BaseURL>("baseURL", kOmitEmpty), F<&Config::DemoTasks>("demoTasks", kOmitEmpty),
                 F<&Config::Testing>("testing", kOmitEmpty), F<&Config::SessionFile>("sessionFile", kOmitEmpty));
NIMBREL_DESCRIBE(Text, F<&Text::Value>("text"));
NIMBREL_DESCRIBE(IDs, F<&IDs::Values>("ids"));
NIMBREL_DESCRIBE(TaskFields, F<&TaskFields::Notes>("notes", kOmitEmpty), F<&TaskFields::URL>("url", kOmitEmpty),
                 F<&TaskFields::Type>("type", kOmitEmpty), F<&TaskFields::StartDate>("startDate", kOmitEmpty),
                 F<&TaskFields::DueDate>("dueDate", kOmitEmpty), F<&TaskFields::Duration>("duration", kOmitEmpty),
                 F<&TaskFields::Latitude>("latitude", kOmitEmpty),
                 F<&TaskFields::Longitude>("longitude", kOmitEmpty),
                 F<&TaskFields::Altitude>("altitude", kOmitEmpty),
                 F<&TaskFields::RecurrenceRule>("recurrenceRule", kOmitEmpty));
NIMBREL_DESCRIBE(AddTask, F<&AddTask::Name>("name"), F<&AddTask::Placement>("placement"),
                 F<&AddTask::Fields>("fields"));
NIMBREL_DESCRIBE(TaskAndAction, F<&TaskAndAction::Task>("task"), F<&TaskAndAction::Action>("action"));
NIMBREL_DESCRIBE(SetFlag, F<&SetFlag::IDs>("ids"), F<&SetFlag::Value>("value"));
NIMBREL_DESCRIBE(MoveTasks, F<&MoveTasks::IDs>("ids"), F<&MoveTasks::Placement>("placement"),
                 F<&MoveTasks::KeepContext>("keepContext"));
NIMBREL_DESCRIBE(CopyReply, F<&CopyReply::Tasks>("tasks"), F<&CopyReply::Action>("action"));
NIMBREL_DESCRIBE(Rename, F<&Rename::Field>("field"), F<&Rename::Category>("category", kOmitEmpty),
                 F<&Rename::From>("from"), F<&Rename::To>("to"), F<&Rename::Context>("context"));
NIMBREL_DESCRIBE(UndoRequest, F<&UndoRequest::ID>("id"));
NIMBREL_DESCRIBE(IntakeFiles, F<&IntakeFiles::Paths>("paths"), F<&IntakeFiles::Latitude>("latitude"),
                 F<&IntakeFiles::Longitude>("longitude"), F<&IntakeFiles::Report>("report", kOmitEmpty));
NIMBREL_DESCRIBE(IntakeReport, F<&IntakeReport::Added>("added", kOmitEmpty),
                 F<&IntakeReport::Problems>("problems", kOmitEmpty));
NIMBREL_DESCRIBE(ListReply, F<&ListReply::Tasks>("tasks"), F<&ListReply::Total>("total"));
NIMBREL_DESCRIBE(ContainsRequest, F<&ContainsRequest::ID>("id"), F<&ContainsRequest::Query>("query"));
NIMBREL_DESCRIBE(ProjectsRequest, F<&ProjectsRequest::Category>("category"),
                 F<&ProjectsRequest::Context>("context"), F<&ProjectsRequest::Limit>("limit"));
NIMBREL_DESCRIBE(SuggestionsRequest, F<&SuggestionsRequest::Column>("column"),
                 F<&SuggestionsRequest::Text>("text"), F<&SuggestionsRequest::Category>("category"));
NIMBREL_DESCRIBE(Placement, F<&Placement::List>("list", kOmitEmpty));
NIMBREL_DESCRIBE(EventsRequest, F<&EventsRequest::Context>("context"),
                 F<&EventsRequest::Search>("search", kOmitEmpty), F<&EventsRequest::From>("from"),
                 F<&EventsRequest::To>("to"));
NIMBREL_DESCRIBE(MapRequest, F<&MapRequest::Context>("context"), F<&MapRequest::Search>("search", kOmitEmpty),
                 F<&MapRequest::Box>("box", kOmitEmpty), F<&MapRequest::Limit>("limit", kOmitEmpty));
NIMBREL_DESCRIBE(Changes, F<&Changes::Since>("since"), F<&Changes::Limit>("limit"));
NIMBREL_DESCRIBE(ChangesReply, F<&ChangesReply::Tasks>("tasks"), F<&ChangesReply::Next>("next"));
NIMBREL_DESCRIBE(AddFiles, F<&AddFiles::TaskID>("taskID"), F<&AddFiles::Paths>("paths"));
NIMBREL_DESCRIBE(ActionReply, F<&ActionReply::Action>("action"),
                 F<&ActionReply::Problems>("problems", kOmitEmpty));
NIMBREL_DESCRIBE(FileListReply, F<&FileListReply::Files>("files"), F<&FileListReply::Total>("total"));
NIMBREL_DESCRIBE(Rendition, F<&Rendition::ID>("id"), F<&Rendition::Kind>("kind"));
NIMBREL_DESCRIBE(PathReply, F<&PathReply::Path>("path"));
NIMBREL_DESCRIBE(FileRename, F<&FileRename::ID>("id"), F<&FileRename::Name>("name"));
NIMBREL_DESCRIBE(RetryRequest, F<&RetryRequest::Items>("items", kOmitEmpty));

}  // namespace nimbrel::app::wire

// Handle and State of the hosting library read and write every record above
// (and the lists, maps and optional values of them) through the facility.
namespace ruvel {
template <class T>
  requires ::nimbrel::app::wire::Coded<T>
struct Codec<T> {
  // The facility writes literal syntax, numbers (NaN and infinities as 0)
  // and strings through the escaping writer, which replaces invalid UTF-8:
  // its output is always one compact JSON value.
  static constexpr bool kCompact = true;
  static base::Error Decode(std::string_view raw, T* out) { return ::nimbrel::app::wire::Decode(raw, out); }
  static base::Result<std::string> Encode(const T& v) { return ::nimbrel::app::wire::Encode(v); }
};
}  // namespace ruvel
