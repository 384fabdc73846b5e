// A front-coded list of byte strings, made for sorted lists whose neighbours share long
// prefixes. Entry i holds `shared` (bytes taken from the front of item i - 1) and `suffix`
// (new bytes); the suffixes of all items follow one another in one block. Only the current
// item is kept, in a buffer that forward iteration reuses; seeking backwards restarts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/type_name.h"
#include "orblib/storage/storage_err.h"

namespace orblib {

class SortedDeltaBytesListCoreRaw {
 public:
  SortedDeltaBytesListCoreRaw() = default;
  // `block` must outlive the list unless it is `owned`'s own data.
  SortedDeltaBytesListCoreRaw(std::vector<uint16_t> shared, std::vector<uint16_t> suffix,
                              std::vector<uint8_t> owned_block);
  SortedDeltaBytesListCoreRaw(std::vector<uint16_t> shared, std::vector<uint16_t> suffix,
                              std::span<const uint8_t> block_in_place);
  SortedDeltaBytesListCoreRaw(SortedDeltaBytesListCoreRaw&&) noexcept;
  SortedDeltaBytesListCoreRaw& operator=(SortedDeltaBytesListCoreRaw&&) noexcept;

  // Checks the entries against the block and the expected count, and that every item is
  // UTF-8 text.
  StorageResult<void> verify(size_t expected_count);

  size_t size() const { return shared_.size(); }
  // Makes item i current (nothing happens for an empty list or i past the end).
  void seek(size_t i);
  // The current item's bytes.
  std::span<const uint8_t> current() const { return buf_; }
  // The current item as text; invalid UTF-8 is logged and gives the empty text.
  std::string_view get_str() const;

  // Front-codes `items` (each at most 65535 bytes) into entries and a block.
  static void encode(std::span<const std::string_view> items, std::vector<uint32_t>& shared,
                     std::vector<uint32_t>& suffix, std::vector<uint8_t>& block);

 private:
  void restart();
  void step();

  std::vector<uint16_t> shared_;
  std::vector<uint16_t> suffix_;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> block_;
  std::vector<uint8_t> buf_;
  size_t cur_ = 0;        // index of the item in buf_
  bool has_cur_ = false;  // whether buf_ holds item cur_
  size_t block_pos_ = 0;  // block bytes used up to and including item cur_
};

ORB_PRIMITIVE_TYPE_NAME(
    SortedDeltaBytesListCoreRaw,
    "orblib::utils::collections::sorted_list::sorted_delta_list::SortedDeltaBytesListCoreRaw<"
    "orblib::utils::collections::sorted_list::sorted_delta_list_types::"
    "SortedDeltaBytesListDeltaIntC<u16>>");

}  // namespace orblib
