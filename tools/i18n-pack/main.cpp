// i18n-pack --keys LO-HI --out FILE LANG.json...
// Packs the language files (the tag is each file's name without ".json") into one
// translation resource, entries in argument order. Exit 1 with a message on any refusal.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/i18n-pack/i18n_pack.h"

int main(int argc, char** argv) {
  std::string out_path;
  i18n_pack::KeyRange keys{0, UINT32_MAX};
  std::vector<i18n_pack::LangSource> langs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "--keys" && i + 1 < argc) {
      unsigned lo = 0, hi = 0;
      if (std::sscanf(argv[++i], "%u-%u", &lo, &hi) != 2 || lo > hi) {
        fmt::print(stderr, "i18n-pack: bad --keys {}\n", argv[i]);
        return 2;
      }
      keys = {lo, hi};
    } else {
      std::filesystem::path p(a);
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        fmt::print(stderr, "i18n-pack: cannot read {}\n", a);
        return 1;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      langs.push_back({p.stem().string(), ss.str()});
    }
  }
  if (out_path.empty() || langs.empty()) {
    fmt::print(stderr, "usage: i18n-pack --keys LO-HI --out FILE LANG.json...\n");
    return 2;
  }
  auto blob = i18n_pack::pack(langs, keys);
  if (!blob) {
    fmt::print(stderr, "i18n-pack: {}\n", blob.error().message());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob->data()),
            static_cast<std::streamsize>(blob->size()));
  if (!out) {
    fmt::print(stderr, "i18n-pack: cannot write {}\n", out_path);
    return 1;
  }
  return 0;
}
