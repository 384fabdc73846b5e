#include "orblib/storage/sorted_delta_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orblib {

namespace {
constexpr std::string_view kLogTarget =
    "orblib::utils::collections::sorted_list::sorted_delta_list_types";
}  // namespace

SortedDeltaBytesListCoreRaw::SortedDeltaBytesListCoreRaw(std::vector<uint16_t> shared,
                                                         std::vector<uint16_t> suffix,
                                                         std::vector<uint8_t> owned_block)
    : shared_(std::move(shared)), suffix_(std::move(suffix)), owned_(std::move(owned_block)) {
  block_ = owned_;
}

SortedDeltaBytesListCoreRaw::SortedDeltaBytesListCoreRaw(std::vector<uint16_t> shared,
                                                         std::vector<uint16_t> suffix,
                                                         std::span<const uint8_t> block_in_place)
    : shared_(std::move(shared)), suffix_(std::move(suffix)), block_(block_in_place) {}

SortedDeltaBytesListCoreRaw::SortedDeltaBytesListCoreRaw(SortedDeltaBytesListCoreRaw&& o) noexcept {
  *this = std::move(o);
}

SortedDeltaBytesListCoreRaw& SortedDeltaBytesListCoreRaw::operator=(
    SortedDeltaBytesListCoreRaw&& o) noexcept {
  const bool owned = o.block_.data() == o.owned_.data();
  shared_ = std::move(o.shared_);
  suffix_ = std::move(o.suffix_);
  owned_ = std::move(o.owned_);
  // A moved vector keeps its storage, but an empty one may not: point at ours explicitly.
  block_ = owned ? std::span<const uint8_t>(owned_) : o.block_;
  buf_ = std::move(o.buf_);
  cur_ = o.cur_;
  has_cur_ = o.has_cur_;
  block_pos_ = o.block_pos_;
  return *this;
}

StorageResult<void> SortedDeltaBytesListCoreRaw::verify(size_t expected_count) {
  const auto bad_shape = [] {
    return std::unexpected(StorageErr::cs(
        CSSerializeErr::unexpected_data_end(type_name<SortedDeltaBytesListCoreRaw>())));
  };
  size_t prev_len = 0;
  size_t total = 0;
  for (size_t i = 0; i < shared_.size(); ++i) {
    if (shared_[i] > prev_len) return bad_shape();
    prev_len = size_t{shared_[i]} + suffix_[i];
    total += suffix_[i];
  }
  if (total != block_.size()) return bad_shape();
  if (shared_.size() != expected_count) {
    return std::unexpected(StorageErr::data("Bytes column count unmatch"));
  }
  for (size_t i = 0; i < shared_.size(); ++i) {
    seek(i);
    if (auto v = utf8::validate(buf_); !v) {
      ORB_ERROR("Verify sorted str unpacked data error: {}", v.error());
      return std::unexpected(StorageErr::data("Sorted bytes column data invalid"));
    }
  }
  buf_.clear();
  has_cur_ = false;
  return {};
}

void SortedDeltaBytesListCoreRaw::restart() {
  buf_.clear();
  cur_ = 0;
  has_cur_ = true;
  // Bounds hold for verified lists; clamping keeps an unverified one inside its block.
  const size_t n = std::min<size_t>(suffix_[0], block_.size());
  buf_.assign(block_.begin(), block_.begin() + static_cast<ptrdiff_t>(n));
  block_pos_ = n;
}

void SortedDeltaBytesListCoreRaw::step() {
  ++cur_;
  buf_.resize(std::min<size_t>(shared_[cur_], buf_.size()));
  const size_t n = std::min<size_t>(suffix_[cur_], block_.size() - block_pos_);
  buf_.insert(buf_.end(), block_.begin() + static_cast<ptrdiff_t>(block_pos_),
              block_.begin() + static_cast<ptrdiff_t>(block_pos_ + n));
  block_pos_ += n;
}

void SortedDeltaBytesListCoreRaw::seek(size_t i) {
  if (shared_.empty() || i >= shared_.size()) return;
  if (!has_cur_ || i < cur_) restart();
  while (cur_ < i) step();
}

std::string_view SortedDeltaBytesListCoreRaw::get_str() const {
  if (!utf8::validate(buf_)) {
    ORB_ERROR("SortedDeltaListItemStr get method encounter illegal utf8 bytes: [{}]",
              fmt::join(buf_, ", "));
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size());
}

void SortedDeltaBytesListCoreRaw::encode(std::span<const std::string_view> items,
                                         std::vector<uint32_t>& shared,
                                         std::vector<uint32_t>& suffix,
                                         std::vector<uint8_t>& block) {
  std::string_view prev;
  for (std::string_view it : items) {
    const size_t limit = std::min({prev.size(), it.size(), size_t{0xFFFF}});
    size_t s = 0;
    while (s < limit && prev[s] == it[s]) ++s;
    shared.push_back(static_cast<uint32_t>(s));
    suffix.push_back(static_cast<uint32_t>(it.size() - s));
    block.insert(block.end(), it.begin() + static_cast<ptrdiff_t>(s), it.end());
    prev = it;
  }
}

}  // namespace orblib
