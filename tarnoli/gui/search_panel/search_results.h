// Result building: every change of the panel state starts one run that prepares the matcher,
// refills the home grid, scores tasks, apps and the windows of other processes (or, while
// the layout is edited, the apps not yet in it), sorts them and hands the rows to the list.
// Runs go on the async runtime's workers and build their rows there; the rows reach the main
// thread only through the list's port.
//
//   auto shared = std::make_shared<ResultListShared>(state, rows, read_search_settings);
//   state->set_on_changed([w = std::weak_ptr(shared)] { spawn_search_result_task(w); });
//
// Runs are stamped with a generation at spawn: a run that sees a newer one before its
// hand-over posts nothing, and the list and grid drop what is older than what they showed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orbgui/localization/lang_tag.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orblib/task/future.h"
#include "search_common/search_and_methods/pronunciation_mapped_search.h"
#include "search_common/utils/range_tools.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"

namespace tarnoli::gui::search_panel {

using search_common::ByteRange;
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
using RowAction = std::function<void()>;

// What one run reads of the behaviour settings and the system, once.
struct SearchSettings {
  behavior::PinyinSearchMode pinyin = behavior::PinyinSearchMode::Auto;
  bool window_search = true;
  // The languages whose localized names are searched (primary subtags).
  std::vector<std::string> search_langs{"en"};
  // The user's first preferred language; none turns pinyin off (unless set on) and names
  // are chosen for "en".
  std::optional<orbgui::LangTag> first_language;
};
// The program's settings: the behaviour file and the first preferred language.
SearchSettings read_search_settings();

// On: pinyin; off: none; unset: only when the first preferred language is Chinese.
bool pinyin_enabled(behavior::PinyinSearchMode mode,
                    const std::optional<orbgui::LangTag>& first_language);

// The prepared query: the embedded pinyin store when enabled (decoded once per process and
// shared), folded and split into units. None for an empty query or one that cannot be
// prepared.
std::optional<search_common::PronunciationMappedSearch> build_matcher(std::string_view query,
                                                                      bool pinyin);

// The name an app is shown under for a language tag (its localized names, else its base).
std::string localized_display_name(const system_apps::app_scanner::LocalizedNames& names,
                                   std::string_view tag);
// The language tag names are chosen for: the first preferred language, else "en".
std::string display_tag(const std::optional<orbgui::LangTag>& first_language);

struct NameMatch {
  std::string name;
  std::vector<ByteRange> ranges;
  float score = 0;
};
// An app's names against the query: the title (localized for the display language), the
// best other name, and the item's finished score.
struct AppNameMatch {
  std::string title;
  std::vector<ByteRange> title_ranges;
  // Shown only when it scored at least as well as the title.
  std::optional<NameMatch> alternative;
  float score = 0;
};
orblib::Future<AppNameMatch> match_app_names(const system_apps::ScannedApp& app,
                                             search_common::PronunciationMappedSearch* search,
                                             const SearchSettings& settings);

// An app's names as a run searches them: the title for the display language and the other
// names of the search languages, without those equal to the title.
struct AppSearchNames {
  std::string title;
  std::vector<std::string> alternatives;
};
AppSearchNames app_search_names(const system_apps::ScannedApp& app, const SearchSettings& settings);
// Every app's names, for one app list and one choice of languages: runs over the same
// inputs share it (the list is immutable once published).
struct PreparedAppNames {
  AppList apps;
  std::string tag;
  std::vector<std::string> langs;
  std::vector<AppSearchNames> names;
};

// A window row's texts and icon, before it is laid out.
struct WindowRowContent {
  std::string title;
  std::vector<ByteRange> title_ranges;
  std::string second;
  std::vector<ByteRange> second_ranges;
  std::string icon_key;  // the app's path, else the window's bundle path
  SharedBytes icon;      // none: the window glyph stands in
  float score = 0;
};
// The matching half of a window row: the title, then the app found by exec path, then by
// bundle path; a name replaces the best only when it scores strictly higher.
orblib::Future<WindowRowContent> match_window(const wm::WindowInfo& window,
                                              const system_apps::ScannedAppMap& apps,
                                              const system_apps::IconMap& icons,
                                              search_common::PronunciationMappedSearch* search,
                                              const std::vector<std::string>& langs);

// An app row's content (normal and layout-editing mode alike).
struct AppRowContent {
  std::string title;
  std::vector<ByteRange> title_ranges;
  std::optional<NameMatch> alternative;
  std::filesystem::path path;
  SharedBytes icon;
  bool running = false;
  float score = 0;
};

// The score as rows show it: one decimal place, none at 0 or below.
std::optional<std::string> score_text(float score);

// Builds the row widgets of a run, on the run's worker. The plain builder gives one text per
// row; the panel's own builder lays rows and tiles out in full.
class ResultRowBuilder {
 public:
  virtual ~ResultRowBuilder() = default;
  virtual orbgui::UiWidgetBox task_row(const task_runner::TaskSearchItem& item,
                                       std::vector<ByteRange> ranges) = 0;
  virtual orbgui::UiWidgetBox app_row(AppRowContent content, RowAction action) = 0;
  virtual orbgui::UiWidgetBox window_row(WindowRowContent content, RowAction action) = 0;
  // The home grid's tiles, one per layout cell in order.
  virtual std::vector<orbgui::UiWidgetBox> grid_items(SearchPanelState& state) = 0;
};
std::shared_ptr<ResultRowBuilder> plain_row_builder();

// What every run receives; built once next to the result list.
struct ResultListShared {
  std::shared_ptr<SearchPanelState> state;
  std::shared_ptr<ResultRowBuilder> rows = plain_row_builder();
  std::function<SearchSettings()> settings = read_search_settings;
  // The names of the last app list searched.
  orblib::TinyLockRaw<std::shared_ptr<const PreparedAppNames>> names_cache;

  // The cached names when the list and languages are the same, else new ones.
  std::shared_ptr<const PreparedAppNames> prepared_names(const AppList& apps,
                                                         const SearchSettings& settings);
};

// A result row and what it stands for, while a run sorts them.
struct SearchResultEntry {
  orbgui::UiWidgetBox row;
  float score = 0;
  SearchResultKey key;
};

// The ranked rows of one run as the list applies them.
struct SearchResultsUpdate {
  std::optional<size_t> selection;
  std::vector<SearchResultKey> keys;
  std::vector<orbgui::UiWidgetBox> rows;
  std::shared_ptr<SearchPanelState> state;
  // Beside the rows, in the same order: tools and tests read them.
  std::vector<float> scores;
  RunGeneration generation = 0;
};

// The normal-mode results: tasks, then apps (without those in the layout while nothing is
// typed), then windows of other processes when window search is on.
orblib::Future<std::vector<SearchResultEntry>> build_search_results(
    std::shared_ptr<ResultListShared> shared, bool skip_layout_apps,
    search_common::PronunciationMappedSearch* search, const SearchSettings& settings);
// Layout editing: every app not in the layout.
orblib::Future<std::vector<SearchResultEntry>> build_addable_results(
    std::shared_ptr<ResultListShared> shared, const std::string& query,
    search_common::PronunciationMappedSearch* search, const SearchSettings& settings);

// Sorts (stable, higher scores first) and splits the entries into an update.
SearchResultsUpdate make_results_update(std::vector<SearchResultEntry> entries,
                                        std::shared_ptr<SearchPanelState> state,
                                        RunGeneration generation);

// One run. `generation` 0 runs unstamped (never superseded).
orblib::Future<void> search_result_task(std::shared_ptr<ResultListShared> shared,
                                        RunGeneration generation);
// Stamps a run and spawns it; nothing once the shared record is gone.
void spawn_search_result_task(const std::weak_ptr<ResultListShared>& shared);

// On the main thread: the keys into the state, then the rows into the list; an update older
// than the newest applied is dropped. A selection at or past the row count selects nothing.
// `set_items(rows, selection)` is the list's (SelectionBoxList).
template <class List>
bool apply_search_results(SearchResultsUpdate update, List& list) {
  auto state = std::move(update.state);
  if (!state || !state->take_list_generation(update.generation)) return false;
  state->set_result_keys(std::move(update.keys));
  const size_t n = update.rows.size();
  std::optional<size_t> sel =
      update.selection && *update.selection < n ? update.selection : std::nullopt;
  list.set_items(std::move(update.rows), sel);
  return true;
}

// The row's actions.
RowAction open_app_on_click(std::string bundle_id, std::weak_ptr<SearchPanelState> state);
RowAction add_addable_on_click(std::string bundle_id, std::filesystem::path app_path,
                               std::weak_ptr<SearchPanelState> state);
RowAction activate_window_result(std::weak_ptr<SearchPanelState> state, uint64_t window_id);

}  // namespace tarnoli::gui::search_panel
