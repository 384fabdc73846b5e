// A database file's bytes read and patched by hand, independently of the engine's own
// readers: tests damage exactly the field they mean to.
//   RawFile f = RawFile::read(path);
//   f.set_u64(f.record_pos(id) + 4, ~0ull);   // a box record's length
//   f.write(path);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbdb::test_support {

struct RawEntry {
  uint8_t shift;
  uint32_t next;
  uint64_t pos;  // with the free flag in bit 63
};

struct RawFile {
  std::vector<uint8_t> bytes;

  static RawFile read(const std::string& path);
  void write(const std::string& path) const;

  uint32_t u32(uint64_t at) const;
  uint64_t u64(uint64_t at) const;
  void set_u32(uint64_t at, uint32_t v);
  void set_u64(uint64_t at, uint64_t v);

  // The valid meta copy's offset in the file (by the spare byte at 58).
  uint64_t valid_meta() const { return bytes.at(58) != 0 ? 16 : 59; }
  // Offsets of the valid copy's fields.
  uint64_t cache_ptrs() const { return valid_meta(); }    // u8 area, u64 len
  uint64_t bak_ptrs() const { return valid_meta() + 9; }  // u8 area, u32 len
  uint64_t table_start() const { return u32(valid_meta() + 14); }
  uint64_t table_bytes() const { return u32(valid_meta() + 18); }
  uint64_t head_size() const { return u32(valid_meta() + 22); }
  uint64_t backup_pos_at() const { return valid_meta() + 34; }

  uint64_t entry_pos(uint32_t idx) const { return table_start() + 13ull * idx; }
  RawEntry entry(uint32_t idx) const;
  void set_entry(uint32_t idx, const RawEntry& e);
  uint32_t entries() const { return static_cast<uint32_t>(table_bytes() / 13); }

  // The file position of byte `off` of the box whose chain starts at entry `first`.
  uint64_t box_pos(uint32_t first, uint64_t off) const;
  // The chain index that heads the box-record list (from the root record).
  uint32_t list_first() const;
  // The file position of box `id`'s 14-byte record in the box-record list.
  uint64_t record_pos(uint32_t id) const { return box_pos(list_first(), 20 + 18ull * id); }
};

}  // namespace orbdb::test_support
