#include "orblib/storage/num_compactor.h"

#include <algorithm>
#include <bit>

#include "orblib/serialize/varint.h"

namespace orblib::num_compactor {

namespace {

constexpr std::string_view kWrongData = "Wrong compact u32 data";
constexpr uint8_t kRawBatch = 0xFC;
// Values per batch the encoder writes: 16 units, long enough to amortise the header and
// base, short enough that one outlier widens only a few values.
constexpr size_t kBatchValues = 128;

std::unexpected<NumCompactorErr> wrong_data() {
  return std::unexpected(NumCompactorErr::data(kWrongData));
}

}  // namespace

std::expected<size_t, NumCompactorErr> decode_u32(uint64_t count, std::span<const uint8_t> data,
                                                  std::vector<uint32_t>& out) {
  if (count > kMaxCount) return std::unexpected(NumCompactorErr::data("Num count too large"));
  out.reserve(out.size() + count);
  size_t p = 0;
  uint64_t left = count;
  while (left > 0) {
    if (p >= data.size()) return wrong_data();
    const uint8_t h = data[p++];
    uint64_t units = (h & 3) + 1;
    if ((h & 3) == 3) {
      auto v = varint::read_u32(data.subspan(p));
      if (!v) return std::unexpected(NumCompactorErr::cs(std::move(v).error()));
      p += v->len;
      units = uint64_t{v->value} + 4;
    }
    const uint64_t n = std::min(units * 8, left);
    if (h >= kRawBatch) {
      if ((data.size() - p) / 4 < n) return wrong_data();
      for (uint64_t i = 0; i < n; ++i, p += 4) {
        out.push_back(static_cast<uint32_t>(data[p]) | static_cast<uint32_t>(data[p + 1]) << 8 |
                      static_cast<uint32_t>(data[p + 2]) << 16 |
                      static_cast<uint32_t>(data[p + 3]) << 24);
      }
    } else if (h >= 0x80) {
      return std::unexpected(NumCompactorErr::bit_coding("Unknown num BatchType"));
    } else {
      const unsigned w = h >> 2;
      auto base = varint::read_u32(data.subspan(p));
      if (!base) return std::unexpected(NumCompactorErr::cs(std::move(base).error()));
      p += base->len;
      const uint64_t packed = (n * w + 7) / 8;
      if (data.size() - p < packed) return wrong_data();
      const uint8_t* q = data.data() + p;
      const uint8_t* end = q + packed;
      uint64_t acc = 0;
      unsigned bits = 0;
      const uint32_t mask = w == 0 ? 0 : static_cast<uint32_t>((uint64_t{1} << w) - 1);
      for (uint64_t i = 0; i < n; ++i) {
        while (bits < w) {
          if (end - q >= 4) {
            acc |= uint64_t{static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
                            static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24}
                   << bits;
            q += 4;
            bits += 32;
          } else {
            acc |= uint64_t{*q++} << bits;
            bits += 8;
          }
        }
        out.push_back(base->value + (static_cast<uint32_t>(acc) & mask));
        acc = w == 0 ? acc : acc >> w;
        bits -= w;
      }
      p += packed;
    }
    left -= n;
  }
  return p;
}

StorageResult<SortedList> decode_sorted_u32(uint64_t count, std::span<const uint8_t> data) {
  SortedList r{{}, 0};
  if (count == 0) return r;
  if (count > kMaxCount)
    return std::unexpected(StorageErr::num(NumCompactorErr::data("Num count too large")));
  auto first = varint::read_u32(data);
  if (!first)
    return std::unexpected(StorageErr::num(NumCompactorErr::cs(std::move(first).error())));
  r.values.reserve(count);
  r.values.push_back(first->value);
  auto n = decode_u32(count - 1, data.subspan(first->len), r.values);
  if (!n) return std::unexpected(StorageErr::num(std::move(n).error()));
  for (size_t i = 1; i < r.values.size(); ++i) r.values[i] += r.values[i - 1];
  r.len = first->len + *n;
  return r;
}

void encode_u32(std::span<const uint32_t> values, std::vector<uint8_t>& out) {
  for (size_t off = 0; off < values.size(); off += kBatchValues) {
    const auto batch = values.subspan(off, std::min(kBatchValues, values.size() - off));
    const uint64_t units = (batch.size() + 7) / 8;
    const auto [lo, hi] = std::minmax_element(batch.begin(), batch.end());
    const unsigned w = static_cast<unsigned>(std::bit_width(*hi - *lo));
    const size_t packed_len = varint::len_u64(*lo) + (batch.size() * w + 7) / 8;
    const bool raw = w >= 32 || batch.size() * 4 <= packed_len;
    const uint8_t len_code = units <= 3 ? static_cast<uint8_t>(units - 1) : 3;
    out.push_back(raw ? static_cast<uint8_t>(kRawBatch | len_code)
                      : static_cast<uint8_t>(w << 2 | len_code));
    if (len_code == 3) varint::append_u64(out, units - 4);
    if (raw) {
      for (uint32_t v : batch) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
      continue;
    }
    varint::append_u64(out, *lo);
    uint64_t acc = 0;
    unsigned bits = 0;
    for (uint32_t v : batch) {
      acc |= uint64_t{v - *lo} << bits;
      bits += w;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
  }
}

void encode_sorted_u32(std::span<const uint32_t> values, std::vector<uint8_t>& out) {
  if (values.empty()) return;
  varint::append_u64(out, values[0]);
  std::vector<uint32_t> deltas(values.size() - 1);
  for (size_t i = 1; i < values.size(); ++i) deltas[i - 1] = values[i] - values[i - 1];
  encode_u32(deltas, out);
}

}  // namespace orblib::num_compactor
