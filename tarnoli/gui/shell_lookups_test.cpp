// The shared lookups: values by language tag, tasks and runs by id, the change signal and
// the main-queue forwarding.
#include "tarnoli/gui/shell_lookups.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "orbgui/localization/tr_resource.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/shell_event.h"
#include "orblib/task/block_on.h"
#include "tarnoli/gui/launcher_resource.h"

namespace tarnoli::gui {
namespace {

TEST(LocalizedValueForTag, Table) {
  using M = std::map<std::string, std::string>;
  struct Case {
    M values;
    std::string tag;
    std::string want;
    bool found;
  };
  // Some rows depend on the order of the steps and of the map. `en` sorts before `en-GB`, so only
  // the exact lookup, tried before the keys are walked, gives "Colour" in the fourth row.
  // `zh-Hans` sorts before `zh-Hant`, so for `zh-HK` a match on the language alone would stop at
  // the wrong script and give 简.
  const std::vector<Case> cases = {
      {{{"zh-Hant", "繁"}}, "zh-TW", "繁", true},
      {{{"en", "Files"}}, "en-GB", "Files", true},
      {{{"fr", "Fichiers"}}, "en-GB", "default", false},
      {{{"en-GB", "Colour"}, {"en", "Color"}}, "en-GB", "Colour", true},
      {{{"en-US", "Color"}}, "en", "Color", true},  // a key matched by the tag as a range
      {{{"zh", "中"}}, "zh-Hans-CN", "中", true},
      {{{"zh-CN", "简"}}, "zh-Hans", "简", true},  // through the fallback chain
      {{{"zh-Hans", "简"}, {"zh-Hant", "繁"}}, "zh-HK", "繁", true},
      {{{"de", "Dateien"}}, "not a tag!", "default", false},
      {{}, "en", "default", false},
  };
  for (const auto& c : cases) {
    // The fallback is a std::string because V is deduced from it as well: with a plain literal V
    // would be a character pointer, and the lookup's pointers to the map's strings would not
    // convert.
    auto [value, found] = localized_value_for_tag(c.values, std::string("default"), c.tag);
    EXPECT_EQ(value, c.want) << c.tag;
    EXPECT_EQ(found, c.found) << c.tag;
  }
}

TEST(TaskLookups, ByIdCancelAndSummaries) {
  task_runner::TaskMap tasks;
  tasks[3].id = 3;
  tasks[3].info.meta.name = "build";
  tasks[5].id = 5;
  tasks[5].info.meta.name = "idle";
  // Id 4 lies between the two stored ids, and the lookup uses find, so asking for it adds no entry
  // to the map.
  auto missing = task_by_id(tasks, 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "launch_task on not exist id: 4");
  // The address is compared, not the content: callers must get the map's own entry, so that
  // changes through the pointer reach it.
  ASSERT_EQ(task_by_id(tasks, 3).value(), &tasks[3]);

  auto pool = task_runner::RunIdPool::create();
  const task_runner::RunId run = pool->acquire();
  auto shared = std::make_shared<task_runner::RunShared>();
  orblib::CancelFlag job_side;
  // The entry is built from `job_side` while the test keeps that handle, as a job would, so a stop
  // requested through the map shows up here.
  task_runner::RunningTask running{run, shared, job_side, 0, std::nullopt, std::nullopt};
  tasks[3].running.emplace(run, std::move(running));

  // Task 5 has no run and is left out, which leaves one summary.
  const auto summaries = running_task_summaries(tasks);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].name, "build");
  EXPECT_TRUE(summaries[0].live);

  // This id is acquired while `run` is still held, so it matches no entry. The flag is checked
  // before the real cancel, because afterwards a wrongly stopped run could not be told apart.
  EXPECT_EQ(cancel_task_by_id(tasks[3], pool->acquire()), nullptr);
  EXPECT_FALSE(job_side.is_cancelled());
  EXPECT_EQ(cancel_task_by_id(tasks[3], run), shared);
  EXPECT_TRUE(job_side.is_cancelled());
}

TEST(TextsAndSignals, OptionalTextsChangeSignalAndMainQueueForwarding) {
  const std::optional<std::string> none;
  const std::optional<std::string> some = "x";
  EXPECT_EQ(optional_text_of(none, "fallback"), "fallback");
  EXPECT_EQ(optional_text_of(some, "fallback"), "x");
  EXPECT_EQ(optional_text_copy(none), std::nullopt);
  EXPECT_EQ(optional_text_copy(some), some);

  ChangeSignal signal;
  // The listener is taken before the change, so the wait below has something to see and needs no
  // second thread to wake it.
  auto listener = signal.notifier.listen();
  ASSERT_TRUE(listener.has_value());
  notify_changed(signal);
  EXPECT_TRUE(*signal.changed.lock());
  auto changed = listener->changed();
  EXPECT_TRUE(orblib::block_on_leaf(changed)) << "a change already made is seen at once";

  // Events sent from another thread reach the handler on the main thread, in order.
  struct Sink final : orbgui::ShellEventSink {
    void on_shell_event(const orbgui::ShellEvent&) override {}
  } sink;
  auto state = std::make_shared<std::vector<int>>();
  const auto main_id = std::this_thread::get_id();
  bool off_main = false;
  // Only the event type is spelled out, since it appears nowhere in the arguments; the state and
  // handler types are deduced. The handler writes the vector and `off_main` without a lock, which
  // relies on the jobs running on this thread.
  auto forward = forward_to_main_queue<int>(state, [&](std::vector<int>& s, int e) {
    off_main |= std::this_thread::get_id() != main_id;
    s.push_back(e);
  });
  std::thread([&] {
    // Joining first means all five jobs are posted, in order, before the loop turns.
    for (int i = 0; i < 5; ++i) forward(i);
  }).join();
  orbgui::MainLoop* loop = orbgui::MainLoop::process_loop();
  ASSERT_NE(loop, nullptr);
  // Iterations do not wait and stop after 100, so a lost event fails the comparison below instead
  // of hanging the test.
  for (int i = 0; i < 100 && state->size() < 5; ++i) loop->run_iteration(sink, /*wait=*/false);
  EXPECT_EQ(*state, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(off_main);
}

TEST(LauncherTranslations, EveryEnglishKeyInChineseWithTheSamePlaceholders) {
  auto res = orbgui::decode_tr_resource(launcher_tr_resource());
  ASSERT_TRUE(res.has_value()) << res.error().to_string();
  ASSERT_EQ(res->entries.size(), 2u);
  EXPECT_EQ(res->entries[0].tag, "en-US");
  EXPECT_EQ(res->entries[1].tag, "zh-Hans");
  const auto& en = res->entries[0].data;
  const auto& zh = res->entries[1].data;
  // Whole key lists are compared, so a key missing from either language fails, and the range check
  // on the English keys below covers both.
  EXPECT_EQ(en.keys, zh.keys);
  // A template's piece count follows from its placeholders.
  EXPECT_EQ(en.piece_counts, zh.piece_counts);
  for (uint32_t k : en.keys) {
    EXPECT_GE(k, 72u);
    EXPECT_LE(k, 255u);
  }
}

}  // namespace
}  // namespace tarnoli::gui
