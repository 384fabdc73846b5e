/*
 * Covers what the task runner stores and shows: the exact bytes of a task row and the refusal of
 * damaged ones, the numbering of runs, the task list and its map across reopening a database file,
 * and the colouring of terminal output. The row tests use TaskInfo alone, and damaged_rows() feeds
 * both the decoder and a stored list. In the store tests open() creates the file once and loads it
 * from then on, with close() needed in between. Their rows() and push_raw() reach the stored lists
 * without going through the map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/macros/logger.h"
#include "orblib/serialize/pot.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/modules/task_runner/ansi_escape.h"
#include "tarnoli/modules/task_runner/run_id.h"
#include "tarnoli/modules/task_runner/task_info.h"
#include "tarnoli/modules/task_runner/task_state.h"
#include "tarnoli/modules/task_runner/task_store.h"

namespace tarnoli::task_runner {
namespace {

using orblib::block_on;

// Takes three characters per byte, two digits and a space; the last space may be missing. "C8 6D "
// yields bytes from positions 0 and 3.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 3)
    out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The creation time is fixed, so that two calls give equal records and equal rows.
TaskInfo ls_task() {
  TaskInfo t;
  t.meta = TaskMeta{
      .task = "ls", .args = {"-l"}, .name = "List", .desc = "", .created_at = 1700000000000};
  return t;
}

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Checks both directions against bytes fixed here. A round trip alone would still pass if writer
// and reader changed in the same way, and rows stored earlier would then be lost.
TEST(TaskRow, GoldenRowByteForByte) {
  const auto golden = hex(
      "50 6F 74 00 A3 C8 69 63 6F 6E 00 C8 6D 65 74 61 A4 C8 74 61 73 6B E2 6C 73 C8 61 72 67 73 "
      "81 E2 2D 6C C8 6E 61 6D 65 E4 4C 69 73 74 D4 01 63 72 65 61 74 65 64 5F 61 74 45 00 68 E5 "
      "CF 8B 01 C6 63 66 67 A1 D4 01 61 75 74 6F 5F 73 74 61 72 74 02 ");
  // Guards the table itself, so that a slip in it is not taken for a change of the writer.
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
  // The needles start with the end of the key, so the value is matched behind its own key and not
  // just anywhere in the row.
  EXPECT_TRUE(contains(row, hex("73 41 2C 01 ")));        // max_instances 300
  EXPECT_TRUE(contains(row, hex("6E 40 07 ")));           // icon 7
  EXPECT_EQ(TaskInfo::deserialize(row).value(), t);
  t.cfg.max_instances = 3;
  // The width follows the value: 300 needs two bytes, 3 takes one.
  EXPECT_TRUE(contains(t.serialize(), hex("73 40 03 ")));

  struct Case {
    uint64_t created_at;
    std::string atom;
  };
  // Two neighbours at a width step: 2^48 - 1 is the largest value of the six-byte form, and one
  // more takes eight bytes.
  for (const auto& c : {Case{(1ull << 48) - 1, "74 45 FF FF FF FF FF FF "},
                        Case{1ull << 48, "74 47 00 00 00 00 00 00 01 00 "}}) {
    TaskInfo w = ls_task();
    w.meta.created_at = c.created_at;
    EXPECT_TRUE(contains(w.serialize(), hex(c.atom))) << c.created_at;
    EXPECT_EQ(TaskInfo::deserialize(w.serialize()).value(), w);
  }
  TaskInfo n = ls_task();
  // Lengths 15 and 16 lie on either side of the point where a text's length no longer fits in its
  // first byte.
  n.meta.name = std::string(15, 'a');
  EXPECT_TRUE(contains(n.serialize(), hex("65 EF 61 ")));
  n.meta.name = std::string(16, 'a');
  EXPECT_TRUE(contains(n.serialize(), hex("65 F0 01 61 ")));
  EXPECT_EQ(TaskInfo::deserialize(n.serialize()).value(), n);
}

// A row with the record's own keys, meta's entries written by `meta` under `count`.
std::vector<uint8_t> with_meta(uint64_t count,
                               const std::function<void(orblib::pot::PotWriter&)>& meta) {
  orblib::pot::PotWriter w;
  w.begin_map(3);
  w.write_symbol("icon");
  w.write_none();
  w.write_symbol("meta");
  // The count is written as given. It must match the entries the callback writes, or the row is
  // bad for a second reason and its test proves little.
  w.begin_map(count);
  meta(w);
  w.write_symbol("cfg");
  w.begin_map(1);
  w.write_symbol("auto_start");
  w.write_bool(false);
  return std::move(w).finish();
}

// Rows that must not decode: each is cut, flipped, misses a key or holds bad text.
std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged_rows() {
  const auto good = ls_task().serialize();
  auto cut = good;
  // Drops the last 21 of 81 bytes, so the reader runs out of data.
  cut.resize(60);
  auto flipped = good;
  // Four entries become five, so "cfg" is read as another key of meta, for which no slot is left.
  flipped[16] ^= 0x01;  // meta's entry count
  TaskInfo bad_text = ls_task();
  bad_text.meta.name = "\xFF";
  auto missing = good;
  missing[4] = 0xA2;  // the map claims two entries: "cfg" is never read
  // The 18 bytes are the whole "cfg" entry. With the count lowered too, the row is consistent in
  // itself and lacks nothing but a required key.
  missing.resize(missing.size() - 18);
  TaskInfo nul = ls_task();
  // The length 5 keeps the NUL and what follows it; without it the text would end after "-l".
  nul.meta.args = {std::string("-l\0rm", 5)};
  auto trailing = good;
  trailing.push_back(0x00);
  auto text = [](orblib::pot::PotWriter& w, std::string_view k, std::string_view v) {
    w.write_symbol(k);
    w.write_str(v);
  };
  // After "name", the unknown key passes the optional desc slot and stops at the required
  // created_at, where it does not match.
  const auto unknown_key = with_meta(4, [&](auto& w) {
    text(w, "task", "ls");
    text(w, "name", "List");
    text(w, "dscr", "d");  // "desc" with a damaged letter: the description would be lost
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  // Would decode to the same record as a row without args, which is why it must be refused: one
  // record has one row.
  const auto empty_args = with_meta(4, [&](auto& w) {
    text(w, "task", "ls");
    w.write_symbol("args");
    w.begin_sequence(0);
    text(w, "name", "List");
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  // "name" comes while the required "task" is still due, so the very first key fails.
  const auto out_of_order = with_meta(3, [&](auto& w) {
    text(w, "name", "List");
    text(w, "task", "ls");
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  // Without the order rule the second value would win, and the task would start another program.
  const auto twice = with_meta(4, [&](auto& w) {
    text(w, "task", "ls");
    text(w, "task", "rm");
    text(w, "name", "List");
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  // The value 1 is fine; its signed kind alone is the fault.
  const auto signed_time = with_meta(3, [&](auto& w) {
    text(w, "task", "ls");
    text(w, "name", "List");
    w.write_symbol("created_at");
    w.write_int(1);
  });
  // created_at 1 as a two-byte integer: the reader takes the width, the writer never uses it.
  auto overlong = with_meta(3, [&](auto& w) {
    text(w, "task", "ls");
    text(w, "name", "List");
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  // Starts with the end of the key, so that the integer after created_at is found and no other
  // byte pair.
  const std::vector<uint8_t> short_form = {'_', 'a', 't', 0x40, 0x01};
  auto at = std::search(overlong.begin(), overlong.end(), short_form.begin(), short_form.end());
  // Replaces the two bytes of the integer by three. The erase starts behind at, so at stays valid
  // for the insert; it is not used after that.
  overlong.erase(at + 3, at + 5);
  const std::vector<uint8_t> long_form = {0x41, 0x01, 0x00};
  overlong.insert(at + 3, long_form.begin(), long_form.end());
  return {{"cut", cut},
          {"flipped", flipped},
          {"not UTF-8", bad_text.serialize()},
          {"missing key", missing},
          {"empty", {}},
          {"NUL in a text", nul.serialize()},
          {"trailing byte", trailing},
          {"unknown key", unknown_key},
          {"empty args written", empty_args},
          {"keys out of order", out_of_order},
          {"key twice", twice},
          {"signed integer", signed_time},
          {"overlong integer", overlong}};
}

TEST(TaskRow, DamagedRowsAreErrors) {
  for (const auto& [name, row] : damaged_rows()) EXPECT_FALSE(TaskInfo::deserialize(row)) << name;
  // The hand-made rows are well-formed apart from their one fault.
  const auto control = with_meta(3, [](auto& w) {
    w.write_symbol("task");
    w.write_str("ls");
    w.write_symbol("name");
    w.write_str("List");
    w.write_symbol("created_at");
    w.write_uint(1);
  });
  EXPECT_TRUE(TaskInfo::deserialize(control));
}

// 210 damaged rows: 7 stored records, each hit 15 times by a one-bit flip and 15 times by a
// random byte at a random offset past the header. The format has no checksum, so a hit inside
// a text can still leave a valid row of another record; what the decoder must refuse is
// every row the layout does not allow, so each row that decodes is exactly the row its record
// writes.
TEST(TaskRow, DamageSweepDecodesOnlyRowsOfTheLayout) {
  // Between them the records use every optional entry, and one has no args, so hits fall on each
  // kind of entry.
  std::vector<TaskInfo> records;
  records.push_back(ls_task());
  {
    TaskInfo t = ls_task();
    t.icon = 7;
    t.meta.desc = "lists the folder";
    t.cfg = TaskCfg{.max_instances = 300, .auto_start = true, .no_log = true};
    records.push_back(t);
  }
  {
    TaskInfo t;
    t.meta = TaskMeta{.task = "/usr/bin/rsync",
                      .args = {"-a", "--delete", "/home/u/src/", "/mnt/backup/src/"},
                      .name = "Backup",
                      .desc = "",
                      .created_at = 1712345678901};
    records.push_back(t);
  }
  {
    TaskInfo t;
    t.meta = TaskMeta{.task = "python3",
                      .args = {"-m", "http.server"},
                      .name = "Serve",
                      .desc = "",
                      .created_at = 1};
    t.cfg.max_instances = 2;
    records.push_back(t);
  }
  {
    TaskInfo t;
    t.meta = TaskMeta{.task = "notify-send",
                      .args = {"Zeit für eine Pause ☕"},
                      .name = "Pause",
                      .desc = "erinnert stündlich",
                      .created_at = 1700000000000};
    t.cfg.auto_start = true;
    records.push_back(t);
  }
  {
    TaskInfo t;
    // Index 0 is a real icon and is written as a number, unlike an unset icon.
    t.icon = 0;
    t.meta = TaskMeta{
        .task = "make", .args = {}, .name = "Build", .desc = "", .created_at = 1699999999999};
    records.push_back(t);
  }
  {
    TaskInfo t;
    t.meta = TaskMeta{.task = "sh",
                      .args = {"-c", "sleep 1; echo done"},
                      .name = "Sleep",
                      .desc = std::string(40, 'x'),
                      .created_at = 42};
    t.cfg.no_log = true;
    records.push_back(t);
  }
  // A fixed seed gives the same damaged rows on every run, so a failure can be repeated.
  std::mt19937 rng(44);
  // The number of rows is the one checked below; the others go into the printed summary.
  size_t rows = 0, decoded = 0, other_record = 0, command_changed = 0, in_text = 0, in_value = 0;
  for (const TaskInfo& record : records) {
    const std::vector<uint8_t> good = record.serialize();
    for (int hit = 0; hit < 30; ++hit) {
      std::vector<uint8_t> row = good;
      // Leaves the first four bytes alone and can reach the last one.
      const size_t at = 4 + rng() % (row.size() - 4);
      if (hit < 15) {
        // The mask has exactly one bit set, so the byte is sure to change.
        row[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      } else {
        uint8_t b;
        // Draws again until the byte differs, as an undamaged row would decode and count as a hit.
        do b = static_cast<uint8_t>(rng());
        while (b == row[at]);
        row[at] = b;
      }
      ++rows;
      auto back = TaskInfo::deserialize(row);
      // A refusal is a right answer for any damaged row, so only rows that decode are examined.
      if (!back) continue;
      ++decoded;
      other_record += *back == record ? 0 : 1;
      command_changed += back->meta.task != record.meta.task ||
                                 back->meta.args != record.meta.args ||
                                 back->meta.name != record.meta.name
                             ? 1
                             : 0;
      const bool text_changed =
          back->meta.task != record.meta.task || back->meta.args != record.meta.args ||
          back->meta.name != record.meta.name || back->meta.desc != record.meta.desc;
      (text_changed ? in_text : in_value) += 1;
      EXPECT_EQ(back->serialize(), row) << "a decoded row is the row its record writes";
      for (const std::string* text : {&back->meta.task, &back->meta.name, &back->meta.desc}) {
        EXPECT_EQ(text->find('\0'), std::string::npos);
      }
    }
  }
  EXPECT_EQ(rows, 210u);
  std::printf(
      "damaged rows %zu: decoded %zu (another record %zu; a text changed %zu, a number or flag "
      "%zu), name/command/args changed %zu\n",
      rows, decoded, other_record, in_text, in_value, command_changed);
}

TEST(RunIdPool, NumbersCycleBelowTheBound) {
  auto pool = RunIdPool::create();
  std::vector<uint64_t> got;
  // Each id is released at once, yet the numbers run on to 7 before 0 comes again, so a number
  // just freed is not handed out next.
  for (int i = 0; i < 9; ++i) got.push_back(pool->acquire().number());
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));

  auto p2 = RunIdPool::create();
  std::vector<RunId> held;
  for (int i = 0; i < 6; ++i) held.push_back(p2->acquire());
  // Gives number 2 back. The next ids are still 6 to 10: numbering moves on past 7 while many ids
  // are held, and does not return to fill the gap.
  held.erase(held.begin() + 2);
  got.clear();
  for (int i = 0; i < 5; ++i) {
    held.push_back(p2->acquire());
    got.push_back(held.back().number());
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{6, 7, 8, 9, 10}));

  auto p3 = RunIdPool::create();
  std::optional<RunId> a = p3->acquire();
  // Copies share one number, which goes back to the pool when the last of them is gone.
  std::optional<RunId> b = a;
  a.reset();
  EXPECT_EQ(p3->in_use(), 1u);
  b.reset();
  EXPECT_EQ(p3->in_use(), 0u);
}

// ---- stored lists and the task map -------------------------------------------------------

using Rows = std::map<uint64_t, std::vector<uint8_t>>;

// Every call makes a new buffer. That matters to save_task, which tells a kept icon from a new one
// by the buffer and not by its bytes.
SharedBytes shared(std::string_view s) {
  return std::make_shared<const std::vector<uint8_t>>(bytes(s));
}

// The app database in a file of a temporary directory, opened, closed and opened again as
// the launcher's starts would.
class TaskStoreTest : public ::testing::Test {
 protected:
  // The first call creates the file, later ones load it. Call close() before opening again, so
  // that the state is built from the file and not from live handles.
  std::shared_ptr<TaskRunnerState> open() {
    db_ = opened_ ? orbdb::test_support::load_db(path_) : orbdb::test_support::create_db(path_);
    opened_ = true;
    manager_ = block_on(TaskListManager::open_at(db_, task_runner_schema_path())).value();
    // An empty launch environment is enough here, as these tests start no process.
    return block_on(TaskRunnerState::create(manager_, LaunchEnv{}, RunIdPool::create())).value();
  }
  // Drops every handle: the next open reads the file again.
  void close(std::shared_ptr<TaskRunnerState>& state) {
    // The users of the database go first, then the data is synced and running contexts are waited
    // for, and the database itself goes last.
    state.reset();
    manager_.reset();
    ASSERT_TRUE(block_on(db_->sync_locked()));
    orbdb::test_support::wait_contexts_done(db_);
    db_.reset();
  }
  // A list's rows as a fresh reader sees them.
  Rows rows(bool icons) {
    // Locks the lists before the database context, in the same order as push_raw.
    auto lists = manager_->lock().lock_blocking();
    auto ctx = block_on(orbdb::DBContext::lock(db_));
    auto it = block_on((icons ? lists->icons : lists->tasks.list()).val_iter(ctx)).value();
    // The bytes are copied, so the result outlives the iterator and its context.
    Rows out;
    while (auto row = block_on(it.next(ctx)).value())
      out.emplace(row->first, std::vector<uint8_t>(row->second.begin(), row->second.end()));
    return out;
  }
  // Appends rows to the task list as they are, in one committed context.
  std::vector<uint64_t> push_raw(const std::vector<std::vector<uint8_t>>& rows) {
    // Goes around save_task, so bytes that no record writes can get in. The map learns of these
    // rows at the next open.
    auto lists = manager_->lock().lock_blocking();
    orbdb::test_support::WriteBoxCtx w(db_);
    auto ed = block_on(orbdb::BytesListCoreEditor::open(lists->tasks.list(), w.ctx())).value();
    std::vector<uint64_t> ids;
    for (const auto& r : rows) ids.push_back(block_on(ed.push(w.ctx(), r)).value());
    EXPECT_TRUE(block_on(ed.save(w.ctx())));
    return ids;
  }

  // Stays above path_, whose initializer uses it.
  orbdb::test_support::TempDir dir_;
  std::string path_ = dir_.file("app.db");
  bool opened_ = false;
  orbdb::DBRef db_;
  std::shared_ptr<TaskListManager> manager_;
};

// A copy of a task's record: the map's lock is not held over the call it is passed to.
TaskInfo info_of(const std::shared_ptr<TaskRunnerState>& state, uint64_t id) {
  return state->tasks.lock()->at(id).info.clone();
}

TaskInfo named(std::string name) {
  TaskInfo t = ls_task();
  t.meta.name = std::move(name);
  return t;
}

TEST_F(TaskStoreTest, AddEditRemoveThenReopen) {
  auto state = open();
  auto icon_x = shared("icon-x");
  auto icon_a = shared("icon-a");
  const uint64_t x = block_on(save_task(state, named("X"), icon_x, std::nullopt)).value();
  const uint64_t a = block_on(save_task(state, named("A"), icon_a, std::nullopt)).value();
  const uint64_t b = block_on(save_task(state, named("B"), nullptr, std::nullopt)).value();
  EXPECT_EQ((std::vector<uint64_t>{x, a, b}), (std::vector<uint64_t>{0, 1, 2}));
  // X's icon took row 0 of the icon list, so A's is row 1. The caller never sets this index.
  EXPECT_EQ(state->tasks.lock()->at(a).info.icon, 1u);
  // X's rows go, and so the icon list has a free index below A's icon.
  ASSERT_TRUE(block_on(remove_task(state, x, info_of(state, x))));
  EXPECT_EQ(rows(true), (Rows{{1, bytes("icon-a")}}));

  // The edit that carries the stored bytes themselves (or none) leaves the icon row alone.
  TaskInfo edited = info_of(state, a);
  edited.meta.desc = "edited";
  ASSERT_TRUE(block_on(save_task(state, edited, icon_a, a)));
  // A null icon on an edit means no change, not removal.
  ASSERT_TRUE(block_on(save_task(state, edited, nullptr, a)));
  EXPECT_EQ(rows(true), (Rows{{1, bytes("icon-a")}}));
  EXPECT_EQ(state->tasks.lock()->at(a).icon, icon_a);
  // Equal bytes in another buffer are a new icon: the old row goes, the new one is pushed.
  auto copy = shared("icon-a");
  ASSERT_TRUE(block_on(save_task(state, edited, copy, a)));
  // The new icon lands in row 0, free since X was removed, and A's old row 1 is gone.
  EXPECT_EQ(rows(true), (Rows{{0, bytes("icon-a")}}));
  EXPECT_EQ(state->tasks.lock()->at(a).icon, copy);
  TaskInfo stored_a = edited.clone();
  // save_task filled in the new index in what it stored; edited itself still says 1.
  stored_a.icon = 0;
  EXPECT_EQ(rows(false), (Rows{{a, stored_a.serialize()}, {b, named("B").serialize()}}));

  close(state);
  state = open();
  {
    // The scope ends the lock before the next save, which has to update the same map.
    auto map = state->tasks.lock();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(a).info, stored_a);
    EXPECT_EQ(map->at(a).id, a);
    // Compares the bytes, since loading made a buffer of its own.
    EXPECT_EQ(*map->at(a).icon, bytes("icon-a"));
    EXPECT_EQ(map->at(b).info, named("B"));
    EXPECT_EQ(map->at(b).icon, nullptr);
    EXPECT_TRUE(map->at(a).running.empty() && map->at(a).finished.empty());
  }
  // The list hands the removed task's index to the next one.
  EXPECT_EQ(block_on(save_task(state, named("C"), nullptr, std::nullopt)).value(), x);
}

TEST_F(TaskStoreTest, RemovingATaskGoneFromTheMapStillRemovesItsRows) {
  auto state = open();
  const uint64_t a = block_on(save_task(state, named("A"), shared("png"), std::nullopt)).value();
  const uint64_t b = block_on(save_task(state, named("B"), nullptr, std::nullopt)).value();
  const TaskInfo info = info_of(state, a);
  orblib::test_support::EventLog events;
  auto token = orblib::make_listener_token();
  state->events->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<TaskChange>(
                 [&events](const TaskChange& c) { events.add(std::to_string(c.task_id)); }));
  orblib::TaskEventRegistration<TaskChange> keep(state->events, token);
  // Takes the task out of the map alone. Its rows stay, and no event is sent, as the empty log
  // below shows.
  ASSERT_TRUE(apply_removed(*state, a));
  ASSERT_TRUE(block_on(remove_task(state, a, info)));
  EXPECT_EQ(rows(false), (Rows{{b, named("B").serialize()}}));
  EXPECT_TRUE(rows(true).empty());
  EXPECT_TRUE(events.get().empty()) << "no entry was taken out";
  // Once more: the rows are gone already, which is no error either.
  ASSERT_TRUE(block_on(remove_task(state, a, info)));
  close(state);
  state = open();
  // B is the one left: the rows of A did not come back with the reopening.
  EXPECT_EQ(state->tasks.lock()->size(), 1u);
}

TEST_F(TaskStoreTest, AFailedWriteCommitsNothingAndLeavesTheMap) {
  auto state = open();
  const uint64_t a = block_on(save_task(state, named("A"), nullptr, std::nullopt)).value();
  // An edit of a row the list does not hold fails after its icon was pushed in the context.
  auto r = block_on(save_task(state, named("ghost"), shared("png"), 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "TaskRunner.tasks: no row at index 5");
  EXPECT_EQ(state->tasks.lock()->size(), 1u);
  close(state);
  state = open();
  // The icon pushed for the ghost was dropped together with its failed context, so no orphan row
  // remains.
  EXPECT_TRUE(rows(true).empty());
  EXPECT_EQ(rows(false), (Rows{{a, named("A").serialize()}}));
  EXPECT_EQ(state->tasks.lock()->size(), 1u);
}

TEST_F(TaskStoreTest, DamagedRowsAreSkippedAndKept) {
  auto state = open();
  // The list starts with a good row and ends with one whose icon is missing, with the damaged ones
  // between. ids and raw run in parallel, so ids[i] is where raw[i] is stored.
  std::vector<std::vector<uint8_t>> raw = {named("good").serialize()};
  for (const auto& [name, row] : damaged_rows()) raw.push_back(row);
  TaskInfo dangling = named("dangling icon");
  // No icon was ever stored in this test, so row 9 does not exist.
  dangling.icon = 9;
  raw.push_back(dangling.serialize());
  const auto ids = push_raw(raw);
  close(state);

  orblib::logger::ensure_init();
  // Set up before open(), because the warnings are written while the map is loaded.
  orblib::test_support::StdoutCapture capture;
  state = open();
  const std::string log = capture.take();
  {
    auto map = state->tasks.lock();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(ids[0]).info, named("good"));
    // An icon index without its row is dropped: a later icon may be given that index.
    dangling.icon.reset();
    EXPECT_EQ(map->at(ids.back()).info, dangling);
  }
  for (size_t i = 1; i + 1 < ids.size(); ++i)
    EXPECT_NE(log.find(fmt::format("WARN  [tarnoli::modules::task_runner::state] Stored task "
                                   "row {} does not decode, skipped",
                                   ids[i])),
              std::string::npos)
        << log;
  EXPECT_NE(log.find("Icon row 9 of stored task"), std::string::npos) << log;

  // Writes around them, compaction included, keep every damaged row as it was.
  const uint64_t added =
      block_on(save_task(state, named("added"), shared(std::string(3000, 'i')), std::nullopt))
          .value();
  // A skipped row still occupies its index. Giving that index to a new task would overwrite it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), added), 0);
  ASSERT_TRUE(block_on(save_task(state, named("good, edited"), nullptr, ids[0])));
  ASSERT_TRUE(block_on(remove_task(state, added, info_of(state, added))));
  close(state);
  state = open();
  const Rows stored = rows(false);
  // Starts after the edited row. The last row still names icon 9: loading dropped the index in the
  // map only.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(stored.at(ids[i]), raw[i]) << i;
  EXPECT_EQ(stored.size(), ids.size());
  EXPECT_EQ(state->tasks.lock()->at(ids[0]).info.meta.name, "good, edited");
}

using Spawned = orblib::Task<orblib::Result<uint64_t>>;

// Wraps a spawned task into a future for block_on. The task is taken by value and so lives in the
// coroutine until it is done.
orblib::Future<orblib::Result<uint64_t>> await_task(Spawned t) {
  auto r = co_await t;
  co_return r;
}

// Gives a removal the same result type as an add, so that both fit into one list of running tasks.
// The arguments are held by value because the coroutine may run after the caller's temporaries are
// gone.
orblib::Future<orblib::Result<uint64_t>> remove_giving_id(std::shared_ptr<TaskRunnerState> s,
                                                          uint64_t id, TaskInfo info) {
  auto f = remove_task(s, id, std::move(info));
  auto r = co_await f;
  if (!r) co_return std::unexpected(r.error());
  co_return id;
}

TEST_F(TaskStoreTest, OverlappingWritesAllLandInOrder) {
  auto state = open();
  std::vector<Spawned> running;
  auto add = [&](int i) {
    running.push_back(orblib::task::spawn(save_task(
        state, named(fmt::format("t{}", i)), shared(fmt::format("icon {}", i)), std::nullopt)));
  };
  // Waits in the order of spawning, so ids[i] belongs to the i-th task whichever ended first. A
  // failed one leaves the largest number in its place.
  auto finish = [&] {
    std::vector<uint64_t> ids;
    for (auto& t : running) {
      auto r = block_on(await_task(std::move(t)));
      // The message is built on failure only, when there is an error to read.
      EXPECT_TRUE(r) << r.error().to_string();
      ids.push_back(r.value_or(~0ull));
    }
    running.clear();
    return ids;
  };
  for (int i = 0; i < 8; ++i) add(i);
  const std::vector<uint64_t> first = finish();
  // Removals and adds at once: an add may take a removed task's index, and the removal's
  // map update must not drop the new entry.
  for (size_t i = 0; i < 4; ++i) {
    running.push_back(
        orblib::task::spawn(remove_giving_id(state, first[i], info_of(state, first[i]))));
    add(static_cast<int>(8 + i));
  }
  (void)finish();
  const Rows stored = rows(false);
  auto map = state->tasks.lock();
  // Eight added, four removed, four more added: eight remain, whatever order the overlapping
  // writes took.
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(map->size(), stored.size());
  for (const auto& [id, row] : stored) {
    ASSERT_TRUE(map->contains(id)) << id;
    // Equal sizes would not show an old record under a reused index; comparing each record with
    // its row does.
    EXPECT_EQ(map->at(id).info.serialize(), row) << id;
  }
}

// ---- ANSI --------------------------------------------------------------------------------

std::shared_ptr<const LogChunk> chunk(std::string_view s) {
  return std::make_shared<const LogChunk>(LogChunk{1, bytes(s)});
}

struct AnsiCase {
  std::string raw;
  std::string text;
  // A run is a start, an end past its last byte and an index into colors. {0, 6, 0} with colors
  // {3} gives bytes 0 to 5 the colour 3.
  std::vector<ColorRun> runs;
  std::vector<uint32_t> colors;
  // Also true without any escape when the bytes had to change: "abc\xff" becomes a replacement
  // text.
  bool escaped;
};

TEST(AnsiColouring, ByteTable) {
  // Offsets count bytes of the shown text: two replaced bytes take three each, so with the "a" the
  // run ends at 7. A colour used twice is listed once, as the last "g" shows by pointing back to
  // index 0. Sequences that are not understood stay in the text as they are.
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
    // With no highlighter the runs come from the escapes alone.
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
  // Offsets refer to the raw bytes and leave no gap: 1 + 5 + 1 + 5 is the whole input. The
  // sequence that sets no colour is plain text and joins the "c" after it in one piece.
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
    // Searches on from the next byte, not from the end of the hit, so hits may overlap: "aa" in
    // "aaa" gives 0 to 2 and 1 to 3.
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
  // The word is found at 0 and 6. At start 0 its run stands before the longer red one, and both
  // hits share colour index 0.
  EXPECT_EQ(line.runs, (std::vector<ColorRun>{{0, 3, 0}, {0, 5, 1}, {6, 9, 0}}));
}

}  // namespace
}  // namespace tarnoli::task_runner
