// Global hotkeys against a real X server: the grabs, the lock-key variants, another client's
// grab, and the registry on top.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_hotkeys.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui {
namespace {

using test_support::XServer;

struct Fired {
  uint32_t id;
  HotkeyState state;
  friend bool operator==(const Fired&, const Fired&) = default;
};

class HotkeyX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    reset_hotkey_service_for_tests();
    auto g = x11::HotkeyGrabber::open(server_->display().c_str());
    ASSERT_TRUE(g.has_value()) << g.error();
    grabber_ = g->get();
    ASSERT_TRUE(init_hotkey_service(std::move(*g)).has_value());
    set_hotkey_action_handler([this](uint32_t id, HotkeyState s) { fired_.push_back({id, s}); });
  }
  void TearDown() override {
    set_hotkey_action_handler({});
    reset_hotkey_service_for_tests();
    // The presses noted this server's time; a later test's server starts its clock afresh.
    x11::forget_user_time();
  }

  // Types the keys, then reads events until `n` hotkey events arrived or a quiet 300 ms
  // passed after the typing (events of a key already typed arrive well before).
  std::vector<Fired> type(const std::vector<std::string>& keys, size_t n) {
    fired_.clear();
    if (!keys.empty()) {
      std::vector<std::string> args{"key"};
      args.insert(args.end(), keys.begin(), keys.end());
      EXPECT_EQ(server_->xdotool(args), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          (n == 0 ? std::chrono::milliseconds(300) : std::chrono::seconds(10));
    while (fired_.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{grabber_->fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      grabber_->dispatch();
    }
    grabber_->dispatch();
    return fired_;
  }

  static XServer* server_;
  x11::HotkeyGrabber* grabber_ = nullptr;
  std::vector<Fired> fired_;
};
XServer* HotkeyX11::server_ = nullptr;

TEST_F(HotkeyX11, SummonFiresOncePerPressWithLockKeysAndFollowsReRegistration) {
  ASSERT_TRUE(register_global_hotkey("summon", "Control+Alt+Space").wait().has_value());
  const uint32_t id = HotkeyRegistry::get("summon").id;
  ASSERT_NE(id, 0u);
  const std::vector<Fired> once{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}};
  EXPECT_EQ(type({"ctrl+alt+space"}, 2), once);
  // With NumLock and then CapsLock lit as well.
  EXPECT_EQ(type({"Num_Lock", "ctrl+alt+space"}, 2), once);
  EXPECT_EQ(type({"Caps_Lock", "ctrl+alt+space", "Caps_Lock", "Num_Lock"}, 2), once);
  // Other combinations on the same key are not ours.
  EXPECT_TRUE(type({"ctrl+space", "alt+space"}, 0).empty());

  ASSERT_TRUE(register_global_hotkey("summon", "Alt+F5").wait().has_value());
  const uint32_t id2 = HotkeyRegistry::get("summon").id;
  EXPECT_NE(id2, id);
  EXPECT_TRUE(type({"ctrl+alt+space"}, 0).empty());
  EXPECT_EQ(type({"alt+F5"}, 2),
            (std::vector<Fired>{{id2, HotkeyState::Pressed}, {id2, HotkeyState::Released}}));
}

TEST_F(HotkeyX11, AGrabOfAnotherClientFailsWithTheTextAndTheOldHotkeyStays) {
  auto other = x11::HotkeyGrabber::open(server_->display().c_str());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->register_hotkey(HotKey{hotkey_mods::kAlt, key_codes::kF1 + 5}).has_value());

  ASSERT_TRUE(register_global_hotkey("summon", "Control+Alt+Space").wait().has_value());
  const uint32_t id = HotkeyRegistry::get("summon").id;
  auto r = register_global_hotkey("summon", "Alt+F6").wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to register global hotkey `Alt+F6`: the combination is grabbed by another "
            "client (BadAccess)");
  EXPECT_EQ(HotkeyRegistry::get("summon").id, id);
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "Control+Alt+Space");
  EXPECT_EQ(type({"ctrl+alt+space"}, 2).size(), 2u);

  // After the other client lets go, the combination is free for us. The server drops a
  // closed client's grabs once it reads the close, which can come after our next request on
  // another connection, so a refusal in between is no failure.
  other->reset();
  auto again = register_global_hotkey("summon", "Alt+F6").wait();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !again && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = register_global_hotkey("summon", "Alt+F6").wait();
  }
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(type({"alt+F6"}, 2).size(), 2u);
}

TEST_F(HotkeyX11, UnregisterAndSuspendReleaseTheGrab) {
  ASSERT_TRUE(register_global_hotkey("summon", "Super+F3").wait().has_value());
  ASSERT_TRUE(suspend_global_hotkey("summon").wait().has_value());
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), "Super+F3");
  EXPECT_TRUE(type({"super+F3"}, 0).empty());
  ASSERT_TRUE(register_global_hotkey("summon", "Super+F3").wait().has_value());
  EXPECT_EQ(type({"super+F3"}, 2).size(), 2u);
  ASSERT_TRUE(unregister_global_hotkey("summon").wait().has_value());
  EXPECT_EQ(HotkeyRegistry::key_text("summon"), std::nullopt);
  EXPECT_TRUE(type({"super+F3"}, 0).empty());
}

TEST_F(HotkeyX11, AKeymapChangeGrabsAgain) {
  ASSERT_TRUE(register_global_hotkey("summon", "Control+Alt+Space").wait().has_value());
  const uint32_t id = HotkeyRegistry::get("summon").id;
  // A new keymap: the grabs are made again on the keycodes it gives the same physical keys.
  ASSERT_EQ(server_->run({"setxkbmap", "-layout", "de"}), 0);
  EXPECT_TRUE(type({}, 0).empty());  // reads the keymap notification
  EXPECT_EQ(type({"ctrl+alt+space"}, 2),
            (std::vector<Fired>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  ASSERT_EQ(server_->run({"setxkbmap", "-layout", "us"}), 0);
  EXPECT_TRUE(type({}, 0).empty());
  EXPECT_EQ(type({"ctrl+alt+space"}, 2).size(), 2u);
}

}  // namespace
}  // namespace orbgui
