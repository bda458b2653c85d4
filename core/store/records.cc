// JSON of the query and bookkeeping records.
//
// The flat members of every record go through the model's field-table codec
// (model/record_json.h), so all records of the core read and write alike.
// The few nested members (a query's list, the sidebar's lists, a summary's
// preview) are picked out of the object with nlohmann::json and each nested
// record is then decoded by its own table.
#include <nlohmann/json.hpp>

#include <span>

#include "base/json.h"
#include "model/record_json.h"
#include "model/text.h"
#include "store/records.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;
using model::json::Field;
using model::json::Rule;

namespace {

using Json = nlohmann::ordered_json;

// The same table serves writing and reading. Kind carries no omit rule, while the other three are
// dropped from the text when empty.
constexpr Field<List> kListFields[] = {
    {"kind", &List::Kind},
    {"inbox", &List::Inbox, Rule::kOmitEmpty},
    {"category", &List::Category, Rule::kOmitEmpty},
    {"project", &List::Project, Rule::kOmitEmpty},
};

// A query's members around its list: those before it, after it, and the
// limit, which is left out when 0.
constexpr Field<Query> kQueryHead[] = {{"context", &Query::Context}};
// Kept apart from the head because AppendJSON puts the list between the two, giving the order
// context, list, view, search, sort, limit.
constexpr Field<Query> kQueryTail[] = {
    {"view", &Query::View, Rule::kOmitEmpty},
    {"search", &Query::Search, Rule::kOmitEmpty},
    {"sort", &Query::Sort, Rule::kOmitEmpty},
};
constexpr Field<Query> kQueryLimit[] = {{"limit", &Query::Limit}};
// The reading side: UnmarshalJSON decodes all flat members with this one table, while AppendJSON
// uses the three above. A new flat member has to go into both sides, or it is written but never
// read back.
constexpr Field<Query> kQueryFlat[] = {
    {"context", &Query::Context}, {"view", &Query::View}, {"search", &Query::Search},
    {"sort", &Query::Sort},       {"limit", &Query::Limit},
};

constexpr Field<FileQuery> kFileQueryHead[] = {
    {"context", &FileQuery::Context},
    {"kind", &FileQuery::Kind, Rule::kOmitEmpty},
    {"search", &FileQuery::Search, Rule::kOmitEmpty},
};
constexpr Field<FileQuery> kFileQueryLimit[] = {{"limit", &FileQuery::Limit}};
// Used for reading only; writing goes through the head and limit tables, so the two sides must
// name the same members.
constexpr Field<FileQuery> kFileQueryFlat[] = {
    {"context", &FileQuery::Context},
    {"kind", &FileQuery::Kind},
    {"search", &FileQuery::Search},
    {"limit", &FileQuery::Limit},
};

// No member has an omit rule, since 0 is a real latitude or longitude and not a sign of a missing
// one.
constexpr Field<Box> kBoxFields[] = {
    {"minLatitude", &Box::MinLat},
    {"maxLatitude", &Box::MaxLat},
    {"minLongitude", &Box::MinLon},
    {"maxLongitude", &Box::MaxLon},
};

constexpr Field<NameCount> kNameCountFields[] = {
    {"name", &NameCount::Name},
    {"open", &NameCount::Open},
};

constexpr Field<RecentProject> kRecentFields[] = {
    {"category", &RecentProject::Category},
    {"project", &RecentProject::Project},
    {"updatedAt", &RecentProject::UpdatedAt},
};

constexpr Field<Sidebar> kSidebarFlat[] = {{"flagged", &Sidebar::Flagged}};

constexpr Field<FileSummary> kSummaryFields[] = {
    {"count", &FileSummary::Count},
    {"firstName", &FileSummary::FirstName},
};

constexpr Field<SyncProblem> kProblemFields[] = {
    {"table", &SyncProblem::Table}, {"id", &SyncProblem::ID},
    {"name", &SyncProblem::Name},   {"error", &SyncProblem::Error},
    {"attempts", &SyncProblem::Attempts}, {"blocked", &SyncProblem::Blocked},
};

// Appends the members that fields write for rec, without braces, after a
// comma when out already holds a member.
template <class R>
void appendMembers(std::string& out, const R& rec, std::span<const Field<R>> fields) {
  // Append writes a whole object, so it goes to a scratch string first and its outer braces are
  // cut off. With out at {"context":"a" and obj at {"limit":5}, out becomes
  // {"context":"a","limit":5 and the caller closes it.
  std::string obj;
  model::json::Append<R>(obj, rec, fields);
  std::string_view inner(obj);
  inner = inner.substr(1, inner.size() - 2);
  // When the omit rules drop every member, obj is just {} and nothing is left inside. Returning
  // before the comma is added keeps a stray one out of the text.
  if (inner.empty()) return;
  // out must already hold the opening brace, since back() needs a non-empty string. A last
  // character of { means that no member has been written yet; a finished nested object ends in }
  // and so gets its comma.
  if (out.back() != '{') out.push_back(',');
  out.append(inner);
}

// Writes the key as it stands, without escaping, so it suits only fixed plain names such as
// "list". The caller must append the value right after it.
void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// Decodes text into a fresh record and keeps it only when it decoded.
template <class R>
Error decodeFresh(std::string_view text, R* into, std::span<const Field<R>> fields) {
  // Starting from an empty record means that members absent from the text do not keep old values
  // from *into, and a failed decode leaves *into untouched.
  R fresh{};
  if (Error err = model::json::Decode<R>(text, &fresh, fields)) return err;
  *into = std::move(fresh);
  return Error();
}

// The object's members in text order. Texts are read as their JSON
// strings would be: invalid UTF-8 becomes U+FFFD first, as the field tables
// read it.
base::Result<Json> parseObject(std::string_view text) {
  Json j;
  // The parser reports bad input by throwing; the exception is turned into an Error here so that
  // callers handle one kind of failure.
  try {
    j = Json::parse(base::ValidUTF8(text));
  } catch (const Json::exception& e) {
    return Errorf("invalid JSON: %s", e.what());
  }
  if (!j.is_object()) return Error::New("invalid JSON: expected a JSON object");
  return j;
}

// The value of the member that key names (exactly, or else regardless of
// ASCII letter case; the later of repeated keys), or nullptr.
const Json* member(const Json& obj, std::string_view key) {
  // The result points into obj, so the caller must keep the parsed object alive while using it.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The loop does not stop at a match: with "list" followed by "LIST", the value of "LIST" is
    // returned.
    if (model::EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

// Turns a parsed value back into compact JSON, because the nested records' UnmarshalJSON takes
// text. The replace handler keeps dump from throwing on invalid UTF-8.
std::string text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* typeName(const Json& j) {
  if (j.is_string()) return "a string";
  if (j.is_number()) return "a number";
  if (j.is_boolean()) return "a boolean";
  if (j.is_array()) return "an array";
  if (j.is_object()) return "an object";
  return "null";
}

// Decodes the array under key (null or missing: empty) element by element.
template <class R>
Error decodeList(const Json& obj, std::string_view key, std::vector<R>* out) {
  // Cleared before the lookup, so a missing or null array also leaves an empty list.
  out->clear();
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_array()) return Errorf("%q must be an array, not %s", key, typeName(*v));
  for (const Json& e : *v) {
    R rec{};
    // A null element still adds a default record, so [null, {...}] gives two records and positions
    // are kept.
    if (!e.is_null()) {
      // An error leaves the elements decoded so far in out. Callers pass a list of a temporary
      // record, which is dropped on failure.
      if (Error err = rec.UnmarshalJSON(text(e))) return Errorf("%s: %w", key, err);
    }
    out->push_back(std::move(rec));
  }
  return Error();
}

}  // namespace

void List::AppendJSON(std::string& out) const { model::json::Append<List>(out, *this, kListFields); }

Error List::UnmarshalJSON(std::string_view json) { return decodeFresh<List>(json, this, kListFields); }

void Query::AppendJSON(std::string& out) const {
  out.push_back('{');
  appendMembers<Query>(out, *this, kQueryHead);
  if (List) {
    appendKey(out, "list");
    List->AppendJSON(out);
  }
  appendMembers<Query>(out, *this, kQueryTail);
  // The table has no omit rule for the limit, so this test does the omitting. Only 0 is left out;
  // a negative limit is written.
  if (Limit != 0) appendMembers<Query>(out, *this, kQueryLimit);
  out.push_back('}');
}

Error Query::UnmarshalJSON(std::string_view json) {
  Query fresh;
  // The text is read twice: here for the flat members, then as a parsed object for the list.
  // Everything collects in fresh, and *this is assigned only at the end, so an error at any step
  // leaves the query as it was.
  if (Error err = model::json::Decode<Query>(json, &fresh, kQueryFlat)) return err;
  auto obj = parseObject(json);
  if (!obj) return obj.error();
  // A null list counts as a missing one, and fresh.List stays unset.
  if (const Json* v = member(*obj, "list"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Errorf("%q must be an object, not %s", "list", typeName(*v));
    // The type needs its namespace here, because inside Query the plain name List means the
    // member.
    store::List list;
    if (Error err = list.UnmarshalJSON(text(*v))) return Errorf("list: %w", err);
    fresh.List = std::move(list);
  }
  *this = std::move(fresh);
  return Error();
}

void FileQuery::AppendJSON(std::string& out) const {
  out.push_back('{');
  appendMembers<FileQuery>(out, *this, kFileQueryHead);
  if (Limit != 0) appendMembers<FileQuery>(out, *this, kFileQueryLimit);
  out.push_back('}');
}

Error FileQuery::UnmarshalJSON(std::string_view json) { return decodeFresh<FileQuery>(json, this, kFileQueryFlat); }

void Box::AppendJSON(std::string& out) const { model::json::Append<Box>(out, *this, kBoxFields); }

Error Box::UnmarshalJSON(std::string_view json) { return decodeFresh<Box>(json, this, kBoxFields); }

void NameCount::AppendJSON(std::string& out) const { model::json::Append<NameCount>(out, *this, kNameCountFields); }

Error NameCount::UnmarshalJSON(std::string_view json) { return decodeFresh<NameCount>(json, this, kNameCountFields); }

void RecentProject::AppendJSON(std::string& out) const {
  model::json::Append<RecentProject>(out, *this, kRecentFields);
}

Error RecentProject::UnmarshalJSON(std::string_view json) {
  return decodeFresh<RecentProject>(json, this, kRecentFields);
}

// The lists and the inbox are written even when empty, as [] or {}, so a reader finds these keys
// in every sidebar.
void Sidebar::AppendJSON(std::string& out) const {
  out.append("{\"contexts\":[");
  for (size_t i = 0; i < Contexts.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::AppendJSONString(out, Contexts[i]);
  }
  out.append("],\"categories\":[");
  for (size_t i = 0; i < Categories.size(); ++i) {
    if (i > 0) out.push_back(',');
    Categories[i].AppendJSON(out);
  }
  out.append("],\"recent\":[");
  for (size_t i = 0; i < Recent.size(); ++i) {
    if (i > 0) out.push_back(',');
    Recent[i].AppendJSON(out);
  }
  out.append("],\"inbox\":{");
  bool first = true;
  for (const auto& [type, n] : Inbox) {
    if (!first) out.push_back(',');
    first = false;
    // Inbox keys are data, not fixed names, so they go through the string escaper instead of
    // appendKey.
    base::AppendJSONString(out, type);
    out.push_back(':');
    out.append(std::to_string(n));
  }
  out.push_back('}');
  // out now ends with the inbox's closing brace, so appendMembers puts the comma before "flagged"
  // itself.
  appendMembers<Sidebar>(out, *this, kSidebarFlat);
  out.push_back('}');
}

Error Sidebar::UnmarshalJSON(std::string_view json) {
  Sidebar fresh;
  if (Error err = model::json::Decode<Sidebar>(json, &fresh, kSidebarFlat)) return err;
  auto obj = parseObject(json);
  if (!obj) return obj.error();
  if (const Json* v = member(*obj, "contexts"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Errorf("%q must be an array, not %s", "contexts", typeName(*v));
    for (const Json& e : *v) {
      // A null entry becomes an empty string and keeps its place; a number or object fails the
      // whole decode.
      if (!e.is_string() && !e.is_null()) return Errorf("%q must hold strings, not %s", "contexts", typeName(e));
      fresh.Contexts.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
  }
  if (Error err = decodeList(*obj, "categories", &fresh.Categories)) return err;
  if (Error err = decodeList(*obj, "recent", &fresh.Recent)) return err;
  if (const Json* v = member(*obj, "inbox"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Errorf("%q must be an object, not %s", "inbox", typeName(*v));
    for (auto it = v->begin(); it != v->end(); ++it) {
      const Json& n = it.value();
      // A null count is stored as 0 under its key, so the entry is kept. A fraction such as 1.5 is
      // not an integer and ends in the error below.
      if (n.is_null()) {
        fresh.Inbox[it.key()] = 0;
      } else if (n.is_number_integer()) {
        fresh.Inbox[it.key()] = n.get<int64_t>();
      } else {
        return Errorf("%q must hold integers, not %s", "inbox", typeName(n));
      }
    }
  }
  *this = std::move(fresh);
  return Error();
}

void FileSummary::AppendJSON(std::string& out) const {
  out.push_back('{');
  appendMembers<FileSummary>(out, *this, kSummaryFields);
  // The preview comes last and its key is left out entirely when there is none, which reads back
  // as unset.
  if (Preview) {
    appendKey(out, "preview");
    Preview->AppendJSON(out);
  }
  out.push_back('}');
}

Error FileSummary::UnmarshalJSON(std::string_view json) {
  FileSummary fresh;
  if (Error err = model::json::Decode<FileSummary>(json, &fresh, kSummaryFields)) return err;
  auto obj = parseObject(json);
  if (!obj) return obj.error();
  if (const Json* v = member(*obj, "preview"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Errorf("%q must be an object, not %s", "preview", typeName(*v));
    model::File f;
    // The file is decoded by its own UnmarshalJSON, and the prefix tells its errors apart from
    // those of the summary's own members.
    if (Error err = f.UnmarshalJSON(text(*v))) return Errorf("preview: %w", err);
    fresh.Preview = std::move(f);
  }
  *this = std::move(fresh);
  return Error();
}

void SyncProblem::AppendJSON(std::string& out) const { model::json::Append<SyncProblem>(out, *this, kProblemFields); }

Error SyncProblem::UnmarshalJSON(std::string_view json) {
  return decodeFresh<SyncProblem>(json, this, kProblemFields);
}

}  // namespace nimbrel::store
