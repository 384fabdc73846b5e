// The environment, the user's languages and the scan context built from them.
#include <unistd.h>

#include <cstdlib>

#include "orbgui/platform/system_locale.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

extern char** environ;

namespace tarnoli::system_apps::app_scanner {
namespace {

// Tests ASCII letters by hand, so the result does not depend on the C locale; an empty string is
// no match.
bool env_alpha(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return !s.empty();
}

// Scripts that glibc writes as modifiers, for tags given in place of locale names.
std::string_view env_script_modifier(std::string_view script) {
  if (script == "Latn") return "latin";
  if (script == "Cyrl") return "cyrillic";
  if (script == "Deva") return "devanagari";
  return {};
}

}  // namespace

AppEnv AppEnv::from_process() {
  AppEnv e;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) e.env.emplace_back(*p);
  return e;
}

// The "=" must follow the name directly, so "PATH" does not match "PATHS=x". The first entry of
// that name decides, and an empty value counts as unset.
std::optional<std::string> AppEnv::get(std::string_view name) const {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::string value = entry.substr(name.size() + 1);
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// Removes every entry with one of the names, including those with an empty value, which get would
// report as unset. The remaining entries keep their order.
std::vector<std::string> AppEnv::without(std::initializer_list<std::string_view> names) const {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    bool drop = false;
    for (std::string_view n : names) {
      if (entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=') drop = true;
    }
    if (!drop) out.push_back(entry);
  }
  return out;
}

// Cuts the name from the back: "sr_RS.UTF-8@latin" loses "@latin" as the modifier, then ".UTF-8",
// and "sr_RS" splits into language and country. "C", "POSIX" and anything malformed give none,
// which means no preference.
std::optional<PosixLocale> PosixLocale::parse(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "C" || name == "POSIX" || name.starts_with("C."))
    return std::nullopt;
  PosixLocale loc;
  // The modifier has to be cut before the encoding, since it stands after it and would otherwise
  // be lost with it.
  if (const size_t at = name.find('@'); at != std::string_view::npos) {
    loc.modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  const size_t sep = name.find_first_of("_-");
  const std::string_view lang = name.substr(0, sep);
  if (lang.size() < 2 || lang.size() > 3 || !env_alpha(lang)) return std::nullopt;
  loc.lang = lang;
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
  // Takes the remaining parts in turn, separated by "_" or "-": "sr-Latn-RS" gives the modifier
  // "latin" and the country "RS", while "zh-Hans-CN" gives only the country.
  while (!rest.empty()) {
    const size_t next = rest.find_first_of("_-");
    const std::string_view part = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (part.size() == 4 && env_alpha(part)) {
      // A script of a tag: glibc names a few as modifiers; the others select nothing.
      if (loc.modifier.empty()) loc.modifier = env_script_modifier(part);
    } else if (loc.country.empty() && (part.size() == 2 || part.size() == 3)) {
      // One part of two or three characters is accepted as the country; a second one, as in
      // "en_US_GB", refuses the whole name.
      loc.country = part;
    } else {
      return std::nullopt;
    }
  }
  return loc;
}

// From the most exact name to the least: for sr_RS@latin these are "sr_RS@latin", "sr_RS",
// "sr@latin" and "sr". Callers take the first that has a match, so the order matters.
std::vector<std::string> PosixLocale::candidates() const {
  std::vector<std::string> out;
  if (!country.empty() && !modifier.empty()) out.push_back(lang + "_" + country + "@" + modifier);
  if (!country.empty()) out.push_back(lang + "_" + country);
  if (!modifier.empty()) out.push_back(lang + "@" + modifier);
  out.push_back(lang);
  return out;
}

// LANGUAGE is a ":" list and goes before the locale variables; its first element that is not empty
// wins, so ":de:en" gives "de". The others are asked in their usual order of precedence.
std::optional<std::string> preferred_locale_name(const AppEnv& env) {
  if (auto list = env.get("LANGUAGE")) {
    std::string_view l = *list;
    while (!l.empty()) {
      const size_t colon = l.find(':');
      const std::string_view first = l.substr(0, colon);
      if (!first.empty()) return std::string(first);
      l = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env.get(var)) return v;
  }
  return std::nullopt;
}

std::optional<orbgui::LangTag> system_language_from(const AppEnv& env) {
  const auto name = preferred_locale_name(env);
  if (!name) return std::nullopt;
  const auto tag = orbgui::locale_tag_from_posix(*name);
  if (!tag) return std::nullopt;
  return orbgui::LangTag::parse(*tag);
}

// The environment is read once, at the first call; later changes to the variables are not seen.
// The object is never destroyed, so calls during program exit still work.
std::optional<orbgui::LangTag> system_language() {
  // Computed under the one-time initialisation of a function-local static.
  static const std::optional<orbgui::LangTag>* const lang =
      new std::optional<orbgui::LangTag>(system_language_from(AppEnv::from_process()));
  return *lang;
}

namespace {

// Shared by both factories, which differ in where the language comes from: derived from the given
// environment, or the value kept for the whole process.
ScanContext scan_context_with(const AppEnv& env, const std::optional<orbgui::LangTag>& lang) {
  ScanContext cx;
  if (lang) {
    const std::string& l = lang->language();
    // Keeps only the primary part, so "zh-Hans" becomes "zh", the form that lang_kept compares
    // with.
    cx.system_lang = l.substr(0, l.find('-'));
  }
  if (auto name = preferred_locale_name(env)) {
    cx.preferred = PosixLocale::parse(*name);
    if (auto tag = orbgui::locale_tag_from_posix(*name)) cx.preferred_tag = *tag;
    // The parsed locale is of use only with a tag to store its name under, so without a tag it is
    // dropped; desktop_names relies on this.
    if (cx.preferred_tag.empty()) cx.preferred.reset();
  }
  if (auto desktops = env.get("XDG_CURRENT_DESKTOP")) {
    std::string_view d = *desktops;
    while (!d.empty()) {
      const size_t colon = d.find(':');
      // Empty elements are skipped: "ubuntu::GNOME" gives "ubuntu" and "GNOME".
      if (colon != 0) cx.desktops.emplace_back(d.substr(0, colon));
      d = colon == std::string_view::npos ? std::string_view() : d.substr(colon + 1);
    }
  }
  cx.path = env.get("PATH").value_or("");
  return cx;
}

}  // namespace

ScanContext ScanContext::from_env(const AppEnv& env) {
  return scan_context_with(env, system_language_from(env));
}

ScanContext ScanContext::from_process() {
  return scan_context_with(AppEnv::from_process(), system_language());
}

}  // namespace tarnoli::system_apps::app_scanner
