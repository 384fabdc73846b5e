/*
 * Registers global hotkeys by name and keeps a registry of each name's shortcut text and live id,
 * where id 0 means that nothing is grabbed. Requests come in on any thread; on_main runs them on
 * the main thread, where the facility lives in a thread-local, and hands back a reply that is
 * either ready or pending. init_hotkey_service has to run there first, or requests are answered
 * with an error. Presses take the opposite way: the facility calls dispatch_hotkey, which passes
 * id and state to the installed handler. Registry and handler each have their own lock.
 */
#include "orbgui/services/hotkey.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/main_queue.h"
#include "orbgui/platform/platform_queries.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::app_utils::hotkey";

constexpr std::string_view kNotInitialized = "global hotkey not initialized yet";

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Alias {
  std::string_view token;
  std::string_view code_name;
};

// Short aliases of key code names; the code names themselves are accepted too.
constexpr std::array kAliases{
    Alias{"`", "Backquote"},
    Alias{"\\", "Backslash"},
    Alias{"[", "BracketLeft"},
    Alias{"]", "BracketRight"},
    Alias{",", "Comma"},
    Alias{"=", "Equal"},
    Alias{"-", "Minus"},
    Alias{".", "Period"},
    Alias{"'", "Quote"},
    Alias{";", "Semicolon"},
    Alias{"/", "Slash"},
    Alias{"ESC", "Escape"},
    Alias{"DOWN", "ArrowDown"},
    Alias{"LEFT", "ArrowLeft"},
    Alias{"RIGHT", "ArrowRight"},
    Alias{"UP", "ArrowUp"},
    Alias{"NUMADD", "NumpadAdd"},
    Alias{"NUMPADPLUS", "NumpadAdd"},
    Alias{"NUMPLUS", "NumpadAdd"},
    Alias{"NUMDECIMAL", "NumpadDecimal"},
    Alias{"NUMDIVIDE", "NumpadDivide"},
    Alias{"NUMENTER", "NumpadEnter"},
    Alias{"NUMEQUAL", "NumpadEqual"},
    Alias{"NUMMULTIPLY", "NumpadMultiply"},
    Alias{"NUMSUBTRACT", "NumpadSubtract"},
    Alias{"PAUSEBREAK", "Pause"},
    Alias{"MEDIATRACKPREV", "MediaTrackPrevious"},
    Alias{"VOLUMEDOWN", "AudioVolumeDown"},
    Alias{"VOLUMEMUTE", "AudioVolumeMute"},
    Alias{"VOLUMEUP", "AudioVolumeUp"},
};

// Code names a hotkey may end with, beyond the letters, digits, keypad digits and F1-F24.
constexpr std::array<std::string_view, 45> kNamedKeys{
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Equal",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "Backspace",
    "CapsLock",
    "Enter",
    "Space",
    "Tab",
    "Delete",
    "End",
    "Home",
    "Insert",
    "PageDown",
    "PageUp",
    "Escape",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "NumLock",
    "NumpadAdd",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadMultiply",
    "NumpadSubtract",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "MediaPlayPause",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "AudioVolumeUp",
};

// Upper-cased token -> key code.
const std::unordered_map<std::string, uint8_t>& key_tokens() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, uint8_t>();
    auto add = [t](std::string_view token, std::string_view code_name) {
      if (auto code = key_code_from_name(code_name)) t->emplace(upper(token), *code);
    };
    for (std::string_view n : kNamedKeys) add(n, n);
    for (char c = 'A'; c <= 'Z'; ++c) {
      const std::string name = fmt::format("Key{}", c);
      add(name, name);
      add(std::string(1, c), name);
    }
    for (int d = 0; d <= 9; ++d) {
      const std::string digit = fmt::format("Digit{}", d);
      const std::string pad = fmt::format("Numpad{}", d);
      add(digit, digit);
      add(fmt::format("{}", d), digit);
      add(pad, pad);
      add(fmt::format("NUM{}", d), pad);
    }
    for (int f = 1; f <= 24; ++f) {
      const std::string name = fmt::format("F{}", f);
      add(name, name);
    }
    for (const Alias& a : kAliases) add(a.token, a.code_name);
    return t;
  }();
  return *table;
}

// Expects text that is already upper-cased, as parse_hotkey passes it.
std::optional<uint8_t> modifier_token(std::string_view up) {
  using namespace hotkey_mods;
  if (up == "SHIFT") return kShift;
  if (up == "CONTROL" || up == "CTRL") return kControl;
  if (up == "ALT" || up == "OPTION") return kAlt;
  if (up == "SUPER" || up == "COMMAND" || up == "CMD") return kSuper;
  // The platform's primary shortcut modifier, which is Control here.
  if (up == "COMMANDORCONTROL" || up == "COMMANDORCTRL" || up == "CMDORCTRL" ||
      up == "CMDORCONTROL") {
    return kControl;
  }
  return std::nullopt;
}

bool is_code(uint8_t code, std::string_view name) {
  auto c = key_code_from_name(name);
  return c && *c == code;
}

// True for keys that normally enter text. parse_safe_hotkey asks more of these, since grabbing
// them with a weak modifier would take ordinary typing away from other programs.
bool is_typing_key(uint8_t code) {
  const std::string_view name = key_code_str(code);
  if (name.starts_with("Key") || name.starts_with("Digit")) return true;
  // "Numpad" has six letters, so length 7 means one digit after it. NumpadEnter is longer and is
  // not in the list below either, so it does not count as a typing key.
  if (name.starts_with("Numpad") && name.size() == 7) return true;  // Numpad0..9
  static constexpr std::array<std::string_view, 18> kTyping{
      "Backquote",   "Backslash",      "BracketLeft",   "BracketRight",  "Comma",
      "Equal",       "Minus",          "Period",        "Quote",         "Semicolon",
      "Slash",       "Space",          "NumpadAdd",     "NumpadDecimal", "NumpadDivide",
      "NumpadEqual", "NumpadMultiply", "NumpadSubtract"};
  return std::ranges::find(kTyping, name) != kTyping.end();
}

// ---- the registry ----

struct Registry {
  std::unordered_map<std::string, HotkeyRegistry::Entry> entries;
};

// Allocated once and never destroyed, so it stays usable for code that still runs while the
// process exits.
orblib::TinyLockRaw<Registry>& registry() {
  static auto* r = new orblib::TinyLockRaw<Registry>();
  return *r;
}

// ---- the service ----

std::atomic<bool> g_initialized{false};
// Set on the main thread by init_hotkey_service. Other threads would see their own empty pointer
// here, which is why work on it goes through on_main.
thread_local std::unique_ptr<GlobalHotkeyFacility> t_facility;

struct HandlerSlot {
  std::shared_ptr<std::function<void(uint32_t, HotkeyState)>> handler;
};
orblib::TinyLockRaw<HandlerSlot>& handler_slot() {
  static auto* s = new orblib::TinyLockRaw<HandlerSlot>();
  return *s;
}

// Copies the shared pointer under the lock and calls the handler after releasing it. The handler
// may therefore install another one, and the copy keeps the running one alive.
void dispatch_hotkey(uint32_t id, HotkeyState state) {
  auto handler = handler_slot().lock()->handler;
  if (handler && *handler) (*handler)(id, state);
}

std::string invalid_text(std::string_view text) {
  return fmt::format(
      "invalid or unsafe hotkey `{}`: a global shortcut needs a modifier (Ctrl/Alt/Shift/Super) "
      "plus a real key",
      text);
}

// Runs on the main thread. It refuses a combination that another name holds, keeps the present
// grab when only the spelling changed, and otherwise swaps the old grab for a new one.
orblib::Result<void> register_now(const std::string& name, const std::string& text, HotKey key) {
  GlobalHotkeyFacility* f = t_facility.get();
  if (f == nullptr) return std::unexpected(orblib::Error(std::string(kNotInitialized)));
  // Each combination has one owner: a second name would share the grab, and removing one
  // would silently remove both.
  HotkeyRegistry::Entry old;
  std::string owner;
  {
    // The lock covers only this scan and the copy of the old entry; HotkeyRegistry::set takes the
    // same lock again further down.
    auto g = registry().lock();
    for (const auto& [n, e] : g->entries) {
      // A suspended or removed name holds no grab, so its remembered text does not block others.
      if (e.id == 0) continue;
      // Compares parsed keys and not texts, so "Ctrl+K" and "control+keyk" count as the same
      // combination.
      if (parse_hotkey(e.text) != key) continue;
      if (n == name) continue;
      owner = n;
    }
    if (auto it = g->entries.find(name); it != g->entries.end()) old = it->second;
  }
  if (!owner.empty()) {
    return orblib::make_error("failed to register global hotkey `{}`: {}", text,
                              fmt::format("the combination is already registered as `{}`", owner));
  }
  // Same name and same combination, for example "Ctrl+K" now written "Control+K": the grab and its
  // id stay, and only the text is replaced.
  if (old.id != 0 && parse_hotkey(old.text) == key) {
    HotkeyRegistry::set(name, text, old.id);
    return {};
  }
  // The new grab first: when it fails, the old shortcut and its entry stay as they were.
  auto id = f->register_hotkey(key);
  if (!id) return orblib::make_error("failed to register global hotkey `{}`: {}", text, id.error());
  if (old.id != 0) (void)f->unregister_hotkey(old.id);
  HotkeyRegistry::set(name, text, *id);
  return {};
}

// Unregisters the name's live registration; the failure text, if any.
std::optional<std::string> release_now(const std::string& name) {
  GlobalHotkeyFacility* f = t_facility.get();
  const HotkeyRegistry::Entry e = HotkeyRegistry::get(name);
  if (f == nullptr || e.id == 0) return std::nullopt;
  if (auto r = f->unregister_hotkey(e.id); !r) return r.error();
  return std::nullopt;
}

// A failed release is logged but not returned, and the entry is cleared either way. The empty text
// makes key_text report no shortcut.
orblib::Result<void> unregister_now(const std::string& name) {
  if (auto failed = release_now(name)) {
    ORB_WARN("Failed to unregister global hotkey: {}", *failed);
  }
  HotkeyRegistry::set(name, std::string_view{}, 0);
  return {};
}

// Drops the grab but keeps the text: passing nullopt to set leaves it untouched, unlike the empty
// string in unregister_now. The returned text lets the caller register the shortcut again later.
orblib::Result<std::optional<std::string>> suspend_now(const std::string& name) {
  (void)release_now(name);
  HotkeyRegistry::set(name, std::nullopt, 0);
  return HotkeyRegistry::key_text(name);
}

// Runs `work` on the main thread: at once there, else as a main-queue job.
template <class T, class F>
HotkeyReply<T> on_main(F work) {
  if (is_main_thread()) return HotkeyReply<T>::ready(work());
  // Without a loop a queued job would not run and the caller could wait for it in vain, so this is
  // answered with an error at once.
  if (!event_loop_available()) {
    return HotkeyReply<T>::ready(std::unexpected(
        orblib::Error("the global hotkey service has no main loop to run jobs on yet — call it "
                      "from the main thread")));
  }
  auto [tx, rx] = make_answer_slot<orblib::Result<T>>();
  // A refused job is dropped with its sender, which answers "dropped".
  (void)MainQueue::post(
      [work = std::move(work), tx = std::move(tx)]() mutable { tx.answer(work()); });
  return HotkeyReply<T>(std::move(rx));
}

}  // namespace

// Splits at '+': the last token has to be a key and the ones before it modifiers. "ctrl+shift+k"
// gives both modifiers and KeyK. "Ctrl+" fails on its empty last token, "K+Ctrl" because K is no
// modifier, and "Ctrl + K" because spaces are not trimmed. A repeated modifier has no further
// effect.
std::optional<HotKey> parse_hotkey(std::string_view text) {
  HotKey key;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string up = upper(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (up.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      const auto& keys = key_tokens();
      auto it = keys.find(up);
      if (it == keys.end()) return std::nullopt;
      key.code = it->second;
      return key;
    }
    auto mod = modifier_token(up);
    if (!mod) return std::nullopt;
    key.mods |= *mod;
    start = plus + 1;
  }
}

// Accepts what may be grabbed globally: at least one modifier, no lock key, and Control or Super
// for typing keys. "Shift+F5" and "Ctrl+A" pass, while "F5", "Shift+A" and "Alt+Space" are
// refused.
std::optional<HotKey> parse_safe_hotkey(std::string_view text) {
  auto key = parse_hotkey(text);
  if (!key) return std::nullopt;
  if (key->mods == 0) return std::nullopt;
  if (is_code(key->code, "CapsLock") || is_code(key->code, "NumLock") ||
      is_code(key->code, "ScrollLock")) {
    return std::nullopt;
  }
  if (is_typing_key(key->code) &&
      (key->mods & (hotkey_mods::kControl | hotkey_mods::kSuper)) == 0) {
    return std::nullopt;
  }
  return key;
}

// Writes the modifiers in a fixed order, so equal keys give equal text however they were typed:
// "alt+ctrl+k" becomes "Control+Alt+KeyK".
std::string hotkey_text(HotKey key) {
  std::string out;
  if ((key.mods & hotkey_mods::kShift) != 0) out += "Shift+";
  if ((key.mods & hotkey_mods::kControl) != 0) out += "Control+";
  if ((key.mods & hotkey_mods::kAlt) != 0) out += "Alt+";
  if ((key.mods & hotkey_mods::kSuper) != 0) out += "Super+";
  out += key_code_str(key.code);
  return out;
}

// Returns a copy, so the caller holds no lock. An unknown name gives a default entry, which
// callers here treat as having no grab.
HotkeyRegistry::Entry HotkeyRegistry::get(std::string_view name) {
  auto g = registry().lock();
  auto it = g->entries.find(std::string(name));
  if (it == g->entries.end()) return {};
  return it->second;
}

// Creates the entry when the name is new. A nullopt text keeps the stored one, while an empty text
// erases it.
void HotkeyRegistry::set(std::string_view name, std::optional<std::string_view> text, uint32_t id) {
  auto g = registry().lock();
  Entry& e = g->entries[std::string(name)];
  if (text) e.text = std::string(*text);
  e.id = id;
}

std::optional<std::string> HotkeyRegistry::key_text(std::string_view name) {
  Entry e = get(name);
  if (e.text.empty()) return std::nullopt;
  return std::move(e.text);
}

orblib::Result<void> init_hotkey_service(std::unique_ptr<GlobalHotkeyFacility> facility) {
  // The facility goes into a thread-local, so storing it from another thread would hide it from
  // the jobs that run on the main thread.
  if (!is_main_thread()) {
    return std::unexpected(
        orblib::Error("global hotkey service must be initialized on main thread"));
  }
  if (g_initialized.load(std::memory_order_acquire)) {
    return std::unexpected(orblib::Error("global hotkey service already initialized"));
  }
  // The handler is connected and the facility stored before the flag is raised, so whoever sees
  // the flag set can count on both being done.
  facility->set_event_handler(dispatch_hotkey);
  t_facility = std::move(facility);
  g_initialized.store(true, std::memory_order_release);
  return {};
}

bool hotkey_service_initialized() {
  return g_initialized.load(std::memory_order_acquire);
}

// Has to run on the thread that did the init, since it resets that thread's facility. The action
// handler stays installed.
void reset_hotkey_service_for_tests() {
  t_facility.reset();
  g_initialized.store(false, std::memory_order_release);
  registry().lock()->entries.clear();
}

void set_hotkey_action_handler(std::function<void(uint32_t, HotkeyState)> handler) {
  auto shared = std::make_shared<std::function<void(uint32_t, HotkeyState)>>(std::move(handler));
  // The swap leaves the previous handler in shared, which is destroyed after the lock is released,
  // so its destructor does not run under the lock.
  std::swap(handler_slot().lock()->handler, shared);
}

HotkeyReply<void> register_global_hotkey(std::string_view name, std::string_view text) {
  // The text is checked first, so a bad shortcut is reported as such even before the service is
  // initialized.
  auto key = parse_safe_hotkey(text);
  if (!key) return HotkeyReply<void>::ready(std::unexpected(orblib::Error(invalid_text(text))));
  if (!hotkey_service_initialized()) {
    return HotkeyReply<void>::ready(std::unexpected(orblib::Error(std::string(kNotInitialized))));
  }
  // Name and text are copied into the job, because a queued job can outlive the caller's views.
  return on_main<void>([name = std::string(name), text = std::string(text), key = *key] {
    return register_now(name, text, key);
  });
}

HotkeyReply<void> unregister_global_hotkey(std::string_view name) {
  if (!hotkey_service_initialized()) {
    // The remembered shortcut is forgotten even without a service, although the reply is an error.
    HotkeyRegistry::set(name, std::string_view{}, 0);
    return HotkeyReply<void>::ready(std::unexpected(orblib::Error(std::string(kNotInitialized))));
  }
  return on_main<void>([name = std::string(name)] { return unregister_now(name); });
}

HotkeyReply<std::optional<std::string>> suspend_global_hotkey(std::string_view name) {
  if (!hotkey_service_initialized()) {
    return HotkeyReply<std::optional<std::string>>::ready(
        std::unexpected(orblib::Error(std::string(kNotInitialized))));
  }
  return on_main<std::optional<std::string>>(
      [name = std::string(name)] { return suspend_now(name); });
}

// Does not block: on the main thread the reply is ready and its result is returned. From another
// thread the queued job is left to run, and success here means only that it was handed over.
orblib::Result<void> unregister_hotkey_by_name(std::string_view name) {
  auto reply = unregister_global_hotkey(name);
  if (reply.is_ready()) return reply.wait();
  return {};
}

}  // namespace orbgui
