#include "orblib/storage/column_writer.h"

#include <fmt/format.h>

#include <limits>

#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"
#include "orblib/serialize/varint.h"
#include "orblib/storage/num_compactor.h"

namespace orblib {

namespace {

std::unexpected<StorageErr> write_err(std::string text) {
  return std::unexpected(StorageErr::err(Error(std::move(text))));
}

// A column block: in place for Plain, else a varint length and the compressed bytes.
StorageResult<void> put_block(const CompressCfg& cfg, std::span<const uint8_t> raw,
                              std::vector<uint8_t>& out) {
  if (cfg.ty == CompressMethod::Plain) {
    out.insert(out.end(), raw.begin(), raw.end());
    return {};
  }
  std::vector<uint8_t> packed;
  if (auto r = compression::compress(cfg.ty, cfg.level, raw, packed); !r) {
    return std::unexpected(StorageErr::io(std::move(r).error()));
  }
  varint::append_u64(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
  return {};
}

StorageResult<void> put_bytes_column(std::span<const std::string_view> items,
                                     const ColumnWriteOptions& opts, std::vector<uint8_t>& out) {
  std::vector<uint32_t> shared, suffix;
  std::vector<uint8_t> block;
  SortedDeltaBytesListCoreRaw::encode(items, shared, suffix, block);
  std::vector<uint8_t> nums;
  num_compactor::encode_u32(shared, nums);
  num_compactor::encode_u32(suffix, nums);
  if (auto r = put_block(opts.num_compress, nums, out); !r) return r;
  if (opts.compress.ty == CompressMethod::Plain) {
    varint::append_u64(out, block.size());
    out.insert(out.end(), block.begin(), block.end());
    return {};
  }
  return put_block(opts.compress, block, out);
}

// One level's entries: the key of each (its first item) and what it points at.
struct Entries {
  std::vector<std::string_view> key1, key2;
  std::vector<uint32_t> offsets;  // n + 1, from the base of the area they point into
  std::vector<uint32_t> items;    // n + 1
};

StorageResult<uint32_t> to_u32(size_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) return write_err("column larger than 4 GiB");
  return static_cast<uint32_t>(v);
}

// Writes the nodes of one level over `e` (groups of node_entries); returns the next level.
StorageResult<Entries> put_level(const Entries& e, const ColumnWriteOptions& opts,
                                 std::vector<uint8_t>& level) {
  Entries up;
  const size_t n = e.key1.size();
  const size_t width = std::max<uint32_t>(opts.node_entries, 2);
  for (size_t off = 0; off < n; off += width) {
    const size_t k = std::min(width, n - off);
    auto at = to_u32(level.size());
    if (!at) return std::unexpected(at.error());
    up.key1.push_back(e.key1[off]);
    up.key2.push_back(e.key2[off]);
    up.offsets.push_back(*at);
    up.items.push_back(e.items[off]);
    varint::append_u64(level, k);
    if (auto r = put_bytes_column(std::span(e.key1).subspan(off, k), opts, level); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = put_bytes_column(std::span(e.key2).subspan(off, k), opts, level); !r) {
      return std::unexpected(r.error());
    }
    std::vector<uint8_t> nums;
    num_compactor::encode_sorted_u32(std::span(e.offsets).subspan(off, k + 1), nums);
    num_compactor::encode_sorted_u32(std::span(e.items).subspan(off, k + 1), nums);
    if (auto r = put_block(opts.num_compress, nums, level); !r) return std::unexpected(r.error());
  }
  auto end = to_u32(level.size());
  if (!end) return std::unexpected(end.error());
  up.offsets.push_back(*end);
  up.items.push_back(e.items.back());
  return up;
}

}  // namespace

StorageResult<ColumnArea> write_column(std::span<const std::pair<std::string, std::string>> items,
                                       const ColumnWriteOptions& opts) {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [a, b] = items[i];
    if (a.size() > 0xFFFF || b.size() > 0xFFFF) {
      return write_err(fmt::format("item {} is longer than 65535 bytes", i));
    }
    if (!utf8::is_valid(a) || !utf8::is_valid(b)) {
      return write_err(fmt::format("item {} is not UTF-8 text", i));
    }
    if (i > 0 && items[i] < items[i - 1])
      return write_err(fmt::format("item {} is out of order", i));
  }
  if (items.size() > std::numeric_limits<uint32_t>::max()) return write_err("too many items");

  ColumnArea area;
  area.meta.cmp = {opts.compress, opts.num_compress};
  Entries bottom;
  const size_t per_block = std::max<uint32_t>(opts.block_items, 1);
  std::vector<std::string_view> firsts, seconds;
  for (size_t off = 0; off < items.size(); off += per_block) {
    const size_t k = std::min(per_block, items.size() - off);
    auto at = to_u32(area.bytes.size());
    if (!at) return std::unexpected(at.error());
    firsts.clear();
    seconds.clear();
    for (size_t j = off; j < off + k; ++j) {
      firsts.push_back(items[j].first);
      seconds.push_back(items[j].second);
    }
    bottom.key1.push_back(items[off].first);
    bottom.key2.push_back(items[off].second);
    bottom.offsets.push_back(*at);
    bottom.items.push_back(static_cast<uint32_t>(off));
    if (auto r = put_bytes_column(firsts, opts, area.bytes); !r) return std::unexpected(r.error());
    if (auto r = put_bytes_column(seconds, opts, area.bytes); !r) return std::unexpected(r.error());
  }
  area.meta.index_start = area.bytes.size();
  if (items.empty()) return area;  // no index: the walk yields nothing
  auto end = to_u32(area.bytes.size());
  if (!end) return std::unexpected(end.error());
  bottom.offsets.push_back(*end);
  bottom.items.push_back(static_cast<uint32_t>(items.size()));

  // Levels bottom first; each level's offsets count from its own start.
  Entries cur = std::move(bottom);
  for (;;) {
    std::vector<uint8_t> level;
    auto up = put_level(cur, opts, level);
    if (!up) return std::unexpected(up.error());
    auto len = to_u32(level.size());
    if (!len) return std::unexpected(len.error());
    area.meta.index_lens.push_back(*len);
    area.bytes.insert(area.bytes.end(), level.begin(), level.end());
    if (up->key1.size() == 1) break;  // that level was the root
    cur = std::move(*up);
  }
  return area;
}

std::vector<uint8_t> encode_column_store(const ColumnArea& area) {
  std::vector<uint8_t> packed;
  auto r = compression::compress(CompressMethod::Lz4Block, 0, area.meta.encode(), packed);
  ORB_ASSERT(r.has_value(), "metadata compression failed: {}", r.error().to_string());
  std::vector<uint8_t> out;
  varint::append_u64(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  return out;
}

}  // namespace orblib
