#include "search_common/data/embedded.h"

#include <cstddef>

// Defined by the arrays the build generates from the data files.
namespace search_common::data::embedded {
extern const unsigned char kChineseVariants[];
extern const size_t kChineseVariantsSize;
extern const unsigned char kPinyinStore[];
extern const size_t kPinyinStoreSize;
}  // namespace search_common::data::embedded

namespace search_common::data {

std::string_view chinese_variants() {
  return {reinterpret_cast<const char*>(embedded::kChineseVariants),
          embedded::kChineseVariantsSize};
}

std::span<const uint8_t> pinyin_store() {
  return {embedded::kPinyinStore, embedded::kPinyinStoreSize};
}

}  // namespace search_common::data
