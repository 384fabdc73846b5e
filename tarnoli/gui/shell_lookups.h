// Small lookups the shell's screens and modules share: a value by language tag, tasks and
// runs by id, optional texts, the change signal of an owner, and main-queue forwarding.
//
//   auto [name, found] = localized_value_for_tag(names, bundle_name, "zh-TW");
//   auto entry = ORB_TRY(task_by_id(*tasks, id));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/app/app_ctx_ref.h"
#include "orbgui/localization/lang_tag.h"
#include "orbgui/localization/tr_resource.h"
#include "orbgui/platform/main_queue.h"
#include "orblib/common/error.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/modules/task_runner/task_state.h"

namespace tarnoli::gui {

// The value for `tag` in `values` (a map from tag texts to values): the exact tag; else the
// first key that, as a tag, matches `tag` or is matched by it; else the tag's primary
// language; else the first Chinese fallback row matching `tag`, its own tag and then its
// chain; else `fallback`. `.second` says whether a value of the map was found.
template <class Map, class V = typename Map::mapped_type>
std::pair<V, bool> localized_value_for_tag(const Map& values, V fallback, std::string_view tag) {
  auto find = [&](std::string_view key) -> const V* {
    auto it = values.find(typename Map::key_type(key));
    return it == values.end() ? nullptr : &it->second;
  };
  if (const V* v = find(tag)) return {*v, true};
  auto wanted = orbgui::LangTag::parse(tag);
  if (!wanted) return {std::move(fallback), false};
  for (const auto& [key, value] : values) {
    auto k = orbgui::LangTag::parse(key);
    if (k && (k->matches(*wanted) || wanted->matches(*k))) return {value, true};
  }
  if (const V* v = find(wanted->language())) return {*v, true};
  for (const auto& row : orbgui::kChineseFallbacks) {
    auto row_tag = orbgui::LangTag::parse(row.tag);
    if (!row_tag || !row_tag->matches(*wanted)) continue;
    if (const V* v = find(row.tag)) return {*v, true};
    for (std::string_view t : row.chain) {
      if (t.empty()) break;
      if (const V* v = find(t)) return {*v, true};
    }
    break;
  }
  return {std::move(fallback), false};
}

// --- tasks ---

// "launch_task on not exist id: {}" when the map has no such task.
orblib::Result<task_runner::TaskEntry*> task_by_id(task_runner::TaskMap& tasks, uint64_t id);
// Stops the run: sets its stop flag (waking its waiter) and gives its shared state.
std::shared_ptr<task_runner::RunShared> cancel_entry(task_runner::RunningTask& run);
// The running run with that id cancelled, its shared state; none when there is no such run.
std::shared_ptr<task_runner::RunShared> cancel_task_by_id(task_runner::TaskEntry& entry,
                                                          const task_runner::RunId& run);
inline task_runner::TaskSearchItem task_summary(const task_runner::TaskEntry& entry) {
  return task_runner::task_search_item(entry);
}
// The summary of every task with a run under way.
std::vector<task_runner::TaskSearchItem> running_task_summaries(const task_runner::TaskMap& tasks);

// --- texts ---

inline std::string_view optional_text_of(const std::optional<std::string>& text,
                                         std::string_view fallback) {
  return text ? std::string_view(*text) : fallback;
}
inline std::optional<std::string> optional_text_copy(const std::optional<std::string>& text) {
  return text;
}

// --- notifiers and threads ---

// An owner's "something changed" signal: the flag under a byte lock, then every waiter of
// the cycle notifier woken.
struct ChangeSignal {
  orblib::TinyLockRaw<bool> changed{false};
  orblib::CycleNotifier notifier;
};
void notify_changed(ChangeSignal& signal);

// A callback that hands each event it receives, with the captured state, to `handler` as a
// main-queue job (events from any thread, handled on the main thread in order).
template <class E, class S, class H>
auto forward_to_main_queue(std::shared_ptr<S> state, H handler) {
  return [state = std::move(state),
          handler = std::make_shared<H>(std::move(handler))](const E& event) {
    (void)orbgui::MainQueue::post([state, handler, event] { (*handler)(*state, event); });
  };
}

// The application context the window switcher works with, stored at launch; a later store
// replaces (and releases) the earlier one.
orblib::TinyLockRaw<orbgui::AppCtxRef>& app_ctx_slot();

}  // namespace tarnoli::gui
