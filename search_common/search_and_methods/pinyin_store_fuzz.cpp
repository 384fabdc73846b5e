// Fuzz target: opening a pinyin store from damaged bytes, and lookups in whatever opens.
// Whatever opens must hold only single-character keys and well-formed syllables.
// fuzz-seed: search_common/data/pinyin_store.bin
#include <cstddef>
#include <cstdint>
#include <span>

#include "orblib/common/fatal.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto provider = search_common::ColumnProvider::open(std::span(data, size));
  if (!provider) return 0;
  const auto& table = provider->table();
  size_t items = 0;
  for (const char32_t c : table.keys()) {
    const auto syllables = table.syllables(c);
    ORB_ASSERT(!syllables.empty(), "a key without syllables");
    for (const auto s : syllables) {
      ORB_ASSERT(search_common::is_pinyin_syllable(s), "a stored syllable of the wrong form");
    }
    items += syllables.size();
  }
  ORB_ASSERT(items == table.item_count(), "items lost");
  return 0;
}
