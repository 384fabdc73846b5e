// Process-wide state the entries share: the installed main loop, its clock, and the last
// activation request the watcher must not report back.
#pragma once

#include <cstdint>
#include <optional>

#include "native/windows/hostwin_windows.h"

namespace hostwin {

// The installed loop, if any (a copy).
std::optional<HostLoop> host_loop();
// Milliseconds on the loop's clock, else on CLOCK_MONOTONIC: a wall clock stepped back
// would make every recent activation look as if it happened in the future.
uint64_t now_ms();

void note_activation(int32_t pid);
// Whether the last activation request named `pid` less than `window_ms` ago.
bool activated_recently(int32_t pid, uint64_t window_ms);

// The last noted user time, 0 when none.
uint32_t noted_user_time();

}  // namespace hostwin
