/*
 * Ranks windows by a recency value kept for each window key, either a clock time in milliseconds
 * or a small starting value. Activations and accepted focus changes store the time, scans drop
 * closed windows and add new ones, and `snapshot` sorts by the result. All of them share `recent_`
 * under its lock, and the clock is read before that lock is taken.
 */
#include "tarnoli/windows_management/switcher.h"

#include <algorithm>

#include "orblib/time/timestamp.h"

namespace tarnoli::windows_management {

Switcher::Switcher(Clock now_ms) : now_ms_(now_ms ? now_ms : &orblib::timestamp_ms_now) {}

uint64_t Switcher::now() const {
  return now_ms_();
}

void Switcher::record_activation(uint64_t key) {
  const uint64_t t = now();
  (*recent_.lock())[key] = t;
}

void Switcher::apply_scan(const std::vector<WindowInfo>& windows) {
  const uint64_t t = now();
  auto recent = recent_.lock();
  std::erase_if(*recent, [&](const auto& kv) {
    return std::none_of(windows.begin(), windows.end(),
                        [&](const WindowInfo& w) { return w.id == kv.first; });
  });
  // With nothing known, the scan order itself becomes the ranking: three windows get 2, 1 and 0
  // from front to back. Values this small rank below any real clock time recorded later.
  if (recent->empty()) {
    const size_t n = windows.size();
    for (size_t i = 0; i < n; ++i) recent->try_emplace(windows[i].id, n - 1 - i);
    return;
  }
  // Known windows keep their values. Of the new ones, only the front window counts as just
  // activated; the others get 0 and rank last.
  for (size_t i = 0; i < windows.size(); ++i) recent->try_emplace(windows[i].id, i == 0 ? t : 0);
}

std::vector<WindowInfo> Switcher::snapshot(const std::vector<WindowInfo>& windows) {
  if (windows.empty()) return {};
  const uint64_t first = windows.front().id;
  std::vector<std::pair<uint64_t, const WindowInfo*>> ranked;
  {
    auto recent = recent_.lock();
    for (const auto& w : windows) {
      // The front window is left out by its position in the scan, whatever its recency value is.
      if (w.id == first) continue;
      auto it = recent->find(w.id);
      ranked.emplace_back(it == recent->end() ? 0 : it->second, &w);
    }
  }
  // The sort must be stable: windows with equal values, such as several at 0, keep their
  // front-to-back order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<WindowInfo> out;
  out.reserve(ranked.size());
  for (const auto& [v, w] : ranked) out.push_back(*w);
  return out;
}

void Switcher::on_focused_window_changed(uint64_t key, int32_t own_pid, SwitchGate& gate) {
  // The upper 32 bits of a key hold the process id: 0x0000002A00000007 belongs to process 42.
  if (static_cast<int32_t>(static_cast<uint32_t>(key >> 32)) == own_pid) {
    if (gate.locked.lock()->phase != SwitchPhase::Idle) return;
    if (now() < gate.suppress_until_ms.load(std::memory_order_relaxed)) return;
  }
  record_activation(key);
}

std::optional<uint64_t> Switcher::value(uint64_t key) {
  auto recent = recent_.lock();
  auto it = recent->find(key);
  if (it == recent->end()) return std::nullopt;
  return it->second;
}

Switcher& switcher() {
  // Never deleted, so callbacks that arrive while the process exits still find it.
  static auto* s = new Switcher();
  return *s;
}

std::vector<WindowInfo> exclude_panel_window(std::vector<WindowInfo> windows, int32_t own_pid,
                                             uint64_t panel_key) {
  if (panel_key == 0) return windows;
  std::erase_if(windows,
                [&](const WindowInfo& w) { return w.pid == own_pid && w.id == panel_key; });
  return windows;
}

}  // namespace tarnoli::windows_management
