// The service's copy of task and file records on the wire.
//
// A record is read from a JSON object the way a typed service decodes it
// (a key matches exactly or else regardless of letter case, unknown keys are
// dropped, a missing key or null is the zero value, a value of the wrong type
// is an error) and written back compact, every key present, in the records'
// field order, times as RFC 3339 in UTC with up to nine fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace nimbrel::testservice {

enum class FieldKind { kText, kBool, kInt, kDouble, kTime };

struct FieldSpec {
  const char* key;
  FieldKind kind;
};

// One field's value; only the member of its kind is used.
struct FieldValue {
  std::string text;
  bool flag = false;
  int64_t integer = 0;
  double number = 0;
  base::Time time;
};

enum class RecordType { kTask, kFile };

// Field indexes of the task record.
enum TaskField : size_t {
  kTaskID = 0,
  kTaskName = 7,
  kTaskNotes = 8,
  kTaskDeleted = 10,
  kTaskCreatedAt = 26,
  kTaskUpdatedAt = 27,
  kTaskLocalUpdatedAt = 28,
  kTaskFieldCount = 29,
};

// Field indexes of the file record as the service keeps it (the client's
// "pendingUploadPath" is local bookkeeping and never stored).
enum FileField : size_t {
  kFileID = 0,
  kFileTaskID = 1,
  kFileHash = 2,
  kFileName = 3,
  kFileSize = 4,
  kFileMetadataVersion = 5,
  kFileMetadata = 6,
  kFileDeleted = 7,
  kFileModTime = 8,
  kFileChangeTime = 9,
  kFileCreatedAt = 10,
  kFileUpdatedAt = 11,
  kFileLocalUpdatedAt = 12,
  kFileFieldCount = 13,
};

struct Record {
  RecordType type = RecordType::kTask;
  std::vector<FieldValue> values;  // one per field, in field order

  static Record Empty(RecordType type);  // every field at its zero value
  FieldValue& operator[](size_t i) { return values[i]; }
  const FieldValue& operator[](size_t i) const { return values[i]; }
};

const std::vector<FieldSpec>& Fields(RecordType type);

// Reads a record from a JSON object; the error names the offending key.
base::Result<Record> ReadRecord(RecordType type, const nlohmann::json& in);
// The compact JSON text of a record.
std::string WriteRecord(const Record& r);

}  // namespace nimbrel::testservice
