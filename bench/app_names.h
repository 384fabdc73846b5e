// Application-like names for the fuzzy-matching benchmarks: Latin words with accents, CJK
// names, emoji with modifiers and ZWJ sequences, mixed as a launcher's catalogue mixes
// them. The same seed gives the same list on every run.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline std::vector<std::string> make_app_names(size_t count, uint32_t seed) {
  static const char* const kLatin[] = {
      "Visual",      "Studio",   "Code",      "Firefox",    "Photo",    "Editor",  "Music",
      "Player",      "Terminal", "Mail",      "Calendar",   "Notes",    "Maps",    "Weather",
      "Calculator",  "Chrome",   "Slack",     "Zoom",       "Spotify",  "Discord", "Steam",
      "Blender",     "Inkscape", "Krita",     "Audacity",   "Office",   "Writer",  "Impress",
      "Thunderbird", "Telegram", "Signal",    "Obsidian",   "Notion",   "Figma",   "Docker",
      "Desktop",     "Android",  "Preview",   "Browser",    "Files",    "Books",   "Podcasts",
      "News",        "Stocks",   "Reminders", "Contacts",   "Messages", "Keynote", "Pages",
      "Numbers",     "Final",    "Cut",       "Pro",        "Logic",    "Motion",  "Activity",
      "Monitor",     "Disk",     "Utility",   "System",     "Settings", "Font",    "Screenshot",
      "Voice",       "Memos",    "Home",      "Shortcuts",  "Console",  "Script",  "Café",
      "Résumé",      "Über",     "Naïve",     "Cafe\u0301", "Manager",  "Viewer",  "Studio",
      "Remote",      "Network",  "Backup",    "Sync",       "Cloud",    "Drive",   "Password",
      "Vault"};
  static const char* const kCjk[] = {
      "微信",       "网易云音乐", "钉钉",         "飞书",   "腾讯会议",   "百度网盘",   "爱奇艺",
      "优酷",       "哔哩哔哩",   "支付宝",       "淘宝",   "京东",       "搜狗输入法", "有道词典",
      "酷狗音乐",   "迅雷",       "日历",         "备忘录", "計算機",     "写真",       "メモ",
      "カレンダー", "天気",       "ミュージック", "한글",   "카카오톡",   "네이버",     "设置",
      "终端",       "浏览器",     "文件管理器",   "照片",   "音乐播放器", "编辑器"};
  static const char* const kEmoji[] = {"📷",
                                       "🎵",
                                       "🎮",
                                       "💬",
                                       "📝",
                                       "👍🏽",
                                       "👨‍👩‍👧",
                                       "🇯🇵",
                                       "🧑🏻‍💻",
                                       "❤️",
                                       "⭐",
                                       "🗂️",
                                       "🌦️"};
  std::mt19937 rng(seed);
  auto pick = [&](const auto& pool) -> const char* {
    return pool[rng() % (sizeof(pool) / sizeof(pool[0]))];
  };
  // Appending piece by piece (rather than string + string) also keeps g++ 12's overlap
  // warning on temporaries quiet.
  auto add = [](std::string& s, const char* sep, const char* word) {
    s.append(sep);
    s.append(word);
  };
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t kind = rng() % 20;
    std::string name;
    if (kind < 12) {  // Latin, one to three words
      const uint32_t words = 1 + rng() % 3;
      for (uint32_t w = 0; w < words; ++w) add(name, w ? " " : "", pick(kLatin));
    } else if (kind < 17) {  // CJK, sometimes with a Latin word
      add(name, "", pick(kCjk));
      if (rng() % 3 == 0) add(name, " ", pick(kLatin));
      if (rng() % 4 == 0) add(name, "", pick(kCjk));
    } else {  // emoji in front of Latin words
      add(name, "", pick(kEmoji));
      add(name, " ", pick(kLatin));
      if (rng() % 2 == 0) add(name, " ", pick(kLatin));
    }
    if (rng() % 8 == 0) add(name, " ", std::to_string(rng() % 30).c_str());
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace bench
