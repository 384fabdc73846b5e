// B-tree node chunks: encode and decode of full compact chunks (1024 and 4096 bytes, set and
// pair leaves), in ns per entry, beside the limit: a loop that reads as many big-endian
// integers of the same widths from one buffer, summing them (byte by byte, and with one
// 8-byte load per integer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/tree_data.h"

namespace {

using namespace orbdb;

template <class S>
struct Fixture {
  DBBtreeDataInfo data;
  std::vector<BTreeEntry<S>> entries;
  BTreeNodeInfo<S> info;
  std::vector<uint8_t> chunk;

  explicit Fixture(uint32_t chunk_size) {
    data.chunk_size = chunk_size;
    data.compact = true;
    data.value_size = S::kValueSize;
    data.height = 2;
    // Keys 2 bytes apart in range, values 2 bytes wide: what a node of a filled map holds.
    auto fill = [&](size_t n) {
      entries.clear();
      for (size_t i = 0; i < n; ++i) {
        BTreeEntry<S> e;
        e.key = 1'000'000 + i * 13;
        if constexpr (S::kPair) {
          e.link = BTreeEntry<S>::Link::leaf(5'000 + (i * 7919) % 60'000);
        } else {
          e.link = BTreeEntry<S>::Link::leaf({});
        }
        entries.push_back(e);
      }
      info = BTreeNodeInfo<S>::from_entries(entries, data, true);
    };
    // Keys stay under 2^16 apart, so the widths (and the capacity) settle at once.
    fill(16);
    for (int i = 0; i < 8 && info.capacity(chunk_size).first != entries.size(); ++i) {
      fill(static_cast<size_t>(info.capacity(chunk_size).first));
    }
    chunk = BTreeNode<S>::encode(data, info, entries).value();
  }
};

template <class S>
void BM_Encode(benchmark::State& state) {
  Fixture<S> f(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> out(f.data.chunk_size);
  for (auto _ : state) {
    auto r = BTreeNode<S>::encode_into(f.data, f.info, f.entries, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_entry"] = benchmark::Counter(
      static_cast<double>(f.entries.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["entries"] = static_cast<double>(f.entries.size());
}

template <class S>
void BM_Decode(benchmark::State& state) {
  Fixture<S> f(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto node = BTreeNode<S>::decode(f.chunk, f.data);
    benchmark::DoNotOptimize(node);
  }
  state.counters["ns_per_entry"] = benchmark::Counter(
      static_cast<double>(f.entries.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The limit: the same count of big-endian integers of the node's widths, read and summed.
template <class S, bool kWide>
void BM_ReadLimit(benchmark::State& state) {
  Fixture<S> f(static_cast<uint32_t>(state.range(0)));
  const uint32_t kw = f.info.key_width, vw = f.info.vwidth();
  const size_t h = static_cast<size_t>(f.info.header_size());
  std::vector<uint8_t> buf = f.chunk;
  buf.resize(buf.size() + 8);
  const size_t n = f.entries.size();
  auto read = [](const uint8_t* p, uint32_t w) -> uint64_t {
    if constexpr (kWide) {
      if (w == 0) return 0;
      uint64_t raw;
      std::memcpy(&raw, p, 8);
      return __builtin_bswap64(raw) >> (64 - 8 * w);
    } else {
      uint64_t v = 0;
      for (uint32_t i = 0; i < w; ++i) v = (v << 8) | p[i];
      return v;
    }
  };
  for (auto _ : state) {
    const uint8_t* p = buf.data() + h;
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += read(p, kw);
      sum += read(p + kw, vw);
      p += kw + vw;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_entry"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_Encode<SetShape>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Decode<SetShape>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ReadLimit<SetShape, false>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ReadLimit<SetShape, true>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Encode<PairShape>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Decode<PairShape>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ReadLimit<PairShape, false>)->Arg(1024)->Arg(4096);
BENCHMARK(BM_ReadLimit<PairShape, true>)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
