/*
 * Writes and reads a chunked stream around raw Snappy blocks. Encoding reserves worst-case room,
 * compresses each piece directly into its place behind a gap for the header, falls back to a plain
 * copy, and finally trims the vector. Decoding walks the chunks in order, demands the stream
 * identifier before anything else, and appends a chunk only once its checksum matches. A failed
 * decode therefore leaves the chunks before the bad one in the output.
 */
#include "orblib/compression/snappy_frame.h"

#include <snappy.h>

#include <array>
#include <cstring>
#include <string>

#include "orblib/compression/crc32c.h"

namespace orblib::snappy_frame {

namespace {

constexpr uint8_t kStreamId[10] = {0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kPadding = 0xFE;
constexpr uint8_t kStreamIdType = 0xFF;
// The format caps the uncompressed data of one chunk at 64 KiB.
constexpr size_t kMaxChunk = 65536;
constexpr size_t kChunkHeader = 8;  // type, 3-byte length, masked CRC

io::IoResult<void> damaged(std::string what) {
  return std::unexpected(io::IoError{io::IoError::Kind::InvalidData, "snappy frame: " + what});
}

// Fills all eight header bytes, numbers in little-endian order. The length counts the checksum and
// the data, so it is at most 4 + 65,536 = 65,540, stored as 04 00 01.
void put_header(uint8_t* p, uint8_t type, size_t len, uint32_t masked_crc) {
  p[0] = type;
  p[1] = static_cast<uint8_t>(len);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len >> 16);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(masked_crc >> (8 * i));
}

uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void encode(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  // Rounds up: 65,537 bytes need two chunks, and empty input needs none, which leaves just the
  // identifier.
  const size_t chunks = (raw.size() + kMaxChunk - 1) / kMaxChunk;
  const size_t start = out.size();
  // Size once for the worst case so that no chunk reallocates.
  out.resize(start + sizeof(kStreamId) +
             chunks * (kChunkHeader + snappy::MaxCompressedLength(kMaxChunk)));
  uint8_t* p = out.data() + start;
  std::memcpy(p, kStreamId, sizeof(kStreamId));
  p += sizeof(kStreamId);
  for (size_t off = 0; off < raw.size(); off += kMaxChunk) {
    const auto chunk = raw.subspan(off, std::min(kMaxChunk, raw.size() - off));
    const uint32_t crc = crc32c::mask(crc32c::value(chunk));
    size_t clen = 0;
    // The header comes later because its type and length depend on the compressed size found here.
    snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                        reinterpret_cast<char*>(p + kChunkHeader), &clen);
    // Keep the compressed form only when it saves at least an eighth.
    if (clen < chunk.size() - chunk.size() / 8) {
      put_header(p, kCompressed, 4 + clen, crc);
      p += kChunkHeader + clen;
    } else {
      put_header(p, kUncompressed, 4 + chunk.size(), crc);
      // Overwrites the rejected compressed attempt. A 100-byte chunk ends up here unless it
      // shrinks below 100 - 12 = 88 bytes.
      std::memcpy(p + kChunkHeader, chunk.data(), chunk.size());
      p += kChunkHeader + chunk.size();
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

io::IoResult<void> decode(std::span<const uint8_t> stored, std::vector<uint8_t>& out) {
  // Each chunk is expanded into a staging buffer that stays in cache, checked, then appended.
  std::array<uint8_t, kMaxChunk> stage;
  bool seen_id = false;
  size_t pos = 0;
  while (pos < stored.size()) {
    if (stored.size() - pos < 4) return damaged("truncated chunk header");
    const uint8_t type = stored[pos];
    const size_t len = static_cast<size_t>(stored[pos + 1]) |
                       static_cast<size_t>(stored[pos + 2]) << 8 |
                       static_cast<size_t>(stored[pos + 3]) << 16;
    pos += 4;
    // Compares with the bytes left, so a length reaching past the input is refused before the body
    // is sliced.
    if (stored.size() - pos < len) return damaged("truncated chunk");
    const auto body = stored.subspan(pos, len);
    pos += len;

    if (type == kStreamIdType) {
      // The identifier may occur again later and is checked each time, so streams joined end to
      // end decode as one.
      if (len != 6 || std::memcmp(body.data(), kStreamId + 4, 6) != 0) {
        return damaged("bad stream identifier");
      }
      seen_id = true;
      continue;
    }
    if (!seen_id) return damaged("missing stream identifier");
    if (type == kCompressed || type == kUncompressed) {
      if (len < 4) return damaged("chunk too short for its checksum");
      const uint32_t want = load_u32(body.data());
      const auto data = body.subspan(4);
      std::span<const uint8_t> plain = data;
      if (type == kCompressed) {
        size_t n = 0;
        const auto* src = reinterpret_cast<const char*>(data.data());
        if (!snappy::GetUncompressedLength(src, data.size(), &n)) {
          return damaged("corrupt compressed chunk");
        }
        // RawUncompress gets no buffer size and writes as many bytes as the block declares, so
        // this check must come first to keep it within the stage.
        if (n > kMaxChunk) return damaged("chunk larger than 64 KiB");
        if (!snappy::RawUncompress(src, data.size(), reinterpret_cast<char*>(stage.data()))) {
          return damaged("corrupt compressed chunk");
        }
        // Views the stage here; for a stored chunk it keeps pointing into the input, which saves a
        // copy.
        plain = std::span<const uint8_t>(stage).first(n);
      } else if (data.size() > kMaxChunk) {
        return damaged("chunk larger than 64 KiB");
      }
      if (crc32c::mask(crc32c::value(plain)) != want) return damaged("checksum mismatch");
      out.insert(out.end(), plain.begin(), plain.end());
      continue;
    }
    // 0x02-0x7F are reserved and must be understood; 0x80-0xFD and padding are skipped.
    if (type < 0x80) return damaged("reserved unskippable chunk");
    static_assert(kPadding >= 0x80);
  }
  // Reached without an identifier only when the input is empty, since any other first chunk has
  // already failed.
  if (!seen_id) return damaged("missing stream identifier");
  return {};
}

}  // namespace orblib::snappy_frame
