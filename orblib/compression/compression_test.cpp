// Compression by method code: round trips, the stored forms, damage, and interoperability
// with the reference command-line tools and zlib.
#include "orblib/compression/compression.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "orblib/compression/crc32c.h"

namespace {

namespace fs = std::filesystem;
namespace compression = orblib::compression;
using orblib::CompressMethod;
using Bytes = std::vector<uint8_t>;

// Covers codes 0 to 5, Plain included, for the round trips. The shorter kCodecs list below serves
// the damage test: Plain hands its bytes back unchanged, so a cut block would simply expand to
// fewer bytes and not fail.
constexpr CompressMethod kAll[] = {CompressMethod::Plain,    CompressMethod::Deflate,
                                   CompressMethod::Lz4Frame, CompressMethod::SnappyFrame,
                                   CompressMethod::Lz4Block, CompressMethod::Zstd};
constexpr CompressMethod kCodecs[] = {CompressMethod::Deflate, CompressMethod::Lz4Frame,
                                      CompressMethod::SnappyFrame, CompressMethod::Lz4Block,
                                      CompressMethod::Zstd};

// The fixed seed makes the result repeatable, and a shorter text is a prefix of a longer one.
// Whole words are appended until at least n bytes exist, then the last word is cut to size. Eight
// repeating words keep the data highly compressible.
Bytes text_bytes(size_t n) {
  static const std::string_view words[] = {"launcher ", "window ", "search ", "pinyin ",
                                           "folder ",   "task ",   "icon\n",  "database "};
  std::mt19937 rng(1);
  Bytes b;
  while (b.size() < n) {
    auto w = words[rng() % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Keeps the low eight bits of each generator value, which leaves the codecs almost nothing to
// shorten.
Bytes random_bytes(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Shares its name with the library call but returns the stored block. EXPECT_TRUE does not stop
// the test, so after a failed call the caller gets whatever the buffer then holds.
Bytes compress(CompressMethod m, const Bytes& raw, uint8_t level = 3) {
  Bytes out{0xAA};  // replaced, not appended to
  EXPECT_TRUE(compression::compress(m, level, raw, out)) << static_cast<int>(m);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own,
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "orb-compression-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Runs on an early return from an ASSERT or GTEST_SKIP too, so the directory goes away whichever
  // way a test ends.
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const Bytes& b) {
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before an outside tool opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
bool have_tool(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}
// Returns the status of std::system as it is; callers only compare it with 0, which means the
// command ran and succeeded.
int run(const std::string& cmd) {
  return std::system((cmd + " 2>/dev/null").c_str());
}

TEST(Compression, RoundTripsEveryMethod) {
  // Empty, one byte, compressible, incompressible and constant input. The 70,000 random bytes pass
  // the 65,536-byte Snappy chunk limit, so they need a second chunk of 4,464 bytes; the zeros fill
  // exactly 16 chunks.
  const Bytes inputs[] = {{}, {42}, text_bytes(200'000), random_bytes(70'000), Bytes(1 << 20, 0)};
  for (auto m : kAll) {
    for (const auto& in : inputs) {
      const Bytes stored = compress(m, in);
      Bytes out{1, 2, 3};  // decompress appends
      ASSERT_TRUE(compression::decompress(m, stored, out))
          << static_cast<int>(m) << " size " << in.size();
      ASSERT_EQ(out.size(), in.size() + 3);
      EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 3));
      EXPECT_EQ(out[0], 1);
    }
  }
  EXPECT_EQ(compress(CompressMethod::Plain, {5, 6}), (Bytes{5, 6}));
}

TEST(Compression, JobKeepsRunningTotals) {
  const orblib::CompressSettings settings{CompressMethod::Zstd, 3, 8192};
  Bytes out;
  // Starting at 10 and 20 instead of 0 tells adding to the totals apart from overwriting them. The
  // output vector is shared by both jobs, and since each call replaces its contents, out.size() is
  // the size of one block.
  uint64_t compressed = 10, raw = 20;
  uint64_t sizes = 0;
  for (size_t n : {1000, 3000}) {
    const Bytes in = text_bytes(n);
    orblib::CompressJob job{settings, in, out, compressed, raw};
    ASSERT_TRUE(compression::compress(job));
    // Neither input needs this much room by itself: the bound is blk_cap + 1, so it checks that
    // the reservation follows the settings and not the block at hand.
    EXPECT_GE(out.capacity(), 8193u);
    sizes += out.size();
  }
  EXPECT_EQ(raw, 20u + 4000u);
  EXPECT_EQ(compressed, 10u + sizes);
}

TEST(Compression, Lz4BlockForm) {
  // The first zero is the length, the second an LZ4 token with no literals and no match. Even
  // empty input therefore has a block after its length.
  EXPECT_EQ(compress(CompressMethod::Lz4Block, {}), (Bytes{0x00, 0x00}));
  Bytes out;
  ASSERT_TRUE(compression::decompress(CompressMethod::Lz4Block, Bytes{0x00, 0x00}, out));
  EXPECT_TRUE(out.empty());

  const Bytes in = text_bytes(300);
  const Bytes stored = compress(CompressMethod::Lz4Block, in);
  // 300 is 2 * 128 + 44. The low seven bits, 0x2C, gain the continuation bit and become 0xAC; the
  // remaining 2 is the second byte.
  EXPECT_EQ(stored[0], 0xAC);  // 300 as a varint
  EXPECT_EQ(stored[1], 0x02);

  struct Case {
    const char* why;
    Bytes stored;
  };
  Bytes longer_declared = stored;
  longer_declared[0] = 0xAD;  // 301: the block decodes to one byte fewer
  // These five bytes are the varint of 4,294,967,295. The real block follows, taken from offset 2
  // to leave its own two-byte length behind. LZ4 expands a byte to at most about 255, so so short
  // a block can never reach that size.
  Bytes huge_declared{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  huge_declared.insert(huge_declared.end(), stored.begin() + 2, stored.end());
  const Case cases[] = {
      {"truncated varint", {0x80}},
      {"no block after the length", {0x05}},
      {"block shorter than declared", longer_declared},
      {"declared length past what the block can expand to", huge_declared},
      {"cut block", Bytes(stored.begin(), stored.end() - 3)},
  };
  for (const auto& c : cases) {
    // The 9 stands for earlier output. After a failure the vector must hold exactly that byte,
    // which is stricter than the general promise of decompress, where partly appended data may
    // stay.
    Bytes o{9};
    EXPECT_FALSE(compression::decompress(CompressMethod::Lz4Block, c.stored, o)) << c.why;
    EXPECT_EQ(o, Bytes{9}) << c.why;  // nothing invented
  }
}

TEST(Compression, TruncatedAndDamagedStreamsFail) {
  const Bytes in = text_bytes(100'000);
  for (auto m : kCodecs) {
    const Bytes stored = compress(m, in);
    // For Snappy a cut must fall inside a chunk, because a stream that ends on a chunk boundary is
    // complete to its decoder. The first chunk covers 65,536 of the 100,000 bytes, so the middle
    // of the stream lies within it, and a cut at 5 splits the identifier.
    for (size_t cut : {size_t{0}, size_t{5}, stored.size() / 2 + 1, stored.size() - 1}) {
      Bytes out;
      EXPECT_FALSE(compression::decompress(m, std::span(stored).first(cut), out))
          << static_cast<int>(m) << " cut at " << cut;
    }
    Bytes trailing = stored;
    trailing.push_back(0x00);
    Bytes out;
    // For Deflate, Lz4Frame and Zstd the stream marks its own end, so this checks that the decoder
    // also insists on having used up the whole input.
    if (m != CompressMethod::SnappyFrame && m != CompressMethod::Lz4Block) {
      EXPECT_FALSE(compression::decompress(m, trailing, out)) << static_cast<int>(m);
    }
  }
  // The checksummed formats notice a changed byte.
  for (auto m : {CompressMethod::Lz4Frame, CompressMethod::SnappyFrame}) {
    Bytes stored = compress(m, in);
    // One flipped bit leaves the length alone. Either the block decoder or the checksum may
    // object; the test accepts both.
    stored[stored.size() / 2] ^= 0x01;
    Bytes out;
    EXPECT_FALSE(compression::decompress(m, stored, out)) << static_cast<int>(m);
  }
}

TEST(Compression, DeflateIsRawAndMatchesZlib) {
  const Bytes in = text_bytes(50'000);
  for (uint8_t level : {0, 1, 6, 9, 10, 200}) {
    const Bytes stored = compress(CompressMethod::Deflate, in, level);
    // zlib with windowBits -15 (raw) accepts it, with its header check it refuses.
    for (int bits : {-15, 15}) {
      z_stream zs{};
      ASSERT_EQ(inflateInit2(&zs, bits), Z_OK);
      // A single Z_FINISH call has to complete, so the whole text must fit. The 16 spare bytes let
      // an overlong result show up in total_out.
      Bytes out(in.size() + 16);
      // zlib declares next_in without const by default, though inflate only reads through it.
      zs.next_in = const_cast<Bytef*>(stored.data());
      zs.avail_in = static_cast<uInt>(stored.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_FINISH);
      const size_t produced = zs.total_out;
      inflateEnd(&zs);
      if (bits < 0) {
        ASSERT_EQ(rc, Z_STREAM_END) << int{level};
        out.resize(produced);
        EXPECT_EQ(out, in);
      } else {
        // With positive window bits inflate expects a two-byte zlib header first, so a wrapper
        // around our stream would make this call succeed and the check fail.
        EXPECT_NE(rc, Z_STREAM_END);
      }
    }
  }
  // zlib's own raw stream reads back.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_FILTERED), Z_OK);
  // Asked after deflateInit2, the bound takes the chosen window and memory level into account, and
  // it is large enough for one Z_FINISH call to end the stream.
  Bytes theirs(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = theirs.data();
  zs.avail_out = static_cast<uInt>(theirs.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  theirs.resize(zs.total_out);
  deflateEnd(&zs);
  Bytes out;
  ASSERT_TRUE(compression::decompress(CompressMethod::Deflate, theirs, out));
  EXPECT_EQ(out, in);
  // Level 0 only stores: the output is larger than the input.
  EXPECT_GT(compress(CompressMethod::Deflate, in, 0).size(), in.size());
}

TEST(Compression, ZstdLevelIsCappedAtTheLibraryMaximum) {
  const Bytes in = text_bytes(20'000);
  EXPECT_EQ(compress(CompressMethod::Zstd, in, 255), compress(CompressMethod::Zstd, in, 22));
  // Without this, the equality above would also hold if the level were ignored altogether.
  EXPECT_NE(compress(CompressMethod::Zstd, in, 1), compress(CompressMethod::Zstd, in, 22));
}

TEST(Compression, SnappyFraming) {
  // Type 0xFF, the length 6 in three little-endian bytes, then six bytes of name: 10 bytes in all,
  // which is why the first data chunk is read from offset 10 below.
  const Bytes id{0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
  EXPECT_EQ(compress(CompressMethod::SnappyFrame, {}), id);
  // Incompressible data is stored: type 1, length 4 + n, masked CRC-32C, the bytes.
  const Bytes rnd = random_bytes(100);
  const Bytes stored = compress(CompressMethod::SnappyFrame, rnd);
  ASSERT_EQ(stored.size(), id.size() + 8 + 100);
  EXPECT_EQ(stored[10], 0x01);
  // The chunk length counts the 4 checksum bytes and the 100 data bytes but not the type and
  // length fields. Offsets 14 and 17 are the lowest and highest byte of the checksum.
  EXPECT_EQ(stored[11], 104);
  const uint32_t crc = orblib::crc32c::mask(orblib::crc32c::value(rnd));
  EXPECT_EQ(stored[14], static_cast<uint8_t>(crc));
  EXPECT_EQ(stored[17], static_cast<uint8_t>(crc >> 24));
  // Text of 3 chunks: a compressed chunk each.
  const Bytes text = compress(CompressMethod::SnappyFrame, text_bytes(3 * 65536));
  // Type 0 means the compressed form was kept, so 65,536 bytes of text shrank below 57,344, seven
  // eighths of the chunk.
  EXPECT_EQ(text[10], 0x00);

  const Bytes padded = [&] {
    Bytes b = id;
    b.insert(b.end(), {0xFE, 0x02, 0x00, 0x00, 0, 0});  // padding is skipped
    b.insert(b.end(), stored.begin() + 10, stored.end());
    return b;
  }();
  Bytes out;
  ASSERT_TRUE(compression::decompress(CompressMethod::SnappyFrame, padded, out));
  EXPECT_EQ(out, rnd);

  // Type 0x02 with no body lies in the range a decoder may not skip. The other two cases lack the
  // identifier: one starts directly with a valid data chunk, the other is empty.
  Bytes reserved = id;
  reserved.insert(reserved.end(), {0x02, 0x00, 0x00, 0x00});
  Bytes no_id(stored.begin() + 10, stored.end());
  for (const Bytes& bad : {reserved, no_id, Bytes{}}) {
    Bytes o;
    EXPECT_FALSE(compression::decompress(CompressMethod::SnappyFrame, bad, o));
  }
}

TEST(Crc32c, KnownValues) {
  // The check value of CRC-32C and the format's example of 32 zero bytes.
  const std::string_view digits = "123456789";
  EXPECT_EQ(orblib::crc32c::value(std::span(reinterpret_cast<const uint8_t*>(digits.data()), 9)),
            0xE3069283u);
  EXPECT_EQ(orblib::crc32c::value(Bytes(32, 0)), 0x8A9136AAu);
  EXPECT_EQ(orblib::crc32c::unmask(orblib::crc32c::mask(0x12345678)), 0x12345678u);
  // Long inputs take the multi-lane path; splitting anywhere gives the same CRC.
  const Bytes r = random_bytes(40'000);
  const uint32_t whole = orblib::crc32c::value(r);
  // 12,288 is three lanes of 4,096 bytes, the shortest input for the multi-lane path, and 12,289
  // adds a one-byte tail. 0 and 39,999 leave an empty first part and a single last byte.
  for (size_t cut : {0, 1, 500, 12'288, 12'289, 39'999}) {
    EXPECT_EQ(orblib::crc32c::extend(orblib::crc32c::value(std::span(r).first(cut)),
                                     std::span(r).subspan(cut)),
              whole)
        << cut;
  }
  uint32_t bytewise = 0;
  // Single bytes never enter an eight-byte step or a lane, so this checks the wide paths against
  // the plain byte step.
  for (uint8_t b : r) bytewise = orblib::crc32c::extend(bytewise, std::span(&b, 1));
  EXPECT_EQ(bytewise, whole);
}

// ---- interoperability with the reference tools --------------------------------------------

struct Tool {
  CompressMethod method;
  const char* probe;
  const char* decode;  // {in} {out}
  const char* encode;
};
// The -f flags matter: each round writes the same file names in one directory, so the second tool
// has to overwrite the files of the first.
constexpr Tool kTools[] = {
    {CompressMethod::Lz4Frame, "lz4", "lz4 -d -q -f {} {}", "lz4 -q -f {} {}"},
    {CompressMethod::Zstd, "zstd", "zstd -d -q -f {} -o {}", "zstd -q -f {} -o {}"},
};

TEST(CompressionInterop, ReferenceToolsReadOursAndWeReadTheirs) {
  TempDir dir;
  const Bytes in = text_bytes(300'000);
  for (const auto& t : kTools) {
    if (!have_tool(t.probe)) {
      GTEST_SKIP() << t.probe << " is not installed";
    }
    write_file(dir / "ours", compress(t.method, in, 1));
    // The command comes from the table at run time, so fmt::runtime is needed to pass it where fmt
    // otherwise checks the format string at compile time.
    ASSERT_EQ(run(fmt::format(fmt::runtime(t.decode), (dir / "ours").string(),
                              (dir / "ours.out").string())),
              0)
        << t.probe;
    EXPECT_EQ(read_file(dir / "ours.out"), in) << t.probe;

    write_file(dir / "raw", in);
    ASSERT_EQ(
        run(fmt::format(fmt::runtime(t.encode), (dir / "raw").string(), (dir / "theirs").string())),
        0)
        << t.probe;
    Bytes out;
    // The tool chose its own frame settings here, so the decoder must follow what the frame header
    // says instead of assuming the form we write.
    ASSERT_TRUE(compression::decompress(t.method, read_file(dir / "theirs"), out)) << t.probe;
    EXPECT_EQ(out, in) << t.probe;
  }
}

// Python's Snappy stream codec, with a plain CRC-32C of its own when the module's C checksum
// is broken (as in some builds, which fail with a SystemError).
constexpr std::string_view kPySnappy = R"(import sys, snappy.snappy as s
def crc(data, t=[]):
    if not t:
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
            t.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = t[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF
try:
    s._crc32c(b"x")
except SystemError:
    s._crc32c = crc
mode, src, dst = sys.argv[1:]
data = open(src, "rb").read()
if mode == "d":
    out = s.StreamDecompressor().decompress(data)
else:
    out = s.StreamCompressor().add_chunk(data)
open(dst, "wb").write(out)
)";

TEST(CompressionInterop, PythonSnappyStreamReadsOursAndWeReadItsStream) {
  if (run("/usr/bin/python3 -c 'import snappy.snappy'") != 0) {
    GTEST_SKIP() << "python3-snappy is not installed";
  }
  TempDir dir;
  write_file(dir / "codec.py", Bytes(kPySnappy.begin(), kPySnappy.end()));
  // The mode d expands src into dst and any other value compresses. Both names are taken relative
  // to the temporary directory.
  const auto py = [&](const char* mode, const char* src, const char* dst) {
    return run(fmt::format("/usr/bin/python3 {} {} {} {}", (dir / "codec.py").string(), mode,
                           (dir / src).string(), (dir / dst).string()));
  };
  // Three chunks: two of 65,536 bytes and one of 18,928.
  const Bytes in = text_bytes(150'000);
  write_file(dir / "ours", compress(CompressMethod::SnappyFrame, in));
  ASSERT_EQ(py("d", "ours", "ours.out"), 0);
  EXPECT_EQ(read_file(dir / "ours.out"), in);

  write_file(dir / "raw", in);
  ASSERT_EQ(py("c", "raw", "theirs"), 0);
  Bytes out;
  ASSERT_TRUE(compression::decompress(CompressMethod::SnappyFrame, read_file(dir / "theirs"), out));
  EXPECT_EQ(out, in);
}

TEST(CompressMethodField, UnknownCodeIsRefused) {
  // 5 is the last valid code and 6 the first refused one. The message carries the short name of
  // the enum, not its qualified name.
  EXPECT_EQ(orblib::cs::deserialize_from<CompressMethod>(Bytes{5}).value(), CompressMethod::Zstd);
  EXPECT_EQ(orblib::cs::deserialize_from<CompressMethod>(Bytes{6}).error().to_string(),
            "TryFromPrimitive err: No discriminant in enum `CompressMethod` matches the value `6`");
}

}  // namespace
