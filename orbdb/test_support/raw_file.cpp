#include "orbdb/test_support/raw_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orbdb::test_support {

RawFile RawFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return RawFile{std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})};
}

void RawFile::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint32_t RawFile::u32(uint64_t at) const {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(at + static_cast<uint64_t>(i));
  return v;
}

uint64_t RawFile::u64(uint64_t at) const {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes.at(at + static_cast<uint64_t>(i));
  return v;
}

void RawFile::set_u32(uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

void RawFile::set_u64(uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    bytes.at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

RawEntry RawFile::entry(uint32_t idx) const {
  const uint64_t at = entry_pos(idx);
  return {bytes.at(at), u32(at + 1), u64(at + 5)};
}

void RawFile::set_entry(uint32_t idx, const RawEntry& e) {
  const uint64_t at = entry_pos(idx);
  bytes.at(at) = e.shift;
  set_u32(at + 1, e.next);
  set_u64(at + 5, e.pos);
}

uint64_t RawFile::box_pos(uint32_t first, uint64_t off) const {
  uint32_t idx = first;
  const uint8_t shift = entry(first).shift;
  for (uint64_t k = off >> shift; k > 0; --k) {
    idx = entry(idx).next;
    if (idx == 0xFFFFFFFF) throw std::out_of_range("box offset past its chain");
  }
  return (entry(idx).pos & ~(1ull << 63)) + (off & ((1ull << shift) - 1));
}

uint32_t RawFile::list_first() const {
  const uint32_t root = u32(10);
  return u32(box_pos(root, 0));
}

}  // namespace orbdb::test_support
