/*
 * Builds the list of windows a user could switch to, front to back, with title, class, process id
 * and executable path, and writes it as JSON. collect_windows sends requests in rounds and
 * collects them afterwards: root properties first, then the reads for each window, then fallback
 * reads for the windows that lack a title or a pid. Properties are set by other clients, so the
 * decoders check type and format and count unusable data in skipped. The pid logic is shared with
 * window_pid, which answers for a single window.
 */
#include "native/windows/window_list.h"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "native/windows/text.h"

namespace hostwin {
namespace {

constexpr size_t kMaxClassBytes = 1024;
constexpr size_t kMaxMachineBytes = 256;
// Atoms past this cap, or past the one for types, are never seen: a truncated list is used as it
// is and not counted as skipped.
constexpr size_t kMaxStateAtoms = 64;
constexpr size_t kMaxTypeAtoms = 32;
// Clients per X-Resource request: far below the core protocol's request size limit.
constexpr size_t kXresBatch = 4096;
// The _NET_WM_DESKTOP value of a window shown on every desktop.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// What every window is asked; the legacy name and the claimed pid follow only for the
// windows that need them (no _NET_WM_NAME, no X-Resource answer).
struct Asks {
  xcb_get_property_cookie_t net_name, cls, desktop, state, type;
  xcb_get_window_attributes_cookie_t attrs{};
};

// Only sends. Each cookie must later be either taken or discarded, or its reply stays stored in
// the connection.
Asks ask_all(const Session& s, xcb_window_t w, bool with_attrs) {
  Asks a;
  a.net_name = ask_prop(s, w, s.atom(kNetWmName), kMaxTitleBytes);
  a.cls = ask_prop(s, w, XCB_ATOM_WM_CLASS, kMaxClassBytes);
  a.desktop = ask_prop(s, w, s.atom(kNetWmDesktop), 4);
  a.state = ask_prop(s, w, s.atom(kNetWmState), kMaxStateAtoms * 4);
  a.type = ask_prop(s, w, s.atom(kNetWmWindowType), kMaxTypeAtoms * 4);
  if (with_attrs) a.attrs = xcb_get_window_attributes(s.c(), w);
  return a;
}

// with_attrs must match the value given to ask_all, since attrs holds a real cookie only when it
// was true there.
void discard(const Session& s, const Asks& a, bool with_attrs) {
  for (auto c : {a.net_name, a.cls, a.desktop, a.state, a.type}) {
    xcb_discard_reply(s.c(), c.sequence);
  }
  if (with_attrs) xcb_discard_reply(s.c(), a.attrs.sequence);
}

// pid and machine are set together, and the collecting loop relies on that when it dereferences
// machine after testing only pid.
struct LateAsks {
  std::optional<xcb_get_property_cookie_t> name, pid, machine;
};

// A list of window ids, capped, without None and without repeats.
std::vector<uint32_t> id_list(const Prop& p) {
  std::vector<uint32_t> out;
  if (!p.ok || p.format != 32) return out;
  std::unordered_set<uint32_t> seen;
  const size_t n = std::min(p.items, kMaxListIds);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = p.card(i);
    // The first occurrence keeps its place: 7, 0, 7, 9 becomes 7, 9.
    if (w != 0 && seen.insert(w).second) out.push_back(w);
  }
  return out;
}

// A title from a text property: `kind` 0 for UTF8_STRING only, 1 for the WM_NAME types.
bool decode_title(const Session& s, const Prop& p, bool legacy, std::string& out, size_t& skipped) {
  // A false return tells the caller to find a title elsewhere. A missing property is ordinary and
  // not counted, whereas one that exists but cannot be used adds to skipped.
  if (!p.present) return false;
  if (!p.ok || p.format != 8) {
    ++skipped;
    return false;
  }
  std::string_view bytes = p.bytes();
  if (p.truncated) ++skipped;
  const xcb_atom_t type = p.reply->type;
  if (type == s.atom(kUtf8String)) {
    // Trimming is limited to truncated replies; a broken ending in a complete reply is the
    // client's own error and is rejected by the check below.
    if (p.truncated) bytes = text::cut_to_whole_chars(bytes);
    if (!text::valid_utf8(bytes)) {
      ++skipped;
      return false;
    }
    out.assign(bytes);
  } else if (legacy && type == XCB_ATOM_STRING) {
    out = text::latin1_to_utf8(bytes);
  } else if (legacy && type == s.atom(kCompoundText)) {
    size_t dropped = 0;
    out = text::compound_text_to_utf8(bytes, dropped);
    // Counts the title once, however many bytes were dropped; the rest of the text is still used.
    if (dropped != 0) ++skipped;
  } else {
    ++skipped;
    return false;
  }
  // An empty title also sends the caller to its fallback, without adding to skipped.
  return !out.empty();
}

// WM_CLASS: instance and class, each ended by a zero byte, in Latin-1.
void decode_class(const Prop& p, WindowRecord& r, size_t& skipped) {
  if (!p.present) return;
  if (!p.ok || p.format != 8 || p.reply->type != XCB_ATOM_STRING) {
    ++skipped;
    return;
  }
  const std::string_view bytes = p.bytes();
  // "term", zero, "Term", zero gives instance term and class Term. Without a zero byte the whole
  // value is the instance and the class stays empty.
  const size_t end = bytes.find('\0');
  r.wm_instance = text::latin1_to_utf8(bytes.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view rest = bytes.substr(end + 1);
    r.wm_class = text::latin1_to_utf8(rest.substr(0, rest.find('\0')));
  }
}

std::optional<uint32_t> cardinal(const Session&, const Prop& p, size_t& skipped) {
  if (!p.present) return std::nullopt;
  if (!p.ok || p.format != 32 || p.reply->type != XCB_ATOM_CARDINAL || p.items < 1) {
    ++skipped;
    return std::nullopt;
  }
  return p.card(0);
}

std::span<const uint32_t> atoms(const Prop& p, size_t& skipped) {
  if (!p.present) return {};
  if (!p.ok || p.format != 32 || p.reply->type != XCB_ATOM_ATOM) {
    ++skipped;
    return {};
  }
  // The span points into the reply held by p, so p must outlive it.
  return {reinterpret_cast<const uint32_t*>(p.data), p.items};
}

bool switchable(const Session& s, std::span<const uint32_t> states,
                std::span<const uint32_t> types) {
  for (uint32_t a : states) {
    // One of these states is enough to leave the window out, whatever its type.
    if (a == s.atom(kNetWmStateHidden) || a == s.atom(kNetWmStateSkipTaskbar) ||
        a == s.atom(kNetWmStateSkipPager)) {
      return false;
    }
  }
  // The first type this module knows decides; none known counts as normal.
  for (uint32_t a : types) {
    for (size_t t = kTypeFirst; t <= kTypeLast; ++t) {
      if (a == s.atom(static_cast<Atom>(t))) return t == kTypeNormal || t == kTypeDialog;
    }
  }
  return true;
}

int32_t believed_pid(const Session& s, std::optional<int32_t> xres, const Prop& pid_prop,
                     const Prop& machine, size_t& skipped) {
  // Read before the X-Resource answer is considered, so a malformed claim is counted even when it
  // is not needed.
  std::optional<uint32_t> claimed = cardinal(s, pid_prop, skipped);
  // The server's own answer wins over the window's claim; a differing claim is only counted.
  if (xres && *xres > 0) {
    if (claimed && *claimed != static_cast<uint32_t>(*xres)) ++skipped;
    return *xres;
  }
  if (!claimed) return 0;
  // A window that names no machine is taken as local. One whose machine property is unusable is
  // not, so its claim is refused below.
  bool local = !machine.present;
  if (machine.present) {
    if (machine.ok && machine.format == 8 && machine.reply->type == XCB_ATOM_STRING) {
      std::string_view host = machine.bytes();
      host = host.substr(0, host.find('\0'));
      local = is_local_machine(host);
    } else {
      ++skipped;
    }
  }
  // A pid X-Resource cannot confirm is believed only when it is a live local process that
  // is not this one (a window claiming our pid would be raised as ours without any check).
  if (!local || !pid_alive(*claimed) || *claimed == static_cast<uint32_t>(::getpid())) {
    ++skipped;
    return 0;
  }
  // pid_alive has already limited the claim to 1..0x7fffffff, so the cast keeps its value.
  return static_cast<int32_t>(*claimed);
}

std::string exec_path(int32_t pid, size_t& skipped) {
  if (pid <= 0) return {};
  char link[64];
  char buf[4096];
  // to_chars writes no terminating zero, which is why the string is built from the range up to
  // end.
  auto [end, ec] = std::to_chars(link, link + 40, pid);
  const std::string path = "/proc/" + std::string(link, end) + "/exe";
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long path without saying so, so a completely filled buffer is treated as a
  // failure. An unreadable link, as for a process that has exited, gives an empty path and is not
  // counted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string_view out(buf, static_cast<size_t>(n));
  if (!text::valid_utf8(out)) {
    ++skipped;
    return {};
  }
  return std::string(out);
}

}  // namespace

// Windows for which the server gave no usable pid are simply missing from the map, and callers
// then fall back to the claimed pid.
std::unordered_map<uint32_t, int32_t> xres_pids(const Session& s,
                                                std::span<const uint32_t> windows) {
  std::unordered_map<uint32_t, int32_t> out;
  if (!s.has_xres() || windows.empty()) return out;
  // One query per client: the server names each client by its resource base.
  const uint32_t mask = s.resource_mask();
  std::vector<uint32_t> bases;
  std::unordered_set<uint32_t> seen;
  for (uint32_t w : windows) {
    // With a mask of 0x1fffff, windows 0x2400007 and 0x2400010 both reduce to 0x2400000 and cost
    // one query.
    if (seen.insert(w & ~mask).second) bases.push_back(w & ~mask);
  }
  std::vector<xcb_res_query_client_ids_cookie_t> cookies;
  std::vector<xcb_res_client_id_spec_t> asked;
  for (size_t i = 0; i < bases.size(); i += kXresBatch) {
    // xcb has taken over the request's bytes by the time the call returns, so one vector can serve
    // all batches.
    asked.clear();
    for (size_t k = i; k < std::min(bases.size(), i + kXresBatch); ++k) {
      asked.push_back({bases[k], XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
    }
    cookies.push_back(
        xcb_res_query_client_ids(s.c(), static_cast<uint32_t>(asked.size()), asked.data()));
  }
  std::unordered_map<uint32_t, int32_t> by_base;
  for (auto cookie : cookies) {
    XReply<xcb_res_query_client_ids_reply_t> r(
        xcb_res_query_client_ids_reply(s.c(), cookie, nullptr));
    // A failed batch only leaves its own clients without a pid.
    if (!r) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      const auto& [who, length] = *it.data;
      // A local pid is a single 32-bit value and length counts bytes, so other sizes are not read.
      if ((who.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 || length != 4) continue;
      const uint32_t pid = *xcb_res_client_id_value_value(it.data);
      // The answered id is masked again so that its key matches the bases built from the windows.
      if (pid > 0 && pid <= 0x7fffffff) by_base[who.client & ~mask] = static_cast<int32_t>(pid);
    }
  }
  for (uint32_t w : windows) {
    auto it = by_base.find(w & ~mask);
    if (it != by_base.end()) out[w] = it->second;
  }
  return out;
}

xcb_window_t window_manager(const Session& s) {
  // A running manager puts a window's id on the root, and that window carries its own id in the
  // same property. A value left behind by a manager that exited fails the second read. The reads
  // cannot share a round trip because the second needs the id from the first.
  Prop root =
      take_prop(s, ask_prop(s, s.root(), s.atom(kNetSupportingWmCheck), 4), XCB_ATOM_WINDOW, 32);
  if (!root.ok || root.items < 1) return 0;
  const xcb_window_t child = root.card(0);
  Prop own =
      take_prop(s, ask_prop(s, child, s.atom(kNetSupportingWmCheck), 4), XCB_ATOM_WINDOW, 32);
  return own.ok && own.items >= 1 && own.card(0) == child ? child : 0;
}

// Treats the manager's lists as provisional until its check window is verified, and falls back to
// the root's children otherwise. Results are filtered in a first loop and completed in a second,
// so the fallback reads of all kept windows overlap.
WindowList collect_windows(const Session& s) {
  WindowList list;
  xcb_connection_t* c = s.c();
  const xcb_window_t root = s.root();
  // These four requests are sent before the first reply is read, so they share a round trip.
  auto check_c = ask_prop(s, root, s.atom(kNetSupportingWmCheck), 4);
  auto stacking_c = ask_prop(s, root, s.atom(kNetClientListStacking), kMaxListIds * 4);
  auto clients_c = ask_prop(s, root, s.atom(kNetClientList), kMaxListIds * 4);
  auto desktop_c = ask_prop(s, root, s.atom(kNetCurrentDesktop), 4);
  Prop check = take_prop(s, check_c, XCB_ATOM_WINDOW, 32);
  Prop stacking = take_prop(s, stacking_c, XCB_ATOM_WINDOW, 32);
  Prop clients = take_prop(s, clients_c, XCB_ATOM_WINDOW, 32);
  // With no readable current desktop, the desktop filter further down lets all windows through.
  std::optional<uint32_t> current = cardinal(s, take_prop(s, desktop_c, 0, 0), list.skipped);
  for (const Prop* p : {&stacking, &clients}) {
    if (p->truncated) ++list.skipped;
  }

  std::vector<uint32_t> order;
  bool managed = check.ok && check.items >= 1;
  xcb_get_property_cookie_t verify_c{};
  if (managed) {
    verify_c = ask_prop(s, check.card(0), s.atom(kNetSupportingWmCheck), 4);
    // The stacking list runs from bottom to top, so it is reversed to put the front window first.
    // If only the client list is usable, which starts with the oldest window, the reversal puts
    // the newest first.
    order = id_list(stacking.ok ? stacking : clients);
    std::reverse(order.begin(), order.end());
    // alive is not filtered: it also holds hidden windows and those on other desktops, unlike the
    // windows list.
    list.alive = id_list(clients.ok ? clients : stacking);
  }
  // The check window is verified in the same round as the windows' own reads.
  std::vector<Asks> asks;
  asks.reserve(order.size());
  for (uint32_t w : order) asks.push_back(ask_all(s, w, false));
  std::unordered_map<uint32_t, int32_t> xres = xres_pids(s, order);
  if (managed) {
    Prop verify = take_prop(s, verify_c, XCB_ATOM_WINDOW, 32);
    managed = verify.ok && verify.items >= 1 && verify.card(0) == check.card(0);
    if (!managed) {
      // Verification failed, so the lists are stale. The replies already requested for them must
      // be given up before the same containers are refilled from the tree.
      for (const Asks& a : asks) discard(s, a, false);
      asks.clear();
      order.clear();
      list.alive.clear();
      xres.clear();
    }
  }
  if (!managed) {
    // No manager: the root's children, bottom to top, are the windows.
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      const size_t n = std::min<size_t>(xcb_query_tree_children_length(tree.get()), kMaxListIds);
      // kids points into the tree reply, which is freed at the end of this block, so the ids are
      // copied.
      list.alive.assign(kids, kids + n);
      order.assign(list.alive.rbegin(), list.alive.rend());
    }
    // Without a manager nothing has sorted out menus and unmapped windows, so the attributes are
    // needed as well.
    for (uint32_t w : order) asks.push_back(ask_all(s, w, true));
    xres = xres_pids(s, order);
  }

  std::vector<WindowRecord> kept;
  std::vector<LateAsks> late;
  for (size_t i = 0; i < order.size(); ++i) {
    const Asks& a = asks[i];
    size_t skipped = 0;
    // asks[i] belongs to order[i]. All replies for the window are taken before the first continue,
    // so none is left uncollected. Type and format are accepted unchecked here because the
    // decoders test them and count mismatches.
    Prop net_name = take_prop(s, a.net_name, 0, 0);
    Prop cls = take_prop(s, a.cls, 0, 0);
    Prop desktop = take_prop(s, a.desktop, 0, 0);
    Prop state = take_prop(s, a.state, 0, 0);
    Prop type = take_prop(s, a.type, 0, 0);
    bool viewable = true;
    // A child of the root counts as a window only if it is visible, can show content and does not
    // bypass window management, as popup menus usually do.
    if (!managed) {
      XReply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c, a.attrs, nullptr));
      viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE &&
                 attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && attrs->override_redirect == 0;
    }
    if (net_name.gone || cls.gone || desktop.gone || type.gone) {
      ++list.skipped;  // gone between the list and the reads
      continue;
    }
    if (!viewable) continue;
    const std::optional<uint32_t> on = cardinal(s, desktop, skipped);
    // With desktop 1 current, windows on 1 or on all desktops pass and one on 2 does not. A window
    // that states no desktop passes too.
    const bool here = !on || !current || *on == *current || *on == kAllDesktops;
    const bool shown = switchable(s, atoms(state, skipped), atoms(type, skipped));
    if (!here || !shown) {
      list.skipped += skipped;
      continue;
    }
    WindowRecord r;
    r.id = order[i];
    decode_class(cls, r, skipped);
    r.app_name = r.wm_class.empty() ? "Unknown" : r.wm_class;
    LateAsks more;
    if (!decode_title(s, net_name, false, r.title, skipped)) {
      // Sent now but collected in the second loop, so the fallbacks of all windows together cost
      // about one more round trip.
      more.name = ask_prop(s, r.id, XCB_ATOM_WM_NAME, kMaxTitleBytes);
    }
    if (auto x = xres.find(r.id); x != xres.end()) {
      r.pid = x->second;
    } else {
      more.pid = ask_prop(s, r.id, s.atom(kNetWmPid), 4);
      more.machine = ask_prop(s, r.id, s.atom(kWmClientMachine), kMaxMachineBytes);
    }
    list.skipped += skipped;
    kept.push_back(std::move(r));
    // Pushed in step with kept, so that late[i] describes kept[i] below.
    late.push_back(more);
  }

  // Windows often share a process, so each pid's link is read once. Pid 0, meaning unknown, maps
  // to an empty path.
  std::unordered_map<int32_t, std::string> paths;
  for (size_t i = 0; i < kept.size(); ++i) {
    WindowRecord& r = kept[i];
    const LateAsks& more = late[i];
    size_t skipped = 0;
    if (more.name) {
      Prop name = take_prop(s, *more.name, 0, 0);
      // The last resort is the app name, which is itself "Unknown" when the class is empty, so a
      // title is never left empty.
      if (!decode_title(s, name, true, r.title, skipped)) r.title = r.app_name;
    }
    if (more.pid) {
      Prop pid = take_prop(s, *more.pid, 0, 0);
      Prop machine = take_prop(s, *more.machine, 0, 0);
      // Nothing is passed for X-Resource, since these reads were requested only for windows it
      // gave no pid for.
      r.pid = believed_pid(s, std::nullopt, pid, machine, skipped);
    }
    auto path = paths.find(r.pid);
    if (path == paths.end()) path = paths.emplace(r.pid, exec_path(r.pid, skipped)).first;
    r.exec_path = path->second;
    list.skipped += skipped;
  }
  list.windows = std::move(kept);
  return list;
}

std::string window_list_json(const WindowList& list) {
  std::string out;
  // Only an estimate to limit reallocation; 11 is the ten digits of the largest window id plus a
  // comma.
  out.reserve(64 + list.windows.size() * 160 + list.alive.size() * 11);
  // Large enough for the 20 digits of the largest 64-bit value, so to_chars cannot run out of
  // room.
  char num[24];
  const auto number = [&](auto v) {
    auto [end, ec] = std::to_chars(num, num + sizeof num, v);
    out.append(num, end);
  };
  out += "{\"windows\":[";
  for (size_t i = 0; i < list.windows.size(); ++i) {
    const WindowRecord& r = list.windows[i];
    if (i != 0) out.push_back(',');
    out += "{\"id\":";
    // The pid fills the upper 32 bits and the window id the lower: pid 2 and window 5 give
    // 8589934597. The watcher's callback builds its key the same way.
    number((static_cast<uint64_t>(static_cast<uint32_t>(r.pid)) << 32) | r.id);
    out += ",\"title\":";
    text::append_json_string(out, r.title);
    out += ",\"appName\":";
    text::append_json_string(out, r.app_name);
    out += ",\"pid\":";
    number(r.pid);
    out += ",\"appExecPath\":";
    text::append_json_string(out, r.exec_path);
    out += ",\"appBundlePath\":\"\",\"wmInstance\":";
    text::append_json_string(out, r.wm_instance);
    out += ",\"wmClass\":";
    text::append_json_string(out, r.wm_class);
    out.push_back('}');
  }
  out += "],\"alive_ids\":[";
  for (size_t i = 0; i < list.alive.size(); ++i) {
    if (i != 0) out.push_back(',');
    // These are bare window ids, without the pid in the upper half that the "id" fields above
    // carry.
    number(list.alive[i]);
  }
  out += "],\"skipped\":";
  number(list.skipped);
  out.push_back('}');
  return out;
}

// Returns 0 when no pid can be believed, never a negative value. Both property requests go out
// before xres_pids starts waiting, which saves a round trip, and the skipped count is thrown away.
int32_t window_pid(const Session& s, xcb_window_t w) {
  auto pid_c = ask_prop(s, w, s.atom(kNetWmPid), 4);
  auto machine_c = ask_prop(s, w, s.atom(kWmClientMachine), kMaxMachineBytes);
  const uint32_t ids[] = {w};
  auto xres = xres_pids(s, ids);
  Prop pid = take_prop(s, pid_c, 0, 0);
  Prop machine = take_prop(s, machine_c, 0, 0);
  size_t skipped = 0;
  auto x = xres.find(w);
  return believed_pid(s, x == xres.end() ? std::nullopt : std::optional<int32_t>(x->second), pid,
                      machine, skipped);
}

// Returns 0 both when no window is active and when the property is missing or malformed, so
// callers cannot tell these apart.
xcb_window_t active_window(const Session& s) {
  Prop p = take_prop(s, ask_prop(s, s.root(), s.atom(kNetActiveWindow), 4), XCB_ATOM_WINDOW, 32);
  return p.ok && p.items >= 1 ? p.card(0) : 0;
}

}  // namespace hostwin
