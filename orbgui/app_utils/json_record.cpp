/*
 * Turns JSON text into a checked DOM and then into a record's values in a fixed order. parse runs
 * check_depth before the library sees the text, then watches the library's parse events for
 * repeated names. fields takes the resulting DOM and returns pointers into it, using describe to
 * word a refusal.
 */
#include "orbgui/app_utils/json_record.h"

#include <unordered_set>
#include <vector>

namespace orbgui::json_record {

// The library stores non-negative integers from text as unsigned and negative ones as signed, so
// each is read in its own type; values above the int64 maximum print correctly. A string is quoted
// with its contents, which then travel with the message.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

orblib::Result<void> check_depth(std::string_view text) {
  size_t depth = 0;
  size_t line = 1;
  size_t line_start = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          // The column counts bytes from 1, not characters.
          return orblib::make_error("JSON nested deeper than {} levels at line {} column {}",
                                    kMaxJsonDepth, line, i - line_start + 1);
        }
        break;
      case ']':
      case '}':
        // Kinds of bracket are not matched here. Stopping at zero keeps the unsigned depth from
        // wrapping, which would make "]][" a depth error instead of the parser's syntax error.
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default:
        break;
    }
  }
  return {};
}

orblib::Result<json> parse(std::string_view text, std::initializer_list<const char*> unique,
                           DuplicateScope scope) {
  if (auto d = check_depth(text); !d) return std::unexpected(d.error());
  // The DOM keeps one value per name, so repeats are seen only while parsing: one set of
  // names per open object (depth is bounded above, so is the stack).
  std::vector<std::unordered_set<std::string>> open;
  std::string duplicate;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        // Only the first repeat is kept. Parsing still runs to the end, so a later syntax error is
        // reported in its place.
        if (!duplicate.empty() || open.empty()) break;
        // Keys of the outermost object arrive with depth 1; those of an object inside a top-level
        // array arrive with 2 and are passed over.
        if (scope == DuplicateScope::TopLevel && depth != 1) break;
        const auto& key = parsed.get_ref<const std::string&>();
        for (const char* u : unique) {
          // Names outside unique are never stored. A name listed twice in unique would count as a
          // repeat on its first occurrence.
          if (key == u && !open.back().insert(key).second) duplicate = key;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  json j;
  try {
    j = unique.size() == 0 ? json::parse(text) : json::parse(text, watch);
  } catch (const json::exception& e) {
    return orblib::make_error("{}", e.what());
  }
  if (!duplicate.empty()) return orblib::make_error("duplicate field `{}`", duplicate);
  return j;
}

// The pointers refer into v, so v must outlive them unchanged. Their order follows keys in both
// forms, and for an object the first absent key in that order is the one reported. A member that
// is null counts as present.
orblib::Result<std::vector<const json*>> fields(const json& v, std::string_view name,
                                                std::initializer_list<const char*> keys) {
  std::vector<const json*> out;
  if (v.is_array()) {
    if (v.size() != keys.size()) {
      return orblib::make_error("invalid length {}, expected struct {} with {} elements", v.size(),
                                name, keys.size());
    }
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) {
    return orblib::make_error("invalid type: {}, expected struct {}", describe(v), name);
  }
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it == v.end()) return orblib::make_error("missing field `{}`", k);
    out.push_back(&*it);
  }
  return out;
}

}  // namespace orbgui::json_record
