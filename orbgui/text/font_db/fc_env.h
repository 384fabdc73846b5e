// The fontconfig side of font discovery: a fresh configuration per table build (so a rebuild
// sees fonts installed since the last one), the font files it lists and its matches of the
// generic families.
#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbgui {

// Which fontconfig configuration the text system uses: the process's (FONTCONFIG_FILE, else
// the system's) or an explicit configuration file.
struct FcSetup {
  std::optional<std::string> config_file;
};

struct FcConfigDeleter {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigDeleter>;

// A new configuration with its fonts loaded; null when fontconfig cannot build one.
FcConfigPtr load_fc_config(const FcSetup& setup);

// The font files the configuration lists (FC_FILE of every font), in fontconfig's order.
std::vector<std::string> fc_list_files(FcConfig* config);

struct FcFile {
  std::string path;
  int index = 0;
};
// The best font for a family name ("serif", "sans-serif", "monospace") with default
// properties.
std::optional<FcFile> fc_match_family(FcConfig* config, const char* family);

}  // namespace orbgui
