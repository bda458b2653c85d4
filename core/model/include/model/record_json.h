// The JSON codec of flat records (the task, the file, the file metadata, the
// settings): a table of fields drives both a lenient reader and an exact
// writer.
//
// Reading, for every record:
//   - the text must be one JSON object (white space around it allowed);
//   - a key matches its field exactly or, when no field has that exact name,
//     regardless of ASCII letter case; keys of no field are skipped (their
//     values are still checked to be valid JSON);
//   - a repeated key: the later value stands;
//   - null leaves the field as it was (a missing key likewise), except for
//     Rule::kLenientInt, where null reads as 0;
//   - strings: invalid UTF-8 and lone surrogate escapes read as U+FFFD, so a
//     decoded text is always valid UTF-8;
//   - times: any RFC 3339 text, kept as its instant;
//   - int64 fields take an integer text that fits 64 bits: "1.5", "1e3" and
//     integers beyond the 64-bit range are errors like a wrong type;
//   - double fields take any number; one beyond the double range is an error,
//     one too small to hold reads as 0;
//   - Rule::kLenientInt takes any number: an integer text that fits 64 bits as
//     it is, otherwise a number within the double range truncated toward zero
//     (saturating at the 64-bit limits: 1e30 gives INT64_MAX), otherwise 0
//     (also "1e400", which no double holds).
//
// Writing is compact (or indented by two spaces for files people may read),
// every key in table order; strings are escaped and always valid UTF-8
// (invalid bytes become U+FFFD); times are RFC 3339 in UTC with up to nine
// fraction digits; doubles are the shortest text that reads back exactly. JSON
// cannot hold NaN or an infinity: such a double is written as 0, so the output
// always stays valid JSON.
//
// Everything here is stateless and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"
#include "model/text.h"

namespace nimbrel::model::json {

enum class Rule : uint8_t {
  kPlain,
  kLenientInt,  // int64 member: any number, see above
  kOmitEmpty,   // string member: the key is left out when the text is empty
};

template <class R>
using Member = std::variant<std::string R::*, bool R::*, base::Time R::*, int64_t R::*, double R::*>;

template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
  Rule rule = Rule::kPlain;
};

// The token-level reader behind Decode. Not for use on its own.
class Reader {
 public:
  enum class Type { kEnd, kString, kNumber, kTrue, kFalse, kNull, kObject, kArray, kInvalid };

  explicit Reader(std::string_view text) : s_(text) {}

  bool BeginObject();
  // An array's opening bracket, then NextElement before each element: false
  // at the closing bracket or on a syntax error (see failed()).
  bool BeginArray();
  bool NextElement();
  // Reads the next member's key and its colon; false at the end of the
  // object or on a syntax error (see failed()).
  bool NextKey(std::string_view* key);
  // After the closing brace: only white space may follow.
  bool Finish();

  Type Peek();
  bool ReadString(std::string* out);
  // A view of the decoded text: into the input when it needs no decoding,
  // else into *scratch.
  bool ReadStringView(std::string_view* out, std::string* scratch);
  bool ReadNumber(std::string_view* raw);
  bool ReadLiteral();  // true, false or null, as Peek() said
  bool SkipValue();
  // Skips one value and gives its bytes (without the white space around it),
  // for a record nested in another that has a reader of its own.
  bool ReadRaw(std::string_view* raw);

  bool failed() const { return static_cast<bool>(err_); }
  const base::Error& error() const { return err_; }

 private:
  bool fail(const char* why);
  void skipWS();
  bool stringSlow(size_t start, std::string* out);
  bool skipString();

  std::string_view s_;
  size_t i_ = 0;
  bool first_ = true;
  base::Error err_;
  std::string keyScratch_;
};

namespace detail {

// Reads the value at r into *target. Returns an empty error on success; a
// value error (wrong type, a number out of range, a bad time) otherwise, in
// which case the value is still consumed when it was well-formed. Syntax
// errors are left in r.
base::Error ReadString(Reader& r, std::string_view key, std::string* target);
base::Error ReadBool(Reader& r, std::string_view key, bool* target);
base::Error ReadTime(Reader& r, std::string_view key, base::Time* target);
base::Error ReadInt(Reader& r, std::string_view key, int64_t* target, bool lenient);
base::Error ReadDouble(Reader& r, std::string_view key, double* target);

void WriteString(std::string& out, const std::string& v);
void WriteBool(std::string& out, bool v);
void WriteTime(std::string& out, base::Time v);
void WriteInt(std::string& out, int64_t v);
void WriteDouble(std::string& out, double v);

}  // namespace detail

// Decodes text over *rec: fields whose keys are present are replaced, the
// others keep their values. With typeErr null the first value error stops
// decoding and is returned; otherwise value errors are skipped (the first is
// kept in *typeErr) and decoding goes on, as for a settings file of which
// every readable field counts. A syntax error is always returned. *rec may be
// partly written when an error is returned: decode into a copy and keep it
// only when that is wanted.
template <class R>
base::Error Decode(std::string_view text, R* rec, std::span<const Field<R>> fields, base::Error* typeErr = nullptr) {
  Reader r(text);
  if (!r.BeginObject()) return r.error();
  size_t expect = 0;
  std::string_view key;
  while (r.NextKey(&key)) {
    const Field<R>* f = nullptr;
    size_t at = 0;
    // Writers emit the keys in table order: try the next field first.
    if (expect < fields.size() && fields[expect].key == key) {
      at = expect;
    } else {
      for (at = 0; at < fields.size(); ++at) {
        if (fields[at].key == key) break;
      }
      if (at == fields.size()) {
        for (at = 0; at < fields.size(); ++at) {
          if (EqualFoldASCII(fields[at].key, key)) break;
        }
      }
    }
    if (at == fields.size()) {
      if (!r.SkipValue()) break;
      continue;
    }
    f = &fields[at];
    expect = at + 1;
    base::Error err;
    switch (f->member.index()) {
      case 0: err = detail::ReadString(r, f->key, &(rec->*std::get<0>(f->member))); break;
      case 1: err = detail::ReadBool(r, f->key, &(rec->*std::get<1>(f->member))); break;
      case 2: err = detail::ReadTime(r, f->key, &(rec->*std::get<2>(f->member))); break;
      case 3: err = detail::ReadInt(r, f->key, &(rec->*std::get<3>(f->member)), f->rule == Rule::kLenientInt); break;
      case 4: err = detail::ReadDouble(r, f->key, &(rec->*std::get<4>(f->member))); break;
    }
    if (r.failed()) break;
    if (err) {
      if (typeErr == nullptr) return err;
      if (!*typeErr) *typeErr = err;
    }
  }
  if (r.failed()) return r.error();
  if (!r.Finish()) return r.error();
  return base::Error();
}

namespace detail {
template <class R>
void writeValue(std::string& out, const R& rec, const Field<R>& f) {
  switch (f.member.index()) {
    case 0: WriteString(out, rec.*std::get<0>(f.member)); break;
    case 1: WriteBool(out, rec.*std::get<1>(f.member)); break;
    case 2: WriteTime(out, rec.*std::get<2>(f.member)); break;
    case 3: WriteInt(out, rec.*std::get<3>(f.member)); break;
    case 4: WriteDouble(out, rec.*std::get<4>(f.member)); break;
  }
}
template <class R>
bool omitted(const R& rec, const Field<R>& f) {
  return f.rule == Rule::kOmitEmpty && f.member.index() == 0 && (rec.*std::get<0>(f.member)).empty();
}
}  // namespace detail

// Appends rec as compact JSON. Keys must be plain ASCII without characters
// that need escaping; they are written as they are.
template <class R>
void Append(std::string& out, const R& rec, std::span<const Field<R>> fields) {
  out.push_back('{');
  bool first = true;
  for (const Field<R>& f : fields) {
    if (detail::omitted(rec, f)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.key);
    out.append("\":", 2);
    detail::writeValue(out, rec, f);
  }
  out.push_back('}');
}

// Appends rec as JSON indented by two spaces, one member a line, ": " after
// each key, and no final newline.
template <class R>
void AppendIndented(std::string& out, const R& rec, std::span<const Field<R>> fields) {
  out.push_back('{');
  bool first = true;
  for (const Field<R>& f : fields) {
    if (detail::omitted(rec, f)) continue;
    out.append(first ? "\n  \"" : ",\n  \"");
    first = false;
    out.append(f.key);
    out.append("\": ", 3);
    detail::writeValue(out, rec, f);
  }
  out.append(first ? "}" : "\n}");
}

}  // namespace nimbrel::model::json
