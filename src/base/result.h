#pragma once

// Every failure in this program is a value: a finished one-line message that travels up
// unchanged to the entry point, which alone prints it. The member names follow
// std::expected so that a later switch is a rename.

#include <string>
#include <utility>
#include <variant>

namespace vorle {

struct Failure {
  std::string message;
  int os_code = 0;  // the error number when the operating system refused; 0 otherwise
};

inline Failure fail(std::string message) { return Failure{std::move(message), 0}; }

// The operating system's description of `err`, then " (os error N)".
Failure os_error(int err);
// os_error of the current errno; call it right where the system call failed.
Failure last_os_error();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).message; }
  Failure failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}

  bool has_value() const { return ok_; }
  const std::string& error() const { return failure_.message; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace vorle
