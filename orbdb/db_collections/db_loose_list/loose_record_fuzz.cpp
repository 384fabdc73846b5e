// Fuzz target: a loose list's stored meta records. The first byte picks the 17-byte record
// or the 47-byte one of a bytes list's data list; the rest must decode or give an error,
// and a decoded record writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orbdb/db_collections/db_loose_list/loose_list_meta.h"
#include "orblib/common/fatal.h"

namespace {
template <class M>
void round_trip(std::span<const uint8_t> in) {
  auto r = M::from_bytes(in);
  if (!r) return;
  const auto out = orblib::cs::to_bytes(*r);
  // A float's bytes come back as they were (no arithmetic touches them).
  ORB_ASSERT(std::memcmp(out.data(), in.data(), out.size()) == 0, "record changed on a round trip");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    round_trip<orbdb::loose_list::BLMInfo>(rest);
  } else {
    round_trip<orbdb::loose_list::MInfo<>>(rest);
  }
  return 0;
}
