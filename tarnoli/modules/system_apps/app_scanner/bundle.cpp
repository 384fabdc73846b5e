// Application bundles: Info.plist through the bridge, names from InfoPlist.loctable and the
// InfoPlist.strings of every language folder.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "orbgui/app_utils/json_record.h"
#include "orblib/common/utf8.h"
#include "orblib/io/reader.h"
#include "orblib/macros/logger.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/app_scanner/plist_bridge.h"
#include "tarnoli/modules/system_apps/app_scanner/scanner_internal.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::app_scanner::scanner";
constexpr std::string_view kBinaryPlistMagic = "bplist00";
// These are the names requested from the bridge and copied into a table. Their order has no effect
// on which name is shown; that is decided by the merge keys.
const std::vector<std::string_view> kNameKeys{kCFBundleName, kCFBundleDisplayName};
// The order is the priority: the display name is tried first and the plain bundle name stands in
// for it.
const std::vector<std::string_view> kMergeKeys{kCFBundleDisplayName, kCFBundleName};

using nlohmann::json;

std::string bundle_os_text(int err) {
  return orblib::io::os_error(err).message;
}

// stat follows links, so a link to a regular file passes. Any stat error counts as no, and a FIFO
// is turned away before a read could block on it.
bool bundle_is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool bundle_is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Untrusted text joined to the bundle path: one path component, or nothing.
bool one_component(std::string_view name) {
  // A slash would lead to other folders, and an absolute name would replace the whole left side of
  // a path join. The search set is given its length of 2 because its second character is a NUL,
  // which would otherwise end the string.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Drops the error text; the caller logs one message of its own for a failed conversion and for bad
// JSON alike.
std::optional<json> bundle_parse_json(std::string_view text) {
  auto j = orbgui::json_record::parse(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The loctable's tables by language; nothing on any failure (the bad ones logged).
void read_loctable(const std::filesystem::path& file, NameTables& tables) {
  bool too_large = false;
  auto bytes = internal::read_capped(file, internal::kMaxPlistBytes, &too_large);
  // Only an oversized file is logged here; one that cannot be read for another reason is passed
  // over silently.
  if (!bytes) {
    if (too_large)
      ORB_WARN("app_scanner: skip loctable {}: larger than {} bytes", internal::lossy(file),
               internal::kMaxPlistBytes);
    return;
  }
  auto text = plist_bytes_to_json(*bytes, kNameKeys, 2);
  std::optional<json> root;
  if (text) root = bundle_parse_json(*text);
  if (!root) {
    ORB_WARN("app_scanner: failed to parse loctable {}", internal::lossy(file));
    return;
  }
  if (!root->is_object()) return;
  for (const auto& [lang, value] : root->items()) {
    // LocProvenance is a key beside the languages and not a language, so it must not become a tag.
    if (lang == "LocProvenance" || !value.is_object()) continue;
    NameTable table;
    for (std::string_view key : kNameKeys) {
      const auto it = value.find(key);
      // Missing, non-text and empty values are left out, so a language with nothing usable gets no
      // table.
      if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        table.emplace(std::string(key), it->get<std::string>());
      }
    }
    // Tags are stored in dash form, so zh_CN here and a zh-CN.lproj folder meet under one key.
    if (!table.empty()) tables.insert_or_assign(normalize_lang_tag(lang), std::move(table));
  }
}

void read_language_folders(const std::filesystem::path& resources, NameTables& tables) {
  // A folder that cannot be opened ends the work without an error, and the bundle keeps the names
  // found so far.
  std::error_code ec;
  std::filesystem::directory_iterator it(resources, ec);
  if (ec) return;
  while (auto entry = next_dir_entry(it)) {
    const std::string name = entry->path().filename().native();
    if (!orblib::utf8::is_valid(name) || !bundle_is_dir(entry->path())) continue;
    // A view into name, which lives for this one pass; normalize_lang_tag copies the text before
    // it is stored.
    std::string_view lang = name;
    // Folders without the suffix are ignored. The loop below strips it repeatedly, so
    // de.lproj.lproj also gives de.
    if (!lang.ends_with(".lproj")) continue;
    while (lang.ends_with(".lproj")) lang.remove_suffix(6);
    const auto strings = entry->path() / "InfoPlist.strings";
    if (!bundle_is_regular(strings)) continue;
    auto table = read_strings_file(strings);
    // One unreadable language is logged and skipped, so it does not cost the bundle its other
    // names.
    if (!table) {
      ORB_ERROR("Failed to parse {}: {}", internal::lossy(strings), table.error().message());
      continue;
    }
    // Replaces the language's whole table and does not merge key by key. If the loctable gave de
    // both names and this file holds only CFBundleName, the display name from the loctable is
    // gone.
    if (!table->empty()) tables.insert_or_assign(normalize_lang_tag(lang), std::move(*table));
  }
}

}  // namespace

// The first eight entries are matched by index with the field pointers in from_json, so both lists
// must change together. The last two are looked up by name there.
const std::vector<std::string_view> kParsedPlistKeys{
    "CFBundleName",    "CFBundleIdentifier", "CFBundleDisplayName", "CFBundleShortVersionString",
    "CFBundleVersion", "CFBundleExecutable", "CFBundleIconFile",    "CFBundleIconName",
    "LSUIElement",     "LSBackgroundOnly"};

// A missing key leaves its field empty, and the caller decides which ones are required. A text key
// of another type fails the whole plist.
orblib::Result<ParsedPlist> ParsedPlist::from_json(std::string_view text) {
  auto root = orbgui::json_record::parse(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) {
    return orblib::make_error("invalid type: {}, expected struct ParsedPlist",
                              orbgui::json_record::describe(*root));
  }
  ParsedPlist p;
  std::string* const texts[] = {&p.CFBundleName,        &p.CFBundleIdentifier,
                                &p.CFBundleDisplayName, &p.CFBundleShortVersionString,
                                &p.CFBundleVersion,     &p.CFBundleExecutable,
                                &p.CFBundleIconFile,    &p.CFBundleIconName};
  // Runs over the eight text fields only and so stops before the two LS keys, which need not be
  // strings.
  for (size_t i = 0; i < std::size(texts); ++i) {
    const auto it = root->find(kParsedPlistKeys[i]);
    if (it == root->end()) continue;
    if (!it->is_string()) {
      return orblib::make_error("invalid type: {}, expected a string",
                                orbgui::json_record::describe(*it));
    }
    *texts[i] = it->get<std::string>();
  }
  // Kept as raw JSON because the flag may be a boolean, a number or a string; plist_truthy
  // interprets it later. A null pointer means the key was absent.
  if (const auto it = root->find("LSUIElement"); it != root->end())
    p.LSUIElement = std::make_shared<const json>(*it);
  if (const auto it = root->find("LSBackgroundOnly"); it != root->end())
    p.LSBackgroundOnly = std::make_shared<const json>(*it);
  return p;
}

// Among numbers only the integer 1 counts, so 2, -1 and 1.0 are false. Strings are trimmed and
// compared without case, so " YES " is true. Null, arrays and objects are false.
bool plist_truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 1;
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // Only s is lowered, so w must be given in lower case. The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    auto ieq = [&](std::string_view w) {
      if (s.size() != w.size()) return false;
      for (size_t i = 0; i < s.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
      }
      return true;
    };
    return s == "1" || ieq("true") || ieq("yes");
  }
  return false;
}

// Changes the separator and nothing else: zh_Hant_TW becomes zh-Hant-TW, and letter case stays as
// it was.
std::string normalize_lang_tag(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

LocalizedNames merge_localized_names(std::string_view base, const NameTables& tables,
                                     const std::vector<std::string_view>& keys,
                                     const std::optional<std::string>& system_lang) {
  LocalizedNames out{std::string(base), {}};
  for (const auto& [tag, table] : tables) {
    if (!internal::lang_kept(tag, system_lang)) continue;
    // The first key with a non-empty value wins and ends the search. With an empty display name
    // and CFBundleName Rechner, Rechner is stored; with neither, the language gets no entry.
    for (std::string_view key : keys) {
      const auto it = table.find(key);
      if (it != table.end() && !it->second.empty()) {
        out.by_lang.insert_or_assign(tag, it->second);
        break;
      }
    }
  }
  return out;
}

std::filesystem::path icon_file_with_icns_ext(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out.replace_extension("icns");
  return out;
}

orblib::Result<NameTable> read_strings_file(const std::filesystem::path& path) {
  bool too_large = false;
  auto bytes = internal::read_capped(path, internal::kMaxPlistBytes, &too_large);
  if (!bytes) {
    // The warning names the limit; the error is returned as well, so the caller treats an
    // oversized file like any other failed read.
    if (too_large) {
      ORB_WARN("app_scanner: skip strings file {}: larger than {} bytes", internal::lossy(path),
               internal::kMaxPlistBytes);
    }
    return orblib::make_error("Failed to read {}: {}", internal::lossy(path),
                              bytes.error().message());
  }
  // The view is capped at the file's size, so a file shorter than the magic is not read past its
  // end and simply does not match.
  const std::string_view head(reinterpret_cast<const char*>(bytes->data()),
                              std::min<size_t>(bytes->size(), kBinaryPlistMagic.size()));
  if (head != kBinaryPlistMagic) return parse_strings_text(*bytes, internal::lossy(path));

  auto text = plist_bytes_to_json(*bytes, kNameKeys, 1);
  if (!text)
    return orblib::make_error("Failed to parse binary strings plist: {}", text.error().message());
  auto root = orbgui::json_record::parse(*text);
  if (!root)
    return orblib::make_error("Failed to parse binary strings plist: {}", root.error().message());
  if (!root->is_object()) return orblib::make_error("strings plist root is not a dictionary");
  NameTable table;
  for (std::string_view key : kNameKeys) {
    const auto it = root->find(key);
    // Empty values are dropped here, while the text form keeps them. The merge skips empty names,
    // so both lead to the same choice of name.
    if (it != root->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      table.emplace(std::string(key), it->get<std::string>());
    }
  }
  return table;
}

// Checks the folder, tries the cache, then reads Info.plist, gathers the localized names and
// stores the finished record. Each failure returns before the store, so a broken bundle is parsed
// again at the next call.
orblib::Result<ParsedBundle> parse_app_bundle(const std::filesystem::path& path,
                                              const ScanContext& cx) {
  const auto contents = path / "Contents";
  if (!bundle_is_dir(contents)) return orblib::make_error("Contents directory not found");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return orblib::make_error("Failed to read metadata: {}", bundle_os_text(errno));
  }
  // The cache compares this value for equality, so a bundle whose time moved backwards is parsed
  // again too.
  const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000;
  const std::string key = internal::lossy(path);
  ParseCache& cache = parse_cache();
  {
    // The lock covers the lookup and the copy of the record but not the parsing, so a slow bundle
    // does not hold up other threads.
    std::lock_guard lock(cache.mu);
    const auto it = cache.bundles.find(key);
    if (it != cache.bundles.end() && it->second.mtime_ms == mtime_ms) {
      ++cache.bundle_hits;
      return *it->second.bundle;
    }
  }

  const auto info = contents / "Info.plist";
  bool too_large = false;
  auto bytes = internal::read_capped(info, internal::kMaxPlistBytes, &too_large);
  if (!bytes) {
    if (too_large) {
      ORB_WARN("app_scanner: skip bundle {}: Info.plist larger than {} bytes", key,
               internal::kMaxPlistBytes);
    }
    return orblib::make_error("Failed to read plist file {}: {}", internal::lossy(info),
                              bytes.error().message());
  }
  auto text = plist_bytes_to_json(*bytes, kParsedPlistKeys, 1);
  if (!text) return orblib::make_error("Failed to parse plist: {}", text.error().message());
  auto plist = ParsedPlist::from_json(*text);
  if (!plist) return orblib::make_error("Failed to parse plist: {}", plist.error().message());
  // One of the two names is enough, as the base name below takes whichever is set. The identifier
  // has no substitute and is always required.
  if (plist->CFBundleName.empty() && plist->CFBundleDisplayName.empty()) {
    return orblib::make_error("Missing CFBundleName and CFBundleDisplayName in Info.plist of {}",
                              key);
  }
  if (plist->CFBundleIdentifier.empty()) {
    return orblib::make_error("Missing CFBundleIdentifier in Info.plist of {}", key);
  }

  NameTables tables;
  const auto resources = contents / "Resources";
  if (bundle_is_dir(resources)) {
    // The loctable has to be read before the language folders, because the later table wins for
    // the same language. Without a Resources folder the bundle has its base name only.
    if (const auto loc = resources / "InfoPlist.loctable"; bundle_is_regular(loc)) {
      read_loctable(loc, tables);
    }
    read_language_folders(resources, tables);
  }
  const std::string& base =
      plist->CFBundleDisplayName.empty() ? plist->CFBundleName : plist->CFBundleDisplayName;

  ParsedBundle b;
  b.kind = AppKind::Bundle;
  b.path = key;
  b.bundle_id = plist->CFBundleIdentifier;
  b.mtime_ms = mtime_ms;
  b.short_version = plist->CFBundleShortVersionString;
  // A rejected name does not fail the bundle; the matching path just stays empty.
  const bool exe_ok = one_component(plist->CFBundleExecutable);
  const bool icon_ok = one_component(plist->CFBundleIconFile);
  if (exe_ok) b.exec_path = internal::lossy(contents / "MacOS" / plist->CFBundleExecutable);
  if (icon_ok) b.icon_path = internal::lossy(resources / plist->CFBundleIconFile);
  b.display_names = merge_localized_names(base, tables, kMergeKeys, cx.system_lang);
  // Each pointer is tested before it is read, because an absent key leaves it null. Either flag
  // alone hides the bundle.
  b.hidden = (plist->LSUIElement && plist_truthy(*plist->LSUIElement)) ||
             (plist->LSBackgroundOnly && plist_truthy(*plist->LSBackgroundOnly));
  // A bundle may name its icon through CFBundleIconName alone; has_icon is then true while
  // icon_path is empty.
  b.has_icon = icon_ok || !plist->CFBundleIconName.empty();
  {
    std::lock_guard lock(cache.mu);
    // Two threads may have parsed the same bundle meanwhile; the later one overwrites the slot.
    // The cache holds its own constant copy, so changes a caller makes to the returned record do
    // not reach it.
    cache.bundles.insert_or_assign(
        key, ParseCache::BundleSlot{mtime_ms, std::make_shared<const ParsedBundle>(b)});
  }
  return b;
}

}  // namespace tarnoli::system_apps::app_scanner
