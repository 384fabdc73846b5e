/*
 * Turns window events into calls on the window's view, queue and gesture recognizer.
 * dispatch_window_event finds the window in the context's map and switches on the kind: keys and
 * input method text are dispatched at once under the view's lock, pointer, wheel, pinch and file
 * events are queued, and changes of size, focus or state are collected in WindowRuntime and
 * broadcast later. The keyboard state in the view's context links the events: focus and modifier
 * changes write it, and key handling reads it. install_input_layer has to run before the app core
 * delivers anything here.
 */
#include "orbgui/ui/ui_input/shell_input.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>

#include "orbgui/app/dock_icon.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/app/event_loop_handlers.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/ui/ui_input/frame_schedule.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::app::ime";

constexpr uint64_t kKeyFocusGateUs = 50'000;
// Separate purposes give a window one pending surface sizing and one pending state broadcast side
// by side; with a shared value a request for one would displace the other.
constexpr uint64_t kPurposeSurface = 1;
constexpr uint64_t kPurposeState = 2;

// Bit 32 marks a key known only by its native code, so native code 38 becomes 4294967334 and does
// not collide with an identified key of code 38 in the pressed map.
uint64_t key_id(const PhysicalKey& k) {
  return k.identified ? k.code : (uint64_t{1} << 32) | k.native_code;
}

// Every character is printable: at least U+0020 and not DEL.
bool printable(std::string_view text) {
  // The decoding below reads continuation bytes without bounds checks, so it relies on this test
  // having refused cut-off sequences.
  if (!orblib::utf8::is_valid(text)) return false;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len;
    if (b >= 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else {
      len = 2;
      cp = b & 0x1F;
    }
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<uint8_t>(text[i + j]) & 0x3F);
    // C1 controls are not text either.
    if (cp >= 0x80 && cp < 0xA0) return false;
    i += len;
  }
  return true;
}

// The application's Quit: Control+Q with nothing else held (there is no menu bar to carry
// it).
bool quit_key(const KeyEvent& k, uint32_t modifiers) {
  // The exact comparison lets Control+Shift+Q through as an ordinary key, while caps lock only
  // changes the keysym, hence the two letters.
  return k.state == ElementState::Pressed && modifiers == modifier_bits::kControl &&
         (k.keysym == 'q' || k.keysym == 'Q');
}

// Continuation bytes have the form 10xxxxxx and begin no character: in a three-byte character
// offsets 0 and 3 pass, 1 and 2 fail. An offset past the end fails too.
bool char_boundary(std::string_view s, size_t at) {
  return at == s.size() || (at < s.size() && (static_cast<uint8_t>(s[at]) & 0xC0) != 0x80);
}

// Casting a double beyond the float range is undefined, so the value is clamped first; infinities
// come out as plus or minus FLT_MAX and NaN stays NaN.
float narrow(double v) {
  if (std::isnan(v)) return NAN;
  return static_cast<float>(
      std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Runs f with the view's lock held and the view kept alive by the local pointer; without a view f
// is not run at all.
template <class F>
void with_view(AppWindow& w, F&& f) {
  if (std::shared_ptr<UiView> v = ui_view_of(w)) {
    std::lock_guard lk(v->lock);
    f(*v);
  }
}

// Ui event 18 to the widget holding the input focus, on up its chain.
void deliver_preedit(UiView& v, std::string text, std::optional<std::pair<size_t, size_t>> range,
                     uint64_t time) {
  UiNodePtr focus = v.input_focus;
  if (!focus) return;
  std::vector<UiWidget*> chain;
  if (!chain_to_node(v.root, *focus, chain)) return;  // the node left: the text is dropped
  struct Entry {
    UiWidget* widget;
  };
  std::vector<Entry> entries;
  entries.reserve(chain.size());
  for (UiWidget* w : chain) entries.push_back({w});
  // The last entry of the chain is the target itself, so only those before it count as ancestors.
  // The ancestors are built on the storage of entries, which must stay unchanged during the
  // dispatch.
  UiWidgetAncestors a(entries.data(), entries.size() - 1);
  dispatch_to_widget(false, box_event_item(UiEvent::preedit(std::move(text), range), focus, time),
                     a, *chain.back(), v.ctx);
}

void queue(const std::shared_ptr<AppWindow>& w, WindowEv ev, InputHost& host) {
  queue_window_event(w, std::move(ev), host);
}

void on_touch(AppWindow& w, const TouchEvent& t, InputHost& host) {
  with_view(w, [&](UiView& v) {
    // A zero, negative or non-finite scale is taken as 1, which keeps the divisions below from
    // producing infinities or NaN out of ordinary positions.
    const float s = [&] {
      const float f = v.ctx.lock()->meta.view_scale.scale;
      return f > 0 && std::isfinite(f) ? f : 1.0f;
    }();
    ui_ev::Touch touch{t.id, static_cast<uint8_t>(t.phase), narrow(t.location.x / s),
                       narrow(t.location.y / s)};
    // Searches the gesture nodes under the point one at a time: each refused node is passed back
    // to hit_node as the place to go on from. The count bounds the search should the hits never
    // run out.
    auto find = [&v](float x, float y, const std::function<bool(uint8_t)>& pred) -> UiNodePtr {
      UiNodePtr after;
      for (int guard = 0; guard < 4096; ++guard) {
        UiNodePtr n = hit_node(v, x, y, after.get(), WidgetEventFlags::GESTURE);
        if (!n) return nullptr;
        if (pred(n->traits())) return n;
        after = std::move(n);
      }
      return nullptr;
    };
    window_input(w).gestures.set_host(&host);
    window_input(w).gestures.on_touch(w.id(), touch, host.now_us(), s, find);
  });
}

}  // namespace

uint32_t round_sat_u32(double v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  const double r = std::round(v);
  // The limit is tested before the cast, because converting a double outside the target range is
  // undefined.
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

int32_t round_sat_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

uint32_t scale_x1024(double scale) {
  return round_sat_u32(scale * 1024.0);
}

void note_resize(AppWindow& w, std::optional<double> scale, InputHost& host) {
  // Advanced before anything else, so that a resize render started for an older generation can see
  // that it is out of date.
  w.size_generation.fetch_add(1, std::memory_order_acq_rel);
  WindowRuntime& rt = w.runtime();
  if (std::shared_ptr<NativeWindow> n = w.native()) {
    const bool m = n->is_maximized();
    if (m != rt.maximized) {
      rt.maximized = m;
      with_view(w, [&](UiView& v) {
        dispatch_event_to_tree(v, UiEvent{UiEventKind::MAXIMIZED, m}, host.now_us());
      });
    }
  }
  const uint32_t has = scale ? 1 : 0;
  const uint32_t value = scale ? scale_x1024(*scale) : 0;
  host.schedule_window_event(kPurposeSurface, w.id(), app_ev::ApplySurfaceSize{w.id(), has, value});
}

void broadcast_window_state(AppWindow& w, uint64_t time) {
  // Reading and clearing in one step means that changes noted from here on belong to the next
  // broadcast. The flags are cleared even when the window has no view.
  const uint8_t flags = std::exchange(w.runtime().change_flags, 0);
  with_view(w, [&](UiView& v) {
    dispatch_event_to_tree(v, UiEvent{UiEventKind::WINDOW_STATE, uint32_t{flags}}, time);
  });
}

void note_window_change(const AppCtxRef& ctx, const std::shared_ptr<AppWindow>& w, uint8_t flags,
                        InputHost& host) {
  WindowRuntime& rt = w->runtime();
  std::shared_ptr<NativeWindow> n = w->native();
  if (n) rt.change_flags |= flags;
  bool key = false;
  if (flags & WindowRuntime::kFocusChanged) {
    key = n && n->is_key();
    if (std::shared_ptr<UiView> v = ui_view_of(*w)) {
      auto g = v->ctx.lock();
      g->keyboard.key_focus = key;
      g->keyboard.last_focus_change_us = host.now_us();
    }
  }
  if ((flags & WindowRuntime::kMoved) && n) rt.inner_position = n->inner_position();
  if ((flags & WindowRuntime::kFocusChanged) && key) {
    n->request_user_attention(false);
    // The job keeps only the id and looks up window and host when it runs, so a window that has
    // gone by then gets no broadcast. The broadcast also takes flags that earlier changes left
    // waiting.
    const WindowId id = w->id();
    host.post(app_ev::RunWithApp{[id](ActiveEventLoop&, const AppCtxRef& c) {
      if (std::shared_ptr<AppWindow> win = c->get_window(id)) {
        broadcast_window_state(*win, input_host().now_us());
      }
      redraw_windows(c, id);
    }});
  } else {
    host.schedule_window_event(kPurposeState, w->id(), app_ev::WindowStateChanged{w->id()});
  }
  host.activity_probe(ctx);
}

void handle_key_input(AppWindow& w, const KeyEvent& k, InputHost& host) {
  with_view(w, [&](UiView& v) {
    const uint64_t now = host.now_us();
    const bool press = k.state == ElementState::Pressed;
    bool gate;
    bool quit;
    Modifiers at_press, current;
    {
      auto g = v.ctx.lock();
      UiKeyboardState& kb = g->keyboard;
      current = at_press = kb.modifiers;
      // With the focus gained at 1,000,000 µs, a key at 1,049,999 is held back and one at
      // 1,050,000 passes. Adding to the older time avoids the unsigned wrap a subtraction could
      // give.
      gate = kb.key_focus && now >= kb.last_focus_change_us + kKeyFocusGateUs;
      quit = gate && quit_key(k, current.state);
      if (gate && !quit) {
        const uint64_t id = key_id(k.physical_key);
        if (press) {
          kb.pressed[id] = current;
        } else if (auto it = kb.pressed.find(id); it != kb.pressed.end()) {
          // A release whose press was not recorded, for example because the gate held it back,
          // keeps the current modifiers.
          at_press = it->second;
          kb.pressed.erase(it);
        }
      }
    }
    if (quit) {
      host.post(app_ev::Exit{});
      return;
    }
    if (gate) {
      ui_ev::Key key{k.physical_key, k.keysym,       k.text,        k.state,
                     k.repeat,       at_press.state, at_press.sides};
      dispatch_to_focus_path(v, box_event_item(UiEvent::key(std::move(key)), nullptr, now));
    }
    // This test stands outside the gate, so typing right after a focus change loses the key event
    // but not its text.
    if (press && !k.text.empty() && (current.state & ~modifier_bits::kShift) == 0 &&
        printable(k.text)) {
      dispatch_to_focus_path(v, box_event_item(UiEvent::text(k.text), nullptr, now));
    }
  });
}

void handle_ime_event(AppWindow& w, const ImeEvent& e, InputHost& host) {
  if (!orblib::utf8::is_valid(e.text)) {
    ORB_WARN("Dropped an input method event whose text is not UTF-8");
    return;
  }
  std::optional<std::pair<size_t, size_t>> range = e.cursor_range;
  // With one three-byte character, 0-3 is kept while 1-3, 0-9 and 3-0 all become no range; the
  // text itself is still delivered.
  if (range && (range->first > range->second || range->second > e.text.size() ||
                !char_boundary(e.text, range->first) || !char_boundary(e.text, range->second))) {
    range.reset();
  }
  const uint64_t now = host.now_us();
  switch (e.kind) {
    case ImeEventKind::Enabled:
      return;
    case ImeEventKind::Preedit:
      with_view(w, [&](UiView& v) { deliver_preedit(v, e.text, range, now); });
      return;
    case ImeEventKind::Commit:
      if (e.text == "\n" || e.text == "\r") return;
      with_view(w, [&](UiView& v) {
        dispatch_to_focus_path(v, box_event_item(UiEvent::text(e.text), nullptr, now));
      });
      return;
    case ImeEventKind::Disabled:
      // Cleared whether or not there is a view; the empty preedit then tells the focused widget
      // that no unfinished text is left.
      w.runtime().ime_allowed = false;
      with_view(w, [&](UiView& v) { deliver_preedit(v, std::string(), std::nullopt, now); });
      return;
  }
}

void dispatch_window_event(const AppCtxRef& ctx, const WindowEvent& ev, InputHost& host) {
  std::shared_ptr<AppWindow> w = ctx->get_window(ev.window);
  if (!w) return;
  WindowRuntime& rt = w->runtime();
  const auto* p = &ev.payload;
  switch (ev.kind) {
    case WindowEventKind::Resized:
      note_resize(*w, std::nullopt, host);
      note_window_change(ctx, w, WindowRuntime::kResized, host);
      return;
    case WindowEventKind::ScaleFactorChanged:
      if (const double* s = std::get_if<double>(p); s && std::isfinite(*s) && *s > 0) {
        note_resize(*w, *s, host);
      }
      return;
    case WindowEventKind::Moved:
      note_window_change(ctx, w, WindowRuntime::kMoved, host);
      return;
    case WindowEventKind::Focused:
      note_window_change(ctx, w, WindowRuntime::kFocusChanged, host);
      return;
    case WindowEventKind::CloseRequested:
      close_request_thread(ctx, w->id());
      return;
    case WindowEventKind::Destroyed:
      // Counting is left to a posted job, which goes through the windows the map holds when it
      // runs. One that has a native window and does not opt out of the icon is enough.
      host.post(app_ev::RunWithApp{[](ActiveEventLoop&, const AppCtxRef& c) {
        bool wants = false;
        for (WindowId id : c->window_ids()) {
          std::shared_ptr<AppWindow> win = c->get_window(id);
          wants = wants || (win && !win->no_dock_icon() && win->native());
        }
        update_dock_icon(wants);
      }});
      return;
    case WindowEventKind::ModifiersChanged:
      if (const auto* m = std::get_if<Modifiers>(p)) {
        if (std::shared_ptr<UiView> v = ui_view_of(*w)) v->ctx.lock()->keyboard.modifiers = *m;
      }
      note_window_change(ctx, w, WindowRuntime::kModifiersChanged, host);
      return;
    case WindowEventKind::KeyboardInput:
      if (const auto* k = std::get_if<KeyEvent>(p)) handle_key_input(*w, *k, host);
      return;
    case WindowEventKind::Ime:
      if (const auto* i = std::get_if<ImeEvent>(p)) handle_ime_event(*w, *i, host);
      return;
    case WindowEventKind::CursorMoved:
      if (const auto* c = std::get_if<CursorEvent>(p)) {
        WindowEv e = WindowEv::of(WindowEv::CursorMoved);
        e.device_id = c->device_id;
        e.x = c->position.x;
        e.y = c->position.y;
        queue(w, std::move(e), host);
      }
      return;
    case WindowEventKind::CursorLeft: {
      WindowEv e = WindowEv::of(WindowEv::CursorLeft);
      // A leave without a cursor payload is still queued, with the default device id.
      if (const auto* c = std::get_if<CursorEvent>(p)) e.device_id = c->device_id;
      queue(w, std::move(e), host);
      return;
    }
    case WindowEventKind::MouseWheel:
      if (const auto* m = std::get_if<WheelEvent>(p)) {
        WindowEv e = WindowEv::of(WindowEv::MouseWheel);
        e.device_id = m->device_id;
        e.pixels = m->pixels;
        e.dx = narrow(m->dx);
        e.dy = narrow(m->dy);
        e.phase = static_cast<uint8_t>(m->phase);
        queue(w, std::move(e), host);
      }
      return;
    case WindowEventKind::MouseInput:
      if (const auto* b = std::get_if<ButtonEvent>(p)) {
        WindowEv e = WindowEv::of(WindowEv::MouseInput);
        e.device_id = b->device_id;
        e.state = b->state;
        e.button = b->button;
        queue(w, std::move(e), host);
      }
      return;
    case WindowEventKind::PinchGesture:
      if (const auto* g = std::get_if<PinchEvent>(p)) {
        WindowEv e = WindowEv::of(WindowEv::PinchGesture);
        e.device_id = g->device_id;
        e.delta = g->delta;
        e.phase = static_cast<uint8_t>(g->phase);
        queue(w, std::move(e), host);
      }
      return;
    case WindowEventKind::HoveredFile:
    case WindowEventKind::DroppedFile:
      if (const auto* f = std::get_if<FileEvent>(p)) {
        WindowEv e = WindowEv::of(ev.kind == WindowEventKind::HoveredFile ? WindowEv::FileHover
                                                                          : WindowEv::FileDrop);
        e.path = f->path;
        e.x = f->position.x;
        e.y = f->position.y;
        queue(w, std::move(e), host);
      }
      return;
    case WindowEventKind::HoveredFileCancelled:
      queue(w, WindowEv::of(WindowEv::FileHoverCancelled), host);
      return;
    case WindowEventKind::Touch:
      if (const auto* t = std::get_if<TouchEvent>(p)) on_touch(*w, *t, host);
      return;
    case WindowEventKind::ThemeChanged:
      if (const auto* t = std::get_if<Theme>(p)) {
        // Recorded in every mode, so that a later switch to following the system can start from
        // the current theme.
        rt.theme = *t;
        if (rt.theme_mode == 2) {
          with_view(*w, [&](UiView& v) {
            v.ctx.lock()->set_theme(UiTheme::for_mode(*t == Theme::Dark));
            v.root_node()->mark(false);
          });
        }
      }
      return;
    case WindowEventKind::Occluded:
      if (const bool* o = std::get_if<bool>(p)) {
        rt.occluded = *o;
        with_view(*w, [&](UiView& v) { v.window.occluded = *o; });
        note_window_change(ctx, w, WindowRuntime::kOcclusionChanged, host);
        if (!*o) {
          host.wake_timer_thread();
          bool reset_ime = false;
          with_view(*w, [&](UiView& v) {
            reset_ime = redraw_view(v);
            repaint_view(v, nullptr);
          });
          // Run after with_view has returned, so this function's hold on the view's lock has ended
          // when the input method is released.
          if (reset_ime) release_window_ime(*w);
        }
      }
      return;
    case WindowEventKind::RedrawRequested:
      redraw_windows(ctx, w->id());
      return;
    case WindowEventKind::Exposed:
      // Without a compositor the exposed pixels are gone: the frame is presented again.
      if (UiNodePtr root = w->view_root()) host.post(app_ev::Repaint{root, nullptr});
      return;
    // Listed one by one without a default, so that a compiler checking switches can point out a
    // newly added kind.
    case WindowEventKind::ActivationTokenDone:
    case WindowEventKind::CursorEntered:
    case WindowEventKind::PanGesture:
    case WindowEventKind::DoubleTapGesture:
    case WindowEventKind::RotationGesture:
    case WindowEventKind::TouchpadPressure:
    case WindowEventKind::AxisMotion:
      return;
  }
}

void dispatch_window_event(const AppCtxRef& ctx, const WindowEvent& ev) {
  dispatch_window_event(ctx, ev, input_host());
}

void install_input_layer() {
  // The lambda picks the two-argument overload, which asks input_host() at each event; a
  // ScopedInputHost installed later therefore takes effect without a new hook.
  set_window_event_hook(
      [](const AppCtxRef& ctx, const WindowEvent& ev) { dispatch_window_event(ctx, ev); });
  set_view_event_hook(&handle_view_app_event);
}

}  // namespace orbgui
