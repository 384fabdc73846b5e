// Propagation of failures, the `?` of the system: evaluates an expression returning
// std::expected; on failure returns (or co_returns) its error from the enclosing function,
// converted to that function's error type; on success yields the value.
#pragma once

#include <expected>
#include <utility>

#define ORB_TRY(expr)                                                 \
  __extension__({                                                     \
    auto&& orb_try_result_ = (expr);                                  \
    if (!orb_try_result_.has_value()) [[unlikely]]                    \
      return ::std::unexpected(::std::move(orb_try_result_).error()); \
    ::std::move(orb_try_result_).value();                             \
  })

#define ORB_CO_TRY(expr)                                                 \
  __extension__({                                                        \
    auto&& orb_try_result_ = (expr);                                     \
    if (!orb_try_result_.has_value()) [[unlikely]]                       \
      co_return ::std::unexpected(::std::move(orb_try_result_).error()); \
    ::std::move(orb_try_result_).value();                                \
  })
