// Test support for the input layer: a host with a clock the test moves that records what is
// posted and scheduled, a native window that records the input method calls, a widget with
// a fixed rectangle that logs its events, and a window with a real view around them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/input_host.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui::test_support {

class FakeInputHost : public InputHost {
 public:
  uint64_t now = 10'000'000;
  std::vector<AppEvent> posted;
  std::vector<AppEvent> next_cycle;
  std::vector<std::pair<uint64_t, AppEvent>> timed;
  // The last request of each (purpose, window), with the time it was made.
  std::map<std::pair<uint64_t, WindowId>, std::pair<uint64_t, AppEvent>> scheduled;
  int schedule_calls = 0;
  int wakes = 0;
  int probes = 0;
  int trackings = 0;
  bool tracking_alive = false;
  std::function<void(PhysicalPosition)> tracked;
  std::optional<PhysicalPosition> cursor;
  std::vector<std::move_only_function<void()>> jobs;

  uint64_t now_us() override { return now; }
  void post(AppEvent ev) override { posted.push_back(std::move(ev)); }
  void post_next_cycle(AppEvent ev) override { next_cycle.push_back(std::move(ev)); }
  void post_at(uint64_t due_us, AppEvent ev) override { timed.emplace_back(due_us, std::move(ev)); }
  void schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev) override;
  void wake_timer_thread() override { ++wakes; }
  std::optional<PhysicalPosition> cursor_in_window(AppWindow&) override { return cursor; }
  AnyBox track_cursor(std::function<void(PhysicalPosition root)> moved) override;
  void run_on_main(std::move_only_function<void()> job) override { jobs.push_back(std::move(job)); }
  void activity_probe(const AppCtxRef&) override { ++probes; }

  // Hands the posted events to the view tree's handler until none is left (closures for the
  // app run here; the kinds nobody here owns are kept in `unhandled`), then runs the
  // main-thread jobs.
  void pump(const AppCtxRef& ctx);
  // The timer's next pass: the next-cycle events, then a pump.
  void cycle(const AppCtxRef& ctx);
  // Moves the clock; timed events that fell due are posted.
  void advance(uint64_t us);
  // The scheduled events whose 30 ms have passed since their last request are posted.
  void fire_scheduled();
  std::vector<AppEvent> unhandled;
};

// A native window answering a settable size and scale that records what it is asked.
class RecordingNativeWindow final : public NativeWindow {
 public:
  bool key = true;
  bool visible = true;
  bool maximized = false;
  bool has_input_context = true;
  double scale = 1;
  PhysicalSize size{400, 300};
  PhysicalPosition position{0, 0};
  std::vector<std::string> calls;

  bool is_key() const override { return key; }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return false; }
  void order_front() override { calls.push_back("order_front"); }
  void focus() override { calls.push_back("focus"); }
  bool is_maximized() const override { return maximized; }
  double scale_factor() const override { return scale; }
  PhysicalPosition inner_position() const override { return position; }
  PhysicalSize inner_size() const override { return size; }
  void set_title(std::string_view t) override { calls.push_back("title " + std::string(t)); }
  void request_user_attention(bool on) override {
    calls.push_back(on ? "attention on" : "attention off");
  }
  void set_ime_allowed(bool allowed) override {
    calls.push_back(allowed ? "ime allowed" : "ime disallowed");
  }
  void set_ime_cursor_area(int32_t x, int32_t y, uint32_t w, uint32_t h) override;
  void request_inner_size(PhysicalSize s) override;
  void set_outer_position(int32_t x, int32_t y) override;
  void set_maximized(bool on) override { calls.push_back(on ? "maximize" : "unmaximize"); }
  bool reset_ime() override {
    calls.push_back("ime reset");
    return has_input_context;
  }
};

// A widget over a fixed rectangle of the view (registered for hit tests) that logs
// "name:what" for each event and answers what `answer` says (default: handed back).
class Pad final : public UiWidgetBase<Pad> {
 public:
  Pad(std::string name, Rect rect, std::vector<std::string>* log, uint16_t interests);
  UiWidgetChildren& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& a, UiContext& ctx) override;
  void debug_fmt(std::string& out) const { out += "Pad(" + name + ")"; }

  Pad& add(std::string child, Rect rect, uint16_t interests);
  Pad& child(size_t i) { return *kids.items[i].as_any_mut().downcast<Pad>(); }
  UiNode& n() { return *node.ptr; }

  WidgetNode node;
  std::string name;
  Rect rect;
  std::vector<std::string>* log;
  ChildList kids;
  std::function<uint8_t(const UiEvent&)> answer;
  std::vector<UiEvent> got;
};

// How an event reads in the logs: "gesture click 1", "key a", "text 你", "scroll 0,-32" ...
std::string describe(const UiEvent& ev);

// Frames recorded instead of rendered; the schedules only counted.
class CountingFrameHost : public ViewFrameHost {
 public:
  explicit CountingFrameHost(FakeInputHost& clock) : clock_(clock) {}
  uint64_t now_us() override { return clock_.now; }
  void stamp_last_full_redraw() override {}
  void schedule_redraw(const UiNodePtr&) override { ++redraws; }
  void schedule_tick_frame(const UiNodePtr&) override { ++ticks; }
  void schedule_repaint(const UiNodePtr&, uint64_t) override { ++repaints; }
  void schedule_repaint_retry(const UiNodePtr&, uint64_t) override { ++repaints; }
  bool ticks_on() override { return false; }
  void post(AppEvent ev) override { clock_.post(std::move(ev)); }
  bool render(UiContextData&, gpu::Surface&) override {
    ++renders;
    return true;
  }
  void configure_surface(ViewWindowRecord&, uint32_t w, uint32_t h) override {
    configured.emplace_back(w, h);
  }
  int redraws = 0, ticks = 0, repaints = 0, renders = 0;
  std::vector<std::pair<uint32_t, uint32_t>> configured;

 private:
  FakeInputHost& clock_;
};

// A 400 × 300 window at scale 1 in a test context, with a page of pads; both hosts are
// installed while it lives.
struct InputWindow {
  static constexpr WindowId kId = 77;
  InputWindow();
  ~InputWindow();
  InputWindow(const InputWindow&) = delete;
  InputWindow& operator=(const InputWindow&) = delete;

  // The page layer (the whole view) and pads on it.
  Pad& page();
  Pad& pad(std::string name, Rect rect, uint16_t interests);
  // Status passes and one frame's passes (the hit regions are registered).
  void frame();
  // Status passes only: the tree is linked again, the regions stay last frame's.
  void link();
  UiNodePtr root() { return view->root_node(); }
  // Sends a shell window event to the input layer.
  void send(WindowEventKind kind, WindowEventPayload payload = std::monostate{});
  // Cursor motion in physical pixels and button presses through the shell's path.
  void move(double x, double y);
  void button(bool press, MouseButtonKind b = MouseButtonKind::Left);

  AppCtxRef ctx;
  FakeInputHost host;
  CountingFrameHost frames{host};
  std::vector<std::string> log;
  gpu::OffscreenSurface surface;
  std::shared_ptr<RecordingNativeWindow> native;
  std::shared_ptr<UiView> view;
  std::shared_ptr<AppWindow> window;

 private:
  std::optional<ScopedInputHost> scoped_input_;
  std::optional<ScopedFrameHost> scoped_frames_;
  Pad* page_ = nullptr;
};

}  // namespace orbgui::test_support
