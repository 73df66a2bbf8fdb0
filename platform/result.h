#pragma once
// What a platform call gives back: its value, or why it failed. The caller decides what a
// failure means for it (its log line, its false / empty / zero); nothing here throws.
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace qorva {

// A failure: the system's code, to tell failures apart, and a text naming the operation, what
// it acted on and the cause ("cannot open 'a.exe': No such file or directory").
class Error {
 public:
  Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}
  // The text is `what` followed by the code's own description, as std::system_error says it.
  static Error of(std::error_code code, const std::string& what) {
    return Error(code, what + ": " + code.message());
  }
  static Error of(std::errc code, const std::string& what) {
    return of(std::make_error_code(code), what);
  }
  // An errno value.
  static Error of_errno(int err, const std::string& what) {
    return of(std::error_code(err, std::generic_category()), what);
  }

  const std::error_code& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool is(std::errc code) const { return code_ == code; }

 private:
  std::error_code code_;
  std::string message_;
};

// A value of T, or an Error. Tested with ok(); value() and error() may only be asked for what
// it holds.
template <typename T = void>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a result holds a value or an error");

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  // The value, or `fallback` after a failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  // The value when there is one; the failure is dropped.
  std::optional<T> value_if_ok() && {
    if (!ok()) return std::nullopt;
    return std::move(*this).value();
  }

 private:
  std::variant<T, Error> state_;
};

// Done, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace qorva
