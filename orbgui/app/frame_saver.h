// The delayed save of one window's frame: 100 ms after the last move or resize the frame is
// asked of the main thread, 1 s later it is stored under the window's frame key. A new
// request cancels the pending one, so a burst of changes writes once. The restore applies
// the stored frame to the window.
//
//   FrameSaver saver(key_lock, query_window_frame_by_root(root));
//   saver.schedule();   // on every move or resize
//   auto applied = co_await restoring;   // restore_window_frame(root, key_lock, std::nullopt)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "orbgui/app/window_frame.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/task/future.h"

namespace orbgui {

// The lock around every load and store of one window's frame, holding its key byte.
using FrameKeyLock = std::shared_ptr<orblib::AsyncLock<uint8_t>>;
// Asks the main thread for the window's frame.
using FrameQueryFn = std::function<AnswerReceiver<FrameQuery>()>;

// A RunWithWindow post for the window whose view root is `root`.
FrameQueryFn query_window_frame_by_root(UiNodePtr root);

struct FrameSaveTiming {
  std::chrono::milliseconds settle{100};
  std::chrono::milliseconds delay{1000};
};

// The save task; every wait ends it quietly once `token` is cancelled. Errors are logged
// ("Win rect wg err: {}").
orblib::Future<void> save_window_frame(orblib::CancelFlag token, FrameKeyLock lock,
                                       FrameQueryFn query, FrameSaveTiming timing = {});

// Applies the frame stored under the lock's key to the window whose view root is `root`;
// `maximized`, when given, replaces the record's flag. False when nothing is stored; the
// errors of reading and parsing the record.
orblib::Future<orblib::Result<bool>> restore_window_frame(UiNodePtr root, FrameKeyLock lock,
                                                          std::optional<bool> maximized);

// "Win rect wg err: {}", the one line every failure of saving and restoring gives.
void log_window_frame_error(const orblib::Error& error);

class FrameSaver {
 public:
  FrameSaver(FrameKeyLock lock, FrameQueryFn query, FrameSaveTiming timing = {})
      : lock_(std::move(lock)), query_(std::move(query)), timing_(timing) {}
  // Cancels the pending save, if any, and starts a new one on the async runtime.
  void schedule();

 private:
  FrameKeyLock lock_;
  FrameQueryFn query_;
  FrameSaveTiming timing_;
  std::optional<orblib::CancelFlag> st_;
};

}  // namespace orbgui
