#include "orbgui/text/fallback/fallback_families.h"

#include <unicode/uscript.h>

#include <algorithm>

#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

// The emoji-presentation ranges, inclusive, sorted and disjoint.
constexpr uint32_t kEmojiRanges[][2] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
    {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6F8}, {0x1F910, 0x1F93A},
    {0x1F93C, 0x1F93E}, {0x1F940, 0x1F945}, {0x1F947, 0x1F94C}, {0x1F950, 0x1F96B},
    {0x1F980, 0x1F997}, {0x1F9C0, 0x1F9C0}, {0x1F9D0, 0x1F9E6},
};
static_assert(std::size(kEmojiRanges) == 75);

const FallbackFamilyTable::ScriptLists* lists_of(const FallbackFamilyTable& t, uint8_t script) {
  for (const auto& s : t.scripts) {
    if (s.script == script) return &s;
  }
  return nullptr;
}

void append_lists(const FallbackFamilyTable& t, uint8_t script, std::string_view tag, bool serif,
                  std::vector<std::string_view>& out) {
  // The script's own list.
  if (script == USCRIPT_HANGUL) {
    cjk_families(t, 1, serif, out);
  } else if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) {
    cjk_families(t, 0, serif, out);
  } else if (script == USCRIPT_HAN) {
    cjk_families(t, han_family_for_lang(tag), serif, out);
  } else if (const auto* l = lists_of(t, script)) {
    const auto& own = serif ? l->serif : l->sans;
    out.insert(out.end(), own.begin(), own.end());
  }
  out.insert(out.end(), t.common.begin(), t.common.end());
  cjk_families(t, han_family_for_lang(tag), serif, out);
}

}  // namespace

bool in_emoji_presentation_range(uint32_t c) {
  const auto* end = std::end(kEmojiRanges);
  const auto* it = std::upper_bound(std::begin(kEmojiRanges), end, c,
                                    [](uint32_t v, const uint32_t(&r)[2]) { return v < r[0]; });
  if (it == std::begin(kEmojiRanges)) return false;
  --it;
  return c >= (*it)[0] && c <= (*it)[1];
}

uint8_t detect_emoji_or_script(std::string_view text) {
  if (text.empty()) return kScriptEmpty;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t first = -1;
  for (size_t p = 0; p < text.size();) {
    size_t len = 1;
    const int32_t c = orblib::grapheme::detail::decode_utf8(s, p, text.size(), len);
    if (c < 0) len = 1;
    if (p == 0) first = c < 0 ? 0xFFFD : c;
    if (c >= 0 && in_emoji_presentation_range(static_cast<uint32_t>(c))) return kScriptEmoji;
    p += len;
  }
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(first, &err);
  if (U_FAILURE(err) || code < 0 || code >= kScriptEmoji) return USCRIPT_UNKNOWN;
  return static_cast<uint8_t>(code);
}

uint8_t han_family_for_lang(std::string_view tag) {
  if (tag == "zh-HK") return 2;
  if (tag == "zh-TW") return 3;
  const auto primary = tag.substr(0, tag.find('-'));
  if (primary == "ja") return 0;
  if (primary == "ko") return 1;
  return 4;
}

void cjk_families(const FallbackFamilyTable& t, uint8_t variant, bool serif,
                  std::vector<std::string_view>& out) {
  const auto& names = serif ? t.cjk_serif : t.cjk_sans;
  if (names.size() == 5) {
    out.push_back(names[variant]);
    for (uint8_t v : {4, 3, 2, 0, 1}) {
      if (v != variant) out.push_back(names[v]);
    }
  }
  out.insert(out.end(), t.cjk_tail.begin(), t.cjk_tail.end());
}

void fallback_families_sans(const FallbackFamilyTable& t, uint8_t script, std::string_view tag,
                            std::vector<std::string_view>& out) {
  append_lists(t, script, tag, false, out);
}

void fallback_families_serif(const FallbackFamilyTable& t, uint8_t script, std::string_view tag,
                             std::vector<std::string_view>& out) {
  append_lists(t, script, tag, true, out);
}

const FallbackFamilyTable& FallbackFamilyTable::empty() {
  static const auto* t = new FallbackFamilyTable();
  return *t;
}

}  // namespace orbgui
