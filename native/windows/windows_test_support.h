// What the window tests share: a small JSON reader for the list, the fixture client, a fake
// window manager that writes the root's lists itself, and a host loop on a virtual clock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/windows/hostwin_windows.h"

// Lets tests drive the window module from outside and read back what it reports. Windows come from
// a Fixture process or an XClient connection, key_of joins their ids with a pid, and list_windows
// parses the module's JSON into a tree that listed, listed_ids and alive search. FakeManager
// writes root properties through an XClient it borrows, so that client must outlive it.
// VirtualLoop poses as the host's event loop: timers and descriptor callbacks run only when a test
// calls advance or deliver. The environment declared here is what spawn_on copies for child
// processes.
extern char** environ;

namespace hostwin::test {

// ---- JSON -------------------------------------------------------------------------------

struct Json {
  // The first alternative is the default, so Json{} is null. The reader stores plain numbers as
  // uint64_t, which keeps all 64 bits of a window key, and numbers with a minus sign as int64_t.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, std::vector<Json>,
               std::map<std::string, Json>>
      v;
  // A missing key, or a value that is no object, yields a shared null, so lookups can be chained
  // without checks. An absent key and an explicit null therefore look the same.
  const Json& operator[](const std::string& k) const {
    static const Json none;
    const auto* m = std::get_if<std::map<std::string, Json>>(&v);
    if (m == nullptr) return none;
    auto it = m->find(k);
    return it == m->end() ? none : it->second;
  }
  // The fallback is static so that the returned reference stays valid after the call.
  const std::vector<Json>& array() const {
    static const std::vector<Json> none;
    const auto* a = std::get_if<std::vector<Json>>(&v);
    return a == nullptr ? none : *a;
  }
  std::string str() const {
    const auto* s = std::get_if<std::string>(&v);
    return s == nullptr ? std::string() : *s;
  }
  // A negative number is converted modulo 2^64, so -1 reads as the largest uint64_t; anything that
  // is not a number reads as 0.
  uint64_t u64() const {
    if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
    return 0;
  }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
};

// A recursive descent parser over text it does not own: the text must outlive the reader, while
// the resulting tree holds its own copies. It accepts integers only; a fraction or exponent makes
// the read fail.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  // Text left over after the value fails the whole read. The position is not rewound, so a reader
  // serves one call.
  std::optional<Json> read() {
    auto j = value();
    ws();
    if (!j || i_ != s_.size()) return std::nullopt;
    return j;
  }

 private:
  void ws() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) != nullptr) ++i_;
  }
  // Reads one value at i_ and leaves i_ just past it. After a failure i_ stays wherever parsing
  // stopped, so callers pass the failure up instead of trying something else.
  std::optional<Json> value() {
    ws();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> m;
      ws();
      // The empty object is handled before the loop, which insists on a key. The comma expression
      // steps over the brace and then returns.
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, Json{m};
      while (true) {
        ws();
        auto k = string();
        ws();
        // The order matters: the bounds check comes before the read, and that read also consumes
        // the colon.
        if (!k || i_ >= s_.size() || s_[i_++] != ':') return std::nullopt;
        auto v = value();
        if (!v) return std::nullopt;
        // A repeated key keeps its last value.
        m[*k] = *v;
        ws();
        if (i_ >= s_.size()) return std::nullopt;
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
        // rejected.
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_++] != '}') return std::nullopt;
        return Json{m};
      }
    }
    if (c == '[') {
      ++i_;
      std::vector<Json> a;
      ws();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, Json{a};
      while (true) {
        auto v = value();
        if (!v) return std::nullopt;
        a.push_back(*v);
        ws();
        if (i_ >= s_.size()) return std::nullopt;
        // As with objects, a comma must be followed by a value: in [1,] the closing bracket is no
        // value and the read fails.
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_++] != ']') return std::nullopt;
        return Json{a};
      }
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Json{*s};
    }
    for (auto [word, j] : {std::pair{"true", Json{true}}, std::pair{"false", Json{false}},
                           std::pair{"null", Json{nullptr}}}) {
      // Only the prefix is compared; in truex the leftover x is rejected by the caller, which
      // expects a separator, a bracket or the end.
      if (s_.substr(i_).starts_with(word)) return i_ += std::strlen(word), j;
    }
    const bool neg = c == '-';
    if (neg) ++i_;
    uint64_t n = 0;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      n = n * 10 + static_cast<uint64_t>(s_[i_++] - '0');
    }
    // No digit was consumed: a lone minus sign or a character that starts no JSON value.
    if (i_ == start) return std::nullopt;
    if (neg) return Json{-static_cast<int64_t>(n)};
    return Json{n};
  }
  // Expects i_ on the opening quote and leaves it past the closing one. Bytes from 0x80 up are
  // copied as they are, so UTF-8 text passes through unchanged.
  std::optional<std::string> string() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      // JSON forbids raw control characters in strings. The cast is needed where char is signed:
      // the UTF-8 byte 0xC3 would be negative there and fail the test.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      c = s_[i_++];
      switch (c) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          const unsigned cp =
              static_cast<unsigned>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
          i_ += 4;
          if (cp >= 0x80) return std::nullopt;  // the module escapes control characters only
          out.push_back(static_cast<char>(cp));
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default:
          out.push_back(c);
      }
    }
    // The text ended before the closing quote.
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    return out;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// The text is copied by length before the handle's pointer is given back. Unparsable output
// becomes a null Json, which the helpers below see as a list without windows.
inline Json list_windows() {
  HostStringHandle h = hostwin_list_windows_json();
  std::string text(reinterpret_cast<const char*>(h.ptr), h.len);
  hostwin_free_string(h.ptr);
  auto j = JsonReader(text).read();
  return j ? *j : Json{};
}

// The pid fills the upper 32 bits and the window id the lower: pid 1234 (0x4d2) and window 5678
// (0x162e) give 0x4d20000162e.
inline uint64_t key_of(int64_t pid, uint32_t w) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | w;
}

// The listed window of that id, null when it is not listed.
inline const Json* listed(const Json& list, uint32_t w) {
  for (const Json& win : list["windows"].array()) {
    // Compares the low half of the key only, whatever the pid. The pointer leads into the caller's
    // list and is valid no longer than that list.
    if ((win["id"].u64() & 0xffffffffu) == w) return &win;
  }
  return nullptr;
}

// Keeps the order of the JSON, so tests can check the stacking as well as the membership.
inline std::vector<uint32_t> listed_ids(const Json& list) {
  std::vector<uint32_t> out;
  for (const Json& win : list["windows"].array()) {
    out.push_back(static_cast<uint32_t>(win["id"].u64() & 0xffffffffu));
  }
  return out;
}

// Entries of alive_ids are compared whole, since they are bare window ids without a pid in the
// upper half.
inline bool alive(const Json& list, uint32_t w) {
  for (const Json& id : list["alive_ids"].array()) {
    if (id.u64() == w) return true;
  }
  return false;
}

// Two digits a byte, so é in Latin-1 becomes e9. Titles in this form can hold spaces or newlines
// without breaking a one-line command. The casts keep bytes above 0x7f from becoming negative
// indexes.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// ---- processes ----------------------------------------------------------------------------

inline pid_t spawn_on(const std::string& display, const std::vector<std::string>& argv,
                      int in_fd = -1, int out_fd = -1, int err_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new DISPLAY goes in and the inherited one is left out below, so the child sees a single
  // value.
  std::vector<std::string> env_store{"DISPLAY=" + display};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_store.emplace_back(*e);
  }
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete, because growing the vector moves its
  // strings.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor leaves the child with the inherited stream. The duplicates made by dup2
  // lose the close-on-exec flag, so a pipe opened with O_CLOEXEC reaches the child only as 0, 1 or
  // 2.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; a failure is reported to
  // callers as -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop_process(pid_t pid) {
  // Needed because kill gives 0 and negative values a wider meaning: 0 signals the whole process
  // group and -1 every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A pid that names no process: a child that has exited and been reaped.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process. Until the
  // parent's wait reaps it, the child would still hold its pid as a zombie.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The fixture client, answering one line a command.
class Fixture {
 public:
  explicit Fixture(const std::string& display) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // The child reads commands from the first pipe and answers on the second. The parent then
    // closes the child's ends, so that a read sees end of file if the child dies.
    pid_ = spawn_on(display, {HOSTWIN_FIXTURE}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // After a failed start the descriptors and the pid are still -1, and each step skips them.
  ~Fixture() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    stop_process(pid_);
  }
  // A copy would close the same descriptors and stop the same process a second time.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  pid_t pid() const { return pid_; }

  // Sends one command and waits for its answer line, returned without the newline. A failed write
  // gives an empty string.
  std::string command(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    std::string answer;
    char ch = 0;
    pollfd p{from_, POLLIN, 0};
    // Reads a byte at a time so that nothing beyond this answer is taken from the pipe. The ten
    // seconds apply to each byte; a timeout or end of file returns what has arrived so far.
    while (::poll(&p, 1, 10000) > 0 && ::read(from_, &ch, 1) == 1 && ch != '\n') {
      answer.push_back(ch);
    }
    return answer;
  }
  uint32_t create(const std::string& options = {}) {
    const std::string id = command("new " + options);
    // An answer that does not start with a digit gives 0, which is never a real window id.
    return id.empty() || id[0] < '0' || id[0] > '9' ? 0 : static_cast<uint32_t>(std::stoul(id));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// ---- X ------------------------------------------------------------------------------------

// The test's own connection: writes properties anywhere (as a hostile client or a fake
// manager would) and waits for the root's properties to change.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Property events on the root are what wakes wait_until early. Several clients may select
    // them, so this does not disturb a manager.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    sync();
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }

  // Creates the atom if the server does not know it yet. The call waits for a reply, so each use
  // costs a round trip.
  xcb_atom_t atom(const std::string& name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  // Items are counted in units of format, not in bytes: three window ids in format 32 are 3 items.
  // The request is only queued, so call sync before another connection has to see it.
  void set(xcb_window_t w, const std::string& prop, xcb_atom_t type, uint8_t format,
           const void* data, size_t items) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), type, format,
                        static_cast<uint32_t>(items), data);
  }
  void set_bytes(xcb_window_t w, const std::string& prop, const std::string& type,
                 std::string_view bytes) {
    set(w, prop, atom(type), 8, bytes.data(), bytes.size());
  }
  void set_cards(xcb_window_t w, const std::string& prop, xcb_atom_t type,
                 const std::vector<uint32_t>& v) {
    set(w, prop, type, 32, v.data(), v.size());
  }
  void remove(xcb_window_t w, const std::string& prop) { xcb_delete_property(c_, w, atom(prop)); }
  // The id is chosen on the client side and returned before the server has seen the request. Under
  // a manager the map request goes to it first, so the window may appear later.
  xcb_window_t create_window(bool map) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (map) xcb_map_window(c_, w);
    return w;
  }
  // Any request with a reply would do: the server handles one connection's requests in order, so
  // once the answer is here, the earlier ones have been carried out.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  std::vector<uint32_t> root_cards(const std::string& prop) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom(prop), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
        nullptr);
    std::vector<uint32_t> out;
    // A property that does not exist comes back with format 0 and so gives an empty vector.
    if (r != nullptr && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      // The length is in bytes: 12 bytes make three values.
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
  // Waits, through the root's property events, until `done` holds (10 s at most).
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      // Tested before the clock, so a condition that comes true during the last wait still counts.
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The wait is cut to 50 ms because a condition may change without a root event, and because
      // round trips inside done() can move events into xcb's queue, leaving the descriptor quiet.
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) std::free(ev);
    }
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// A window manager played by the test: it owns _NET_SUPPORTING_WM_CHECK and writes the
// root's lists, so dead ids, lying desktops and late windows happen exactly when asked.
class FakeManager {
 public:
  explicit FakeManager(XClient& x) : x_(x) {
    check_ = x.create_window(false);
    // The root names the check window and the check window names itself. Both are needed: the
    // second shows that the first is no leftover of a manager that has gone.
    x.set_cards(x.root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check_});
    x.set_cards(check_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check_});
    desktop(0);
    x.sync();
  }
  // `front_to_back`: the stacking list is written bottom to top, as managers do.
  void clients(const std::vector<uint32_t>& front_to_back) {
    // For windows given as c, b, a from the front, the properties hold a, b, c.
    std::vector<uint32_t> stacking(front_to_back.rbegin(), front_to_back.rend());
    x_.set_cards(x_.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, stacking);
    x_.set_cards(x_.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, stacking);
    x_.sync();
  }
  void desktop(uint32_t d) {
    x_.set_cards(x_.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {d});
    x_.sync();
  }
  void active(uint32_t w) {
    x_.set_cards(x_.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {w});
    x_.sync();
  }

 private:
  // Borrowed. The check window belongs to this connection and disappears when it closes.
  XClient& x_;
  xcb_window_t check_ = 0;
};

// ---- the host loop ------------------------------------------------------------------------

// A loop whose delays take no real time: `advance` moves the virtual clock and runs what
// fell due on the way; `deliver` waits for the watcher's descriptor and reads it.
class VirtualLoop {
 public:
  // One loop for the whole process, so the context pointer given to the module stays valid between
  // tests. Clock and timers carry over too: a timer left by one test fires in a later advance.
  static VirtualLoop& get() {
    static VirtualLoop loop;
    return loop;
  }
  void install() {
    // The lambdas capture nothing, which lets them convert to plain function pointers; they find
    // the loop again through ctx.
    HostLoop l{};
    l.ctx = this;
    l.add_fd = [](void* ctx, int fd, void (*fn)(void*), void* arg) {
      auto* self = static_cast<VirtualLoop*>(ctx);
      // Holds a single descriptor; adding another replaces it.
      self->fd_ = fd;
      self->on_ready_ = fn;
      self->ready_arg_ = arg;
    };
    l.run_later = [](void* ctx, uint32_t delay, void (*fn)(void*), void* arg) {
      auto* self = static_cast<VirtualLoop*>(ctx);
      self->timers_.emplace(self->now_ + delay, std::pair{fn, arg});
    };
    // The descriptor number is ignored, as there is only one. After this deliver returns false at
    // once.
    l.remove_fd = [](void* ctx, int) { static_cast<VirtualLoop*>(ctx)->fd_ = -1; };
    l.now_ms = [](void* ctx) { return static_cast<VirtualLoop*>(ctx)->now_; };
    hostwin_set_host_loop(&l);
  }
  uint64_t now() const { return now_; }
  // Runs due timers in order, including those added on the way. From 1000, advance(100) runs a job
  // due at 1050; if that job asks for another 100 ms, the new one is due at 1150 and waits, and
  // the clock stops at 1100.
  void advance(uint64_t ms) {
    const uint64_t until = now_ + ms;
    while (!timers_.empty() && timers_.begin()->first <= until) {
      auto [due, job] = *timers_.begin();
      // Removed before it runs, since the job may add timers itself.
      timers_.erase(timers_.begin());
      // The clock stands at the due time while the job runs, so delays it asks for count from
      // there and not from the end of the advance.
      now_ = due;
      job.first(job.second);
    }
    now_ = until;
  }
  // Waits for the watcher's events (they come once the server has passed them on).
  bool deliver() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // This wait takes real time, ten seconds at most, as the events come from a live server.
    if (::poll(&p, 1, 10000) <= 0) return false;
    on_ready_(ready_arg_);
    return true;
  }
  size_t pending() const { return timers_.size(); }

 private:
  uint64_t now_ = 1000000;
  // Keyed by due time. Jobs due at the same moment keep the order in which they were added.
  std::multimap<uint64_t, std::pair<void (*)(void*), void*>> timers_;
  int fd_ = -1;
  void (*on_ready_)(void*) = nullptr;
  void* ready_arg_ = nullptr;
};

}  // namespace hostwin::test
