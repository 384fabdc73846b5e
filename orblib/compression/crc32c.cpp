/*
 * Continues a CRC-32C over a span by one of two routes that give the same result. On x86-64 a
 * processor check, made once, selects the SSE4.2 instruction, run in three lanes while at least
 * 12,288 bytes remain and in one after that. Otherwise table lookups take eight bytes a step. Both
 * routes work on the raw register; only the public entry inverts it.
 */
#include "orblib/compression/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace orblib::crc32c {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables for machines without the CRC instruction.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // t[s][i] is the register after byte i and then s zero bytes, built from the entry with one
      // zero byte fewer.
      for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};
constexpr Tables kTables;

uint32_t extend_portable(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= crc;
    // The first byte of the word has seven more behind it, so it uses t[7]; the last has none and
    // uses t[0].
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
          t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Compiled for SSE4.2 whatever the build targets, so it may run only after has_hw() returned true.
__attribute__((target("sse4.2"))) uint32_t extend_hw(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Three independent lanes hide the instruction's latency. The register is linear in its
// start value and the data, so lanes computed from 0 are joined by shifting the register
// over a lane of zero bytes: crc(A B) = shift(crc(A)) ^ crc_from_0(B).
constexpr size_t kLane = 4096;

struct LaneShift {
  std::array<std::array<uint32_t, 256>, 4> t{};
  uint32_t operator()(uint32_t x) const {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
  }
};

__attribute__((target("sse4.2"))) LaneShift make_lane_shift() {
  static const std::array<uint8_t, kLane> zeros{};
  std::array<uint32_t, 32> col;
  // Column i is what bit i alone becomes after a lane of zeros; XOR of columns gives any other
  // register value.
  for (int i = 0; i < 32; ++i) col[i] = extend_hw(uint32_t{1} << i, zeros.data(), kLane);
  LaneShift s;
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = 0;
      for (int j = 0; j < 8; ++j) {
        if (b & (1u << j)) v ^= col[8 * k + j];
      }
      s.t[k][b] = v;
    }
  }
  return s;
}

__attribute__((target("sse4.2"))) uint32_t extend_hw3(uint32_t crc, const uint8_t* p, size_t n) {
  static const LaneShift shift = make_lane_shift();
  while (n >= 3 * kLane) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      uint64_t w0, w1, w2;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + kLane + i, 8);
      std::memcpy(&w2, p + 2 * kLane + i, 8);
      c0 = _mm_crc32_u64(c0, w0);
      c1 = _mm_crc32_u64(c1, w1);
      c2 = _mm_crc32_u64(c2, w2);
    }
    // The first lane is followed by two more and is shifted twice, the second once, the third not
    // at all.
    crc = shift(shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1)) ^
          static_cast<uint32_t>(c2);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  return extend_hw(crc, p, n);
}

bool has_hw() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t extend(uint32_t crc, std::span<const uint8_t> data) {
  // The inversion here undoes the one on the returned value, so a finished CRC can be passed back
  // in to continue.
  crc = ~crc;
#if defined(__x86_64__)
  if (has_hw()) return ~extend_hw3(crc, data.data(), data.size());
#endif
  return ~extend_portable(crc, data.data(), data.size());
}

}  // namespace orblib::crc32c
