/*
 * Unpacks a compressed translation blob into a text pool and per-language tables, and picks the
 * table that serves a locale. The blob decoder checks the size header, decompresses and passes the
 * content on to the content decoder, which reads it front to back through a bounds-checked cursor
 * and stops at the first fault. Templates store no position of their own: it is the sum of the
 * lengths before them, so the decoder adds these up once, and later readers can walk the tables
 * without checking again.
 */
#include "orbgui/localization/tr_resource.h"

#include <lz4.h>

#include <array>
#include <cstring>
#include <limits>

#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

// A resource is part of the program; this bounds what a damaged one can make us allocate.
constexpr uint32_t kMaxContentBytes = 64u << 20;

// Reads little-endian values in sequence. pos_ never passes the end of the bytes, so the
// subtraction b_.size() - pos_ can't wrap; a number or string that doesn't fit returns false and
// leaves pos_ where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  bool u32(uint32_t& v) { return le(v, 4); }
  bool u64(uint64_t& v) { return le(v, 8); }
  bool bytes(uint64_t n, std::string& out) {
    if (n > b_.size() - pos_) return false;
    out.assign(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool u32_list(std::vector<uint32_t>& out) {
    uint64_t n = 0;
    // Dividing the remaining bytes avoids the overflow that n * 4 could have, and limits the
    // allocation: 12 bytes left allow at most 3 values. The reads in the loop below therefore
    // can't fail.
    if (!u64(n) || n > (b_.size() - pos_) / 4) return false;
    out.resize(static_cast<size_t>(n));
    for (auto& v : out) u32(v);
    return true;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  template <class T>
  bool le(T& v, size_t n) {
    if (b_.size() - pos_ < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<T>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

std::optional<size_t> exact(const TrResource& res, std::string_view tag) {
  // Runs from the back, so the later of two equal tags is found first.
  for (size_t i = res.entries.size(); i-- > 0;) {
    if (res.entries[i].tag == tag) return i;
  }
  return std::nullopt;
}

}  // namespace

orblib::Result<TrResource> decode_tr_content(std::span<const uint8_t> content) {
  auto bad = [](std::string_view what) {
    return orblib::make_error("translation resource: {}", what);
  };
  Cursor c(content);
  TrResource res;
  uint64_t pool_len = 0, lang_count = 0;
  if (!c.u64(pool_len) || !c.bytes(pool_len, res.pool)) return bad("truncated pool");
  if (!orblib::utf8::is_valid(res.pool)) return bad("pool is not UTF-8");
  if (!c.u64(lang_count) || lang_count > content.size()) return bad("bad language count");
  for (uint64_t l = 0; l < lang_count; ++l) {
    TrLangEntry e;
    uint64_t tag_len = 0;
    if (!c.u64(tag_len) || !c.bytes(tag_len, e.tag)) return bad("truncated tag");
    if (!orblib::utf8::is_valid(e.tag)) return bad("tag is not UTF-8");
    if (!c.u32(e.data.pool_offset) || !c.u32_list(e.data.piece_lens) || !c.u32_list(e.data.keys) ||
        !c.u32_list(e.data.piece_counts)) {
      return bad("truncated template table");
    }
    // Every template taken must lie within the pieces and the pool.
    uint64_t piece = 0, text = e.data.pool_offset;
    // Keys without a count, or counts without a key, are ignored; build_store takes the same
    // minimum.
    const size_t n = std::min(e.data.keys.size(), e.data.piece_counts.size());
    for (size_t i = 0; i < n; ++i) {
      const uint32_t count = e.data.piece_counts[i];
      // piece stays within piece_lens, so the subtraction can't wrap. With pool_offset 10, lengths
      // {3, 4, 5} and counts {1, 2}, text goes to 13 and then 22, and the pool must hold at least
      // 22 bytes.
      if (count > e.data.piece_lens.size() - piece) return bad("piece counts run past the pieces");
      for (uint32_t j = 0; j < count; ++j) text += e.data.piece_lens[piece + j];
      piece += count;
      if (text > res.pool.size()) return bad("pieces run past the pool");
    }
    res.entries.push_back(std::move(e));
  }
  if (!c.done()) return bad("trailing bytes");
  return res;
}

orblib::Result<TrResource> decode_tr_resource(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return orblib::make_error("translation resource: no size header");
  const uint32_t size = static_cast<uint32_t>(blob[0]) | static_cast<uint32_t>(blob[1]) << 8 |
                        static_cast<uint32_t>(blob[2]) << 16 | static_cast<uint32_t>(blob[3]) << 24;
  // LZ4 takes its lengths as int, so both must fit before the casts below.
  if (size > kMaxContentBytes ||
      blob.size() - 4 > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return orblib::make_error("translation resource: size {} too large", size);
  }
  std::vector<uint8_t> content(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(blob.data() + 4),
                                    reinterpret_cast<char*>(content.data()),
                                    static_cast<int>(blob.size() - 4), static_cast<int>(size));
  // A negative result means a malformed block; output shorter than the header promised is refused
  // as well.
  if (n < 0 || static_cast<uint32_t>(n) != size) {
    return orblib::make_error("translation resource: does not decompress to {} bytes", size);
  }
  return decode_tr_content(content);
}

std::optional<size_t> select_lang_entry(const TrResource& res,
                                        const std::vector<std::optional<LangTag>>& parsed,
                                        std::string_view locale) {
  if (auto i = exact(res, locale)) return i;
  auto l = LangTag::parse(locale);
  if (!l) return std::nullopt;
  // "zh-SG" matches only the "zh" row and tries zh, zh-CN, zh-Hans, zh-Hant. A matching row that
  // finds no entry doesn't end the search; later rows are still consulted.
  for (const ChineseFallback& f : kChineseFallbacks) {
    auto key = LangTag::parse(f.tag);
    if (!key || !key->matches(*l)) continue;
    if (auto i = exact(res, f.tag)) return i;
    for (std::string_view t : f.chain) {
      if (t.empty()) break;
      if (auto i = exact(res, t)) return i;
    }
  }
  for (size_t i = 0; i < res.entries.size() && i < parsed.size(); ++i) {
    // The entry acts as the range: "en" serves "en-GB", while "en-US" doesn't.
    if (parsed[i] && parsed[i]->matches(*l)) return i;
  }
  return std::nullopt;
}

}  // namespace orbgui
