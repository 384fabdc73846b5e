// The application catalogue of the search benchmarks: apps with three names each, as the
// search sees them: a Latin base name; a localized name (Chinese or Japanese for half the
// apps, Latin otherwise); and the pinyin spelling of the Chinese name, or else a second
// Latin variant. The same seed gives the same catalogue on every run and machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct CatalogueApp {
  std::string base;
  std::string localized;
  std::string third;
};

// splitmix64: the standard library's distributions differ between implementations.
class CatalogueRng {
 public:
  explicit CatalogueRng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  template <class T, size_t N>
  const T& pick(const T (&pool)[N]) {
    return pool[next() % N];
  }

 private:
  uint64_t s_;
};

inline std::vector<CatalogueApp> make_search_catalogue(size_t count = 5000,
                                                       uint64_t seed = 20250601) {
  static const char* const kWords[] = {
      "Visual",   "Studio",    "Code",     "Firefox", "Photo",    "Editor",   "Music",  "Player",
      "Terminal", "Mail",      "Calendar", "Notes",   "Maps",     "Weather",  "Chrome", "Slack",
      "Zoom",     "Spotify",   "Discord",  "Steam",   "Blender",  "Inkscape", "Krita",  "Audacity",
      "Office",   "Writer",    "Telegram", "Signal",  "Obsidian", "Notion",   "Figma",  "Docker",
      "Desktop",  "Preview",   "Browser",  "Files",   "Books",    "Podcasts", "News",   "Reminders",
      "Contacts", "Messages",  "Keynote",  "Pages",   "Numbers",  "Logic",    "Motion", "Activity",
      "Monitor",  "Disk",      "Utility",  "System",  "Settings", "Font",     "Voice",  "Memos",
      "Home",     "Shortcuts", "Console",  "Script",  "Manager",  "Viewer",   "Remote", "Network",
      "Backup",   "Sync",      "Cloud",    "Drive",   "Password", "Vault"};
  static const char* const kLatinLocalized[] = {
      "Éditeur",       "Lecteur",  "Musique",  "Fotos",   "Kalender",  "Notizen",
      "Karten",        "Wetter",   "Réglages", "Archivo", "Navegador", "Correo",
      "Einstellungen", "Aufnahme", "Vidéo",    "Bücher",  "Tâches",    "Größe"};
  // Han characters common in app names, each with the reading the name uses.
  struct Han {
    const char* ch;
    const char* pinyin;
  };
  static const Han kHan[] = {
      {"音", "yin"},   {"乐", "yue"},  {"网", "wang"}, {"易", "yi"},   {"云", "yun"},
      {"微", "wei"},   {"信", "xin"},  {"支", "zhi"},  {"付", "fu"},   {"宝", "bao"},
      {"淘", "tao"},   {"京", "jing"}, {"东", "dong"}, {"飞", "fei"},  {"书", "shu"},
      {"腾", "teng"},  {"讯", "xun"},  {"会", "hui"},  {"议", "yi"},   {"百", "bai"},
      {"度", "du"},    {"盘", "pan"},  {"爱", "ai"},   {"奇", "qi"},   {"艺", "yi"},
      {"视", "shi"},   {"频", "pin"},  {"地", "di"},   {"图", "tu"},   {"相", "xiang"},
      {"机", "ji"},    {"日", "ri"},   {"历", "li"},   {"天", "tian"}, {"气", "qi"},
      {"设", "she"},   {"置", "zhi"},  {"文", "wen"},  {"件", "jian"}, {"管", "guan"},
      {"理", "li"},    {"器", "qi"},   {"浏", "liu"},  {"览", "lan"},  {"计", "ji"},
      {"算", "suan"},  {"备", "bei"},  {"忘", "wang"}, {"录", "lu"},   {"照", "zhao"},
      {"片", "pian"},  {"编", "bian"}, {"辑", "ji"},   {"银", "yin"},  {"行", "hang"},
      {"中", "zhong"}, {"国", "guo"},  {"电", "dian"}, {"话", "hua"},  {"邮", "you"},
      {"箱", "xiang"}, {"游", "you"},  {"戏", "xi"},   {"开", "kai"},  {"发", "fa"},
      {"學", "xue"},   {"習", "xi"},   {"機", "ji"},   {"設", "she"},  {"定", "ding"}};
  static const char* const kJapanese[] = {
      "写真",   "メモ",     "カレンダー", "天気",         "ミュージック", "設定",
      "時計",   "計算機",   "地図",       "メール",       "ブラウザ",     "ファイル",
      "カメラ", "ビデオ",   "ニュース",   "リマインダー", "連絡先",       "翻訳",
      "いすゞ", "時々メモ", "ゲーム",     "書類",         "辞書",         "電卓"};
  static const char* const kSuffixes[] = {" Pro", " Lite", " Plus", " 2", " X", " Beta", " HD"};

  CatalogueRng rng(seed);
  std::vector<CatalogueApp> apps;
  apps.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    CatalogueApp app;
    for (uint64_t w = 0, n = 1 + rng.next() % 3; w < n; ++w) {
      if (w > 0) app.base += ' ';
      app.base += rng.pick(kWords);
    }
    const uint64_t kind = rng.next() % 4;
    if (kind == 0 || kind == 1) {
      // Chinese for a quarter of the apps, Japanese for another quarter.
      if (kind == 0) {
        for (uint64_t k = 0, n = 2 + rng.next() % 3; k < n; ++k) {
          const Han& h = rng.pick(kHan);
          app.localized += h.ch;
          app.third += h.pinyin;
        }
      } else {
        app.localized = rng.pick(kJapanese);
        app.third = app.base + rng.pick(kSuffixes);
      }
    } else {
      app.localized = std::string(rng.pick(kLatinLocalized)) + " " + rng.pick(kWords);
      app.third = app.base + rng.pick(kSuffixes);
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

// The catalogue's names, three per app, in app order.
inline std::vector<std::string> catalogue_names(const std::vector<CatalogueApp>& apps) {
  std::vector<std::string> names;
  names.reserve(apps.size() * 3);
  for (const auto& a : apps) {
    names.push_back(a.base);
    names.push_back(a.localized);
    names.push_back(a.third);
  }
  return names;
}

}  // namespace bench
