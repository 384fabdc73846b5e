#include "orbdb/db_types/db_path.h"

#include "orblib/common/debug_text.h"

namespace orbdb {

std::string DBPathSeg::to_string() const {
  if (is_name()) return name();
  return std::to_string(id());
}

void DBPathSeg::debug_fmt(std::string& out) const {
  if (is_name()) {
    orblib::DebugTuple(out, "Name").field(name()).finish();
  } else {
    orblib::DebugTuple(out, "Id").field(id()).finish();
  }
}

size_t DBPathSeg::hash() const {
  // Names and ids hash apart so that Name("7") and Id(7) rarely collide.
  if (is_name()) return std::hash<std::string>{}(name());
  return std::hash<uint32_t>{}(id()) ^ 0x9E3779B97F4A7C15ull;
}

std::string DBPath::to_string() const {
  std::string out = "DBPath(";
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (i > 0) out += " >> ";
    out += segs_[i].to_string();
  }
  out += ')';
  return out;
}

void DBPath::debug_fmt(std::string& out) const {
  out += "DBPath(";
  orblib::write_debug(out, segs_);
  out += ')';
}

}  // namespace orbdb
