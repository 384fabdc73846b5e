// The path of a schema item: a sequence of segments, each a name or a numeric id.
//   DBPath p{{DBPathSeg("a"), DBPathSeg(3u), DBPathSeg("b")}};
//   p.to_string()   // "DBPath(a >> 3 >> b)"
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orblib/common/error.h"

namespace orbdb {

class DBPathSeg {
 public:
  // A name segment (short names stay inline in the string).
  explicit DBPathSeg(std::string name) : v_(std::move(name)) {}
  explicit DBPathSeg(std::string_view name) : v_(std::string(name)) {}
  explicit DBPathSeg(const char* name) : v_(std::string(name)) {}
  // An id segment.
  explicit DBPathSeg(uint32_t id) : v_(id) {}
  // A name segment holding the Display text of any value that has one.
  template <orblib::DisplayText T>
  static DBPathSeg from_display(const T& v) {
    return DBPathSeg(v.to_string());
  }

  bool is_name() const { return std::holds_alternative<std::string>(v_); }
  bool is_id() const { return std::holds_alternative<uint32_t>(v_); }
  // Only valid for the matching kind.
  const std::string& name() const { return std::get<std::string>(v_); }
  uint32_t id() const { return std::get<uint32_t>(v_); }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  size_t hash() const;
  friend bool operator==(const DBPathSeg&, const DBPathSeg&) = default;

 private:
  std::variant<std::string, uint32_t> v_;
};

class DBPath {
 public:
  DBPath() = default;
  explicit DBPath(std::vector<DBPathSeg> segs) : segs_(std::move(segs)) {}
  // Copies the segments.
  explicit DBPath(std::span<const DBPathSeg> segs) : segs_(segs.begin(), segs.end()) {}

  const std::vector<DBPathSeg>& segs() const { return segs_; }
  bool empty() const { return segs_.empty(); }

  std::string to_string() const;
  void debug_fmt(std::string& out) const;
  friend bool operator==(const DBPath&, const DBPath&) = default;

 private:
  std::vector<DBPathSeg> segs_;
};

}  // namespace orbdb

template <>
struct std::hash<orbdb::DBPathSeg> {
  size_t operator()(const orbdb::DBPathSeg& s) const { return s.hash(); }
};
