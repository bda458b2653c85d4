// The JSON of the request table: one small field-descriptor facility that
// every argument and reply record goes through, so that no request has a
// decoder of its own.
//
// A record describes itself once, as a table of fields:
//
//   struct SetFlag { std::vector<std::string> IDs; bool Value = false; };
//   template <> struct wire::Describe<SetFlag> {
//     static constexpr wire::Field<SetFlag> kFields[] = {
//         wire::F<&SetFlag::IDs>("ids"), wire::F<&SetFlag::Value>("value")};
//   };
//
// and the table drives both directions. How a field's value is read and
// written follows from its C++ type (Value<T>): texts, booleans, 64-bit
// integers, doubles, RFC 3339 times, lists, optional values, maps keyed by
// text, described records, and the records of the other modules that carry
// their own JSON code (UnmarshalJSON / AppendJSON: the task, the file, the
// settings, the store's query records).
//
// Reading is lenient, as everywhere in the core: the text must be one JSON
// object; a key matches its field exactly or, when no field has that exact
// name, regardless of ASCII letter case; unknown keys are skipped; a repeated
// key takes its later value; a missing key or null leaves the field at its
// zero value. A value of the wrong JSON type is an error naming the key.
//
// Writing is compact, keys in table order; a field marked kOmitEmpty is left
// out when its value is empty (an empty text or list, false, 0, an absent
// optional). Lists are always written as arrays ("[]" when empty, never
// null); an absent optional that is written at all is null. Texts are always
// valid UTF-8 (invalid bytes become U+FFFD).
//
// Stateless: everything here may be used from any thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/record_json.h"
#include "model/text.h"

namespace nimbrel::app::wire {

using model::json::Reader;

enum class Presence : uint8_t {
  kAlways,
  kOmitEmpty,
};

template <class R>
struct Field {
  std::string_view key;
  base::Error (*read)(Reader& r, std::string_view key, R& rec);
  void (*write)(std::string& out, const R& rec);
  bool (*empty)(const R& rec);
  Presence presence = Presence::kAlways;
};

// Describe<R>::kFields, a record's field table: specialised once per record.
template <class R>
struct Describe;

template <class R>
concept Described = requires { Describe<R>::kFields; };

// A record of another module with JSON code of its own.
template <class T>
concept SelfWritten = requires(const T& v, std::string& out) { v.AppendJSON(out); };
template <class T>
concept SelfRead = requires(T& v, std::string_view in) {
  { v.UnmarshalJSON(in) } -> std::same_as<base::Error>;
};

// "%q must be <want>, not <what the reader found>"; consumes the value.
base::Error WrongType(Reader& r, std::string_view key, const char* want);

// Value<T>: how a value of type T is read (Read), written (Write) and when it
// counts as empty (Empty). Read leaves the target unchanged for null.
template <class T>
struct Value;

template <>
struct Value<std::string> {
  static base::Error Read(Reader& r, std::string_view key, std::string& v) {
    return model::json::detail::ReadString(r, key, &v);
  }
  static void Write(std::string& out, const std::string& v) { model::json::detail::WriteString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Value<bool> {
  static base::Error Read(Reader& r, std::string_view key, bool& v) { return model::json::detail::ReadBool(r, key, &v); }
  static void Write(std::string& out, bool v) { model::json::detail::WriteBool(out, v); }
  static bool Empty(bool v) { return !v; }
};

template <>
struct Value<int64_t> {
  static base::Error Read(Reader& r, std::string_view key, int64_t& v) {
    return model::json::detail::ReadInt(r, key, &v, false);
  }
  static void Write(std::string& out, int64_t v) { model::json::detail::WriteInt(out, v); }
  static bool Empty(int64_t v) { return v == 0; }
};

template <>
struct Value<double> {
  static base::Error Read(Reader& r, std::string_view key, double& v) {
    return model::json::detail::ReadDouble(r, key, &v);
  }
  static void Write(std::string& out, double v) { model::json::detail::WriteDouble(out, v); }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Value<base::Time> {
  static base::Error Read(Reader& r, std::string_view key, base::Time& v) {
    return model::json::detail::ReadTime(r, key, &v);
  }
  static void Write(std::string& out, base::Time v) { model::json::detail::WriteTime(out, v); }
  static bool Empty(base::Time v) { return !v.IsSet(); }
};

// The most Value<std::vector<T>>::Write reserves ahead: a reply's line is
// capped at 16 MiB.
inline constexpr size_t kListReserveCap = size_t{16} << 20;

// Writes a JSON array one element at a time, for `expected` elements at most.
// The elements of a list are alike: after the first, room is made for the
// rest sized on it, which spares a long reply the copies (and fresh pages)
// of growing by doubling. Capped at the largest line a reply may take, so an
// outsized first element reserves no more than that.
class ArrayWriter {
 public:
  ArrayWriter(std::string& out, size_t expected) : out_(out), expected_(expected) { out_.push_back('['); }
  template <class T>
  void Add(const T& v) {
    if (n_ > 0) out_.push_back(',');
    const size_t before = out_.size();
    Value<T>::Write(out_, v);
    if (n_++ == 0 && expected_ > 1) {
      const size_t rest = (out_.size() - before + 1) * (expected_ - 1) / 8 * 9 + 2;
      out_.reserve(out_.size() + std::min<size_t>(rest, kListReserveCap));
    }
  }
  void Close() { out_.push_back(']'); }

 private:
  std::string& out_;
  const size_t expected_;
  size_t n_ = 0;
};

template <class T>
struct Value<std::vector<T>> {
  static base::Error Read(Reader& r, std::string_view key, std::vector<T>& v) {
    Reader::Type t = r.Peek();
    if (t == Reader::Type::kNull) {
      r.ReadLiteral();
      return base::Error();
    }
    if (t != Reader::Type::kArray) return WrongType(r, key, "an array");
    // The elements are read by a reader of their own over the array's bytes,
    // so that the readers never nest.
    std::string_view raw;
    if (!r.ReadRaw(&raw)) return r.error();
    Reader a(raw);
    std::vector<T> out;
    a.BeginArray();
    while (a.NextElement()) {
      T item{};
      base::Error err = Value<T>::Read(a, key, item);
      if (a.failed()) return a.error();
      if (err) return err;
      out.push_back(std::move(item));
    }
    if (a.failed()) return a.error();
    v = std::move(out);
    return base::Error();
  }
  static void Write(std::string& out, const std::vector<T>& v) {
    ArrayWriter a(out, v.size());
    for (const T& e : v) a.Add(e);
    a.Close();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Value<std::optional<T>> {
  static base::Error Read(Reader& r, std::string_view key, std::optional<T>& v) {
    if (r.Peek() == Reader::Type::kNull) {
      r.ReadLiteral();
      return base::Error();
    }
    T fresh{};
    base::Error err = Value<T>::Read(r, key, fresh);
    if (!err && !r.failed()) v = std::move(fresh);
    return err;
  }
  static void Write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Value<T>::Write(out, *v);
    } else {
      out.append("null");
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class V>
struct Value<std::map<std::string, V>> {
  static base::Error Read(Reader& r, std::string_view key, std::map<std::string, V>& v) {
    Reader::Type t = r.Peek();
    if (t == Reader::Type::kNull) {
      r.ReadLiteral();
      return base::Error();
    }
    if (t != Reader::Type::kObject) return WrongType(r, key, "an object");
    std::string_view raw;
    if (!r.ReadRaw(&raw)) return r.error();
    Reader o(raw);
    std::map<std::string, V> out;
    o.BeginObject();
    std::string_view k;
    while (o.NextKey(&k)) {
      std::string name(k);
      V item{};
      base::Error err = Value<V>::Read(o, name, item);
      if (o.failed()) return o.error();
      if (err) return err;
      out[std::move(name)] = std::move(item);
    }
    if (o.failed()) return o.error();
    v = std::move(out);
    return base::Error();
  }
  static void Write(std::string& out, const std::map<std::string, V>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      Value<std::string>::Write(out, k);
      out.push_back(':');
      Value<V>::Write(out, item);
    }
    out.push_back('}');
  }
  static bool Empty(const std::map<std::string, V>& v) { return v.empty(); }
};

// ---- described records ----

namespace detail {

template <class R>
const Field<R>* find(std::string_view key) {
  for (const Field<R>& f : Describe<R>::kFields) {
    if (f.key == key) return &f;
  }
  for (const Field<R>& f : Describe<R>::kFields) {
    if (model::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// Reads one JSON object over rec from a reader of its own.
template <class R>
base::Error decodeFields(std::string_view text, R& rec) {
  Reader r(text);
  if (!r.BeginObject()) return r.error();
  std::string_view key;
  while (r.NextKey(&key)) {
    const Field<R>* f = find<R>(key);
    if (f == nullptr) {
      if (!r.SkipValue()) break;
      continue;
    }
    base::Error err = f->read(r, f->key, rec);
    if (r.failed()) break;
    if (err) return err;
  }
  if (r.failed()) return r.error();
  if (!r.Finish()) return r.error();
  return base::Error();
}

template <class R>
void encodeFields(std::string& out, const R& rec) {
  out.push_back('{');
  bool first = true;
  for (const Field<R>& f : Describe<R>::kFields) {
    if (f.presence == Presence::kOmitEmpty && f.empty(rec)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.key);
    out.append("\":", 2);
    f.write(out, rec);
  }
  out.push_back('}');
}

// The bytes of an object value at r, or the wrong-type error.
inline base::Error objectBytes(Reader& r, std::string_view key, std::string_view* raw, bool* isNull) {
  Reader::Type t = r.Peek();
  *isNull = false;
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    *isNull = true;
    return base::Error();
  }
  if (t != Reader::Type::kObject) return WrongType(r, key, "an object");
  if (!r.ReadRaw(raw)) return r.error();
  return base::Error();
}

}  // namespace detail

template <class R>
  requires Described<R>
struct Value<R> {
  static base::Error Read(Reader& r, std::string_view key, R& v) {
    std::string_view raw;
    bool isNull = false;
    if (base::Error err = detail::objectBytes(r, key, &raw, &isNull)) return err;
    if (isNull) return base::Error();
    R fresh{};
    base::Error err = detail::decodeFields(raw, fresh);
    if (!err) v = std::move(fresh);
    return err;
  }
  static void Write(std::string& out, const R& v) { detail::encodeFields(out, v); }
  static bool Empty(const R&) { return false; }
};

// Records of other modules with JSON code of their own. A record without a
// reader is only ever written (a reply record); reading one is an error.
template <class T>
  requires(!Described<T> && SelfWritten<T>)
struct Value<T> {
  static base::Error Read(Reader& r, std::string_view key, T& v) {
    if constexpr (SelfRead<T>) {
      std::string_view raw;
      bool isNull = false;
      if (base::Error err = detail::objectBytes(r, key, &raw, &isNull)) return err;
      if (isNull) return base::Error();
      T fresh{};
      base::Error err = fresh.UnmarshalJSON(raw);
      if (!err) v = std::move(fresh);
      return err;
    } else {
      r.SkipValue();
      return base::Errorf("%q cannot be read", key);
    }
  }
  static void Write(std::string& out, const T& v) { v.AppendJSON(out); }
  static bool Empty(const T&) { return false; }
};

// A type the facility can write (and, for records with a reader, read).
template <class T>
concept Coded = requires(std::string& out, const T& v) { Value<T>::Write(out, v); };

// ---- the table's building block ----

namespace detail {
template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace detail

// The field of member M under key.
template <auto M>
constexpr Field<typename detail::MemberTraits<decltype(M)>::Record> F(std::string_view key,
                                                                     Presence presence = Presence::kAlways) {
  using R = typename detail::MemberTraits<decltype(M)>::Record;
  using T = typename detail::MemberTraits<decltype(M)>::Type;
  return Field<R>{
      key,
      [](Reader& r, std::string_view k, R& rec) { return Value<T>::Read(r, k, rec.*M); },
      [](std::string& out, const R& rec) { Value<T>::Write(out, rec.*M); },
      [](const R& rec) { return Value<T>::Empty(rec.*M); },
      presence,
  };
}

// ---- whole texts ----

// Reads text (one JSON value) into *out, which starts from the zero value.
template <class T>
base::Error Decode(std::string_view text, T* out) {
  if constexpr (Described<T>) {
    T fresh{};
    base::Error err = detail::decodeFields(text, fresh);
    if (!err) *out = std::move(fresh);
    return err;
  } else {
    Reader r(text);
    T fresh{};
    base::Error err = Value<T>::Read(r, "request", fresh);
    if (r.failed()) return r.error();
    if (err) return err;
    if (!r.Finish()) return r.error();
    *out = std::move(fresh);
    return base::Error();
  }
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  Value<T>::Write(out, v);
  return out;
}

}  // namespace nimbrel::app::wire
