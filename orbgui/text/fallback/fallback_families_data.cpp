// The fallback family lists for Linux: per script its Noto family (sans, serif), then DejaVu
// where it covers the script; the common list; the CJK families by variant (ja, ko, zh-HK,
// zh-TW, others) and the CJK faces of older installations. Families that are not installed
// are simply not found.
#include <unicode/uscript.h>

#include "orbgui/text/fallback/fallback_families.h"

namespace orbgui {

const FallbackFamilyTable& FallbackFamilyTable::linux_default() {
  static const auto* t = new FallbackFamilyTable{
      .scripts =
          {
              {USCRIPT_ADLAM, {"Noto Sans Adlam"}, {"Noto Sans Adlam"}},
              {USCRIPT_ARABIC,
               {"Noto Sans Arabic", "DejaVu Sans"},
               {"Noto Naskh Arabic", "DejaVu Sans"}},
              {USCRIPT_ARMENIAN,
               {"Noto Sans Armenian", "DejaVu Sans"},
               {"Noto Serif Armenian", "DejaVu Serif"}},
              {USCRIPT_BENGALI, {"Noto Sans Bengali"}, {"Noto Serif Bengali"}},
              {USCRIPT_BUHID, {"Noto Sans Buhid"}, {"Noto Sans Buhid"}},
              {USCRIPT_CHAKMA, {"Noto Sans Chakma"}, {"Noto Sans Chakma"}},
              {USCRIPT_CANADIAN_ABORIGINAL,
               {"Noto Sans Canadian Aboriginal", "DejaVu Sans"},
               {"Noto Sans Canadian Aboriginal", "DejaVu Sans"}},
              {USCRIPT_DEVANAGARI, {"Noto Sans Devanagari"}, {"Noto Serif Devanagari"}},
              {USCRIPT_ETHIOPIC, {"Noto Sans Ethiopic"}, {"Noto Serif Ethiopic"}},
              {USCRIPT_GOTHIC, {"Noto Sans Gothic"}, {"Noto Sans Gothic"}},
              {USCRIPT_GRANTHA, {"Noto Sans Grantha"}, {"Noto Serif Grantha"}},
              {USCRIPT_GUJARATI, {"Noto Sans Gujarati"}, {"Noto Serif Gujarati"}},
              {USCRIPT_GURMUKHI, {"Noto Sans Gurmukhi"}, {"Noto Serif Gurmukhi"}},
              {USCRIPT_HANUNOO, {"Noto Sans Hanunoo"}, {"Noto Sans Hanunoo"}},
              {USCRIPT_HEBREW,
               {"Noto Sans Hebrew", "DejaVu Sans"},
               {"Noto Serif Hebrew", "DejaVu Sans"}},
              {USCRIPT_JAVANESE, {"Noto Sans Javanese"}, {"Noto Sans Javanese"}},
              {USCRIPT_KHMER, {"Noto Sans Khmer"}, {"Noto Serif Khmer"}},
              {USCRIPT_KANNADA, {"Noto Sans Kannada"}, {"Noto Serif Kannada"}},
              {USCRIPT_LANNA, {"Noto Sans Tai Tham"}, {"Noto Sans Tai Tham"}},
              {USCRIPT_LAO, {"Noto Sans Lao", "DejaVu Sans"}, {"Noto Serif Lao", "DejaVu Sans"}},
              {USCRIPT_MALAYALAM, {"Noto Sans Malayalam"}, {"Noto Serif Malayalam"}},
              {USCRIPT_MONGOLIAN, {"Noto Sans Mongolian"}, {"Noto Sans Mongolian"}},
              {USCRIPT_MYANMAR, {"Noto Sans Myanmar"}, {"Noto Serif Myanmar"}},
              {USCRIPT_ORIYA, {"Noto Sans Oriya"}, {"Noto Serif Oriya"}},
              {USCRIPT_SINHALA, {"Noto Sans Sinhala"}, {"Noto Serif Sinhala"}},
              {USCRIPT_SYRIAC, {"Noto Sans Syriac"}, {"Noto Sans Syriac"}},
              {USCRIPT_TAGBANWA, {"Noto Sans Tagbanwa"}, {"Noto Sans Tagbanwa"}},
              {USCRIPT_TAI_LE, {"Noto Sans Tai Le"}, {"Noto Sans Tai Le"}},
              {USCRIPT_TAMIL, {"Noto Sans Tamil"}, {"Noto Serif Tamil"}},
              {USCRIPT_TAI_VIET, {"Noto Sans Tai Viet"}, {"Noto Sans Tai Viet"}},
              {USCRIPT_TELUGU, {"Noto Sans Telugu"}, {"Noto Serif Telugu"}},
              {USCRIPT_TIFINAGH,
               {"Noto Sans Tifinagh", "DejaVu Sans"},
               {"Noto Sans Tifinagh", "DejaVu Sans"}},
              {USCRIPT_TAGALOG, {"Noto Sans Tagalog"}, {"Noto Sans Tagalog"}},
              {USCRIPT_THAANA, {"Noto Sans Thaana"}, {"Noto Sans Thaana"}},
              {USCRIPT_THAI, {"Noto Sans Thai"}, {"Noto Serif Thai"}},
              {USCRIPT_TIBETAN, {"Noto Sans Tibetan"}, {"Noto Serif Tibetan"}},
              {USCRIPT_VAI, {"Noto Sans Vai"}, {"Noto Sans Vai"}},
              {USCRIPT_YI,
               {"Noto Sans Yi", "Noto Sans CJK SC"},
               {"Noto Sans Yi", "Noto Serif CJK SC"}},
          },
      .common = {"DejaVu Sans", "DejaVu Sans Mono", "Noto Color Emoji", "Noto Sans", "FreeSans"},
      .cjk_sans = {"Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Sans CJK HK", "Noto Sans CJK TC",
                   "Noto Sans CJK SC"},
      .cjk_serif = {"Noto Serif CJK JP", "Noto Serif CJK KR", "Noto Serif CJK HK",
                    "Noto Serif CJK TC", "Noto Serif CJK SC"},
      .cjk_tail = {"WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"},
  };
  return *t;
}

}  // namespace orbgui
