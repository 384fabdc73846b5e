// The user's locale as a BCP 47 tag, from the POSIX locale variables: the first set of
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG. "C", "POSIX", an empty value or
// one that does not parse gives "en-US".
//
//   locale_tag_from_posix("fr_CA.UTF-8")   // "fr-CA"
//   locale_tag_from_posix("sr_RS@latin")   // "sr-Latn-RS"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orbgui {

inline constexpr std::string_view kDefaultLocale = "en-US";

// One POSIX locale name (language[_territory][.codeset][@modifier]) as a tag, or none when
// it is "C", "POSIX" or does not parse.
std::optional<std::string> locale_tag_from_posix(std::string_view name);

// The tag chosen from the variables as `getenv` reports them.
std::string system_locale_from(const std::function<const char*(const char*)>& getenv);

// The tag for this process's environment.
std::string system_locale();

}  // namespace orbgui
