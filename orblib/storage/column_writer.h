// Writers of the read-only storage columns: they produce exactly what the readers in
// column.h accept (number batches, front-coded lists, data blocks, index levels, metadata).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orblib/storage/column.h"

namespace orblib {

struct ColumnWriteOptions {
  CompressCfg compress;        // byte blocks
  CompressCfg num_compress;    // number blocks
  uint32_t block_items = 32;   // items per data block
  uint32_t node_entries = 32;  // entries per index node
};

struct ColumnArea {
  ColumnMeta meta;
  std::vector<uint8_t> bytes;
};

// Builds a column of `items`, which must be sorted by (first, second), UTF-8, and at most
// 65535 bytes each. Fails with Err naming the first item that breaks a rule.
StorageResult<ColumnArea> write_column(std::span<const std::pair<std::string, std::string>> items,
                                       const ColumnWriteOptions& opts);

// The stored form that ColumnStore::open reads.
std::vector<uint8_t> encode_column_store(const ColumnArea& area);

}  // namespace orblib
