// The general error type: a message and an optional cause. Every module error converts into
// it and keeps its Display text as the message, so errors can travel across module borders.
//
//   std::expected<int, orblib::Error> parse(std::string_view s);
//   ORB_TRY(parse(s));            // propagates the error to the caller
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orblib {

// A type with a Display text: `std::string to_string() const`.
template <class T>
concept DisplayText = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Any module error becomes a general error with its Display text as the message.
  template <DisplayText E>
  requires(!std::same_as<std::remove_cvref_t<E>, Error>) Error(const E& e)
      : message_(e.to_string()) {}  // NOLINT(google-explicit-constructor)

  const std::string& message() const { return message_; }
  // The error that led to this one, or null.
  const Error* cause() const { return cause_.get(); }
  std::string to_string() const { return message_; }

  // Wraps this error as the cause of a new one with the given message.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// std::unexpected(Error(fmt::format(...))) in one call.
template <class... Args>
std::unexpected<Error> make_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace orblib

// Every type with a Display text formats as that text with "{}". Written out rather than
// inherited from the string formatter, whose format member fmt/core.h only declares.
template <orblib::DisplayText T>
struct fmt::formatter<T, char> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') ctx.on_error("a Display text takes no format options");
    return it;
  }
  auto format(const T& v, fmt::format_context& ctx) const {
    const std::string text = v.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
