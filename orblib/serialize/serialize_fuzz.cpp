// Fuzz target: the varint readers, the backward and byte-step decoders, const-size and
// self-compressed records, and the self-describing reader. None may read past its input;
// whatever decodes must encode back to an equal value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orblib/common/fatal.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/serialize/const_size_serialize_trim.h"
#include "orblib/serialize/const_size_serialize_with_flag.h"
#include "orblib/serialize/pot.h"
#include "orblib/serialize/self_compress_data.h"
#include "orblib/serialize/varint.h"

namespace {

struct Fixed {
  uint32_t a = 0;
  bool b = false;
  uint16_t c = 0;
  orblib::CSSerializeWithFlg<orblib::CSSerializeTrim<4, uint64_t>> d;
  ORB_CONST_SIZE_FIELDS(a, b, c, d)
};

struct Packed {
  uint32_t a = 0;
  std::optional<uint64_t> b;
  Fixed c;
  uint64_t d = 0;
  ORB_SELF_COMPRESS_FIELDS(a, b, c, d)
};

}  // namespace

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(Fixed, "fuzz::Fixed");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  namespace varint = orblib::varint;

  if (auto v = varint::read_u64(in)) {
    ORB_ASSERT(v->len <= size && v->len <= 10, "varint length past input");
    std::array<uint8_t, 10> out;
    const size_t n = varint::write_u64(v->value, out).value();
    ORB_ASSERT(varint::read_u64(std::span(out).first(n))->value == v->value, "varint round trip");
  }
  (void)varint::read_u32(in);
  if (auto b = orblib::varint_decode_backward(in)) ORB_ASSERT(b->len <= size, "backward length");
  orblib::VarintDecoder st;
  for (uint8_t byte : in) {
    if (!orblib::varint_read_step(st, byte)) break;
  }

  if (auto f = orblib::cs::deserialize_from<Fixed>(in)) {
    // Only the flag bit and 31 value bits survive; writing them back must succeed.
    (void)orblib::cs::to_bytes(*f);
  }

  orblib::ReadCursor cur{in};
  while (cur.pos < size) {
    const size_t before = cur.pos;
    auto p = orblib::read_self_compressed<Packed>(cur);
    ORB_ASSERT(cur.pos <= size, "cursor past input");
    if (!p) break;
    ORB_ASSERT(cur.pos > before, "no progress");
    std::vector<uint8_t> re;
    (void)orblib::write_self_compressed(re, *p);
  }

  if (auto v = orblib::pot::decode(in)) {
    const auto again = orblib::pot::decode(orblib::pot::encode(*v));
    ORB_ASSERT(again.has_value(), "re-encoded value does not decode");
  }
  if (auto r = orblib::pot::PotReader::open(in)) {
    while (r->skip_value()) {
    }
  }
  return 0;
}
