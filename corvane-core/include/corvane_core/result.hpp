// Result<T>: a value or a CoreError. Every fallible operation returns one.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane_core/error.hpp"

namespace corvane_core {

// Thrown when a caller reads the value of a failed result (or the error of a good one):
// a programming fault, never an expected outcome.
class BadResultAccess : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// Holds exactly one of a T (variant index 0, success) or a CoreError (index 1). Every accessor
// checks the index before std::get, so reading the wrong side throws BadResultAccess instead of
// std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
  // T must differ from CoreError, or the value and error constructors would collide and ok() could
  // not tell the two apart.
  static_assert(!std::is_same_v<std::remove_cv_t<T>, CoreError>);

public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // T itself, CoreError and Result are excluded so they reach their own overloads. For example,
  // Result<std::string> from a string literal lands here and builds the string in place.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, CoreError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Implicit, so a function returning any Result can return a CoreError directly; CORVANE_TRY and
  // CORVANE_TRY_ASSIGN_IMPL rely on this.
  Result(CoreError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(state_); }
  const T& value() const& { check_ok(); return std::get<0>(state_); }
  // The rvalue overload moves the value out of the variant instead of copying it, as
  // CORVANE_TRY_ASSIGN_IMPL does with std::move(tmp).value().
  T&& value() && { check_ok(); return std::get<0>(std::move(state_)); }

  CoreError& error() & { check_error(); return std::get<1>(state_); }
  const CoreError& error() const& { check_error(); return std::get<1>(state_); }
  CoreError&& error() && { check_error(); return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) && {
    return ok() ? std::get<0>(std::move(state_)) : static_cast<T>(std::forward<U>(fallback));
  }

private:
  void check_ok() const {
    // The error's to_string() goes into the exception text, so a wrong access still shows why the
    // operation failed.
    if (!ok()) throw BadResultAccess("value of a failed result: " + std::get<1>(state_).to_string());
  }
  void check_error() const {
    if (ok()) throw BadResultAccess("error of a successful result");
  }

  std::variant<T, CoreError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  using value_type = void;

  Result() = default;
  // Default construction leaves the monostate at index 0, which ok() reads as success.
  Result(CoreError error) : error_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) throw BadResultAccess("value of a failed result: " + std::get<1>(error_).to_string());
  }

  CoreError& error() & { check_error(); return std::get<1>(error_); }
  const CoreError& error() const& { check_error(); return std::get<1>(error_); }
  CoreError&& error() && { check_error(); return std::get<1>(std::move(error_)); }

private:
  void check_error() const {
    if (ok()) throw BadResultAccess("error of a successful result");
  }

  std::variant<std::monostate, CoreError> error_;
};

inline Result<void> success() { return {}; }

}  // namespace corvane_core

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define CORVANE_TRY(expr)                                          \
  do {                                                             \
    auto&& corvane_try_result_ = (expr);                           \
    if (!corvane_try_result_) return std::move(corvane_try_result_).error(); \
  } while (0)

// The same for coroutines.
#define CORVANE_CO_TRY(expr)                                       \
  do {                                                             \
    auto&& corvane_try_result_ = (expr);                           \
    if (!corvane_try_result_) co_return std::move(corvane_try_result_).error(); \
  } while (0)

// CORVANE_TRY_ASSIGN(auto x, f()): binds the value of f() to x, or returns its error.
#define CORVANE_TRY_ASSIGN(lhs, expr) \
  CORVANE_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_try_tmp_, __LINE__), lhs, expr, return)
// The IMPL macro expands to plain statements rather than a do-while block, so that `lhs` can
// declare a variable in the caller's scope. Use it only as a full statement at block scope.
#define CORVANE_CO_TRY_ASSIGN(lhs, expr) \
  CORVANE_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_try_tmp_, __LINE__), lhs, expr, co_return)
// The temporary's name carries the line number so that uses on different lines do not redeclare
// it. A failed result returns its error before `lhs` is assigned.
#define CORVANE_TRY_ASSIGN_IMPL(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                 \
  if (!tmp) ret std::move(tmp).error();              \
  lhs = std::move(tmp).value()
