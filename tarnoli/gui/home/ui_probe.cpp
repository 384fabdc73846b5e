/*
 * Appends UI events as one JSON object per line to a file named by an environment variable, for
 * another process to follow. The free probe functions fetch one process-wide probe and do nothing
 * when there is none. Each event method takes the mutex, formats its line and hands it to a common
 * writer, which flushes at once. Node rectangles are also remembered by name, so an unchanged one
 * is not written again.
 */
#include "tarnoli/gui/home/ui_probe.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "orblib/macros/logger.h"

namespace tarnoli::gui::home {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::home::ui_probe";

uint64_t probe_now_us() {
  // The steady clock never steps back but has no calendar meaning, so only differences between
  // these times are useful.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Replaces quotes, backslashes and control characters too, so the name needs no JSON escaping.
// Capitals are also replaced: "Home Grid" becomes "_ome__rid".
std::string probe_safe_name(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return s;
}

std::string probe_rect_fields(const orbgui::Rect& r) {
  // Edges become position and size: left 10 and right 110 give x 10 and w 100.
  return fmt::format("\"x\":{},\"y\":{},\"w\":{},\"h\":{}", r.left, r.top, r.right - r.left,
                     r.bottom - r.top);
}

}  // namespace

UiProbe::UiProbe(const std::filesystem::path& file) : f_(std::fopen(file.c_str(), "ae")) {}

UiProbe::~UiProbe() {
  if (f_) std::fclose(f_);
}

// Takes no lock itself; callers hold mu_, which keeps lines whole and their times in file order.
void UiProbe::write_line(const std::string& line) {
  if (!f_) return;
  std::fputs(line.c_str(), f_);
  std::fputc('\n', f_);
  // A reader follows the file while the launcher runs.
  std::fflush(f_);
}

void UiProbe::home_ready() {
  std::lock_guard g(mu_);
  write_line(fmt::format("{{\"ev\":\"home.ready\",\"t_us\":{}}}", probe_now_us()));
}

void UiProbe::frame(uint64_t window, double frame_ms) {
  std::lock_guard g(mu_);
  write_line(fmt::format("{{\"ev\":\"frame\",\"win\":{},\"t_us\":{},\"ms\":{:.3f}}}", window,
                         probe_now_us(), frame_ms));
}

void UiProbe::node_rect(std::string_view name, const orbgui::Rect& r) {
  std::string safe = probe_safe_name(name);
  std::lock_guard g(mu_);
  auto it = last_.find(safe);
  // A name's first rectangle has no entry and is written; later ones only when they differ from
  // the last.
  if (it != last_.end() && it->second == r) return;
  write_line(fmt::format("{{\"ev\":\"rect\",\"name\":\"{}\",{},\"t_us\":{}}}", safe,
                         probe_rect_fields(r), probe_now_us()));
  // Comes last because the move empties the name that the line above still needs.
  last_.insert_or_assign(std::move(safe), r);
}

void UiProbe::panel_window(bool mapped, const orbgui::Rect& r) {
  std::lock_guard g(mu_);
  write_line(fmt::format("{{\"ev\":\"panel\",\"mapped\":{},{},\"t_us\":{}}}", mapped,
                         probe_rect_fields(r), probe_now_us()));
}

std::unique_ptr<UiProbe> open_ui_probe_from_env() {
  const char* path = std::getenv(kUiProbeEnv);
  // An unset or empty variable means probing is off, so no warning is logged.
  if (!path || !*path) return nullptr;
  auto p = std::make_unique<UiProbe>(path);
  if (!p->ok()) {
    ORB_WARN("UI probe file {} cannot be opened", path);
    return nullptr;
  }
  return p;
}

UiProbe* ui_probe() {
  // Lives as long as the process: frames of the last window may still report at exit.
  static UiProbe* const probe = open_ui_probe_from_env().release();
  return probe;
}

void probe_home_ready() {
  if (UiProbe* p = ui_probe()) p->home_ready();
}
void probe_frame(uint64_t window, double frame_ms) {
  if (UiProbe* p = ui_probe()) p->frame(window, frame_ms);
}
void probe_node_rect(std::string_view name, const orbgui::Rect& r) {
  if (UiProbe* p = ui_probe()) p->node_rect(name, r);
}
void probe_panel_window(bool mapped, const orbgui::Rect& r) {
  if (UiProbe* p = ui_probe()) p->panel_window(mapped, r);
}

}  // namespace tarnoli::gui::home
