/*
 * Checks the parsing of shortcut texts and the operations that register, suspend and unregister
 * named hotkeys, with an in-memory facility in place of real grabs. The fixture and the fake share
 * one map of live grabs, so a test can compare what is held with what `HotkeyRegistry` records.
 * The service and registry are process-wide, so the fixture resets them before and after each of
 * its tests. Calls from the test's own thread are waited on with no loop running, so they have to
 * be answered without one.
 */
#include "orbgui/services/hotkey.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/shell_event.h"

namespace orbgui {
namespace {

using hotkey_mods::kAlt;
using hotkey_mods::kControl;
using hotkey_mods::kShift;
using hotkey_mods::kSuper;

// `value()` throws for an unknown name, so a typing slip in a table cannot turn into a wrong
// expected code.
uint8_t code(std::string_view name) {
  return key_code_from_name(name).value();
}

// An empty `want` can come from the syntax or from the safety check, since both end in nothing.
// The separate `parse_hotkey` check on `Shift+A` after the table shows which of the two refused
// that text.
TEST(HotkeyText, ParseTableCaseAliasesAndRefusals) {
  struct Case {
    std::string_view text;
    std::optional<HotKey> want;
  };
  const Case cases[] = {
      {"Control+Alt+Space", HotKey{kControl | kAlt, code("Space")}},
      {"control+alt+space", HotKey{kControl | kAlt, code("Space")}},
      {"CTRL+OPTION+SPACE", HotKey{kControl | kAlt, code("Space")}},
      {"CmdOrCtrl+K", HotKey{kControl, code("KeyK")}},
      {"Shift+Super+KeyK", HotKey{kShift | kSuper, code("KeyK")}},
      {"Super+Space", HotKey{kSuper, code("Space")}},
      {"Alt+F5", HotKey{kAlt, code("F5")}},
      {"Shift+ArrowUp", HotKey{kShift, code("ArrowUp")}},
      {"shift+up", HotKey{kShift, code("ArrowUp")}},
      {"Control+Shift+Escape", HotKey{kControl | kShift, code("Escape")}},
      {"Control+Shift+NumpadEnter", HotKey{kControl | kShift, code("NumpadEnter")}},
      {"Command+`", HotKey{kSuper, code("Backquote")}},
      {"Alt+NumPlus", std::nullopt},  // a keypad typing key with only Alt
      {"Control+NumPlus", HotKey{kControl, code("NumpadAdd")}},
      {"Control+F24", HotKey{kControl, code("F24")}},
      // Refused: no modifier, typing keys without Control or Super, lock keys.
      {"A", std::nullopt},
      {"F5", std::nullopt},
      {"Shift+A", std::nullopt},
      {"Alt+1", std::nullopt},
      {"Shift+Space", std::nullopt},
      {"Control+CapsLock", std::nullopt},
      {"Control+NumLock", std::nullopt},
      {"Alt+ScrollLock", std::nullopt},
      // Not hotkey text at all.
      {"Control++A", std::nullopt},
      {"Control+", std::nullopt},
      {" Control+A", std::nullopt},
      {"Ctrl+Ä", std::nullopt},
      {"", std::nullopt},
      {"Control+F25", std::nullopt},
      {"Control+ShiftLeft", std::nullopt},
      {"Hyper+A", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_safe_hotkey(c.text), c.want) << c.text;
  // Syntax alone accepts what the safety check refuses.
  EXPECT_EQ(parse_hotkey("Shift+A"), (HotKey{kShift, code("KeyA")}));
  // The order of the output is fixed, not copied from the input: `super+shift+k` sets the Shift
  // and Super bits, and Shift is written first. Aliases and lower case also come back in the full
  // form, here `KeyK`.
  EXPECT_EQ(hotkey_text(*parse_hotkey("super+shift+k")), "Shift+Super+KeyK");
  EXPECT_EQ(hotkey_text(*parse_hotkey("alt+ctrl+space")), "Control+Alt+Space");
}

// Grabs in memory; combinations in `taken` belong to another client.
class FakeFacility final : public GlobalHotkeyFacility {
 public:
  // Points to the fixture's map. The service owns this object, so the map has to live until the
  // service has dropped it, which `TearDown` does before the fixture's members go.
  std::map<uint32_t, HotKey>* live;
  std::vector<HotKey> taken;
  // Starts at 1 because an id of 0 in the registry means that nothing is registered. Ids are not
  // used again after removal, so a fresh grab can be told from a kept one.
  uint32_t next = 1;
  explicit FakeFacility(std::map<uint32_t, HotKey>* l) : live(l) {}
  // Only `taken` is checked, not `live`: the fake would grab the same combination twice. A refusal
  // of a duplicate between two names therefore has to come from the service.
  std::expected<uint32_t, std::string> register_hotkey(HotKey key) override {
    if (std::ranges::find(taken, key) != taken.end()) return std::unexpected(std::string("taken"));
    (*live)[next] = key;
    return next++;
  }
  std::expected<void, std::string> unregister_hotkey(uint32_t id) override {
    if (live->erase(id) == 0) return std::unexpected(std::string("unknown id"));
    return {};
  }
  // The handler is dropped, so no press or release reaches the service in these tests; they cover
  // registration only.
  void set_event_handler(std::move_only_function<void(uint32_t, HotkeyState)>) override {}
};

class HotkeyService : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hotkey_service_for_tests();
    auto f = std::make_unique<FakeFacility>(&live);
    // The pointer is taken before ownership moves to the service and is valid until the reset in
    // `TearDown`.
    fake = f.get();
    ASSERT_TRUE(init_hotkey_service(std::move(f)).has_value());
  }
  void TearDown() override { reset_hotkey_service_for_tests(); }
  std::map<uint32_t, HotKey> live;
  FakeFacility* fake = nullptr;
};

// Runs without the fixture, so it resets the service itself in case an earlier test left it
// initialised.
TEST(HotkeyServiceOff, BeforeTheServiceEveryOperationSaysSoAndUnregisterStillClears) {
  reset_hotkey_service_for_tests();
  EXPECT_EQ(register_global_hotkey("summon", "Control+Alt+Space").wait().error().message(),
            "global hotkey not initialized yet");
  // The text is checked before the service state: an unsafe shortcut gets its own error even
  // though nothing is initialised.
  EXPECT_EQ(register_global_hotkey("summon", "Shift+A").wait().error().message(),
            "invalid or unsafe hotkey `Shift+A`: a global shortcut needs a modifier "
            "(Ctrl/Alt/Shift/Super) plus a real key");
  // Makes an entry with a text but no grab. The unregister call below reports the missing service
  // and yet must clear this text.
  HotkeyRegistry::set("summon", "Alt+F5", 0);
  EXPECT_EQ(unregister_hotkey_by_name("summon").error().message(),
            "global hotkey not initialized yet");
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), std::nullopt);
  std::string off_main;
  // The wrong thread is what gets reported, although the facility is null too. The join comes
  // before `off_main` is read, so the two threads do not race on it.
  std::thread([&] { off_main = init_hotkey_service(nullptr).error().message(); }).join();
  EXPECT_EQ(off_main, "global hotkey service must be initialized on main thread");
}

TEST_F(HotkeyService, ReRegisteringReplacesTheGrabAndAFailureKeepsTheOldOne) {
  ASSERT_TRUE(register_global_hotkey("summon", "Control+Alt+Space").wait().has_value());
  const uint32_t first = HotkeyRegistry::get("summon").id;
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(register_global_hotkey("summon", "Alt+F5").wait().has_value());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.begin()->second, (HotKey{kAlt, code("F5")}));
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "Alt+F5");

  // From here on the fake refuses Alt+F6, as it would if another client held it.
  fake->taken.push_back(HotKey{kAlt, code("F6")});
  auto r = register_global_hotkey("summon", "Alt+F6").wait();
  EXPECT_EQ(r.error().message(), "failed to register global hotkey `Alt+F6`: taken");
  // After the failure the grabs and the registry must still agree: one live grab, its id the one
  // in the entry, and the text still `Alt+F5`.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.begin()->first, HotkeyRegistry::get("summon").id);
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "Alt+F5");
}

TEST_F(HotkeyService, OneOwnerPerCombination) {
  ASSERT_TRUE(register_global_hotkey("summon", "Control+Alt+Space").wait().has_value());
  const uint32_t id = HotkeyRegistry::get("summon").id;
  // The same combination under the same name in another spelling: only the text changes.
  ASSERT_TRUE(register_global_hotkey("summon", "ctrl+alt+space").wait().has_value());
  // The fake counts up, so a second grab would have changed the id, for example from 1 to 2. The
  // same id shows that the existing grab was kept.
  EXPECT_EQ(HotkeyRegistry::get("summon").id, id);
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "ctrl+alt+space");
  EXPECT_EQ(live.size(), 1u);
  // Another name may not share it.
  auto r = register_global_hotkey("window-switch", "Control+Alt+Space").wait();
  EXPECT_EQ(r.error().message(),
            "failed to register global hotkey `Control+Alt+Space`: the combination is already "
            "registered as `summon`");
  // This shows that the refused name holds no registration, but not whether it has an entry,
  // because `get` gives 0 in both cases.
  EXPECT_EQ(HotkeyRegistry::get("window-switch").id, 0u);
  EXPECT_EQ(live.size(), 1u);
}

TEST_F(HotkeyService, UnregisterClearsSuspendKeepsTheText) {
  ASSERT_TRUE(register_global_hotkey("summon", "Alt+F5").wait().has_value());
  auto s = suspend_global_hotkey("summon").wait();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "Alt+F5");
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(HotkeyRegistry::get("summon").id, 0u);
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "Alt+F5");
  // Registering the kept text again works, and unregistering leaves nothing.
  ASSERT_TRUE(register_global_hotkey("summon", "Alt+F5").wait().has_value());
  ASSERT_TRUE(unregister_global_hotkey("summon").wait().has_value());
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), std::nullopt);
  // Suspending a name that was never registered succeeds with an empty optional; it is not an
  // error.
  EXPECT_EQ(suspend_global_hotkey("never").wait().value(), std::nullopt);
}

struct NullSink final : ShellEventSink {
  void on_shell_event(const ShellEvent&) override {}
};

TEST_F(HotkeyService, OtherThreadsRegisterThroughMainQueueJobs) {
  std::optional<orblib::Result<void>> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = register_global_hotkey("summon", "Super+Space").wait();
    done = true;
  });
  // The worker blocks in `wait` until this thread runs its job, so the loop must be pumped before
  // the join; joining first would leave both threads waiting on each other.
  NullSink sink;
  while (!done) MainLoop::process_loop()->run_iteration(sink, /*wait=*/false);
  t.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(live.size(), 1u);

  // A closed queue drops the job, and the caller hears so instead of waiting forever.
  MainLoop::process_loop()->set_jobs_open(false);
  std::optional<orblib::Result<void>> dropped;
  // Joining without pumping works here because the closed queue drops the job, and the drop itself
  // ends the wait.
  std::thread([&] { dropped = unregister_global_hotkey("summon").wait(); }).join();
  // The loop is shared by the whole process, so the queue is opened again for whatever runs next.
  MainLoop::process_loop()->set_jobs_open(true);
  EXPECT_EQ(dropped->error().message(), "the global hotkey job was dropped");
}

}  // namespace
}  // namespace orbgui
