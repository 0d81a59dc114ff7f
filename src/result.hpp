// Error values and Result<T>: how every operation of qorvex reports failure.
// No exceptions cross a module boundary for bad input; an Error carries the
// text shown to the user and, for operating-system failures, the code.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qorvex {

enum class ErrorKind {
  Other,     // a message error
  Os,        // an operating-system call failed; `code` holds its error code
  TimedOut,  // a time limit passed
};

// Windows error codes that mean "the program or file was not found". The
// POSIX back ends report their ENOENT/ENOTDIR under these codes too, so that
// callers classify a missing program the same way on both platforms.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorInvalidDrive = 15;
inline constexpr std::uint32_t kErrorBadNetpath = 53;
inline constexpr std::uint32_t kErrorBadNetName = 67;

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::uint32_t code = 0;  // meaningful for ErrorKind::Os only
  std::string message;
  // For an error of a nested error enumeration: the variant names, outermost
  // first (Query, Identity, UnknownResource). Empty for a message error.
  std::vector<std::string> variants{};
  // For a record that prints itself (the number-parse error): its debug form,
  // written as it stands. Empty for every other error.
  std::string debug_text{};

  static Error msg(std::string text) { return Error{ErrorKind::Other, 0, std::move(text), {}}; }
  static Error os(std::uint32_t code, std::string text) { return Error{ErrorKind::Os, code, std::move(text), {}}; }
  static Error timed_out(std::string text) { return Error{ErrorKind::TimedOut, 0, std::move(text), {}}; }
  static Error variant(std::vector<std::string> names, std::string text) {
    return Error{ErrorKind::Other, 0, std::move(text), std::move(names)};
  }
  static Error with_debug(std::string text, std::string debug_form) {
    return Error{ErrorKind::Other, 0, std::move(text), {}, std::move(debug_form)};
  }

  // The same kind and code with another message, for callers that wrap an
  // error in a sentence of their own ("failed to execute powershell.exe: {}").
  [[nodiscard]] Error rewrap(std::string text) const { return Error{kind, code, std::move(text), {}}; }

  // True for an OS error whose code means "not found".
  [[nodiscard]] bool is_not_found() const;

  // The debug form printed after "Error: ": the message in the quoted form
  // (double quotes, backslash escapes), or for an enumeration error its
  // variant names nested in parentheses, outermost first:
  // "Query(Identity(UnknownResource))", or `debug_text` when set.
  [[nodiscard]] std::string debug() const;
};

// A value or an Error. Construct from either; test with ok().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(state_); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value.
struct Unit {};
template <>
class [[nodiscard]] Result<void> : public Result<Unit> {
 public:
  Result() : Result<Unit>(Unit{}) {}
  Result(Error error) : Result<Unit>(std::move(error)) {}  // NOLINT
};

}  // namespace qorvex
