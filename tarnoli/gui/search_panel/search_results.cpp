/*
 * Turns the panel's current query into sorted result rows and posts them to the panel state.
 * Control enters at spawn_search_result_task, which takes a generation number and starts
 * search_result_task; that run builds one matcher, posts the grid items, collects entries from a
 * builder coroutine, and drops them if a newer generation has appeared. The one mutable matcher is
 * shared by the whole run: an item's names are marked one after another and
 * record().finish_score() is then called once for that item, so items have to be matched in
 * sequence, not side by side. Matching stays synchronous until a pronunciation lookup is pending,
 * and only then awaits.
 */
#include "tarnoli/gui/search_panel/search_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/lazy_size_cache.h"
#include "orblib/task/task.h"
#include "search_common/gui/pron_matcher.h"
#include "search_common/search_and_methods/pronunciation_provider.h"
#include "tarnoli/gui/shell_lookups.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::gui::search_panel {

namespace sc = search_common;

namespace {

// One target's match, owned. `done` false: a lookup is pending and the caller awaits
// PronMatcher::mark_matched with the same text.
struct ResultsNameMatch {
  bool done = true;
  bool matched = false;
  float score = 0;
  std::vector<ByteRange> ranges;
};

// The ranges are copied out, so the result does not depend on the matcher's buffers. When the
// matcher returns nothing, `matched` is false merely by default; callers must test `done` before
// reading it as a miss.
ResultsNameMatch results_match_now(sc::PronunciationMappedSearch& search, std::string_view text) {
  auto m = sc::PronMatcher::mark_matched_now(search, text);
  ResultsNameMatch out;
  if (!m) {
    out.done = false;
    return out;
  }
  out.matched = m->matched;
  out.score = m->score;
  if (m->matched) out.ranges.assign(m->ranges.begin(), m->ranges.end());
  return out;
}

// A match is recognised by the ranges being present, not by the score or by the ranges being
// non-empty. `done` keeps its default of true, since an awaited match has no pending state.
ResultsNameMatch results_match_owned(sc::PronMatch m) {
  ResultsNameMatch out;
  out.matched = m.ranges.has_value();
  out.score = m.score;
  if (m.ranges) out.ranges = std::move(*m.ranges);
  return out;
}

// Matches `text`, awaiting only when the synchronous path reports a pending lookup.
orblib::Future<ResultsNameMatch> results_match(sc::PronunciationMappedSearch* search,
                                               std::string text) {
  // `text` is a by-value parameter and so lives in the coroutine frame across the await. It may be
  // moved below because `now` owns its ranges. `search` is a bare pointer, so the caller must keep
  // the matcher alive until this finishes.
  auto now = results_match_now(*search, text);
  if (now.done) co_return now;
  auto waiting = sc::PronMatcher::mark_matched(search, std::move(text));
  auto m = co_await waiting;
  co_return results_match_owned(std::move(m));
}

orbgui::UiWidgetBox results_plain_text(std::string text) {
  return orbgui::make_widget<orbgui::TextRaw>(orbgui::UiStr::string(std::move(text)));
}

// Reduces each row to a single text widget: match ranges, icons, scores and click actions are
// ignored. It has no fields, which is what lets plain_row_builder hand the same instance to each
// caller.
class PlainRowBuilder final : public ResultRowBuilder {
 public:
  orbgui::UiWidgetBox task_row(const task_runner::TaskSearchItem& item,
                               std::vector<ByteRange>) override {
    return results_plain_text(item.name);
  }
  orbgui::UiWidgetBox app_row(AppRowContent content, RowAction) override {
    return results_plain_text(std::move(content.title));
  }
  orbgui::UiWidgetBox window_row(WindowRowContent content, RowAction) override {
    return results_plain_text(std::move(content.title));
  }
  std::vector<orbgui::UiWidgetBox> grid_items(SearchPanelState& state) override {
    std::vector<orbgui::UiWidgetBox> out;
    for (const auto& cell : state.layout()) {
      if (const auto* app = std::get_if<data::AppCell>(&cell)) {
        out.push_back(results_plain_text(app->bundle_id));
      } else {
        // std::get throws std::bad_variant_access for any other cell kind, so a new kind in the
        // layout variant needs its own branch before this one.
        out.push_back(results_plain_text(std::get<data::FolderCell>(cell).name));
      }
    }
    return out;
  }
};

// Allocated once and never freed, so the reference stays valid even during static destruction at
// exit.
const system_apps::IconMap& results_empty_icons() {
  static const auto* m = new system_apps::IconMap();
  return *m;
}

SharedBytes results_icon_of(const system_apps::IconMap& icons, const std::string& path) {
  auto it = icons.find(path);
  return it == icons.end() ? nullptr : it->second;
}

// Null when there is no scan to read from. The builders keep the returned pointer in a local for
// the whole run because they hold a reference into the map it owns.
system_apps::SharedIconMap results_icon_map(SearchPanelState& state) {
  auto sa = state.system_apps();
  if (!sa || !sa->v) return nullptr;
  return system_apps::icon_map_snapshot(*sa);
}

}  // namespace

// ---- settings and matcher ----

SearchSettings read_search_settings() {
  SearchSettings s;
  s.pinyin = behavior::behavior_search_pinyin();
  s.window_search = behavior::behavior_window_search_enabled();
  s.search_langs = behavior::effective_search_langs();
  s.first_language = system_apps::app_scanner::system_language();
  return s;
}

// On and Off ignore the language. Auto follows the first language: a tag whose language part is
// "zh" gives true, while "en" or no tag at all gives false.
bool pinyin_enabled(behavior::PinyinSearchMode mode,
                    const std::optional<orbgui::LangTag>& first_language) {
  switch (mode) {
    case behavior::PinyinSearchMode::On:
      return true;
    case behavior::PinyinSearchMode::Off:
      return false;
    case behavior::PinyinSearchMode::Auto:
      break;
  }
  return first_language && first_language->language() == "zh";
}

// Gives nullopt for an empty query and also when prepare yields nothing. Callers turn that into a
// null `search`, which leaves each score at 0; with a non-empty query the builders then keep no
// entry, and with an empty one they keep them all.
std::optional<sc::PronunciationMappedSearch> build_matcher(std::string_view query, bool pinyin) {
  if (query.empty()) return std::nullopt;
  std::vector<std::unique_ptr<sc::PronunciationProvider>> providers;
  if (pinyin) {
    // The store is decoded on the process's first open; later opens share the table.
    if (auto p = sc::ColumnProvider::open_embedded()) {
      providers.push_back(std::make_unique<sc::ColumnProvider>(std::move(*p)));
    }
  }
  auto search =
      sc::PronunciationMappedSearch::prepare(query, sc::choose_provider(std::move(providers)));
  if (!search) return std::nullopt;
  return std::move(*search);
}

std::string localized_display_name(const system_apps::app_scanner::LocalizedNames& names,
                                   std::string_view tag) {
  if (names.by_lang.empty()) return names.base;
  return localized_value_for_tag(names.by_lang, names.base, tag).first;
}

// The "en" fallback also feeds the cache key in prepared_names, so having no first language and
// having "en" share the same prepared names.
std::string display_tag(const std::optional<orbgui::LangTag>& first_language) {
  return first_language ? first_language->to_string() : std::string("en");
}

// Writing the test as !(score > 0) rejects NaN along with zero and negatives. 12.34 becomes
// "12.3"; a tiny positive score such as 0.04 still yields text, "0.0".
std::optional<std::string> score_text(float score) {
  if (!(score > 0)) return std::nullopt;
  return fmt::format("{:.1f}", score);
}

// ---- matching ----

AppSearchNames app_search_names(const system_apps::ScannedApp& app,
                                const SearchSettings& settings) {
  // The title is picked for the display language, and names equal to it are left out of the
  // alternatives, so the same string is not matched twice as title and alternative.
  AppSearchNames out;
  out.title = localized_display_name(app.display_names, display_tag(settings.first_language));
  for (auto& [tag, name] : app.all_display_names(settings.search_langs)) {
    if (name != out.title) out.alternatives.push_back(std::move(name));
  }
  return out;
}

// The cache has one slot, reused only while the app list, display tag and search languages all
// compare equal. names[i] belongs to (*apps)[i], and the builders rely on that shared index. Two
// runs that miss at the same time each build and return their own copy; the later replace decides
// what stays cached.
std::shared_ptr<const PreparedAppNames> ResultListShared::prepared_names(
    const AppList& apps, const SearchSettings& settings) {
  const std::string tag = display_tag(settings.first_language);
  if (auto cached = names_cache.get_clone(); cached && cached->apps == apps && cached->tag == tag &&
                                             cached->langs == settings.search_langs) {
    return cached;
  }
  auto fresh = std::make_shared<PreparedAppNames>();
  fresh->apps = apps;
  fresh->tag = tag;
  fresh->langs = settings.search_langs;
  fresh->names.reserve(apps->size());
  for (const auto& app : *apps) fresh->names.push_back(app_search_names(app, settings));
  std::shared_ptr<const PreparedAppNames> out = std::move(fresh);
  auto old = names_cache.replace(out);
  return out;
}

namespace {

// One app's match in progress: the names are matched in order (title first), synchronously
// until a lookup is pending; the awaited continuation picks up at `next`.
struct AppMatchProgress {
  // Not owned. The names must outlive the progress, including across awaits, because
  // results_progress_name returns views into them.
  const AppSearchNames* names = nullptr;
  size_t next = 0;  // 0: the title; i + 1: alternative i
  float title_score = 0;
  std::vector<ByteRange> title_ranges;
  // Index into names->alternatives of the best match so far, which is one less than the `next`
  // value it was matched at.
  std::optional<size_t> alt;
  float alt_score = 0;
  std::vector<ByteRange> alt_ranges;
  // Taken from the matcher's record once all names are done; it is not computed from title_score
  // or alt_score.
  float score = 0;
  bool done = false;
};

// Ready for the next app, keeping the buffers.
void results_progress_reset(AppMatchProgress& p, const AppSearchNames& names) {
  // Each field is reset by hand, so a field added to the struct needs a line here or its value
  // carries over from the previous app.
  p.names = &names;
  p.next = 0;
  p.title_score = 0;
  p.title_ranges.clear();
  p.alt.reset();
  p.alt_score = 0;
  p.alt_ranges.clear();
  p.score = 0;
  p.done = false;
}

// Valid only while `next` is at most alternatives.size(). For example, next 0 reads the title and
// next 2 reads alternatives[1].
std::string_view results_progress_name(const AppMatchProgress& p) {
  return p.next == 0 ? std::string_view(p.names->title)
                     : std::string_view(p.names->alternatives[p.next - 1]);
}

void results_progress_take(AppMatchProgress& p, float score, bool matched,
                           std::span<const ByteRange> ranges) {
  if (matched && p.next == 0) {
    p.title_score = score;
    p.title_ranges.assign(ranges.begin(), ranges.end());
  } else if (matched && (!p.alt || score > p.alt_score)) {
    p.alt = p.next - 1;
    p.alt_score = score;
    p.alt_ranges.assign(ranges.begin(), ranges.end());
  }
  // Advances on a miss too; otherwise the loops would offer the same name again forever.
  ++p.next;
}

void results_progress_finish(AppMatchProgress& p, sc::PronunciationMappedSearch& search) {
  p.score = search.record().finish_score();
  // The alternative shows only when it did at least as well as the title.
  if (p.alt && p.alt_score < p.title_score) p.alt.reset();
  p.done = true;
}

// Runs the progress synchronously as far as it goes.
void results_advance(AppMatchProgress& p, sc::PronunciationMappedSearch& search) {
  // One more than the alternatives, for the title: two alternatives mean `next` runs through 0, 1
  // and 2 before finishing.
  const size_t total = p.names->alternatives.size() + 1;
  while (p.next < total) {
    auto m = sc::PronMatcher::mark_matched_now(search, results_progress_name(p));
    // Leaves `next` on the pending name with nothing recorded for it and `done` still false, which
    // is how callers know to run results_finish_awaiting.
    if (!m) return;
    results_progress_take(p, m->score, m->matched, m->ranges);
  }
  results_progress_finish(p, search);
}

// The rest of a progress that met a pending lookup.
orblib::Future<void> results_finish_awaiting(AppMatchProgress* p,
                                             sc::PronunciationMappedSearch* search) {
  // Each pass awaits one pending name, then goes back to the synchronous path, which may stop at
  // another pending name. If the awaited name was the last, results_advance has nothing left to
  // match but still finishes the progress, so the loop ends.
  while (!p->done) {
    auto waiting = sc::PronMatcher::mark_matched(search, std::string(results_progress_name(*p)));
    auto m = co_await waiting;
    const bool matched = m.ranges.has_value();
    std::span<const ByteRange> ranges;
    // The span points into `m`, which stays alive until results_progress_take has copied the
    // ranges.
    if (matched) ranges = *m.ranges;
    results_progress_take(*p, m.score, matched, ranges);
    results_advance(*p, *search);
  }
}

// Copies rather than moves, because the names may belong to the shared cache and the progress
// buffers are reused for the next app.
AppNameMatch results_progress_out(const AppMatchProgress& p) {
  AppNameMatch out;
  out.title = p.names->title;
  out.title_ranges = p.title_ranges;
  if (p.alt) out.alternative = NameMatch{p.names->alternatives[*p.alt], p.alt_ranges, p.alt_score};
  out.score = p.score;
  return out;
}

}  // namespace

orblib::Future<AppNameMatch> match_app_names(const system_apps::ScannedApp& app,
                                             sc::PronunciationMappedSearch* search,
                                             const SearchSettings& settings) {
  // Both the names and the progress live in this coroutine's frame, so the pointers between them
  // and the one passed to results_finish_awaiting hold across the await.
  const AppSearchNames names = app_search_names(app, settings);
  AppMatchProgress p;
  results_progress_reset(p, names);
  if (!search) {
    p.done = true;
    co_return results_progress_out(p);
  }
  results_advance(p, *search);
  if (!p.done) {
    auto rest = results_finish_awaiting(&p, search);
    co_await rest;
  }
  co_return results_progress_out(p);
}

orblib::Future<WindowRowContent> match_window(const wm::WindowInfo& window,
                                              const system_apps::ScannedAppMap& apps,
                                              const system_apps::IconMap& icons,
                                              sc::PronunciationMappedSearch* search,
                                              const std::vector<std::string>& langs) {
  WindowRowContent out;
  out.title = window.title;
  if (search) {
    auto title_matching = results_match(search, window.title);
    auto t = co_await title_matching;
    if (t.matched) out.title_ranges = std::move(t.ranges);
  }
  const system_apps::ScannedApp* app = nullptr;
  // The executable path is tried first and the bundle path only if that finds nothing.
  if (auto it = apps.find(window.app_exec_path); it != apps.end()) {
    app = &it->second;
  } else if (auto it2 = apps.find(window.app_bundle_path); it2 != apps.end()) {
    app = &it2->second;
  }
  // Stays as the window's own app name unless one of the display names below matches with a score
  // above 0.
  out.second = window.app_name;
  if (search && !app) {
    auto name_matching = results_match(search, window.app_name);
    auto n = co_await name_matching;
    if (n.matched) out.second_ranges = std::move(n.ranges);
  } else if (search) {
    float best = 0;
    for (auto& [tag, name] : app->all_display_names(langs)) {
      auto matching = results_match(search, name);
      auto m = co_await matching;
      // Starting from 0 and requiring a strictly higher score keeps the first name on a tie. Name
      // and ranges are replaced together, since the ranges are offsets into that particular name.
      if (m.matched && m.score > best) {
        best = m.score;
        out.second = std::move(name);
        out.second_ranges = std::move(m.ranges);
      }
    }
  }
  // Called after the title and the app names have all been marked, so this one call closes the
  // whole window. Moving it earlier would leave later marks to run into the next item.
  out.score = search ? search->record().finish_score() : 0.0f;
  out.icon_key = app ? app->path : window.app_bundle_path;
  out.icon = results_icon_of(icons, out.icon_key);
  co_return out;
}

// ---- actions ----

RowAction open_app_on_click(std::string bundle_id, std::weak_ptr<SearchPanelState> state) {
  // The row's action holds the state weakly: it does not keep the panel alive, and a click after
  // the state is gone does nothing. A strong pointer could form a cycle, because the state is
  // handed the rows that hold these actions.
  return [bundle_id = std::move(bundle_id), state = std::move(state)] {
    if (auto s = state.lock()) s->launch_app(bundle_id);
  };
}

RowAction add_addable_on_click(std::string bundle_id, std::filesystem::path app_path,
                               std::weak_ptr<SearchPanelState> state) {
  return
      [bundle_id = std::move(bundle_id), app_path = std::move(app_path), state = std::move(state)] {
        auto s = state.lock();
        if (!s) return;
        s->add_app_to_layout(bundle_id, app_path);
        // Sent after the layout has changed, so whoever reacts by reading the layout finds the new
        // app in it.
        s->notify_changed();
      };
}

RowAction activate_window_result(std::weak_ptr<SearchPanelState> state, uint64_t window_id) {
  return [state = std::move(state), window_id] {
    if (auto s = state.lock()) s->activate_window_result(window_id);
  };
}

// ---- builders ----

orblib::Future<std::vector<SearchResultEntry>> build_search_results(
    std::shared_ptr<ResultListShared> shared, bool skip_layout_apps,
    sc::PronunciationMappedSearch* search, const SearchSettings& settings) {
  auto& state = *shared->state;
  auto& rows = *shared->rows;
  // An empty query lists items without matching, each with score 0; otherwise a score above 0 is
  // required.
  const bool keep_all = state.query().empty();
  const auto layout = state.layout();
  std::vector<SearchResultEntry> entries;

  if (auto store = state.task_store()) {
    std::vector<task_runner::TaskSearchItem> items;
    {
      // Tasks are copied under the lock and the lock is released before the first co_await.
      // Holding it across a suspension would block other users of the store for as long as a
      // lookup takes.
      auto tasks = store->tasks.lock();
      items.reserve(tasks->size());
      for (const auto& [id, entry] : *tasks) items.push_back(task_runner::task_search_item(entry));
    }
    for (const auto& item : items) {
      float score = 0;
      std::vector<ByteRange> ranges;
      if (search) {
        auto m = results_match_now(*search, item.name);
        if (!m.done) {
          auto matching = results_match(search, item.name);
          m = co_await matching;
        }
        if (m.matched) ranges = std::move(m.ranges);
        // Called for a task that did not match as well, so that its marks are closed before the
        // next task begins.
        score = search->record().finish_score();
      }
      if (score > 0 || keep_all) {
        entries.push_back({rows.task_row(item, std::move(ranges)), score, TaskKey{item.id}});
      }
    }
  }

  auto icon_map = results_icon_map(state);
  // Refers into `icon_map` when there is one, so that local must stay in scope until the last row
  // is built.
  const auto& icons = icon_map ? *icon_map : results_empty_icons();
  const auto running = state.running_app_paths();
  const auto apps = state.apps();
  const auto prepared = shared->prepared_names(apps, settings);
  const std::weak_ptr<SearchPanelState> weak = shared->state;
  AppMatchProgress p;
  for (size_t i = 0; i < apps->size(); ++i) {
    const auto& app = (*apps)[i];
    if (skip_layout_apps && data::layout_contains_app_path(layout, app.path)) continue;
    // Indexed by the position in the full app list, so skipping layout apps above does not shift
    // the pairing. Without a matcher the reset values stand: a plain title, no ranges, score 0.
    results_progress_reset(p, prepared->names[i]);
    if (search) {
      results_advance(p, *search);
      if (!p.done) {
        auto rest = results_finish_awaiting(&p, search);
        co_await rest;
      }
    }
    if (!(p.score > 0 || keep_all)) continue;
    auto names = results_progress_out(p);
    AppRowContent content{std::move(names.title),
                          std::move(names.title_ranges),
                          std::move(names.alternative),
                          app.path,
                          results_icon_of(icons, app.path),
                          running.contains(app.path),
                          names.score};
    entries.push_back({rows.app_row(std::move(content), open_app_on_click(app.bundle_id, weak)),
                       names.score, AppKey{app.bundle_id}});
  }

  if (settings.window_search) {
    auto snapshot = system_apps::scanned_apps_snapshot();
    static const system_apps::ScannedAppMap kNoApps;
    // Until a scan exists the map is empty, and match_window then falls back to the app name and
    // bundle path carried by the window itself.
    const auto& app_map = snapshot ? *snapshot : kNoApps;
    for (const auto& w : state.foreign_windows()) {
      auto matching = match_window(w, app_map, icons, search, settings.search_langs);
      auto content = co_await matching;
      if (!(content.score > 0 || keep_all)) continue;
      const float score = content.score;
      entries.push_back({rows.window_row(std::move(content), activate_window_result(weak, w.id)),
                         score, WindowKey{w.id}});
    }
  }
  co_return entries;
}

// The editing counterpart of build_search_results: only apps missing from the layout are offered,
// without tasks or windows, and a click adds the app instead of launching it. `query` and
// `settings` are references, so the awaiting caller must keep them alive.
orblib::Future<std::vector<SearchResultEntry>> build_addable_results(
    std::shared_ptr<ResultListShared> shared, const std::string& query,
    sc::PronunciationMappedSearch* search, const SearchSettings& settings) {
  auto& state = *shared->state;
  const auto layout = state.layout();
  const bool keep_all = query.empty();
  const auto apps = state.apps();
  auto icon_map = results_icon_map(state);
  const auto& icons = icon_map ? *icon_map : results_empty_icons();
  const auto running = state.running_app_paths();
  const std::weak_ptr<SearchPanelState> weak = shared->state;
  const auto prepared = shared->prepared_names(apps, settings);
  std::vector<SearchResultEntry> entries;
  AppMatchProgress p;
  for (size_t i = 0; i < apps->size(); ++i) {
    const auto& app = (*apps)[i];
    if (data::layout_contains_app_path(layout, app.path)) continue;
    results_progress_reset(p, prepared->names[i]);
    if (search) {
      results_advance(p, *search);
      if (!p.done) {
        auto rest = results_finish_awaiting(&p, search);
        co_await rest;
      }
    }
    if (!(p.score > 0 || keep_all)) continue;
    auto names = results_progress_out(p);
    AppRowContent content{std::move(names.title),
                          std::move(names.title_ranges),
                          std::move(names.alternative),
                          app.path,
                          results_icon_of(icons, app.path),
                          running.contains(app.path),
                          names.score};
    entries.push_back({shared->rows->app_row(std::move(content),
                                             add_addable_on_click(app.bundle_id, app.path, weak)),
                       names.score, AddableKey{app.bundle_id, app.path}});
  }
  co_return entries;
}

SearchResultsUpdate make_results_update(std::vector<SearchResultEntry> entries,
                                        std::shared_ptr<SearchPanelState> state,
                                        RunGeneration generation) {
  // The sort has to be stable: equal scores keep build order, which is tasks, apps, then windows.
  // With an empty query all scores are 0 and the order is left untouched. Scores 2, 5, 2 become 5,
  // first 2, second 2.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const SearchResultEntry& a, const SearchResultEntry& b) { return a.score > b.score; });
  SearchResultsUpdate u;
  u.keys.reserve(entries.size());
  u.rows.reserve(entries.size());
  u.scores.reserve(entries.size());
  // Keys, scores and rows are parallel arrays: index i means the same entry in all three, so they
  // must be filled together after sorting.
  for (auto& e : entries) {
    u.keys.push_back(std::move(e.key));
    u.scores.push_back(e.score);
    u.rows.push_back(
        orbgui::make_widget<orbgui::LazyDiffAxisCacheSizeWidgetRaw<orbgui::UiAxisVertical>>(
            orbgui::LazyDiffAxisCacheSizeWidgetRawProps{std::move(e.row)}));
  }
  // Read before `state` is moved into the update on the next line.
  u.selection = state->list_selection();
  u.state = std::move(state);
  u.generation = generation;
  return u;
}

// ---- the run ----

orblib::Future<void> search_result_task(std::shared_ptr<ResultListShared> shared,
                                        RunGeneration generation) {
  auto state = shared->state;
  const std::string query = state->query();
  const bool query_empty = query.empty();
  const bool editing = state->is_editing();
  const SearchSettings settings = shared->settings();
  auto matcher = build_matcher(query, pinyin_enabled(settings.pinyin, settings.first_language));
  // Points into `matcher`, which lives in this frame. The query, settings and matcher must all
  // stay here until the builder has been awaited.
  sc::PronunciationMappedSearch* search = matcher ? &*matcher : nullptr;
  const bool dragging = state->is_dragging();
  // Generation 0 is never superseded. Otherwise a run at generation 7 gives up once the latest is
  // 8.
  const auto superseded = [&] {
    return generation != 0 && state->latest_generation() > generation;
  };

  // The grid is posted before any lookup is awaited, so it does not wait for matching. While an
  // item is dragged in edit mode nothing is posted, leaving the grid as it is; a non-empty query
  // outside edit mode empties it.
  if (editing) {
    if (!dragging) state->post_grid_items(shared->rows->grid_items(*state), generation);
  } else if (query_empty) {
    state->post_grid_items(shared->rows->grid_items(*state), generation);
  } else {
    state->post_grid_items({}, generation);
  }

  std::vector<SearchResultEntry> entries;
  if (editing) {
    auto building = build_addable_results(shared, query, search, settings);
    entries = co_await building;
  } else {
    // `query_empty` doubles as skip_layout_apps: with no query the grid already shows the layout's
    // apps, so the list omits them. With a query the grid is empty and those apps must appear in
    // the list.
    auto building = build_search_results(shared, query_empty, search, settings);
    entries = co_await building;
  }
  // Checked after the awaits, since a newer run may have started while lookups were pending.
  if (superseded()) co_return;
  auto update = make_results_update(std::move(entries), state, generation);
  state->post_results(std::move(update));
  state->post_selection();
}

void spawn_search_result_task(const std::weak_ptr<ResultListShared>& shared) {
  auto s = shared.lock();
  if (!s || !s->state) return;
  // Taken here, not inside the task, so generations follow the order of the calls even if the
  // tasks get to run in another order. It also has to come before `s` is moved. The detached task
  // owns `s` and keeps the shared data alive until it ends.
  const RunGeneration g = s->state->next_generation();
  orblib::task::spawn(search_result_task(std::move(s), g)).detach();
}

// One builder for the whole process, never destroyed; callers get their own shared_ptr copy of it.
std::shared_ptr<ResultRowBuilder> plain_row_builder() {
  static auto* b = new std::shared_ptr<ResultRowBuilder>(std::make_shared<PlainRowBuilder>());
  return *b;
}

}  // namespace tarnoli::gui::search_panel
