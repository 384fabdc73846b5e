#include "orblib/storage/column.h"

#include <algorithm>

#include "orblib/serialize/pot.h"
#include "orblib/serialize/varint.h"
#include "orblib/storage/num_compactor.h"

namespace orblib {

namespace {

// More index levels than this cannot come from any column we write (each level divides the
// entries by the node width); a deeper chain is damage.
constexpr size_t kMaxLevels = 32;

std::unexpected<StorageErr> data_err(std::string_view text) {
  return std::unexpected(StorageErr::data(text));
}
std::unexpected<StorageErr> meta_err(std::string text) {
  return std::unexpected(StorageErr::err(Error(std::move(text))));
}

bool non_decreasing(const std::vector<uint32_t>& v) {
  return std::is_sorted(v.begin(), v.end());
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// ---- metadata ------------------------------------------------------------------------

void write_cfg(pot::PotWriter& w, const CompressCfg& c) {
  w.begin_map(2);
  w.write_symbol("ty");
  w.write_uint(static_cast<uint8_t>(c.ty));
  w.write_symbol("level");
  w.write_uint(c.level);
}

const pot::Value* required(const pot::Value& map, std::string_view key, std::string& err) {
  const pot::Value* v = map.find(key);
  if (v == nullptr) err = fmt::format("missing field `{}`", key);
  return v;
}

std::optional<CompressCfg> read_cfg(const pot::Value& v, std::string& err) {
  if (v.kind() != pot::Kind::Map) {
    err = "compression settings are not a map";
    return std::nullopt;
  }
  const pot::Value* ty = required(v, "ty", err);
  const pot::Value* level = ty ? required(v, "level", err) : nullptr;
  if (!level) return std::nullopt;
  const auto t = ty->as_integer<uint64_t>();
  if (!t || *t > 5) {
    err = fmt::format("invalid value: {}, expected one of: {}, {}, {}, {}, {}, {}",
                      t ? std::to_string(*t) : std::string("not an unsigned integer"), 0, 1, 2, 3,
                      4, 5);
    return std::nullopt;
  }
  const auto l = level->as_integer<uint8_t>();
  if (!l) {
    err = "invalid compression level";
    return std::nullopt;
  }
  return CompressCfg{static_cast<CompressMethod>(*t), *l};
}

}  // namespace

std::vector<uint8_t> ColumnMeta::encode() const {
  pot::PotWriter w;
  w.begin_map(3);
  w.write_symbol("cmp");
  w.begin_map(2);
  w.write_symbol("compress");
  write_cfg(w, cmp.compress);
  w.write_symbol("num_compress");
  write_cfg(w, cmp.num_compress);
  w.write_symbol("index_start");
  w.write_uint(index_start);
  w.write_symbol("index_lens");
  w.begin_sequence(index_lens.size());
  for (uint32_t l : index_lens) w.write_uint(l);
  return std::move(w).finish();
}

StorageResult<ColumnMeta> ColumnMeta::decode(std::span<const uint8_t> bytes) {
  auto v = pot::decode(bytes);
  if (!v) return meta_err(fmt::format("column meta: {}", v.error()));
  if (v->kind() != pot::Kind::Map) return meta_err("column meta: not a map");
  std::string err;
  ColumnMeta m;
  const pot::Value* cmp = required(*v, "cmp", err);
  const pot::Value* start = cmp ? required(*v, "index_start", err) : nullptr;
  const pot::Value* lens = start ? required(*v, "index_lens", err) : nullptr;
  if (!lens) return meta_err("column meta: " + err);
  if (cmp->kind() != pot::Kind::Map) return meta_err("column meta: `cmp` is not a map");
  const pot::Value* c1 = required(*cmp, "compress", err);
  const pot::Value* c2 = c1 ? required(*cmp, "num_compress", err) : nullptr;
  if (!c2) return meta_err("column meta: " + err);
  auto cfg1 = read_cfg(*c1, err);
  auto cfg2 = cfg1 ? read_cfg(*c2, err) : std::nullopt;
  if (!cfg2) return meta_err("column meta: " + err);
  m.cmp = {*cfg1, *cfg2};
  // Any non-negative integer form is accepted.
  const auto s = start->as_integer<uint64_t>();
  if (!s) return meta_err("column meta: `index_start` is not a non-negative integer");
  m.index_start = *s;
  const auto* seq = std::get_if<pot::Sequence>(&lens->v);
  if (!seq) return meta_err("column meta: `index_lens` is not a sequence");
  for (const auto& e : *seq) {
    const auto l = e.as_integer<uint32_t>();
    if (!l) return meta_err("column meta: `index_lens` holds a value that is not a u32");
    m.index_lens.push_back(*l);
  }
  return m;
}

// ---- column blocks -------------------------------------------------------------------

StorageResult<Column> Column::decompress_data(CompressMethod m, std::span<const uint8_t> slice,
                                              size_t offset) {
  if (offset > slice.size()) return std::unexpected(StorageErr::io(io::IoError::unexpected_eof()));
  Column c;
  const auto at = slice.subspan(offset);
  if (m == CompressMethod::Plain) {
    c.data_ = at;
    return c;
  }
  auto len = varint::read_u64(at);
  if (!len) return std::unexpected(StorageErr::cs(std::move(len).error()));
  if (len->value > at.size() - len->len) {
    return std::unexpected(StorageErr::io(io::IoError::unexpected_eof()));
  }
  const auto stored = at.subspan(len->len, static_cast<size_t>(len->value));
  if (auto r = compression::decompress(m, stored, c.owned_); !r) {
    return std::unexpected(StorageErr::io(std::move(r).error()));
  }
  c.data_ = c.owned_;
  c.stored_len_ = len->len + stored.size();
  return c;
}

StorageResult<Column::SortedBytes> Column::load_sorted_bytes(uint64_t n, CompressMethod bytes_m,
                                                             CompressMethod num_m,
                                                             std::span<const uint8_t> slice) {
  auto nums = decompress_data(num_m, slice, 0);
  if (!nums) return std::unexpected(std::move(nums).error());
  std::vector<uint32_t> shared, suffix;
  const auto data = nums->data_slice();
  auto l1 = num_compactor::decode_u32(n, data, shared);
  if (!l1) return std::unexpected(StorageErr::num(std::move(l1).error()));
  auto l2 = num_compactor::decode_u32(n, data.subspan(*l1), suffix);
  if (!l2) return std::unexpected(StorageErr::num(std::move(l2).error()));
  const size_t num_len = num_m == CompressMethod::Plain ? *l1 + *l2 : nums->stored_len();

  // Entries keep the low 16 bits, as they were written.
  std::vector<uint16_t> sh(shared.begin(), shared.end()), su(suffix.begin(), suffix.end());
  SortedBytes out{{}, 0};
  if (bytes_m == CompressMethod::Plain) {
    const auto at = slice.subspan(num_len);
    auto blen = varint::read_u64(at);
    if (!blen) return std::unexpected(StorageErr::cs(std::move(blen).error()));
    if (blen->value > at.size() - blen->len) {
      return std::unexpected(StorageErr::io(io::IoError::unexpected_eof()));
    }
    const size_t nb = static_cast<size_t>(blen->value);
    out.list = SortedDeltaBytesListCoreRaw(std::move(sh), std::move(su), at.subspan(blen->len, nb));
    out.len = num_len + blen->len + nb;
  } else {
    auto block = decompress_data(bytes_m, slice, num_len);
    if (!block) return std::unexpected(std::move(block).error());
    const auto d = block->data_slice();
    out.list = SortedDeltaBytesListCoreRaw(std::move(sh), std::move(su),
                                           std::vector<uint8_t>(d.begin(), d.end()));
    out.len = num_len + block->stored_len();
  }
  if (auto v = out.list.verify(static_cast<size_t>(n)); !v)
    return std::unexpected(std::move(v).error());
  return out;
}

void ColumnBytesBuilder::push(std::span<const uint8_t> bytes) {
  spans_.emplace_back(static_cast<uint32_t>(buf_.size()), static_cast<uint32_t>(bytes.size()));
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// ---- index nodes ---------------------------------------------------------------------

StorageResult<ColumnIndexVal::Decoded> ColumnIndexVal::decode(CompressMethod bytes_m,
                                                              CompressMethod num_m,
                                                              std::span<const uint8_t> slice) {
  auto n = varint::read_u32(slice);
  if (!n) return std::unexpected(StorageErr::cs(std::move(n).error()));
  size_t p = n->len;
  Decoded d{{}, 0};
  ColumnBytesBuilder* keys[2] = {&d.node.key1, &d.node.key2};
  for (auto* k : keys) {
    auto col = Column::load_sorted_bytes(n->value, bytes_m, num_m, slice.subspan(p));
    if (!col) return std::unexpected(std::move(col).error());
    p += col->len;
    for (size_t i = 0; i < col->list.size(); ++i) {
      col->list.seek(i);
      k->push(col->list.current());
    }
  }
  auto nums = Column::decompress_data(num_m, slice, p);
  if (!nums) return std::unexpected(std::move(nums).error());
  const auto data = nums->data_slice();
  auto a = num_compactor::decode_sorted_u32(uint64_t{n->value} + 1, data);
  if (!a) return std::unexpected(std::move(a).error());
  auto b = num_compactor::decode_sorted_u32(uint64_t{n->value} + 1, data.subspan(a->len));
  if (!b) return std::unexpected(std::move(b).error());
  p += num_m == CompressMethod::Plain ? a->len + b->len : nums->stored_len();
  // Deltas wrap in u32: a decreasing list can only come from damage.
  if (!non_decreasing(a->values) || !non_decreasing(b->values)) {
    return data_err("Column index offsets out of order");
  }
  d.node.offsets = std::move(a->values);
  d.node.items = std::move(b->values);
  d.len = p;
  return d;
}

std::pair<uint32_t, bool> ColumnIndexVal::search(std::span<const uint8_t> k1,
                                                 std::span<const uint8_t> k2) {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    int c = compare_bytes(key1.get(mid), k1);
    if (c == 0) c = compare_bytes(key2.get(mid), k2);
    if (c > 0) {
      hi = mid;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      search_pos = static_cast<uint32_t>(mid);
      return {search_pos, true};
    }
  }
  search_pos = lo == 0 ? 0 : static_cast<uint32_t>(lo - 1);
  return {search_pos, false};
}

std::optional<IndexStep> ColumnIndexVal::child_step() {
  const uint32_t i = cursor;
  if (i >= size()) return std::nullopt;
  IndexStep s{base + offsets[i], uint64_t{offsets[i + 1]} - offsets[i], items[i],
              uint64_t{items[i + 1]} - items[i]};
  cursor = search_pos = i + 1;
  return s;
}

// ---- index walk ----------------------------------------------------------------------

StorageResult<ColumnIndexReader> ColumnIndexReader::open(CommonStorage& store,
                                                         const ColumnMeta& meta) {
  ColumnIndexReader r(store, meta);
  if (meta.index_lens.size() > kMaxLevels) return data_err("Column index too deep");
  uint64_t s = meta.index_start;
  for (uint32_t l : meta.index_lens) {
    r.start_.push_back(s);
    r.len_.push_back(l);
    s += l;  // at most 32 levels of u32 lengths after a u64 start: checked below
    if (s < l) return data_err("Column index out of range");
  }
  if (meta.index_start > store.len() || s > store.len())
    return data_err("Column index out of range");
  std::reverse(r.start_.begin(), r.start_.end());
  std::reverse(r.len_.begin(), r.len_.end());
  return r;
}

Future<StorageResult<void>> ColumnIndexReader::push_node(uint64_t pos, uint64_t size) {
  buf_.resize(static_cast<size_t>(size));
  auto read_op = store_->read_at(pos, buf_);
  auto read = co_await read_op;
  if (!read) co_return std::unexpected(StorageErr::io(std::move(read).error()));
  auto d = ColumnIndexVal::decode(meta_->cmp.compress.ty, meta_->cmp.num_compress.ty, buf_);
  if (!d) co_return std::unexpected(std::move(d).error());
  const size_t depth = path_.size();
  d->node.base = is_bottom(depth) ? 0 : start_[depth + 1];
  path_.push_back(std::move(d->node));
  co_return StorageResult<void>{};
}

Future<StorageResult<std::optional<IndexStep>>> ColumnIndexReader::next_entry() {
  if (!started_) {
    started_ = true;
    if (start_.empty()) co_return std::optional<IndexStep>{};
    auto r_op = push_node(start_[0], len_[0]);
    auto r = co_await r_op;
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  while (!path_.empty()) {
    const size_t depth = path_.size() - 1;
    const auto step = path_.back().child_step();
    if (!step) {
      path_.pop_back();
      continue;
    }
    if (is_bottom(depth)) {
      // Data blocks lie before the index.
      if (step->pos + step->size > meta_->index_start)
        co_return data_err("Column index item out of range");
      co_return step;
    }
    // A child node lies inside the level below, and holds at least its count.
    const uint64_t lo = start_[depth + 1], hi = lo + len_[depth + 1];
    if (step->size == 0 || step->pos < lo || step->pos + step->size > hi) {
      co_return data_err("Column index item out of range");
    }
    auto r_op = push_node(step->pos, step->size);
    auto r = co_await r_op;
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  co_return std::optional<IndexStep>{};
}

Future<StorageResult<std::optional<IndexStep>>> ColumnIndexReader::next_block() {
  auto e_op = next_entry();
  auto e = co_await e_op;
  if (e && *e && (*e)->item_count == 0) co_return data_err("Unexpected emtpy column index");
  co_return e;
}

Future<StorageResult<void>> ColumnIndexReader::seek(std::string k1, std::string k2) {
  path_.clear();
  started_ = true;
  if (start_.empty()) co_return StorageResult<void>{};
  auto r_op = push_node(start_[0], len_[0]);
  auto r = co_await r_op;
  if (!r) co_return std::unexpected(std::move(r).error());
  for (;;) {
    const size_t depth = path_.size() - 1;
    ColumnIndexVal& node = path_.back();
    node.cursor = node.search(as_bytes(k1), as_bytes(k2)).first;
    if (is_bottom(depth)) co_return StorageResult<void>{};
    // Step into the found child; the cursor then stands after it, as the walk expects.
    const auto step = node.child_step();
    if (!step) co_return StorageResult<void>{};  // an empty node: nothing below
    const uint64_t lo = start_[depth + 1], hi = lo + len_[depth + 1];
    if (step->size == 0 || step->pos < lo || step->pos + step->size > hi) {
      co_return data_err("Column index item out of range");
    }
    auto c_op = push_node(step->pos, step->size);
    auto c = co_await c_op;
    if (!c) co_return std::unexpected(std::move(c).error());
  }
}

// ---- data blocks ---------------------------------------------------------------------

StorageResult<ColumnDataBlock> ColumnDataBlock::load(std::vector<uint8_t> bytes, uint64_t count,
                                                     const ColumnMeta& meta) {
  ColumnDataBlock b;
  b.bytes_ = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
  const std::span<const uint8_t> all(*b.bytes_);
  auto c1 = Column::load_sorted_bytes(count, meta.cmp.compress.ty, meta.cmp.num_compress.ty, all);
  if (!c1) return std::unexpected(std::move(c1).error());
  auto c2 = Column::load_sorted_bytes(count, meta.cmp.compress.ty, meta.cmp.num_compress.ty,
                                      all.subspan(c1->len));
  if (!c2) return std::unexpected(std::move(c2).error());
  b.first_ = std::move(c1->list);
  b.second_ = std::move(c2->list);
  return b;
}

std::pair<std::string_view, std::string_view> ColumnDataBlock::item(size_t i) {
  first_.seek(i);
  second_.seek(i);
  return {first_.get_str(), second_.get_str()};
}

namespace {

Future<StorageResult<ColumnDataBlock>> read_block(CommonStorage* store, const ColumnMeta* meta,
                                                  IndexStep step) {
  std::vector<uint8_t> bytes(static_cast<size_t>(step.size));
  auto r_op = store->read_at(step.pos, bytes);
  auto r = co_await r_op;
  if (!r) co_return std::unexpected(StorageErr::io(std::move(r).error()));
  co_return ColumnDataBlock::load(std::move(bytes), step.item_count, *meta);
}

}  // namespace

StorageResult<ColumnReader> ColumnReader::open(CommonStorage& store, const ColumnMeta& meta) {
  auto index = ColumnIndexReader::open(store, meta);
  if (!index) return std::unexpected(std::move(index).error());
  return ColumnReader(std::move(*index));
}

Future<StorageResult<std::optional<std::pair<std::string, std::string>>>> ColumnReader::next() {
  using Item = std::optional<std::pair<std::string, std::string>>;
  while (!block_ || at_ >= block_->size()) {
    auto e_op = index_.next_block();
    auto e = co_await e_op;
    if (!e) co_return std::unexpected(std::move(e).error());
    if (!*e) co_return Item{};
    auto b_op = read_block(&index_.store(), &index_.meta(), **e);
    auto b = co_await b_op;
    if (!b) co_return std::unexpected(std::move(b).error());
    block_.emplace(std::move(*b));
    at_ = 0;
  }
  const auto [a, b] = block_->item(at_++);
  co_return Item{std::pair{std::string(a), std::string(b)}};
}

Future<StorageResult<std::vector<std::string>>> column_lookup(CommonStorage* store, ColumnMeta meta,
                                                              std::string key) {
  std::vector<std::string> values;
  auto index = ColumnIndexReader::open(*store, meta);
  if (!index) co_return std::unexpected(std::move(index).error());
  auto s_op = index->seek(key, std::string());
  auto s = co_await s_op;
  if (!s) co_return std::unexpected(std::move(s).error());
  for (;;) {
    auto e_op = index->next_entry();
    auto e = co_await e_op;
    if (!e) co_return std::unexpected(std::move(e).error());
    if (!*e) break;
    if ((*e)->item_count == 0) co_return data_err("Unexpected emtpy column index item");
    auto block_op = read_block(store, &meta, **e);
    auto block = co_await block_op;
    if (!block) co_return std::unexpected(std::move(block).error());
    for (size_t i = 0; i < block->size(); ++i) {
      const auto [first, second] = block->item(i);
      if (first < key) continue;
      if (first > key) co_return values;  // items are sorted: nothing further matches
      values.emplace_back(second);
    }
  }
  co_return values;
}

StorageResult<ColumnStore> ColumnStore::open(std::span<const uint8_t> bytes) {
  auto len = varint::read_u64(bytes);
  if (!len) return std::unexpected(StorageErr::cs(std::move(len).error()));
  if (len->value > bytes.size() - len->len) {
    return std::unexpected(StorageErr::io(io::IoError::unexpected_eof()));
  }
  const auto packed = bytes.subspan(len->len, static_cast<size_t>(len->value));
  std::vector<uint8_t> meta_bytes;
  if (auto r = compression::decompress(CompressMethod::Lz4Block, packed, meta_bytes); !r) {
    return std::unexpected(StorageErr::io(std::move(r).error()));
  }
  auto meta = ColumnMeta::decode(meta_bytes);
  if (!meta) return std::unexpected(std::move(meta).error());
  return ColumnStore{std::move(*meta), bytes.subspan(len->len + packed.size())};
}

}  // namespace orblib
