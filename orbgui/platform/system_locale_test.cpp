#include "orbgui/platform/system_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orbgui {
namespace {

TEST(LocaleTag, PosixNamesBecomeTagsAndNonLocalesGiveNone) {
  const struct {
    std::string name;
    std::optional<std::string> tag;
  } cases[] = {
      {"fr_CA.UTF-8", "fr-CA"},
      {"de_DE@euro", "de-DE"},  // a modifier that names no part of a tag
      {"de_DE.ISO-8859-15@euro", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},  // script modifiers become the script
      {"ca_ES.UTF-8@valencia", "ca-ES-valencia"},
      {"zh_Hant_TW", "zh-Hant-TW"},
      {"en", "en"},
      {"EN_us", "en-US"},    // case is normalised
      {"es_419", "es-419"},  // a numeric region
      {"pt-BR", "pt-BR"},    // already a tag
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},  // too short for a language
      {"english_US", std::nullopt},
      {"fr_CAN", std::nullopt},  // a region of three letters
      {"fr_CA_x_y", std::nullopt},
      {"fr_\xc3\x28", std::nullopt},      // invalid UTF-8
      {"\xe4\xb8\xad_CN", std::nullopt},  // not ASCII
      {std::string(10 * 1024, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locale_tag_from_posix(c.name), c.tag) << c.name.substr(0, 40);
  }
}

TEST(SystemLocale, TheFirstSetVariableDecidesInTheOrderOfTheCLibrary) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::string want;
  } cases[] = {
      {{}, "en-US"},
      {{{"LANG", "fr_CA.UTF-8"}}, "fr-CA"},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "de_DE"}}, "de-DE"},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "de_DE"}, {"LC_ALL", "it_IT"}}, "it-IT"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", "pt_BR:pt:en"}}, "pt-BR"},       // its first entry
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ":es"}}, "es"},                  // empty entries skipped
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ""}, {"LC_ALL", ""}}, "fr-FR"},  // empty is unset
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{{"LC_ALL", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", std::string(10 * 1024, 'x')}}, "en-US"},
      {{{"LANG", "\xff\xfe"}}, "en-US"},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(system_locale_from(getenv), c.want);
  }
}

}  // namespace
}  // namespace orbgui
