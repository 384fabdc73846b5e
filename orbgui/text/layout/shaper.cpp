/*
 * Turns a run of text into glyph groups, either through the font system or with fixed advances for
 * tests. The fake shaper splits the text into grapheme clusters, settles a script for each, and
 * then cuts the list into groups wherever the script changes or an "fi" symbol stands. Groups are
 * built in text order and reversed at the end for odd levels.
 */
#include "orbgui/text/layout/shaper.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "orbgui/text/font_system.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {

TextShapedRes FontSystemShaper::shape(const FontProperties& font, std::string_view text,
                                      std::span<const uint8_t> levels, float font_size) {
  auto fs = FontSystem::global().lock();
  return Font::resolve_runs(*fs, font, text, levels, font_size);
}

Shaper& font_system_shaper() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed.
  static auto* shaper = new FontSystemShaper();
  return *shaper;
}

namespace {

struct ScriptCluster {
  uint32_t start = 0;
  uint32_t len = 0;
  UScriptCode script = USCRIPT_COMMON;
  bool wide = false;
  bool fi = false;  // a "fi" symbol
};

// Needs a non-empty string, because U8_NEXT reads the first byte without checking the length.
// Malformed UTF-8 yields U+FFFD.
UChar32 first_char(std::string_view s) {
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

TextShapedRes FakeShaper::shape(const FontProperties&, std::string_view text,
                                std::span<const uint8_t> levels, float font_size) {
  ++calls;
  shaped_bytes += text.size();
  // The first byte's level decides for the whole run.
  const bool odd = !levels.empty() && (levels[0] & 1) != 0;

  std::vector<ScriptCluster> clusters;
  auto splitter = orblib::grapheme::thread_splitter();
  auto add = [&](std::string_view c) {
    const auto start = static_cast<uint32_t>(c.data() - text.data());
    const UChar32 ch = first_char(c);
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(ch, &err);
    const int ea = u_getIntPropertyValue(ch, UCHAR_EAST_ASIAN_WIDTH);
    const bool wide = ea == U_EA_WIDE || ea == U_EA_FULLWIDTH;
    if (ligature_fi && !clusters.empty() && c == "i" && !clusters.back().fi &&
        clusters.back().len == 1 && text[clusters.back().start] == 'f') {
      // The "i" is absorbed by the "f" cluster before it, which then covers two bytes but still
      // gets one advance.
      clusters.back().len = 2;
      clusters.back().fi = true;
      return;
    }
    clusters.push_back(ScriptCluster{start, static_cast<uint32_t>(c.size()), sc, wide, false});
  };
  if (splitter) {
    (*splitter)->for_each(text, add);
  } else {
    for (size_t i = 0; i < text.size(); ++i) add(text.substr(i, 1));
  }
  // Common and inherited characters join the script run before them.
  for (size_t i = 1; i < clusters.size(); ++i) {
    auto& c = clusters[i];
    if (c.script == USCRIPT_COMMON || c.script == USCRIPT_INHERITED)
      c.script = clusters[i - 1].script;
  }
  // After the forward pass only a leading stretch can still be common or inherited. It takes the
  // script that follows, so "(a" becomes one Latin run.
  for (size_t i = clusters.size(); i-- > 1;) {
    auto& c = clusters[i - 1];
    if (c.script == USCRIPT_COMMON || c.script == USCRIPT_INHERITED) c.script = clusters[i].script;
  }

  TextShapedRes res;
  res.rtl = odd;
  res.meta.em = font_size;
  // Emits clusters [from, to), which must not be empty. Glyph offsets are relative to the group: a
  // cluster at byte 6 in a group starting at byte 4 is stored as 2.
  auto flush = [&](size_t from, size_t to, bool symbol) {
    TextShapedGroup g;
    g.reversed = odd;
    g.multi_c_symbol = symbol;
    g.meta.em = font_size;
    g.cluster = clusters[from].start;
    g.str_len = clusters[to - 1].start + clusters[to - 1].len - g.cluster;
    for (size_t i = from; i < to; ++i) {
      const float adv = clusters[i].wide ? kWide : kNarrow;
      FontShapedInfo info{clusters[i].len, 1, clusters[i].start - g.cluster};
      g.pos_list.push_back({info, FontShapedPos{adv, 0, 0, 0}});
      g.meta.total_width += adv;
    }
    if (odd) std::reverse(g.pos_list.begin(), g.pos_list.end());
    res.meta.total_width += g.meta.total_width;
    res.groups.push_back(std::move(g));
  };
  size_t from = 0;
  for (size_t i = 0; i < clusters.size(); ++i) {
    // A symbol closes the open run and stands alone, so "afib" gives the groups "a", "fi" and "b".
    if (clusters[i].fi) {
      if (i > from) flush(from, i, false);
      flush(i, i + 1, true);
      from = i + 1;
    } else if (i > from && clusters[i].script != clusters[from].script) {
      flush(from, i, false);
      from = i;
    }
  }
  if (from < clusters.size()) flush(from, clusters.size(), false);
  // Glyphs were already reversed inside each group; reversing the groups too puts the whole run in
  // visual order.
  if (odd) std::reverse(res.groups.begin(), res.groups.end());
  return res;
}

}  // namespace orbgui
