/*
 * Turns parsed JSON into the plain values the records hold, and back. The strict readers throw
 * DecodeFailure through fail when a value has the wrong kind; the lenient ones look a key up with
 * find and fall back to a default. Bytes come in through parseJson, which reports broken input by
 * its return value, and go out through dumpJson. No state is kept between calls, but find, require
 * and optional hand out addresses inside the caller's object, which must outlive their use.
 */
#include "records/json.h"

#include <cmath>
#include <limits>

namespace nimbrel::ui {
namespace json {

void fail(const QString& message) { throw DecodeFailure(message); }

QString kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return QStringLiteral("null");
    case Json::value_t::boolean:
      return QStringLiteral("a Boolean");
    case Json::value_t::string:
      return QStringLiteral("a string");
    case Json::value_t::array:
      return QStringLiteral("an array");
    case Json::value_t::object:
      return QStringLiteral("an object");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return QStringLiteral("a number");
    default:
      return QStringLiteral("an unknown value");
  }
}

// Throws, so the readers below can use the value right after this check without a return of their
// own.
void typeMismatch(const char* want, const Json& j) {
  fail(QStringLiteral("Expected to decode %1 but found %2 instead.").arg(QLatin1String(want), kindOf(j)));
}

void missingKey(std::string_view key) {
  fail(QStringLiteral("No value associated with key \"%1\".").arg(QString::fromUtf8(key.data(), key.size())));
}

// Null both for a missing key and for a value that is not an object, which lets the lenient
// readers take any JSON; a key holding null is still found.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

void requireObject(const Json& j) {
  if (!j.is_object()) typeMismatch("an object", j);
}

QString readString(const Json& j) {
  if (!j.is_string()) typeMismatch("a string", j);
  return qstr(j.get_ref<const std::string&>());
}

bool readBool(const Json& j) {
  if (!j.is_boolean()) typeMismatch("a Boolean", j);
  return j.get<bool>();
}

// 3.0 gives 3, 3.5 gives nothing. The upper bound is exclusive because 2^63 is itself a double but
// one past the largest qint64, and casting it would be undefined. NaN fails the first comparison,
// the infinities fail the range.
std::optional<qint64> wholeInt64(double d) {
  if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return static_cast<qint64>(d);
  return std::nullopt;
}

// The fraction is dropped towards zero: -2.7 gives -2.
qint64 truncatedInt64(double d) {
  // Out of range (the core never writes such a number) reads as 0.
  return wholeInt64(std::trunc(d)).value_or(0);
}

qint64 readInt(const Json& j) {
  if (j.is_number_integer()) return j.get<qint64>();
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return static_cast<qint64>(v);
    fail(QStringLiteral("The number %1 does not fit a 64-bit integer.").arg(v));
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // A float passes when its value is whole: 5.0 reads as 5, while 5.5 fails.
    if (std::optional<qint64> whole = wholeInt64(d)) return *whole;
    fail(QStringLiteral("The number %1 does not fit a 64-bit integer.").arg(d));
  }
  typeMismatch("an integer", j);
}

double readDouble(const Json& j) {
  if (!j.is_number()) typeMismatch("a number", j);
  return j.get<double>();
}

Date readDate(const Json& j) {
  const QString text = readString(j);
  std::optional<Date> d = parseDate(text);
  if (!d) fail(QStringLiteral("Unrecognised date: ") + text);
  return *d;
}

// A missing key and a null fail with different messages.
const Json& require(const Json& object, std::string_view key) {
  requireObject(object);
  const Json* v = find(object, key);
  if (v == nullptr) missingKey(key);
  if (v->is_null()) {
    fail(QStringLiteral("Expected a value for key \"%1\" but found null instead.")
             .arg(QString::fromUtf8(key.data(), key.size())));
  }
  return *v;
}

// Missing and null both give a null pointer, but an `object` that is not one still fails, unlike
// in find.
const Json* optional(const Json& object, std::string_view key) {
  requireObject(object);
  const Json* v = find(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// An empty string is a value and is kept; the default stands in for a missing key, null or another
// type.
QString lenientString(const Json& object, std::string_view key, const QString& def) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_string() ? qstr(v->get_ref<const std::string&>()) : def;
}

bool lenientBool(const Json& object, std::string_view key, bool def) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

double lenientDouble(const Json& object, std::string_view key, double def) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_number() ? v->get<double>() : def;
}

qint64 lenientInt64(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<qint64>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? static_cast<qint64>(u) : 0;
  }
  if (v->is_number_float()) return truncatedInt64(v->get<double>());
  return 0;
}

// Text that parseDate cannot read also gives def, where readDate would throw.
Date dateOrDefault(const Json& object, std::string_view key, Date def) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return def;
  std::optional<Date> d = parseDate(qstr(v->get_ref<const std::string&>()));
  return d ? *d : def;
}

Json string(const QString& s) { return Json(s.toStdString()); }

Json number(double v) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) throw EncodeFailure(QStringLiteral("Unable to encode the number %1 directly in JSON.").arg(v));
  // Whole values go out as integers, 60.0 as 60, while 2.5 stays a float. The limit is 2^53, up to
  // which a double holds every whole number exactly.
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
    if (v == 0) return Json(0);
    return Json(static_cast<qint64>(v));
  }
  return Json(v);
}

Json date(Date d) { return string(formatDate(d)); }

Json strings(const QStringList& list) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Json a = Json::array();
  for (const QString& s : list) a.push_back(string(s));
  return a;
}

}  // namespace json

std::optional<Json> parseJson(QByteArrayView bytes, QString* error) {
  // The last argument turns exceptions off: broken or empty input comes back as a discarded value.
  // The text "null" is valid and gives a Json null, not nullopt.
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) {
    if (error != nullptr) *error = QStringLiteral("The data couldn't be read because it isn't valid JSON.");
    return std::nullopt;
  }
  return j;
}

QByteArray dumpJson(const Json& j) {
  // Compact, with non-ASCII text left unescaped. Bytes that are not valid UTF-8 become the
  // replacement character; the default handler would throw on them.
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// In these overloads the reader throws before the assignment, so a failed read leaves out as it
// was.
void read(const Json& j, QString& out) { out = json::readString(j); }
void read(const Json& j, bool& out) { out = json::readBool(j); }
void read(const Json& j, qint64& out) { out = json::readInt(j); }
void read(const Json& j, double& out) { out = json::readDouble(j); }
void read(const Json& j, Date& out) { out = json::readDate(j); }

}  // namespace nimbrel::ui
