// Key files as the desktop-entry and icon-theme formats write them: "[group]" headers,
// "key[locale]=value" lines (spaces around "=" allowed), "#" comments, the escapes
// \s \n \t \r \\ and ";" lists with "\;". Input is untrusted: a line that is no group, key or
// comment refuses the whole file; a value that is not UTF-8 drops that key alone.
//
//   auto kf = KeyFile::parse(text);
//   const KeyFileGroup* g = kf->group("Desktop Entry");
//   std::optional<std::string> name = g->string("Name");
//   std::optional<bool> hidden = g->boolean("Hidden");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::system_apps::app_scanner {

struct KeyFileEntry {
  std::string key;
  std::string locale;  // the text inside "[...]", empty without one
  std::string raw;     // the value as written, escapes untouched
};

struct KeyFileGroup {
  std::string name;
  std::vector<KeyFileEntry> entries;

  // The raw value of `key` with the given locale (empty: the unlocalized key); a key given
  // twice counts by its last line.
  const KeyFileEntry* find(std::string_view key, std::string_view locale = {}) const;
  // The unescaped value.
  std::optional<std::string> string(std::string_view key) const;
  // "true" or "false"; none when absent or any other text.
  std::optional<bool> boolean(std::string_view key) const;
  // The ";" list, unescaped; an absent key gives an empty list.
  std::vector<std::string> list(std::string_view key) const;
};

class KeyFile {
 public:
  // Refuses text with a line that is no group header, key or comment, or a key before the
  // first group, with "line N: ...".
  static orblib::Result<KeyFile> parse(std::string_view text);

  const std::vector<KeyFileGroup>& groups() const { return groups_; }
  // The first group of that name, or null.
  const KeyFileGroup* group(std::string_view name) const;
  // Keys dropped because their value was not UTF-8, as "line N: key".
  const std::vector<std::string>& dropped() const { return dropped_; }

 private:
  std::vector<KeyFileGroup> groups_;
  std::vector<std::string> dropped_;
};

// The string escapes \s \n \t \r \\ resolved; any other backslash pair stays as written (the
// Exec quoting of desktop entries reads those in its turn).
std::string key_file_unescape(std::string_view raw);
// A ";" list: "\;" is a ";" inside an element; the last ";" is optional; each element unescaped.
std::vector<std::string> key_file_list(std::string_view raw);

}  // namespace tarnoli::system_apps::app_scanner
