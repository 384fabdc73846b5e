// Pronunciation providers: asked one text segment (a grapheme cluster) at a time for its
// pronunciations, for Chinese characters their toneless pinyin syllables, so that a query
// such as zhongguo or zg finds 中国. The search holds one provider: the column store's, a
// chain of several, or none.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "search_common/normalize/char_map.h"
#include "search_common/search_and_methods/pinyin_store.h"

namespace search_common {

class PronunciationProvider {
 public:
  virtual ~PronunciationProvider() = default;

  // The provider's diagnostic text.
  virtual void debug_fmt(std::string& out) const = 0;
  // Appends the segment's candidates to `*out` (the caller owns and clears the list) and
  // completes with success or an error. The provider and the list outlive the lookup.
  virtual orblib::Future<orblib::Result<void>> lookup(std::string segment,
                                                      std::vector<std::string>* out) = 0;
  // Once per search, before the query's map is merged into the search's: switches on the
  // folding this provider's lookups rely on.
  virtual void prepare_char_map(std::string_view folded_query, CharMap& char_map) = 0;
};

// The provider of a search without pronunciations: no candidates, and a warning per lookup.
class PronunciationNoProvider final : public PronunciationProvider {
 public:
  void debug_fmt(std::string& out) const override;
  orblib::Future<orblib::Result<void>> lookup(std::string segment,
                                              std::vector<std::string>* out) override;
  void prepare_char_map(std::string_view, CharMap&) override {}
};

// Several providers asked in turn, each appending to the same list; the first error ends
// the walk. A pending inner lookup is resumed when the chain is driven again, never
// started anew.
class PronunciationProviderMulti final : public PronunciationProvider {
 public:
  explicit PronunciationProviderMulti(std::vector<std::unique_ptr<PronunciationProvider>> list)
      : providers_(std::move(list)) {}
  void debug_fmt(std::string& out) const override;
  orblib::Future<orblib::Result<void>> lookup(std::string segment,
                                              std::vector<std::string>* out) override;
  // The inner providers are not asked.
  void prepare_char_map(std::string_view, CharMap&) override {}

 private:
  std::vector<std::unique_ptr<PronunciationProvider>> providers_;
};

// Pinyin from a store. The store is decoded once into an immutable table that every
// provider over it shares, so making one per search costs a reference count, and a lookup
// is one probe that never suspends.
class ColumnProvider final : public PronunciationProvider {
 public:
  // Decodes `store`; a damaged store fails here, never later.
  static orblib::Result<ColumnProvider> open(std::span<const uint8_t> store);
  // Over the embedded store, decoded on the first call of the process.
  static orblib::Result<ColumnProvider> open_embedded();
  explicit ColumnProvider(std::shared_ptr<const PinyinTable> table) : table_(std::move(table)) {}

  void debug_fmt(std::string& out) const override;
  // The syllables of a segment of one character, alphabetical; none for anything else.
  orblib::Future<orblib::Result<void>> lookup(std::string segment,
                                              std::vector<std::string>* out) override;
  // Sets chinese_variants at the first ASCII letter of the query: lookups then see only
  // variant representatives, whose entries hold their whole group's readings.
  void prepare_char_map(std::string_view folded_query, CharMap& char_map) override;

  const PinyinTable& table() const { return *table_; }

 private:
  std::shared_ptr<const PinyinTable> table_;
};

// The provider of a search over `list`: none gives PronunciationNoProvider, one gives that
// provider, more give a PronunciationProviderMulti over them in order.
std::unique_ptr<PronunciationProvider> choose_provider(
    std::vector<std::unique_ptr<PronunciationProvider>> list);

}  // namespace search_common
