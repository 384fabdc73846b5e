// The shell against a real Xvfb: window events from the server, input from xdotool.
#include "orbgui/platform/x11/x11_shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ranges>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/x11/x11_conn.h"
#include "orbgui/platform/x11/x11_props.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

// Drives a Shell against one X server that the whole suite shares, with a fresh Shell for each
// test. Input goes in through xdotool or a second X connection, comes back from the server as
// protocol events, and the sink appends the translated window events to `events_`. A test usually
// clears `events_`, causes something, pumps until a condition holds and then compares what was
// recorded. Windows end with their test's connection, but keymaps, held keys and the pointer
// position stay on the server, so a test that changes them affects the ones after it.
class ShellTest : public ::testing::Test {
 protected:
  // The raw static pointer owns the server after release(), so TearDownTestSuite has to delete it.
  // A server that did not start is left as null here and is reported by SetUp.
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A fatal failure here makes gtest skip the test body, so the tests use `server_` and `shell_`
  // without checking them again.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    auto s = Shell::connect(server_->display().c_str());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    shell_ = std::move(*s);
    // Events are copied, so tests can inspect them long after the callback has returned.
    shell_->set_event_sink([this](const WindowEvent& ev) { events_.push_back(ev); });
  }

  // Fills in size and position only where the caller gave none, so tests can rely on 200x100 at
  // 10,20. It returns once the window has the keyboard focus, which xdotool's key events need.
  // With `active` false the condition holds from the start and focus is not awaited.
  std::shared_ptr<X11Window> open(WindowAttributes a = {}) {
    if (!a.inner_size) a.inner_size = PhysicalSize{200, 100};
    if (!a.position) a.position = PhysicalPosition{10, 20};
    auto w = shell_->create_window(a);
    EXPECT_TRUE(w.has_value());
    auto win = *w;
    EXPECT_TRUE(pump_until(*shell_, [&] { return win->is_key() || !a.active; }));
    return win;
  }

  // Counts everything recorded since `events_` was last cleared, not since this call. An event
  // that is already there satisfies it at once, and after one Resized a wait for 2 needs just one
  // more.
  bool wait_for(WindowEventKind kind, size_t count = 1) {
    // The parameter `count` hides the method of the same name, hence the explicit `this->`.
    return pump_until(*shell_, [&] { return this->count(kind) >= count; });
  }
  size_t count(WindowEventKind kind) const {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const WindowEvent& e) { return e.kind == kind; }));
  }
  // The pointers refer into `events_`. Another recorded event may reallocate the vector and a
  // clear empties it, so use the result before pumping or clearing again.
  std::vector<const WindowEvent*> of(WindowEventKind kind) const {
    std::vector<const WindowEvent*> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(&e);
    }
    return out;
  }

  static XServer* server_;
  std::unique_ptr<Shell> shell_;
  std::vector<WindowEvent> events_;
};

XServer* ShellTest::server_ = nullptr;

TEST_F(ShellTest, CreatedWindowIsMappedFocusedAndReportsItsGeometry) {
  auto w = open();
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_key());
  EXPECT_FALSE(w->is_occluded());
  EXPECT_EQ(w->inner_size(), (PhysicalSize{200, 100}));
  EXPECT_EQ(w->inner_position(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(w->frame_extents(), FrameExtents{});  // no window manager
  // More than one focus event is tolerated; what matters is that the last one reports the focus as
  // gained.
  ASSERT_GE(count(WindowEventKind::Focused), 1u);
  EXPECT_TRUE(std::get<bool>(of(WindowEventKind::Focused).back()->payload));
  EXPECT_EQ(w->handle().window, w->id());
  EXPECT_EQ(w->handle().connection, shell_->connection());
}

TEST_F(ShellTest, TypedKeysCarryCodesTextAndModifiers) {
  auto w = open();
  events_.clear();
  ASSERT_EQ(server_->xdotool({"type", "--delay", "0", "aB"}), 0);
  ASSERT_EQ(server_->xdotool({"key", "ctrl+a"}), 0);
  // Ten events: press and release of A make 2, Shift around B makes 4, and Control around A makes
  // 4. Waiting for all of them ensures the last press has been recorded.
  ASSERT_TRUE(wait_for(WindowEventKind::KeyboardInput, 10));
  std::vector<std::string> presses;
  for (const auto* e : of(WindowEventKind::KeyboardInput)) {
    const auto& k = std::get<KeyEvent>(e->payload);
    if (k.state != ElementState::Pressed) continue;
    presses.push_back(std::string(key_code_str(k.physical_key.code)) + ":" + k.text);
  }
  // Text follows the modifiers while the code stays that of the physical key: Shift turns b into
  // B, and Control turns a into the control character 1. The modifier keys themselves carry no
  // text.
  EXPECT_EQ(presses, (std::vector<std::string>{"KeyA:a", "ShiftLeft:", "KeyB:B",
                                               "ControlLeft:", "KeyA:\x01"}));
  bool saw_ctrl = false;
  for (const auto* e : of(WindowEventKind::ModifiersChanged)) {
    const auto& m = std::get<Modifiers>(e->payload);
    // Both fields are compared for equality, so a state with any further modifier, or with the
    // right-hand Control, does not count.
    if (m.state == modifier_bits::kControl && m.sides == modifier_sides::kLeftControl) {
      saw_ctrl = true;
    }
  }
  EXPECT_TRUE(saw_ctrl);
}

// A keymap change is announced among the key events (a client remapped a spare key here; the
// first key of another keyboard, XTEST's, announces that keyboard's keymap). A key queued
// before the change's Shift reads as it was typed, not in the state the server has by the
// time the shell reaches the change.
TEST_F(ShellTest, KeysQueuedBehindAKeymapChangeKeepTheirState) {
  auto w = open();
  // The keymap is changed over a second connection, so that the shell learns of it only from the
  // server's announcement, as it would with another client.
  auto conn = *Conn::open(server_->display().c_str());
  xcb_connection_t* c = conn->c();
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Keycodes lie between 8 and 255 in the X protocol, so the count is at most 248 and fits in 8
  // bits.
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const uint8_t per = map->keysyms_per_keycode;
  int spare = -1;
  // Looks from the highest keycode down for one without any keysym. The reply is a flat table with
  // `per` entries for each keycode: with per = 7, row 10 covers entries 70 to 76 and belongs to
  // keycode min_keycode + 10.
  for (int i = count - 1; i >= 0 && spare < 0; --i) {
    if (std::all_of(syms + i * per, syms + (i + 1) * per, [](xcb_keysym_t k) { return k == 0; })) {
      spare = setup->min_keycode + i;
    }
  }
  // `syms` points into this reply, so it can be freed only after the search.
  free(map);
  ASSERT_GE(spare, 0) << "no spare keycode";
  // Writes a whole row for the spare keycode with `sym` in the first column and no symbol in the
  // rest; a `sym` of 0 makes the keycode spare again.
  const auto remap = [&](xcb_keysym_t sym) {
    std::vector<xcb_keysym_t> row(per, 0);
    row[0] = sym;
    xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(spare), per, row.data());
    // The server handles one connection's requests in order, so this reply proves that the new
    // mapping is in place. xdotool uses a connection of its own, and without the wait its keys
    // could overtake the change.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done before the keys
  };
  remap(0xffd4);  // F35
  events_.clear();
  // The shell is not pumped while xdotool runs, so the keymap change, both events of A and the
  // Shift press are all waiting when it next reads. By then the server's current state already has
  // Shift down.
  ASSERT_EQ(server_->xdotool({"key", "a", "keydown", "Shift_L"}), 0);
  ASSERT_TRUE(wait_for(WindowEventKind::KeyboardInput, 3));
  ASSERT_EQ(server_->xdotool({"keyup", "Shift_L"}), 0);
  ASSERT_TRUE(wait_for(WindowEventKind::KeyboardInput, 4));
  // Later tests share this server, so the borrowed keycode is given back.
  remap(0);
  std::vector<std::string> seen;
  for (const auto& e : events_) {
    if (e.kind == WindowEventKind::KeyboardInput) {
      const auto& k = std::get<KeyEvent>(e.payload);
      // The `{:?}` format quotes and escapes the text, so an empty string shows up as "" in the
      // comparison.
      seen.push_back(fmt::format("{} {} {:?}", key_code_str(k.physical_key.code),
                                 k.state == ElementState::Pressed ? "pressed" : "released",
                                 k.text));
    } else if (e.kind == WindowEventKind::ModifiersChanged) {
      const auto& m = std::get<Modifiers>(e.payload);
      seen.push_back(fmt::format("modifiers {:#x} sides {:#x}", m.state, m.sides));
    }
  }
  // Had A been read in the server's later state, its text would be "A" or a modifiers entry would
  // come before it. The list also fixes the order for Shift: the key event first, then the
  // modifier change it causes.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(KeyA pressed "a")",
                      R"(KeyA released "")",
                      R"(ShiftLeft pressed "")",
                      R"(modifiers 0x4 sides 0x1)",
                      R"(ShiftLeft released "")",
                      R"(modifiers 0x0 sides 0x0)",
                  }))
      << fmt::format("{}", fmt::join(seen, "\n"));
}

}  // namespace
}  // namespace orbgui::x11

namespace orbgui::x11 {
namespace {

TEST_F(ShellTest, KeysOfEveryGroupLandOnTheirCodes) {
  auto w = open();
  // On the left is the X keysym name that xdotool takes, on the right the code the shell has to
  // report. The two vocabularies differ, as in Prior and PageUp or Super_L and MetaLeft.
  const struct {
    const char* keysym;
    std::string_view code;
  } cases[] = {
      {"grave", "Backquote"},
      {"1", "Digit1"},
      {"z", "KeyZ"},
      {"slash", "Slash"},
      {"space", "Space"},
      {"Return", "Enter"},
      {"Tab", "Tab"},
      {"BackSpace", "Backspace"},
      {"Super_L", "MetaLeft"},
      {"Delete", "Delete"},
      {"Prior", "PageUp"},
      {"Down", "ArrowDown"},
      {"Up", "ArrowUp"},
      {"KP_Add", "NumpadAdd"},
      {"KP_Enter", "NumpadEnter"},
      {"Escape", "Escape"},
      {"Print", "PrintScreen"},
      {"Pause", "Pause"},
      {"XF86Back", "BrowserBack"},
      {"XF86Eject", "Eject"},
      {"XF86AudioMute", "AudioVolumeMute"},
      {"Undo", "Undo"},
      {"F1", "F1"},
      {"F12", "F12"},
  };
  for (const auto& c : cases) {
    events_.clear();
    ASSERT_EQ(server_->xdotool({"key", c.keysym}), 0) << c.keysym;
    // Waits for the release as well as the press; a release still on its way would otherwise land
    // in the next case and be taken for its first event.
    ASSERT_TRUE(wait_for(WindowEventKind::KeyboardInput, 2)) << c.keysym;
    const auto& k = std::get<KeyEvent>(of(WindowEventKind::KeyboardInput)[0]->payload);
    EXPECT_TRUE(k.physical_key.identified) << c.keysym;
    EXPECT_EQ(key_code_str(k.physical_key.code), c.code) << c.keysym;
  }
}

}  // namespace
}  // namespace orbgui::x11

namespace orbgui::x11 {
namespace {

std::string line(const WindowEvent& e) {
  return format_window_event(e);
}

TEST_F(ShellTest, PointerButtonsWheelAndCrossing) {
  auto w = open();
  const std::string id = std::to_string(w->id());
  // Parks the pointer outside the window, which covers 10,20 to 210,120, so that the next move has
  // to cross its border and produce an enter event.
  ASSERT_EQ(server_->xdotool({"mousemove", "500", "500"}), 0);
  ASSERT_TRUE(pump_until(*shell_, [] { return true; }));
  events_.clear();
  // The buttons are clicked in the order 1, 3, 2, 8, 9, 10 and then 4 to 7. X reports wheel steps
  // as buttons 4 to 7, and each of those clicks must come out as a single MouseWheel event rather
  // than a press and a release.
  ASSERT_EQ(server_->xdotool({"mousemove", "--window",  id,    "50",    "40", "click", "1", "click",
                              "3",         "click",     "2",   "click", "8",  "click", "9", "click",
                              "10",        "click",     "4",   "click", "5",  "click", "6", "click",
                              "7",         "mousemove", "600", "600"}),
            0);
  // The final move out of the window comes last in the xdotool sequence, so once the leave event
  // is here the clicks have been recorded too.
  ASSERT_TRUE(wait_for(WindowEventKind::CursorLeft));
  std::vector<std::string> got;
  for (const auto& e : events_) {
    // Keeps just the first of several CursorMoved events in a row, so the comparison does not
    // depend on how many motion events the server sends for one move.
    if (e.kind == WindowEventKind::CursorMoved && !got.empty() &&
        got.back().starts_with("CursorMoved")) {
      continue;
    }
    got.push_back(line(e));
  }
  const std::vector<std::string> want{"CursorEntered 50,40",
                                      "CursorMoved 50,40",
                                      "MouseInput left pressed",
                                      "MouseInput left released",
                                      "MouseInput right pressed",
                                      "MouseInput right released",
                                      "MouseInput middle pressed",
                                      "MouseInput middle released",
                                      "MouseInput back pressed",
                                      "MouseInput back released",
                                      "MouseInput forward pressed",
                                      "MouseInput forward released",
                                      "MouseInput other(10) pressed",
                                      "MouseInput other(10) released",
                                      "MouseWheel lines 0,1 moved",
                                      "MouseWheel lines 0,-1 moved",
                                      "MouseWheel lines 1,0 moved",
                                      "MouseWheel lines -1,0 moved",
                                      "CursorLeft 600,600"};
  // Positions of the leave are outside the window; compare kinds and fields up to there.
  ASSERT_EQ(got.size(), want.size()) << fmt::format("{}", fmt::join(got, "\n"));
  for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_TRUE(got.back().starts_with("CursorLeft"));
}

TEST_F(ShellTest, ResizeMoveCloseOcclusionAndDestroy) {
  auto w = open();
  const std::string id = std::to_string(w->id());
  events_.clear();
  // Asks for widths 210, 220, 230, 240 and 250 in a row. The wait below looks only at the newest
  // Resized event, so the steps in between may be reported or merged.
  for (int i = 1; i <= 5; ++i) w->request_inner_size(PhysicalSize{200u + 10u * i, 100});
  ASSERT_TRUE(pump_until(*shell_, [&] {
    auto r = of(WindowEventKind::Resized);
    return !r.empty() && std::get<PhysicalSize>(r.back()->payload).width == 250;
  }));
  ASSERT_EQ(server_->xdotool({"windowmove", id, "300", "200"}), 0);
  ASSERT_TRUE(pump_until(*shell_, [&] {
    auto m = of(WindowEventKind::Moved);
    return !m.empty() &&
           std::get<PhysicalPosition>(m.back()->payload) == PhysicalPosition{300, 200};
  }));
  EXPECT_EQ(w->inner_position(), (PhysicalPosition{300, 200}));

  // The close button of a window manager: WM_DELETE_WINDOW from another client.
  auto other = Conn::open(server_->display().c_str());
  ASSERT_TRUE(other.has_value());
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w->id();
  // Atoms are numbered by the server, not by the connection, so the values the other client looks
  // up mean the same to the shell.
  m.type = (*other)->atom(Atom::WM_PROTOCOLS);
  m.data.data32[0] = (*other)->atom(Atom::WM_DELETE_WINDOW);
  // With an empty event mask the server delivers the message to the client that created the
  // window, which is the shell's connection.
  xcb_send_event((*other)->c(), 0, w->id(), XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&m));
  xcb_flush((*other)->c());
  ASSERT_TRUE(wait_for(WindowEventKind::CloseRequested));

  w->set_visible(false);
  ASSERT_TRUE(pump_until(*shell_, [&] { return !w->is_visible(); }));
  ASSERT_GE(count(WindowEventKind::Occluded), 1u);
  EXPECT_TRUE(std::get<bool>(of(WindowEventKind::Occluded).back()->payload));
  // Forgets the Occluded event from hiding, so that the exact count below covers showing alone.
  events_.clear();
  w->set_visible(true);
  ASSERT_TRUE(wait_for(WindowEventKind::Exposed));
  ASSERT_EQ(count(WindowEventKind::Occluded), 1u);
  EXPECT_FALSE(std::get<bool>(of(WindowEventKind::Occluded).back()->payload))
      << fmt::format("{}", fmt::join(events_ | std::views::transform(line), "\n"));

  // The test still holds the X11Window, so the lookup below has to come back empty although the
  // object itself is alive.
  w->destroy();
  ASSERT_TRUE(wait_for(WindowEventKind::Destroyed));
  EXPECT_EQ(shell_->window(w->id()), nullptr);
}

// A round trip outside the loop's read (a frame query, the GPU driver's requests) reads
// the events in front of its reply into xcb's queue; the loop must hand them on without
// waiting for the next traffic on the descriptor.
TEST_F(ShellTest, EventsAReplyReadAheadOfAreDispatchedAtOnce) {
  auto w = open();
  MainLoop loop;
  // Collects the kinds of the window events the loop delivers; other shell events are ignored.
  struct Sink final : ShellEventSink {
    void on_shell_event(const ShellEvent& ev) override {
      if (ev.kind == ShellEventKind::WindowEvent) kinds.push_back(ev.window->kind);
    }
    std::vector<WindowEventKind> kinds;
  } sink;
  const MainLoop::SourceId source = shell_->attach(loop);
  // Takes in whatever opening the window left behind, so that after the clear the sink sees just
  // the effects of the move.
  loop.run_iteration(sink, /*wait=*/false);
  sink.kinds.clear();

  // Another client moves the window; once its round trip is back, the server has sent our
  // ConfigureNotify, and ours reads it ahead of the reply.
  auto other = Conn::open(server_->display().c_str());
  ASSERT_TRUE(other.has_value());
  const uint32_t xy[] = {150, 120};
  xcb_configure_window((*other)->c(), w->id(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
  std::free(xcb_get_input_focus_reply((*other)->c(), xcb_get_input_focus((*other)->c()), nullptr));
  // Reading the position is a round trip on the shell's own connection. The server sent the
  // ConfigureNotify before this reply, so xcb queues the event while looking for the reply, and
  // the next iteration must find it without the descriptor becoming readable.
  EXPECT_EQ(w->inner_position(), (PhysicalPosition{150, 120}));
  loop.run_iteration(sink, /*wait=*/false);
  EXPECT_EQ(std::ranges::count(sink.kinds, WindowEventKind::Moved), 1)
      << fmt::format("{}", sink.kinds.size());
  // The loop is a local and is destroyed before the fixture's shell, so the connection is detached
  // from it first.
  loop.remove_source(source);
}

// Window managers differ in whether a window's new size or its new state comes first; the
// state change alone is a resize too, so the maximized state is read again either way.
TEST_F(ShellTest, AChangeOfTheMaximizedStateIsReportedAsAResize) {
  auto w = open();
  auto other = Conn::open(server_->display().c_str());
  ASSERT_TRUE(other.has_value());
  const xcb_atom_t state = (*other)->atom(Atom::_NET_WM_STATE);
  // The order matters: the second write below passes a length of 1 and so stores just the vertical
  // atom.
  const xcb_atom_t both[] = {(*other)->atom(Atom::_NET_WM_STATE_MAXIMIZED_VERT),
                             (*other)->atom(Atom::_NET_WM_STATE_MAXIMIZED_HORZ)};
  events_.clear();
  // No window manager runs on this server, so the other client writes the state property in its
  // place.
  xcb_change_property((*other)->c(), XCB_PROP_MODE_REPLACE, w->id(), state, XCB_ATOM_ATOM, 32, 2,
                      both);
  xcb_flush((*other)->c());
  ASSERT_TRUE(wait_for(WindowEventKind::Resized));
  EXPECT_TRUE(w->is_maximized());
  // Only one of the two is not maximized; an unrelated change of the property is no resize.
  xcb_change_property((*other)->c(), XCB_PROP_MODE_REPLACE, w->id(), state, XCB_ATOM_ATOM, 32, 1,
                      both);
  xcb_flush((*other)->c());
  ASSERT_TRUE(wait_for(WindowEventKind::Resized, 2));
  EXPECT_FALSE(w->is_maximized());
  // Goes from one atom to none. The window counts as not maximized before and after, so no third
  // Resized may follow.
  xcb_delete_property((*other)->c(), w->id(), state);
  xcb_flush((*other)->c());
  // The condition is never true, so this pumps for the full 50 ms and gives an unwanted event time
  // to show up.
  pump_until(
      *shell_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(count(WindowEventKind::Resized), 2u);
  // The size never changed; the event for a state change carries the current size.
  EXPECT_EQ(std::get<PhysicalSize>(of(WindowEventKind::Resized).back()->payload),
            (PhysicalSize{200, 100}));
}

TEST_F(ShellTest, FocusMovesBetweenWindows) {
  auto a = open();
  auto b = open();
  // Opening b takes the focus away from a. Both sides are awaited, because the loss and the gain
  // arrive as separate events.
  ASSERT_TRUE(pump_until(*shell_, [&] { return b->is_key() && !a->is_key(); }));
  a->make_key_and_front();
  ASSERT_TRUE(pump_until(*shell_, [&] { return a->is_key() && !b->is_key(); }));
  std::vector<std::string> focus;
  for (const auto* e : of(WindowEventKind::Focused)) {
    focus.push_back(
        fmt::format("{}:{}", e->window == a->id() ? "a" : "b", std::get<bool>(e->payload)));
  }
  // Covers everything since the first window was opened, as `events_` is not cleared here. At each
  // switch the old window's loss must come before the new window's gain.
  EXPECT_EQ(focus, (std::vector<std::string>{"a:true", "a:false", "b:true", "b:false", "a:true"}));
}

}  // namespace
}  // namespace orbgui::x11

namespace orbgui::x11 {
namespace {

std::string text_prop(Shell& shell, xcb_window_t w, xcb_atom_t a) {
  auto p = read_property(shell.connection(), w, a);
  if (!p || !*p) return "<none>";
  return std::string((*p)->bytes.begin(), (*p)->bytes.end());
}

TEST_F(ShellTest, CreationAttributesAreReadBackFromTheServer) {
  // Two pixels in one row, four bytes each in the order red, green, blue, alpha: opaque red and
  // half-transparent blue.
  WindowIcon icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  auto w = open({.title = "Grüße",
                 .inner_size = PhysicalSize{320, 240},
                 .position = PhysicalPosition{5, 6},
                 .min_inner_size = PhysicalSize{100, 80},
                 .max_inner_size = PhysicalSize{900, 700},
                 .decorations = false,
                 .theme = Theme::Dark,
                 .icon = icon});
  const auto& conn = *shell_->conn();
  EXPECT_EQ(text_prop(*shell_, w->id(), conn.atom(Atom::_NET_WM_NAME)), "Grüße");
  EXPECT_EQ(text_prop(*shell_, w->id(), XCB_ATOM_WM_NAME), "Grüße");
  EXPECT_EQ(text_prop(*shell_, w->id(), conn.atom(Atom::_GTK_THEME_VARIANT)), "dark");
  EXPECT_EQ(w->theme(), Theme::Dark);

  auto hints = read_property(shell_->connection(), w->id(), XCB_ATOM_WM_NORMAL_HINTS);
  ASSERT_TRUE(hints && *hints);
  // The property is a row of 32-bit words: flags first, then four for position and size, which
  // puts the minimum at words 5 and 6 and the maximum at 7 and 8.
  auto h = property_u32s(**hints, XCB_ATOM_WM_SIZE_HINTS, 18);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ((*h)[5], 100u);  // min width, height
  EXPECT_EQ((*h)[6], 80u);
  EXPECT_EQ((*h)[7], 900u);  // max width, height
  EXPECT_EQ((*h)[8], 700u);

  auto motif = read_property(shell_->connection(), w->id(), conn.atom(Atom::_MOTIF_WM_HINTS));
  ASSERT_TRUE(motif && *motif);
  auto m = property_u32s(**motif, conn.atom(Atom::_MOTIF_WM_HINTS), 5);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0], 2u);  // decorations given
  EXPECT_EQ((*m)[2], 0u);  // none

  auto ic = read_property(shell_->connection(), w->id(), conn.atom(Atom::_NET_WM_ICON));
  ASSERT_TRUE(ic && *ic);
  auto px = property_u32s(**ic, XCB_ATOM_CARDINAL, 4);
  ASSERT_TRUE(px.has_value());
  // Width and height come first, then one word per pixel with alpha in the top byte. The bytes 0,
  // 0, 255, 128 become 0x800000ff: blue stays at 255, so colours are not multiplied by alpha.
  EXPECT_EQ(*px, (std::vector<uint32_t>{2, 1, 0xffff0000u, 0x800000ffu}));

  // A fixed-size window pins min and max to its size; a malformed icon is refused.
  auto fixed = open({.title = "fixed", .inner_size = PhysicalSize{200, 150}, .resizable = false});
  // A 4x4 icon needs 4 * 4 * 4 = 64 bytes and this one has 3.
  fixed->set_icon(WindowIcon{4, 4, {1, 2, 3}});
  auto fh =
      property_u32s(**read_property(shell_->connection(), fixed->id(), XCB_ATOM_WM_NORMAL_HINTS),
                    XCB_ATOM_WM_SIZE_HINTS, 18);
  ASSERT_TRUE(fh.has_value());
  EXPECT_EQ((std::vector<uint32_t>{(*fh)[5], (*fh)[6], (*fh)[7], (*fh)[8]}),
            (std::vector<uint32_t>{200, 150, 200, 150}));
  auto none = read_property(shell_->connection(), fixed->id(), conn.atom(Atom::_NET_WM_ICON));
  // The outer value says that the read worked, the inner one whether the property exists. Checking
  // both keeps a failed read from passing as a missing icon.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orbgui::x11
