#include "orbgui/text/font_db/fc_env.h"

namespace orbgui {

FcConfigPtr load_fc_config(const FcSetup& setup) {
  if (!setup.config_file) return FcConfigPtr(FcInitLoadConfigAndFonts());
  FcConfigPtr config(FcConfigCreate());
  if (!config) return nullptr;
  const auto* file = reinterpret_cast<const FcChar8*>(setup.config_file->c_str());
  if (!FcConfigParseAndLoad(config.get(), file, FcTrue)) return nullptr;
  if (!FcConfigBuildFonts(config.get())) return nullptr;
  return config;
}

std::vector<std::string> fc_list_files(FcConfig* config) {
  std::vector<std::string> out;
  if (config == nullptr) return out;
  FcPattern* pat = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* set = FcFontList(config, pat, os);
  if (set != nullptr) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
        out.emplace_back(reinterpret_cast<const char*>(file));
      }
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return out;
}

std::optional<FcFile> fc_match_family(FcConfig* config, const char* family) {
  if (config == nullptr) return std::nullopt;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pat, &result);
  std::optional<FcFile> out;
  if (match != nullptr) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      out = FcFile{reinterpret_cast<const char*>(file), index & 0xFFFF};
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

}  // namespace orbgui
