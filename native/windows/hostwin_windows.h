// The X11 entries of the native window module beside the shared ones of native/orbhost.h:
// the main loop the frontmost watcher runs on, the user's last event time for activation,
// and window icons.
#pragma once

#include <stdint.h>

#include "native/orbhost.h"

#ifdef __cplusplus
extern "C" {
#endif

// The caller's main loop. add_fd and run_later call back on the loop thread; remove_fd and
// now_ms may be null (the watcher then keeps a broken descriptor out of the loop by never
// reading it again, and the recency of activations is measured on CLOCK_MONOTONIC).
typedef struct HostLoop {
  void* ctx;
  void (*add_fd)(void* ctx, int fd, void (*on_ready)(void* arg), void* arg);
  void (*run_later)(void* ctx, uint32_t delay_ms, void (*fn)(void* arg), void* arg);
  void (*remove_fd)(void* ctx, int fd);
  uint64_t (*now_ms)(void* ctx);
} HostLoop;

// Copies the loop; installed before hostwin_start_frontmost_watcher.
void hostwin_set_host_loop(const HostLoop* loop);

// The server time of the user's latest input event, used as the activation timestamp.
void hostwin_note_user_time(uint32_t server_time);

// The largest icon of the window with both sides at most min(size, 256): u32 width, u32
// height (little-endian), then straight RGBA rows; an empty handle when there is none.
HostBytesHandle hostwin_window_icon_rgba(uint64_t key, uint32_t size);

#ifdef __cplusplus
}
#endif
