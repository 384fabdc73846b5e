#include "tarnoli/modules/task_runner/task_info.h"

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

// Keys are matched by name; unknown keys are skipped so a later field does not lose a row.
Result<void> read_meta(PotReader& r, TaskMeta& m) {
  const uint64_t n = ORB_TRY(r.read_map_len());
  bool task = false, name = false, created = false;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view key = ORB_TRY(r.read_symbol());
    if (key == "task") {
      m.task = std::string(ORB_TRY(r.read_str()));
      task = true;
    } else if (key == "args") {
      const uint64_t count = ORB_TRY(r.read_sequence_len());
      m.args.clear();
      for (uint64_t k = 0; k < count; ++k) m.args.emplace_back(ORB_TRY(r.read_str()));
    } else if (key == "name") {
      m.name = std::string(ORB_TRY(r.read_str()));
      name = true;
    } else if (key == "desc") {
      m.desc = std::string(ORB_TRY(r.read_str()));
    } else if (key == "created_at") {
      m.created_at = ORB_TRY(r.read_uint());
      created = true;
    } else {
      ORB_TRY(r.skip_value());
    }
  }
  if (!task || !name || !created) return make_error("task row: meta misses a key");
  return {};
}

Result<void> read_cfg(PotReader& r, TaskCfg& c) {
  const uint64_t n = ORB_TRY(r.read_map_len());
  bool auto_start = false;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view key = ORB_TRY(r.read_symbol());
    if (key == "max_instances") {
      c.max_instances = ORB_TRY(r.read_integer<uint16_t>());
    } else if (key == "auto_start") {
      c.auto_start = ORB_TRY(r.read_bool());
      auto_start = true;
    } else if (key == "no_log") {
      c.no_log = ORB_TRY(r.read_bool());
    } else {
      ORB_TRY(r.skip_value());
    }
  }
  if (!auto_start) return make_error("task row: cfg misses a key");
  return {};
}

}  // namespace

Result<TaskInfo> TaskInfo::deserialize(std::span<const uint8_t> row) {
  PotReader r = ORB_TRY(PotReader::open(row));
  TaskInfo t;
  const uint64_t n = ORB_TRY(r.read_map_len());
  bool icon = false, meta = false, cfg = false;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view key = ORB_TRY(r.read_symbol());
    if (key == "icon") {
      if (ORB_TRY(r.peek_kind()) == orblib::pot::Kind::Special) {
        const auto a = ORB_TRY(r.next_atom());
        if (a.arg != 0) return make_error("task row: icon is neither none nor a number");
        t.icon.reset();
      } else {
        t.icon = ORB_TRY(r.read_uint());
      }
      icon = true;
    } else if (key == "meta") {
      ORB_TRY(read_meta(r, t.meta));
      meta = true;
    } else if (key == "cfg") {
      ORB_TRY(read_cfg(r, t.cfg));
      cfg = true;
    } else {
      ORB_TRY(r.skip_value());
    }
  }
  if (!icon || !meta || !cfg) return make_error("task row: misses a key");
  ORB_TRY(r.finish());
  return t;
}

}  // namespace tarnoli::task_runner
