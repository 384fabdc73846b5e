// A task's stored record and the exact bytes of its row in the task list.
//
//   TaskInfo t = TaskInfo::new_now();
//   t.meta.task = "ls";
//   std::vector<uint8_t> row = t.serialize();
//   Result<TaskInfo> back = TaskInfo::deserialize(row);
//
// Optional parts (empty `args` and `desc`, `max_instances` 0, `no_log` off) are left out of
// the row, and the maps' entry counts say how many entries follow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::task_runner {

struct TaskMeta {
  std::string task;               // the executable's name or path; never split at spaces
  std::vector<std::string> args;  // given to the executable in order
  std::string name;
  std::string desc;
  uint64_t created_at = 0;  // ms since the Unix epoch
  friend bool operator==(const TaskMeta&, const TaskMeta&) = default;
};

struct TaskCfg {
  uint16_t max_instances = 0;  // 0 counts as 1
  bool auto_start = false;
  bool no_log = false;
  friend bool operator==(const TaskCfg&, const TaskCfg&) = default;
};

struct TaskInfo {
  std::optional<uint64_t> icon;  // row index in the icon list
  TaskMeta meta;
  TaskCfg cfg;

  // A fresh record as the add flow starts it, made now.
  static TaskInfo new_now();
  std::vector<uint8_t> serialize() const;
  // Strict: only the bytes `serialize` writes for some record decode. A row with keys out of
  // their order, unknown or repeated keys, counts that disagree with the entries, optional
  // entries at their default, signed or overlong integers, text that is not UTF-8 or holds
  // NUL, or bytes after the record is an error.
  static orblib::Result<TaskInfo> deserialize(std::span<const uint8_t> row);
  TaskInfo clone() const { return *this; }
  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

}  // namespace tarnoli::task_runner
