// The bounded cache of a search's pronunciation lookups: segment text to the candidates the
// provider gave for it (failed lookups included), so that a provider is asked once per
// distinct segment for as long as the cache lives. Entries carry a use tick; once the cache
// holds more than its capacity, one pass drops every entry older than the eviction age.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace search_common {

class PronunciationCache {
 public:
  static constexpr size_t kCapacity = 4096;
  // A hit takes a new tick only when its own is older than this, so most hits write nothing.
  static constexpr uint64_t kRefreshWindow = 1024;
  static constexpr uint64_t kEvictionAge = 2048;

  // With room for kCapacity entries.
  PronunciationCache();

  // The candidates of `segment` joined by NUL bytes (empty when it has none), or nothing on
  // a miss. A hit older than the refresh window advances the tick and takes the new one.
  // The view lasts until the next insert.
  std::optional<std::string_view> find(std::string_view segment) {
    return find(segment, scalar_of(segment));
  }
  // The same with the segment's scalar value when it is one valid scalar, else -1 (what
  // GraphemeSplitter::for_each_scalar reports), which spares hashing its bytes.
  std::optional<std::string_view> find(std::string_view segment, int32_t scalar) {
    // ASCII segments, the most common, without a probe.
    const int64_t k = scalar >= 0 && scalar < 128 ? static_cast<int64_t>(ascii_[scalar]) - 1
                                                  : find_index(segment, scalar);
    if (k < 0) return std::nullopt;
    Entry& e = entries_[static_cast<size_t>(k)];
    if (tick_ - e.tick > kRefreshWindow) e.tick = ++tick_;
    return std::string_view(bytes_.data() + e.val_off, e.val_len);
  }
  // Advances the tick and stores `segment` (not present yet) with its candidates; when the
  // cache then holds more than kCapacity entries, removes in one pass every entry whose age
  // exceeds kEvictionAge.
  void insert(std::string_view segment, std::span<const std::string> candidates) {
    insert(segment, scalar_of(segment), candidates);
  }
  void insert(std::string_view segment, int32_t scalar, std::span<const std::string> candidates);

  // The scalar value of a segment of one valid scalar, else -1.
  static int32_t scalar_of(std::string_view segment);

  size_t size() const { return entries_.size(); }
  uint64_t tick() const { return tick_; }
  // The tick of a stored segment, without touching it.
  std::optional<uint64_t> entry_tick(std::string_view segment) const;
  // Pruning passes so far.
  uint64_t prunes() const { return prunes_; }

 private:
  struct Entry {
    uint64_t hash;
    uint64_t tick;
    int32_t scalar;
    size_t key_off;
    size_t key_len;
    size_t val_off;
    size_t val_len;
  };
  static uint64_t hash_of(std::string_view s, int32_t scalar);
  std::string_view key(const Entry& e) const { return {bytes_.data() + e.key_off, e.key_len}; }
  // The entry's index, or -1.
  int64_t find_index(std::string_view segment, int32_t scalar) const;
  void place(uint32_t index);
  void prune();

  std::vector<Entry> entries_;
  std::string bytes_;            // every entry's key, then its value
  std::vector<uint32_t> slots_;  // entry index + 1, 0 when free; a power of two, under 1/4 full
  // ASCII segments, by their byte, beside the slots: entry index + 1, 0 when absent.
  std::array<uint32_t, 128> ascii_{};
  uint64_t tick_ = 0;
  uint64_t prunes_ = 0;
  // Reused by the pruning pass.
  std::vector<Entry> spare_entries_;
  std::string spare_bytes_;
};

}  // namespace search_common
