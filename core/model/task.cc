/*
 * Turns Task, File and FileMetadata records into compact JSON and back, and compares, merges and
 * sorts tasks. One field table per record type drives both directions, so reader and writer share
 * the same keys and order. Decoding goes through decodeFresh, which fills a new record, normalises
 * it where the type supports that, and only then replaces the caller's. Merge and SameContent
 * treat times differently: Merge compares them exactly, SameContent by rounded second.
 */
#include "model/task.h"

#include <limits>

#include "model/record_json.h"
#include "model/text.h"

namespace nimbrel::model {
namespace {

using json::Field;
using json::Rule;

// Field order is the JSON key order; the store finds unuploaded files by the
// literal text "hash":"" that this compact writer produces.
constexpr Field<Task> kTaskFields[] = {
    {"id", &Task::ID},
    {"context", &Task::Context},
    {"category", &Task::Category},
    {"project", &Task::Project},
    {"tags", &Task::Tags},
    {"type", &Task::Type},
    {"status", &Task::Status},
    {"name", &Task::Name},
    {"notes", &Task::Notes},
    {"flagged", &Task::Flagged},
    {"deleted", &Task::Deleted},
    {"startDate", &Task::StartDate},
    {"dueDate", &Task::DueDate},
    {"completionDate", &Task::CompletionDate},
    {"duration", &Task::Duration},
    {"url", &Task::URL},
    {"contentLength", &Task::ContentLength},
    {"etag", &Task::ETag},
    {"uid", &Task::UID},
    {"location", &Task::Location},
    {"latitude", &Task::Latitude},
    {"longitude", &Task::Longitude},
    {"altitude", &Task::Altitude},
    {"recurrenceRule", &Task::RecurrenceRule},
    {"recurrenceRuleJSON", &Task::RecurrenceRuleJSON},
    {"recurrenceUntil", &Task::RecurrenceUntil},
    {"createdAt", &Task::CreatedAt},
    {"updatedAt", &Task::UpdatedAt},
    {"localUpdatedAt", &Task::LocalUpdatedAt},
};
// Adding or removing a row stops the build until this count is changed too, a prompt to update
// Merge and SameContent, which list the fields by hand.
static_assert(std::size(kTaskFields) == 29);

// The lenient integers accept numbers that a plain integer field rejects: 12.9 reads as 12 and 3e3
// as 3000. Only pendingUploadPath is left out when empty; hash must stay without that rule, or the
// store's text search would find nothing.
constexpr Field<File> kFileFields[] = {
    {"id", &File::ID},
    {"taskID", &File::TaskID},
    {"hash", &File::Hash},
    {"name", &File::Name},
    {"size", &File::Size, Rule::kLenientInt},
    {"metadataVersion", &File::MetadataVersion, Rule::kLenientInt},
    {"metadata", &File::Metadata},
    {"deleted", &File::Deleted},
    {"modTime", &File::ModTime},
    {"changeTime", &File::ChangeTime},
    {"createdAt", &File::CreatedAt},
    {"updatedAt", &File::UpdatedAt},
    {"localUpdatedAt", &File::LocalUpdatedAt},
    {"pendingUploadPath", &File::PendingUploadPath, Rule::kOmitEmpty},
};
static_assert(std::size(kFileFields) == 14);

constexpr Field<FileMetadata> kMetadataFields[] = {
    {"Latitude", &FileMetadata::Latitude},
    {"Longitude", &FileMetadata::Longitude},
    {"Altitude", &FileMetadata::Altitude},
};

// Times before 1970 collapse to the epoch, which itself counts as unset, so records with differing
// unset times compare equal.
void unsetIfBeforeEpoch(Time& t) {
  if (!t.IsSet()) t = Time::Epoch();
}

// Nearest whole second, a half second rounding up (toward the later time).
Time roundToSecond(Time t) {
  // The bound on sec prevents signed overflow: at the largest int64 the fraction is dropped
  // instead of rounded up.
  if (t.nsec >= 500'000'000 && t.sec < std::numeric_limits<int64_t>::max()) return Time{t.sec + 1, 0};
  return Time{t.sec, 0};
}

// Decodes into a fresh record and hands it over only when all went well.
template <class R>
base::Error decodeFresh(std::string_view text, R* into, std::span<const Field<R>> fields) {
  // Starting from a new record means keys absent from the text end up at their defaults, not at
  // the values the caller's record held.
  R fresh;
  if (base::Error err = json::Decode<R>(text, &fresh, fields)) return err;
  // The check depends on R, so a record type without Normalise still compiles and skips the step.
  if constexpr (requires { fresh.Normalise(); }) fresh.Normalise();
  *into = std::move(fresh);
  return base::Error();
}

}  // namespace

void Task::Normalise() {
  for (Time* t : {&StartDate, &DueDate, &CompletionDate, &RecurrenceUntil, &CreatedAt, &UpdatedAt, &LocalUpdatedAt}) {
    unsetIfBeforeEpoch(*t);
  }
  if (IsBlank(RecurrenceRuleJSON)) RecurrenceRuleJSON = "{}";
}

base::Error Task::UnmarshalJSON(std::string_view text) { return decodeFresh<Task>(text, this, kTaskFields); }

void Task::AppendJSON(std::string& out) const { json::Append<Task>(out, *this, kTaskFields); }

// Leaves out CreatedAt, UpdatedAt and LocalUpdatedAt, so a task that was merely re-stamped counts
// as the same. Doubles must match exactly, and a NaN coordinate makes a task differ even from
// itself.
bool Task::SameContent(const Task& o) const {
  // Ordered as the fields are; the comparison stops at the first difference.
  return ID == o.ID && Context == o.Context && Category == o.Category && Project == o.Project && Tags == o.Tags &&
         Type == o.Type && Status == o.Status && Name == o.Name && Notes == o.Notes && Flagged == o.Flagged &&
         Deleted == o.Deleted && roundToSecond(StartDate) == roundToSecond(o.StartDate) &&
         roundToSecond(DueDate) == roundToSecond(o.DueDate) &&
         roundToSecond(CompletionDate) == roundToSecond(o.CompletionDate) && Duration == o.Duration &&
         URL == o.URL && ContentLength == o.ContentLength && ETag == o.ETag && UID == o.UID &&
         Location == o.Location && Latitude == o.Latitude && Longitude == o.Longitude && Altitude == o.Altitude &&
         RecurrenceRule == o.RecurrenceRule && RecurrenceRuleJSON == o.RecurrenceRuleJSON &&
         roundToSecond(RecurrenceUntil) == roundToSecond(o.RecurrenceUntil);
}

// Three-way merge that starts from the server copy and lays over it the fields where local differs
// from base, so local wins a conflict. ID, CreatedAt and UpdatedAt stay the server's. A new field
// needs its own take line, or local edits to it are lost.
Task Merge(const Task& local, const Task& base, const Task& server) {
  Task out = server;
  // != on doubles is true whenever either side is NaN: a NaN always differs.
  auto take = [&](auto field) {
    if (local.*field != base.*field) out.*field = local.*field;
  };
  take(&Task::Context);
  take(&Task::Category);
  take(&Task::Project);
  take(&Task::Tags);
  take(&Task::Type);
  take(&Task::Status);
  take(&Task::Name);
  take(&Task::Notes);
  take(&Task::Flagged);
  take(&Task::Deleted);
  take(&Task::StartDate);
  take(&Task::DueDate);
  take(&Task::CompletionDate);
  take(&Task::Duration);
  take(&Task::URL);
  take(&Task::ContentLength);
  take(&Task::ETag);
  take(&Task::UID);
  take(&Task::Location);
  take(&Task::Latitude);
  take(&Task::Longitude);
  take(&Task::Altitude);
  take(&Task::RecurrenceRule);
  take(&Task::RecurrenceRuleJSON);
  take(&Task::RecurrenceUntil);
  out.LocalUpdatedAt = local.LocalUpdatedAt;
  return out;
}

// Unset dates get a far-future key, so in ascending order they come after dates before the year
// 4001.
double SortableDate(Time t) {
  constexpr double kUnsetSortDate = 64092211200.0;  // 4001-01-01T00:00:00Z
  return t.IsSet() ? t.UnixSeconds() : kUnsetSortDate;
}

base::Error FileMetadata::UnmarshalJSON(std::string_view text) {
  return decodeFresh<FileMetadata>(text, this, kMetadataFields);
}

void FileMetadata::AppendJSON(std::string& out) const { json::Append<FileMetadata>(out, *this, kMetadataFields); }

void File::Normalise() {
  for (Time* t : {&ModTime, &ChangeTime, &CreatedAt, &UpdatedAt, &LocalUpdatedAt}) unsetIfBeforeEpoch(*t);
}

base::Error File::UnmarshalJSON(std::string_view text) { return decodeFresh<File>(text, this, kFileFields); }

void File::AppendJSON(std::string& out) const { json::Append<File>(out, *this, kFileFields); }

std::string File::Kind() const { return KindOf(Name); }

// Empty or undecodable metadata gives an all-zero result with no location. Latitude 0 with
// longitude 0 also counts as no location, though the altitude is still passed on.
ParsedLocation File::ParsedMetadata() const {
  if (Metadata.empty()) return {};
  FileMetadata m;
  if (m.UnmarshalJSON(Metadata)) return {};
  return ParsedLocation{m.Latitude != 0 || m.Longitude != 0, m.Latitude, m.Longitude, m.Altitude};
}

}  // namespace nimbrel::model
