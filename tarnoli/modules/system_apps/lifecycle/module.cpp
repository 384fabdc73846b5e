/*
 * Converts the module's extra-folder list to and from its JSON value in the configuration file. An
 * import is parsed completely before the registry is touched, so a malformed element leaves no
 * partial result; what remains after the bookmark filter is merged with the current list and
 * stored under one hold of the cfgs lock, and the restart is spawned after the lock is released.
 * Export reads the registry's list under the same lock. ModSystemApps forwards to these free
 * functions with a copy of its state.
 */
#include "tarnoli/modules/system_apps/lifecycle/module.h"

#include <filesystem>
#include <unordered_set>
#include <utility>

#include "orbgui/app_utils/json_record.h"
#include "orblib/common/try.h"
#include "orblib/common/utf8.h"
#include "orblib/task/task.h"
#include "orblib/utils/base64/base64.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"

namespace tarnoli::system_apps {
namespace {

using nlohmann::json;
using orbgui::json_record::describe;

constexpr std::string_view kElement = "ExtraDirCfg";

// The path's components (empty ones dropped), one key per path compared component by
// component.
std::string path_key(const std::string& path) {
  std::string key;
  key.reserve(path.size() + 8);
  for (const auto& c : std::filesystem::path(path)) {
    // A trailing slash yields an empty last component: "/opt//apps/" gives "/", "opt", "apps" and
    // "", so it gets the key of "/opt/apps". Nothing is resolved, so "/opt/./apps" keeps a key of
    // its own.
    if (c.empty()) continue;
    key.append(c.native());
    // The NUL keeps "/a/b" apart from "/ab"; path_value refuses paths that contain one, so an
    // imported component cannot imitate it.
    key.push_back('\0');
  }
  return key;
}

orblib::Result<std::string> path_value(const json& v) {
  if (!v.is_string()) return orblib::make_error("invalid type: {}, expected a string", describe(v));
  std::string p = v.get<std::string>();
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) {
    std::string shown;
    // A NUL is spelled as the two characters \0 to keep the message printable. An empty path and
    // one with a NUL get the same text as a relative one.
    for (char c : p) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return orblib::make_error("extra dir path must be absolute: {}", shown);
  }
  return p;
}

orblib::Result<bool> bool_value(const json& v) {
  if (!v.is_boolean())
    return orblib::make_error("invalid type: {}, expected a boolean", describe(v));
  return v.get<bool>();
}

// Base64 text or an array of bytes, read by the stored list's own rule.
orblib::Result<std::vector<uint8_t>> bookmark_value(const json& v) {
  orblib::pot::Value pv;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The text is passed on undecoded, as raw bytes; bookmark_bytes_or_base64 does the decoding.
    pv.v = std::vector<uint8_t>(s.begin(), s.end());
  } else if (v.is_array()) {
    orblib::pot::Sequence seq;
    seq.reserve(v.size());
    for (const json& e : v) {
      orblib::pot::Value ev;
      // Tested first because is_number_integer is also true for unsigned numbers, and values above
      // the int64_t range would not survive the other branch. The size is not checked here: 300 is
      // passed on as it is.
      if (e.is_number_unsigned()) {
        ev.v = e.get<uint64_t>();
      } else if (e.is_number_integer()) {
        ev.v = e.get<int64_t>();
      } else {
        return orblib::make_error("invalid type: {}, expected u8", describe(e));
      }
      seq.push_back(std::move(ev));
    }
    pv.v = std::move(seq);
  } else {
    return orblib::make_error("invalid type: {}, expected a bookmark (Base64 text or bytes)",
                              describe(v));
  }
  auto b = bookmark_bytes_or_base64(pv);
  if (!b) return orblib::make_error("{}", b.error().to_string());
  return std::move(*b);
}

orblib::Result<ExtraDirCfg> element_value(const json& v) {
  // These point into `v` and copy nothing, so both element forms share the conversion below.
  // `bookmark` may stay null; the other three are set or the function has returned.
  const json* path = nullptr;
  const json* rec = nullptr;
  const json* latest = nullptr;
  const json* bookmark = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* k) -> const json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    path = find("path");
    rec = find("recursive");
    latest = find("show_latest");
    bookmark = find("bookmark");
    if (!path) return orblib::make_error("missing field `path`");
    if (!rec) return orblib::make_error("missing field `recursive`");
    if (!latest) return orblib::make_error("missing field `show_latest`");
  } else if (v.is_array()) {
    // Three values leave the bookmark empty; two or five fail with the same text, which names 4 in
    // either case.
    if (v.size() < 3 || v.size() > 4) {
      return orblib::make_error("invalid length {}, expected struct {} with 4 elements", v.size(),
                                kElement);
    }
    path = &v[0];
    rec = &v[1];
    latest = &v[2];
    if (v.size() == 4) bookmark = &v[3];
  } else {
    return orblib::make_error("invalid type: {}, expected struct {}", describe(v), kElement);
  }
  ExtraDirCfg d;
  d.path = ORB_TRY(path_value(*path));
  d.recursive = ORB_TRY(bool_value(*rec));
  d.show_latest = ORB_TRY(bool_value(*latest));
  // A bookmark that is present but null is an error, unlike a null "extra_dirs".
  if (bookmark) d.bookmark = ORB_TRY(bookmark_value(*bookmark));
  return d;
}

}  // namespace

orblib::Result<std::vector<ExtraDirCfg>> parse_extra_dirs_cfg(const json& value) {
  if (!value.is_object() && !value.is_null()) {
    return orblib::make_error("invalid type: {}, expected struct SystemAppsCfg", describe(value));
  }
  std::vector<ExtraDirCfg> out;
  if (value.is_null()) return out;
  auto it = value.find("extra_dirs");
  if (it == value.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return orblib::make_error("invalid type: {}, expected a sequence", describe(*it));
  }
  out.reserve(it->size());
  // The first bad element returns its error and drops the folders collected so far.
  for (const json& e : *it) out.push_back(ORB_TRY(element_value(e)));
  return out;
}

std::vector<ExtraDirCfg> merge_extra_dirs(std::vector<ExtraDirCfg> current,
                                          std::vector<ExtraDirCfg> imported) {
  std::unordered_set<std::string> seen;
  seen.reserve(current.size() + imported.size());
  // Existing entries are only recorded here, so duplicates already in `current` stay.
  for (const ExtraDirCfg& d : current) seen.insert(path_key(d.path));
  for (ExtraDirCfg& d : imported) {
    // insert reports true for a new key alone, which covers repeats of `current` and of earlier
    // imports: from /srv/d and /srv/d/ the first is appended, with its own flags.
    if (seen.insert(path_key(d.path)).second) current.push_back(std::move(d));
  }
  return current;
}

orblib::Future<orblib::Result<nlohmann::ordered_json>> export_cfg(SystemAppsState state) {
  auto lf = state.cfgs->lock();
  auto cfgs = co_await lf;
  const auto list = cfgs->registry->find_cfg<ExtraDirList>();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!list) co_return out;
  nlohmann::ordered_json dirs = nlohmann::ordered_json::array();
  for (const ExtraDirCfg& d : list->dirs) {
    // Checked here because nlohmann's dump() throws on a string that is not UTF-8.
    if (!orblib::utf8::is_valid(d.path)) {
      co_return orblib::make_error("path contains invalid UTF-8 characters");
    }
    // ordered_json keeps insertion order, so the assignments below fix the key order in the file.
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["path"] = d.path;
    e["recursive"] = d.recursive;
    e["show_latest"] = d.show_latest;
    e["bookmark"] = orblib::base64::encode(d.bookmark);
    dirs.push_back(std::move(e));
  }
  out["extra_dirs"] = std::move(dirs);
  co_return out;
}

orblib::Future<orblib::Result<void>> import_cfg(SystemAppsState state, json value) {
  std::vector<ExtraDirCfg> imported = ORB_CO_TRY(parse_extra_dirs_cfg(value));
  // Imported folders alone are filtered; those already in the list keep their bookmarks unchecked.
  std::erase_if(imported, [](const ExtraDirCfg& d) { return !bookmark_resolves(d.bookmark); });
  {
    // Held from reading the list to storing the merged one, so another holder of the lock cannot
    // change it in between. That is why store_extra_dirs is used, which expects the lock to be
    // held.
    auto lf = state.cfgs->lock();
    auto cfgs = co_await lf;
    std::vector<ExtraDirCfg> merged =
        merge_extra_dirs(extra_dirs_from_config(*cfgs->registry), std::move(imported));
    auto sf = store_extra_dirs(state, *cfgs, std::move(merged));
    auto stored = co_await sf;
    ORB_CO_TRY(std::move(stored));
  }
  // Reached after a successful store, even when the merge added nothing.
  spawn_restart(std::move(state));
  co_return orblib::Result<void>{};
}

std::string ModSystemApps::debug() const {
  return "ModSystemApps { st: SystemAppsState { .. } }";
}

std::shared_ptr<SystemAppsState> ModSystemApps::system_apps_state() const {
  return std::make_shared<SystemAppsState>(st);
}

std::optional<orblib::Future<orblib::Result<nlohmann::ordered_json>>> ModSystemApps::export_cfg()
    const {
  // The qualified name is needed: a plain export_cfg would find this member function and not the
  // free one.
  return system_apps::export_cfg(st);
}

std::optional<orblib::Future<orblib::Result<void>>> ModSystemApps::import_cfg(json value) const {
  return system_apps::import_cfg(st, std::move(value));
}

}  // namespace tarnoli::system_apps
