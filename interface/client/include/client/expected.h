// The failures of a request to the core, and the value-or-failure that the
// client's operations hand their callers.
#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace nimbrel::ui {

struct CoreError {
  enum class Kind {
    Refused,     // the core answered with a failure that carries a message
    Failed,      // no reply, an unreadable one, or a failure of the interface's own
    NotRunning,  // the core is not running yet
    Encoding,    // the request's body could not be written
    Decoding,    // the reply did not read as the record asked for
  };

  Kind kind = Kind::Failed;
  QString message;

  static CoreError refused(QString m) { return {Kind::Refused, std::move(m)}; }
  static CoreError failed(QString m) { return {Kind::Failed, std::move(m)}; }
  static CoreError notRunning() { return {Kind::NotRunning, {}}; }
  static CoreError encoding(QString m) { return {Kind::Encoding, std::move(m)}; }
  static CoreError decoding(QString m) { return {Kind::Decoding, std::move(m)}; }

  bool isNotRunning() const { return kind == Kind::NotRunning; }

  // What the user is shown: the carried message; "nimbrel is starting." for
  // NotRunning; and, where a failure carries no text at all, a fixed
  // sentence, so that no alert is ever empty.
  QString description() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Expected(CoreError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return *std::move(value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }
  const CoreError& error() const { return error_; }

 private:
  std::optional<T> value_;
  CoreError error_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(CoreError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const { return *error_; }

 private:
  std::optional<CoreError> error_;
};

}  // namespace nimbrel::ui
