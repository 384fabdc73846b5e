// gen-search-data: writes search_common/data/chinese_variants.txt and pinyin_store.bin from
// the decompressed sources (scripts/regen-search-data fetches them from Debian's packages).
//
//   gen-search-data UNIHAN_READINGS OPENCC_DIR OUT_DIR
//       OPENCC_DIR holds the text dumps <name>.txt of the dictionaries --dictionaries lists
//   gen-search-data --dictionaries
//
// Prints the figures of both tables. The output depends on the sources alone.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "search_common/search_and_methods/pinyin_store.h"
#include "tools/gen-search-data/search_data.h"

namespace {

namespace gen = gen_search_data;

bool read_file(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

int fail(const std::string& message) {
  fmt::print(stderr, "gen-search-data: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--dictionaries") {
    for (const auto name : gen::kDictionaries) fmt::print("{}\n", name);
    return 0;
  }
  if (argc != 4) {
    return fail("usage: gen-search-data UNIHAN_READINGS OPENCC_DIR OUT_DIR | --dictionaries");
  }
  std::string readings_text;
  if (!read_file(argv[1], readings_text)) return fail(fmt::format("cannot read {}", argv[1]));
  std::vector<std::string> dict_texts;
  for (const auto name : gen::kDictionaries) {
    const std::string path = fmt::format("{}/{}.txt", argv[2], name);
    if (!read_file(path, dict_texts.emplace_back()))
      return fail(fmt::format("cannot read {}", path));
  }
  std::vector<std::string_view> dicts(dict_texts.begin(), dict_texts.end());

  const gen::Groups groups = gen::variant_groups(dicts);
  const std::string table = gen::variant_table(groups);
  auto readings = gen::parse_readings(readings_text);
  if (!readings) return fail(readings.error().message());
  auto items = gen::pinyin_items(*readings, groups);
  if (!items) return fail(items.error().message());
  auto store = search_common::encode_pinyin_store(*items);
  if (!store) return fail(store.error().message());
  // The store must read back as exactly what was written.
  auto check = search_common::PinyinTable::decode(*store);
  if (!check) return fail(check.error().message());
  if (check->item_count() != items->size()) return fail("the store does not read back whole");

  const std::string out = argv[3];
  if (!write_file(out + "/chinese_variants.txt", table.data(), table.size()) ||
      !write_file(out + "/pinyin_store.bin", store->data(), store->size())) {
    return fail(fmt::format("cannot write into {}", out));
  }

  const gen::TableFigures f = gen::table_figures(groups, table);
  fmt::print(
      "chinese_variants.txt: {} lines, {} characters ({} in the BMP), {} bytes, "
      "U+{:04X}..U+{:04X}\n",
      f.lines, f.chars, f.bmp_chars, f.bytes, static_cast<uint32_t>(f.min_char),
      static_cast<uint32_t>(f.max_char));
  std::string hist;
  for (const auto& [size, lines] : f.sizes) hist += fmt::format(" {}x{}", lines, size);
  fmt::print("  lines by group size (lines x size):{}\n", hist);
  fmt::print("pinyin_store.bin: {} characters, {} items, {} syllables, {} bytes\n",
             check->keys().size(), check->item_count(), check->syllable_list().size(),
             store->size());
  return 0;
}
