// The storage manager of a database kept in one file: hands out file space to boxes in
// chunk classes, keeps the chunk table (one 13-byte record per chunk, in the head region),
// the free, held and spare sets, the journal of entries changed since the last flush and
// the backup areas of the flush, and grows the file and the head region.
//
// Not safe for overlapping use: the database write lock gives its holder exclusive use.
// A chunk's life: free (flag set, in its class's free set) -> taken (flag clear) ->
// released by a resize or removal into the held set -> free again when the next flush has
// made the release durable (release_held). So no chunk is reused before that flush.
//
// A box's bytes below its length are its own: the space a box takes or grows into is zeroed
// first (it held other boxes' bytes), so no reader ever sees them.
//
//   auto sm = DBStorageSingle::create(std::move(unit), settings.options.free_space_ratio);
//   BoxParts parts = ORB_TRY(sm.alloc(100));        // two 64-byte chunks, zeroed
//   sm.write(parts, 0, bytes);
//   parts = ORB_TRY(sm.resize(parts, 100, 600));    // two 512-byte chunks, same first index
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "orbdb/db_storage/storage_manager/storage_manager_single/recovery_plan.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/types.h"
#include "orbdb/db_storage/storage_unit.h"
#include "orbdb/db_types/db_err.h"

namespace orbdb {

// The undo record of an interrupted flush's storage side, read from its journal chain and
// checked against the file: nothing is written until the whole recovery has been checked.
struct StorageUndo {
  SSingleHeadPtrs head;  // the head pointers to go back to
  struct Move {
    uint64_t to;    // where the chunk was
    uint64_t from;  // where it is now
    uint64_t size;
  };
  std::vector<Move> moves;
  std::vector<BakArea> bak_list;
  std::vector<std::pair<uint32_t, ChunkEntry>> entries;  // old values of on-disk entries
};

class DBStorageSingle {
 public:
  // The largest box: far below what the file's 63-bit positions and the table's 32-bit
  // indexes allow, so no size arithmetic on a box can overflow. Larger requests are refused
  // with InvalidParam before anything changes.
  static constexpr uint64_t kMaxBoxLen = uint64_t{1} << 48;

  // An empty manager for a new database (table_start 105, head_size 105, nothing else).
  static DBStorageSingle create(std::unique_ptr<StorageUnit> unit, double free_space_ratio);
  // Reads the chunk table the head pointers describe (as `overlay` would leave the file) and
  // rebuilds the sets. Every value taken from the file is checked first; a damaged head or
  // table (also chunks that overlap) fails with DBDataErr.
  static DBResult<DBStorageSingle> load(std::unique_ptr<StorageUnit> unit,
                                        const SSingleHeadPtrs& ptrs, double free_space_ratio,
                                        const RecoveryPlan& overlay = {});
  // The storage journal an interrupted flush left at `ptrs.backup_pos`: its chain is bounded by
  // the file (no chunk read twice, no more bytes than the file holds) and every move and
  // entry lies inside the file and the table.
  static DBResult<StorageUndo> read_undo(const StorageIo& io, const SSingleHeadPtrs& ptrs);
  // The writes that undo it: moved chunks back (their bytes as `plan` leaves the file), then
  // the old table entries.
  static DBResult<void> plan_undo(const StorageIo& io, const StorageUndo& undo, RecoveryPlan& plan);
  // The storage side of an open alone: when `ptrs.backup_pos` names a journal, checks the
  // undo whole, writes it and syncs; then the loaded manager (the restored backup areas as
  // bak_list).
  static DBResult<DBStorageSingle> open(std::unique_ptr<StorageUnit> unit,
                                        const SSingleHeadPtrs& ptrs, double free_space_ratio);

  // A new linked chain for a box of `size` bytes, without headroom, its bytes zeroed. Size 0
  // gives one entry of shift 0 and capacity 0. A failure changes nothing that matters: the
  // chunks taken so far go back (splits and file growth stay, as free space).
  DBResult<BoxParts> alloc(uint64_t size);
  // Changes a box's space to hold new_len bytes, keeping its first entry index and its bytes
  // below min(old_len, new_len); the bytes from old_len to new_len read as zeros. Released
  // chunks go into the held set.
  DBResult<BoxParts> resize(const BoxParts& parts, uint64_t old_len, uint64_t new_len);
  // The chain starting at entry `first`, which must head a box; an index past the table or
  // of a free entry, and a chain that does not end, are DBDataErr.
  DBResult<BoxParts> parts_of(uint32_t first) const;
  // The same for an index read from the file (a box record, the root record, a backup): it
  // must also have headed a chain when the table was loaded, not lie inside another box.
  DBResult<BoxParts> record_parts(uint32_t first) const;
  // Gives up a removed box's whole chain (headed by `first`): every chunk, the first
  // included, goes into the held set with its old entry journaled.
  DBResult<void> release_chain(uint32_t first);
  // Piecewise access to a box's bytes; the range must lie within the capacity (callers check).
  DBResult<void> read(const BoxParts& parts, uint64_t pos, std::span<uint8_t> buf) const;
  void write(const BoxParts& parts, uint64_t pos, std::span<const uint8_t> data);
  // Writes zeros over [from, to) of a box (within its capacity), where the file may hold
  // other bytes: space never written since the file grew over it reads as zeros already.
  void zero(const BoxParts& parts, uint64_t from, uint64_t to);
  // The file pieces of a box range, appended to `out` (for a gathered write).
  void file_pieces(const BoxParts& parts, uint64_t pos, std::span<const uint8_t> data,
                   std::vector<StorageIo::Piece>& out) const;
  // A consumed parts list, handed back without touching storage.
  void drop_parts(BoxParts&&) {}

  // A new backup area of ceil(size / chunk size) unlinked chunks of the class of `size`; the
  // chunks go into the held set. Returns (area index, class). The list holds at most 255
  // areas; a further request fails with LogicErr and changes nothing.
  DBResult<std::pair<uint8_t, uint8_t>> alloc_backup(uint64_t size);
  DBResult<void> read_backup(uint8_t area, uint64_t pos, std::span<uint8_t> buf) const;
  void write_backup(uint8_t area, uint64_t pos, std::span<const uint8_t> data);

  // Grows the head region when the table no longer fits, moving the chunks that start below
  // its new end; appends every moved chunk to `moved`. The caller then refreshes the parts
  // of every loaded box (their positions changed).
  DBResult<void> ensure_table_room(std::vector<MovedChunk>& moved);
  // Turns [start, end) (multiples of 64) into free chunks, cut from the end backwards into
  // the largest class that fits the remaining length.
  void free_range(uint64_t start, uint64_t end);
  // Keeps the old value of entry idx for the storage journal, once per flush cycle and only
  // for entries already on disk.
  void journal_entry(uint32_t idx);
  // Changes since the last flush: journaled entries, backup areas or new entries.
  bool has_pending_changes() const;

  // ---- the flush's steps on the storage side ----
  // Step "storage journal": grows the head region if needed (appending the moved chunks to
  // `moved`, whose boxes' parts the caller refreshes), writes the undo record of every
  // on-disk change of this cycle into a chain of fresh chunks, held until the next release,
  // and points backup_pos at it. Only when has_pending_changes().
  DBResult<void> write_storage_journal(std::vector<MovedChunk>& moved);
  // Step "storage persistence": releases the held chunks, empties bak_list and writes the
  // table in place (write_table). Only when has_pending_changes().
  void persist();
  // Makes every held chunk free again.
  void release_held();
  // Writes the changed and new table entries in place, then takes the current head pointers
  // (table_bytes 13 x N, backup_pos 0) as the persisted ones and clears the journal.
  void write_table();
  void clear_bak_list() { bak_list_.clear(); }
  // The compact forms of the storage journal, appended in the order the flush asks:
  // 1 and the persisted head pointers when the current ones differ from them, else 0;
  void append_journal_head(std::vector<uint8_t>& buf) const;
  // the moved chunks: count, then (size, old position, new position) each;
  void append_moved_chunks(std::vector<uint8_t>& buf, std::span<const MovedChunk> moved) const;
  // the backup areas: count, then (shift, position count, positions) each;
  void append_bak_list(std::vector<uint8_t>& buf) const;
  // the journaled old entries: (index, compact entry) each, by index.
  void append_journal_entries(std::vector<uint8_t>& buf) const;
  void set_backup_pos(uint64_t pos) { head_.backup_pos = pos; }
  // Replaces the head pointers and their persisted copy (the open's undo of a flush).
  void set_head_ptrs(const SSingleHeadPtrs& ptrs) { head_ = persisted_ = ptrs; }
  void set_bak_list(std::vector<BakArea> list) { bak_list_ = std::move(list); }

  // ---- rearrangement: compacting the chunk area, between two flushes ----
  // The steps assume the last flush left nothing held and no journal in flight: moved
  // chunks keep their old space held until the next flush, which journals every entry the
  // steps changed, so a crash before its commit point restores the old layout whole.

  // "must sync before rearrange" (logged with the held count) while chunks are held or a
  // storage journal is named.
  DBResult<void> check_no_held() const;
  // Cuts the free chunks past the last chunk in use (the end rounded up to its class's
  // chunk size) off the chunk area: data_size shrinks by what was cut, which is returned.
  // The file keeps its length; a later growth reuses the space.
  DBResult<uint64_t> truncate_free_tail();
  // Coalesces runs of free chunks that exactly tile an aligned chunk of the next class,
  // from the top of the file down, repeatedly (a merged chunk can merge again).
  DBResult<void> merge_free_chunks();
  // A planned move: the chunk in use at entry `idx` goes to the free entry `target` below it.
  struct ChunkMove {
    uint32_t idx;
    uint32_t target;
    friend bool operator==(const ChunkMove&, const ChunkMove&) = default;
  };
  // Plans moves of the chunks in use, highest first, each into the lowest free chunk of its
  // class below it, else carved from the top of the lowest larger free chunk below it (the
  // rest of that chunk stays free, cut into the largest chunks that fit). No chunk moves up.
  std::vector<ChunkMove> plan_moves();
  // Carries out the moves in plan order while `budget` (bytes, each move takes its chunk's
  // size, not below 0) lasts: the bytes are copied, the entry takes the new position and the
  // target takes the old one, held until the next flush. Appends each moved chunk to `moved`
  // (the caller refreshes the parts of loaded boxes) and returns the bytes moved.
  DBResult<uint64_t> carry_moves(std::span<const ChunkMove> plan, uint64_t& budget,
                                 std::vector<MovedChunk>& moved);
  struct SweepResult {
    uint64_t shrink;  // bytes by which the managed size fell since `managed_before`
    bool held;        // chunks wait for the next flush
  };
  SweepResult sweep_result(uint64_t managed_before) const;
  // head_size + data_size.
  uint64_t managed_size() const { return uint64_t{head_.head_size} + head_.data_size; }
  // The managed size, and what it would be with every chunk in use packed after the head
  // region (their bytes rounded up to the chunk size of their total's class).
  struct SpaceUse {
    uint64_t total;
    uint64_t need;
  };
  SpaceUse space_use() const;

  StorageIo& unit() { return io_; }
  const StorageIo& unit() const { return io_; }
  const SSingleHeadPtrs& head_ptrs() const { return head_; }
  const SSingleHeadPtrs& persisted_ptrs() const { return persisted_; }
  const std::vector<ChunkEntry>& table() const { return table_; }
  const std::vector<BakArea>& bak_list() const { return bak_list_; }
  const std::unordered_map<uint32_t, ChunkEntry>& entry_journal() const { return journal_; }
  const OrderedBoxSet& free_set(uint8_t cls) const { return free_[cls]; }
  const OrderedBoxSet& held() const { return held_; }

 private:
  DBStorageSingle(std::unique_ptr<StorageUnit> unit, double free_space_ratio)
      : io_(std::move(unit)), ratio_(free_space_ratio) {}

  uint32_t append_entry(const ChunkEntry& e);
  ChunkEntry& entry(uint32_t idx);
  // Takes c chunks of class t, linked after `prev` (kNoNext: a new chain) when `link`;
  // appends their indexes to `taken`. On failure every chunk taken goes back, `prev` keeps
  // its link and `taken` is as it was.
  DBResult<void> take_chunks(uint8_t t, uint64_t c, bool link, uint32_t prev,
                             std::vector<uint32_t>& taken);
  // InvalidParam when a box of `len` bytes is beyond what the file can hold.
  static DBResult<void> check_box_len(uint64_t len);
  // Splits the first free chunk of the smallest larger class into chunks of class t, as
  // many as `r` still wanted; false when there is none.
  bool split_larger(uint8_t t, uint64_t r);
  // Grows the chunk area (and the file) by at least r chunks of class t.
  DBResult<void> grow(uint8_t t, uint64_t r);
  // One spare entry: popped from the spare set (journaled) or appended.
  uint32_t take_spare();
  // free_range, also entering every chunk it makes into `also[class]` when given.
  void free_range_into(uint64_t start, uint64_t end, std::span<OrderedBoxSet> also);

  // The chain from `first`, an index this manager knows heads a chain.
  BoxParts chain_of(uint32_t first) const;
  // The headroom for a size: size x free_space_ratio, saturated, halved.
  uint64_t headroom(uint64_t size) const;

  StorageIo io_;
  double ratio_;
  std::vector<ChunkEntry> table_;
  std::vector<BakArea> bak_list_;
  std::unordered_map<uint32_t, ChunkEntry> journal_;
  OrderedBoxSet free_[kChunkClasses + 1];  // [6] is the spare set
  OrderedBoxSet held_;
  SSingleHeadPtrs head_;
  SSingleHeadPtrs persisted_;
  // Entries that headed a chain when the table was loaded: a record read from the file names
  // one of those (the entries of boxes not loaded yet do not change meanwhile).
  std::vector<bool> loaded_heads_;
};

}  // namespace orbdb
