// 64-bit FNV-1a, the hash of keys that are expensive to compare (image sources, icon
// keys). Hashes are never stored, so a key type may feed its fields in any way that gives
// equal keys equal hashes.
//
//   orblib::Fnv1a64 h;
//   h.write_str(name);
//   h.write_u64(size);
//   uint64_t v = h.finish();
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>

namespace orblib {

class Fnv1a64 {
 public:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr uint64_t kPrime = 0x100000001b3ull;

  constexpr void write(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) state_ = (state_ ^ b) * kPrime;
  }
  constexpr void write_str(std::string_view s) {
    for (char c : s) state_ = (state_ ^ static_cast<uint8_t>(c)) * kPrime;
  }
  // The little-endian bytes of v.
  constexpr void write_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) state_ = (state_ ^ ((v >> (8 * i)) & 0xFF)) * kPrime;
  }
  constexpr uint64_t finish() const { return state_; }

 private:
  uint64_t state_ = kOffsetBasis;
};

// How a key feeds the hasher: a member `void hash_feed(Fnv1a64&) const`, or one of the
// common key types below.
template <class K>
concept HashFeed = requires(const K& k, Fnv1a64& h) {
  k.hash_feed(h);
};

template <class K>
void hash_feed(Fnv1a64& h, const K& key) {
  if constexpr (HashFeed<K>) {
    key.hash_feed(h);
  } else if constexpr (std::same_as<K, std::filesystem::path>) {
    // Paths compare component by component ("a//b" equals "a/b"), so they hash that way.
    for (const auto& part : key) {
      h.write_str(part.native());
      h.write_u64(0);
    }
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    h.write_str(std::string_view(key));
  } else if constexpr (std::integral<K> || std::is_enum_v<K>) {
    h.write_u64(static_cast<uint64_t>(key));
  } else {
    static_assert(HashFeed<K>, "give the key type a hash_feed(Fnv1a64&) member");
  }
}

// The FNV-1a hash of a key.
struct Fnv1aKeyHash {
  template <class K>
  uint64_t operator()(const K& key) const {
    Fnv1a64 h;
    hash_feed(h, key);
    return h.finish();
  }
};

}  // namespace orblib
