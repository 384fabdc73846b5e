// The user's home grid as data: app cells and folders of apps in display order, their JSON
// form (stored under the behaviour key Layout and in exported configurations), the identity
// of a cell and the edits the grid makes.
//
//   auto cfg = ORB_TRY(read_layout_text(stored));      // object or array forms
//   drop_apps_on_cell(cfg.order, LayoutCellKey::app("/usr/share/applications/a.desktop"), apps);
//   std::string text = write_layout(cfg);              // compact, members in field order
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::data {

struct FolderApp {
  std::string bundle_id;
  std::filesystem::path app_path;
  friend bool operator==(const FolderApp&, const FolderApp&) = default;
};

struct AppCell {
  std::string bundle_id;
  std::filesystem::path app_path;
  friend bool operator==(const AppCell&, const AppCell&) = default;
};

struct FolderCell {
  uint64_t id = 0;
  std::string name;
  std::vector<FolderApp> apps;
  friend bool operator==(const FolderCell&, const FolderCell&) = default;
};

using LayoutCell = std::variant<AppCell, FolderCell>;

struct LayoutCfg {
  std::vector<LayoutCell> order;
  friend bool operator==(const LayoutCfg&, const LayoutCfg&) = default;
};

// --- JSON form ---

// Compact JSON: {"order":[{"App":{"bundle_id":…,"app_path":…}},{"Folder":{"id":…,"name":…,
// "apps":[…]}}]}. An app whose path is not UTF-8 cannot be written: it is left out with one
// Warn naming the path escaped, and the rest is written (one such file must not make every
// later layout write fail).
std::string write_layout(const LayoutCfg& cfg);

// Both readers accept exactly the same documents: object or array forms at every level,
// unknown members skipped, a known member twice refused, single-member variant objects.
// The text reader refuses nesting deeper than the JSON bound and anything but white space
// after the document.
orblib::Result<LayoutCfg> read_layout_text(std::string_view text);
orblib::Result<LayoutCfg> read_layout_value(const nlohmann::json& v);
// The names whose repeats the text reader refuses, in every object of a layout document.
inline constexpr std::initializer_list<const char*> kLayoutFieldNames = {
    "order", "App", "Folder", "bundle_id", "app_path", "id", "name", "apps"};

// The import's conversions of optional behaviour values: null gives none.
orblib::Result<std::optional<uint8_t>> import_opt_u8(const nlohmann::json& v);
orblib::Result<std::optional<uint32_t>> import_opt_u32(const nlohmann::json& v);
orblib::Result<std::optional<bool>> import_opt_bool(const nlohmann::json& v);
orblib::Result<std::optional<std::string>> import_opt_text(const nlohmann::json& v);
orblib::Result<std::optional<std::vector<std::string>>> import_opt_texts(const nlohmann::json& v);
orblib::Result<std::optional<LayoutCfg>> import_opt_layout(const nlohmann::json& v);

// --- identity and queries ---

// Component-wise: repeated and trailing separators and "." components do not count; case
// does, and so does ".." (it may cross a symbolic link).
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
inline bool paths_differ(const std::filesystem::path& a, const std::filesystem::path& b) {
  return !paths_equal(a, b);
}
inline bool texts_differ(std::string_view a, std::string_view b) {
  return a != b;
}
// The filter that lets everything through.
template <class T>
bool accept_any(const T&) {
  return true;
}

struct LayoutCellKey {
  std::variant<std::filesystem::path, uint64_t> v;
  static LayoutCellKey app(std::filesystem::path p) { return {std::move(p)}; }
  static LayoutCellKey folder(uint64_t id) { return {id}; }
  static LayoutCellKey of(const LayoutCell& cell);
  friend bool operator==(const LayoutCellKey& a, const LayoutCellKey& b);
};

std::optional<size_t> find_layout_cell(const std::vector<LayoutCell>& cells,
                                       const LayoutCellKey& key);
bool layout_contains_app_path(const std::vector<LayoutCell>& cells,
                              const std::filesystem::path& path);
// The largest folder id plus one, 1 without folders; past the largest possible id (an
// imported one) the smallest id no folder holds.
uint64_t next_folder_id(const std::vector<LayoutCell>& cells);
// The first folder of that name, copied.
std::optional<FolderCell> find_layout_entry(const std::vector<LayoutCell>& cells,
                                            std::string_view name);

// --- edits ---

// Dropping apps on the cell with `target`: an app cell becomes a new folder (the target app
// first), a folder grows; an app already there (path-wise) is not added twice. False, and
// nothing changed, when no cell has the key.
bool drop_apps_on_cell(std::vector<LayoutCell>& cells, const LayoutCellKey& target,
                       const std::vector<FolderApp>& apps);

struct MoveOutResult {
  bool folder_found = false;
  bool folder_remains = false;                   // still a folder (two or more apps left)
  bool appended = false;                         // at least one app cell was added at the end
  std::vector<std::filesystem::path> remaining;  // the folder's app paths afterwards
};
// The app with `path` leaves folder `folder_id` for an app cell at the end (unless one with
// that path stands already); a folder left with one app becomes that app's cell, with none
// it goes.
MoveOutResult move_app_out_of_folder(std::vector<LayoutCell>& cells, uint64_t folder_id,
                                     const std::filesystem::path& path);
// The folder becomes its apps' cells at its place, in folder order. False when no folder
// has the id.
bool dissolve_folder(std::vector<LayoutCell>& cells, uint64_t folder_id);

}  // namespace tarnoli::data
