/*
 * Reads bookmark rows out of the preferences database, accepts several JSON shapes for a row, and
 * publishes the result as an immutable tree keyed by path components. load_bookmarks drives the
 * chain: rows are read and parsed, then built into a tree, then swapped into one process-wide slot
 * under a small lock. Readers copy the shared pointer out of that slot, so a tree they hold
 * outlives a later swap. An error before the swap leaves the slot as it was.
 */
#include "tarnoli/gui/panel_bookmarks.h"

#include <nlohmann/json.hpp>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context_write.h"
#include "orbgui/app_utils/prefs_db.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"

namespace tarnoli::gui::panel {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui";

// Allocated on first use and not freed, so the slot stays valid for threads still running while
// static objects are destroyed.
orblib::TinyLockRaw<std::shared_ptr<const BookmarkTree>>& tree_slot() {
  static auto* slot = new orblib::TinyLockRaw<std::shared_ptr<const BookmarkTree>>();
  return *slot;
}

// The JSON reader marks a non-negative integer as unsigned, so -1, 1.0 and "1" are refused.
// 4294967296 is UINT32_MAX + 1 and is refused too, where a bare cast would wrap it to 0.
std::optional<uint32_t> perm_ver_of(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<uint64_t>();
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The forms the store itself does not write: the token as text, and the short array.
std::optional<orbgui::BookMarkItem> other_form(const nlohmann::json& j) {
  orbgui::BookMarkItem item;
  const nlohmann::json* path = nullptr;
  const nlohmann::json* mark = nullptr;
  const nlohmann::json* ver = nullptr;
  if (j.is_object()) {
    // Three keys are known and a parsed object holds each key once, so a fourth member must be an
    // unknown one.
    if (j.size() > 3) return std::nullopt;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "path") {
        path = &it.value();
      } else if (it.key() == "bookmark") {
        mark = &it.value();
      } else if (it.key() == "app_perm_ver") {
        ver = &it.value();
      } else {
        return std::nullopt;
      }
    }
  } else if (j.is_array() && (j.size() == 2 || j.size() == 3)) {
    path = &j[0];
    mark = &j[1];
    if (j.size() == 3) ver = &j[2];
  } else {
    return std::nullopt;
  }
  // The types are checked first because get and get_ref throw on a mismatch, and a bad row has to
  // end as nullopt.
  if (path == nullptr || mark == nullptr || !path->is_string() || !mark->is_string()) {
    return std::nullopt;
  }
  item.path = path->get<std::string>();
  const std::string& text = mark->get_ref<const std::string&>();
  item.bookmark.assign(text.begin(), text.end());
  if (ver != nullptr) {
    auto v = perm_ver_of(*ver);
    if (!v) return std::nullopt;
    item.app_perm_ver = *v;
  }
  return item;
}

}  // namespace

BookmarkTree::BookmarkTree() : nodes_(1) {}

std::vector<std::string_view> bookmark_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading slash becomes a component of its own, which keeps "/a" apart from "a". "//a//b/"
  // gives "/", "a", "b".
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // A view into the caller's string, which must outlive the returned vector.
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

bool BookmarkTree::insert(orbgui::BookMarkItem item) {
  uint32_t at = 0;
  for (std::string_view part : bookmark_path_components(item.path)) {
    auto& children = nodes_[at].children;
    auto it = children.find(part);
    if (it != children.end()) {
      at = it->second;
      continue;
    }
    const auto next = static_cast<uint32_t>(nodes_.size());
    // Indexed afresh, and the children reference is not touched after this: emplace_back may move
    // the whole vector.
    nodes_[at].children.emplace(std::string(part), next);
    nodes_.emplace_back();
    at = next;
  }
  // A taken node existed before the walk, so a refused duplicate has added no nodes. An empty path
  // has no components and ends at the root.
  if (nodes_[at].item) return false;
  // Moved only now, because the components walked above are views into item.path.
  nodes_[at].item = std::move(item);
  ++items_;
  return true;
}

const orbgui::BookMarkItem* BookmarkTree::find(std::string_view path) const {
  uint32_t at = 0;
  for (std::string_view part : bookmark_path_components(path)) {
    auto it = nodes_[at].children.find(part);
    if (it == nodes_[at].children.end()) return nullptr;
    at = it->second;
  }
  return nodes_[at].item ? &*nodes_[at].item : nullptr;
}

orblib::Result<orbgui::BookMarkItem> parse_bookmark_row(std::span<const uint8_t> row) {
  auto stored = orbgui::parse_bookmark_item(row);
  if (stored) return stored;
  if (row.size() <= orbgui::kMaxBookmarkRowBytes) {
    // The last argument turns exceptions off; malformed text comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(row.begin(), row.end(), nullptr, false);
    if (!j.is_discarded()) {
      if (auto item = other_form(j)) return *item;
    }
  }
  return std::unexpected(
      orblib::Error(fmt::format("Bytes list get json error : {}", stored.error().message())));
}

BookmarkTree build_bookmark_tree(std::vector<orbgui::BookMarkItem> items) {
  BookmarkTree tree;
  for (auto& item : items) (void)tree.insert(std::move(item));
  return tree;
}

orblib::Future<orblib::Result<std::vector<orbgui::BookMarkItem>>> read_bookmark_items() {
  std::vector<orbgui::BookMarkItem> items;
  auto path = orbgui::prefs_db_path();
  if (!path) co_return std::unexpected(path.error());
  auto opening = orbgui::PrefsDB::open(*path);
  orblib::Result<orbgui::PrefsDB> prefs = co_await opening;
  if (!prefs) co_return std::unexpected(prefs.error());
  {
    auto making = prefs->db()->new_write_ctx();
    orbdb::DBContextWrite ctx = co_await making;
    auto locking = ctx.lock();
    orbdb::DBContextWriteView view = co_await locking;
    const orbdb::DBPath list_path({orbdb::DBPathSeg(orbgui::kBookmarkListName)});
    auto list_f = orbdb::BytesListLoose::open(view, list_path, orbgui::kBookmarkListCfg);
    auto list = co_await list_f;
    if (!list) co_return std::unexpected(orblib::Error(list.error().to_string()));
    auto iter_f = list->val_iter(view);
    auto iter = co_await iter_f;
    if (!iter) co_return std::unexpected(orblib::Error(iter.error().to_string()));
    for (;;) {
      auto next_f = iter->next(view);
      auto next = co_await next_f;
      if (!next) co_return std::unexpected(orblib::Error(next.error().to_string()));
      // An empty optional marks the end of the list.
      if (!*next) break;
      auto item = parse_bookmark_row((*next)->second);
      if (!item) co_return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
  }
  co_return items;
}

orblib::Future<void> load_bookmarks() {
  auto reading = read_bookmark_items();
  orblib::Result<std::vector<orbgui::BookMarkItem>> items = co_await reading;
  if (!items) {
    ORB_ERROR("Failed to load bookmark urls: {}", items.error());
    co_return;
  }
  set_bookmark_tree(std::make_shared<const BookmarkTree>(build_bookmark_tree(std::move(*items))));
}

std::shared_ptr<const BookmarkTree> bookmark_tree() {
  // The guard lives to the end of the statement, so the pointer is copied under the lock.
  return *tree_slot().lock();
}

void set_bookmark_tree(std::shared_ptr<const BookmarkTree> tree) {
  // Declared outside the lock's scope: if this was the last reference, the old tree is destroyed
  // after the lock is released.
  std::shared_ptr<const BookmarkTree> old;
  {
    auto g = tree_slot().lock();
    old = std::exchange(*g, std::move(tree));
  }
}

}  // namespace tarnoli::gui::panel
