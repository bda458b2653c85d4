// Error values.
//
// An Error is either empty (success) or carries a text, an optional identity
// and the error it wraps. Errors are cheap to copy (one shared pointer) and
// immutable once made.
//
//   Error err = DoSomething();
//   if (err) return Errorf("cannot read a %s request: %w", name, err);
//
// Fixed errors that callers compare are made once with Error::Fixed and
// compared with Is(), which also looks through every wrapped cause:
//
//   const Error& ErrNotRunning();            // in ruvel
//   if (err.Is(ErrNotRunning())) ...
//
// Typed errors carry a value of their own (a service status, a remote
// refusal); As<T>() finds the first such value in the chain.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nimbrel::base {

// [[nodiscard]]: an error dropped without a word is a fault; a deliberate drop
// says so with IgnoreError().
class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);

  // A fixed error: its identity is this very value, so copies of it (and
  // errors that wrap it) compare equal through Is().
  static Error Fixed(std::string text);

  // An error carrying a typed detail value, found again with As<T>().
  template <typename T>
  static Error Typed(std::string text, T detail) {
    Error e = New(std::move(text));
    e.rep_->detail = std::move(detail);
    return e;
  }

  // An error with the given text that wraps cause: Is() and As() see
  // through it to the cause's chain.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }
  // Drops the error on purpose (nothing can be done about it here).
  void IgnoreError() const {}
  bool ok() const { return rep_ == nullptr; }

  // The full text ("" for the empty error).
  const std::string& text() const;

  // The error this one wraps (empty when none).
  Error cause() const;

  // True when this error or any error it wraps is target (by identity).
  bool Is(const Error& target) const;

  // The first typed detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (const T* v = std::any_cast<T>(&r->detail)) return v;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    const Rep* identity = nullptr;  // set for fixed errors: points to itself
    std::shared_ptr<const Rep> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

// Go-style formatting used for error texts and diagnostics.
//   %s %v  plain text of a value (an Error prints its text)
//   %q     a double-quoted string with escapes (see Quote in json.h)
//   %d     a decimal integer
//   %w     an Error's text; Errorf then wraps that error
//   %%     a percent sign
// Arguments of other types print with %v as numbers or texts.
namespace detail {
struct FmtArg {
  enum Kind { kStr, kInt, kUint, kDouble, kErr, kBool } kind;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const Error* err = nullptr;
  bool b = false;
};
inline FmtArg MakeArg(std::string_view s) { return {FmtArg::kStr, s}; }
inline FmtArg MakeArg(const std::string& s) { return {FmtArg::kStr, s}; }
inline FmtArg MakeArg(const char* s) { return {FmtArg::kStr, s ? std::string_view(s) : std::string_view()}; }
inline FmtArg MakeArg(const Error& e) {
  FmtArg a{FmtArg::kErr, {}};
  a.err = &e;
  return a;
}
inline FmtArg MakeArg(bool b) {
  FmtArg a{FmtArg::kBool, {}};
  a.b = b;
  return a;
}
template <typename T>
  requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
FmtArg MakeArg(T v) {
  FmtArg a{FmtArg::kInt, {}};
  a.i = v;
  return a;
}
template <typename T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
FmtArg MakeArg(T v) {
  FmtArg a{FmtArg::kUint, {}};
  a.u = v;
  return a;
}
template <typename T>
  requires std::is_floating_point_v<T>
FmtArg MakeArg(T v) {
  FmtArg a{FmtArg::kDouble, {}};
  a.d = v;
  return a;
}
// Formats; sets *wrapped to the %w argument when there is one.
std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped);
}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  detail::FmtArg arr[sizeof...(Args) + 1] = {detail::MakeArg(args)...};
  return detail::FormatArgs(fmt, arr, sizeof...(Args), nullptr);
}

// Formats an error text; when the format holds %w the result wraps that
// error (keeping its identity and typed details reachable).
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  detail::FmtArg arr[sizeof...(Args) + 1] = {detail::MakeArg(args)...};
  const Error* wrapped = nullptr;
  std::string text = detail::FormatArgs(fmt, arr, sizeof...(Args), &wrapped);
  if (wrapped != nullptr && *wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

}  // namespace nimbrel::base
