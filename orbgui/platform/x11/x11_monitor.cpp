/*
 * Finds the monitor a panel should open on and the position that centres it there, and keeps the
 * time of the last user input for focus requests. The pointer position is matched against the
 * RandR monitors, or the shell's displays if RandR gives none, and the chosen rectangle feeds the
 * centring. The monitor queries keep no state between calls; the user time is one process-wide
 * atomic.
 */
#include "orbgui/platform/x11/x11_monitor.h"

#include <xcb/randr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "orbgui/platform/x11/x11_props.h"

namespace orbgui::x11 {
namespace {

// Relaxed order is enough: the number stands alone and no other data is published through it.
std::atomic<uint32_t> g_user_time{0};

// A server could report any number; a desktop has a handful.
constexpr int kMaxMonitors = 64;

// xcb hands out replies from malloc, so they must go back through free, not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr),
                                     &std::free);
  if (!r) return {};
  // The name in the reply has no terminating NUL, so its length must be passed.
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

}  // namespace

std::vector<DisplayInfo> randr_monitors(const Shell& shell) {
  xcb_connection_t* c = shell.connection();
  std::vector<DisplayInfo> out;
  // This pointer belongs to xcb's per-connection cache and must not be freed, unlike the replies
  // below.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return out;
  Reply<xcb_randr_query_version_reply_t> ver(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr), &std::free);
  // GetMonitors arrived with RandR 1.5, so 1.4 is turned away here, before the request is sent.
  if (!ver || ver->major_version < 1 || (ver->major_version == 1 && ver->minor_version < 5)) {
    return out;
  }
  Reply<xcb_randr_get_monitors_reply_t> mons(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, shell.conn()->root(), 1), nullptr),
      &std::free);
  if (!mons) return out;
  const int n = std::min(xcb_randr_get_monitors_monitors_length(mons.get()), kMaxMonitors);
  xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(mons.get());
  for (int i = 0; i < n && it.rem > 0; ++i, xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    DisplayInfo d;
    // Costs one round trip per monitor. If it fails, both name and id are empty but the monitor is
    // kept.
    d.name = atom_name(c, m->name);
    d.id = d.name;
    d.x = m->x;
    d.y = m->y;
    d.size = PhysicalSize{m->width, m->height};
    d.scale = shell.scale_factor();
    d.work_x = d.x;
    d.work_y = d.y;
    d.work_size = d.size;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<DisplayInfo> display_at(const std::vector<DisplayInfo>& all, PhysicalPosition p) {
  const DisplayInfo* best = nullptr;
  // Widened to 64 bits, as the product of two 32-bit sizes can overflow.
  const auto area = [](const DisplayInfo& d) {
    return static_cast<uint64_t>(d.size.width) * d.size.height;
  };
  for (const DisplayInfo& d : all) {
    // Right and bottom edges are exclusive: with monitors at 0 and 1920, both 1920 wide, x = 1920
    // belongs only to the second.
    const double right = static_cast<double>(d.x) + d.size.width;
    const double bottom = static_cast<double>(d.y) + d.size.height;
    if (p.x < d.x || p.x >= right || p.y < d.y || p.y >= bottom) continue;
    // The strict comparison keeps the first of equally large displays.
    if (best == nullptr || area(d) < area(*best)) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

DisplayInfo monitor_under_pointer(const Shell& shell) {
  const PhysicalPosition p = shell.cursor_position();
  std::vector<DisplayInfo> all = randr_monitors(shell);
  if (all.empty()) all = shell.displays();
  if (auto d = display_at(all, p)) return *d;
  return shell.main_display();
}

PhysicalPosition centred_on(const DisplayInfo& d, PhysicalSize outer) {
  const auto axis = [](int32_t origin, uint32_t span, uint32_t size) {
    // Tested first because the subtraction below is unsigned and would wrap. An odd remainder
    // rounds down: 801 on a span of 1920 gives 1119 / 2 = 559.
    if (size >= span) return static_cast<double>(origin);
    return static_cast<double>(origin) + static_cast<double>((span - size) / 2);
  };
  return PhysicalPosition{axis(d.x, d.size.width, outer.width),
                          axis(d.y, d.size.height, outer.height)};
}

std::optional<uint32_t> active_window(const Shell& shell) {
  const Conn& conn = *shell.conn();
  // The cap of 4 bytes admits a single window id; a longer value comes back as an error and so as
  // none.
  auto prop =
      read_property(shell.connection(), conn.root(), conn.atom(Atom::_NET_ACTIVE_WINDOW), 4);
  if (!prop || !*prop) return std::nullopt;
  auto ids = property_u32s(**prop, XCB_ATOM_WINDOW, 1);
  if (!ids || ids->front() == 0) return std::nullopt;
  return ids->front();
}

void note_user_time(uint32_t server_time) {
  // Zero is the protocol's CurrentTime, not a real time, so it must not replace a stored one.
  if (server_time != 0) g_user_time.store(server_time, std::memory_order_relaxed);
}

uint32_t user_time() {
  return g_user_time.load(std::memory_order_relaxed);
}

void forget_user_time() {
  g_user_time.store(0, std::memory_order_relaxed);
}

}  // namespace orbgui::x11
