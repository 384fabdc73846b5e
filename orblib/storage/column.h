// Read-only storage columns: sorted (text, text) items in front-coded bytes columns, with a
// tree index over them. A column's area holds the data blocks from offset 0, then the index
// levels from `index_start`, bottom level first, the root alone in the last level.
//
//   bytes column   number block (two no-order lists: shared, suffix) + bytes block
//   index node     varint n, two bytes columns of keys, number block of two sorted lists
//                  (child offsets A and item boundaries B, n + 1 values each)
//   data block     two bytes columns of the block's items
//
// A column block with method Plain is its bytes in place, with no length; otherwise a varint
// length and that many compressed bytes. Every count, length and offset taken from the data
// is checked before use; damage fails with StorageErr.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orblib/common_storage/common_storage.h"
#include "orblib/compression/compression.h"
#include "orblib/storage/sorted_delta_list.h"
#include "orblib/storage/storage_err.h"
#include "orblib/task/future.h"

namespace orblib {

struct CompressCfg {
  CompressMethod ty = CompressMethod::Plain;
  uint8_t level = 0;
  friend bool operator==(const CompressCfg&, const CompressCfg&) = default;
};

// The column's metadata, stored as a self-describing record with the field names.
struct ColumnMeta {
  struct Cmp {
    CompressCfg compress;      // byte blocks
    CompressCfg num_compress;  // number blocks
    friend bool operator==(const Cmp&, const Cmp&) = default;
  };
  Cmp cmp;
  uint64_t index_start = 0;
  std::vector<uint32_t> index_lens;  // bottom level first

  std::vector<uint8_t> encode() const;
  static StorageResult<ColumnMeta> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const ColumnMeta&, const ColumnMeta&) = default;
};

// One column block: the bytes in place (Plain) or their decompression.
class Column {
 public:
  static StorageResult<Column> decompress_data(CompressMethod m, std::span<const uint8_t> slice,
                                               size_t offset);
  std::span<const uint8_t> data_slice() const { return data_.subspan(read_off_); }
  void advance(size_t n) { read_off_ += n; }
  // Bytes of the slice the block took: its length varint and data (0 for Plain, whose end is
  // known only from what is decoded from it).
  size_t stored_len() const { return stored_len_; }

  struct SortedBytes {
    SortedDeltaBytesListCoreRaw list;
    size_t len;  // bytes taken from the slice
  };
  // A verified bytes column of n items at the start of `slice`. A list read in place refers
  // to `slice`, which must outlive it.
  static StorageResult<SortedBytes> load_sorted_bytes(uint64_t n, CompressMethod bytes_m,
                                                      CompressMethod num_m,
                                                      std::span<const uint8_t> slice);

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> data_;
  size_t read_off_ = 0;
  size_t stored_len_ = 0;
};

// Items as plain byte strings reachable by index.
class ColumnBytesBuilder {
 public:
  void push(std::span<const uint8_t> bytes);
  size_t size() const { return spans_.size(); }
  std::span<const uint8_t> get(size_t i) const {
    return std::span(buf_).subspan(spans_[i].first, spans_[i].second);
  }

 private:
  std::vector<uint8_t> buf_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset, length
};

// What one index entry points at: a byte range of the store and a range of items.
struct IndexStep {
  uint64_t pos;
  uint64_t size;
  uint64_t item_start;
  uint64_t item_count;
  friend bool operator==(const IndexStep&, const IndexStep&) = default;
};

// One index node.
struct ColumnIndexVal {
  ColumnBytesBuilder key1;
  ColumnBytesBuilder key2;
  std::vector<uint32_t> offsets;  // A: n + 1 child offsets from `base`
  std::vector<uint32_t> items;    // B: n + 1 item boundaries
  uint64_t base = 0;              // start of the area the entries point into
  uint32_t cursor = 0;            // next entry of the child step
  uint32_t search_pos = 0;

  size_t size() const { return key1.size(); }
  struct Decoded;
  static StorageResult<Decoded> decode(CompressMethod bytes_m, CompressMethod num_m,
                                       std::span<const uint8_t> slice);
  // Binary search for the key pair: (index, found); not found gives the last entry below
  // the key, or 0 when the key is below all. Also sets search_pos.
  std::pair<uint32_t, bool> search(std::span<const uint8_t> k1, std::span<const uint8_t> k2);
  // The entry at the cursor, moving the cursor (and search_pos) past it; none at the end.
  std::optional<IndexStep> child_step();
};

struct ColumnIndexVal::Decoded {
  ColumnIndexVal node;
  size_t len;
};

// Walks the index of a column depth first, reading one node per level from the store.
// The store holds the column's area; it and `meta` must outlive the reader.
class ColumnIndexReader {
 public:
  static StorageResult<ColumnIndexReader> open(CommonStorage& store, const ColumnMeta& meta);

  // The next bottom-level entry in order; none once the root is exhausted.
  Future<StorageResult<std::optional<IndexStep>>> next_entry();
  // As next_entry, failing on an entry without items ("Unexpected emtpy column index").
  Future<StorageResult<std::optional<IndexStep>>> next_block();
  // Descends from the root by node search, so that next_entry continues at the last bottom
  // entry whose key is not above (k1, k2).
  Future<StorageResult<void>> seek(std::string k1, std::string k2);

  const ColumnMeta& meta() const { return *meta_; }
  CommonStorage& store() const { return *store_; }

 private:
  ColumnIndexReader(CommonStorage& store, const ColumnMeta& meta) : store_(&store), meta_(&meta) {}
  Future<StorageResult<void>> push_node(uint64_t pos, uint64_t size);
  bool is_bottom(size_t depth) const { return depth + 1 == start_.size(); }

  CommonStorage* store_;
  const ColumnMeta* meta_;
  std::vector<uint64_t> start_;  // level starts, root first
  std::vector<uint64_t> len_;
  std::vector<ColumnIndexVal> path_;  // root first
  std::vector<uint8_t> buf_;
  bool started_ = false;
};

// A loaded data block: its items in order.
class ColumnDataBlock {
 public:
  static StorageResult<ColumnDataBlock> load(std::vector<uint8_t> bytes, uint64_t count,
                                             const ColumnMeta& meta);
  size_t size() const { return first_.size(); }
  // Item i as (first, second); texts that are not UTF-8 read as empty.
  std::pair<std::string_view, std::string_view> item(size_t i);

 private:
  std::unique_ptr<std::vector<uint8_t>> bytes_;  // stable while the lists refer to it
  SortedDeltaBytesListCoreRaw first_;
  SortedDeltaBytesListCoreRaw second_;
};

// Reads every item of a column in order, one data block at a time.
class ColumnReader {
 public:
  static StorageResult<ColumnReader> open(CommonStorage& store, const ColumnMeta& meta);
  Future<StorageResult<std::optional<std::pair<std::string, std::string>>>> next();

 private:
  explicit ColumnReader(ColumnIndexReader index) : index_(std::move(index)) {}
  ColumnIndexReader index_;
  std::optional<ColumnDataBlock> block_;
  size_t at_ = 0;
};

// The lookup walk: every second text stored with the first text `key`, in stored order.
// An entry without items fails with "Unexpected emtpy column index item". `store` must
// outlive the future.
Future<StorageResult<std::vector<std::string>>> column_lookup(CommonStorage* store, ColumnMeta meta,
                                                              std::string key);

// A stored column: a varint length, that many bytes of the metadata compressed as an LZ4
// block, then the column's area.
struct ColumnStore {
  ColumnMeta meta;
  std::span<const uint8_t> area;  // refers to the opened bytes
  static StorageResult<ColumnStore> open(std::span<const uint8_t> bytes);
};

}  // namespace orblib
