// Keys typed through XTEST for the benchmarks on their own Xvfb: the keycode that carries a
// keysym in the server's keymap, and one fake press or release.
#pragma once

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace bench {

// The first keycode whose unshifted keysym is `sym`; ends the program when there is none.
inline xcb_keycode_t keycode_of_sym(xcb_connection_t* c, xcb_keysym_t sym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* r = xcb_get_keyboard_mapping_reply(
      c,
      xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
      nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  xcb_keycode_t found = 0;
  for (int k = 0; k <= setup->max_keycode - setup->min_keycode && found == 0; ++k) {
    if (syms[k * r->keysyms_per_keycode] == sym) {
      found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
    }
  }
  std::free(r);
  if (found == 0) {
    fmt::print(stderr, "keysym {:#x} is not on the keymap\n", sym);
    std::exit(1);
  }
  return found;
}

inline void fake_key(xcb_connection_t* c, xcb_keycode_t key, bool press) {
  xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
  xcb_flush(c);
}

}  // namespace bench
