// The window-switch key listener: watches the switch modifier through XInput 2 raw key events
// on a connection of its own (listen-only: the hotkey's grab is not disturbed) and ends a
// switch on the modifier's release.
//
// Raw events report every key typed anywhere. The listener keeps only whether the configured
// modifier is down and the latest event time; it never logs, stores or forwards a key.
//
//   window_switch_key::start_listener();                 // at launch
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orblib/common/error.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/window_switch/window_switch.h"

namespace tarnoli::gui::window_switch_key {

enum class KeyEventKind : uint8_t { Press, Release, Other };

struct SwitchKeyEvent {
  KeyEventKind kind = KeyEventKind::Other;
  uint8_t code = 0;  // orbgui/platform/key_code.h
};

// Alt: the left Alt key only (AltGr/right Alt does not end a switch); Command (Super),
// Control, Shift: either side.
bool is_switch_modifier(hotkey::SwitchModifier kind, uint8_t code);

// One event of the listener thread; `now_ms` is the time of the suppress-until window.
void handle_event(window_switch::WindowSwitch& ws, const SwitchKeyEvent& event, uint64_t now_ms);

// The entry that hands each event's server time to the activation (the window backend's
// hostwin_note_user_time); null while no backend is linked.
using NoteUserTime = void (*)(uint32_t server_time);

// One listening session on `display` (null: $DISPLAY): returns when `stop_fd` becomes
// readable (ok), or with the failure's kind ("cannot connect to the X server", "XInput 2.1
// missing", "connection lost", ...).
orblib::Result<void> listen_raw_keys(const char* display, int stop_fd,
                                     const std::function<void(const SwitchKeyEvent&)>& on_event,
                                     NoteUserTime note_time);

// Listens forever, again 500 ms after a failure (Warn the first time and when the kind
// changes, Debug otherwise). With `stop_fd` >= 0 it returns once that becomes readable.
void run_event_tap(window_switch::WindowSwitch& ws, const char* display = nullptr, int stop_fd = -1,
                   NoteUserTime note_time = nullptr);

}  // namespace tarnoli::gui::window_switch_key
