// tarnoli-behavior: the launcher's behaviour settings from the command line, over the same
// "behavior.json" the launcher reads ($XDG_DATA_HOME/tarnoli, else ~/.local/share/tarnoli).
//
//   tarnoli-behavior dump               every setting as the launcher sees it
//   tarnoli-behavior get N              the stored text of key N (0-255)
//   tarnoli-behavior set N TEXT         stores TEXT under key N ("" clears it)
//   tarnoli-behavior layout-check FILE  the cells of a layout document, or why it is refused
//   tarnoli-behavior hotkey TEXT        the window-switch binding and the safety verdict
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "orbgui/platform/key_code.h"
#include "orbgui/services/hotkey.h"
#include "orblib/macros/logger.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/hotkey.h"

namespace {

using namespace tarnoli::gui;
using tarnoli::gui::behavior::BehaviorPrefsKey;

// Returns 2 so that callers can write `return usage()`; 1 is kept for commands that ran and
// failed.
int usage() {
  std::fputs(
      "usage: tarnoli-behavior dump\n"
      "       tarnoli-behavior get N\n"
      "       tarnoli-behavior set N TEXT\n"
      "       tarnoli-behavior layout-check FILE\n"
      "       tarnoli-behavior hotkey TEXT\n",
      stderr);
  return 2;
}

// Takes the plain decimal spelling alone: from_chars accepts no sign or leading blank here, the
// end check refuses trailing text, and a leading zero passes just for "0" itself. So "7" gives 7,
// while "", "07", "7x" and "256" give nullopt. v is wider than a byte, so 256 is refused and not
// wrapped to 0.
std::optional<uint8_t> key_arg(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 255 || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

// The quotes tell a stored empty text, printed as "", from a missing one, printed as none.
std::string opt(const std::optional<std::string>& s) {
  return s ? fmt::format("\"{}\"", *s) : "none";
}

std::string pinyin_name(behavior::PinyinSearchMode m) {
  switch (m) {
    case behavior::PinyinSearchMode::On:
      return "on";
    case behavior::PinyinSearchMode::Off:
      return "off";
    default:
      return "auto";
  }
}

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out + "]";
}

// Shared by dump and layout-check. The count is of top-level cells, so a folder with five apps
// counts as one, and its apps follow indented under it.
void print_cells(const tarnoli::data::LayoutCfg& cfg) {
  fmt::print("{} cell(s)\n", cfg.order.size());
  for (const auto& cell : cfg.order) {
    if (const auto* a = std::get_if<tarnoli::data::AppCell>(&cell)) {
      fmt::print("app {} {}\n", a->bundle_id, a->app_path.string());
      continue;
    }
    // A cell that is no AppCell is taken to be a FolderCell; with a third alternative std::get
    // would throw std::bad_variant_access.
    const auto& f = std::get<tarnoli::data::FolderCell>(cell);
    fmt::print("folder {} \"{}\" ({} app(s))\n", f.id, f.name, f.apps.size());
    for (const auto& a : f.apps) fmt::print("  app {} {}\n", a.bundle_id, a.app_path.string());
  }
}

int dump() {
  auto path = behavior::behavior_prefs_path();
  if (!path) {
    fmt::print(stderr, "tarnoli-behavior: {}\n", path.error().to_string());
    return 1;
  }
  // This read serves just to report the failure; the getters below run either way, so dump still
  // prints its settings and ends with 0.
  if (auto r = behavior::read_behavior_prefs_file(); !r) {
    fmt::print(stderr, "tarnoli-behavior: {} does not read ({}); the launcher sees the defaults\n",
               path->string(), r.error().to_string());
  }
  fmt::print("file: {}\n", path->string());
  auto secs = behavior::behavior_auto_close_secs();
  fmt::print("0 auto_close_secs: {}\n", secs ? std::to_string(*secs) : "off");
  fmt::print("1 search_ime_enabled: {}\n", behavior::behavior_search_ime_enabled());
  fmt::print("2 hotkey: {}\n", opt(behavior::behavior_hotkey()));
  fmt::print("3 window_search_enabled: {}\n", behavior::behavior_window_search_enabled());
  fmt::print("4 window_switch_hotkey: {}\n", opt(behavior::behavior_window_switch_hotkey()));
  fmt::print("5 show_other_desktop_windows: {}\n", behavior::behavior_show_other_desktop_windows());
  fmt::print("6 layout: ");
  print_cells(behavior::behavior_layout());
  fmt::print("7 app_icon_size: {}\n", behavior::behavior_app_icon_size());
  fmt::print("8 search_pinyin: {}\n", pinyin_name(behavior::behavior_search_pinyin()));
  auto langs = behavior::behavior_search_langs();
  fmt::print("9 search_langs: {}\n", langs ? list(*langs) : "none");
  // This is a plain list where key 9 is an optional one, so it has no "none"; an empty list prints
  // as [].
  fmt::print("effective search langs: {}\n", list(behavior::effective_search_langs()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool reports a file that does not read once itself; the getters' Warn per call
  // would repeat it for every setting.
  orblib::logger::set_level(orblib::logger::Level::Error);
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  // Commands are matched together with their exact argument count, so a wrong count falls through
  // to the usage at the end.
  if (cmd == "dump" && argc == 2) return dump();
  if (cmd == "get" && argc == 3) {
    auto key = key_arg(argv[2]);
    if (!key) return usage();
    auto prefs = behavior::read_behavior_prefs_file();
    if (!prefs) {
      fmt::print(stderr, "tarnoli-behavior: {}\n", prefs.error().to_string());
      return 1;
    }
    // key_arg has bounded the number to 0-255, and it goes on even if dump has no line for it. An
    // unset key is an answer and not a failure, hence status 0.
    auto v = prefs->get(static_cast<BehaviorPrefsKey>(*key));
    if (!v) {
      fmt::print("(unset)\n");
      return 0;
    }
    fmt::print("{}\n", *v);
    return 0;
  }
  if (cmd == "set" && argc == 4) {
    auto key = key_arg(argv[2]);
    if (!key) return usage();
    if (auto r = behavior::save_behavior_pref(static_cast<BehaviorPrefsKey>(*key), argv[3]); !r) {
      fmt::print(stderr, "tarnoli-behavior: {}\n", r.error().to_string());
      return 1;
    }
    return 0;
  }
  if (cmd == "layout-check" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      fmt::print(stderr, "tarnoli-behavior: cannot read {}\n", argv[2]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto cfg = tarnoli::data::read_layout_text(ss.str());
    // A refusal is this command's answer, so it goes to stdout as the cells do; the status of 1
    // tells the two apart.
    if (!cfg) {
      fmt::print("refused: {}\n", cfg.error().to_string());
      return 1;
    }
    print_cells(*cfg);
    return 0;
  }
  if (cmd == "hotkey" && argc == 3) {
    // Two parsers read the same text independently, one for the binding and one for the verdict.
    // The verdict is printed even when the binding is none, and the status is 0 either way.
    const auto b = hotkey::parse_key_name(argv[2]);
    if (b.is_none()) {
      fmt::print("binding: none\n");
    } else {
      // Indexed by the modifier's numeric value, so the order must follow that enum: 0 prints Alt,
      // 3 prints Shift.
      static constexpr std::string_view kMods[] = {"Alt", "Command", "Control", "Shift"};
      fmt::print("binding: {} + {}\n", kMods[static_cast<uint8_t>(b.modifier)],
                 orbgui::key_code_str(static_cast<uint8_t>(b.key)));
    }
    fmt::print("global hotkey: {}\n", orbgui::parse_safe_hotkey(argv[2]) ? "accepted" : "refused");
    return 0;
  }
  return usage();
}
