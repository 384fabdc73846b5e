/*
 * Turns a task's record into the bytes of its row and reads such a row back, accepting nothing the
 * writer would not have written. The writer puts two inner maps into an outer one in a fixed key
 * order; the reader walks the same order through one generic loop driven by slot tables. A decoded
 * record is finally serialized again and compared with its input, so a change to the keys, their
 * order or the omission rules must reach the writer, the tables and the readers together.
 */
#include "tarnoli/modules/task_runner/task_info.h"

#include <algorithm>

#include "orblib/common/try.h"
#include "orblib/serialize/pot.h"
#include "orblib/time/timestamp.h"

namespace tarnoli::task_runner {

using orblib::make_error;
using orblib::Result;
using orblib::pot::PotReader;
using orblib::pot::PotWriter;

TaskInfo TaskInfo::new_now() {
  TaskInfo t;
  t.meta.created_at = orblib::timestamp_ms_now();
  return t;
}

std::vector<uint8_t> TaskInfo::serialize() const {
  PotWriter w;
  w.begin_map(3);
  w.write_symbol("icon");
  if (icon) {
    w.write_uint(*icon);
  } else {
    w.write_none();
  }
  w.write_symbol("meta");
  // The count goes out before the entries, so its two conditions must match the ifs below. Three
  // entries are unconditional; args {"-l"} with an empty desc gives 3 + 1 + 0 = 4.
  w.begin_map(3 + (meta.args.empty() ? 0 : 1) + (meta.desc.empty() ? 0 : 1));
  w.write_symbol("task");
  w.write_str(meta.task);
  if (!meta.args.empty()) {
    w.write_symbol("args");
    w.begin_sequence(meta.args.size());
    for (const auto& a : meta.args) w.write_str(a);
  }
  w.write_symbol("name");
  w.write_str(meta.name);
  if (!meta.desc.empty()) {
    w.write_symbol("desc");
    w.write_str(meta.desc);
  }
  w.write_symbol("created_at");
  w.write_uint(meta.created_at);
  w.write_symbol("cfg");
  w.begin_map(1 + (cfg.max_instances != 0 ? 1 : 0) + (cfg.no_log ? 1 : 0));
  if (cfg.max_instances != 0) {
    w.write_symbol("max_instances");
    w.write_uint(cfg.max_instances);
  }
  w.write_symbol("auto_start");
  w.write_bool(cfg.auto_start);
  if (cfg.no_log) {
    w.write_symbol("no_log");
    w.write_bool(true);
  }
  return std::move(w).finish();
}

namespace {

// A row is read in its written layout only: keys in their order, each once, an
// optional entry present (and counted) only when it differs from its default,
// integers unsigned, texts UTF-8 without NUL, nothing after the record. Without
// a checksum this is what keeps a damaged row from decoding into another task.
struct Slot {
  std::string_view key;
  bool required;
};

// Reads the `n` entries of a map whose keys must follow `slots` in order;
// `read_value(i)` reads the value of slots[i].
template <size_t N, class F>
Result<void> read_entries(PotReader& r, std::string_view what, const Slot (&slots)[N],
                          F&& read_value) {
  // The count comes from the row and is not bounded here. The loop still ends early on a huge one,
  // as every accepted entry moves next forward and a key after the last slot is an error.
  const uint64_t n = ORB_TRY(r.read_map_len());
  size_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view key = ORB_TRY(r.read_symbol());
    // Passes over optional slots but stops at a required one. After "task" in meta, "name" skips
    // args and matches slot 2, while "desc" stops at slot 2 and is refused.
    size_t k = next;
    while (k < N && slots[k].key != key && !slots[k].required) ++k;
    if (k == N || slots[k].key != key) {
      return make_error("task row: {} holds a key out of its layout", what);
    }
    ORB_TRY(read_value(k));
    // Stepping past the matched slot is what refuses a repeated key.
    next = k + 1;
  }
  for (size_t k = next; k < N; ++k) {
    if (slots[k].required) return make_error("task row: {} misses a key", what);
  }
  return {};
}

// The kind is looked at before the value, so a signed integer fails even when its value would fit.
Result<uint64_t> read_unsigned(PotReader& r) {
  if (ORB_TRY(r.peek_kind()) != orblib::pot::Kind::UInt) {
    return make_error("task row: an integer is not unsigned");
  }
  return ORB_TRY(r.read_uint());
}

// Returns a copy, so the record does not lean on the row's memory.
Result<std::string> read_text(PotReader& r) {
  const std::string_view s = ORB_TRY(r.read_str());
  if (s.find('\0') != std::string_view::npos) return make_error("task row: a text holds NUL");
  return std::string(s);
}

// A slot's position is the case number in read_meta's switch; move both together.
constexpr Slot kMetaSlots[] = {
    {"task", true}, {"args", false}, {"name", true}, {"desc", false}, {"created_at", true}};
constexpr Slot kCfgSlots[] = {{"max_instances", false}, {"auto_start", true}, {"no_log", false}};
constexpr Slot kRowSlots[] = {{"icon", true}, {"meta", true}, {"cfg", true}};

Result<void> read_meta(PotReader& r, TaskMeta& m) {
  return read_entries(r, "meta", kMetaSlots, [&](size_t k) -> Result<void> {
    switch (k) {
      case 0:
        m.task = ORB_TRY(read_text(r));
        break;
      case 1: {
        const uint64_t count = ORB_TRY(r.read_sequence_len());
        if (count == 0) return make_error("task row: empty args are written as none");
        // Grows by one text at a time: a reserve by count would let a damaged row ask for huge
        // memory.
        for (uint64_t i = 0; i < count; ++i) m.args.push_back(ORB_TRY(read_text(r)));
        break;
      }
      case 2:
        m.name = ORB_TRY(read_text(r));
        break;
      case 3:
        m.desc = ORB_TRY(read_text(r));
        if (m.desc.empty()) return make_error("task row: an empty desc is written as none");
        break;
      default:
        m.created_at = ORB_TRY(read_unsigned(r));
        break;
    }
    return {};
  });
}

Result<void> read_cfg(PotReader& r, TaskCfg& c) {
  return read_entries(r, "cfg", kCfgSlots, [&](size_t k) -> Result<void> {
    switch (k) {
      case 0: {
        const uint64_t v = ORB_TRY(read_unsigned(r));
        // Checked in 64 bits before narrowing; 65537 would otherwise be stored as 1.
        if (v == 0 || v > UINT16_MAX)
          return make_error("task row: max_instances out of its layout");
        c.max_instances = static_cast<uint16_t>(v);
        break;
      }
      case 1:
        c.auto_start = ORB_TRY(r.read_bool());
        break;
      default:
        c.no_log = ORB_TRY(r.read_bool());
        if (!c.no_log) return make_error("task row: an unset no_log is written as none");
        break;
    }
    return {};
  });
}

}  // namespace

Result<TaskInfo> TaskInfo::deserialize(std::span<const uint8_t> row) {
  PotReader r = ORB_TRY(PotReader::open(row));
  TaskInfo t;
  ORB_TRY(read_entries(r, "record", kRowSlots, [&](size_t k) -> Result<void> {
    if (k == 0) {
      // A Special atom counts as none with argument 0 only, and leaves icon unset.
      if (ORB_TRY(r.peek_kind()) == orblib::pot::Kind::Special) {
        const auto a = ORB_TRY(r.next_atom());
        if (a.arg != 0) return make_error("task row: icon is neither none nor a number");
      } else {
        t.icon = ORB_TRY(read_unsigned(r));
      }
    } else if (k == 1) {
      ORB_TRY(read_meta(r, t.meta));
    } else {
      ORB_TRY(read_cfg(r, t.cfg));
    }
    return {};
  }));
  ORB_TRY(r.finish());
  // Integers in a longer form than the writer's pass the reader; the row must
  // be the very bytes this record writes.
  const std::vector<uint8_t> again = t.serialize();
  // With created_at 1 spelled in two bytes, the reader yields 1, but the writer gives one byte, so
  // the comparison fails.
  if (!std::ranges::equal(again, row)) return make_error("task row: not in its written form");
  return t;
}

}  // namespace tarnoli::task_runner
