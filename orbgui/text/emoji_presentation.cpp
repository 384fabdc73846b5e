#include "orbgui/text/emoji_presentation.h"

#include <unicode/uchar.h>

#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

constexpr uint32_t kVs15 = 0xFE0E;
constexpr uint32_t kVs16 = 0xFE0F;
constexpr uint32_t kZwj = 0x200D;
constexpr uint32_t kKeycap = 0x20E3;

bool has_emoji_prop(uint32_t c, UProperty p) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), p) != 0;
}

}  // namespace

bool wants_emoji_presentation(std::string_view cluster) {
  if (!may_want_emoji(cluster)) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(cluster.data());
  int32_t first = -1;
  bool vs15 = false, vs16 = false, keycap = false, zwj_pict = false, modifier = false;
  bool after_zwj = false;
  for (size_t p = 0; p < cluster.size();) {
    size_t len = 1;
    int32_t c = orblib::grapheme::detail::decode_utf8(s, p, cluster.size(), len);
    if (c < 0 || len == 0) {
      c = 0xFFFD;
      len = 1;
    }
    const auto u = static_cast<uint32_t>(c);
    if (first < 0) {
      first = c;
    } else if (u == kVs15) {
      vs15 = true;
    } else if (u == kVs16) {
      vs16 = true;
    } else if (u == kKeycap) {
      keycap = true;
    } else if (after_zwj && has_emoji_prop(u, UCHAR_EXTENDED_PICTOGRAPHIC)) {
      zwj_pict = true;
    } else if (has_emoji_prop(u, UCHAR_EMOJI_MODIFIER)) {
      modifier = true;
    }
    after_zwj = u == kZwj;
    p += len;
  }
  if (first < 0) return false;
  const auto f = static_cast<uint32_t>(first);
  if (vs15) return false;
  if (!has_emoji_prop(f, UCHAR_EMOJI)) return false;
  return vs16 || keycap || zwj_pict || (modifier && has_emoji_prop(f, UCHAR_EMOJI_MODIFIER_BASE)) ||
         has_emoji_prop(f, UCHAR_EMOJI_PRESENTATION);
}

void emoji_presentation_ranges(std::string_view text, std::vector<ByteRange>& out) {
  out.clear();
  if (!may_want_emoji(text)) return;
  auto splitter = orblib::grapheme::thread_splitter();
  if (!splitter) return;
  uint32_t at = 0;
  (*splitter)->for_each(text, [&](std::string_view c) {
    const auto end = at + static_cast<uint32_t>(c.size());
    if (wants_emoji_presentation(c)) {
      if (!out.empty() && out.back().end == at) {
        out.back().end = end;
      } else {
        out.push_back(ByteRange{at, end});
      }
    }
    at = end;
  });
}

}  // namespace orbgui
