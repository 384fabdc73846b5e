// The window list and icon entries.
#include <cstdlib>
#include <cstring>
#include <string>

#include "native/windows/hostwin_windows.h"
#include "native/windows/session.h"
#include "native/windows/window_list.h"

namespace hostwin {
namespace {

// Hands out the window list as JSON text and a window's icon as pixels, through two C entry
// points. Each call asks request_session for a connection and copies its result into a malloc'd
// buffer that passes to the caller with its length. An exception stops at the C boundary and
// becomes {} or an empty handle.
constexpr size_t kMaxIconBytes = 8u << 20;
constexpr uint32_t kMaxIconSide = 1024;

HostStringHandle to_handle(const std::string& s) {
  // malloc(0) may return null, which would look like a failed allocation, so an empty string still
  // gets one byte and length 0.
  auto* p = static_cast<char*>(std::malloc(s.size() == 0 ? 1 : s.size()));
  if (p == nullptr) return {nullptr, 0};
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Low byte first whatever the host's order: 300 is written as 2c 01 00 00.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

HostBytesHandle icon_rgba(uint64_t key, uint32_t size) {
  const uint32_t limit = std::min<uint32_t>(size, 256);
  std::shared_ptr<Session> s = request_session();
  if (!s || limit == 0) return {nullptr, 0};
  const auto w = static_cast<xcb_window_t>(key & 0xffffffffu);
  Prop p =
      take_prop(*s, ask_prop(*s, w, s->atom(kNetWmIcon), kMaxIconBytes), XCB_ATOM_CARDINAL, 32);
  if (!p.ok) return {nullptr, 0};
  // Images follow each other as width, height, width * height ARGB values; the first one
  // that does not fit ends the walk, those before it stay.
  size_t best = 0;
  uint32_t best_w = 0;
  uint32_t best_h = 0;
  for (size_t at = 0; at + 2 <= p.items;) {
    const uint32_t iw = p.card(at);
    const uint32_t ih = p.card(at + 1);
    if (iw == 0 || ih == 0 || iw > kMaxIconSide || ih > kMaxIconSide) break;
    const size_t count = static_cast<size_t>(iw) * ih;
    // Subtracting cannot wrap, since the loop condition holds at + 2 <= p.items, and it keeps the
    // next step of at within the data.
    if (count > p.items - at - 2) break;
    // The strict comparison keeps the earlier of two images with equal area.
    if (iw <= limit && ih <= limit && count > static_cast<size_t>(best_w) * best_h) {
      best = at + 2;
      best_w = iw;
      best_h = ih;
    }
    at += 2 + count;
  }
  if (best_w == 0) return {nullptr, 0};
  const size_t count = static_cast<size_t>(best_w) * best_h;
  auto* out = static_cast<uint8_t*>(std::malloc(8 + count * 4));
  if (out == nullptr) return {nullptr, 0};
  put_u32(out, best_w);
  put_u32(out + 4, best_h);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t argb = p.card(best + i);
    uint8_t* px = out + 8 + i * 4;
    // Alpha moves from the top byte to the last: 0x80ff2010 becomes ff 20 10 80.
    px[0] = static_cast<uint8_t>(argb >> 16);
    px[1] = static_cast<uint8_t>(argb >> 8);
    px[2] = static_cast<uint8_t>(argb);
    px[3] = static_cast<uint8_t>(argb >> 24);
  }
  return {out, 8 + count * 4};
}

}  // namespace
}  // namespace hostwin

extern "C" HostStringHandle hostwin_list_windows_json(void) {
  try {
    hostwin::WindowList list;
    // A connection whose server went away is only seen to be broken once used: one retry
    // on a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<hostwin::Session> s = hostwin::request_session();
      if (!s) break;
      list = hostwin::collect_windows(*s);
      if (!s->broken()) break;
      // Drops what was read over the broken connection, so a second failure returns an empty list
      // and not a partial one.
      list = {};
    }
    return hostwin::to_handle(hostwin::window_list_json(list));
  } catch (...) {
    return hostwin::to_handle("{}");
  }
}

extern "C" HostBytesHandle hostwin_window_icon_rgba(uint64_t key, uint32_t size) {
  try {
    return hostwin::icon_rgba(key, size);
  } catch (...) {
    return {nullptr, 0};
  }
}
