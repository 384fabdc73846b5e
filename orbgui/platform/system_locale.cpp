#include "orbgui/platform/system_locale.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace orbgui {

namespace {

// Longer than any real locale name; a longer value is not one.
constexpr size_t kMaxLocaleName = 64;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// glibc's script and variant modifiers; the others (euro, ...) name no part of a tag.
struct Modifier {
  std::string_view name;
  std::string_view script;
  std::string_view variant;
};
constexpr std::array<Modifier, 4> kModifiers{{
    {"latin", "Latn", {}},
    {"cyrillic", "Cyrl", {}},
    {"devanagari", "Deva", {}},
    {"valencia", {}, "valencia"},
}};

}  // namespace

std::optional<std::string> locale_tag_from_posix(std::string_view name) {
  if (name.empty() || name.size() > kMaxLocaleName) return std::nullopt;
  if (name == "C" || name == "POSIX" || name.starts_with("C.")) return std::nullopt;

  std::string_view modifier;
  if (const size_t at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);

  std::array<std::string_view, 3> parts;
  size_t n = 0;
  while (true) {
    const size_t sep = name.find_first_of("_-");
    if (n == parts.size()) return std::nullopt;
    parts[n++] = name.substr(0, sep);
    if (sep == std::string_view::npos) break;
    name = name.substr(sep + 1);
  }

  const std::string_view language = parts[0];
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_alpha)) {
    return std::nullopt;
  }
  std::string_view script;
  std::string_view region;
  for (size_t i = 1; i < n; ++i) {
    const std::string_view p = parts[i];
    if (p.size() == 4 && all_of(p, is_alpha) && script.empty() && region.empty()) {
      script = p;
    } else if (((p.size() == 2 && all_of(p, is_alpha)) || (p.size() == 3 && all_of(p, is_digit))) &&
               region.empty()) {
      region = p;
    } else {
      return std::nullopt;
    }
  }
  std::string_view variant;
  for (const Modifier& m : kModifiers) {
    if (m.name != modifier) continue;
    if (script.empty()) script = m.script;
    variant = m.variant;
  }

  std::string tag;
  for (char c : language) tag += lower(c);
  if (!script.empty()) {
    tag += '-';
    tag += upper(script[0]);
    for (char c : script.substr(1)) tag += lower(c);
  }
  if (!region.empty()) {
    tag += '-';
    for (char c : region) tag += upper(c);
  }
  if (!variant.empty()) {
    tag += '-';
    tag += variant;
  }
  return tag;
}

std::string system_locale_from(const std::function<const char*(const char*)>& getenv) {
  // An empty variable counts as unset, as for the C library.
  std::string_view chosen;
  if (const char* v = getenv("LANGUAGE"); v != nullptr) {
    std::string_view list(v);
    while (!list.empty() && chosen.empty()) {
      const size_t colon = list.find(':');
      chosen = list.substr(0, colon);
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!chosen.empty()) break;
    if (const char* v = getenv(var); v != nullptr) chosen = v;
  }
  if (auto tag = locale_tag_from_posix(chosen)) return std::move(*tag);
  return std::string(kDefaultLocale);
}

std::string system_locale() {
  return system_locale_from([](const char* name) { return std::getenv(name); });
}

}  // namespace orbgui
