/*
 * Plays scripted key steps into a recorder and checks the text it announces, the toasts it asks
 * for and whether it is still recording. The fake host only notes the calls it gets, and the
 * on-change callback only keeps the text, so no hotkey is registered here.
 */
#include "orbgui/services/hotkey_recorder.h"

#include <gtest/gtest.h>

#include <vector>

#include "orbgui/platform/global_hotkey.h"
#include "orbgui/platform/key_code.h"

namespace orbgui {
namespace {

using namespace hotkey_mods;

// Stands in for the widget layer: toast keys are kept in call order, and a toast with a duration
// other than 3 seconds fails the running test.
struct RecordingHost final : RecorderHost {
  std::vector<uint32_t> toasts;
  int rebuilds = 0;
  void show_info_toast(uint32_t key, uint32_t seconds) override {
    EXPECT_EQ(seconds, 3u);
    toasts.push_back(key);
  }
  void rebuild_row() override { ++rebuilds; }
};

// One step of a recording: a press with modifiers, a release, or a focus loss.
struct Step {
  // `key` matters only for Press and Release; the two focus kinds ignore it, so the table gives
  // them an empty name.
  enum Kind { Press, Release, FocusLost, WindowNotKey } kind;
  std::string_view key;
  uint8_t mods = 0;
};

// `value()` throws for a name without a code, so a misspelt key stops the test instead of sending
// a wrong code.
uint8_t key_of(std::string_view name) {
  return key_code_from_name(name).value();
}

TEST(HotKeyRecorder, KeySequencesGiveATextOrAToast) {
  struct Case {
    std::string_view what;
    std::vector<Step> steps;
    // Empty means the callback must not run, as for a refused text, a cancelled recording or the
    // text already set.
    std::optional<std::string> changed;  // the on-change text
    std::vector<uint32_t> toasts;
    bool still_recording;
  };
  const std::string current = "Control+Alt+Space";
  // The modifier order comes from the bits: Control and Shift held with KeyK give
  // `Shift+Control+KeyK`. In the refused case Shift+KeyA is a candidate until its release, which
  // shows toast 19 and keeps recording.
  const std::vector<Case> cases{
      {"press and release",
       {{Step::Press, "KeyK", kControl | kShift}, {Step::Release, "KeyK"}},
       "Shift+Control+KeyK",
       {},
       false},
      {"a later press replaces the candidate",
       {{Step::Press, "KeyK", kControl}, {Step::Press, "F5", kAlt}, {Step::Release, "F5"}},
       "Alt+F5",
       {},
       false},
      {"releasing another key commits nothing",
       {{Step::Press, "F5", kAlt}, {Step::Release, "KeyK"}},
       std::nullopt,
       {},
       true},
      {"a typing key with Shift is refused and recording goes on",
       {{Step::Press, "KeyA", kShift}, {Step::Release, "KeyA"}},
       std::nullopt,
       {19},
       true},
      {"the current text again",
       {{Step::Press, "Space", kControl | kAlt}, {Step::Release, "Space"}},
       std::nullopt,
       {40},
       false},
      {"escape alone ends without a change",
       {{Step::Press, "F5", kAlt}, {Step::Press, "Escape", 0}},
       std::nullopt,
       {},
       false},
      {"control+escape is a candidate",
       {{Step::Press, "Escape", kControl | kShift}, {Step::Release, "Escape"}},
       "Shift+Control+Escape",
       {},
       false},
      {"a modifier alone builds no candidate",
       {{Step::Press, "ShiftLeft", kShift}, {Step::Release, "ShiftLeft"}, {Step::FocusLost, ""}},
       std::nullopt,
       {},
       false},
      {"focus loss commits the held candidate",
       {{Step::Press, "ArrowUp", kShift}, {Step::FocusLost, ""}},
       "Shift+ArrowUp",
       {},
       false},
      {"the window losing key status commits",
       {{Step::Press, "F2", kSuper}, {Step::WindowNotKey, ""}},
       "Super+F2",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Host and recorder are new for each case, so no candidate or toast carries over.
    RecordingHost host;
    HotKeyRecorder rec(host, current);
    std::optional<std::string> changed;
    rec.set_on_change([&](const std::string& t) { changed = t; });
    rec.set_recording(true);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Press:
          rec.key_pressed(key_of(s.key), s.mods);
          break;
        case Step::Release:
          rec.key_released(key_of(s.key));
          break;
        case Step::FocusLost:
          rec.focus_lost();
          break;
        case Step::WindowNotKey:
          rec.window_focus_changed(false);
          break;
      }
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(host.toasts, c.toasts);
    EXPECT_EQ(rec.recording(), c.still_recording);
    // The stored text may differ from the starting one only when the callback ran, and then both
    // must be the same text.
    EXPECT_EQ(rec.current(), c.changed.value_or(current));
  }
}

TEST(HotKeyRecorder, TheRecordingCallbackHearsOnlyChangesAndIdleKeysDoNothing) {
  RecordingHost host;
  // The current text is empty, so an accepted shortcut cannot be taken for the one already set.
  HotKeyRecorder rec(host, "");
  std::vector<bool> flags;
  rec.set_on_recording_change([&](bool r) { flags.push_back(r); });
  // Before recording starts a press leaves no candidate, so the release after it has nothing to
  // commit.
  rec.key_pressed(key_of("F5"), kAlt);
  rec.key_released(key_of("F5"));
  rec.commit_pending();  // nothing pending
  EXPECT_TRUE(host.toasts.empty());
  rec.set_recording(true);
  rec.set_recording(true);
  rec.key_pressed(key_of("F5"), kAlt);
  rec.key_released(key_of("F5"));
  // The second `set_recording(true)` adds no entry; the `false` comes from the commit itself,
  // which ends the recording.
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(rec.current(), "Alt+F5");
  EXPECT_EQ(host.rebuilds, 1);
}

}  // namespace
}  // namespace orbgui
