#include "tarnoli/data/layout.h"

#include <algorithm>
#include <set>

#include "orbgui/app_utils/json_record.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace tarnoli::data {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::data::layout";

using nlohmann::json;
using orbgui::json_record::describe;

std::string escaped_bytes(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto v = orblib::utf8::validate(s.substr(i));
    if (v) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, v.error().valid_up_to));
    i += v.error().valid_up_to;
    const size_t bad = std::max<size_t>(1, v.error().error_len);
    for (size_t k = 0; k < bad && i < s.size(); ++k, ++i) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
    }
  }
  return out;
}

std::string json_text(std::string_view s) {
  // Texts other than paths come from validated sources; a stray bad byte is replaced rather
  // than failing the whole layout.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_app_fields(std::string& out, const std::string& bundle_id,
                      const std::filesystem::path& path) {
  out += "{\"bundle_id\":";
  out += json_text(bundle_id);
  out += ",\"app_path\":";
  out += json_text(path.native());
  out += '}';
}

bool writable_path(const std::filesystem::path& p) {
  if (orblib::utf8::is_valid(p.native())) return true;
  ORB_WARN("Layout app path is not UTF-8, left out of the stored layout: {}",
           escaped_bytes(p.native()));
  return false;
}

// --- readers ---

std::unexpected<orblib::Error> invalid_type(const json& v, std::string_view expected) {
  return orblib::make_error("invalid type: {}, expected {}", describe(v), expected);
}

orblib::Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

orblib::Result<std::filesystem::path> read_path(const json& v) {
  if (!v.is_string()) return invalid_type(v, "path string");
  return std::filesystem::path(v.get<std::string>());
}

// The fields of a record in either form. `singular` words the length message for one field.
orblib::Result<std::vector<const json*>> record_fields(const json& v, std::string_view name,
                                                       std::initializer_list<const char*> keys) {
  if (v.is_array() && v.size() != keys.size()) {
    return orblib::make_error("invalid length {}, expected {} with {} element{}", v.size(), name,
                              keys.size(), keys.size() == 1 ? "" : "s");
  }
  if (!v.is_array() && !v.is_object()) return invalid_type(v, name);
  auto f = orbgui::json_record::fields(v, name, keys);
  if (!f) return std::unexpected(f.error());
  return f;
}

orblib::Result<FolderApp> read_folder_app(const json& v) {
  auto f = record_fields(v, "struct FolderApp", {"bundle_id", "app_path"});
  if (!f) return std::unexpected(f.error());
  auto id = read_text(*(*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto path = read_path(*(*f)[1]);
  if (!path) return std::unexpected(path.error());
  return FolderApp{std::move(*id), std::move(*path)};
}

orblib::Result<LayoutCell> read_cell(const json& v) {
  if (v.is_object()) {
    if (v.size() != 1)
      return orblib::make_error("invalid value: map, expected map with a single key");
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "App" || s == "Folder") {
      return orblib::make_error(
          "invalid type: unit variant, expected struct variant LayoutCell::{}", s);
    }
    return orblib::make_error("unknown variant `{}`, expected `App` or `Folder`", s);
  } else {
    return invalid_type(v, "string or map");
  }
  const auto member = v.begin();
  const std::string& variant = member.key();
  const json& content = member.value();
  if (variant == "App") {
    auto f = record_fields(content, "struct variant LayoutCell::App", {"bundle_id", "app_path"});
    if (!f) return std::unexpected(f.error());
    auto id = read_text(*(*f)[0]);
    if (!id) return std::unexpected(id.error());
    auto path = read_path(*(*f)[1]);
    if (!path) return std::unexpected(path.error());
    return AppCell{std::move(*id), std::move(*path)};
  }
  if (variant == "Folder") {
    auto f = record_fields(content, "struct variant LayoutCell::Folder", {"id", "name", "apps"});
    if (!f) return std::unexpected(f.error());
    auto id = orbgui::json_record::integer<uint64_t>(*(*f)[0], "u64");
    if (!id) return std::unexpected(id.error());
    auto name = read_text(*(*f)[1]);
    if (!name) return std::unexpected(name.error());
    const json& apps = *(*f)[2];
    if (!apps.is_array()) return invalid_type(apps, "a sequence");
    FolderCell folder{*id, std::move(*name), {}};
    folder.apps.reserve(apps.size());
    for (const auto& a : apps) {
      auto app = read_folder_app(a);
      if (!app) return std::unexpected(app.error());
      folder.apps.push_back(std::move(*app));
    }
    return folder;
  }
  return orblib::make_error("unknown variant `{}`, expected `App` or `Folder`", variant);
}

}  // namespace

std::string write_layout(const LayoutCfg& cfg) {
  std::string out;
  out.reserve(128);
  out += "{\"order\":[";
  bool first = true;
  for (const auto& cell : cfg.order) {
    if (const auto* app = std::get_if<AppCell>(&cell)) {
      if (!writable_path(app->app_path)) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"App\":";
      write_app_fields(out, app->bundle_id, app->app_path);
      out += '}';
      continue;
    }
    const auto& folder = std::get<FolderCell>(cell);
    if (!first) out += ',';
    first = false;
    out += fmt::format("{{\"Folder\":{{\"id\":{},\"name\":", folder.id);
    out += json_text(folder.name);
    out += ",\"apps\":[";
    bool first_app = true;
    for (const auto& a : folder.apps) {
      if (!writable_path(a.app_path)) continue;
      if (!first_app) out += ',';
      first_app = false;
      write_app_fields(out, a.bundle_id, a.app_path);
    }
    out += "]}}";
  }
  out += "]}";
  return out;
}

orblib::Result<LayoutCfg> read_layout_value(const json& v) {
  auto f = record_fields(v, "struct LayoutCfg", {"order"});
  if (!f) return std::unexpected(f.error());
  const json& order = *(*f)[0];
  if (!order.is_array()) return invalid_type(order, "a sequence");
  LayoutCfg cfg;
  cfg.order.reserve(order.size());
  for (const auto& c : order) {
    auto cell = read_cell(c);
    if (!cell) return std::unexpected(cell.error());
    cfg.order.push_back(std::move(*cell));
  }
  return cfg;
}

orblib::Result<LayoutCfg> read_layout_text(std::string_view text) {
  auto j = orbgui::json_record::parse(text, kLayoutFieldNames,
                                      orbgui::json_record::DuplicateScope::EveryObject);
  if (!j) return std::unexpected(j.error());
  return read_layout_value(*j);
}

// --- import conversions ---

orblib::Result<std::optional<uint8_t>> import_opt_u8(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto n = orbgui::json_record::integer<uint8_t>(v, "u8");
  if (!n) return std::unexpected(n.error());
  return *n;
}

orblib::Result<std::optional<uint32_t>> import_opt_u32(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto n = orbgui::json_record::integer<uint32_t>(v, "u32");
  if (!n) return std::unexpected(n.error());
  return *n;
}

orblib::Result<std::optional<bool>> import_opt_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

orblib::Result<std::optional<std::string>> import_opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto t = read_text(v);
  if (!t) return std::unexpected(t.error());
  return std::move(*t);
}

orblib::Result<std::optional<std::vector<std::string>>> import_opt_texts(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto t = read_text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

orblib::Result<std::optional<LayoutCfg>> import_opt_layout(const json& v) {
  if (v.is_null()) return std::nullopt;
  auto cfg = read_layout_value(v);
  if (!cfg) return std::unexpected(cfg.error());
  return std::move(*cfg);
}

// --- identity and queries ---

namespace {
// The components that count, and whether the path is absolute.
std::pair<bool, std::vector<std::string_view>> path_parts(const std::string& s) {
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  const bool absolute = !rest.empty() && rest.front() == '/';
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {absolute, std::move(parts)};
}
}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return path_parts(a.native()) == path_parts(b.native());
}

LayoutCellKey LayoutCellKey::of(const LayoutCell& cell) {
  if (const auto* a = std::get_if<AppCell>(&cell)) return app(a->app_path);
  return folder(std::get<FolderCell>(cell).id);
}

bool operator==(const LayoutCellKey& a, const LayoutCellKey& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* p = std::get_if<std::filesystem::path>(&a.v)) {
    return paths_equal(*p, std::get<std::filesystem::path>(b.v));
  }
  return std::get<uint64_t>(a.v) == std::get<uint64_t>(b.v);
}

std::optional<size_t> find_layout_cell(const std::vector<LayoutCell>& cells,
                                       const LayoutCellKey& key) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (LayoutCellKey::of(cells[i]) == key) return i;
  }
  return std::nullopt;
}

bool layout_contains_app_path(const std::vector<LayoutCell>& cells,
                              const std::filesystem::path& path) {
  for (const auto& cell : cells) {
    if (const auto* app = std::get_if<AppCell>(&cell)) {
      if (paths_equal(app->app_path, path)) return true;
      continue;
    }
    for (const auto& a : std::get<FolderCell>(cell).apps) {
      if (paths_equal(a.app_path, path)) return true;
    }
  }
  return false;
}

uint64_t next_folder_id(const std::vector<LayoutCell>& cells) {
  std::optional<uint64_t> max;
  for (const auto& cell : cells) {
    if (const auto* f = std::get_if<FolderCell>(&cell)) max = std::max(max.value_or(0), f->id);
  }
  if (!max) return 1;
  uint64_t next = 0;
  if (!__builtin_add_overflow(*max, uint64_t{1}, &next)) return next;
  // An imported id at the top of the range: the smallest free one (there are far fewer
  // folders than ids, so one is found among the first cells.size() + 1).
  std::set<uint64_t> used;
  for (const auto& cell : cells) {
    if (const auto* f = std::get_if<FolderCell>(&cell)) used.insert(f->id);
  }
  uint64_t id = 1;
  while (used.contains(id)) ++id;
  return id;
}

std::optional<FolderCell> find_layout_entry(const std::vector<LayoutCell>& cells,
                                            std::string_view name) {
  for (const auto& cell : cells) {
    if (const auto* f = std::get_if<FolderCell>(&cell); f != nullptr && f->name == name) return *f;
  }
  return std::nullopt;
}

// --- edits ---

namespace {
bool holds_path(const std::vector<FolderApp>& apps, const std::filesystem::path& p) {
  return std::any_of(apps.begin(), apps.end(),
                     [&](const FolderApp& a) { return paths_equal(a.app_path, p); });
}
}  // namespace

bool drop_apps_on_cell(std::vector<LayoutCell>& cells, const LayoutCellKey& target,
                       const std::vector<FolderApp>& apps) {
  const uint64_t new_id = next_folder_id(cells);
  auto index = find_layout_cell(cells, target);
  if (!index) return false;
  LayoutCell& cell = cells[*index];
  if (auto* app = std::get_if<AppCell>(&cell)) {
    std::vector<FolderApp> members{{app->bundle_id, app->app_path}};
    for (const auto& a : apps) {
      if (!holds_path(members, a.app_path)) members.push_back(a);
    }
    cell = FolderCell{new_id, std::string(), std::move(members)};
    return true;
  }
  auto& folder = std::get<FolderCell>(cell);
  for (const auto& a : apps) {
    if (!holds_path(folder.apps, a.app_path)) folder.apps.push_back(a);
  }
  return true;
}

MoveOutResult move_app_out_of_folder(std::vector<LayoutCell>& cells, uint64_t folder_id,
                                     const std::filesystem::path& path) {
  MoveOutResult r;
  auto index = find_layout_cell(cells, LayoutCellKey::folder(folder_id));
  if (!index) return r;
  r.folder_found = true;
  FolderCell folder = std::move(std::get<FolderCell>(cells[*index]));
  cells.erase(cells.begin() + static_cast<ptrdiff_t>(*index));
  std::vector<FolderApp> moved;
  std::vector<FolderApp> rest;
  for (auto& a : folder.apps) {
    (paths_equal(a.app_path, path) ? moved : rest).push_back(std::move(a));
  }
  for (const auto& a : rest) r.remaining.push_back(a.app_path);
  const auto at = cells.begin() + static_cast<ptrdiff_t>(*index);
  if (rest.size() >= 2) {
    folder.apps = std::move(rest);
    cells.insert(at, std::move(folder));
    r.folder_remains = true;
  } else if (rest.size() == 1) {
    cells.insert(at, AppCell{std::move(rest[0].bundle_id), std::move(rest[0].app_path)});
  }
  for (auto& a : moved) {
    if (find_layout_cell(cells, LayoutCellKey::app(a.app_path))) continue;
    cells.push_back(AppCell{std::move(a.bundle_id), std::move(a.app_path)});
    r.appended = true;
  }
  return r;
}

bool dissolve_folder(std::vector<LayoutCell>& cells, uint64_t folder_id) {
  auto index = find_layout_cell(cells, LayoutCellKey::folder(folder_id));
  if (!index) return false;
  FolderCell folder = std::move(std::get<FolderCell>(cells[*index]));
  auto at = cells.erase(cells.begin() + static_cast<ptrdiff_t>(*index));
  std::vector<LayoutCell> apps;
  apps.reserve(folder.apps.size());
  for (auto& a : folder.apps)
    apps.push_back(AppCell{std::move(a.bundle_id), std::move(a.app_path)});
  cells.insert(at, std::make_move_iterator(apps.begin()), std::make_move_iterator(apps.end()));
  return true;
}

}  // namespace tarnoli::data
