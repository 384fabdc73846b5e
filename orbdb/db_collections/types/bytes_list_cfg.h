// The settings a bytes list is created with. The database creates its schema-name list from
// the defaults; a new list always gets the compression ratio 1.0 and list type 0 besides.
#pragma once

#include <cstdint>

namespace orbdb {

struct BytesListCfg {
  uint32_t piece_size = 2048;
  float free_ratio = 0.1f;
  uint16_t extra_pieces = 3;
  uint8_t compress_method = 4;  // LZ4 block behind a LEB128 length
  uint8_t compress_level = 0;

  friend bool operator==(const BytesListCfg&, const BytesListCfg&) = default;
};

}  // namespace orbdb
