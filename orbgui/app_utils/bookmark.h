// Folder bookmarks: the rows the preferences database keeps for folders the user added, and
// the token each row carries. On this platform a token is ours: it names the path and the
// file's identity (device and inode) when the bookmark was made, so a folder replaced under
// the same name is noticed (stale) and still resolves.
//
// Token layout, little-endian: "ORBK", version u16 (1), device u64, inode u64, path length
// u32, the path's UTF-8 bytes (absolute, no NUL); nothing after it.
//
//   auto token = ORB_TRY(make_bookmark("/home/me/Apps"));
//   bool stale = false;
//   auto url = resolve_bookmark_url(token, &stale);   // "file:///home/me/Apps/"
//
// Tokens are access grants elsewhere and stay out of logs: nothing here writes one to a log,
// and errors never carry token bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace orbgui {

// One row of the bookmark list: {"path":…,"bookmark":[bytes],"app_perm_ver":n}.
struct BookMarkItem {
  std::string path;
  std::vector<uint8_t> bookmark;
  uint32_t app_perm_ver = 0;
  friend bool operator==(const BookMarkItem&, const BookMarkItem&) = default;
};

// A row holds one path and its token (a few KiB written out as JSON numbers); a longer one is
// not ours and is refused before it is parsed.
inline constexpr size_t kMaxBookmarkRowBytes = 64 << 10;

// A stored row: the object form (members in any order, others skipped; each of the three
// exactly once) or the array form [path, bookmark, app_perm_ver].
orblib::Result<BookMarkItem> parse_bookmark_item(std::span<const uint8_t> row);
orblib::Result<BookMarkItem> parse_bookmark_item(std::string_view row);

// The token of an existing file or directory, under its canonical path.
orblib::Result<std::vector<uint8_t>> make_bookmark(const std::filesystem::path& path);

// The file URL of the token's path (percent-encoded; a directory ends in "/"), or nothing
// when the path no longer exists or the token is damaged. `stale` (when given) says whether
// the path now names another file than the one the token was made for. Any thread.
std::optional<std::string> resolve_bookmark_url(std::span<const uint8_t> token,
                                                bool* stale = nullptr);

// "file://" and the path with everything but RFC 3986 path characters percent-encoded.
std::string file_url_of(std::string_view absolute_path);

}  // namespace orbgui
