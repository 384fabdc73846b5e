// Diagnostic (Debug) text of records, in the system's notation:
//   structs   `Name { a: 1, b: "x" }`      tuples  `Name(1)`     unit variants `Name`
//   floats    `1.0`, `0.1`, `1e16`, `NaN`  options `Some(3)` / `None`   lists `[1, 2]`
//
//   struct Pos { uint32_t x; double y; ORB_DEBUG_FIELDS(Pos, x, y) };
//   orblib::to_debug(Pos{1, 2.0})          // "Pos { x: 1, y: 2.0 }"
//
// Extension points: a member `void debug_fmt(std::string&) const`, or a free function
// `debug_fmt(std::string&, const T&)` found by argument-dependent lookup (enums).
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orblib {

namespace debug_detail {

template <class T>
concept HasMemberDebug = requires(const T& v, std::string& out) {
  v.debug_fmt(out);
};
template <class T>
concept HasAdlDebug = requires(const T& v, std::string& out) {
  debug_fmt(out, v);
};
template <class T>
concept Iterable = requires(const T& v) {
  std::begin(v);
  std::end(v);
};

void write_quoted(std::string& out, std::string_view s);
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

}  // namespace debug_detail

// Appends the Debug text of v to out.
template <class T>
void write_debug(std::string& out, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (debug_detail::HasMemberDebug<D>) {
    v.debug_fmt(out);
  } else if constexpr (debug_detail::HasAdlDebug<D>) {
    debug_fmt(out, v);
  } else if constexpr (std::same_as<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::same_as<D, char>) {
    out += '\'';
    out += v;
    out += '\'';
  } else if constexpr (std::is_integral_v<D>) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  } else if constexpr (std::same_as<D, double>) {
    debug_detail::write_f64(out, v);
  } else if constexpr (std::same_as<D, float>) {
    debug_detail::write_f32(out, v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    debug_detail::write_quoted(out, std::string_view(v));
  } else if constexpr (std::same_as<D, std::monostate>) {
    out += "()";
  } else if constexpr (requires {
                         typename D::value_type;
                         requires std::same_as<D, std::optional<typename D::value_type>>;
                       }) {
    if (v) {
      out += "Some(";
      write_debug(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (requires {
                         typename D::element_type;
                         requires std::same_as<D, std::shared_ptr<typename D::element_type>> ||
                             std::same_as<D, std::unique_ptr<typename D::element_type>>;
                       }) {
    if (v) {
      write_debug(out, *v);
    } else {
      out += "None";
    }
  } else if constexpr (requires { std::tuple_size<D>::value; } && !debug_detail::Iterable<D>) {
    out += '(';
    std::apply(
        [&](const auto&... xs) {
          size_t i = 0;
          ((out += (i++ ? ", " : ""), write_debug(out, xs)), ...);
        },
        v);
    out += ')';
  } else if constexpr (debug_detail::Iterable<D>) {
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, x);
    }
    out += ']';
  } else {
    static_assert(sizeof(D) == 0, "type has no Debug text: add debug_fmt or ORB_DEBUG_FIELDS");
  }
}

template <class T>
std::string to_debug(const T& v) {
  std::string out;
  write_debug(out, v);
  return out;
}

// `Name { a: 1, b: 2 }`; a struct with no fields prints as `Name`.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
    write_debug(out_, v);
    return *this;
  }
  // A field whose value is not shown: `name: ..`.
  DebugStruct& opaque_field(std::string_view name) {
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ..";
    return *this;
  }
  void finish() {
    if (has_fields_) out_ += " }";
  }
  void finish_non_exhaustive() { out_ += has_fields_ ? ", .. }" : " { .. }"; }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// `Name(a, b)`; no fields prints as `Name`.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugTuple& field(const T& v) {
    out_ += count_++ ? ", " : "(";
    write_debug(out_, v);
    return *this;
  }
  void finish() {
    if (count_) out_ += ')';
  }

 private:
  std::string& out_;
  size_t count_ = 0;
};

}  // namespace orblib

// ---- ORB_DEBUG_FIELDS(Name, field...) -------------------------------------------------
#define ORB_DBG_PARENS ()
#define ORB_DBG_EXPAND(...) ORB_DBG_EXPAND3(ORB_DBG_EXPAND3(ORB_DBG_EXPAND3(__VA_ARGS__)))
#define ORB_DBG_EXPAND3(...) ORB_DBG_EXPAND2(ORB_DBG_EXPAND2(ORB_DBG_EXPAND2(__VA_ARGS__)))
#define ORB_DBG_EXPAND2(...) ORB_DBG_EXPAND1(ORB_DBG_EXPAND1(ORB_DBG_EXPAND1(__VA_ARGS__)))
#define ORB_DBG_EXPAND1(...) __VA_ARGS__
#define ORB_DBG_FOR_EACH(m, ...) __VA_OPT__(ORB_DBG_EXPAND(ORB_DBG_FOR_EACH_H(m, __VA_ARGS__)))
#define ORB_DBG_FOR_EACH_H(m, a, ...) \
  m(a) __VA_OPT__(ORB_DBG_FOR_EACH_AGAIN ORB_DBG_PARENS(m, __VA_ARGS__))
#define ORB_DBG_FOR_EACH_AGAIN() ORB_DBG_FOR_EACH_H
#define ORB_DBG_FIELD(f) .field(#f, f)

// Inside a struct: generates its Debug text from the listed fields, in order.
#define ORB_DEBUG_FIELDS(Name, ...)                                                           \
  void debug_fmt(std::string& orb_debug_out_) const {                                         \
    ::orblib::DebugStruct(orb_debug_out_, #Name) ORB_DBG_FOR_EACH(ORB_DBG_FIELD, __VA_ARGS__) \
        .finish();                                                                            \
  }
