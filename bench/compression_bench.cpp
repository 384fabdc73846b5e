// Throughput of every compression method on 1 MiB of text and of random bytes, each next to a
// direct call of the same library on the same buffer (names end in /ours and /direct), and
// the cost of one varint. Both sides write into a reused std::vector, so both pay for its
// growth; the direct side sizes it to the library's bound (or, when expanding, to the known
// output length). The direct Snappy call is the raw codec over the same 64 KiB chunks: the
// framing's CRC-32C is work it does not do.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include "orblib/compression/compression.h"
#include "orblib/serialize/varint.h"

namespace {

using orblib::CompressMethod;
using Bytes = std::vector<uint8_t>;
namespace compression = orblib::compression;

constexpr size_t kSize = 1 << 20;
constexpr uint8_t kDeflateLevel = 6;
constexpr uint8_t kLz4Level = 0;
constexpr uint8_t kZstdLevel = 3;

const Bytes& input(bool text) {
  static const Bytes kText = [] {
    static const std::string_view words[] = {
        "launcher ", "window ",   "switch ", "search ", "pinyin ", "folder ", "task ",
        "icon\n",    "database ", "column ", "value ",  "the ",    "of ",     "and "};
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < kSize) {
      auto w = words[rng() % std::size(words)];
      b.insert(b.end(), w.begin(), w.end());
      if (rng() % 5 == 0) {
        const auto n = std::to_string(rng() % 100000);
        b.insert(b.end(), n.begin(), n.end());
      }
    }
    b.resize(kSize);
    return b;
  }();
  static const Bytes kRandom = [] {
    std::mt19937_64 rng(9);
    Bytes b(kSize);
    for (size_t i = 0; i < kSize; i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return text ? kText : kRandom;
}

uint8_t level_of(CompressMethod m) {
  switch (m) {
    case CompressMethod::Deflate:
      return kDeflateLevel;
    case CompressMethod::Lz4Frame:
      return kLz4Level;
    case CompressMethod::Zstd:
      return kZstdLevel;
    default:
      return 0;
  }
}

LZ4F_preferences_t lz4f_prefs() {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.compressionLevel = kLz4Level;
  return p;
}

// ---- direct library calls, into buffers sized once -------------------------------------

size_t bound(CompressMethod m, const Bytes& in) {
  switch (m) {
    case CompressMethod::Plain:
      return in.size();
    case CompressMethod::Deflate:
      return compressBound(in.size());
    case CompressMethod::Lz4Frame: {
      const auto prefs = lz4f_prefs();
      return LZ4F_compressFrameBound(in.size(), &prefs);
    }
    case CompressMethod::SnappyFrame:
      return (in.size() / 65536 + 1) * snappy::MaxCompressedLength(65536);
    case CompressMethod::Lz4Block:
      return static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size())));
    case CompressMethod::Zstd:
      return ZSTD_compressBound(in.size());
  }
  return 0;
}

size_t direct_compress_into(CompressMethod m, const Bytes& in, Bytes& dst) {
  switch (m) {
    case CompressMethod::Plain:
      std::memcpy(dst.data(), in.data(), in.size());
      return in.size();
    case CompressMethod::Deflate: {
      z_stream zs{};
      deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = const_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = dst.data();
      zs.avail_out = static_cast<uInt>(dst.size());
      deflate(&zs, Z_FINISH);
      deflateEnd(&zs);
      return zs.total_out;
    }
    case CompressMethod::Lz4Frame: {
      const auto prefs = lz4f_prefs();
      return LZ4F_compressFrame(dst.data(), dst.size(), in.data(), in.size(), &prefs);
    }
    case CompressMethod::SnappyFrame: {
      size_t at = 0;
      for (size_t off = 0; off < in.size(); off += 65536) {
        size_t n = 0;
        snappy::RawCompress(reinterpret_cast<const char*>(in.data() + off),
                            std::min<size_t>(65536, in.size() - off),
                            reinterpret_cast<char*>(dst.data() + at), &n);
        at += n;
      }
      return at;
    }
    case CompressMethod::Lz4Block:
      return static_cast<size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(dst.data()),
          static_cast<int>(in.size()), static_cast<int>(dst.size())));
    case CompressMethod::Zstd:
      return ZSTD_compress(dst.data(), dst.size(), in.data(), in.size(), kZstdLevel);
  }
  return 0;
}

size_t direct_compress(CompressMethod m, const Bytes& in, Bytes& dst) {
  dst.clear();
  dst.resize(bound(m, in));
  const size_t n = direct_compress_into(m, in, dst);
  dst.resize(n);
  return n;
}

// What the direct decompressor reads: the library's own output for the same input.
struct DirectStored {
  Bytes bytes;
  std::vector<size_t> chunks;  // Snappy: compressed length of each 64 KiB chunk
};

DirectStored direct_stored(CompressMethod m, const Bytes& in) {
  DirectStored s;
  s.bytes.resize(2 * in.size() + 65536);
  if (m == CompressMethod::SnappyFrame) {
    size_t at = 0;
    for (size_t off = 0; off < in.size(); off += 65536) {
      size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(in.data() + off),
                          std::min<size_t>(65536, in.size() - off),
                          reinterpret_cast<char*>(s.bytes.data() + at), &n);
      s.chunks.push_back(n);
      at += n;
    }
    s.bytes.resize(at);
    return s;
  }
  direct_compress(m, in, s.bytes);
  return s;
}

size_t direct_decompress(CompressMethod m, const DirectStored& s, size_t raw_len, Bytes& dst) {
  dst.clear();
  dst.resize(raw_len);
  const Bytes& src = s.bytes;
  switch (m) {
    case CompressMethod::Plain:
      std::memcpy(dst.data(), src.data(), src.size());
      return src.size();
    case CompressMethod::Deflate: {
      z_stream zs{};
      inflateInit2(&zs, -15);
      zs.next_in = const_cast<Bytef*>(src.data());
      zs.avail_in = static_cast<uInt>(src.size());
      zs.next_out = dst.data();
      zs.avail_out = static_cast<uInt>(dst.size());
      inflate(&zs, Z_FINISH);
      inflateEnd(&zs);
      return zs.total_out;
    }
    case CompressMethod::Lz4Frame: {
      LZ4F_dctx* ctx = nullptr;
      LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
      size_t dst_size = dst.size(), src_size = src.size();
      LZ4F_decompress(ctx, dst.data(), &dst_size, src.data(), &src_size, nullptr);
      LZ4F_freeDecompressionContext(ctx);
      return dst_size;
    }
    case CompressMethod::SnappyFrame: {
      size_t in_at = 0, out_at = 0;
      for (size_t n : s.chunks) {
        size_t len = 0;
        const auto* p = reinterpret_cast<const char*>(src.data() + in_at);
        snappy::GetUncompressedLength(p, n, &len);
        snappy::RawUncompress(p, n, reinterpret_cast<char*>(dst.data() + out_at));
        in_at += n;
        out_at += len;
      }
      return out_at;
    }
    case CompressMethod::Lz4Block:
      return static_cast<size_t>(LZ4_decompress_safe(
          reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
          static_cast<int>(src.size()), static_cast<int>(dst.size())));
    case CompressMethod::Zstd:
      return ZSTD_decompress(dst.data(), dst.size(), src.data(), src.size());
  }
  return 0;
}

// ---- benchmarks --------------------------------------------------------------------------

void BM_Compress(benchmark::State& state, CompressMethod m, bool text, bool ours) {
  const Bytes& in = input(text);
  Bytes out;
  Bytes dst;
  size_t n = 0;
  for (auto _ : state) {
    if (ours) {
      if (!compression::compress(m, level_of(m), in, out)) state.SkipWithError("compress failed");
      n = out.size();
    } else {
      n = direct_compress(m, in, dst);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
}

void BM_Decompress(benchmark::State& state, CompressMethod m, bool text, bool ours) {
  const Bytes& in = input(text);
  Bytes stored;
  (void)compression::compress(m, level_of(m), in, stored);
  const DirectStored direct = direct_stored(m, in);
  Bytes out;
  Bytes dst;
  for (auto _ : state) {
    size_t n = 0;
    if (ours) {
      out.clear();
      if (!compression::decompress(m, stored, out)) state.SkipWithError("decompress failed");
      n = out.size();
    } else {
      n = direct_decompress(m, direct, in.size(), dst);
    }
    if (n != in.size()) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

const std::pair<CompressMethod, const char*> kMethods[] = {
    {CompressMethod::Plain, "plain"},       {CompressMethod::Deflate, "deflate"},
    {CompressMethod::Lz4Frame, "lz4frame"}, {CompressMethod::SnappyFrame, "snappyframe"},
    {CompressMethod::Lz4Block, "lz4block"}, {CompressMethod::Zstd, "zstd"},
};

const int kRegistered = [] {
  for (const auto& [m, name] : kMethods) {
    for (bool text : {true, false}) {
      for (bool ours : {true, false}) {
        const std::string suffix =
            fmt::format("{}/{}/{}", name, text ? "text" : "random", ours ? "ours" : "direct");
        benchmark::RegisterBenchmark(("BM_Compress/" + suffix).c_str(), BM_Compress, m, text, ours);
        benchmark::RegisterBenchmark(("BM_Decompress/" + suffix).c_str(), BM_Decompress, m, text,
                                     ours);
      }
    }
  }
  return 0;
}();

// Values of every length from 1 to 10 bytes, in a mix.
std::vector<uint64_t> varint_values() {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> v(4096);
  for (auto& x : v) x = rng() >> (rng() % 64);
  return v;
}

void BM_VarintEncode(benchmark::State& state) {
  const auto values = varint_values();
  Bytes buf;
  buf.reserve(values.size() * 10);
  for (auto _ : state) {
    buf.clear();
    for (uint64_t v : values) orblib::varint::append_u64(buf, v);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VarintEncode);

void BM_VarintDecode(benchmark::State& state) {
  const auto values = varint_values();
  Bytes buf;
  for (uint64_t v : values) orblib::varint::append_u64(buf, v);
  for (auto _ : state) {
    size_t pos = 0;
    uint64_t sum = 0;
    while (pos < buf.size()) {
      auto d = orblib::varint::read_u64(std::span(buf).subspan(pos));
      sum += d->value;
      pos += d->len;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VarintDecode);

}  // namespace

BENCHMARK_MAIN();
