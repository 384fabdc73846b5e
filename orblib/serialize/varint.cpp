#include "orblib/serialize/varint.h"

#include <limits>

namespace orblib {

namespace {

CSSerializeErr compact(CompactIntErr::Kind k) {
  return CSSerializeErr::compact_int_error(k);
}

template <class T>
std::expected<size_t, CSSerializeErr> write_uint(T v, std::span<uint8_t> out) {
  for (size_t i = 0;; ++i) {
    if (i >= out.size())
      return std::unexpected(compact(CompactIntErr::Kind::VarintWriteUnexpectedEnd));
    out[i] = static_cast<uint8_t>(v & 0x7F);
    if (v < 0x80) return i + 1;
    out[i] |= 0x80;
    v >>= 7;
  }
}

template <class T, size_t Limit>
std::expected<varint::Decoded<T>, CSSerializeErr> read_uint(std::span<const uint8_t> data) {
  T acc = 0;
  for (size_t i = 0;; ++i) {
    if (i >= data.size())
      return std::unexpected(compact(CompactIntErr::Kind::VarintReadUnexpectedEnd));
    if (i == Limit) return std::unexpected(compact(CompactIntErr::Kind::VarintIllegalData));
    const uint8_t b = data[i];
    const unsigned shift = static_cast<unsigned>(7 * i);
    // Groups shifted past the type's width are lost, as the format allows.
    if (shift < std::numeric_limits<T>::digits)
      acc |= static_cast<T>(static_cast<T>(b & 0x7F) << shift);
    if ((b & 0x80) == 0) return varint::Decoded<T>{acc, i + 1};
  }
}

}  // namespace

namespace varint {

std::expected<size_t, CSSerializeErr> write_u32(uint32_t v, std::span<uint8_t> out) {
  return write_uint(v, out);
}
std::expected<size_t, CSSerializeErr> write_u64(uint64_t v, std::span<uint8_t> out) {
  return write_uint(v, out);
}

std::expected<Decoded<uint32_t>, CSSerializeErr> read_u32(std::span<const uint8_t> data) {
  return read_uint<uint32_t, kMaxLenU32>(data);
}
std::expected<Decoded<uint64_t>, CSSerializeErr> read_u64(std::span<const uint8_t> data) {
  return read_uint<uint64_t, kMaxLenU64>(data);
}

size_t append_u64(std::vector<uint8_t>& buf, uint64_t v) {
  std::array<uint8_t, kMaxLenU64> tmp;
  const size_t n = *write_uint(v, std::span(tmp));  // 10 bytes always suffice
  buf.insert(buf.end(), tmp.begin(), tmp.begin() + n);
  return n;
}

std::expected<size_t, CSSerializeErr> write_u64_backward(uint64_t v, std::span<uint8_t> out) {
  std::array<uint8_t, kMaxLenU64> tmp;
  const size_t n = *write_uint(v, std::span(tmp));
  if (n > out.size())
    return std::unexpected(compact(CompactIntErr::Kind::VarintWriteUnexpectedEnd));
  for (size_t i = 0; i < n; ++i) out[out.size() - 1 - i] = tmp[i];
  return n;
}

}  // namespace varint

std::expected<bool, CompactIntErr> varint_read_step(VarintDecoder& state, uint8_t byte) {
  if (state.finished) return true;
  state.finished = (byte & 0x80) == 0;
  state.value += static_cast<uint64_t>(byte & 0x7F) << ((7 * state.count) % 64);
  if (state.count < std::numeric_limits<uint64_t>::max()) ++state.count;
  if (state.count > varint::kMaxLenU64)
    return std::unexpected(CompactIntErr::Kind::VarintIllegalData);
  return state.finished;
}

std::expected<varint::Decoded<uint64_t>, CompactIntErr> varint_decode_backward(
    std::span<const uint8_t> data) {
  VarintDecoder st;
  for (size_t i = data.size(); i-- > 0;) {
    auto done = varint_read_step(st, data[i]);
    if (!done) return std::unexpected(done.error());
    if (*done) return varint::Decoded<uint64_t>{st.value, static_cast<size_t>(st.count)};
  }
  return std::unexpected(CompactIntErr::Kind::VarintReadUnexpectedEnd);
}

}  // namespace orblib
