// The shell's window events on the main thread: keys and the input method to the focus
// path, window state kept and broadcast late (or at once on focus), resizes debounced into
// one surface sizing, expose and occlusion repaints; the input method's app events.
#include "orbgui/ui/ui_input/shell_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orbgui/app/event_loop.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/test_support/input_test_support.h"
#include "orbgui/ui/ui_input/frame_schedule.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using test_support::InputWindow;
using test_support::Pad;
using Logs = std::vector<std::string>;

class ShellInputTest : public test_support::AppLoopTest {};

// Pads with these flags log events broadcast to the whole tree, such as maximized, window-state
// and view-resized.
constexpr uint16_t kBroadcasts = WidgetEventFlags::VIEW | WidgetEventFlags::WINDOW;

using orblib::test_support::count_of;

// A focused text field: the view's input focus on a pad that takes keys.
Pad& field(InputWindow& w) {
  Pad& f = w.pad("f", {20, 20, 220, 60}, WidgetEventFlags::KEY_FOCUS);
  w.frame();
  w.view->input_focus = f.n().self();
  return f;
}

// The physical code is the low seven bits of the keysym, so a press and a release made with the
// same keysym share a code and are paired, while 'q' (113) and 'Q' (81) are different keys.
KeyEvent key(uint32_t keysym, std::string text, bool press = true) {
  return KeyEvent{{true, static_cast<uint8_t>(keysym & 0x7F), 0},
                  keysym,
                  std::move(text),
                  press ? ElementState::Pressed : ElementState::Released,
                  false};
}

TEST_F(ShellInputTest, KeysGoToTheFocusPathAndPrintableTextWithThem) {
  using modifier_bits::kControl;
  using modifier_bits::kShift;
  // since_focus_ms lies on either side of the 50 ms gate: 100 passes, 20 does not. In the wanted
  // lines keysyms are decimal, so 0xff09 reads 65289, and the modifiers are a bit mask, 0x4 for
  // shift and 0x20 for control.
  struct Case {
    const char* name;
    uint64_t since_focus_ms;
    uint32_t mods;
    KeyEvent k;
    Logs want;
  } cases[] = {
      {"a letter", 100, 0, key('a', "a"), {"f:key 97 down", "f:text a"}},
      {"within 50 ms of the focus only the text", 20, 0, key('a', "a"), {"f:text a"}},
      {"shift keeps the text", 100, kShift, key('A', "A"), {"f:key 65 down mods 0x4", "f:text A"}},
      {"control drops it", 100, kControl, key('a', "\x01"), {"f:key 97 down mods 0x20"}},
      {"control with a printable text drops it too",
       100,
       kControl,
       key('a', "a"),
       {"f:key 97 down mods 0x20"}},
      {"tab is no text", 100, 0, key(0xff09, "\t"), {"f:key 65289 down"}},
      {"delete is no text", 100, 0, key(0xffff, "\x7f"), {"f:key 65535 down"}},
      {"a C1 control is no text", 100, 0, key(0x85, "\xc2\x85"), {"f:key 133 down"}},
      {"invalid UTF-8 is no text", 100, 0, key('x', "\xff"), {"f:key 120 down"}},
      {"no text on release", 100, 0, key('a', "a", false), {"f:key 97 up"}},
  };
  for (const Case& c : cases) {
    // A new window for each case keeps the log and the record of pressed keys from leaking into
    // the next.
    InputWindow w;
    field(w);
    w.send(WindowEventKind::ModifiersChanged, Modifiers{c.mods, 0});
    {
      // Written straight into the keyboard state, because a Focused event would set the time of
      // the change to the present and close the gate.
      auto g = w.view->ctx.lock();
      g->keyboard.key_focus = true;
      g->keyboard.last_focus_change_us = w.host.now - c.since_focus_ms * 1000;
    }
    w.send(WindowEventKind::KeyboardInput, c.k);
    EXPECT_EQ(w.log, c.want) << c.name;
  }
}

TEST_F(ShellInputTest, ControlQInAFocusedWindowExitsAndReachesNoWidget) {
  using modifier_bits::kControl;
  using modifier_bits::kShift;
  // exits counts the posted Exit events, and want holds what still reached the field. Control+Q
  // past the gate has one exit and an empty log; control and shift together give mask 0x24 and no
  // exit.
  struct Case {
    const char* name;
    uint64_t since_focus_ms;
    bool focused;
    uint32_t mods;
    KeyEvent k;
    size_t exits;
    Logs want;
  } cases[] = {
      {"control+q", 100, true, kControl, key('q', "\x11"), 1, {}},
      {"control+Q with caps lock", 100, true, kControl, key('Q', "\x11"), 1, {}},
      {"control+shift+q is another key",
       100,
       true,
       kControl | kShift,
       key('Q', "\x11"),
       0,
       {"f:key 81 down mods 0x24"}},
      {"q alone is text", 100, true, 0, key('q', "q"), 0, {"f:key 113 down", "f:text q"}},
      {"within 50 ms of the focus", 20, true, kControl, key('q', "\x11"), 0, {}},
      {"an unfocused window", 100, false, kControl, key('q', "\x11"), 0, {}},
      {"the release", 100, true, kControl, key('q', "", false), 0, {"f:key 113 up mods 0x20"}},
  };
  for (const Case& c : cases) {
    InputWindow w;
    field(w);
    w.send(WindowEventKind::ModifiersChanged, Modifiers{c.mods, 0});
    {
      auto g = w.view->ctx.lock();
      g->keyboard.key_focus = c.focused;
      g->keyboard.last_focus_change_us = w.host.now - c.since_focus_ms * 1000;
    }
    w.host.posted.clear();
    w.send(WindowEventKind::KeyboardInput, c.k);
    EXPECT_EQ(test_support::count_kind(w.host.posted, AppEventKind::Exit), c.exits) << c.name;
    EXPECT_EQ(w.log, c.want) << c.name;
  }
}

TEST_F(ShellInputTest, AReleaseCarriesTheModifiersOfItsPress) {
  InputWindow w;
  field(w);
  // Time 0 puts the focus change far behind the host's clock, so both keys pass the gate.
  w.view->ctx.lock()->keyboard.last_focus_change_us = 0;
  w.send(WindowEventKind::ModifiersChanged, Modifiers{modifier_bits::kControl, 0});
  w.send(WindowEventKind::KeyboardInput, key('c', "\x03"));
  // Control is let go before the key. The release must still report 0x20, since handle_key_input
  // stored the modifiers under the key's code at the press.
  w.send(WindowEventKind::ModifiersChanged, Modifiers{0, 0});
  w.send(WindowEventKind::KeyboardInput, key('c', "", false));
  EXPECT_EQ(w.log, (Logs{"f:key 99 down mods 0x20", "f:key 99 up mods 0x20"}));
  EXPECT_TRUE(w.view->ctx.lock()->keyboard.pressed.empty());
}

TEST_F(ShellInputTest, InputMethodEventsReachTheFocusedWidget) {
  const std::string ni = "\xe4\xbd\xa0";  // 你, three bytes
  using R = std::optional<std::pair<size_t, size_t>>;
  // Ranges are byte offsets. For the three-byte character 0-3 survives, while 1-3 starts inside it
  // and 0-9 ends past it; the preedit then arrives without a range. Only a commit of exactly one
  // line break is dropped, so two of them come through.
  struct Case {
    ImeEventKind kind;
    std::string text;
    R range;
    Logs want;
  } cases[] = {
      {ImeEventKind::Preedit, "ni", R{{2, 2}}, {"f:preedit 'ni' 2-2"}},
      {ImeEventKind::Preedit, ni, R{{0, 3}}, {"f:preedit '" + ni + "' 0-3"}},
      {ImeEventKind::Preedit, ni, R{{1, 3}}, {"f:preedit '" + ni + "'"}},  // inside a character
      {ImeEventKind::Preedit, ni, R{{0, 9}}, {"f:preedit '" + ni + "'"}},  // past the end
      {ImeEventKind::Preedit, "ab", R{{2, 1}}, {"f:preedit 'ab'"}},        // reversed
      {ImeEventKind::Commit, ni, R{}, {"f:text " + ni}},
      {ImeEventKind::Commit, "\n", R{}, {}},
      {ImeEventKind::Commit, "\r", R{}, {}},
      {ImeEventKind::Commit, "\n\n", R{}, {"f:text \n\n"}},
      {ImeEventKind::Enabled, "", R{}, {}},
      {ImeEventKind::Disabled, "", R{}, {"f:preedit ''"}},
  };
  for (const Case& c : cases) {
    InputWindow w;
    field(w);
    // Starts as true, so the check below shows that Disabled clears it and the other kinds leave
    // it alone.
    w.window->runtime().ime_allowed = true;
    w.send(WindowEventKind::Ime, ImeEvent{c.kind, c.text, c.range});
    EXPECT_EQ(w.log, c.want) << static_cast<int>(c.kind) << " " << c.text;
    EXPECT_EQ(w.window->runtime().ime_allowed, c.kind != ImeEventKind::Disabled);
  }
}

TEST_F(ShellInputTest, InvalidUtf8FromTheInputMethodIsDroppedWithAWarn) {
  InputWindow w;
  field(w);
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // The first text ends in the middle of a two-byte sequence; the second is the encoded form of
    // U+D800, a surrogate, which UTF-8 does not allow.
    w.send(WindowEventKind::Ime, ImeEvent{ImeEventKind::Commit, "a\xc3", std::nullopt});
    w.send(WindowEventKind::Ime, ImeEvent{ImeEventKind::Preedit, "\xed\xa0\x80", std::nullopt});
    out = cap.take();
  }
  EXPECT_EQ(count_of(out, "WARN"), 2u) << out;
  EXPECT_NE(out.find("orbgui::app::ime"), std::string::npos) << out;
  EXPECT_TRUE(w.log.empty());
}

TEST_F(ShellInputTest, AnInputMethodEventFromTheShellReachesTheWidgetThroughTheShellDispatch) {
  InputWindow w;
  field(w);
  const WindowEvent ev{InputWindow::kId, WindowEventKind::Ime,
                       ImeEvent{ImeEventKind::Commit, "ok", std::nullopt}};
  ActiveEventLoop loop(process_event_loop()->main_loop);
  // Goes in through the app core's shell dispatch, so the commit arrives only if the window event
  // hook leads to this layer.
  dispatch_shell_event(w.ctx, ShellEvent{ShellEventKind::WindowEvent, &ev}, loop);
  EXPECT_EQ(w.log, (Logs{"f:text ok"}));
}

TEST_F(ShellInputTest, ABurstOfResizesGivesOneSurfaceSizingWithTheLastSize) {
  InputWindow w;
  w.pad("b", {0, 0, 10, 10}, kBroadcasts);
  w.frame();
  const uint32_t gen0 = w.window->size_generation.load();
  for (uint32_t i = 1; i <= 10; ++i) {
    w.native->size = {400 + 24 * i, 300 + 18 * i};
    w.send(WindowEventKind::Resized, PhysicalSize{400 + 24 * i, 300 + 18 * i});
    // The events are 5 ms apart, well inside the 30 ms delay, so each one replaces the pending
    // requests of the one before.
    w.host.now += 5000;
  }
  EXPECT_EQ(w.window->size_generation.load(), gen0 + 10);
  EXPECT_EQ(w.host.scheduled.size(), 2u) << "one sizing and one state broadcast pending";
  w.host.pump(w.ctx);
  EXPECT_TRUE(w.frames.configured.empty()) << "nothing before the 30 ms after the last";
  w.host.now += 30'000;
  w.host.fire_scheduled();
  w.host.pump(w.ctx);
  EXPECT_EQ(w.frames.configured, (std::vector<std::pair<uint32_t, uint32_t>>{{640, 480}}));
  EXPECT_EQ(w.window->runtime().inner_size.width, 640u);
  const ViewScale vs = w.view->ctx.lock()->meta.view_scale;
  EXPECT_EQ(vs.width_px, 640u);
  EXPECT_EQ(vs.height_px, 480u);
  // Ten resizes leave a single window-state, with the resized flag's value 2, since setting the
  // flag again changes nothing.
  EXPECT_EQ(w.log, (Logs{"b:window-state 2", "b:view-resized"}));
}

TEST_F(ShellInputTest, AResizeRenderOfAnOlderGenerationStops) {
  InputWindow w;
  w.native->size = {500, 400};
  // Handling each event advances the generation, and the resize jobs run later. By then the first
  // job's generation is one behind, so only the second configures a surface.
  w.host.posted.emplace_back(app_ev::ApplySurfaceSize{InputWindow::kId, 0, 0});
  w.host.posted.emplace_back(app_ev::ApplySurfaceSize{InputWindow::kId, 0, 0});
  w.host.pump(w.ctx);  // both events first, then their two jobs
  EXPECT_EQ(w.frames.configured.size(), 1u) << "the first job found the generation moved on";
}

TEST_F(ShellInputTest, SurfaceSizesTheDeviceCannotTakeAreNotApplied) {
  struct Case {
    PhysicalSize size;
  } cases[] = {{{0, 0}}, {{0, 300}}, {{5000, 100}}};
  for (const Case& c : cases) {
    InputWindow w;
    // With the limit at 4096 the cases cover both sides zero, one side zero and one side too
    // large.
    w.view->window.max_surface_px = 4096;
    w.native->size = c.size;
    const uint32_t gen0 = w.window->size_generation.load();
    std::string out;
    {
      orblib::test_support::StdoutCapture cap;
      w.host.posted.emplace_back(app_ev::ApplySurfaceSize{InputWindow::kId, 0, 0});
      w.host.pump(w.ctx);
      out = cap.take();
    }
    EXPECT_TRUE(w.frames.configured.empty()) << c.size.width;
    EXPECT_NE(out.find("not applied"), std::string::npos) << out;
    EXPECT_EQ(w.window->size_generation.load(), gen0 + 1) << "a running resize render stops";
    EXPECT_EQ(w.view->ctx.lock()->meta.view_scale.width_px, 400u) << "the view keeps its size";
  }
}

TEST_F(ShellInputTest, AScaleChangeCarriesTheScaleAndAMaximizeIsBroadcastAtOnce) {
  InputWindow w;
  w.pad("b", {0, 0, 10, 10}, kBroadcasts);
  w.frame();
  w.send(WindowEventKind::ScaleFactorChanged, 1.5);
  // The key is the surface purpose and the window id. 1.5 × 1024 gives the 1536 expected below.
  auto it = w.host.scheduled.find({1, InputWindow::kId});
  ASSERT_NE(it, w.host.scheduled.end());
  const auto* a = it->second.second.get_if<app_ev::ApplySurfaceSize>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->has_scale, 1u);
  EXPECT_EQ(a->scale_x1024, 1536u);
  w.native->maximized = true;
  w.send(WindowEventKind::Resized, PhysicalSize{400, 300});
  // Nothing was pumped or fired: note_resize sends the maximized change during the event, while
  // the window-state broadcast is still waiting.
  EXPECT_EQ(w.log, (Logs{"b:maximized true"}));
  EXPECT_TRUE(w.window->runtime().maximized);
}

TEST_F(ShellInputTest, GainingTheFocusRedrawsTheOtherWindowsAtOnceLosingItWaits30Ms) {
  InputWindow w;
  w.pad("b", {0, 0, 10, 10}, kBroadcasts);
  w.frame();
  auto other = test_support::stand_in_window(78, false, test_support::stand_in_node());
  w.ctx->insert_window(other.window);

  // Has to be set before the event, because note_window_change asks the native window and does not
  // read the event's own true or false.
  w.native->key = true;
  w.send(WindowEventKind::Focused, true);
  w.host.pump(w.ctx);
  EXPECT_EQ(w.frames.redraws, 1) << "the other window, not this one";
  EXPECT_EQ(w.log, (Logs{"b:window-state 4"}));
  EXPECT_TRUE(w.host.scheduled.empty());
  EXPECT_EQ(w.native->calls, (Logs{"attention off"}));
  EXPECT_TRUE(w.view->ctx.lock()->keyboard.key_focus);
  EXPECT_EQ(w.host.probes, 1);

  w.log.clear();
  w.native->key = false;
  w.send(WindowEventKind::Focused, false);
  w.host.pump(w.ctx);
  EXPECT_EQ(w.frames.redraws, 1);
  // The loss is only scheduled; 30 ms later it arrives with the same flag value 4.
  EXPECT_TRUE(w.log.empty());
  w.host.now += 30'000;
  w.host.fire_scheduled();
  w.host.pump(w.ctx);
  EXPECT_EQ(w.log, (Logs{"b:window-state 4"}));
  EXPECT_FALSE(w.view->ctx.lock()->keyboard.key_focus);
}

TEST_F(ShellInputTest, ARedrawRequestRedrawsEveryOtherWindow) {
  InputWindow w;
  auto other = test_support::stand_in_window(78, false, test_support::stand_in_node());
  w.ctx->insert_window(other.window);
  w.send(WindowEventKind::RedrawRequested);
  EXPECT_EQ(w.frames.redraws, 1);
}

TEST_F(ShellInputTest, AnExposedWindowPresentsItsFrameAgain) {
  InputWindow w;
  w.host.now += 1'000'000;
  w.send(WindowEventKind::Exposed);
  ASSERT_EQ(w.host.posted.size(), 1u);
  EXPECT_EQ(w.host.posted[0].kind(), AppEventKind::Repaint);
  const int before = w.frames.renders;
  w.host.pump(w.ctx);
  EXPECT_EQ(w.frames.renders, before + 1);
}

TEST_F(ShellInputTest, AnOccludedWindowSkipsFramesAndRedrawsWhenShownAgain) {
  InputWindow w;
  w.send(WindowEventKind::Occluded, true);
  EXPECT_TRUE(w.view->window.occluded);
  EXPECT_TRUE(w.window->runtime().occluded);
  w.host.now += 1'000'000;
  const int before = w.frames.renders;
  w.host.posted.emplace_back(app_ev::Repaint{w.root(), nullptr});
  w.host.pump(w.ctx);
  EXPECT_EQ(w.frames.renders, before) << "hidden: nothing drawn";
  // No pump follows: uncovering redraws and repaints inside the event itself, so the render count
  // rises at once.
  w.send(WindowEventKind::Occluded, false);
  EXPECT_FALSE(w.view->window.occluded);
  EXPECT_EQ(w.host.wakes, 1);
  EXPECT_GT(w.frames.renders, before);
  EXPECT_EQ(w.host.scheduled.count({2, InputWindow::kId}), 1u) << "flag 16 broadcast later";
}

TEST_F(ShellInputTest, TheThemeFollowsTheSystemOnlyInFollowMode) {
  InputWindow w;
  auto dark = [&] { return w.view->ctx.lock()->meta.theme().ty == ThemeType::Dark; };
  w.send(WindowEventKind::ThemeChanged, Theme::Dark);
  EXPECT_TRUE(dark());
  w.host.posted.emplace_back(app_ev::SetThemeMode{0, w.root()});
  w.host.pump(w.ctx);
  EXPECT_FALSE(dark());
  // The fixed mode keeps this from being shown, but the runtime still records it, which is where
  // the return to mode 2 finds dark.
  w.send(WindowEventKind::ThemeChanged, Theme::Dark);
  EXPECT_FALSE(dark()) << "fixed to light";
  w.host.posted.emplace_back(app_ev::SetThemeMode{2, w.root()});
  w.host.pump(w.ctx);
  EXPECT_TRUE(dark()) << "back to the system's, which is dark";
}

// ---- the input method's app events ----

TEST_F(ShellInputTest, TheImeSpotIsRoundedHalfAwayFromZeroAndSaturated) {
  // want is the native call after scaling. At scale 2 an x of 10.25 becomes 20.5 and rounds to 21,
  // and a width of 7.25 becomes 14.5 and rounds to 15. Positions are signed and saturate at both
  // ends; sizes are unsigned, so negative and NaN sizes become 0.
  struct Case {
    float scale;
    float x, y, width, height;
    const char* want;
  } cases[] = {
      {1, 10.5f, 20.4f, 100.5f, 16, "ime area 11,20 101x16"},
      {1, -2.5f, -0.5f, -3, NAN, "ime area -3,-1 0x0"},
      {1, 3e9f, -3e9f, 5e9f, INFINITY, "ime area 2147483647,-2147483648 4294967295x4294967295"},
      {1, NAN, INFINITY, 1, 1, "ime area 0,2147483647 1x1"},
      {2, 10.25f, 5, 7.25f, 8, "ime area 21,10 15x16"},
  };
  for (const Case& c : cases) {
    InputWindow w;
    w.view->ctx.lock()->meta.view_scale.scale = c.scale;
    w.host.posted.emplace_back(app_ev::SetImeCursorArea{c.x, c.y, c.width, c.height, w.root()});
    w.host.pump(w.ctx);
    // Setting an area on a window whose input method is not yet allowed allows it first, hence the
    // two calls.
    EXPECT_EQ(w.native->calls, (Logs{"ime allowed", c.want})) << c.want;
    EXPECT_TRUE(w.window->runtime().ime_allowed);
  }
}

TEST_F(ShellInputTest, ImeAllowedResetAndRelease) {
  InputWindow w;
  Pad& f = field(w);
  w.host.posted.emplace_back(app_ev::SetImeAllowed{w.root(), true});
  w.host.posted.emplace_back(app_ev::SetImeCursorArea{1, 2, 3, 4, w.root()});
  w.host.pump(w.ctx);
  EXPECT_EQ(w.native->calls, (Logs{"ime allowed", "ime area 1,2 3x4"}))
      << "an allowed window is not allowed again";
  w.native->calls.clear();

  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    w.host.posted.emplace_back(app_ev::ResetIme{w.root()});
    w.host.pump(w.ctx);
    // Without an input context the reset is still called, and the warning is the only difference.
    w.native->has_input_context = false;
    w.host.posted.emplace_back(app_ev::ResetIme{w.root()});
    w.host.pump(w.ctx);
    out = cap.take();
  }
  EXPECT_EQ(w.native->calls, (Logs{"ime reset", "ime reset"}));
  EXPECT_EQ(count_of(out, "WARN"), 1u) << "only the window without an input context: " << out;
  EXPECT_NE(out.find("orbgui::window"), std::string::npos) << out;
  w.native->calls.clear();

  // The focus leaves the view: the field is unfocused, the window's input method released.
  f.n().request_focus();
  w.link();
  // Asserted first, as the checks after the release would mean nothing for a field that never had
  // the focus.
  ASSERT_TRUE(f.n().own_status() & UiNodeStatus::FOCUSED);
  const int redraws = w.frames.redraws;
  w.host.posted.emplace_back(app_ev::ReleaseImeFocus{w.root()});
  w.host.pump(w.ctx);
  EXPECT_FALSE(f.n().own_status() & UiNodeStatus::FOCUSED);
  EXPECT_EQ(w.view->input_focus, nullptr);
  EXPECT_EQ(w.frames.redraws, redraws + 1);
  EXPECT_EQ(w.native->calls, (Logs{"ime disallowed"}));
  EXPECT_FALSE(w.window->runtime().ime_allowed);
}

TEST_F(ShellInputTest, RoundingHelpers) {
  // The pairs differ where the sign matters: -0.5 rounds away from zero to -1 but is 0 unsigned,
  // and 1e300 saturates to the largest value of each type.
  struct Case {
    double v;
    int32_t i;
    uint32_t u;
  } cases[] = {{2.5, 3, 3},           {-2.5, -3, 0}, {0.49999, 0, 0},
               {-0.5, -1, 0},         {NAN, 0, 0},   {1e300, INT32_MAX, UINT32_MAX},
               {-1e300, INT32_MIN, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(round_sat_i32(c.v), c.i) << c.v;
    EXPECT_EQ(round_sat_u32(c.v), c.u) << c.v;
  }
  EXPECT_EQ(scale_x1024(1.25), 1280u);
  EXPECT_EQ(scale_x1024(-1), 0u);
}

}  // namespace
}  // namespace orbgui
