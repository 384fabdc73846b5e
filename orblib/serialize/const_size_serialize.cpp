/*
 * Forwards each integer or float to the CSCodec of its type, which refuses a slice of another
 * width with UnexpectedBufEnd and otherwise stores the value in little-endian order.
 */
#include "orblib/serialize/const_size_serialize.h"

namespace orblib::cs {

CSResult<void> write_u8(std::span<uint8_t> out, uint8_t v) {
  return CSCodec<uint8_t>::serialize_to(v, out);
}
CSResult<void> write_u16(std::span<uint8_t> out, uint16_t v) {
  return CSCodec<uint16_t>::serialize_to(v, out);
}
CSResult<void> write_u32(std::span<uint8_t> out, uint32_t v) {
  return CSCodec<uint32_t>::serialize_to(v, out);
}
CSResult<void> write_u64(std::span<uint8_t> out, uint64_t v) {
  return CSCodec<uint64_t>::serialize_to(v, out);
}
CSResult<void> write_f32(std::span<uint8_t> out, float v) {
  return CSCodec<float>::serialize_to(v, out);
}

}  // namespace orblib::cs
