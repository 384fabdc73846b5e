// The families tried, in order, for a character the requested face lacks: the script's own
// families, then a common list, then the CJK list for the locale. The lists are data of ours
// (fallback_families_data.cpp), for the fonts a Linux desktop has.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orbgui {

// Script class of a cluster: the emoji class, the class of an empty text, else the ICU
// script code of the first character.
inline constexpr uint8_t kScriptEmoji = 252;
inline constexpr uint8_t kScriptEmpty = 254;

// 252 when any character lies in an emoji-presentation range, 254 for an empty text, else
// the script of the first character.
uint8_t detect_emoji_or_script(std::string_view text);
// Both the emoji class, or neither and equal.
inline bool scripts_compatible(uint8_t a, uint8_t b) {
  return (a == kScriptEmoji) == (b == kScriptEmoji) && (a == kScriptEmoji || a == b);
}
bool in_emoji_presentation_range(uint32_t c);

// The CJK variant of a language tag: 0 ja, 1 ko, 2 zh-HK, 3 zh-TW, 4 others.
uint8_t han_family_for_lang(std::string_view tag);

// The lists as data, replaceable as a whole (tests empty them).
struct FallbackFamilyTable {
  struct ScriptLists {
    uint8_t script;  // ICU script code
    std::vector<std::string_view> sans;
    std::vector<std::string_view> serif;
  };
  std::vector<ScriptLists> scripts;
  std::vector<std::string_view> common;
  // Per variant 0..4: the sans and the serif family.
  std::vector<std::string_view> cjk_sans;
  std::vector<std::string_view> cjk_serif;
  // After the five variants.
  std::vector<std::string_view> cjk_tail;

  static const FallbackFamilyTable& linux_default();
  static const FallbackFamilyTable& empty();
};

// Appends the sans (or serif) lists for a script class and a language tag.
void fallback_families_sans(const FallbackFamilyTable& t, uint8_t script, std::string_view tag,
                            std::vector<std::string_view>& out);
void fallback_families_serif(const FallbackFamilyTable& t, uint8_t script, std::string_view tag,
                             std::vector<std::string_view>& out);
// The CJK list of a variant: its family, the others in the order 4, 3, 2, 0, 1, the tail.
void cjk_families(const FallbackFamilyTable& t, uint8_t variant, bool serif,
                  std::vector<std::string_view>& out);

}  // namespace orbgui
