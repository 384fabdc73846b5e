// A measuring probe for tests and benchmarks outside the process: with TARNOLI_UI_PROBE=FILE
// the launcher appends one JSON object a line to FILE, holding widget geometry and frame
// timings only, never a text or a key:
//
//   {"ev":"home.ready","t_us":123}
//   {"ev":"frame","win":1,"t_us":130,"ms":4.2}
//   {"ev":"rect","name":"search.input","x":0,"y":0,"w":680,"h":40,"t_us":131}
//   {"ev":"panel","mapped":true,"x":300,"y":200,"w":680,"h":480,"t_us":129}
//
// Times are microseconds of the monotonic clock. A rect line is written when the named
// node's root-window rectangle changes. Unset, the probe is inert: the free functions
// return at once and nothing is opened, formatted or kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orbgui/ui/ui_geometry/common.h"

namespace tarnoli::gui::home {

inline constexpr const char* kUiProbeEnv = "TARNOLI_UI_PROBE";

class UiProbe {
 public:
  // Appends to `file` (created when missing); not ok when it cannot be opened.
  explicit UiProbe(const std::filesystem::path& file);
  ~UiProbe();
  UiProbe(const UiProbe&) = delete;
  UiProbe& operator=(const UiProbe&) = delete;
  bool ok() const { return f_ != nullptr; }

  void home_ready();
  void frame(uint64_t window, double frame_ms);
  // Written when the rectangle differs from the last one written under `name`. Names are
  // the code's own identifiers; anything but [a-z0-9._-] is replaced by '_'.
  void node_rect(std::string_view name, const orbgui::Rect& r);
  void panel_window(bool mapped, const orbgui::Rect& r);

 private:
  void write_line(const std::string& line);

  std::mutex mu_;
  std::FILE* f_ = nullptr;
  std::map<std::string, orbgui::Rect, std::less<>> last_;
};

// A probe on the file TARNOLI_UI_PROBE names; null (and nothing created) when it is unset
// or empty, or when the file cannot be opened (one Warn).
std::unique_ptr<UiProbe> open_ui_probe_from_env();
// The process's probe, opened on first use from TARNOLI_UI_PROBE; null when it is unset,
// empty or cannot be opened (one Warn).
UiProbe* ui_probe();

// The same through the process's probe; nothing without one.
void probe_home_ready();
void probe_frame(uint64_t window, double frame_ms);
void probe_node_rect(std::string_view name, const orbgui::Rect& r);
void probe_panel_window(bool mapped, const orbgui::Rect& r);

}  // namespace tarnoli::gui::home
