#include "orblib/compression/compression.h"

#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "orblib/common/fatal.h"
#include "orblib/compression/out_buffer.h"
#include "orblib/compression/snappy_frame.h"
#include "orblib/serialize/varint.h"

namespace orblib::compression {

namespace {

using compression_detail::OutBuffer;
using io::IoError;
using io::IoResult;

std::unexpected<IoError> io_fail(IoError::Kind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}
std::unexpected<IoError> damaged(std::string message) {
  return io_fail(IoError::Kind::InvalidData, std::move(message));
}

// zlib counts in 32-bit units; larger inputs are fed in pieces of this size.
constexpr size_t kZlibPiece = size_t{1} << 30;

// ---- Deflate ---------------------------------------------------------------------------

std::string zlib_message(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return std::string("deflate: ") + zs.msg;
  return "deflate: zlib error " + std::to_string(code);
}

IoResult<void> deflate_raw(uint8_t level, std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  z_stream zs{};
  const int zlevel = std::min<int>(level, 9);
  // Raw deflate: negative window bits mean no zlib header or trailer.
  int rc = deflateInit2(&zs, zlevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return io_fail(IoError::Kind::Other, zlib_message(zs, rc));
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  if (level >= 10) {
    // Beyond zlib's level 9: lazy matching over the longest chains it supports.
    rc = deflateTune(&zs, 258, 258, 258, 32768);
    if (rc != Z_OK) return io_fail(IoError::Kind::Other, zlib_message(zs, rc));
  }
  OutBuffer buf(out);
  size_t in_pos = 0;
  for (;;) {
    const size_t piece = std::min(raw.size() - in_pos, kZlibPiece);
    zs.next_in = const_cast<Bytef*>(raw.data() + in_pos);
    zs.avail_in = static_cast<uInt>(piece);
    const bool last = in_pos + piece == raw.size();
    auto space =
        buf.space(std::min<size_t>(deflateBound(&zs, static_cast<uLong>(piece)), kZlibPiece));
    zs.next_out = space.data();
    zs.avail_out = static_cast<uInt>(std::min(space.size(), kZlibPiece));
    const uInt out_before = zs.avail_out;
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    buf.commit(out_before - zs.avail_out);
    in_pos += piece - zs.avail_in;
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return io_fail(IoError::Kind::Other, zlib_message(zs, rc));
  }
}

IoResult<void> inflate_raw(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  z_stream zs{};
  int rc = inflateInit2(&zs, -15);
  if (rc != Z_OK) return io_fail(IoError::Kind::Other, zlib_message(zs, rc));
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  // Inflate straight into the vector, growing it geometrically from a first guess of the
  // stored size: few calls, so zlib copies its window rarely.
  OutBuffer buf(out);
  size_t want = std::max<size_t>(stored.size(), 4096);
  size_t in_pos = 0;
  for (;;) {
    const size_t piece = std::min(stored.size() - in_pos, kZlibPiece);
    zs.next_in = const_cast<Bytef*>(stored.data() + in_pos);
    zs.avail_in = static_cast<uInt>(piece);
    auto space = buf.space(std::min(want, kZlibPiece));
    zs.next_out = space.data();
    zs.avail_out = static_cast<uInt>(std::min(space.size(), kZlibPiece));
    const uInt room = zs.avail_out;
    // Z_FINISH lets zlib skip its window when the stream completes within one call.
    rc = inflate(&zs, Z_FINISH);
    const size_t produced = room - zs.avail_out;
    buf.commit(produced);
    in_pos += piece - zs.avail_in;
    if (rc == Z_STREAM_END) {
      if (in_pos != stored.size()) return damaged("deflate: data after the end of the stream");
      return {};
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && in_pos == stored.size())) {
      // No progress with output room left: the input ran out before the stream's end.
      if (zs.avail_out > 0) return damaged("deflate: unexpected end of stream");
      continue;
    }
    if (rc != Z_OK) return damaged(zlib_message(zs, rc));
    want = std::max<size_t>(buf.used() / 2, 4096);
  }
}

// ---- LZ4 frame -------------------------------------------------------------------------

constexpr size_t kLz4Block = 64 * 1024;

std::string lz4f_message(size_t code) {
  return std::string("lz4 frame: ") + LZ4F_getErrorName(code);
}

LZ4F_preferences_t lz4f_prefs(uint8_t level) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  p.frameInfo.contentSize = 0;
  p.compressionLevel = level;
  return p;
}

IoResult<void> lz4_frame_compress(uint8_t level, std::span<const uint8_t> raw,
                                  std::vector<uint8_t>& out) {
  LZ4F_cctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) {
    return io_fail(IoError::Kind::Other, "lz4 frame: cannot create a compression context");
  }
  std::unique_ptr<LZ4F_cctx, decltype(&LZ4F_freeCompressionContext)> guard(
      ctx, &LZ4F_freeCompressionContext);
  const LZ4F_preferences_t prefs = lz4f_prefs(level);
  // Written in place: the frame bound for the whole input is reserved once.
  OutBuffer buf(out);
  auto space = buf.space(LZ4F_compressFrameBound(raw.size(), &prefs));
  uint8_t* dst = space.data();
  size_t cap = space.size();
  size_t n = LZ4F_compressBegin(ctx, dst, cap, &prefs);
  if (LZ4F_isError(n)) return io_fail(IoError::Kind::Other, lz4f_message(n));
  size_t at = n;
  // One update: the library cuts the input into the frame's 64 KB blocks itself.
  n = LZ4F_compressUpdate(ctx, dst + at, cap - at, raw.data(), raw.size(), nullptr);
  if (LZ4F_isError(n)) return io_fail(IoError::Kind::Other, lz4f_message(n));
  at += n;
  n = LZ4F_compressEnd(ctx, dst + at, cap - at, nullptr);
  if (LZ4F_isError(n)) return io_fail(IoError::Kind::Other, lz4f_message(n));
  buf.commit(at + n);
  return {};
}

IoResult<void> lz4_frame_decompress(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
    return io_fail(IoError::Kind::Other, "lz4 frame: cannot create a decompression context");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(
      ctx, &LZ4F_freeDecompressionContext);
  OutBuffer buf(out);
  size_t in_pos = 0;
  size_t want = std::max<size_t>(stored.size(), kLz4Block);
  size_t hint = 1;  // non-zero until the frame is complete
  while (hint != 0) {
    auto space = buf.space(want);
    size_t dst_size = space.size();
    size_t src_size = stored.size() - in_pos;
    hint =
        LZ4F_decompress(ctx, space.data(), &dst_size, stored.data() + in_pos, &src_size, nullptr);
    if (LZ4F_isError(hint)) return damaged(lz4f_message(hint));
    buf.commit(dst_size);
    in_pos += src_size;
    if (hint != 0 && in_pos == stored.size() && dst_size < space.size()) {
      return damaged("lz4 frame: unexpected end of frame");
    }
  }
  if (in_pos != stored.size()) return damaged("lz4 frame: data after the end of the frame");
  return {};
}

// ---- LZ4 block -------------------------------------------------------------------------

// The most bytes an LZ4 block can expand to: a match's length grows by 255 per byte of
// its length extension, so no block yields more than 255 bytes per byte (plus a little).
constexpr uint64_t kLz4MaxExpansion = 255;

IoResult<void> lz4_block_compress(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return io_fail(IoError::Kind::InvalidInput, "lz4 block: input too large");
  }
  OutBuffer buf(out);
  std::array<uint8_t, varint::kMaxLenU64> len_bytes;
  const size_t vlen = varint::write_u64(raw.size(), len_bytes).value();
  const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
  auto space = buf.space(vlen + static_cast<size_t>(bound));
  std::memcpy(space.data(), len_bytes.data(), vlen);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(space.data() + vlen),
                                     static_cast<int>(raw.size()), bound);
  if (n <= 0) return io_fail(IoError::Kind::Other, "lz4 block: compression failed");
  buf.commit(vlen + static_cast<size_t>(n));
  return {};
}

IoResult<void> lz4_block_decompress(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  auto len = varint::read_u64(stored);
  if (!len) return damaged("lz4 block: " + len.error().to_string());
  const auto block = stored.subspan(len->len);
  const uint64_t n = len->value;
  // The declared length comes from the data: bound it before allocating anything.
  if (block.empty() || block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return damaged("lz4 block: missing or oversized block");
  }
  if (n > block.size() * kLz4MaxExpansion + 16 || n > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    return damaged("lz4 block: declared length larger than the block can hold");
  }
  OutBuffer buf(out);
  auto space = buf.space(static_cast<size_t>(n));
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(space.data()),
                                      static_cast<int>(block.size()), static_cast<int>(n));
  if (got < 0) return damaged("lz4 block: corrupt block");
  // A block shorter than declared is damage too, not a zero-filled success.
  if (static_cast<uint64_t>(got) != n) return damaged("lz4 block: block shorter than declared");
  buf.commit(static_cast<size_t>(n));
  return {};
}

// ---- zstd ------------------------------------------------------------------------------

std::string zstd_message(size_t code) {
  return std::string("zstd: ") + ZSTD_getErrorName(code);
}

// zstd contexts are costly to set up; each thread keeps one of each, reset for every call.
ZSTD_CCtx* zstd_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(),
                                                                        &ZSTD_freeCCtx);
  ORB_ASSERT(ctx != nullptr, "zstd compression context could not be allocated");
  ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  return ctx.get();
}

ZSTD_DCtx* zstd_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(),
                                                                        &ZSTD_freeDCtx);
  ORB_ASSERT(ctx != nullptr, "zstd decompression context could not be allocated");
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  return ctx.get();
}

IoResult<void> zstd_compress(uint8_t level, std::span<const uint8_t> raw,
                             std::vector<uint8_t>& out) {
  ZSTD_CCtx* ctx = zstd_cctx();
  const int zlevel = std::min<int>(level, ZSTD_maxCLevel());
  size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, zlevel);
  if (ZSTD_isError(rc)) return io_fail(IoError::Kind::Other, zstd_message(rc));
  OutBuffer buf(out);
  auto space = buf.space(ZSTD_compressBound(raw.size()));
  rc = ZSTD_compress2(ctx, space.data(), space.size(), raw.data(), raw.size());
  if (ZSTD_isError(rc)) return io_fail(IoError::Kind::Other, zstd_message(rc));
  buf.commit(rc);
  return {};
}

IoResult<void> zstd_decompress(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  ZSTD_DCtx* ctx = zstd_dctx();
  OutBuffer buf(out);
  // The frame's declared size is only a first guess for the output (it comes from the data).
  size_t want = std::max<size_t>(stored.size(), 64 * 1024);
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    want = static_cast<size_t>(std::min<unsigned long long>(std::max(declared, 1ull), 64ull << 20));
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t rc = 1;
  for (;;) {
    auto space = buf.space(want);
    ZSTD_outBuffer o{space.data(), space.size(), 0};
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) return damaged(zstd_message(rc));
    buf.commit(o.pos);
    if (rc == 0 && in.pos == in.size) return {};
    if (o.pos < o.size && in.pos == in.size) return damaged("zstd: unexpected end of frame");
    want = 64 * 1024;
  }
}

}  // namespace

IoResult<void> compress(CompressMethod method, uint8_t level, std::span<const uint8_t> raw,
                        std::vector<uint8_t>& out) {
  out.clear();
  switch (method) {
    case CompressMethod::Plain:
      out.assign(raw.begin(), raw.end());
      return {};
    case CompressMethod::Deflate:
      return deflate_raw(level, raw, out);
    case CompressMethod::Lz4Frame:
      return lz4_frame_compress(level, raw, out);
    case CompressMethod::SnappyFrame:
      snappy_frame::encode(raw, out);
      return {};
    case CompressMethod::Lz4Block:
      return lz4_block_compress(raw, out);
    case CompressMethod::Zstd:
      return zstd_compress(level, raw, out);
  }
  return io_fail(IoError::Kind::InvalidInput, "unknown compression method");
}

IoResult<void> compress(CompressJob& job) {
  if (job.out.capacity() < job.settings.blk_cap) job.out.reserve(size_t{job.settings.blk_cap} + 1);
  auto r = compress(job.settings.method, job.settings.level, job.raw, job.out);
  if (!r) return r;
  job.compressed_total += job.out.size();
  job.raw_total += job.raw.size();
  return {};
}

IoResult<void> decompress(CompressMethod method, std::span<const uint8_t> stored,
                          std::vector<uint8_t>& out) {
  switch (method) {
    case CompressMethod::Plain:
      out.insert(out.end(), stored.begin(), stored.end());
      return {};
    case CompressMethod::Deflate:
      return inflate_raw(stored, out);
    case CompressMethod::Lz4Frame:
      return lz4_frame_decompress(stored, out);
    case CompressMethod::SnappyFrame:
      return snappy_frame::decode(stored, out);
    case CompressMethod::Lz4Block:
      return lz4_block_decompress(stored, out);
    case CompressMethod::Zstd:
      return zstd_decompress(stored, out);
  }
  return io_fail(IoError::Kind::InvalidInput, "unknown compression method");
}

}  // namespace orblib::compression
