// Compaction of a bytes list: the room that removes and sets leave is given back by
// emptying the roomiest blocks (their values are written again through the editor, into
// blocks with room) and by moving blocks that start past the slots in use down to free
// slots, so that the data list can be cut short. It changes no value, and it applies and
// syncs its write context between blocks, each sync leaving a consistent list.
//
// Foreground: after a batch of changes, BytesListCoreEditor::rearrange empties at most one
// block and hands a data list with free slots to the background by inserting a rearrange
// hook ({data box, BytesList}) into the database's hook map. Background: the hook's task
// runs rearrange_task in runs of 300 ms, each in a write context of its own that it commits,
// 10 ms apart, while the data list has free slots and the last run shrank it; it holds the
// database only during a run. A list another context still holds is handed back to the hook
// map for a later wake-up.
//
//   co_await ed->rearrange(view);                     // then apply and commit as usual
//   auto st = co_await bytes_list_rearrange::rearrange_task(list, view, 300ms);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orblib/common/error.h"

namespace orbdb::bytes_list_rearrange {

inline constexpr std::string_view kRowsNotMatch = "BytesList rearrange blk idxs row info not match";
inline constexpr std::string_view kEmptyBlock = "Unexpected bytes list empty blks";
inline constexpr std::chrono::milliseconds kRunTime{300};
inline constexpr std::chrono::milliseconds kRunPause{10};
// Hand-overs of a list that stays held by another context before the background gives up
// (about 300 ms apart: the rearrange task's pause between wake-ups).
inline constexpr uint32_t kBusyTries = 50;

// One run over the list in a locked write context: blocks are emptied until `duration` has
// passed (checked between blocks, so one always completes), the data list is cut short, then
// blocks are moved down from its tail. The context is applied and synced, not committed.
orblib::Future<DBResult<BytesListRearrangeStats>> rearrange_task(
    BytesListCore list, DBContextWriteView& ctx, std::chrono::milliseconds duration);

struct BackgroundOutcome {
  BytesListRearrangeStats total;  // count_before of the first run, count_after of the last
  uint64_t runs = 0;
  bool busy = false;  // another open context holds the list: nothing was done
};

// The background's runs over the list of data box `box`, each `run` long in a write context
// of its own, committed; the database is held only during a run.
orblib::Future<DBResult<BackgroundOutcome>> background_runs(std::weak_ptr<ORBDBWith> db, BoxId box,
                                                            std::chrono::milliseconds run);

// The rearrange hook's task (a RearrangeTaskMaker) for {data box, BytesList}.
orblib::Future<orblib::Result<void>> background_task(std::shared_ptr<ORBDBWith> db,
                                                     std::shared_ptr<void> state,
                                                     RearrangeHookKey key);

// The key under which the list is handed to the background.
RearrangeHookKey hook_key(const BytesListCore& list);

}  // namespace orbdb::bytes_list_rearrange
