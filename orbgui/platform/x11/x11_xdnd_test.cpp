// File drags into a shell window, from a small XDND source of our own on another
// connection (xdotool cannot drag files).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

// The source side of XDND: owns XdndSelection, sends the messages, serves the uri-list.
class DragSource {
 public:
  // The 1x1 window is never mapped. It exists to own the selection and to be the source id that
  // the messages carry.
  explicit DragSource(const std::string& display) : conn_(*Conn::open(display.c_str())) {
    c_ = conn_->c();
    win_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, conn_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c_, win_, conn_->atom(Atom::XdndSelection), XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  int fd() const { return xcb_get_file_descriptor(c_); }
  // A round trip: everything sent before has been processed by the server.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_window_t window() const { return win_; }

  // Sends one XDND message: data32[0] names the source window and d1 to d4 fill data32[1] to
  // data32[4]. Passing `from` puts another window's id in data32[0], as if a different source had
  // spoken. With an empty event mask the server delivers the event to the client that created
  // `target`, here the shell.
  void send(xcb_window_t target, Atom type, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
            xcb_window_t from = XCB_NONE) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = target;
    m.type = conn_->atom(type);
    m.data.data32[0] = from != XCB_NONE ? from : win_;
    m.data.data32[1] = d1;
    m.data.data32[2] = d2;
    m.data.data32[3] = d3;
    m.data.data32[4] = d4;
    xcb_send_event(c_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }
  void enter(xcb_window_t target) {
    // The top byte of d1 is the protocol version, 5, so the word is 0x05000000. Its lowest bit
    // stays 0, which says that the types fit in the message itself; only the first of the three
    // slots is used.
    send(target, Atom::XdndEnter, 5u << 24, conn_->atom(Atom::kUriList), 0, 0);
  }
  void position(xcb_window_t target, uint16_t x, uint16_t y) {
    // Root coordinates share one word, x in the high half and y in the low: 150,80 becomes
    // 0x00960050.
    send(target, Atom::XdndPosition, 0, uint32_t{x} << 16 | y, XCB_CURRENT_TIME,
         conn_->atom(Atom::XdndActionCopy));
  }
  void drop(xcb_window_t target) { send(target, Atom::XdndDrop, 0, XCB_CURRENT_TIME, 0, 0); }
  void leave(xcb_window_t target) { send(target, Atom::XdndLeave, 0, 0, 0, 0); }

  // Answers selection requests with `uri_list`; counts the status and finished replies.
  void serve() {
    // Handles what has already arrived and returns without blocking, so it can be called again and
    // again from the pump's condition.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      // The top bit marks events sent by another client with SendEvent. Status and finished
      // messages come that way, so a client message arrives as 161 and is compared as 33.
      const uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        // The property has to be written before the notify is sent, because the notify tells the
        // requestor that the data is there to read. The whole list goes in one write.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, r->target, 8,
                            static_cast<uint32_t>(uri_list.size()), uri_list.data());
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        // Naming the property means success; XCB_NONE here would mean that the conversion was
        // refused.
        n.property = r->property;
        n.time = r->time;
        xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type == conn_->atom(Atom::XdndStatus)) {
          ++statuses;
          // Bit 0 of the status says whether the target would take the drop. The latest status
          // overwrites earlier ones.
          accepted = (m->data.data32[1] & 1) != 0;
        }
        if (m->type == conn_->atom(Atom::XdndFinished)) ++finished;
      }
      std::free(ev);
    }
  }

  // Set this before the shell is pumped: `serve` sends whatever it holds when a request is
  // handled.
  std::string uri_list;
  int statuses = 0;
  int finished = 0;
  bool accepted = false;

 private:
  std::shared_ptr<Conn> conn_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = XCB_NONE;
};

// The suite shares one X server, while each test gets its own shell, window and drag source. The
// shell and the source run on the same thread, so tests wait through `until`, which keeps both
// sides moving.
class XdndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    shell_ = std::move(*Shell::connect(server_->display().c_str()));
    shell_->set_event_sink([this](const WindowEvent& ev) { events_.push_back(ev); });
    WindowAttributes a;
    a.inner_size = PhysicalSize{300, 200};
    // Drags are given in root coordinates and events report them relative to the window, so
    // expected positions are the sent ones minus 100,50.
    a.position = PhysicalPosition{100, 50};
    win_ = *shell_->create_window(a);
    ASSERT_TRUE(pump_until(*shell_, [&] { return win_->is_key(); }));
    // The window's opening events end with ModifiersChanged. Waiting for it lets the clear below
    // remove them all, so that the tests see drag events only.
    ASSERT_TRUE(pump_until(*shell_, [&] {
      return !events_.empty() && events_.back().kind == WindowEventKind::ModifiersChanged;
    }));
    source_ = std::make_unique<DragSource>(server_->display());
    events_.clear();
  }
  // Serves the source before each check of `done`. The shell gets the file list only when the
  // source answers its request, so pumping the shell alone would wait until the timeout.
  bool until(const std::function<bool()>& done) {
    return pump_until(*shell_,
                      [&] {
                        source_->serve();
                        return done();
                      },
                      std::chrono::seconds(10), {source_->fd()});
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(format_window_event(e));
    return out;
  }

  // Owned by the suite: released from its unique_ptr at set-up, deleted at tear-down, and null if
  // the server did not start.
  static XServer* server_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<X11Window> win_;
  std::unique_ptr<DragSource> source_;
  std::vector<WindowEvent> events_;
};

XServer* XdndTest::server_ = nullptr;

TEST_F(XdndTest, TwoFilesHoveredThenDroppedDecoded) {
  source_->uri_list = "file:///tmp/one%20file.txt\r\nfile:///tmp/caf%C3%A9\r\n";
  source_->enter(win_->id());
  source_->position(win_->id(), 150, 80);
  // Both files must be hovered and the position answered before the drop goes out, which fixes the
  // order of the four events below. The position is 150-100, 80-50, so 50,30; %20 decodes to a
  // space and the two bytes %C3%A9 to one é.
  ASSERT_TRUE(until([&] { return events_.size() >= 2 && source_->statuses >= 1; }));
  EXPECT_TRUE(source_->accepted);
  source_->drop(win_->id());
  ASSERT_TRUE(until([&] { return source_->finished >= 1; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"(HoveredFile "/tmp/one file.txt" at 50,30)",
                         R"(HoveredFile "/tmp/café" at 50,30)",
                         R"(DroppedFile "/tmp/one file.txt" at 50,30)",
                         R"(DroppedFile "/tmp/café" at 50,30)",
                     }));
}

TEST_F(XdndTest, LeaveCancelsTheHover) {
  source_->uri_list = "file:///tmp/a\r\n";
  source_->enter(win_->id());
  source_->position(win_->id(), 120, 60);
  // The leave is sent only once the hover has been reported, so there is something to cancel.
  ASSERT_TRUE(until([&] { return events_.size() >= 1; }));
  source_->leave(win_->id());
  ASSERT_TRUE(until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{R"(HoveredFile "/tmp/a" at 20,10)", "HoveredFileCancelled"}));
}

TEST_F(XdndTest, MessagesFromASourceThatNeverEnteredAreIgnored) {
  source_->uri_list = "file:///tmp/a\r\n";
  source_->position(win_->id(), 120, 60);
  source_->drop(win_->id());
  source_->leave(win_->id());
  // A drag that did enter, then messages naming another source window.
  source_->enter(win_->id());
  source_->send(win_->id(), Atom::XdndDrop, 0, XCB_CURRENT_TIME, 0, 0, 0x1234567);
  source_->send(win_->id(), Atom::XdndLeave, 0, 0, 0, 0, 0x1234567);
  // That nothing happens cannot be waited for, so the order of round trips shows it: the source's
  // first, then the shell's.
  source_->sync();
  win_->inner_size();  // and one of the shell's: what the source sent has arrived
  ASSERT_TRUE(until([] { return true; }));
  // The message is evaluated only when the check fails, so `front` is not called on an empty list.
  EXPECT_TRUE(events_.empty()) << lines().front();
  EXPECT_EQ(source_->statuses, 0);
  EXPECT_EQ(source_->finished, 0);
}

TEST_F(XdndTest, HostileUriListsAreCappedAndFilteredWithoutFailing) {
  // The first three entries are another scheme, an escape without hex digits and an escape giving
  // a byte that is not UTF-8. With the 100000 good ones that makes 100003 lines, of which 4096 may
  // come out as drops.
  std::string list = "http://example.com/\r\nfile:///bad%zz\r\nfile:///ok%ff\r\n";
  for (int i = 0; i < 100000; ++i) list += "file:///f" + std::to_string(i) + "\r\n";
  source_->uri_list = list;
  source_->enter(win_->id());
  source_->position(win_->id(), 150, 80);
  // Sent before `serve` has run at all, so the drop is under way before the shell can have the
  // list.
  source_->drop(win_->id());
  ASSERT_TRUE(until([&] { return source_->finished >= 1; }));
  size_t dropped = 0;
  for (const auto& e : events_) dropped += e.kind == WindowEventKind::DroppedFile ? 1 : 0;
  EXPECT_EQ(dropped, 4096u);
}

}  // namespace
}  // namespace orbgui::x11
