// x-window-fixture: an X client whose windows the native window tests list, activate and
// watch. Commands on standard input, one a line; each answers one line once the server has
// done it:
//   new [title=HEX] [name=HEX] [class=NAME] [pid=real|none|N] [type=normal|dialog|dock]
//       [state=hidden,skip_taskbar,skip_pager] [desktop=N] [icon=WxH] [map=0]   -> the id
//   rename ID HEX | map ID | unmap ID | destroy ID | desktop ID N | sync   -> ok
// `title` is _NET_WM_NAME (UTF8_STRING), `name` WM_NAME (STRING), both as hex bytes.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Set once by main before the command loop; the helpers below all use this connection and the root
// window without checking them.
xcb_connection_t* g_c = nullptr;
xcb_window_t g_root = 0;
// Atom ids by name, so that each name costs one server round trip at most.
std::map<std::string, xcb_atom_t> g_atoms;

// Waits for the server's reply on the first use of a name. The 0 passed for only_if_exists makes
// the server create a name it doesn't know. A failed request yields atom 0, and that is cached
// too.
xcb_atom_t atom(const std::string& name) {
  auto it = g_atoms.find(name);
  if (it != g_atoms.end()) return it->second;
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      g_c, xcb_intern_atom(g_c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : 0;
  std::free(r);
  g_atoms[name] = a;
  return a;
}

// Turns each pair of hex digits into one byte: "4142" becomes "AB". A trailing odd digit is
// dropped, so "414" gives "A", and an empty string gives an empty one.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// `items` counts units of `format` bits, not bytes: characters for 8, uint32_t values for 32. An
// existing value is replaced whole.
void set_prop(xcb_window_t w, const std::string& name, xcb_atom_t type, uint8_t format,
              const void* data, size_t items) {
  xcb_change_property(g_c, XCB_PROP_MODE_REPLACE, w, atom(name), type, format,
                      static_cast<uint32_t>(items), data);
}

// The server handles a connection's requests in order, so the reply to this cheap query proves
// that all earlier ones were processed. The reply itself is of no interest. A window manager may
// still be reacting at that point.
void round_trip() {
  std::free(xcb_get_input_focus_reply(g_c, xcb_get_input_focus(g_c), nullptr));
}

// Sends a request to the window manager, which listens on the root with these masks; `w` is the
// window the message is about, not its destination. At most five data words fit, and unused ones
// stay zero.
void root_message(xcb_window_t w, const std::string& type, std::vector<uint32_t> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom(type);
  for (size_t i = 0; i < data.size() && i < 5; ++i) ev.data.data32[i] = data[i];
  xcb_send_event(g_c, 0, g_root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

// Only queues requests; main's round trip makes sure they are done before the id is printed.
// Mapping comes last so that a window manager finds the properties in place when the window
// appears.
xcb_window_t create(const std::map<std::string, std::string>& opt) {
  const xcb_window_t w = xcb_generate_id(g_c);
  xcb_create_window(g_c, XCB_COPY_FROM_PARENT, w, g_root, 10, 10, 200, 120, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto get = [&](const char* k, const char* def) {
    auto it = opt.find(k);
    return it == opt.end() ? std::string(def) : it->second;
  };
  const std::string cls = get("class", "Fixture");
  // WM_CLASS holds two strings, instance then class, each ended by a NUL that counts in the
  // length: the default is "fixture\0Fixture\0", 16 bytes.
  std::string wm_class = "fixture";
  wm_class.push_back('\0');
  wm_class += cls;
  wm_class.push_back('\0');
  set_prop(w, "WM_CLASS", XCB_ATOM_STRING, 8, wm_class.data(), wm_class.size());
  if (opt.count("title") != 0) {
    const std::string t = unhex(opt.at("title"));
    set_prop(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8, t.data(), t.size());
  }
  if (opt.count("name") != 0) {
    const std::string t = unhex(opt.at("name"));
    set_prop(w, "WM_NAME", XCB_ATOM_STRING, 8, t.data(), t.size());
  }
  const std::string pid = get("pid", "real");
  // A pid means something only together with its host, so "none" leaves out both properties.
  if (pid != "none") {
    const uint32_t value =
        pid == "real" ? static_cast<uint32_t>(::getpid()) : static_cast<uint32_t>(std::stoul(pid));
    set_prop(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &value, 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    set_prop(w, "WM_CLIENT_MACHINE", XCB_ATOM_STRING, 8, host, std::strlen(host));
  }
  if (opt.count("type") != 0) {
    std::string t = opt.at("type");
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "dialog" becomes _NET_WM_WINDOW_TYPE_DIALOG; the word isn't checked against a list.
    const xcb_atom_t a = atom("_NET_WM_WINDOW_TYPE_" + t);
    set_prop(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &a, 1);
  }
  if (opt.count("state") != 0) {
    std::vector<xcb_atom_t> states;
    std::stringstream ss(opt.at("state"));
    for (std::string s; std::getline(ss, s, ',');) {
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      states.push_back(atom("_NET_WM_STATE_" + s));
    }
    set_prop(w, "_NET_WM_STATE", XCB_ATOM_ATOM, 32, states.data(), states.size());
  }
  if (opt.count("desktop") != 0) {
    // Before mapping, the client writes the desktop property itself; the desktop command asks the
    // window manager instead.
    const uint32_t d = static_cast<uint32_t>(std::stoul(opt.at("desktop")));
    set_prop(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, 32, &d, 1);
  }
  if (opt.count("icon") != 0) {
    // One opaque image of that size.
    const std::string& size = opt.at("icon");
    const uint32_t iw = static_cast<uint32_t>(std::stoul(size));
    // For "16x8", stoul stops at the x and gives 16, then reads 8 after it. With no x, find's npos
    // plus 1 wraps to 0, so "16" means 16x16.
    const uint32_t ih = static_cast<uint32_t>(std::stoul(size.substr(size.find('x') + 1)));
    std::vector<uint32_t> icon{iw, ih};
    // Width and height come first, then the pixels: 16x8 takes 2 + 128 = 130 words. The cast keeps
    // the product from wrapping at 32 bits.
    icon.resize(2 + static_cast<size_t>(iw) * ih, 0xff336699);
    set_prop(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL, 32, icon.data(), icon.size());
  }
  if (get("map", "1") != "0") xcb_map_window(g_c, w);
  return w;
}

}  // namespace

int main() {
  g_c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(g_c) != 0) {
    std::fprintf(stderr, "x-window-fixture: cannot connect to $DISPLAY\n");
    return 1;
  }
  g_root = xcb_setup_roots_iterator(xcb_get_setup(g_c)).data->root;
  std::string line;
  // Runs until end of input or "quit", which gets no answer.
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd;
    ss >> cmd;
    std::string answer = "ok";
    if (cmd == "new") {
      std::map<std::string, std::string> opt;
      for (std::string word; ss >> word;) {
        const size_t eq = word.find('=');
        // Splits at the first '=', so a value may contain more of them. A word without one is
        // ignored, and a repeated key keeps its last value.
        if (eq != std::string::npos) opt[word.substr(0, eq)] = word.substr(eq + 1);
      }
      answer = std::to_string(create(opt));
    } else if (cmd == "quit") {
      // "sync" has no branch of its own: it goes straight to the round trip below.
      break;
    } else if (cmd != "sync") {
      // Ids are read in decimal, as "new" prints them.
      uint32_t w = 0;
      ss >> w;
      if (cmd == "map") {
        xcb_map_window(g_c, w);
      } else if (cmd == "unmap") {
        xcb_unmap_window(g_c, w);
        // A withdrawn window tells the manager so (ICCCM 4.1.4).
        xcb_unmap_notify_event_t ev{};
        ev.response_type = XCB_UNMAP_NOTIFY;
        ev.event = g_root;
        ev.window = w;
        xcb_send_event(g_c, 0, g_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
      } else if (cmd == "destroy") {
        xcb_destroy_window(g_c, w);
      } else if (cmd == "rename") {
        std::string hex;
        ss >> hex;
        const std::string t = unhex(hex);
        set_prop(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8, t.data(), t.size());
      } else if (cmd == "desktop") {
        uint32_t d = 0;
        ss >> d;
        // The 2 is the EWMH source indication for a pager, marking the move as a direct user
        // request.
        root_message(w, "_NET_WM_DESKTOP", {d, 2});
      } else {
        answer = "unknown command";
      }
    }
    round_trip();
    // endl flushes, so a reader on a pipe gets the answer before it sends the next command.
    std::cout << answer << std::endl;
  }
  // Closing the connection also destroys the windows still left.
  xcb_disconnect(g_c);
  return 0;
}
