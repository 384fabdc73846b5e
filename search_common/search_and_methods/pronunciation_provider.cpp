#include "search_common/search_and_methods/pronunciation_provider.h"

#include "orblib/macros/logger.h"
#include "search_common/normalize/utf8_chars.h"

namespace search_common {

namespace {
constexpr std::string_view kLogTarget =
    "search_common::search_and_methods::pronunciation_mapped_search";
}  // namespace

void PronunciationNoProvider::debug_fmt(std::string& out) const {
  out += "PronunciationNoProvider";
}

orblib::Future<orblib::Result<void>> PronunciationNoProvider::lookup(std::string,
                                                                     std::vector<std::string>*) {
  ORB_WARN("Should avoid using PronunciationNoProvider");
  co_return orblib::Result<void>{};
}

void PronunciationProviderMulti::debug_fmt(std::string& out) const {
  out += "PronunciationProviderMulti([";
  for (size_t i = 0; i < providers_.size(); ++i) {
    if (i > 0) out += ", ";
    providers_[i]->debug_fmt(out);
  }
  out += "])";
}

orblib::Future<orblib::Result<void>> PronunciationProviderMulti::lookup(
    std::string segment, std::vector<std::string>* out) {
  for (const auto& provider : providers_) {
    auto inner = provider->lookup(segment, out);
    auto done = co_await inner;
    if (!done) co_return done;
  }
  co_return orblib::Result<void>{};
}

orblib::Result<ColumnProvider> ColumnProvider::open(std::span<const uint8_t> store) {
  auto table = PinyinTable::decode(store);
  if (!table) return std::unexpected(table.error());
  return ColumnProvider(std::make_shared<const PinyinTable>(std::move(*table)));
}

orblib::Result<ColumnProvider> ColumnProvider::open_embedded() {
  auto table = embedded_pinyin_table();
  if (!table) return std::unexpected(table.error());
  return ColumnProvider(std::move(*table));
}

void ColumnProvider::debug_fmt(std::string& out) const {
  out += "ColumnProvider";
}

orblib::Future<orblib::Result<void>> ColumnProvider::lookup(std::string segment,
                                                            std::vector<std::string>* out) {
  char32_t c = 0;
  if (utf8::single_char(segment, c)) table_->append_syllables(c, *out);
  co_return orblib::Result<void>{};
}

void ColumnProvider::prepare_char_map(std::string_view folded_query, CharMap& char_map) {
  size_t pos = 0;
  while (pos < folded_query.size()) {
    const char32_t c = utf8::next_char(folded_query, pos);
    if ((c & ~char32_t{0x20}) >= 0x41 && (c & ~char32_t{0x20}) <= 0x5A) {
      char_map.chinese_variants = true;
      return;
    }
  }
}

std::unique_ptr<PronunciationProvider> choose_provider(
    std::vector<std::unique_ptr<PronunciationProvider>> list) {
  if (list.empty()) return std::make_unique<PronunciationNoProvider>();
  if (list.size() == 1) return std::move(list.front());
  return std::make_unique<PronunciationProviderMulti>(std::move(list));
}

}  // namespace search_common
