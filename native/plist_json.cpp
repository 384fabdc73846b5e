// Property lists to JSON: the picked entries of a parsed property list, with dates as ISO 8601
// text and data as Base64, written compact by nlohmann-json.
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/host_text.h"
#include "native/orbhost.h"
#include "native/plist_value.h"

namespace orbhost {
namespace {

// These texts end up in the "error" member of a reply. The two that end in a colon and a space get
// the parser's or the writer's description appended.
constexpr char kEmptyData[] = "Empty plist data";
constexpr char kParseFailed[] = "Failed to parse plist: ";
constexpr char kRootNotDict[] = "Invalid plist: root is not a dictionary";
constexpr char kWriteFailed[] = "JSON serialization failed: ";

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr int64_t kPlistEpoch = 978307200;

// A value the writer cannot represent; the conversion stops with the writer's description.
struct Unwritable {
  std::string description;
};

// Internet date and time in UTC, whole seconds (the fraction is dropped toward the past).
std::string iso8601(double seconds) {
  // Flooring comes before the shift, so times before 2001 round toward the past as well: -0.5
  // becomes -1, unix_seconds is 978307199 and the text is 2000-12-31T23:59:59Z.
  const double unix_seconds = std::floor(seconds) + double(kPlistEpoch);
  // Outside what four-digit years hold the platform's formatter has no fixed form either.
  if (!(unix_seconds > -62135596800.0 && unix_seconds < 253402300800.0)) return "";
  // NaN fails the negated range test above and gives the empty text, so the value cast here is a
  // finite whole number.
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// plistValueToJSON: dates and data become strings, containers are converted all the way down.
std::expected<nlohmann::json, Unwritable> plist_value_to_json(const PlistValue& value) {
  using R = std::expected<nlohmann::json, Unwritable>;
  // std::visit picks the overload by the stored type, so a stored true stays a JSON boolean and
  // does not become 1.
  struct Visit {
    R operator()(const std::string& s) const { return nlohmann::json(s); }
    R operator()(int64_t i) const { return nlohmann::json(i); }
    R operator()(uint64_t u) const { return nlohmann::json(u); }
    R operator()(double d) const {
      // JSON has no notation for these values and nlohmann-json would quietly write null, so the
      // conversion stops instead.
      if (!std::isfinite(d))
        return std::unexpected(Unwritable{"Invalid number value (infinite or NaN) in JSON write"});
      return nlohmann::json(d);
    }
    R operator()(bool b) const { return nlohmann::json(b); }
    R operator()(const PlistDate& d) const { return nlohmann::json(iso8601(d.seconds)); }
    R operator()(const PlistData& d) const { return nlohmann::json(base64_encode(d.bytes)); }
    R operator()(const PlistUid&) const {
      return std::unexpected(Unwritable{"Invalid type in JSON write (UID)"});
    }
    R operator()(const PlistArray& a) const {
      // A default-constructed json is null; starting from array() makes an empty list come out as
      // [].
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : a) {
        auto j = plist_value_to_json(v);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    R operator()(const PlistDict& d) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : d) {
        auto j = plist_value_to_json(v);
        if (!j) return j;
        // nlohmann-json's default object sorts its members, so the output is in key order and not
        // in the order of the property list.
        out[k] = std::move(*j);
      }
      return out;
    }
  };
  return std::visit(Visit{}, value.v);
}

// Builds {"error": message}. The replace handler turns malformed UTF-8 in the message into U+FFFD,
// where the default handler would throw while the error is being reported.
HostStringHandle error_json(const std::string& message) {
  try {
    return make_string(nlohmann::json{{"error", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    return make_string("{}");
  }
}

HostStringHandle write_json(const std::expected<nlohmann::json, Unwritable>& result) {
  if (!result) return error_json(kWriteFailed + result.error().description);
  std::string text;
  try {
    // dump() is strict about UTF-8 here and throws on a malformed string, which becomes an error
    // reply below.
    text = result->dump();
  } catch (const nlohmann::json::exception& e) {
    return error_json(std::string(kWriteFailed) + e.what());
  }
  if (!utf8_valid(text)) return make_string("");
  return make_string(text);
}

// kTopLevel looks the names up in the root, kPerEntry in each dictionary directly under the root,
// and kAll converts the whole root and uses no names.
enum class PlistMode { kTopLevel, kPerEntry, kAll };

// plistToJSON.
HostStringHandle plist_to_json(HostBytesRef data, const HostStrView* keys, size_t key_count,
                               PlistMode mode) {
  try {
    std::vector<std::string_view> names;
    // A null keys pointer counts as no names whatever key_count says; the two picking modes then
    // reply with {}.
    for (size_t i = 0; keys != nullptr && i < key_count; ++i) {
      names.push_back(arg_string(keys[i].ptr, keys[i].len));
    }
    const auto bytes = arg_bytes(data.ptr, data.len);
    if (bytes.empty()) return error_json(kEmptyData);
    auto parsed = parse_plist(bytes);
    if (!parsed) return error_json(kParseFailed + parsed.error());
    // root points into parsed, so parsed has to stay alive and unmoved until the reply is built.
    const auto* root = std::get_if<PlistDict>(&parsed->v);
    if (root == nullptr) return error_json(kRootNotDict);

    if (mode == PlistMode::kAll) return write_json(plist_value_to_json(*parsed));
    nlohmann::json out = nlohmann::json::object();
    if (mode == PlistMode::kTopLevel) {
      for (const auto name : names) {
        const PlistValue* v = dict_find(*root, name);
        // A name that is absent is left out of the reply; it is not written as null.
        if (v == nullptr) continue;
        auto j = plist_value_to_json(*v);
        // One unwritable picked value replaces the whole reply with an error. Values that were not
        // picked are not converted, so a UID among them does no harm.
        if (!j) return write_json(j);
        out[std::string(name)] = std::move(*j);
      }
    } else {
      // With the name x, {a = {x = 1; y = 2;}; b = s; c = {y = 3;};} gives {"a":{"x":"1"}}: b is
      // not a dictionary, and c has nothing picked and is dropped below.
      for (const auto& [entry_key, entry] : *root) {
        const auto* inner = std::get_if<PlistDict>(&entry.v);
        if (inner == nullptr) continue;
        nlohmann::json picked = nlohmann::json::object();
        for (const auto name : names) {
          const PlistValue* v = dict_find(*inner, name);
          if (v == nullptr) continue;
          auto j = plist_value_to_json(*v);
          if (!j) return write_json(j);
          picked[std::string(name)] = std::move(*j);
        }
        if (!picked.empty()) out[entry_key] = std::move(picked);
      }
    }
    return write_json(out);
  } catch (...) {
    // Out of memory: the reply a JSON entry gives when it cannot be written.
    return make_string("{}");
  }
}

}  // namespace
}  // namespace orbhost

extern "C" {

HostStringHandle hostwin_plist_to_json(HostBytesRef data, const HostStrView* keys,
                                       size_t key_count) {
  return orbhost::plist_to_json(data, keys, key_count, orbhost::PlistMode::kTopLevel);
}

HostStringHandle hostwin_plist_to_json_mode2(HostBytesRef data, const HostStrView* keys,
                                             size_t key_count) {
  return orbhost::plist_to_json(data, keys, key_count, orbhost::PlistMode::kPerEntry);
}

// Forwards unchanged, so both entry points give the same reply for the same arguments.
HostStringHandle hostwin_plist_to_json_v2(HostBytesRef data, const HostStrView* keys,
                                          size_t key_count) {
  return hostwin_plist_to_json(data, keys, key_count);
}

HostStringHandle hostwin_plist_to_json_mode2_v2(HostBytesRef data, const HostStrView* keys,
                                                size_t key_count) {
  return hostwin_plist_to_json_mode2(data, keys, key_count);
}

// Null and 0 stand for an empty name list, which kAll does not consult.
HostStringHandle hostwin_plist_to_json_all(HostBytesRef data) {
  return orbhost::plist_to_json(data, nullptr, 0, orbhost::PlistMode::kAll);
}

}  // extern "C"
