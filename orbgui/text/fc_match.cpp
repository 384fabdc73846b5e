#include "orbgui/text/fc_match.h"

#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace orbgui {

namespace {

struct ScriptTag {
  UScriptCode script;
  std::string_view tag;
};

constexpr ScriptTag kScriptTags[] = {
    {USCRIPT_ARABIC, "ar"},       {USCRIPT_ARMENIAN, "hy"},
    {USCRIPT_BENGALI, "bn"},      {USCRIPT_BOPOMOFO, "zh-Hant"},
    {USCRIPT_BUGINESE, "bug"},    {USCRIPT_CANADIAN_ABORIGINAL, "iu"},
    {USCRIPT_CHEROKEE, "chr"},    {USCRIPT_COPTIC, "cop"},
    {USCRIPT_CYRILLIC, "ru"},     {USCRIPT_DEVANAGARI, "hi"},
    {USCRIPT_ETHIOPIC, "am"},     {USCRIPT_GEORGIAN, "ka"},
    {USCRIPT_GREEK, "el"},        {USCRIPT_GUJARATI, "gu"},
    {USCRIPT_GURMUKHI, "pa"},     {USCRIPT_HEBREW, "he"},
    {USCRIPT_HIRAGANA, "ja"},     {USCRIPT_KATAKANA, "ja"},
    {USCRIPT_KHMER, "km"},        {USCRIPT_KANNADA, "kn"},
    {USCRIPT_LAO, "lo"},          {USCRIPT_LIMBU, "new"},
    {USCRIPT_MALAYALAM, "ml"},    {USCRIPT_MONGOLIAN, "mn"},
    {USCRIPT_MYANMAR, "my"},      {USCRIPT_ORIYA, "or"},
    {USCRIPT_SINHALA, "si"},      {USCRIPT_TAI_LE, "khb"},
    {USCRIPT_NEW_TAI_LUE, "blt"}, {USCRIPT_TAMIL, "ta"},
    {USCRIPT_TELUGU, "te"},       {USCRIPT_THAI, "th"},
    {USCRIPT_TIBETAN, "bo"},      {USCRIPT_VAI, "vai"},
    {USCRIPT_YI, "ii"},
};

// CSS weight → weight trait, between the points linearly.
constexpr double kWeightPoints[][2] = {{100, -1.0}, {200, -0.6}, {300, -0.4},
                                       {400, 0.0},  {500, 0.2},  {600, 0.3},
                                       {700, 0.4},  {800, 0.6},  {900, 0.8}};

// Fontconfig's width for a stretch 0..8.
constexpr int kFcWidths[] = {
    FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
    FC_WIDTH_SEMICONDENSED,  FC_WIDTH_NORMAL,         FC_WIDTH_SEMIEXPANDED,
    FC_WIDTH_EXPANDED,       FC_WIDTH_EXTRAEXPANDED,  FC_WIDTH_ULTRAEXPANDED};

std::string_view primary_subtag(std::string_view tag) {
  return tag.substr(0, tag.find('-'));
}

}  // namespace

std::string_view language_tag_for_script(uint8_t script, std::string_view run_language) {
  if (script == USCRIPT_HAN) {
    if (run_language == "zh-HK") return "zh-HK";
    if (run_language == "zh-TW") return "zh-TW";
    const auto primary = primary_subtag(run_language);
    if (primary == "ja") return "ja";
    if (primary == "ko") return "ko";
    return "zh-Hans";
  }
  for (const auto& st : kScriptTags) {
    if (st.script == script) return st.tag;
  }
  return "en";
}

std::string fc_language(std::string_view tag) {
  std::string t(tag);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "zh-hans") return "zh-cn";
  if (t == "zh-hant") return "zh-tw";
  return t;
}

double weight_trait(double w) {
  double t;
  if (std::isnan(w) || w <= 100) {
    t = -1.0;
  } else if (w > 900) {
    t = 0.8 + (1.0 - 0.8) * (w - 900) / 225;
  } else {
    t = 0.8;
    for (size_t i = 1; i < std::size(kWeightPoints); ++i) {
      if (w <= kWeightPoints[i][0]) {
        const double* a = kWeightPoints[i - 1];
        const double* b = kWeightPoints[i];
        t = a[1] + (b[1] - a[1]) * (w - a[0]) / (b[0] - a[0]);
        break;
      }
    }
  }
  return std::clamp(t, -1.0, 1.0);
}

double width_trait(uint8_t stretch) {
  return std::clamp((static_cast<double>(stretch) - 4) * 0.25, -1.0, 1.0);
}

std::optional<FcMatcher::Found> FcMatcher::match(std::optional<std::string_view> family,
                                                 std::string_view tag, uint16_t weight,
                                                 uint8_t stretch, uint8_t style) {
  const std::string lang = fc_language(tag);
  Key key{family ? std::string(*family) : std::string(), family.has_value(), lang, weight, stretch,
          style == 1 ? uint8_t{1} : uint8_t{0}};
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  auto found = sort_and_pick(family, lang, weight, stretch, style);
  memo_.emplace(std::move(key), found);
  return found;
}

std::optional<FcMatcher::Found> FcMatcher::sort_and_pick(std::optional<std::string_view> family,
                                                         const std::string& lang, uint16_t weight,
                                                         uint8_t stretch, uint8_t style) {
  if (!loaded_) {
    loaded_ = true;
    config_ = load_fc_config(setup_);
  }
  if (!config_) return std::nullopt;
  ++sorts_;
  FcPattern* pat = FcPatternCreate();
  const std::string fam = family ? std::string(*family) : std::string();
  if (family) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
  FcLangSet* ls = FcLangSetCreate();
  FcLangSetAdd(ls, reinterpret_cast<const FcChar8*>(lang.c_str()));
  FcPatternAddLangSet(pat, FC_LANG, ls);  // copies the set
  FcLangSetDestroy(ls);
  FcPatternAddDouble(pat, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
  FcPatternAddInteger(pat, FC_WIDTH, kFcWidths[std::min<uint8_t>(stretch, 8)]);
  if (style == 1) FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ITALIC);
  FcConfigSubstitute(config_.get(), pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(config_.get(), pat, FcFalse, nullptr, &result);

  const double want = weight_trait(weight);
  std::optional<Found> best;
  double best_dist = 0;
  if (set != nullptr) {
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* f = set->fonts[i];
      if (family) {
        // The family is mandatory: only fonts of that family, in the sort's order.
        bool of_family = false;
        FcChar8* name = nullptr;
        for (int k = 0; FcPatternGetString(f, FC_FAMILY, k, &name) == FcResultMatch; ++k) {
          if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(fam.c_str())) == 0) {
            of_family = true;
            break;
          }
        }
        if (!of_family) continue;
      } else {
        FcLangSet* has = nullptr;
        if (FcPatternGetLangSet(f, FC_LANG, 0, &has) != FcResultMatch ||
            FcLangSetHasLang(has, reinterpret_cast<const FcChar8*>(lang.c_str())) ==
                FcLangDifferentLang) {
          continue;
        }
      }
      FcChar8* file = nullptr;
      if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
      FcChar8* ps = nullptr;
      Found cand{reinterpret_cast<const char*>(file),
                 FcPatternGetString(f, FC_POSTSCRIPT_NAME, 0, &ps) == FcResultMatch
                     ? std::string(reinterpret_cast<const char*>(ps))
                     : std::string()};
      double fc_weight = 0;
      if (FcPatternGetDouble(f, FC_WEIGHT, 0, &fc_weight) != FcResultMatch) {
        int w = 0;
        if (FcPatternGetInteger(f, FC_WEIGHT, 0, &w) != FcResultMatch) {
          // No readable weight ends the walk with this font.
          best = std::move(cand);
          break;
        }
        fc_weight = w;
      }
      const double dist = std::abs(weight_trait(FcWeightToOpenTypeDouble(fc_weight)) - want);
      if (!best || dist < best_dist) {
        best = std::move(cand);
        best_dist = dist;
      }
    }
    FcFontSetDestroy(set);
  }
  FcPatternDestroy(pat);
  return best;
}

}  // namespace orbgui
