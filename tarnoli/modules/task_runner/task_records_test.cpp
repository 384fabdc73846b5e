#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orblib/task/block_on.h"
#include "tarnoli/modules/task_runner/ansi_escape.h"
#include "tarnoli/modules/task_runner/run_id.h"
#include "tarnoli/modules/task_runner/task_info.h"
#include "tarnoli/modules/task_runner/task_state.h"
#include "tarnoli/modules/task_runner/task_store.h"

namespace tarnoli::task_runner {
namespace {

std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 3)
    out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TaskInfo ls_task() {
  TaskInfo t;
  t.meta = TaskMeta{
      .task = "ls", .args = {"-l"}, .name = "List", .desc = "", .created_at = 1700000000000};
  return t;
}

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(TaskRow, GoldenRowByteForByte) {
  const auto golden = hex(
      "50 6F 74 00 A3 C8 69 63 6F 6E 00 C8 6D 65 74 61 A4 C8 74 61 73 6B E2 6C 73 C8 61 72 67 73 "
      "81 E2 2D 6C C8 6E 61 6D 65 E4 4C 69 73 74 D4 01 63 72 65 61 74 65 64 5F 61 74 45 00 68 E5 "
      "CF 8B 01 C6 63 66 67 A1 D4 01 61 75 74 6F 5F 73 74 61 72 74 02 ");
  ASSERT_EQ(golden.size(), 81u);
  EXPECT_EQ(ls_task().serialize(), golden);
  EXPECT_EQ(TaskInfo::deserialize(golden).value(), ls_task());
}

TEST(TaskRow, OptionalPartsCountsAndWidths) {
  TaskInfo t = ls_task();
  t.icon = 7;
  t.meta.desc = "d";
  t.cfg = TaskCfg{.max_instances = 300, .auto_start = true, .no_log = true};
  const auto row = t.serialize();
  EXPECT_TRUE(contains(row, hex("C8 6D 65 74 61 A5 ")));  // meta: 5 entries
  EXPECT_TRUE(contains(row, hex("C6 63 66 67 A3 ")));     // cfg: 3 entries
  EXPECT_TRUE(contains(row, hex("73 41 2C 01 ")));        // max_instances 300
  EXPECT_TRUE(contains(row, hex("6E 40 07 ")));           // icon 7
  EXPECT_EQ(TaskInfo::deserialize(row).value(), t);
  t.cfg.max_instances = 3;
  EXPECT_TRUE(contains(t.serialize(), hex("73 40 03 ")));

  struct Case {
    uint64_t created_at;
    std::string atom;
  };
  for (const auto& c : {Case{(1ull << 48) - 1, "74 45 FF FF FF FF FF FF "},
                        Case{1ull << 48, "74 47 00 00 00 00 00 00 01 00 "}}) {
    TaskInfo w = ls_task();
    w.meta.created_at = c.created_at;
    EXPECT_TRUE(contains(w.serialize(), hex(c.atom))) << c.created_at;
    EXPECT_EQ(TaskInfo::deserialize(w.serialize()).value(), w);
  }
  TaskInfo n = ls_task();
  n.meta.name = std::string(15, 'a');
  EXPECT_TRUE(contains(n.serialize(), hex("65 EF 61 ")));
  n.meta.name = std::string(16, 'a');
  EXPECT_TRUE(contains(n.serialize(), hex("65 F0 01 61 ")));
  EXPECT_EQ(TaskInfo::deserialize(n.serialize()).value(), n);
}

TEST(TaskRow, DamagedRowsAreErrors) {
  const auto good = ls_task().serialize();
  auto cut = good;
  cut.resize(60);
  auto flipped = good;
  flipped[16] ^= 0x01;  // meta's entry count
  TaskInfo bad_text = ls_task();
  bad_text.meta.name = "\xFF";
  TaskInfo no_key = ls_task();
  auto missing = no_key.serialize();
  missing[4] = 0xA2;  // the map claims two entries: "cfg" is never read
  missing.resize(missing.size() - 18);
  for (const auto& row : {cut, flipped, bad_text.serialize(), missing, std::vector<uint8_t>{}})
    EXPECT_FALSE(TaskInfo::deserialize(row)) << row.size();
}

TEST(RunIdPool, NumbersCycleBelowTheBound) {
  auto pool = RunIdPool::create();
  std::vector<uint64_t> got;
  for (int i = 0; i < 9; ++i) got.push_back(pool->acquire().number());
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));

  auto p2 = RunIdPool::create();
  std::vector<RunId> held;
  for (int i = 0; i < 6; ++i) held.push_back(p2->acquire());
  held.erase(held.begin() + 2);
  got.clear();
  for (int i = 0; i < 5; ++i) {
    held.push_back(p2->acquire());
    got.push_back(held.back().number());
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{6, 7, 8, 9, 10}));

  auto p3 = RunIdPool::create();
  std::optional<RunId> a = p3->acquire();
  std::optional<RunId> b = a;
  a.reset();
  EXPECT_EQ(p3->in_use(), 1u);
  b.reset();
  EXPECT_EQ(p3->in_use(), 0u);
}

// ---- stored list and task map ------------------------------------------------------------

struct Store {
  MemTaskListStore* mem;
  std::shared_ptr<TaskListManager> manager;
  Store() {
    auto m = std::make_unique<MemTaskListStore>();
    mem = m.get();
    manager = std::make_shared<TaskListManager>(std::move(m));
  }
  std::shared_ptr<TaskRunnerState> open() {
    return orblib::block_on(TaskRunnerState::create(manager, LaunchEnv{}, RunIdPool::create()))
        .value();
  }
};

TEST(TaskStore, AddEditRemoveThenReopen) {
  Store s;
  auto state = s.open();
  auto icon = std::make_shared<const std::vector<uint8_t>>(bytes("png1"));
  const uint64_t a = orblib::block_on(save_task(state, ls_task(), icon, std::nullopt)).value();
  TaskInfo second = ls_task();
  second.meta.name = "Second";
  const uint64_t b = orblib::block_on(save_task(state, second, nullptr, std::nullopt)).value();
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  ASSERT_EQ(s.mem->rows(TaskList::Icons)->size(), 1u);

  // An edit carrying the very same icon bytes leaves the icon row alone.
  TaskInfo edited = state->tasks.lock()->at(a).info.clone();
  edited.meta.desc = "edited";
  ASSERT_TRUE(orblib::block_on(save_task(state, edited, icon, a)));
  EXPECT_EQ(s.mem->rows(TaskList::Icons)->front().first, 0u);
  // Equal bytes in another buffer are a new icon: the old row goes, a new one is appended.
  auto copy = std::make_shared<const std::vector<uint8_t>>(*icon);
  ASSERT_TRUE(orblib::block_on(save_task(state, edited, copy, a)));
  ASSERT_EQ(s.mem->rows(TaskList::Icons)->size(), 1u);
  EXPECT_EQ(s.mem->rows(TaskList::Icons)->front().first, 1u);

  auto reopened = s.open();
  {
    auto map = reopened->tasks.lock();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(a).info.meta.desc, "edited");
    EXPECT_EQ(map->at(a).info.icon, 1u);
    EXPECT_EQ(*map->at(a).icon, bytes("png1"));
    EXPECT_EQ(map->at(b).info.meta.name, "Second");
  }

  // Removing a task already gone from the map still removes its rows.
  const TaskInfo stored_a = reopened->tasks.lock()->at(a).info.clone();
  ASSERT_TRUE(apply_removed(*reopened, a));
  ASSERT_TRUE(orblib::block_on(remove_task(reopened, a, stored_a)));
  EXPECT_EQ(s.mem->rows(TaskList::Tasks)->size(), 1u);
  EXPECT_TRUE(s.mem->rows(TaskList::Icons)->empty());
  // A new task never takes a freed index.
  EXPECT_EQ(orblib::block_on(save_task(reopened, ls_task(), nullptr, std::nullopt)).value(), 2u);
}

TEST(TaskStore, AFailedWriteCommitsNothingAndLeavesTheMap) {
  Store s;
  auto state = s.open();
  s.mem->fail_next("disk full");
  auto r = orblib::block_on(save_task(state, ls_task(), nullptr, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "disk full");
  EXPECT_TRUE(state->tasks.lock()->empty());
  EXPECT_TRUE(s.mem->rows(TaskList::Tasks)->empty());
  // Replacing a row that is not there is an error too.
  EXPECT_FALSE(orblib::block_on(save_task(state, ls_task(), nullptr, 5)));
}

TEST(TaskStore, DamagedRowsAreSkippedAndKept) {
  Store s;
  s.mem->put_raw(TaskList::Tasks, 0, ls_task().serialize());
  auto cut = ls_task().serialize();
  cut.resize(30);
  s.mem->put_raw(TaskList::Tasks, 1, cut);
  auto state = s.open();
  EXPECT_EQ(state->tasks.lock()->size(), 1u);
  EXPECT_EQ(s.mem->rows(TaskList::Tasks)->size(), 2u);
  EXPECT_EQ(orblib::block_on(save_task(state, ls_task(), nullptr, std::nullopt)).value(), 2u);
}

// ---- ANSI --------------------------------------------------------------------------------

std::shared_ptr<const LogChunk> chunk(std::string_view s) {
  return std::make_shared<const LogChunk>(LogChunk{1, bytes(s)});
}

struct AnsiCase {
  std::string raw;
  std::string text;
  std::vector<ColorRun> runs;
  std::vector<uint32_t> colors;
  bool escaped;
};

TEST(AnsiColouring, ByteTable) {
  const std::vector<AnsiCase> cases = {
      {"\x1b[31mERROR \x1b[0mdone\n", "ERROR done", {{0, 6, 0}}, {3}, true},
      {"\x1b[1;32mok\n", "ok", {}, {}, true},
      {"\x1b[31ma\x1b[mb\n", "ab", {{0, 1, 0}, {1, 2, 0}}, {3}, true},
      {"\x1b[2Kprogress", "\x1b[2Kprogress", {}, {}, false},
      {"tail\x1b[31", "tail\x1b[31", {}, {}, false},
      {"\x1b[38;5;9mx", "x", {{0, 1, 0}}, {3}, true},
      {"\x1b[38;5;196mx", "x", {}, {}, true},
      {"\x1b[38;2;255;0;0mx", "x", {}, {}, true},
      {"\x1b[38mx\x1b[39my\x1b[98mz", "xyz", {}, {}, true},
      {"\x1b[3xmq", "\x1b[3xmq", {}, {}, false},
      {"\x1b[32mg\x1b[30mf\x1b[37mw\x1b[32mg",
       "gfwg",
       {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 0}},
       {4, 1, 7},
       true},
      {"plain\n", "plain", {}, {}, false},
      {"abc\xff\n", "abc\xEF\xBF\xBD", {}, {}, true},
      {"\x1b[31m\xff\xfe"
       "a\n",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a",
       {{0, 7, 0}},
       {3},
       true},
      {"line\r\n", "line", {}, {}, false},
      {"a\n\n\n", "a", {}, {}, false},
      {"x\r\n\r\n", "x\r\n", {}, {}, false},
      // A colour run over the trailing newline is clamped to the shown text.
      {"\x1b[31mred\n\x1b[0m", "red", {{0, 3, 0}}, {3}, true},
      {"a\x1b[31m\n", "a", {}, {3}, true},
  };
  for (const auto& c : cases) {
    const auto item = ViewerLogItem::from_chunk(chunk(c.raw), StdIoKind::Stdout);
    EXPECT_EQ(item.ansi_escaped.has_value(), c.escaped) << c.raw;
    const auto line = log_line_content(nullptr, item);
    EXPECT_EQ(line.text, c.text) << c.raw;
    EXPECT_EQ(line.runs, c.runs) << c.raw;
    EXPECT_EQ(line.colors, c.colors) << c.raw;
  }
}

TEST(AnsiColouring, PiecesAndOffsets) {
  const auto raw = bytes("a\x1b[31mb\x1b[2Kc");
  AnsiPieceIter it(raw);
  std::vector<std::tuple<size_t, size_t, AnsiKind>> got;
  while (auto p = it.next()) got.emplace_back(p->start, p->bytes.size(), p->kind);
  EXPECT_EQ(got, (std::vector<std::tuple<size_t, size_t, AnsiKind>>{{0, 1, AnsiKind::Text},
                                                                    {1, 5, AnsiKind::Sgr},
                                                                    {6, 1, AnsiKind::Text},
                                                                    {7, 5, AnsiKind::Text}}));
}

class LiteralMatcher final : public LogMatcher {
 public:
  explicit LiteralMatcher(std::string w) : w_(std::move(w)) {}
  std::vector<TextRange> ranges(std::string_view text) override {
    std::vector<TextRange> out;
    for (size_t at = text.find(w_); at != std::string_view::npos; at = text.find(w_, at + 1))
      out.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + w_.size())});
    return out;
  }

 private:
  std::string w_;
};

TEST(AnsiColouring, HighlightRunsComeFirstAtTheSameStart) {
  LogHighlighter h(std::make_unique<LiteralMatcher>("ERR"));
  const auto item =
      ViewerLogItem::from_chunk(chunk("\x1b[31mERROR\x1b[0m ERR\n"), StdIoKind::Stderr);
  const auto line = log_line_content(&h, item);
  EXPECT_EQ(line.text, "ERROR ERR");
  EXPECT_EQ(line.colors, (std::vector<uint32_t>{kHighlightColorId, 3}));
  EXPECT_EQ(line.runs, (std::vector<ColorRun>{{0, 3, 0}, {0, 5, 1}, {6, 9, 0}}));
}

}  // namespace
}  // namespace tarnoli::task_runner
