/*
 * Builds the preferences page as a tree of boxed widgets and turns each choice into text for a
 * preference file. Building a row reads the stored value, converts it to a select key and marks
 * the matching item. After that the callbacks do the work: each one loads the file again, changes
 * one key and saves, and the theme, tray and dock callbacks then apply the choice through an app
 * event or a hook of the environment. The environment is held by shared pointer, because
 * callbacks, and dock rows built from them, use it after build() has returned.
 */
#include "orbgui/ui/ui_components/ui_preferences/ui_preferences.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_window.h"
#include "orbgui/app/dock_icon.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/services/tray.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widget/updater_widget.h"
#include "orbgui/ui/ui_widgets/checkbox.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/select.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/ui/ui_widgets/ui_scale_select.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_components::ui_preferences";

// Item keys of the theme select (the `ThemeType` values, 2 for none).
constexpr uint8_t kPrefsThemeNone = 2;
// Item key of the worker select's "Default".
constexpr int64_t kPrefsWorkerDefault = -1;

using PrefsByteSelect = Select<uint8_t, uint8_t, UiWidgetBox>;
using PrefsWorkerSelect = Select<int64_t, int64_t, UiWidgetBox>;
using PrefsCheckbox = CheckboxRaw<CheckboxOnChangeValue>;

UiStr prefs_lc(uint32_t key) {
  return UiStr::lc(LcText{key, {}});
}

// A failed save is logged and not reported to the caller, so a callback goes on to apply the
// choice to the running program even though it will not be remembered.
template <class K>
void prefs_save_or_warn(AppPrefs<K>& prefs) {
  auto r = prefs.save();
  if (r) return;
  std::string path(PrefsKeyInfo<K>::file_name);
  // Without a data directory the warning names just the file.
  if (auto dir = app_data_dir()) path = (*dir / path).string();
  ORB_WARN("Failed to save preferences to {}: {}", path, r.error());
}

// Loads the file afresh instead of keeping a copy from when the page was built. Setting one key on
// a stale copy and saving it would undo what the other rows have stored since. `value` is the
// stored text itself, for example "null" or "\"Dark\"".
template <class K>
void prefs_store(K key, std::string value) {
  auto prefs = AppPrefs<K>::load();
  prefs.set(key, std::move(value));
  prefs_save_or_warn(prefs);
}

// A spacer that takes what its flex weight gives it and draws nothing.
class PrefsFlexSpacer final : public UiWidgetBase<PrefsFlexSpacer> {
 public:
  explicit PrefsFlexSpacer(float flex) : flex_(flex) {}
  void size_hints(const UiContextMeta&, const SizeHintVisitor& visit) override {
    visit(SizeHint{SizeHint::Flex, flex_, 0});
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // With an unbounded width there is no share to take, so the width is 0. Returning the infinity
    // would carry it into the size of the row.
    return {info.pos, {std::isinf(info.width) ? 0.0f : info.width, 0}};
  }
  void debug_fmt(std::string& out) const { out += "PrefsFlexSpacer"; }
  WidgetNode node;

 private:
  float flex_;
};

// A line of the offered width and height 1: the divider's content.
class PrefsRule final : public UiWidgetBase<PrefsRule> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // Same guard as in the spacer: an unbounded width becomes 0.
    return {info.pos, {std::isinf(info.width) ? 0.0f : info.width, 1}};
  }
  void debug_fmt(std::string& out) const { out += "PrefsRule"; }
  WidgetNode node;
};

UiWidgetBox prefs_styled(BoxInsets padding, BoxStyle style, UiWidgetBox child) {
  StyledBoxRawProps p;
  p.padding = padding;
  p.style = std::move(style);
  p.child = std::move(child);
  return make_widget<StyledBoxRaw>(std::move(p));
}

// The rule only takes up space. The visible line is the background of the styled box around it, in
// the same foreground tint as the card's border.
UiWidgetBox prefs_divider() {
  BoxStyle s;
  s.bg = UiColor::fg_with_alpha(24);
  return prefs_styled({}, s, make_widget<PrefsRule>());
}

// The main size is Min, so the column is as high as its children need; `cross` decides how they
// use the width.
UiWidgetBox prefs_column(std::vector<UiWidgetBox> items, FlexCrossAlign cross) {
  FlexContainerRawProps<ChildList> p;
  p.flex = {FlexMainSize::Min, FlexMainAlign::Start, cross};
  p.children.items = std::move(items);
  return FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(p));
}

UiWidgetBox prefs_text(UiStr s) {
  return new_text_boxed(std::move(s));
}

// Each item is its own key, so a select can be given a stored value as its current key and needs
// no index. `label` is captured by value because the inflator is kept in the list and runs after
// this call has returned.
template <class T>
typename Select<T, T, UiWidgetBox>::ListProps prefs_list(std::vector<T> items,
                                                         std::function<UiStr(const T&)> label) {
  typename Select<T, T, UiWidgetBox>::ListProps p;
  p.items = std::move(items);
  p.inflator = WidgetInflatorFns<T, T, UiWidgetBox>{
      [](const T& v, size_t) { return v; }, [](const T&) { return false; },
      [label](T& v, size_t) { return prefs_text(label(v)); }};
  return p;
}

// Turns the index that a select callback receives back into the item's value. An index past the
// end can't be mapped to any value, so it is fatal.
template <class T>
T prefs_item(Select<T, T, UiWidgetBox>& s, size_t i) {
  auto [inflator, items] = s.option_list_mut().items_state();
  (void)inflator;
  if (i >= items.size()) ORB_FATAL("internal error: chosen item {} of {}", i, items.size());
  return items[i];
}

// The list runs Auto, Light, Dark with the keys 2, 0, 1, so index and key differ: choosing index 2
// yields key 1, which is stored as "\"Dark\"". Stored text that is no known theme selects Auto.
UiWidgetBox prefs_theme_row() {
  auto stored = parse_theme_pref(AppPrefs<UiPrefsKey>::load().get(UiPrefsKey::Theme));
  const uint8_t current = stored ? static_cast<uint8_t>(*stored) : kPrefsThemeNone;
  auto list = prefs_list<uint8_t>({kPrefsThemeNone, 0, 1}, [](const uint8_t& v) {
    return theme_mode_label(v == kPrefsThemeNone ? std::nullopt
                                                 : std::optional(static_cast<ThemeType>(v)));
  });
  auto sel = std::make_unique<PrefsByteSelect>(
      std::move(list), current, false,
      PrefsByteSelect::OnSelect([](PrefsByteSelect& s, size_t i, UiWidgetAncestors&, UiContext&) {
        const uint8_t v = prefs_item(s, i);
        const std::optional<ThemeType> t =
            v == kPrefsThemeNone ? std::nullopt : std::optional(static_cast<ThemeType>(v));
        prefs_store(UiPrefsKey::Theme, theme_pref_text(t));
        // The event carries the key and not the index, so Auto is sent as 2. It is sent whether or
        // not the save worked.
        send_app_event(app_ev::SetThemeMode{v, s.node.ptr->root()});
      }));
  return settings_row(settings_label(prefs_text(prefs_lc(ui_pref_texts::kThemeColor))),
                      UiWidgetBox(std::move(sel)));
}

UiWidgetBox prefs_scale_row() {
  std::vector<UiScaleItem> items;
  for (uint8_t p : kUiScalePercents) items.emplace_back(p, fmt::format("{}%", p));
  // A stored scale that is not on the list still becomes the default value, but no item is
  // selected for it. 1.3 gives 130 percent, which is not offered, so the select starts without a
  // selection. With nothing stored the default is 1.0, again without a selected item.
  const std::optional<float> stored = ui_scale_pref(AppPrefs<UiPrefsKey>::load());
  UiScaleSelectProps props;
  props.default_value = stored.value_or(1.0f);
  props.on_change = [](float scale) {
    prefs_store(UiPrefsKey::UiScale, ui_scale_pref_text(scale));
  };
  auto sel = std::make_unique<UiScaleSelect>(std::move(props), std::move(items));
  if (auto p = ui_scale_item_for(stored)) sel->select().select_key(*p);
  return settings_row(settings_label(prefs_text(prefs_lc(ui_pref_texts::kUiScale))),
                      UiWidgetBox(std::move(sel)));
}

// Counts are keyed by their own value and "Default" by -1, which no count can take. The choice is
// only stored here, hence the hint next to the label.
UiWidgetBox prefs_worker_row(long cpus) {
  std::vector<int64_t> keys;
  for (const std::optional<size_t>& c : worker_limit_items(cpus)) {
    keys.push_back(c ? static_cast<int64_t>(*c) : kPrefsWorkerDefault);
  }
  const std::optional<size_t> stored = read_worker_limit(AppPrefs<UiPrefsKey>::load());
  // The clamp must come before the cast. A hand-edited 18446744073709551615 is a valid size_t, but
  // cast directly it would become -1 and show as "Default".
  const int64_t current =
      stored ? static_cast<int64_t>(std::min<size_t>(*stored, INT64_MAX)) : kPrefsWorkerDefault;
  auto list = prefs_list<int64_t>(std::move(keys), [](const int64_t& v) {
    return worker_limit_label(v < 0 ? std::nullopt : std::optional(static_cast<size_t>(v)));
  });
  auto sel = std::make_unique<PrefsWorkerSelect>(
      std::move(list), current, false,
      PrefsWorkerSelect::OnSelect(
          [](PrefsWorkerSelect& s, size_t i, UiWidgetAncestors&, UiContext&) {
            const int64_t v = prefs_item(s, i);
            // "null" is what read_worker_limit reads back as no limit.
            prefs_store(UiPrefsKey::AsyncWorkers, v < 0 ? std::string("null") : std::to_string(v));
          }));
  UiWidgetBox hint(
      std::make_unique<TextRaw>(TextRaw::new_themed(prefs_lc(ui_pref_texts::kAfterRestart))));
  return settings_row(
      settings_label(prefs_text(prefs_lc(ui_pref_texts::kWorkerLimit)), std::move(hint)),
      UiWidgetBox(std::move(sel)));
}

// Here the keys are the modes 0 to 2 themselves, so index and key agree. The mode is read when the
// row is built, so a row that returns after the tray was hidden shows the latest stored mode.
UiWidgetBox prefs_dock_row(std::shared_ptr<UiPreferencesEnv> env) {
  auto list =
      prefs_list<uint8_t>({0, 1, 2}, [](const uint8_t& v) { return dock_icon_mode_label(v); });
  auto sel = std::make_unique<PrefsByteSelect>(
      std::move(list), load_tray_pref_mode(), false,
      PrefsByteSelect::OnSelect(
          [env](PrefsByteSelect& s, size_t i, UiWidgetAncestors&, UiContext&) {
            // The hook takes no argument, so the new mode has to be stored before the policy is
            // applied again.
            prefs_store(TrayPrefsKey::DockIconMode, std::to_string(prefs_item(s, i)));
            env->reapply_dock_policy();
          }));
  return settings_row(settings_label(prefs_text(prefs_lc(ui_pref_texts::kDockIcon))),
                      UiWidgetBox(std::move(sel)));
}

// The checkbox stays in place while the slot below it swaps between the dock row and an empty box.
// The slot remains in the column even when the tray icon is hidden, so that a later push has
// somewhere to go.
UiWidgetBox prefs_tray_column(std::shared_ptr<UiPreferencesEnv> env) {
  const bool shown = load_tray_icon_shown();
  auto [slot, ref] =
      make_updater_widget<UiWidgetBox>(shown ? prefs_dock_row(env) : empty_box_new_boxed());
  CheckboxRawProps<CheckboxOnChangeValue> cp;
  cp.checked = shown;
  // Runs in order: store, show or hide the icon, apply the dock policy, then queue the new content
  // of the slot. The pushed widget enters the tree when the slot next handles a status change, not
  // inside this call.
  cp.on_change = [env, ref](bool on) {
    prefs_store(TrayPrefsKey::TrayIconShown, on ? std::string("true") : std::string("false"));
    env->set_tray_visible(on);
    env->reapply_dock_policy();
    ref.v->push_boxed(on ? prefs_dock_row(env) : empty_box_new_boxed());
  };
  std::vector<UiWidgetBox> items;
  items.push_back(settings_row(settings_label(prefs_text(prefs_lc(ui_pref_texts::kEnableTray))),
                               make_widget<PrefsCheckbox>(std::move(cp))));
  items.push_back(UiWidgetBox(std::move(slot)));
  return prefs_styled({10, 14, 10, 14}, BoxStyle{},
                      prefs_column(std::move(items), FlexCrossAlign::Stretch));
}

// The window list is reached through the app context, so the check is posted as an event that runs
// with it. The dock icon is wanted as soon as one window has a native window and has not opted
// out; an id whose window is gone is skipped.
void prefs_default_reapply_dock() {
  send_app_event(app_ev::RunWithApp{[](ActiveEventLoop&, const AppCtxRef& c) {
    bool wants = false;
    for (WindowId id : c->window_ids()) {
      std::shared_ptr<AppWindow> win = c->get_window(id);
      wants = wants || (win && !win->no_dock_icon() && win->native());
    }
    update_dock_icon(wants);
  }});
}

}  // namespace

UiStr theme_mode_label(std::optional<ThemeType> t) {
  if (!t) return prefs_lc(ui_pref_texts::kAuto);
  return prefs_lc(*t == ThemeType::Dark ? ui_pref_texts::kDark : ui_pref_texts::kLight);
}

// Mode 0 and unknown modes share the default branch, so an unexpected value reads as "when a
// window is open".
UiStr dock_icon_mode_label(uint8_t mode) {
  switch (mode) {
    case 1:
      return prefs_lc(ui_pref_texts::kDockAlways);
    case 2:
      return prefs_lc(ui_pref_texts::kDockNever);
    default:
      return prefs_lc(ui_pref_texts::kDockWhenWindow);
  }
}

UiStr worker_limit_label(std::optional<size_t> limit) {
  if (!limit) return prefs_lc(ui_pref_texts::kDefault);
  return UiStr::string(std::to_string(*limit));
}

UiStr text_label(std::string text) {
  return UiStr::string(std::move(text));
}

std::optional<size_t> read_worker_limit(const AppPrefs<UiPrefsKey>& prefs) {
  auto v = prefs.get(UiPrefsKey::AsyncWorkers);
  if (!v) return std::nullopt;
  // Parsing with exceptions turned off makes malformed text a discarded value. That value fails
  // both number checks below and ends as none.
  nlohmann::json j = nlohmann::json::parse(*v, nullptr, false);
  // The parser keeps non-negative integers as unsigned and negative ones as signed. So "4" returns
  // here, "-1" reaches the signed branch and is refused there, and "2.5" is a float that matches
  // neither.
  if (j.is_number_unsigned()) return static_cast<size_t>(j.get<uint64_t>());
  if (j.is_number_integer()) {
    const int64_t n = j.get<int64_t>();
    if (n >= 0) return static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::vector<std::optional<size_t>> worker_limit_items(long cpus) {
  const size_t n = cpus < 1 ? 1 : static_cast<size_t>(cpus);
  std::vector<std::optional<size_t>> out{std::nullopt};
  // The strict `<` keeps the last item from appearing twice: 8 gives 1, 2, 4 and then 8, while 6
  // gives 1, 2, 4 and then 6. `p` can't wrap, since `n` is at most LONG_MAX and size_t still holds
  // the next power of two.
  for (size_t p = 1; p < n; p *= 2) out.emplace_back(p);
  out.emplace_back(n);
  return out;
}

// sysconf returns -1 on failure; worker_limit_items turns that into 1.
long online_processor_count() {
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// Compares whole percentages instead of floats, so 0.67f, which is not exactly 0.67, still finds
// 67.
std::optional<uint8_t> ui_scale_item_for(std::optional<float> scale) {
  if (!scale) return std::nullopt;
  const uint8_t p = ui_scale_percent(*scale);
  for (uint8_t k : kUiScalePercents) {
    if (k == p) return p;
  }
  return std::nullopt;
}

std::string ui_scale_pref_text(float scale) {
  // to_chars would write "inf" or "nan", which are not JSON.
  if (!std::isfinite(scale)) return "null";
  char buf[32];
  // Without a precision to_chars writes the shortest text that reads back as the same float, so
  // 0.67f becomes "0.67". It adds no terminator, so the string must end at `r.ptr`.
  auto r = std::to_chars(buf, buf + sizeof buf, scale);
  return std::string(buf, r.ptr);
}

// The quotes are part of the stored text, which is a JSON string.
std::string theme_pref_text(std::optional<ThemeType> t) {
  if (!t) return "null";
  return *t == ThemeType::Dark ? "\"Dark\"" : "\"Light\"";
}

// Min keeps the label as wide as its content, which leaves the free width to the spacer in
// settings_row. An empty `second` is left out, so it adds no gap.
UiWidgetBox settings_label(UiWidgetBox label, UiWidgetBox second) {
  FlexContainerRawProps<ChildList> p;
  p.flex.main_size = FlexMainSize::Min;
  p.flex.cross_align = FlexCrossAlign::Center;
  p.ch_margin = 3;
  p.children.items.push_back(std::move(label));
  if (second) p.children.items.push_back(std::move(second));
  return FlexContainerRaw<UiAxisHorizontal, ChildList>::new_boxed(std::move(p));
}

UiWidgetBox settings_row(UiWidgetBox label, UiWidgetBox control) {
  FlexContainerRawProps<ChildList> p;
  p.flex.cross_align = FlexCrossAlign::Center;
  p.ch_margin = 10;
  p.children.items.push_back(std::move(label));
  // The spacer pushes the control to the far end. Its weight is tiny, so a flexible label or
  // control beside it would get nearly all of the free space.
  p.children.items.push_back(make_widget<PrefsFlexSpacer>(0.01f));
  p.children.items.push_back(std::move(control));
  auto row = std::make_unique<SettingHoverRow>(
      FlexContainerRaw<UiAxisHorizontal, ChildList>::new_boxed(std::move(p)),
      BoxInsets{10, 14, 10, 14});
  // Must come before the return, which moves `row` away and leaves it null.
  row->node.ptr->add_ev_flags(WidgetEventFlags::HOVER);
  return UiWidgetBox(std::move(row));
}

// Puts a divider between neighbours only: four rows become seven items, and one row gets none. The
// border is the outer box showing through its padding of 1, so the outer radius is the inner one
// plus 1 to keep the corners parallel.
UiWidgetBox settings_group_card(std::vector<UiWidgetBox> rows) {
  std::vector<UiWidgetBox> items;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) items.push_back(prefs_divider());
    items.push_back(std::move(rows[i]));
  }
  BoxStyle inner;
  inner.bg = UiColor::bg_lerp_fg(0.045f);
  inner.radius = BorderRadius::all(10);
  BoxStyle outer;
  outer.bg = UiColor::fg_with_alpha(24);
  outer.radius = BorderRadius::all(11);
  outer.shadow = BoxShadow{BoxShadowTy::Shadow, Shadow{Color::rgba(0, 0, 0, 40), {0, 1}, 3}};
  return prefs_styled(
      {1, 1, 1, 1}, outer,
      prefs_styled({}, inner, prefs_column(std::move(items), FlexCrossAlign::Stretch)));
}

// Fills the hooks that the caller left empty and keeps the others. This has to happen before the
// rows are built, because the rows and their callbacks call the hooks without checking them.
UiPreferences UiPreferences::build(UiPreferencesEnv env_in) {
  auto env = std::make_shared<UiPreferencesEnv>(std::move(env_in));
  if (!env->processor_count) env->processor_count = &online_processor_count;
  if (!env->tray_ready) env->tray_ready = [] { return TrayManager::get() != nullptr; };
  if (!env->set_tray_visible) {
    env->set_tray_visible = [](bool on) {
      // The manager is looked up on each call and not captured, so the hook does nothing when
      // there is none.
      if (auto t = TrayManager::get()) t->set_visible(on);
    };
  }
  if (!env->reapply_dock_policy) env->reapply_dock_policy = &prefs_default_reapply_dock;

  std::vector<UiWidgetBox> rows;
  rows.push_back(prefs_theme_row());
  rows.push_back(prefs_scale_row());
  rows.push_back(prefs_worker_row(env->processor_count()));
  // Asked once per build: if the tray manager is set up later, the tray column appears only on a
  // page built after that.
  if (env->tray_ready()) rows.push_back(prefs_tray_column(env));
  std::vector<UiWidgetBox> page;
  page.push_back(new_limited_box_boxed(settings_group_card(std::move(rows)), kPageMaxWidth));
  return UiPreferences{prefs_column(std::move(page), FlexCrossAlign::Stretch)};
}

}  // namespace orbgui
