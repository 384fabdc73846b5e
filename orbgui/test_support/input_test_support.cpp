#include "orbgui/test_support/input_test_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_input/shell_input.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_root.h"

namespace orbgui::test_support {

namespace {
constexpr uint64_t kDebounceUs = 30'000;
}  // namespace

void FakeInputHost::schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev) {
  ++schedule_calls;
  scheduled.insert_or_assign({purpose, id}, std::make_pair(now, std::move(ev)));
}

AnyBox FakeInputHost::track_cursor(std::function<void(PhysicalPosition root)> moved) {
  ++trackings;
  tracking_alive = true;
  tracked = std::move(moved);
  return AnyBox(this, [](void* p) { static_cast<FakeInputHost*>(p)->tracking_alive = false; });
}

void FakeInputHost::pump(const AppCtxRef& ctx) {
  for (int guard = 0; guard < 10'000 && (!posted.empty() || !jobs.empty()); ++guard) {
    std::vector<AppEvent> batch = std::move(posted);
    posted.clear();
    for (AppEvent& ev : batch) {
      if (auto* run = ev.get_if<app_ev::RunWithApp>()) {
        ActiveEventLoop loop(process_event_loop()->main_loop);
        run->fn(loop, ctx);
      } else if (!handle_view_app_event(ctx, ev)) {
        unhandled.push_back(std::move(ev));
      }
    }
    std::vector<std::move_only_function<void()>> js = std::move(jobs);
    jobs.clear();
    for (auto& j : js) j();
  }
}

void FakeInputHost::cycle(const AppCtxRef& ctx) {
  std::vector<AppEvent> batch = std::move(next_cycle);
  next_cycle.clear();
  for (AppEvent& ev : batch) posted.push_back(std::move(ev));
  pump(ctx);
}

void FakeInputHost::advance(uint64_t us) {
  now += us;
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto due = std::find_if(timed.begin(), timed.end(), [&](const auto& t) { return t.first > now; });
  for (auto it = timed.begin(); it != due; ++it) posted.push_back(std::move(it->second));
  timed.erase(timed.begin(), due);
}

void FakeInputHost::fire_scheduled() {
  for (auto it = scheduled.begin(); it != scheduled.end();) {
    if (now >= it->second.first + kDebounceUs) {
      posted.push_back(std::move(it->second.second));
      it = scheduled.erase(it);
    } else {
      ++it;
    }
  }
}

void RecordingNativeWindow::set_ime_cursor_area(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  calls.push_back(fmt::format("ime area {},{} {}x{}", x, y, w, h));
}

void RecordingNativeWindow::request_inner_size(PhysicalSize s) {
  calls.push_back(fmt::format("inner {}x{}", s.width, s.height));
}

void RecordingNativeWindow::set_outer_position(int32_t x, int32_t y) {
  calls.push_back(fmt::format("outer {},{}", x, y));
}

// ---- Pad -------------------------------------------------------------------------------

Pad::Pad(std::string name, Rect rect, std::vector<std::string>* log, uint16_t interests)
    : name(std::move(name)), rect(rect), log(log) {
  if (interests) node.ptr->add_ev_flags(interests);
}

UnitLayoutRes Pad::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  for (auto& k : kids.items) k.layout(info, meta);
  return {{rect.left, rect.top}, {rect.width(), rect.height()}};
}

UiWidgetRect Pad::place_impl(const Rect&, UiContextData& ctx) {
  for (size_t i = 0; i < kids.items.size(); ++i) kids.items[i].place(child(i).rect, ctx);
  return UiWidgetRect::both(rect);
}

void Pad::prepare_render_impl(const UiWidgetRect& r, UiContextData& ctx) {
  register_node_rect(r, ctx);
  for (size_t i = 0; i < kids.items.size(); ++i) {
    kids.items[i].prepare_render(UiWidgetRect::both(child(i).rect), ctx);
  }
}

UiEventResult Pad::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (log) log->push_back(name + ":" + describe(item->ev));
  got.push_back(item->ev);
  const uint8_t code = answer ? answer(item->ev) : UiEventResult::NOT_CONSUMED;
  if (code >= 1 && code <= 4) return {code, nullptr};
  return {code, std::move(item)};
}

Pad& Pad::add(std::string child_name, Rect r, uint16_t interests) {
  kids.items.push_back(make_widget<Pad>(std::move(child_name), r, log, interests));
  node.ptr->mark(true);
  return child(kids.items.size() - 1);
}

std::string describe(const UiEvent& ev) {
  const auto& p = ev.payload;
  switch (ev.kind) {
    case UiEventKind::GESTURE: {
      const auto& g = std::get<GestureEvent>(p);
      static constexpr const char* kNames[] = {
          "button", "click", "drag-start", "drag-move",  "drag-end",
          "tap",    "?6",    "double-tap", "long-press", "long-press-end"};
      std::string s = "gesture ";
      s += g.kind < 10 ? kNames[g.kind] : "?";
      if (g.kind == GestureEvent::Button) s += g.state == 0 ? " down" : " up";
      if (g.kind == GestureEvent::Click) s += " " + std::to_string(g.count);
      return s;
    }
    case UiEventKind::KEY: {
      const auto& k = std::get<ui_ev::Key>(p);
      return fmt::format("key {} {}{}", k.keysym, k.state == ElementState::Pressed ? "down" : "up",
                         k.modifiers ? fmt::format(" mods {:#x}", k.modifiers) : "");
    }
    case UiEventKind::TEXT:
      return "text " + std::get<std::string>(p);
    case UiEventKind::PREEDIT: {
      const auto& e = std::get<ui_ev::Preedit>(p);
      std::string s = "preedit '" + e.text + "'";
      if (e.cursor_range) s += fmt::format(" {}-{}", e.cursor_range->first, e.cursor_range->second);
      return s;
    }
    case UiEventKind::SCROLL: {
      const auto& s = std::get<ui_ev::Scroll>(p);
      return fmt::format("scroll {},{}", s.dx, s.dy);
    }
    case UiEventKind::POINTER_MOVE:
      return "move";
    case UiEventKind::HOVER:
      return std::holds_alternative<bool>(p) && std::get<bool>(p) ? "enter" : "hover";
    case UiEventKind::FILE_HOVER:
      return "file-hover " + std::get<ui_ev::FileHover>(p).path;
    case UiEventKind::FILE_DROP: {
      const auto& d = std::get<ui_ev::FileDrop>(p);
      std::string s = "file-drop";
      for (const auto& path : d.paths) s += " " + path;
      return s;
    }
    case UiEventKind::FILE_HOVER_CANCELLED:
      return "file-cancel";
    case UiEventKind::WINDOW_STATE:
      return fmt::format("window-state {}", std::get<uint32_t>(p));
    case UiEventKind::MAXIMIZED:
      return fmt::format("maximized {}", std::get<bool>(p));
    case UiEventKind::VIEW_RESIZED:
      return "view-resized";
    case UiEventKind::FOCUS_INPUT:
      return "focus-input";
    default:
      return fmt::format("kind {}", ev.kind);
  }
}

// ---- InputWindow -----------------------------------------------------------------------

InputWindow::InputWindow() : ctx(make_test_ctx()) {
  scoped_input_.emplace(host);
  scoped_frames_.emplace(frames);
  native = std::make_shared<RecordingNativeWindow>();
  view = std::make_shared<UiView>(UiContext::create(), make_widget<ViewRoot>());
  {
    auto g = view->ctx.lock();
    g->set_view_size(400, 300, 1.0f / 1.1f);  // scale 1: pixels are view units
    g->keyboard.key_focus = true;
  }
  view->window.surface = &surface;
  view->window.frame_interval_us = 16'000;
  view->window.inner_width = 400;
  view->window.inner_height = 300;
  auto p = make_widget<Pad>("page", Rect{0, 0, 400, 300}, &log, 0);
  page_ = p.as_any_mut().downcast<Pad>();
  view_root_of(*view)->push_layer(std::move(p), view->input_focus, view->ctx);
  AppWindow::State st;
  st.native_window = native;
  st.view = view;
  window = std::make_shared<AppWindow>(kId, false, true, std::move(st));
  window->runtime().inner_size = native->size;
  ctx->insert_window(window);
  frame();
}

InputWindow::~InputWindow() {
  ctx->lock().lock()->windows.clear();
  collect_posted_events();
}

Pad& InputWindow::page() {
  return *page_;
}

Pad& InputWindow::pad(std::string name, Rect rect, uint16_t interests) {
  return page_->add(std::move(name), rect, interests);
}

void InputWindow::frame() {
  link();
  std::lock_guard lk(view->lock);
  view->run_frame_passes(false);
}

void InputWindow::link() {
  std::lock_guard lk(view->lock);
  for (int i = 0; i < 4; ++i) StatusManager::update(0, true, view->root, view->ctx);
}

void InputWindow::send(WindowEventKind kind, WindowEventPayload payload) {
  dispatch_window_event(ctx, WindowEvent{kId, kind, std::move(payload)}, host);
}

void InputWindow::move(double x, double y) {
  send(WindowEventKind::CursorMoved, CursorEvent{1, {x, y}});
}

void InputWindow::button(bool press, MouseButtonKind b) {
  send(WindowEventKind::MouseInput,
       ButtonEvent{1, press ? ElementState::Pressed : ElementState::Released, {b, 0}});
}

}  // namespace orbgui::test_support
