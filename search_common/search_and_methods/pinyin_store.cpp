#include "search_common/search_and_methods/pinyin_store.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <unordered_map>

#include "orblib/common_storage/common_storage.h"
#include "orblib/storage/column.h"
#include "orblib/task/future.h"
#include "search_common/data/embedded.h"
#include "search_common/normalize/utf8_chars.h"

namespace search_common {

namespace {

using orblib::Error;
using orblib::Result;

std::unexpected<Error> damaged(std::string_view detail) {
  return std::unexpected(Error(fmt::format("Damaged pinyin store: {}", detail)));
}

// Wakes nothing: the store is in memory, so its reads never wait.
class NoWake final : public orblib::WakeTarget {
 public:
  void wake_by_ref() noexcept override {}
  void retain() noexcept override {}
  void release() noexcept override {}
};

}  // namespace

class PinyinTableBuilder {
 public:
  Result<void> add(std::string_view key, std::string_view value) {
    char32_t c = 0;
    if (!utf8::single_char(key, c)) {
      return orblib::make_error("item {} has the key {:?}, not one character", count_, key);
    }
    if (!is_pinyin_syllable(value)) {
      return orblib::make_error("item {} has {:?}, not a syllable", count_, value);
    }
    if (count_ > 0 && (c < last_key_ || (c == last_key_ && value <= last_value_))) {
      return orblib::make_error("item {} is out of order", count_);
    }
    if (table_.ids_.size() >= (1u << 24)) return orblib::make_error("more than 2^24 items");
    if (table_.keys_.empty() || table_.keys_.back() != c) {
      table_.keys_.push_back(c);
      starts_.push_back(static_cast<uint32_t>(table_.ids_.size()));
    } else if (table_.ids_.size() - starts_.back() >= 255) {
      return orblib::make_error("too many readings of U+{:04X}", static_cast<uint32_t>(c));
    }
    // A syllable is at most 8 bytes (six letters, or a form with ü): its bytes are its key.
    uint64_t packed = 0;
    std::memcpy(&packed, value.data(), value.size());
    auto [it, fresh] = ids_.try_emplace(packed, table_.syllables_.size());
    if (fresh) table_.syllables_.emplace_back(value);
    table_.ids_.push_back(static_cast<uint16_t>(it->second));
    last_key_ = c;
    last_value_.assign(value);
    ++count_;
    return {};
  }

  PinyinTable finish() && {
    PinyinTable& t = table_;
    const size_t cap = std::bit_ceil(std::max<size_t>(t.keys_.size() * 3 / 2 + 1, 2));
    t.slots_.assign(cap, PinyinTable::Slot{PinyinTable::kFree, 0});
    t.mask_ = cap - 1;
    t.shift_ = 32 - static_cast<unsigned>(std::countr_zero(cap));
    starts_.push_back(static_cast<uint32_t>(t.ids_.size()));
    for (size_t k = 0; k < t.keys_.size(); ++k) {
      const char32_t c = t.keys_[k];
      size_t i = (c * 0x9E3779B1u) >> t.shift_;
      while (t.slots_[i].key != PinyinTable::kFree) i = (i + 1) & t.mask_;
      t.slots_[i] = {c, starts_[k] << 8 | (starts_[k + 1] - starts_[k])};
    }
    return std::move(table_);
  }

 private:
  PinyinTable table_;
  std::vector<uint32_t> starts_;
  std::unordered_map<uint64_t, size_t> ids_;
  char32_t last_key_ = 0;
  std::string last_value_;
  size_t count_ = 0;
};

bool is_pinyin_syllable(std::string_view s) {
  if (s == "l\u00FC" || s == "n\u00FC" || s == "l\u00FCe" || s == "n\u00FCe") return true;
  if (s.empty() || s.size() > 6) return false;
  for (const char ch : s) {
    if (ch < 'a' || ch > 'z') return false;
  }
  return true;
}

orblib::ColumnWriteOptions pinyin_store_options() {
  orblib::ColumnWriteOptions o;
  o.compress = {orblib::CompressMethod::Lz4Frame, 0};
  o.num_compress = {orblib::CompressMethod::Lz4Frame, 0};
  o.block_items = 2048;
  o.node_entries = 64;
  return o;
}

Result<std::vector<uint8_t>> encode_pinyin_store(
    std::span<const std::pair<std::string, std::string>> items) {
  PinyinTableBuilder check;
  for (const auto& [key, value] : items) {
    if (auto r = check.add(key, value); !r) return std::unexpected(r.error());
  }
  auto area = orblib::write_column(items, pinyin_store_options());
  if (!area) return std::unexpected(Error(area.error()));
  return orblib::encode_column_store(*area);
}

Result<PinyinTable> PinyinTable::decode(std::span<const uint8_t> store) {
  auto opened = orblib::ColumnStore::open(store);
  if (!opened) return damaged(opened.error().to_string());
  orblib::MemStorage mem(opened->area);
  auto reader = orblib::ColumnReader::open(mem, opened->meta);
  if (!reader) return damaged(reader.error().to_string());
  PinyinTableBuilder builder;
  NoWake no_wake;
  const orblib::Waker waker = orblib::Waker::adopt(&no_wake);
  orblib::Context cx(waker);
  for (;;) {
    // One root future per item: a chain that never suspends resumes its callers nested, so
    // one future over the whole walk would use stack in proportion to the items.
    orblib::FutureDriver<orblib::StorageResult<std::optional<std::pair<std::string, std::string>>>>
        next(reader->next());
    auto polled = next.poll(cx);
    if (polled.is_pending()) return damaged("a read did not complete");
    auto item = polled.take();
    if (!item) return damaged(item.error().to_string());
    if (!*item) break;
    if (auto added = builder.add((*item)->first, (*item)->second); !added) {
      return damaged(added.error().message());
    }
  }
  return std::move(builder).finish();
}

std::vector<std::string_view> PinyinTable::syllables(char32_t c) const {
  std::vector<std::string_view> out;
  const uint32_t v = find(c);
  for (uint32_t i = v >> 8, end = i + (v & 0xFF); i < end; ++i) out.push_back(syllables_[ids_[i]]);
  return out;
}

Result<std::shared_ptr<const PinyinTable>> embedded_pinyin_table() {
  static const auto* table = new Result<std::shared_ptr<const PinyinTable>>(
      []() -> Result<std::shared_ptr<const PinyinTable>> {
        auto t = PinyinTable::decode(data::pinyin_store());
        if (!t) return std::unexpected(t.error());
        return std::make_shared<const PinyinTable>(std::move(*t));
      }());
  return *table;
}

}  // namespace search_common
