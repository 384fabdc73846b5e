/*
 * Turns a sorted run of B-tree entries into a fixed-size chunk and back. The node info gathers
 * minima and maxima over the entries, derives byte widths from them, and from those the header
 * size and the capacity. The encoder writes header, entries and count according to that info; the
 * decoder rebuilds the info from the header, so both sides compute the same capacity, on which the
 * count trailer depends. The decoder checks widths and count before it reads entries, and these
 * checks are what keep its reads inside the chunk. The search works on the decoded entries.
 */
#include "orbdb/db_collections/db_btree_map/btree_map/tree_data.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "orblib/serialize/varint.h"
#include "orblib/utils/iterator_tools/iterator_consumer.h"

namespace orbdb {

namespace {

using orblib::iterator_consumer::byte_width_of;

// Grows the width and never shrinks it. A range of 255 needs one byte, 256 needs two, and a range
// of 0 leaves a width of 0 as it is.
void widen(uint32_t& width, uint64_t range) {
  width = std::max<uint32_t>(width, byte_width_of(range));
}

// The low w bytes of v, big-endian, at p. With 8 bytes of room one store writes them (and
// zeros after them, which later writes cover or which stay zero).
inline void put_be(uint8_t* p, const uint8_t* end, uint64_t v, uint32_t w) {
  // Width 0 must leave here: the shift below would be by 64 bits, which is undefined.
  if (w == 0) return;
  if (end - p >= 8) {
    // The shift moves the wanted bytes to the top, and the swap puts the top byte first in memory.
    // For v = 0x0102 and w = 2 the bytes are 01 02 followed by six zeros. Those zeros overwrite
    // what follows, so callers must write at rising addresses.
    const uint64_t be = __builtin_bswap64(v << (64 - 8 * w));
    std::memcpy(p, &be, 8);
    return;
  }
  // Fewer than 8 bytes remain before the end, so a wide store would leave the buffer; exactly w
  // bytes are written instead.
  for (uint32_t i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (w - 1 - i)));
}

// The w bytes at p as a big-endian number (0 for w = 0).
inline uint64_t get_be(const uint8_t* p, const uint8_t* end, uint32_t w) {
  if (w == 0) return 0;
  // Loads 8 bytes and shifts out the ones that belong to later fields. The width must not exceed
  // 8, or the shift count would wrap; the decoder checks this before using a stored width.
  if (end - p >= 8) {
    uint64_t raw;
    std::memcpy(&raw, p, 8);
    return __builtin_bswap64(raw) >> (64 - 8 * w);
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < w; ++i) v = (v << 8) | p[i];
  return v;
}

DBErr damaged(const char* what) {
  return DBErr::db_data_err(std::string("btree node ") + what);
}

// Leaf clear means a trunk node. Full means the node holds exactly its capacity and has no count
// trailer. Extras means bitmap bytes are interleaved with the entries, even if few entries carry
// one.
constexpr uint8_t kFlagLeaf = 1;
constexpr uint8_t kFlagFull = 2;
constexpr uint8_t kFlagExtras = 4;

}  // namespace

// An info without entries. Minima start at the largest value and maxima at 0, so the first entry
// replaces both, and a range nobody widened stays recognisable by min > max. Compact widths start
// at 0 and grow in finish(); otherwise keys and values have their full size from the start, with
// no value bytes in a set leaf.
template <BTreeShape S>
BTreeNodeInfo<S> BTreeNodeInfo<S>::initial(const DBBtreeDataInfo& data, bool leaf) {
  BTreeNodeInfo n;
  n.compact = data.compact;
  n.leaf = leaf;
  n.key_size = data.key_size;
  n.value_size = data.value_size;
  typename S::Leaf lmin{}, lmax{};
  if constexpr (S::kPair) lmin = UINT64_MAX;
  n.value_min = Value::of(leaf, UINT64_MAX, lmin);
  n.value_max = Value::of(leaf, 0, lmax);
  if (data.compact) {
    n.key_width = 0;
    n.value_width = TrunkOrLeaf<uint32_t, uint32_t>::of(leaf, 0, 0);
  } else {
    n.key_width = kFullKeyLen;
    n.value_width = TrunkOrLeaf<uint32_t, uint32_t>::of(leaf, 8, S::kPair ? 8 : 0);
  }
  return n;
}

template <BTreeShape S>
void BTreeNodeInfo<S>::add_entry(const Entry& e) {
  // Full-size layouts have fixed widths, so their ranges stay at the initial values and just the
  // presence of an extra matters. In a set an extra is a bitmap bit without bytes.
  if (!compact) {
    if (e.extra) {
      has_extras = true;
      extra_width = S::kPair ? kFullExtraLen : 0;
    }
    return;
  }
  key_min = std::min(key_min, e.key);
  key_max = std::max(key_max, e.key);
  if (e.extra) {
    has_extras = true;
    if constexpr (S::kPair) {
      extra_min = std::min(extra_min, *e.extra);
      extra_max = std::max(extra_max, *e.extra);
    }
  }
  if (!leaf) {
    const uint64_t child = e.link.trunk_value();
    value_min.trunk_mut() = std::min(value_min.trunk_value(), child);
    value_max.trunk_mut() = std::max(value_max.trunk_value(), child);
  } else if constexpr (S::kPair) {
    const uint64_t v = e.link.leaf_value();
    value_min.leaf_mut() = std::min(value_min.leaf_value(), v);
    value_max.leaf_mut() = std::max(value_max.leaf_value(), v);
  } else {
    (void)e.link.leaf_value();
  }
}

// Turns the collected ranges into widths. Keys 1000 to 1255 span 255 and take one byte; one more
// key at 1256 would make it two. The min <= max tests skip ranges that saw no entry, whose
// difference would wrap around.
template <BTreeShape S>
void BTreeNodeInfo<S>::finish() {
  if (!compact) return;
  if (key_min <= key_max) widen(key_width, key_max - key_min);
  if (!leaf || S::kPair) {
    const uint64_t lo = vmin(), hi = vmax();
    if (lo <= hi) {
      if (leaf) {
        widen(value_width.leaf_mut(), hi - lo);
      } else {
        widen(value_width.trunk_mut(), hi - lo);
      }
    }
  }
  if (S::kPair && has_extras && extra_min <= extra_max) widen(extra_width, extra_max - extra_min);
}

template <BTreeShape S>
BTreeNodeInfo<S> BTreeNodeInfo<S>::from_entries(std::span<const Entry> entries,
                                                const DBBtreeDataInfo& data, bool leaf) {
  BTreeNodeInfo n = initial(data, leaf);
  for (const Entry& e : entries) n.add_entry(e);
  n.finish();
  return n;
}

// Without compaction the header is the flags byte alone. A compact one adds the key base, the
// extra base if there are extras, the value base, one byte per width, and finally the extra and
// value ranges in their own widths. A set leaf without extras takes 1 + 8 + 0 + 1 + 1 = 11 bytes.
// The key range is not stored, as the last entry yields it.
template <BTreeShape S>
uint64_t BTreeNodeInfo<S>::header_size() const {
  if (!compact) return 1;
  return uint64_t{1} + key_size + (has_extras ? value_size : 0) + (leaf ? value_size : 8) +
         kWidthLen + (has_extras ? kWidthLen : 0) + kWidthLen + extra_width + vwidth();
}

template <BTreeShape S>
std::pair<uint64_t, uint64_t> BTreeNodeInfo<S>::capacity(uint64_t len) const {
  const uint64_t h = header_size();
  if (len < h) return {0, 0};
  const uint64_t room = len - h;
  // Equal keys in a set leaf give a stride of 0. Counting it as 1 avoids a division by zero and
  // bounds the number of entries.
  const uint64_t s = std::max<uint64_t>(stride(), 1);
  if (!has_extras) return {room / s, room % s};
  // Counted in bits, because an entry costs its stride plus one bitmap bit. With 1003 bytes of
  // room and a stride of 2 that is 8024 / 17 = 472 entries: 944 bytes of entries and 59 of bitmap.
  return {room * 8 / (8 * s + 1), room * 8 % (8 * s + 1)};
}

template <BTreeShape S>
DBResult<std::vector<uint8_t>> BTreeNode<S>::encode(const DBBtreeDataInfo& data, const Info& info,
                                                    std::span<const Entry> entries) {
  std::vector<uint8_t> out(data.chunk_size);
  auto r = encode_into(data, info, entries, out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// Writes front to back, then the trailer, then the flags. The info may cover more than these
// entries, but must not cover less: a delta outside its range would lose its high bytes. The order
// of the entries is not checked here, while decode() refuses a wrong one.
template <BTreeShape S>
DBResult<void> BTreeNode<S>::encode_into(const DBBtreeDataInfo& data, const Info& info,
                                         std::span<const Entry> entries, std::span<uint8_t> out) {
  if (out.size() != data.chunk_size) {
    return std::unexpected(DBErr::invalid_param("btree node buffer is not one chunk"));
  }
  const uint64_t len = out.size();
  const auto [cap, rem] = info.capacity(len);
  (void)rem;
  // An empty node has no encoding; decode() refuses a count of 0 as well.
  if (entries.empty() || entries.size() > cap) {
    return std::unexpected(DBErr::invalid_param("btree map chunk size exceed"));
  }
  // The buffer may hold older bytes. Slots of absent extras and the free space must read as zero,
  // so that equal nodes give equal chunks.
  std::fill(out.begin(), out.end(), uint8_t{0});
  uint8_t* const base = out.data();
  uint8_t* const end = base + len;
  uint8_t flags = (info.leaf ? kFlagLeaf : 0) | (info.has_extras ? kFlagExtras : 0);
  const uint32_t kw = info.key_width, ew = info.extra_width, vw = info.vwidth();
  // The bases stay 0 without compaction, so the entry loop below stores plain values with the same
  // subtraction.
  uint64_t kmin = 0, emin = 0, vmin = 0;
  uint8_t* p = base + 1;
  if (info.compact) {
    kmin = info.key_min;
    emin = S::kPair && info.has_extras ? info.extra_min : 0;
    vmin = info.vmin();
    put_be(p, end, info.key_min, 8);
    p += 8;
    if (info.has_extras) {
      put_be(p, end, emin, info.value_size);
      p += info.value_size;
    }
    const uint32_t vmin_len = info.leaf ? info.value_size : 8;
    put_be(p, end, vmin, vmin_len);
    p += vmin_len;
    *p++ = static_cast<uint8_t>(kw);
    if (info.has_extras) *p++ = static_cast<uint8_t>(ew);
    *p++ = static_cast<uint8_t>(vw);
    // Ranges are stored as max minus base, in the width they defined. With width 0 nothing is
    // written.
    put_be(p, end, info.extra_max - emin, ew);
    p += ew;
    put_be(p, end, info.vmax() - vmin, vw);
    p += vw;
  }
  const uint32_t stride = kw + ew + vw;
  uint8_t* bitmap = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (info.has_extras) {
      // The bitmap byte sits directly before its group of eight. It is claimed after the previous
      // group's stores, so their trailing zeros cannot wipe it out.
      if (i % 8 == 0) {
        bitmap = p++;
        *bitmap = 0;
      }
      if (e.extra) *bitmap |= static_cast<uint8_t>(1u << (i % 8));
    }
    put_be(p, end, e.key - kmin, kw);
    // An absent extra still occupies its bytes, since the stride is the same for every entry of
    // the node.
    if (ew != 0 && e.extra) put_be(p + kw, end, *e.extra - emin, ew);
    if (vw != 0) {
      const uint64_t v = info.leaf ? Entry::leaf_u64(e.link.leaf_value()) : e.link.trunk_value();
      put_be(p + kw + ew, end, v - vmin, vw);
    }
    p += stride;
  }
  // Wide stores may have left zeros up to 7 bytes on: nothing else lies there yet.
  if (data.height != 1) {
    // A root at height 1 takes its count from the data info and gets no trailer. Elsewhere a full
    // node may use the last byte for an entry, hence the flag. With free slots the trailer fits,
    // because a slot stands for at least one unused byte: 1 to 127 slots need one byte, 128 or
    // more need two.
    const uint64_t free = cap - entries.size();
    if (free == 0) {
      flags |= kFlagFull;
    } else {
      uint64_t v = free;
      uint64_t at = len;
      do {
        if (len - at >= 10) {
          return std::unexpected(
              DBErr::compact_int_err(orblib::CompactIntErr::Kind::VarintWriteUnexpectedEnd));
        }
        // The low seven bits go into the chunk's last byte, and the high bit says that another
        // byte lies before it. 242 free slots become 0xF2 in the last byte and 0x01 in the one
        // before.
        const uint8_t b = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
        base[--at] = v ? static_cast<uint8_t>(b | 0x80) : b;
      } while (v);
    }
  }
  // Written last, as the full bit is known only once the count has been handled.
  base[0] = flags;
  return {};
}

namespace {

// The geometry that the entry loop needs. Bases are 0 in a layout that is not compact.
struct Widths {
  uint32_t kw, ew, vw;
  uint64_t kmin, emin, vmin;
};

// The entries of one node kind, checked in order; a loop per kind keeps its body free of
// the kind's branches.
template <BTreeShape S, bool kLeaf, bool kExtras>
DBResult<void> read_entries(const uint8_t* p, const uint8_t* end, uint64_t count, const Widths& w,
                            std::vector<BTreeEntry<S>>& out) {
  using Entry = BTreeEntry<S>;
  // The caller has sized out to count and checked count against the capacity, so the entries end
  // inside the chunk and the loop needs no bounds test of its own.
  const uint32_t stride = w.kw + w.ew + w.vw;
  Entry* e = out.data();
  uint8_t bitmap = 0;
  uint64_t prev_key = 0, prev_val = 0;
  std::optional<uint64_t> prev_extra;
  for (uint64_t i = 0; i < count; ++i) {
    if constexpr (kExtras) {
      if (i % 8 == 0) bitmap = *p++;
    }
    uint64_t key;
    // A damaged base plus delta could wrap to a small key, so the sum is checked rather than
    // stored.
    if (__builtin_add_overflow(get_be(p, end, w.kw), w.kmin, &key)) {
      return std::unexpected(damaged("key range"));
    }
    std::optional<uint64_t> extra;
    if constexpr (kExtras) {
      if ((bitmap >> (i % 8)) & 1) {
        uint64_t x = 0;
        // A set has no bytes for an extra; a set bit reads back as an extra of 0.
        if constexpr (S::kPair) {
          if (__builtin_add_overflow(get_be(p + w.kw, end, w.ew), w.emin, &x)) {
            return std::unexpected(damaged("extra range"));
          }
        }
        extra = x;
      }
    }
    uint64_t v = 0;
    if (!kLeaf || S::kPair) {
      if (__builtin_add_overflow(get_be(p + w.kw + w.ew, end, w.vw), w.vmin, &v)) {
        return std::unexpected(damaged("value range"));
      }
    }
    p += stride;
    // Duplicate keys are allowed. In a pair leaf equal keys must have rising or equal values; in a
    // pair trunk their extras are compared, and just between neighbours that both have one.
    bool bad = i > 0 && prev_key > key;
    if constexpr (S::kPair) {
      if (i > 0 && prev_key == key) {
        bad = kLeaf ? prev_val > v : (prev_extra && extra && *prev_extra > *extra);
      }
    }
    if (bad) return std::unexpected(damaged("entries out of order"));
    prev_key = key;
    prev_val = v;
    e[i].key = key;
    if constexpr (kExtras) e[i].extra = extra;
    if constexpr (!kLeaf) {
      prev_extra = extra;
      e[i].link = Entry::Link::trunk(v);
    } else if constexpr (S::kPair) {
      e[i].link = Entry::Link::leaf(v);
    } else {
      e[i].link = Entry::Link::leaf({});
    }
  }
  return {};
}

}  // namespace

// Checks go from the outside in: layout, length, flags, header, count, entries. Each stage relies
// on the earlier ones, so their order must stay.
template <BTreeShape S>
DBResult<BTreeNode<S>> BTreeNode<S>::decode(std::span<const uint8_t> chunk,
                                            const DBBtreeDataInfo& data) {
  if (data.key_size != 8 || data.value_size != S::kValueSize) {
    return std::unexpected(damaged("layout does not match the map's shape"));
  }
  const uint64_t len = chunk.size();
  if (len == 0 || len != data.chunk_size) {
    return std::unexpected(damaged("chunk length does not match the map's chunk size"));
  }
  const uint8_t* const base = chunk.data();
  const uint8_t* const end = base + len;
  const uint8_t flags = base[0];
  if (flags & ~(kFlagLeaf | kFlagFull | kFlagExtras)) return std::unexpected(damaged("flags"));
  const bool leaf = flags & kFlagLeaf;
  const bool has_extras = flags & kFlagExtras;
  const bool full = flags & kFlagFull;
  // At height 1 the count comes from the data info, and the encoder never sets this bit there.
  if (full && data.height == 1) return std::unexpected(damaged("flags"));

  BTreeNode node;
  Info& info = node.info;
  info = Info::initial(data, leaf);
  info.has_extras = has_extras;
  uint64_t kmin = 0, emin = 0, vmin = 0;
  const uint8_t* p = base + 1;
  if (data.compact) {
    const uint64_t vmin_len = leaf ? info.value_size : 8;
    // The header up to and including the width bytes, for example 28 bytes in a pair trunk with
    // extras. It has to fit before the widths can be read.
    const uint64_t fixed =
        1 + 8 + (has_extras ? info.value_size : 0) + vmin_len + 2 + (has_extras ? 1 : 0);
    if (fixed > len) return std::unexpected(damaged("header past the chunk"));
    kmin = get_be(p, end, 8);
    p += 8;
    if (has_extras) {
      emin = get_be(p, end, info.value_size);
      p += info.value_size;
    }
    vmin = get_be(p, end, static_cast<uint32_t>(vmin_len));
    p += vmin_len;
    const uint32_t kw = *p++;
    const uint32_t ew = has_extras ? *p++ : 0;
    const uint32_t vw = *p++;
    // Must come before the widths are used: get_be() shifts by 64 - 8 * w, which is undefined for
    // w above 8.
    if (kw > 8 || ew > 8 || vw > 8) return std::unexpected(damaged("width above 8"));
    if (!S::kPair && ew != 0) return std::unexpected(damaged("extra width in a set"));
    if (!S::kPair && leaf && vw != 0) return std::unexpected(damaged("value width in a set leaf"));
    info.key_width = kw;
    info.extra_width = ew;
    info.key_min = kmin;
    if (leaf) {
      info.value_width.leaf_mut() = vw;
    } else {
      info.value_width.trunk_mut() = vw;
    }
    // The two ranges after the width bytes depend on those widths, so the full header is checked
    // again. Two widths of 8 turn 28 bytes into 44.
    if (info.header_size() > len) return std::unexpected(damaged("header past the chunk"));
    const uint64_t ed = get_be(p, end, ew);
    p += ew;
    const uint64_t vd = get_be(p, end, vw);
    p += vw;
    uint64_t emax = 0, vmax = 0;
    if (__builtin_add_overflow(vmin, vd, &vmax)) return std::unexpected(damaged("value range"));
    if (S::kPair && has_extras) {
      info.extra_min = emin;
      if (__builtin_add_overflow(emin, ed, &emax)) return std::unexpected(damaged("extra range"));
      info.extra_max = emax;
    }
    if (leaf) {
      if constexpr (S::kPair) {
        info.value_min.leaf_mut() = vmin;
        info.value_max.leaf_mut() = vmax;
      }
    } else {
      info.value_min.trunk_mut() = vmin;
      info.value_max.trunk_mut() = vmax;
    }
  } else if (has_extras && S::kPair) {
    info.extra_width = Info::kFullExtraLen;
  }

  // Uses the stored widths, not widths derived anew from the entries, because the encoder counted
  // its free slots against this same capacity.
  const auto [cap, rem] = info.capacity(len);
  (void)rem;
  uint64_t count;
  if (data.height == 1) {
    count = data.len;
  } else if (full) {
    count = cap;
  } else {
    orblib::VarintDecoder dec;
    bool done = false;
    // Reads from the last byte towards the front, until a byte ends the number or the chunk is
    // used up.
    for (uint64_t at = len; at > 0 && !done; --at) {
      auto step = orblib::varint_read_step(dec, base[at - 1]);
      if (!step) return std::unexpected(DBErr::compact_int_err(std::move(step).error()));
      done = *step;
    }
    if (!done) {
      return std::unexpected(
          DBErr::compact_int_err(orblib::CompactIntErr::Kind::VarintReadUnexpectedEnd));
    }
    if (dec.value > cap) return std::unexpected(damaged("count trailer past the capacity"));
    // A node without free slots is marked by the flag, so a trailer of 0 contradicts the encoding.
    if (dec.value == 0) return std::unexpected(damaged("count trailer of a full node"));
    count = cap - dec.value;
  }
  // Covers a trailer that frees every slot and a data info length of 0 or past the capacity. It
  // must precede the resize and the entry loop, which trust the count.
  if (count == 0 || count > cap) return std::unexpected(damaged("entry count"));

  const Widths w{info.key_width, info.extra_width, info.vwidth(), kmin, emin, vmin};
  node.entries.resize(static_cast<size_t>(count));
  DBResult<void> read;
  if (leaf) {
    read = has_extras ? read_entries<S, true, true>(p, end, count, w, node.entries)
                      : read_entries<S, true, false>(p, end, count, w, node.entries);
  } else {
    read = has_extras ? read_entries<S, false, true>(p, end, count, w, node.entries)
                      : read_entries<S, false, false>(p, end, count, w, node.entries);
  }
  if (!read) return std::unexpected(std::move(read).error());
  // The header does not hold the largest key. The entries have just been found in order, so the
  // last one has it.
  if (data.compact) info.key_max = node.entries.back().key;
  return node;
}

template <BTreeShape S>
std::pair<size_t, bool> BTreeNode<S>::search(std::span<const Entry> entries, const Entry& target,
                                             bool leaf) {
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto c = Entry::compare(target, entries[mid], leaf);
    if (c == 0) return {mid, true};
    if (c < 0) {
      hi = mid;
      continue;
    }
    if (mid + 1 == entries.size()) {
      lo = mid + 1;
      continue;
    }
    // Looking at the right neighbour ends the search as soon as the gap is found. For target (20,
    // 7) in (10, 1), (20, 5), (20, 9), (30, 0), mid 2 is too large, then mid 1 is smaller and its
    // neighbour larger, which gives index 1, not exact.
    if (Entry::compare(target, entries[mid + 1], leaf) < 0) return {mid, false};
    lo = mid + 1;
  }
  ORB_FATAL("btree node search ran past the node's entries");
}

// The member templates are defined in this source file, so both shapes must be instantiated here
// for other users to link; the header declares them extern.
template struct BTreeNodeInfo<SetShape>;
template struct BTreeNodeInfo<PairShape>;
template struct BTreeNode<SetShape>;
template struct BTreeNode<PairShape>;

}  // namespace orbdb
