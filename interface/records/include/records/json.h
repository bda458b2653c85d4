// JSON coding shared by the interface's records.
//
// Records are written with nlohmann's ordered_json, so keys come out in the
// order each record lists them, and read from it by two rules:
//  - strict: a required key that is missing, null or of the wrong type fails
//    the whole record (DecodeFailure is thrown and caught where the reply is
//    decoded: decodeJson below);
//  - lenient: each key that is missing, null or unreadable takes its default.
// DecodeFailure never leaves this library's decode entry points.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/dates.h"
#include "records/shared_text.h"

namespace nimbrel::ui {

using Json = nlohmann::ordered_json;

// Thrown by the strict readers; its message names what was wrong.
class DecodeFailure : public std::exception {
 public:
  explicit DecodeFailure(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString message_;
  std::string utf8_;
};

namespace json {

[[noreturn]] void fail(const QString& message);
// "Expected to decode <want> but found <what j holds> instead."
[[noreturn]] void typeMismatch(const char* want, const Json& j);
[[noreturn]] void missingKey(std::string_view key);

QString kindOf(const Json& j);

// Long texts (a task's name of megabytes) are shared with an equal one the
// app already holds: see shared_text.h.
inline QString qstr(const std::string& s) { return sharedText(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ustr(const QString& s) { return s.toStdString(); }

// The value under key, or null when the key is missing (a repeated key holds
// its later value, as the parser keeps it).
const Json* find(const Json& object, std::string_view key);

// Fails unless j is an object.
void requireObject(const Json& j);

// A float as a 64-bit integer: its value when whole and in range, else
// nothing (the strict rule); truncated toward zero, 0 when out of range
// (the lenient one).
std::optional<qint64> wholeInt64(double d);
qint64 truncatedInt64(double d);

// Strict scalar readers of one value.
QString readString(const Json& j);
bool readBool(const Json& j);
qint64 readInt(const Json& j);  // an integer, or a float with an integral value in range
double readDouble(const Json& j);
Date readDate(const Json& j);  // a date text (decodeDate); "Unrecognised date: " on failure

// Strict keyed readers: missing or null fails.
const Json& require(const Json& object, std::string_view key);
// Optional keyed readers: missing or null gives nothing; another type fails.
const Json* optional(const Json& object, std::string_view key);

// Lenient keyed readers: anything but a value of the right type gives def.
QString lenientString(const Json& object, std::string_view key, const QString& def = {});
bool lenientBool(const Json& object, std::string_view key, bool def = false);
double lenientDouble(const Json& object, std::string_view key, double def = 0);
// An integer; else a float truncated toward zero; else 0.
qint64 lenientInt64(const Json& object, std::string_view key);
// A readable date text; else def.
Date dateOrDefault(const Json& object, std::string_view key, Date def = noDate());

// Writers. A double that holds a whole number within ±2^53 is written as an
// integer (60, not 60.0); a non-finite double cannot be written (EncodeFailure).
Json string(const QString& s);
Json number(double v);
Json date(Date d);  // formatDate
Json strings(const QStringList& list);

}  // namespace json

// Thrown by writers for a value JSON cannot hold (a non-finite number).
class EncodeFailure : public std::exception {
 public:
  explicit EncodeFailure(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString message_;
  std::string utf8_;
};

// Parsing and dumping bytes. dumpJson writes compact JSON, invalid UTF-8
// replaced by U+FFFD.
std::optional<Json> parseJson(QByteArrayView bytes, QString* error);
QByteArray dumpJson(const Json& j);

// Generic readers for the containers that replies hold. Each record type R
// provides `void read(const Json&, R&)` (strict where its Part says so).
void read(const Json& j, QString& out);
void read(const Json& j, bool& out);
void read(const Json& j, qint64& out);
void read(const Json& j, double& out);
void read(const Json& j, Date& out);  // decodeDate

template <typename T>
void read(const Json& j, std::optional<T>& out);
template <typename T>
void read(const Json& j, QList<T>& out);
template <typename T>
void read(const Json& j, QMap<QString, T>& out);

template <typename T>
void read(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read(j, value);
  out = std::move(value);
}

template <typename T>
void read(const Json& j, QList<T>& out) {
  if (!j.is_array()) json::typeMismatch("an array", j);
  out.clear();
  out.reserve(static_cast<qsizetype>(j.size()));
  for (const Json& e : j) {
    T value{};
    read(e, value);
    out.append(std::move(value));
  }
}

template <typename T>
void read(const Json& j, QMap<QString, T>& out) {
  json::requireObject(j);
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    read(it.value(), value);
    out.insert(json::qstr(it.key()), std::move(value));
  }
}

// Reads j as T; the failure's message on failure.
template <typename T>
std::optional<T> tryRead(const Json& j, QString* error) {
  try {
    T value{};
    read(j, value);
    return value;
  } catch (const DecodeFailure& f) {
    if (error != nullptr) *error = f.message();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = QString::fromUtf8(e.what());
  }
  return std::nullopt;
}

// Parses bytes and reads them as T.
template <typename T>
std::optional<T> decodeJson(QByteArrayView bytes, QString* error) {
  std::optional<Json> j = parseJson(bytes, error);
  if (!j) return std::nullopt;
  return tryRead<T>(*j, error);
}

}  // namespace nimbrel::ui
