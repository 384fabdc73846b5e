// The clipboard against a real X server, with xclip as the other client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "orbgui/platform/x11/x11_clipboard.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui {
namespace {

using test_support::XServer;

// A child with DISPLAY set, its stdin and stdout piped.
struct Child {
  pid_t pid = -1;
  // The parent's ends of the pipes: `in` writes to the child's stdin and `out` reads its stdout.
  int in = -1;
  int out = -1;
};

Child spawn(const std::string& display, const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of this child and of children started later. A
  // stray copy of a write end would keep its reader from seeing the end of input. The copies made
  // by dup2 below do not carry the flag, so they survive the exec.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if the exec failed. `_exit` skips the exit handlers and buffered output that
    // the fork copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading the child's output would never report the end.
  close(out[1]);
  return Child{pid, in[1], out[0]};
}

// Feeds `input`, then reads the child's output until it ends, serving `clip` meanwhile.
std::string finish(Child ch, const std::string& input, x11::ClipboardX11* clip) {
  size_t written = 0;
  // With non-blocking pipes a read that finds nothing returns -1 and the loop goes on; only 0, the
  // end of the output, finishes it.
  fcntl(ch.in, F_SETFL, O_NONBLOCK);
  fcntl(ch.out, F_SETFL, O_NONBLOCK);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true;
  while (out_open && std::chrono::steady_clock::now() < deadline) {
    // All input is written, so closing the pipe tells the child that there is no more. With empty
    // input this happens on the first pass.
    if (ch.in >= 0 && written == input.size()) {
      close(ch.in);
      ch.in = -1;
    }
    std::vector<pollfd> fds{{ch.out, POLLIN, 0}};
    if (ch.in >= 0) fds.push_back({ch.in, POLLOUT, 0});
    if (clip != nullptr) fds.push_back({clip->fd(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    // When `clip` owns the clipboard, the child's output depends on an answer from this very
    // thread. Blocking on the child instead would leave each side waiting for the other.
    if (clip != nullptr) clip->dispatch();
    if (ch.in >= 0) {
      const ssize_t n = write(ch.in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
    char buf[65536];
    const ssize_t n = read(ch.out, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) out_open = false;
  }
  if (ch.in >= 0) close(ch.in);
  close(ch.out);
  int status = 0;
  waitpid(ch.pid, &status, 0);
  return got;
}

// Records errors as "title: message" and successes as the text key in digits.
struct Toasts final : CopyToasts {
  std::vector<std::string> seen;
  void show_error_toast(std::string_view title, std::string_view message) override {
    seen.push_back(std::string(title) + ": " + std::string(message));
  }
  void show_success_toast(uint32_t key) override { seen.push_back(std::to_string(key)); }
};

// Tests ClipboardX11 directly, without the process-wide handle. No main loop runs here, so
// requests from other clients are answered only while a test dispatches, as `finish` does.
class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    auto c = x11::ClipboardX11::open(server_->display().c_str());
    ASSERT_TRUE(c.has_value()) << c.error();
    clip_ = std::move(*c);
  }
  void TearDown() override {
    // An xclip that owns the selection stays alive to serve it, so it is ended and reaped here.
    for (pid_t p : owners_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    return finish(
        spawn(server_->display(), {"xclip", "-o", "-selection", "clipboard", "-t", target}), "",
        clip_.get());
  }
  // xclip as the owner of `data`, kept in the foreground so that the test can end it.
  void xclip_in(const std::string& data, const std::string& target = "UTF8_STRING") {
    // Remembered because a test may call this twice: the previous xclip still owns the clipboard
    // at first and must not be taken for the new one.
    const xcb_window_t before = clip_->current_owner();
    Child ch = spawn(server_->display(),
                     {"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target});
    owners_.push_back(ch.pid);
    size_t off = 0;
    while (off < data.size()) {
      // A pipe may take only part of the data, so the loop continues from where the last write
      // stopped.
      const ssize_t n = write(ch.in, data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    close(ch.in);
    close(ch.out);
    // xclip owns the selection once it has read its input; wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const xcb_window_t now = clip_->current_owner();
      if (now != XCB_NONE && now != before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "xclip did not take the clipboard";
  }

  static XServer* server_;
  std::unique_ptr<x11::ClipboardX11> clip_;
  std::vector<pid_t> owners_;
};
XServer* ClipboardTest::server_ = nullptr;

TEST_F(ClipboardTest, CopiedTextReachesXclipWithItsTargetsAndComesBackWithoutTheServer) {
  const std::string text = "漢字 ✓ text";
  ASSERT_TRUE(clip_->write_text(text).has_value());
  EXPECT_EQ(xclip_out(), text);
  EXPECT_EQ(xclip_out("TEXT"), text);
  // The answer to TARGETS is the list of formats on offer, which xclip prints by name.
  const std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;
  // MULTIPLE and unknown targets are refused: xclip prints nothing.
  EXPECT_EQ(xclip_out("image/png"), "");
  EXPECT_EQ(clip_->read_text().value(), text);
}

TEST_F(ClipboardTest, OneMebibyteTravelsBothWays) {
  std::string big;
  for (size_t i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " ✓\n";
  // The text must not fit in one chunk, or the test would not cover a transfer in pieces. The loop
  // above stops at the first line that reaches 1048576 bytes.
  ASSERT_GT(big.size(), clip_->chunk_size());
  ASSERT_TRUE(clip_->write_text(big).has_value());
  EXPECT_EQ(xclip_out(), big);

  std::string other = big;
  // The final newline stays in place. The new text differs from `big`, so a read that returned our
  // own earlier copy would fail the comparison.
  std::reverse(other.begin(), other.end() - 1);
  // Reversing split multi-byte characters; keep the text valid by using ASCII only.
  for (char& c : other) {
    // Each ✓ is three bytes and becomes "###", so the size does not change.
    if (static_cast<unsigned char>(c) >= 0x80) c = '#';
  }
  xclip_in(other);
  auto got = clip_->read_text();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), other.size());
  EXPECT_EQ(*got, other);
}

TEST_F(ClipboardTest, TextOfAnotherOwnerIsReadAndAnImageOnlyOwnerIsNotText) {
  xclip_in("from xclip ✓");
  EXPECT_EQ(clip_->read_text().value(), "from xclip ✓");
  // This owner offers image/png and no text target, so the read has to report that no text is
  // available.
  xclip_in("\x89PNG not really", "image/png");
  EXPECT_EQ(clip_->read_text().error(), x11::ClipboardX11::kNotAvailable);
  // Text that is not UTF-8 is refused the same way.
  xclip_in("bad \xff\xfe bytes");
  EXPECT_EQ(clip_->read_text().error(), x11::ClipboardX11::kNotAvailable);
}

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, fetches the
// clipboard's text before answering.
std::string run_fake_manager(const std::string& display, std::atomic<bool>& ready) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto atom = [c](const char* n) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(n), n), nullptr);
    const xcb_atom_t a = r->atom;
    free(r);
    return a;
  };
  const xcb_atom_t manager = atom("CLIPBOARD_MANAGER"), clipboard = atom("CLIPBOARD"),
                   utf8 = atom("UTF8_STRING"), prop = atom("_SAVED");
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, w, manager, XCB_CURRENT_TIME);
  // The reply shows that the server has processed the ownership request. Setting `ready` earlier
  // could let the test call `hand_over` while there is still no manager.
  free(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr));
  ready = true;
  std::string saved;
  xcb_selection_request_event_t request{};
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      // Copied because the event is freed below, while the answer is sent only after the text has
      // arrived in a later event.
      request = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
      // The manager asks for the text before it answers, so `hand_over` has to serve this request
      // while it waits for its own reply.
      xcb_convert_selection(c, w, clipboard, utf8, prop, XCB_CURRENT_TIME);
      xcb_flush(c);
    } else if (type == XCB_SELECTION_NOTIFY) {
      // Reads the property and deletes it. The length counts 4-byte units, so 1 << 20 allows up to
      // 4 MiB.
      auto* r =
          xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, utf8, 0, 1 << 20), nullptr);
      if (r != nullptr) {
        saved.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
        free(r);
      }
      xcb_selection_notify_event_t reply{};
      reply.response_type = XCB_SELECTION_NOTIFY;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      // Returning the requested property, not XCB_NONE, reports that the save succeeded.
      reply.property = request.property;
      xcb_send_event(c, 0, request.requestor, 0, reinterpret_cast<const char*>(&reply));
      // A round trip, so that the server has sent the reply before the connection closes
      // (it may drop a closing client's unprocessed requests).
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      // The break skips the free at the end of the loop.
      free(ev);
      break;
    }
    free(ev);
  }
  xcb_disconnect(c);
  return saved;
}

TEST_F(ClipboardTest, AtExitTheTextGoesToTheClipboardManager) {
  EXPECT_FALSE(clip_->hand_over());  // nothing owned
  ASSERT_TRUE(clip_->write_text("keep me ✓").has_value());
  EXPECT_FALSE(clip_->hand_over());  // no manager
  std::atomic<bool> ready{false};
  // The manager needs a thread of its own, because `hand_over` blocks this one until the manager
  // has answered.
  auto saved =
      std::async(std::launch::async, [&] { return run_fake_manager(server_->display(), ready); });
  while (!ready) std::this_thread::yield();
  EXPECT_TRUE(clip_->hand_over());
  EXPECT_EQ(saved.get(), "keep me ✓");
}

TEST(ClipboardHandle, CopyBeforeTheHandleExistsSaysSoAndToastsTellTheOutcome) {
  // The handle belongs to the whole process, so the test empties it first and again at the end. No
  // X server is needed.
  Clipboard::close();
  Toasts toasts;
  EXPECT_FALSE(copy_text_to_clipboard(toasts, "x"));
  EXPECT_EQ(toasts.seen,
            std::vector<std::string>{"Cannot connect to clipboard: Clipboard has not been inited"});
  EXPECT_EQ(Clipboard::ensure_inited().error().message(), "Clipboard has not been inited");

  struct Failing final : ClipboardBackend {
    std::expected<std::string, std::string> read_text() override {
      return std::unexpected(std::string("nope"));
    }
    std::expected<void, std::string> write_text(std::string) override {
      return std::unexpected(std::string("refused"));
    }
  };
  Clipboard::install(std::make_unique<Failing>());
  toasts.seen.clear();
  // A backend now exists, so the copy gets past the first check and fails in the write, which has
  // a different toast title.
  EXPECT_FALSE(copy_text_to_clipboard(toasts, "x"));
  EXPECT_EQ(toasts.seen, std::vector<std::string>{"Operation failed: refused"});
  EXPECT_EQ(read_clipboard_text().error().message(), "nope");
  Clipboard::close();
}

}  // namespace
}  // namespace orbgui
