// The outcome of an operation: a value, or the message text that says why
// there is none. Every operation of the core that can fail returns one of
// these; a failure carries the text that the caller passes on (to an HTTP
// answer, a log line or the user).
#ifndef QUILLFEN_BASE_RESULT_H
#define QUILLFEN_BASE_RESULT_H

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillfen {

// A failure's message text; `fail` makes one. Both Result<T> and Status are
// constructible from it, so `return fail("...");` works in either.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error.message)) {}

  bool ok() const { return state_.index() == 0; }

  // Only valid when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  // Only valid when !ok().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Success without a value, or a message text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)) {}

  bool ok() const { return !error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace quillfen

#endif  // QUILLFEN_BASE_RESULT_H
