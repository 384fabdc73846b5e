#include "search_common/search_and_methods/pronunciation_cache.h"

#include <cstring>

#include "orblib/utils/grapheme.h"

namespace search_common {

namespace {
// At least four slots per entry, so a probe rarely looks past its first slot.
constexpr size_t kSlots = 16384;
}  // namespace

PronunciationCache::PronunciationCache() : slots_(kSlots, 0) {
  entries_.reserve(kCapacity + 1);
  spare_entries_.reserve(kCapacity + 1);
}

int32_t PronunciationCache::scalar_of(std::string_view segment) {
  if (segment.empty()) return -1;
  size_t len = 0;
  const int32_t c = orblib::grapheme::detail::decode_utf8(
      reinterpret_cast<const uint8_t*>(segment.data()), 0, segment.size(), len);
  return c >= 0 && len == segment.size() ? c : -1;
}

uint64_t PronunciationCache::hash_of(std::string_view s, int32_t scalar) {
  if (scalar >= 0) return (static_cast<uint64_t>(scalar) * 0x9E3779B97F4A7C15ull) >> 32;
  // Longer segments mix eight bytes at a time.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

int64_t PronunciationCache::find_index(std::string_view segment, int32_t scalar) const {
  if (scalar >= 0 && scalar < 128) return static_cast<int64_t>(ascii_[scalar]) - 1;
  const uint64_t hash = hash_of(segment, scalar);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return -1;
    const Entry& e = entries_[slot - 1];
    if (e.hash != hash || e.scalar != scalar) continue;
    if (scalar >= 0 || key(e) == segment) return slot - 1;
  }
}

void PronunciationCache::place(uint32_t index) {
  const int32_t scalar = entries_[index].scalar;
  if (scalar >= 0 && scalar < 128) {
    ascii_[scalar] = index + 1;
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = entries_[index].hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = index + 1;
}

std::optional<uint64_t> PronunciationCache::entry_tick(std::string_view segment) const {
  const int64_t k = find_index(segment, scalar_of(segment));
  if (k < 0) return std::nullopt;
  return entries_[static_cast<size_t>(k)].tick;
}

void PronunciationCache::insert(std::string_view segment, int32_t scalar,
                                std::span<const std::string> candidates) {
  Entry e{hash_of(segment, scalar), ++tick_, scalar, bytes_.size(), segment.size(), 0, 0};
  bytes_.append(segment);
  e.val_off = bytes_.size();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) bytes_.push_back('\0');
    bytes_.append(candidates[i]);
  }
  e.val_len = bytes_.size() - e.val_off;
  entries_.push_back(e);
  place(static_cast<uint32_t>(entries_.size() - 1));
  if (entries_.size() > kCapacity) prune();
}

void PronunciationCache::prune() {
  ++prunes_;
  // Each tick went to one entry, so at most kEvictionAge + 1 entries stay: the slots never
  // fill up.
  spare_entries_.clear();
  spare_bytes_.clear();
  for (const Entry& e : entries_) {
    if (tick_ - e.tick > kEvictionAge) continue;
    Entry kept = e;
    kept.key_off = spare_bytes_.size();
    spare_bytes_.append(bytes_, e.key_off, e.key_len);
    kept.val_off = spare_bytes_.size();
    spare_bytes_.append(bytes_, e.val_off, e.val_len);
    spare_entries_.push_back(kept);
  }
  entries_.swap(spare_entries_);
  bytes_.swap(spare_bytes_);
  std::fill(slots_.begin(), slots_.end(), 0);
  ascii_.fill(0);
  for (uint32_t k = 0; k < entries_.size(); ++k) place(k);
}

}  // namespace search_common
