// Fuzz target: the number compactor, bytes columns, index nodes and whole column stores
// (open, full walk, lookups) on damaged input. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orblib/common/fatal.h"
#include "orblib/serialize/varint.h"
#include "orblib/storage/column.h"
#include "orblib/storage/num_compactor.h"
#include "orblib/task/block_on.h"

namespace {

void walk(std::span<const uint8_t> area, const orblib::ColumnMeta& meta) {
  orblib::MemStorage mem(area);
  if (auto reader = orblib::ColumnReader::open(mem, meta)) {
    for (int i = 0; i < 10'000; ++i) {
      auto item = orblib::block_on(reader->next());
      if (!item || !*item) break;
    }
  }
  for (const char* key : {"", "a", "\xE4\xB8\xAD"}) {
    (void)orblib::block_on(orblib::column_lookup(&mem, meta, key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  using orblib::CompressMethod;
  const uint8_t pick = data[0];
  const auto method = static_cast<CompressMethod>(data[1] % 6);
  const std::span<const uint8_t> in(data + 2, size - 2);
  const uint64_t count = in.empty() ? 0 : in[0] % 200;

  switch (pick % 5) {
    case 0: {
      std::vector<uint32_t> out;
      if (auto n = orblib::num_compactor::decode_u32(count, in, out)) {
        ORB_ASSERT(*n <= in.size() && out.size() == count, "decode past its input");
      }
      if (auto s = orblib::num_compactor::decode_sorted_u32(count, in)) {
        ORB_ASSERT(s->len <= in.size(), "sorted decode past its input");
      }
      break;
    }
    case 1: {
      auto col = orblib::Column::load_sorted_bytes(count, method, CompressMethod::Plain, in);
      if (col) {
        ORB_ASSERT(col->len <= in.size(), "bytes column past its input");
        for (size_t i = 0; i < col->list.size(); ++i) col->list.seek(i);
      }
      break;
    }
    case 2: {
      if (auto node = orblib::ColumnIndexVal::decode(method, CompressMethod::Plain, in)) {
        (void)node->node.search({}, {});
        while (node->node.child_step()) {
        }
      }
      break;
    }
    case 3: {
      // Metadata from the input's first varints, so that the walk sees damaged areas
      // behind a plausible index: index_start, a level count (at most 4), the lengths.
      orblib::ColumnMeta meta;
      meta.cmp = {{method, 0}, {static_cast<CompressMethod>(pick / 5 % 6), 0}};
      size_t p = 0;
      const auto next = [&]() -> uint64_t {
        auto v = orblib::varint::read_u64(in.subspan(p));
        if (!v) return 0;
        p += v->len;
        return v->value;
      };
      meta.index_start = next();
      for (uint64_t k = next() % 5; k > 0; --k)
        meta.index_lens.push_back(static_cast<uint32_t>(next()));
      walk(in.subspan(p), meta);
      break;
    }
    default: {
      auto store = orblib::ColumnStore::open(in);
      if (store) walk(store->area, store->meta);
      break;
    }
  }
  return 0;
}
