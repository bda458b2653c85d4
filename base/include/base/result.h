// Result<T>: a value or an Error, never both.
//
//   Result<Task> r = store.Task(id);
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace nimbrel::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_) && "a Result built from an error needs a non-empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace nimbrel::base
