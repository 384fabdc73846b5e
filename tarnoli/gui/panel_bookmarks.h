// The folder bookmarks the preferences database keeps, loaded into a process-wide tree of
// path components that is replaced whole. A store with one row that does not read loads
// nothing and keeps the tree it had. Linux has no sandbox, so start-up never calls the load.
//
//   orblib::task::spawn(load_bookmarks()).detach();
//   if (auto tree = bookmark_tree()) if (const auto* b = tree->find("/home/me/Apps")) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/app_utils/bookmark.h"
#include "orblib/common/error.h"
#include "orblib/task/future.h"

namespace tarnoli::gui::panel {

// The tree: nodes in one vector (index 0 the root), each mapping a path component to a
// child's index, so that neither building nor dropping a deep path recurses. An absolute
// path begins with the component "/".
class BookmarkTree {
 public:
  BookmarkTree();
  // Stores the item at its path's node; false (nothing changed) when that node holds one.
  bool insert(orbgui::BookMarkItem item);
  // The item stored for exactly this path.
  const orbgui::BookMarkItem* find(std::string_view path) const;
  size_t items() const { return items_; }
  size_t nodes() const { return nodes_.size(); }

 private:
  struct Node {
    std::map<std::string, uint32_t, std::less<>> children;
    std::optional<orbgui::BookMarkItem> item;
  };
  std::vector<Node> nodes_;
  size_t items_ = 0;
};

// The components of `path` as the tree walks them.
std::vector<std::string_view> bookmark_path_components(std::string_view path);

// One row: the store's form (orbgui::parse_bookmark_item), else "bookmark" as text (its
// bytes) in the object form, or an array of two or three values (app_perm_ver 0 when left
// out). The error is the JSON reader's.
orblib::Result<orbgui::BookMarkItem> parse_bookmark_row(std::span<const uint8_t> row);

// The tree of rows in order; a later row of a path already stored is dropped.
BookmarkTree build_bookmark_tree(std::vector<orbgui::BookMarkItem> items);

// Every row of the bookmark list of the preferences database, parsed; the first row that
// does not parse fails it all with "Bytes list get json error : {}".
orblib::Future<orblib::Result<std::vector<orbgui::BookMarkItem>>> read_bookmark_items();

// Reads the rows, builds the tree and swaps it in; a failure is logged at Error ("Failed to
// load bookmark urls: {}") and the previous tree stays.
orblib::Future<void> load_bookmarks();

// The current tree; null before the first load that succeeded.
std::shared_ptr<const BookmarkTree> bookmark_tree();
void set_bookmark_tree(std::shared_ptr<const BookmarkTree> tree);

}  // namespace tarnoli::gui::panel
