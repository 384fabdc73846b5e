// The window list: which windows exist (the manager's client list, or the root's children
// without a manager), which of them a switcher shows, and their titles and owners, all read
// with capped, pipelined requests and checked before use.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/windows/session.h"

namespace hostwin {

inline constexpr size_t kMaxTitleBytes = 4096;
inline constexpr size_t kMaxListIds = 65536;

struct WindowRecord {
  uint32_t id = 0;
  int32_t pid = 0;
  std::string title;
  std::string app_name;
  std::string exec_path;
  std::string wm_instance;
  std::string wm_class;
};

struct WindowList {
  std::vector<WindowRecord> windows;  // front to back
  std::vector<uint32_t> alive;
  size_t skipped = 0;  // properties and windows dropped as bad input
};

// The verified manager's check window, or 0 when no manager runs.
xcb_window_t window_manager(const Session& s);
WindowList collect_windows(const Session& s);
std::string window_list_json(const WindowList& list);

// Owner pids by X-Resource (which the client cannot fake); absent where the server does not
// know one (remote clients, no extension).
std::unordered_map<uint32_t, int32_t> xres_pids(const Session& s,
                                                std::span<const uint32_t> windows);
// The owner pid of one window: X-Resource, else a believable _NET_WM_PID, else 0.
int32_t window_pid(const Session& s, xcb_window_t w);
// The window of the root's _NET_ACTIVE_WINDOW, 0 when none.
xcb_window_t active_window(const Session& s);

}  // namespace hostwin
