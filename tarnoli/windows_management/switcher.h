// Most-recently-used order of the open windows for the window-switch panel. Activations come
// from the frontmost watcher, from every fresh scan and from the switch flows' own
// activations; a larger recency value is more recent.
//
//   sw.apply_scan(windows);            // front to back
//   auto order = sw.snapshot(windows); // the others, most recent first
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "orblib/sync/tiny_lock.h"
#include "tarnoli/windows_management/window_info.h"

namespace tarnoli::windows_management {

enum class SwitchPhase : uint64_t { Idle = 0, Opening = 1, Shown = 2 };

// What the switch flows keep under their spin lock; the focus callback reads the phase.
struct SwitchLocked {
  SwitchPhase phase = SwitchPhase::Idle;
  uint64_t selected = 0;
};

// The part of the switch state the switcher reads: the phase under its lock and the time
// (ms since the epoch) before which focus changes to the own windows are not recorded.
struct SwitchGate {
  orblib::TinyLockRaw<SwitchLocked> locked;
  std::atomic<uint64_t> suppress_until_ms{0};
};

class Switcher {
 public:
  using Clock = uint64_t (*)();
  explicit Switcher(Clock now_ms = nullptr);

  void record_activation(uint64_t key);
  void apply_scan(const std::vector<WindowInfo>& windows);
  std::vector<WindowInfo> snapshot(const std::vector<WindowInfo>& windows);
  // A key that came to the front. The own windows (pid == own_pid) are ignored while a switch
  // runs and until the gate's suppress-until time.
  void on_focused_window_changed(uint64_t key, int32_t own_pid, SwitchGate& gate);

  // For tests: the recency value of a key, none when absent.
  std::optional<uint64_t> value(uint64_t key);

 private:
  uint64_t now() const;
  Clock now_ms_;
  orblib::TinyLockRaw<std::unordered_map<uint64_t, uint64_t>> recent_;
};

Switcher& switcher();

// `windows` without the panel's own window: a window of `own_pid` whose key is `panel_key`;
// unchanged when the key is 0.
std::vector<WindowInfo> exclude_panel_window(std::vector<WindowInfo> windows, int32_t own_pid,
                                             uint64_t panel_key);

}  // namespace tarnoli::windows_management
