/*
 * Turns JSON objects into typed task or file records, and records back into compact JSON text. Two
 * tables list the key and kind of each field, and both directions walk the table of the record's
 * type, with values[i] belonging to entry i. ReadRecord starts from an empty record, looks up each
 * key and has its value checked and stored by kind; the first bad value ends the read with an
 * error.
 */
#include "records.h"

#include <cmath>
#include <limits>
#include <strings.h>

#include "base/error.h"
#include "base/json.h"

namespace nimbrel::testservice {
namespace {

using base::Error;
using base::Errorf;
using Kind = FieldKind;

// The position of an entry is both its place in the written JSON and its index in values. The
// TaskField constants and the index 24 used below depend on it, so inserting an entry in the
// middle shifts all that follow.
const std::vector<FieldSpec> kTaskFields = {
    {"id", Kind::kText},
    {"context", Kind::kText},
    {"category", Kind::kText},
    {"project", Kind::kText},
    {"tags", Kind::kText},
    {"type", Kind::kText},
    {"status", Kind::kText},
    {"name", Kind::kText},
    {"notes", Kind::kText},
    {"flagged", Kind::kBool},
    {"deleted", Kind::kBool},
    {"startDate", Kind::kTime},
    {"dueDate", Kind::kTime},
    {"completionDate", Kind::kTime},
    {"duration", Kind::kInt},
    {"url", Kind::kText},
    {"contentLength", Kind::kInt},
    {"etag", Kind::kText},
    {"uid", Kind::kText},
    {"location", Kind::kText},
    {"latitude", Kind::kDouble},
    {"longitude", Kind::kDouble},
    {"altitude", Kind::kDouble},
    {"recurrenceRule", Kind::kText},
    {"recurrenceRuleJSON", Kind::kText},
    {"recurrenceUntil", Kind::kTime},
    {"createdAt", Kind::kTime},
    {"updatedAt", Kind::kTime},
    {"localUpdatedAt", Kind::kTime},
};

// Must stay in step with the FileField constants, for example "modTime" at 8.
const std::vector<FieldSpec> kFileFields = {
    {"id", Kind::kText},
    {"taskID", Kind::kText},
    {"hash", Kind::kText},
    {"name", Kind::kText},
    {"size", Kind::kInt},
    {"metadataVersion", Kind::kInt},
    {"metadata", Kind::kText},
    {"deleted", Kind::kBool},
    {"modTime", Kind::kTime},
    {"changeTime", Kind::kTime},
    {"createdAt", Kind::kTime},
    {"updatedAt", Kind::kTime},
    {"localUpdatedAt", Kind::kTime},
};

// The value under key: the exact key when present (the later of repeated
// keys, as the JSON reader keeps it), else the first key equal regardless
// of letter case.
const nlohmann::json* Lookup(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // The JSON library keeps keys sorted, so "first" means sort order, not order in the text: for
  // "id", a key "ID" wins over "Id".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (strcasecmp(i.key().c_str(), key) == 0) return &*i;
  }
  return nullptr;
}

Error ReadValue(const FieldSpec& f, const nlohmann::json& v, FieldValue* out) {
  // Null leaves *out as it was, so the default from Record::Empty stands.
  if (v.is_null()) return Error();
  auto bad = [&] { return Errorf("invalid value for %q", f.key); };
  switch (f.kind) {
    case Kind::kText:
      if (!v.is_string()) return bad();
      out->text = v.get<std::string>();
      return Error();
    case Kind::kBool:
      if (!v.is_boolean()) return bad();
      out->flag = v.get<bool>();
      return Error();
    case Kind::kInt:
      if (v.is_number_integer()) {
        // Numbers above INT64_MAX are held as unsigned and would turn negative on conversion;
        // 9223372036854775808 is refused here.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return bad();
        out->integer = v.get<int64_t>();
        return Error();
      }
      if (v.is_number_float()) {
        double d = v.get<double>();
        // Whole numbers written as fractions are accepted: 3.0 is stored as 3, while 3.5 is an
        // error. The bound lies just under 2^63, about 9.22e18, because casting a larger double to
        // int64_t is undefined.
        if (d != std::trunc(d) || std::fabs(d) >= 9.2e18) return bad();
        out->integer = static_cast<int64_t>(d);
        return Error();
      }
      return bad();
    case Kind::kDouble:
      // Integers count as numbers too, so 5 is accepted for a double field.
      if (!v.is_number()) return bad();
      out->number = v.get<double>();
      return Error();
    case Kind::kTime: {
      if (!v.is_string()) return bad();
      auto t = base::ParseRFC3339(v.get<std::string>());
      if (!t) return Errorf("invalid time for %q", f.key);
      // A text that parses to an unset time is stored as the epoch instead.
      out->time = t->IsSet() ? *t : base::Time::Epoch();
      return Error();
    }
  }
  return bad();
}

}  // namespace

const std::vector<FieldSpec>& Fields(RecordType type) {
  return type == RecordType::kTask ? kTaskFields : kFileFields;
}

// Sizes values to the whole table, so any field index of that type can be used without a check.
Record Record::Empty(RecordType type) {
  Record r;
  r.type = type;
  r.values.resize(Fields(type).size());
  if (type == RecordType::kTask) r.values[24].text = "{}";  // recurrenceRuleJSON
  return r;
}

base::Result<Record> ReadRecord(RecordType type, const nlohmann::json& in) {
  if (!in.is_object()) return Error::New("not a record");
  Record r = Record::Empty(type);
  const auto& fields = Fields(type);
  for (size_t i = 0; i < fields.size(); ++i) {
    const nlohmann::json* v = Lookup(in, fields[i].key);
    if (v == nullptr) continue;
    // The partly filled record is discarded; the caller gets either a whole record or the error.
    if (Error err = ReadValue(fields[i], *v, &r.values[i])) return err;
  }
  if (type == RecordType::kTask) {
    // A blank recurrence JSON text is the empty object.
    std::string& rj = r.values[24].text;
    // The search also fails on an empty string, so "" and "  " both become "{}", while a text with
    // any other character is kept as sent.
    if (rj.find_first_not_of(" \t\r\n") == std::string::npos) rj = "{}";
  }
  return r;
}

// Expects values to have one entry per field, as Record::Empty makes it; a default-constructed
// Record has none.
std::string WriteRecord(const Record& r) {
  const auto& fields = Fields(r.type);
  std::string out;
  out.reserve(512);
  out += '{';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    // Keys go out unescaped, which holds as long as the tables contain plain letters.
    out += fields[i].key;
    out += "\":";
    const FieldValue& v = r.values[i];
    switch (fields[i].kind) {
      case Kind::kText:
        // No quotes are added here, unlike for times below, because the helper writes the whole
        // JSON string.
        base::AppendJSONString(out, v.text);
        break;
      case Kind::kBool:
        out += v.flag ? "true" : "false";
        break;
      case Kind::kInt:
        out += std::to_string(v.integer);
        break;
      case Kind::kDouble:
        // A number that cannot be written becomes 0; the key would otherwise have no value and the
        // text would not be valid JSON.
        if (!base::AppendJSONDouble(out, v.number)) out += '0';
        break;
      case Kind::kTime:
        out += '"';
        base::AppendRFC3339(out, v.time);
        out += '"';
        break;
    }
  }
  out += '}';
  return out;
}

}  // namespace nimbrel::testservice
