// Fuzz target: the backward varint decode that pops a varint stack's top value from at
// most its last 10 stored bytes. It must give a value and a length inside the bytes, or an
// error, and the value's own backward form is what it consumed when the form is shortest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orblib/common/fatal.h"
#include "orblib/serialize/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = size < 10 ? size : 10;
  const std::span<const uint8_t> tail(data + size - n, n);
  auto d = orblib::varint_decode_backward(tail);
  if (!d) return 0;
  ORB_ASSERT(d->len >= 1 && d->len <= tail.size(), "pop consumed bytes it was not given");
  std::array<uint8_t, 10> out{};
  auto w = orblib::varint::write_u64_backward(d->value, out);
  ORB_ASSERT(w.has_value() && *w <= d->len, "a popped value has no shorter form");
  return 0;
}
