/*
 * Builds the switcher's panel from window rows, sizes and centres it, and keeps it current while
 * it is open. The host holds a locked record of what is shown; its calls change that record first,
 * then post to an updater, which queues the message and marks the panel's node, and the widget
 * drains the queue in its status pass. The record's updater doubles as the sign of an open panel:
 * without one, moves, replacements and refreshes do nothing. Opening goes in order through icons,
 * rows, record, window and sizing, and ends with the catalogue listener. No lock is held across an
 * await or a post.
 */
#include "tarnoli/gui/window_switch/window_switch_panel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "orbgui/app/event_loop.h"
#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/window/window_shell.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/search_panel/result_rows.h"
#include "tarnoli/gui/search_panel/search_results.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_records/scanned_app.h"

namespace tarnoli::gui::window_switch {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::window_switch";

// Logical sizes of the panel's parts.
constexpr float kPanelWidth = 640;
// Includes the 6 of kRowGap, so a row itself takes 78. A change to the gap or the row's height has
// to be carried over here, or the window no longer fits its rows.
constexpr float kRowPitch = 84;     // a row and the gap below it
constexpr float kRowGap = 6;        // between rows
constexpr float kListInsetsV = 12;  // the list's insets above and below
// Has to match build_panel_content: card insets of 22 above and below and a gap of 10 leave 24 for
// the title line.
constexpr float kCardChrome = 78;   // the card's insets, the title and its gap
constexpr float kRowInsets = 11;
constexpr float kTitlePoints = 16;

// The negated test also sends NaN to 0. The upper bound comes before the cast because converting a
// double outside the target's range is undefined; fractions are cut off, so 537.6 gives 537.
uint32_t panel_clamp_u32(double v) {
  if (!(v > 0)) return 0;
  return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

orbgui::UiWidgetBox panel_inset(orbgui::BoxInsets insets, orbgui::UiWidgetBox child) {
  orbgui::StyledBoxRawProps p;
  p.padding = insets;
  p.child = std::move(child);
  return orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(p));
}

// The column is as tall as its children and stretches them to its full width; a caller that must
// fill a given height overrides main_size afterwards.
orbgui::FlexContainerRawProps<orbgui::ChildList> panel_column(float spacing) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
            orbgui::FlexCrossAlign::Stretch};
  p.ch_margin = spacing;
  return p;
}

// Turns a window id into its row position. No key and an unlisted key both give none, which means
// no row is highlighted; of equal ids the first counts.
std::optional<size_t> panel_index_of(const std::vector<WindowInfo>& windows,
                                     std::optional<uint64_t> key) {
  if (!key) return std::nullopt;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].id == *key) return i;
  }
  return std::nullopt;
}

// The icons in memory before the rows are built: a reload from the database, awaited, when
// the in-memory cache is empty. A failure leaves the rows without icons.
orblib::Future<void> panel_icons_ready() {
  auto apps = data::find_system_apps_state();
  if (!apps || !apps->v) co_return;
  system_apps::icon_cache_bump_generation(*apps);
  auto cache = apps->icon_cache();
  // Only an existing, empty cache is worth the database read; a filled one is used as it is, so
  // later openings don't wait here.
  if (!cache || !cache->empty()) co_return;
  auto loading = system_apps::icon_cache::load_from_db(apps->icon_storage(), cache);
  auto loaded = co_await loading;
  if (!loaded) {
    // Shadows the file's own target, so this warning is logged under the catalogue's name.
    constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";
    ORB_WARN("icon cache awaited reload failed: {}", loaded.error());
  }
}

// Set once a transparent panel could not be made: later ones go opaque at once.
std::atomic<bool>& panel_opaque_only() {
  // Shared by all hosts of the process and never reset. Relaxed access is enough because no other
  // data depends on the flag: a stale read costs one more failed transparent attempt.
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

// Example at scale 1 on a 1920 × 1080 display at 0,0: 5 rows need 504, so the frame is 640 × 504
// at x 640, y 288. With 10 rows the 924 needed is cut to 756 and y becomes 162; the scroll box
// takes up the rest.
std::optional<PanelFrame> panel_frame(const orbgui::DisplayBounds& display, double scale,
                                      size_t rows) {
  if (display.width == 0 || display.height == 0) return std::nullopt;
  // A scale of zero, below zero, NaN or infinity counts as 1, so the products below stay usable.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  const double w = static_cast<double>(display.width);
  const double h = static_cast<double>(display.height);
  // An empty list is sized as one row, which keeps the height from shrinking to the bare card.
  const double n = static_cast<double>(std::max<size_t>(rows, 1));
  // The last row has no gap below it, so one gap is taken off again: a single row gives 84 - 6 +
  // 12 + 78 = 168.
  const double content = kRowPitch * n - kRowGap + kListInsetsV + kCardChrome;
  PanelFrame f;
  f.width = panel_clamp_u32(std::min(kPanelWidth * scale, 0.8 * w));
  f.height = panel_clamp_u32(std::min(content * scale, 0.7 * h));
  // Both fit the display, so the offsets stay inside it.
  f.x = static_cast<int32_t>(static_cast<int64_t>(display.x) + (display.width - f.width) / 2);
  // The origin is widened to 64 bits before the unsigned offset is added, so a display above the
  // main one keeps its negative origin: -1080 with an offset of 288 gives -792.
  f.y = static_cast<int32_t>(static_cast<int64_t>(display.y) + (display.height - f.height) / 2);
  return f;
}

// Reads the display and scale from the window itself, so it is of use only once the window exists
// and has been placed.
bool panel_size(orbgui::NativeWindow& window, size_t rows) {
  const auto display = window.current_display();
  if (!display) return false;
  const auto frame = panel_frame(*display, window.scale_factor(), rows);
  if (!frame) return false;
  window.request_inner_size({frame->width, frame->height});
  window.set_outer_position(frame->x, frame->y);
  return true;
}

// ---- updater and content ----

bool PanelUpdater::post(PanelMessage message) {
  {
    std::lock_guard g(lock_);
    // Tested under the same lock as the push, so close() can't come between the two and leave a
    // message in a closed queue.
    if (closed_) return false;
    queue_.push_back(std::move(message));
  }
  // Marked after the message is queued: the other way round, a pass could drain an empty queue and
  // leave the message waiting for the next mark. The lock is already released here.
  node_->mark_need_update();
  return true;
}

void PanelUpdater::close() {
  // Declared before the guard, hence destroyed after it: the widgets inside dropped messages are
  // torn down without the lock held. A second close finds an empty queue and changes nothing.
  std::vector<PanelMessage> dropped;
  std::lock_guard g(lock_);
  closed_ = true;
  dropped = std::exchange(queue_, {});
}

// The answer can be out of date as soon as it is returned; it serves to skip work early, while
// post() makes the binding check.
bool PanelUpdater::closed() const {
  std::lock_guard g(lock_);
  return closed_;
}

// Hands over the whole queue in posting order and leaves it empty, so each message is applied
// once.
std::vector<PanelMessage> PanelUpdater::take() {
  std::lock_guard g(lock_);
  return std::exchange(queue_, {});
}

WindowSwitchPanel::WindowSwitchPanel(std::vector<orbgui::UiWidgetBox> rows,
                                     std::optional<size_t> selected,
                                     std::shared_ptr<PanelUpdater> u)
    : updater(std::move(u)) {
  auto list_box = orbgui::make_widget<widgets::SelectionBoxList>();
  // Taken before the box moves into the column. Moving the box passes on ownership and leaves the
  // widget where it is, so the pointer holds as long as kids_ keeps the list.
  list_ = list_box.as_any_mut().downcast<widgets::SelectionBoxList>();
  list_->set_rows(std::move(rows), selected);
  auto column = panel_column(kRowGap);
  column.children.items.push_back(std::move(list_box));
  // The insets above and below, kRowGap each, add up to the kListInsetsV that panel_frame counts
  // on.
  kids_.child =
      panel_inset({kRowGap, 20, kRowGap, 20}, orbgui::FlexColumn::new_boxed(std::move(column)));
  // The updater can hold messages from before this widget existed, since show() records a
  // replacement updater before building its content; this asks for a pass over them. The member is
  // used because `u` has been moved from.
  updater->node()->mark_need_update();
}

// The host and running refreshes can share the updater beyond the widget's life. Closing it makes
// their later posts return false.
WindowSwitchPanel::~WindowSwitchPanel() {
  updater->node()->detach();
  updater->close();
}

void WindowSwitchPanel::apply(PanelMessage message) {
  if (auto* replace = std::get_if<panel_msg::ReplaceRows>(&message)) {
    list_->set_rows(std::move(replace->rows), replace->selected);
    return;
  }
  const size_t n = list_->len();
  // Also protects the modulo below from a division by zero.
  if (n == 0) return;
  const auto at = list_->selected();
  // With 3 rows, row 2 goes on to row 0. AppPanelHost::select_next applies the same rule to its
  // record, and the two must stay alike or selected_row() and the highlight drift apart.
  list_->select(at ? (*at + 1) % n : 0);
}

void WindowSwitchPanel::on_status_change(orbgui::UiWidgetAncestors&, orbgui::UiContext&) {
  // The queue is emptied before anything is applied, so the updater's lock is free meanwhile and
  // messages posted during the loop wait for the next pass.
  for (auto& m : updater->take()) apply(std::move(m));
}

void WindowSwitchPanel::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "WindowSwitchPanel").field("wg", kids_.child).finish();
}

// Only the rows sit in the scroll box; the title is its sibling, so it stays in place while a long
// list scrolls.
orbgui::UiWidgetBox build_panel_content(std::vector<orbgui::UiWidgetBox> rows,
                                        std::optional<size_t> selected,
                                        std::shared_ptr<PanelUpdater> updater) {
  orbgui::ScrollBoxProps scroll;
  scroll.child =
      orbgui::make_widget<WindowSwitchPanel>(std::move(rows), selected, std::move(updater));
  orbgui::TextRawProps title;
  title.text = orbgui::UiStr::lc(orbgui::LcText{kPanelTitleKey, {}});
  title.style = std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, kTitlePoints, std::nullopt,
                                                        std::nullopt);
  title.max_line = 1;
  title.text_overflow = orbgui::TextOverflow::Ellipsis;
  auto column = panel_column(10);
  // Fills the window's height instead of shrinking to the children, because the frame may be
  // capped below what the rows need.
  column.flex.main_size = orbgui::FlexMainSize::Max;
  column.children.items.push_back(
      panel_inset({0, 20, 0, 20}, orbgui::make_widget<orbgui::TextRaw>(std::move(title))));
  column.children.items.push_back(orbgui::make_widget<orbgui::VScrollBox>(std::move(scroll)));
  orbgui::CardProps card;
  card.padding = {22, 12, 22, 12};
  card.radius = orbgui::BorderRadius::all(18);
  card.color = orbgui::UiColor::bg();
  card.child = orbgui::FlexColumn::new_boxed(std::move(column));
  return orbgui::make_widget<orbgui::Card>(std::move(card));
}

orblib::Future<std::vector<orbgui::UiWidgetBox>> build_items(std::vector<WindowInfo> windows) {
  // Held for the whole coroutine: `apps` refers into the snapshot across the awaits below, and so
  // does `icons` into icon_map.
  auto snapshot = system_apps::scanned_apps_snapshot();
  static const auto* no_apps = new system_apps::ScannedAppMap();
  const auto& apps = snapshot ? *snapshot : *no_apps;
  system_apps::SharedIconMap icon_map;
  if (auto state = data::find_system_apps_state(); state && state->v) {
    icon_map = system_apps::icon_map_snapshot(*state);
  }
  static const auto* no_icons = new system_apps::IconMap();
  const auto& icons = icon_map ? *icon_map : *no_icons;
  static const auto* no_langs = new std::vector<std::string>();
  std::vector<orbgui::UiWidgetBox> rows;
  rows.reserve(windows.size());
  // Rows are awaited one by one and appended in list order. Selections are passed as positions in
  // `windows`, so row i must be window i and no window may be skipped.
  for (const auto& w : windows) {
    auto matching = search_panel::match_window(w, apps, icons, nullptr, *no_langs);
    auto content = co_await matching;
    std::vector<orbgui::UiWidgetBox> extra;
    if (w.on_other_desktop) {
      orbgui::TextRawProps label;
      label.text = orbgui::UiStr::lc(orbgui::LcText{kOtherDesktopKey, {}});
      label.max_line = 1;
      extra.push_back(orbgui::make_widget<orbgui::TextRaw>(std::move(label)));
    }
    rows.push_back(search_panel::build_window_row(
        std::move(content), std::nullopt,
        orbgui::BoxInsets{kRowInsets, kRowInsets, kRowInsets, kRowInsets}, std::move(extra)));
  }
  co_return rows;
}

orblib::Future<void> refresh_items(std::vector<WindowInfo> windows,
                                   std::optional<uint64_t> selected,
                                   std::shared_ptr<PanelUpdater> updater) {
  // Looked up before the list is moved into build_items.
  const auto at = panel_index_of(windows, selected);
  auto building = build_items(std::move(windows));
  auto rows = co_await building;
  // The panel may have closed while the rows were built; they are then discarded here.
  if (updater->closed()) co_return;
  updater->post(panel_msg::ReplaceRows{std::move(rows), at});
}

// ---- the host ----

AppPanelHost::AppPanelHost(orbgui::AppCtxRef ctx, Hooks hooks)
    : ctx_(std::move(ctx)), hooks_(std::move(hooks)) {
  // Calling an empty std::function throws, so the default is filled in once. `native` is passed on
  // to the window's creation even when empty.
  if (!hooks_.place) hooks_.place = orbgui::place_on_pointer_monitor;
}

orblib::Future<std::optional<ShownPanel>> AppPanelHost::show(std::vector<WindowInfo> windows,
                                                             std::optional<size_t> selected) {
  // Keeps the host alive across the awaits. It requires a host owned by a shared_ptr; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  auto icons = panel_icons_ready();
  co_await icons;
  // Passes a copy, as the list is needed again for the record, the row count and a possible second
  // build.
  auto building = build_items(windows);
  auto rows = co_await building;
  auto updater = std::make_shared<PanelUpdater>();
  auto content = build_panel_content(std::move(rows), selected, updater);
  // Recorded before the window is made, so that moves and replacements arriving meanwhile have an
  // updater to queue on.
  remember(updater, windows, selected);

  // Loading the preferences blocks, so it runs apart from the coroutine's worker.
  auto read_prefs =
      orblib::task::spawn_blocking([] { return orbgui::AppPrefs<orbgui::UiPrefsKey>::load(); });
  auto prefs = co_await read_prefs;
  orbgui::WindowAttributes attrs;
  std::string title =
      orbgui::TrTemplates::current(*ctx_)->translate(orbgui::LcText{kPanelTitleKey, {}});
  attrs.title = title;
  attrs.decorations = false;
  attrs.transparent = !panel_opaque_only().load(std::memory_order_relaxed);
  attrs.visible = true;
  attrs.active = true;
  attrs.level = orbgui::WindowLevel::AlwaysOnTop;
  attrs.theme = orbgui::theme_from_prefs(prefs);
  attrs.no_dock_icon = true;
  attrs.resizable = false;
  // Opened at its unscaled size on the pointer's monitor; sized and centred once it has a
  // display and a scale.
  const auto first = panel_frame({0, 0, 1u << 30, 1u << 30}, 1, windows.size());
  // The made-up display is so large that neither cap applies: 3 rows give 640 × 336. Its area
  // isn't zero, so the frame is there to dereference.
  attrs.inner_size = orbgui::PhysicalSize{first->width, first->height};
  auto placing = orbgui::run_with_reply(
      [place = hooks_.place, size = *attrs.inner_size](
          orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&) { return place(size); });
  auto placed = co_await placing;
  // The outer optional is the main thread's reply, the inner one the placement's result. Without
  // either, the position is left unset.
  if (placed && *placed) attrs.position = **placed;

  auto making =
      orbgui::AppWindow::create(ctx_, attrs, orbgui::ViewParts{std::move(content), hooks_.native});
  auto made = co_await making;
  if (!made && attrs.transparent) {
    // Some drivers have no surface for the ARGB visual the shell picks; an opaque panel
    // only loses its rounded corners, which stay black without a compositor anyway.
    ORB_INFO("window switch: panel window opaque: {}", made.error());
    panel_opaque_only().store(true, std::memory_order_relaxed);
    attrs.transparent = false;
    // The first attempt consumed its widgets, so the rows have to be built anew for the second.
    auto building_again = build_items(windows);
    auto rows_again = co_await building_again;
    // The dropped content closed its updater on its way out.
    updater = std::make_shared<PanelUpdater>();
    adopt(updater);
    auto retry = orbgui::AppWindow::create(
        ctx_, attrs,
        orbgui::ViewParts{build_panel_content(std::move(rows_again), selected, updater),
                          hooks_.native});
    made = co_await retry;
  }
  if (!made) {
    ORB_WARN("window switch: panel window: {}", made.error());
    updater->close();
    forget(updater);
    co_return std::nullopt;
  }
  std::shared_ptr<orbgui::AppWindow> window = *made;
  const size_t n = windows.size();
  // A release meanwhile may have closed the window: the job then leaves it alone.
  auto sizing = orbgui::run_with_reply([window, n, title = std::move(title)](
                                           orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&) {
    auto native = window->native();
    if (!native) return;
    panel_size(*native, n);
    // Creation leaves the title empty; kept as the key, so a change of language
    // retitles the window.
    window->runtime().title =
        orbgui::make_boxed<orbgui::UiStr>(orbgui::UiStr::lc(orbgui::LcText{kPanelTitleKey, {}}));
    native->set_title(title);
  });
  (void)co_await sizing;

  ShownPanel out;
  if (auto native = window->native()) {
    const uint32_t number = native->native_handle().window;
    // Zero is X11's value for no window, so it is reported as none.
    if (number != 0) out.window_number = number;
  }
  store_window(window);
  listen_to_catalogue();
  co_return out;
}

// Guards stay out of the coroutine's frame: each of these takes the lock for its own body.
void AppPanelHost::remember(const std::shared_ptr<PanelUpdater>& updater,
                            const std::vector<WindowInfo>& windows,
                            std::optional<size_t> selected) {
  auto s = shown_.lock();
  s->updater = updater;
  s->windows = windows;
  s->selected = selected;
}

void AppPanelHost::adopt(const std::shared_ptr<PanelUpdater>& updater) {
  auto s = shown_.lock();
  // A close() during the first attempt has cleared the updater; it then stays cleared, so the
  // record doesn't read as open again.
  if (s->updater) s->updater = updater;
}

void AppPanelHost::forget(const std::shared_ptr<PanelUpdater>& updater) {
  auto s = shown_.lock();
  // Cleans up only after its own attempt: if another show() has recorded its updater since, that
  // record stays.
  if (s->updater != updater) return;
  s->updater.reset();
  s->windows.clear();
  s->selected.reset();
}

void AppPanelHost::store_window(std::shared_ptr<orbgui::AppWindow> window) {
  shown_.lock()->window = std::move(window);
}

void AppPanelHost::listen_to_catalogue() {
  auto apps = data::find_system_apps_state();
  if (!apps || !apps->v) return;
  auto changed = apps->changed();
  if (!changed) return;
  auto token = orblib::make_listener_token();
  // The listener holds the host weakly, so a subscription doesn't keep it alive; a signal after
  // the host is gone does nothing.
  std::weak_ptr<AppPanelHost> weak = weak_from_this();
  changed->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<orblib::TaskSignal>([weak](const orblib::TaskSignal&) {
        if (auto host = weak.lock()) host->refresh_from_catalogue();
      }));
  orblib::TaskEventRegistration<orblib::TaskSignal> reg(changed, token);
  // The guard ends with this statement and `old` with the function, so an earlier registration is
  // destroyed without the lock on shown_.
  auto old = std::exchange(shown_.lock()->listener, std::move(reg));
}

void AppPanelHost::refresh_from_catalogue() {
  std::vector<WindowInfo> windows;
  std::optional<uint64_t> key;
  std::shared_ptr<PanelUpdater> updater;
  {
    auto s = shown_.lock();
    if (!s->updater || s->windows.empty()) return;
    windows = s->windows;
    updater = s->updater;
    // The position is carried as a window id, which refresh_items looks up again; a position past
    // the end leaves no selection.
    if (s->selected && *s->selected < windows.size()) key = windows[*s->selected].id;
  }
  refreshes_.fetch_add(1, std::memory_order_relaxed);
  orblib::task::spawn(refresh_items(std::move(windows), key, std::move(updater))).detach();
}

void AppPanelHost::close() {
  std::shared_ptr<orbgui::AppWindow> window;
  std::shared_ptr<PanelUpdater> updater;
  orblib::TaskEventRegistration<orblib::TaskSignal> listener;
  {
    // Everything is moved out under the lock and acted on after it. A second call finds nulls and
    // does nothing.
    auto s = shown_.lock();
    window = std::exchange(s->window, nullptr);
    updater = std::exchange(s->updater, nullptr);
    listener = std::move(s->listener);
    s->windows.clear();
    s->selected.reset();
  }
  // Closed ahead of the window, so a refresh still building rows drops them.
  if (updater) updater->close();
  if (window) orbgui::close_windows_async(ctx_, window->id());
}

void AppPanelHost::select_next() {
  std::shared_ptr<PanelUpdater> updater;
  {
    auto s = shown_.lock();
    // An empty list has no next row, and the modulo below would divide by zero.
    if (!s->updater || s->windows.empty()) return;
    s->selected = s->selected ? (*s->selected + 1) % s->windows.size() : 0;
    updater = s->updater;
  }
  updater->post(panel_msg::SelectNext{});
}

void AppPanelHost::replace_rows(std::vector<WindowInfo> windows, std::optional<size_t> selected) {
  std::optional<uint64_t> key;
  std::shared_ptr<PanelUpdater> updater;
  {
    auto s = shown_.lock();
    // Unlike select_next, an empty current list doesn't stop this call, since it may be the one
    // that fills it.
    if (!s->updater) return;
    s->windows = windows;
    s->selected = selected;
    updater = s->updater;
  }
  // Read before the list is moved into the task. A position outside the list gives no key and so
  // no highlight.
  if (selected && *selected < windows.size()) key = windows[*selected].id;
  orblib::task::spawn(refresh_items(std::move(windows), key, std::move(updater))).detach();
}

void install_app_panel(const orbgui::AppCtxRef& ctx, std::function<void()> summon) {
  WindowSwitch& ws = installed();
  // Installed ahead of the hotkey handler, so the first press already finds the real panel. The
  // host has to be made as a shared_ptr because show() calls shared_from_this.
  install(std::make_shared<AppPanelHost>(ctx), std::move(summon));
  // The handler keeps a reference, so the switcher must outlive it; the program's switcher is
  // never destroyed.
  orbgui::set_hotkey_action_handler(
      [&ws](uint32_t id, orbgui::HotkeyState s) { ws.trigger(id, s); });
}

}  // namespace tarnoli::gui::window_switch
