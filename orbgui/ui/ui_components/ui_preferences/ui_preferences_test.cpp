/*
 * Checks the conversions between stored text and shown values first, then whole pages built over a
 * data home that belongs to the test. Values are written to the files before a page is built, and
 * widgets are then found by type in tree order. Choices are made by calling the callbacks
 * directly, without input events. Their effects are read from three places: the reloaded files,
 * the posted app events and the calls that the fixture's hooks recorded.
 */
#include "orbgui/ui/ui_components/ui_preferences/ui_preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orbgui/ui/ui_widget/updater_widget.h"
#include "orbgui/ui/ui_widgets/checkbox.h"
#include "orbgui/ui/ui_widgets/select.h"
#include "orbgui/ui/ui_widgets/ui_scale_select.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using PrefsTestByteSelect = Select<uint8_t, uint8_t, UiWidgetBox>;
using PrefsTestWorkerSelect = Select<int64_t, int64_t, UiWidgetBox>;
using PrefsTestCheckbox = CheckboxRaw<CheckboxOnChangeValue>;

// Every widget of type W under `w`, in tree order.
template <class W>
void prefs_test_collect(UiWidget& w, std::vector<W*>& out) {
  // A widget is recorded before its children and the search continues below a match. This gives
  // the fixed order the tests rely on: the theme select comes before the dock select, and an outer
  // slot before the slots inside it.
  if (auto* hit = w.widget_mut().as_any_mut().template downcast<W>()) out.push_back(hit);
  w.widget_mut().for_each_child([&](UiWidget& c) { prefs_test_collect<W>(c, out); });
}
// The pointers are borrowed from the tree. They dangle once a slot replaces its content or the
// page is reassigned, so tests search again after such a change.
template <class W>
std::vector<W*> prefs_test_find(UiWidgetBox& root) {
  std::vector<W*> out;
  prefs_test_collect<W>(root, out);
  return out;
}

// A data home, the tray stand-ins and the page built over them.
struct PrefsPageFixture {
  // The hooks replace the real tray and dock, so no tray manager is needed. Two of them capture
  // `this`, so a fixture must not be copied or moved, and must still exist when a page's callbacks
  // run.
  explicit PrefsPageFixture(bool tray = true, long cpus = 8) {
    env.processor_count = [cpus] { return cpus; };
    env.tray_ready = [tray] { return tray; };
    env.set_tray_visible = [this](bool on) { tray_calls.push_back(on); };
    env.reapply_dock_policy = [this] { ++dock_calls; };
  }
  UiWidgetBox build() {
    // Takes the events posted so far out of the way, so that a test can expect exactly one event
    // after one choice.
    test_support::collect_posted_events();
    // The environment is passed by copy, so one fixture can build several pages.
    return UiPreferences::build(env).widget;
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  static void store_ui(UiPrefsKey k, std::string v) {
    auto p = AppPrefs<UiPrefsKey>::load();
    p.set(k, std::move(v));
    ASSERT_TRUE(p.save());
  }
  static void store_tray(TrayPrefsKey k, std::string v) {
    auto p = AppPrefs<TrayPrefsKey>::load();
    p.set(k, std::move(v));
    ASSERT_TRUE(p.save());
  }

  // Declared first, so it is set up before the other members and torn down after them.
  test_support::ScopedDataHome home;
  UiPreferencesEnv env;
  std::vector<bool> tray_calls;
  int dock_calls = 0;
};

// `i` is a position in the list, not a key. The empty ancestors are enough because the page's
// callbacks ignore them.
template <class S>
void prefs_test_choose(S& s, size_t i, UiContext& ctx) {
  UiWidgetAncestors none;
  s.st.on_select(s, i, none, ctx);
}

TEST(UiPreferencesTest, StoredValuesReadAsTheirLabels) {
  struct WorkerCase {
    long cpus;
    std::vector<std::optional<size_t>> items;
  };
  // 8 is itself a power of two and must not appear twice; 6 is not one and is appended after 4.
  // Counts below 1 give the same list as 1.
  for (const WorkerCase& c : std::vector<WorkerCase>{
           {8, {std::nullopt, 1, 2, 4, 8}},
           {6, {std::nullopt, 1, 2, 4, 6}},
           {1, {std::nullopt, 1}},
           {-1, {std::nullopt, 1}},  // unreadable count
           {0, {std::nullopt, 1}},
       }) {
    EXPECT_EQ(worker_limit_items(c.cpus), c.items) << c.cpus;
  }
  EXPECT_EQ(ui_scale_item_for(1.25f), 125);
  // 0.67 has no exact float, so this passes only if the percentage is rounded before it is
  // compared.
  EXPECT_EQ(ui_scale_item_for(0.67f), 67);
  EXPECT_EQ(ui_scale_item_for(1.3f), std::nullopt);
  EXPECT_EQ(ui_scale_item_for(2.5f), std::nullopt) << "250 is not offered";
  EXPECT_EQ(ui_scale_item_for(std::nullopt), std::nullopt);
  EXPECT_EQ(ui_scale_pref_text(0.67f), "0.67");
  EXPECT_EQ(ui_scale_pref_text(1.25f), "1.25");
  EXPECT_EQ(ui_scale_pref_text(2), "2");
  EXPECT_EQ(ui_scale_pref_text(NAN), "null");
  EXPECT_EQ(ui_scale_pref_text(INFINITY), "null");
  EXPECT_EQ(theme_pref_text(std::nullopt), "null");
  EXPECT_EQ(theme_pref_text(ThemeType::Dark), "\"Dark\"");

  test_support::ScopedDataHome home;
  struct LimitCase {
    std::optional<std::string> stored;
    std::optional<size_t> limit;
  };
  // The refused texts each fail in their own way: a negative integer, a fraction, a string, broken
  // JSON, bytes that are not UTF-8 and a number far beyond 64 bits. None of them may throw.
  for (const LimitCase& c : std::vector<LimitCase>{
           {std::nullopt, std::nullopt},
           {"4", 4},
           {"0", 0},  // as stored: start-up counts 0 as unset
           {"null", std::nullopt},
           {"-1", std::nullopt},
           {"2.5", std::nullopt},
           {"\"4\"", std::nullopt},
           {"[4", std::nullopt},
           {"\xff\xfe", std::nullopt},
           {std::string(1000000, '9'), std::nullopt},
       }) {
    // The value is set on the loaded object and not saved, so no case sees the text of the one
    // before.
    auto p = AppPrefs<UiPrefsKey>::load();
    p.set(UiPrefsKey::AsyncWorkers, c.stored.value_or(""));
    EXPECT_EQ(read_worker_limit(p), c.limit) << c.stored.value_or("(none)").substr(0, 8);
  }
  struct ScaleCase {
    std::string stored;
    std::optional<float> scale;
  };
  // 0.25 and 8 are accepted although the select offers neither, so reading a scale is wider than
  // the list of items. 1e308 is a valid double but too large for a float.
  for (const ScaleCase& c : std::vector<ScaleCase>{{"1.25", 1.25f},
                                                   {"0.25", 0.25f},
                                                   {"8", 8.0f},
                                                   {"1e308", std::nullopt},
                                                   {"-3", std::nullopt},
                                                   {"nan", std::nullopt},
                                                   {"x", std::nullopt},
                                                   {std::string(1000000, '1'), std::nullopt}}) {
    auto p = AppPrefs<UiPrefsKey>::load();
    p.set(UiPrefsKey::UiScale, c.stored);
    std::string out;
    {
      // Captures the log around this one read, because a refused scale must warn exactly once and
      // an accepted one not at all.
      orblib::test_support::StdoutCapture cap;
      EXPECT_EQ(ui_scale_pref(p), c.scale) << c.stored.substr(0, 8);
      out = cap.take();
    }
    // The output is cut in the message, since one case stores a million characters.
    EXPECT_EQ(orblib::test_support::count_of(out, "Ignored the stored ui scale"), c.scale ? 0u : 1u)
        << out.substr(0, 200);
  }
}

TEST(UiPreferencesTest, PageSelectsWhatTheFilesHold) {
  struct Case {
    const char* why;
    std::optional<std::string> theme;
    std::optional<size_t> theme_index;  // 0 Auto, 1 Light, 2 Dark
    std::optional<std::string> scale;
    std::optional<uint8_t> scale_item;
    std::optional<std::string> tray;
    bool tray_checked;
    std::optional<std::string> dock;
    size_t dock_index;
  };
  // `theme_index` is a position in the list Auto, Light, Dark, `dock_index` equals the stored
  // mode, and `scale_item` is a percentage. The odd rows show the fallbacks: an unknown theme, or
  // JSON that is not a string, selects Auto, and a dock mode of "7" or "x" selects 0.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, true,
       std::nullopt, 0},
      {"dark, 125 %, always", "\"Dark\"", 2, "1.25", 125, "true", true, "1", 1},
      {"an unknown theme is Auto; 1.3 selects nothing", "\"Blue\"", 0, "1.3", std::nullopt,
       std::nullopt, true, "7", 0},
      {"2.5 selects nothing; a dock mode x is 0", "null", 0, "2.5", std::nullopt, "true", true, "x",
       0},
      {"a wrong JSON type and a hand-edited huge zoom", "1", 0, "1e308", std::nullopt, "true", true,
       "2", 2},
  };
  for (const Case& c : cases) {
    // A new fixture for each case brings its own data home, so nothing stored by one case reaches
    // the next. The files are written before build(), which is when the page reads them.
    PrefsPageFixture f;
    if (c.theme) PrefsPageFixture::store_ui(UiPrefsKey::Theme, *c.theme);
    if (c.scale) PrefsPageFixture::store_ui(UiPrefsKey::UiScale, *c.scale);
    if (c.tray) PrefsPageFixture::store_tray(TrayPrefsKey::TrayIconShown, *c.tray);
    if (c.dock) PrefsPageFixture::store_tray(TrayPrefsKey::DockIconMode, *c.dock);
    UiWidgetBox page = f.build();
    auto bytes = prefs_test_find<PrefsTestByteSelect>(page);
    auto scales = prefs_test_find<UiScaleSelect>(page);
    auto checks = prefs_test_find<PrefsTestCheckbox>(page);
    // The theme and dock selects share one type and are told apart by tree order. The worker
    // select uses int64_t keys and is not matched here.
    ASSERT_EQ(bytes.size(), 2u) << c.why;  // theme, dock
    ASSERT_EQ(scales.size(), 1u) << c.why;
    ASSERT_EQ(checks.size(), 1u) << c.why;
    EXPECT_EQ(bytes[0]->st.selected, c.theme_index) << c.why;
    EXPECT_EQ(bytes[1]->st.selected, c.dock_index) << c.why;
    EXPECT_EQ(checks[0]->props.checked, c.tray_checked) << c.why;
    UiScaleSelectInner& s = scales[0]->select();
    std::optional<uint8_t> shown;
    // Reads the percentage of the selected item instead of its index. Without a selection `shown`
    // stays empty, which is what the cases with an unlisted scale expect.
    if (s.st.selected) shown = s.option_list_mut().items_state().second[*s.st.selected].first;
    EXPECT_EQ(shown, c.scale_item) << c.why;
  }

  // "1" is not "true": hidden, and so is the dock row; no tray manager, no tray column.
  PrefsPageFixture hidden;
  PrefsPageFixture::store_tray(TrayPrefsKey::TrayIconShown, "1");
  UiWidgetBox page = hidden.build();
  // Only the theme select is left, because the slot holds an empty box in place of the dock row.
  EXPECT_EQ(prefs_test_find<PrefsTestByteSelect>(page).size(), 1u);
  ASSERT_EQ(prefs_test_find<PrefsTestCheckbox>(page).size(), 1u);
  EXPECT_FALSE(prefs_test_find<PrefsTestCheckbox>(page)[0]->props.checked);
  PrefsPageFixture no_tray(false, 6);
  page = no_tray.build();
  EXPECT_TRUE(prefs_test_find<PrefsTestCheckbox>(page).empty());
  auto workers = prefs_test_find<PrefsTestWorkerSelect>(page);
  ASSERT_EQ(workers.size(), 1u);
  auto items = workers[0]->option_list_mut().items_state().second;
  EXPECT_EQ(std::vector<int64_t>(items.begin(), items.end()),
            (std::vector<int64_t>{-1, 1, 2, 4, 6}));
  EXPECT_EQ(workers[0]->st.selected, 0u) << "Default";
}

TEST(UiPreferencesTest, ChoicesAreStoredAndAppliedAtOnce) {
  PrefsPageFixture f;
  // Starts from mode 2, so that the later choice of mode 1 is a real change in the file.
  PrefsPageFixture::store_tray(TrayPrefsKey::DockIconMode, "2");
  UiContext ctx = UiContext::create();
  UiWidgetBox page = f.build();
  auto bytes = prefs_test_find<PrefsTestByteSelect>(page);
  ASSERT_EQ(bytes.size(), 2u);
  prefs_test_choose(*bytes[0], 2, ctx);  // Dark
  auto events = test_support::collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  auto* theme = events[0].get_if<app_ev::SetThemeMode>();
  ASSERT_TRUE(theme);
  // The event holds the key 1 for Dark, not the list index 2 that was chosen.
  EXPECT_EQ(theme->mode, 1);
  // With 8 processors the keys are -1, 1, 2, 4, 8, so index 2 is the count 2.
  prefs_test_choose(*prefs_test_find<PrefsTestWorkerSelect>(page)[0], 2, ctx);  // 2
  UiScaleSelect* scale = prefs_test_find<UiScaleSelect>(page)[0];
  scale->props.on_change(1.25f);
  // Reading all three keys from one load also shows that each callback kept what the others had
  // stored.
  auto ui = AppPrefs<UiPrefsKey>::load();
  EXPECT_EQ(ui.get(UiPrefsKey::Theme), "\"Dark\"");
  EXPECT_EQ(ui.get(UiPrefsKey::AsyncWorkers), "2");
  EXPECT_EQ(ui.get(UiPrefsKey::UiScale), "1.25");
  prefs_test_choose(*bytes[0], 0, ctx);  // Auto
  EXPECT_EQ(AppPrefs<UiPrefsKey>::load().get(UiPrefsKey::Theme), "null");
  prefs_test_choose(*prefs_test_find<PrefsTestWorkerSelect>(page)[0], 0, ctx);
  EXPECT_EQ(read_worker_limit(AppPrefs<UiPrefsKey>::load()), std::nullopt);
  prefs_test_choose(*bytes[1], 1, ctx);  // Always show
  EXPECT_EQ(AppPrefs<TrayPrefsKey>::load().get(TrayPrefsKey::DockIconMode), "1");
  // The theme, scale and worker choices don't touch the dock policy, so the dock select accounts
  // for the single call.
  EXPECT_EQ(f.dock_calls, 1);

  // Tray off: stored, hidden, the policy re-applied and the dock row gone at once.
  // The status pass: every slot runs what was queued for it (the selects have slots too),
  // innermost first, since the tray slot's update drops the dock row's slots.
  auto status_pass = [&] {
    UiWidgetAncestors none;
    // Collected anew on each pass, because a slot found earlier may have been dropped with its
    // dock row.
    auto slots = prefs_test_find<UpdaterWidget<UiWidgetBox>>(page);
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) (*it)->on_status_change(none, ctx);
  };
  // This pointer stays valid through both toggles, since the checkbox sits beside the slot and not
  // inside it.
  PrefsTestCheckbox* check = prefs_test_find<PrefsTestCheckbox>(page)[0];
  check->props.on_change(false);
  // The new content is only queued until the pass runs; without it the tree would still hold the
  // old row.
  status_pass();
  EXPECT_EQ(AppPrefs<TrayPrefsKey>::load().get(TrayPrefsKey::TrayIconShown), "false");
  EXPECT_EQ(f.tray_calls, (std::vector<bool>{false}));
  EXPECT_EQ(f.dock_calls, 2);
  EXPECT_EQ(prefs_test_find<PrefsTestByteSelect>(page).size(), 1u);
  check->props.on_change(true);
  status_pass();
  // The dock select from before the toggle is gone, so the old `bytes[1]` must not be used any
  // more.
  bytes = prefs_test_find<PrefsTestByteSelect>(page);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[1]->st.selected, 1u) << "back with the stored mode";
  EXPECT_EQ(f.tray_calls, (std::vector<bool>{false, true}));

  // A page built anew shows the stored values.
  UiWidgetBox again = f.build();
  // Index 0 is the Auto chosen last, and index 1 below is the dock mode that was kept while the
  // tray icon was off.
  EXPECT_EQ(prefs_test_find<PrefsTestByteSelect>(again)[0]->st.selected, 0u);
  EXPECT_EQ(prefs_test_find<PrefsTestByteSelect>(again)[1]->st.selected, 1u);
}

TEST(UiPreferencesTest, AnUnwritableFileWarnsAndTheChoiceStillApplies) {
  PrefsPageFixture f;
  UiContext ctx = UiContext::create();
  UiWidgetBox page = f.build();
  auto dir = app_data_dir();
  ASSERT_TRUE(dir);
  const std::filesystem::path file = *dir / "ui_prefs.json";
  // The link can't be created while a file has that name; removing a file that doesn't exist is no
  // error.
  std::filesystem::remove(file);
  // A dangling link where the file should be: loads are empty and saves fail.
  std::filesystem::create_symlink(*dir / "missing" / "target.json", file);
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // Index 1 is Light, whose key is 0.
    prefs_test_choose(*prefs_test_find<PrefsTestByteSelect>(page)[0], 1, ctx);
    out = cap.take();
  }
  // Expects the full path, so this also covers the branch that puts the data directory in front of
  // the file name.
  EXPECT_EQ(orblib::test_support::count_of(out, "Failed to save preferences to " + file.string()),
            1u)
      << out;
  auto events = test_support::collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<app_ev::SetThemeMode>()->mode, 0) << "applied anyway";
}

}  // namespace
}  // namespace orbgui
