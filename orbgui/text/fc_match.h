// The match of an installed font for a weight, width and slant, for the language of a script
// and optionally for a family: fontconfig's sort of every font by closeness to the request,
// kept to the family when one is given (the language then only orders), else to the fonts
// whose language set has the language; the walk then keeps the one whose weight is closest.
// Answers are memoised per request: a sort costs about a millisecond, and named families ask
// on every shaping call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "orbgui/text/font_db/fc_env.h"

namespace orbgui {

// The language tag sent for a script (ICU script code): the table by script; for Han the
// run's language chooses "zh-HK", "zh-TW", "ja", "ko" or "zh-Hans"; others "en".
std::string_view language_tag_for_script(uint8_t script, std::string_view run_language);
// Fontconfig's form of a tag: lower case; "zh-Hans" → "zh-cn", "zh-Hant" and "zh-tw" →
// "zh-tw", "zh-hk" stays.
std::string fc_language(std::string_view tag);
// The weight trait of a CSS weight (−1.0 .. 1.0) and the width trait of a stretch 0..8.
double weight_trait(double css_weight);
double width_trait(uint8_t stretch);

class FcMatcher {
 public:
  explicit FcMatcher(FcSetup setup) : setup_(std::move(setup)) {}

  struct Found {
    std::string path;
    std::string postscript_name;  // empty when the font has none
  };
  // `stretch` 0..8 (4 normal), `style` 0 normal, 1 italic, 2 oblique (sent as normal).
  std::optional<Found> match(std::optional<std::string_view> family, std::string_view tag,
                             uint16_t weight, uint8_t stretch, uint8_t style);

  // How many fontconfig sorts ran (memoised answers run none).
  uint64_t sort_count() const { return sorts_; }

 private:
  using Key = std::tuple<std::string, bool, std::string, uint16_t, uint8_t, uint8_t>;
  std::optional<Found> sort_and_pick(std::optional<std::string_view> family,
                                     const std::string& fc_lang, uint16_t weight, uint8_t stretch,
                                     uint8_t style);
  FcSetup setup_;
  FcConfigPtr config_;
  bool loaded_ = false;
  std::map<Key, std::optional<Found>> memo_;
  uint64_t sorts_ = 0;
};

}  // namespace orbgui
