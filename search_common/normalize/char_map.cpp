#include "search_common/normalize/char_map.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <limits>

#include "search_common/normalize/chinese_variants.h"
#include "search_common/normalize/utf8_chars.h"

namespace search_common {

namespace {

bool in_han_compat_ranges(char32_t c) {
  return (c >= 0x2F00 && c <= 0x2FDF) || (c >= 0xF900 && c <= 0xFA6D) ||
         (c >= 0x2F800 && c <= 0x2FA1F);
}

// NFKC of the character alone, when that is a single character.
char32_t han_compat_fold(char32_t c) {
  if (!in_han_compat_ranges(c)) return c;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return c;
  const icu::UnicodeString folded =
      nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status) || folded.countChar32() != 1) return c;
  return static_cast<char32_t>(folded.char32At(0));
}

char32_t kana_fold(char32_t c) {
  if (c >= 0x30A1 && c <= 0x30F6) return c - 0x60;
  if (c == 0x30FD) return 0x309D;
  if (c == 0x30FE) return 0x309E;
  return c;
}

// The unvoiced base of a hiragana that has a voiced pair, or 0.
char32_t hiragana_base(char32_t h) {
  if (h >= 0x304B && h <= 0x3062) return h - ((h - 0x304B) & 1);
  if (h >= 0x3064 && h <= 0x3069) return h - ((h - 0x3064) & 1);
  if (h >= 0x306F && h <= 0x307D) {
    const char32_t k = (h - 0x306F) % 3;
    return k == 2 ? 0 : h - k;  // the semi-voiced member has no pair
  }
  return 0;
}

// The same for a katakana, whose pair follows the hiragana 0x60 below it.
char32_t katakana_base(char32_t k) {
  if (k < 0x30A1 || k > 0x30FF) return 0;
  const char32_t base = hiragana_base(k - 0x60);
  return base == 0 ? 0 : base + 0x60;
}

bool is_han(char32_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return true;  // most of them, without asking ICU
  if (c < 0x2E80) return false;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

// No lower-case mapping in these blocks: kana, CJK, Hangul syllables, the ideograph planes.
bool caseless(char32_t c) {
  return (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// The variant step of a merged map, with the index fetched once per text.
char32_t fold_variant(const CharMap& cfg, const VariantIndex& index, char32_t c) {
  if (!cfg.map.empty()) {
    const auto it = cfg.map.find(c);
    if (it != cfg.map.end()) return it->second;
  }
  return cfg.chinese_variants ? index.representative(c) : c;
}

char32_t fold_with_cfg(const CharMap& cfg, const VariantIndex* index, IterationState& state,
                       char32_t c) {
  if (cfg.han_compat) c = han_compat_fold(c);
  if (cfg.kana_fold) c = kana_fold(c);
  if (index) c = fold_variant(cfg, *index, c);
  if (cfg.iteration_marks) c = expand_kana_iteration_mark(state, c);
  return c;
}

// Two neighbours of the expanded query that are kana with a voiced pair or Han characters
// and have the same key (the unvoiced base, or the Han character itself). Hiragana and
// katakana keys never meet: their bases lie in different blocks.
bool has_doubled_pair(std::string_view query) {
  IterationState state;
  char32_t prev_key = 0;
  size_t pos = 0;
  while (pos < query.size()) {
    const char32_t c = expand_kana_iteration_mark(state, utf8::next_char(query, pos));
    char32_t key = hiragana_base(c);
    if (key == 0) key = katakana_base(c);
    if (key == 0 && is_han(c)) key = c;
    if (key != 0 && key == prev_key) return true;
    prev_key = key;
  }
  return false;
}

template <bool kOffsets>
void fold_text(const CharMap& cfg, std::string_view text, std::string& out,
               std::vector<uint32_t>* offsets) {
  const bool lower = cfg.lowercase;
  const bool variants = cfg.chinese_variants || !cfg.map.empty();
  const VariantIndex* index = variants ? &variant_index() : nullptr;
  // ASCII passes unchanged through every step but the lower-case one unless the custom map
  // or the variant table names an ASCII character.
  bool ascii_plain = !cfg.chinese_variants || index->min_char() >= 0x80;
  for (const auto& [k, v] : cfg.map) ascii_plain = ascii_plain && k >= 0x80;
  const auto offset_of = [](size_t pos) {
    return static_cast<uint32_t>(std::min<size_t>(pos, std::numeric_limits<uint32_t>::max()));
  };
  IterationState state;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const auto b = static_cast<uint8_t>(text[pos]);
    if (b < 0x80 && ascii_plain) {
      // A run of ASCII at once.
      size_t end = pos + 1;
      while (end < text.size() && static_cast<uint8_t>(text[end]) < 0x80) ++end;
      const size_t at = out.size();
      out.append(text, pos, end - pos);
      if (lower) {
        for (size_t k = at; k < out.size(); ++k) {
          const char c = out[k];
          if (c >= 'A' && c <= 'Z') out[k] = static_cast<char>(c | 0x20);
        }
      }
      if constexpr (kOffsets) {
        for (size_t k = pos; k < end; ++k) offsets->push_back(offset_of(k));
      }
      state.prev = static_cast<uint8_t>(text[end - 1]);
      pos = end;
      continue;
    }
    const char32_t c = fold_with_cfg(cfg, index, state, utf8::next_char(text, pos));
    const size_t before = out.size();
    if (lower) {
      append_lowercase(out, c);
    } else {
      utf8::append(out, c);
    }
    if constexpr (kOffsets) offsets->insert(offsets->end(), out.size() - before, offset_of(start));
  }
  if constexpr (kOffsets) offsets->push_back(offset_of(text.size()));
}

void write_char(std::string& out, char32_t c) {
  out += '\'';
  utf8::append(out, c);
  out += '\'';
}

}  // namespace

CharMap CharMap::all_options() {
  CharMap m;
  m.lowercase = m.iteration_marks = m.chinese_variants = m.kana_fold = m.han_compat = true;
  return m;
}

void CharMap::merge(const CharMap& other) {
  lowercase = lowercase || other.lowercase;
  iteration_marks = iteration_marks || other.iteration_marks;
  if (!other.map.empty()) {
    map.reserve(map.empty() ? other.map.size() : map.size() + (other.map.size() + 1) / 2);
    for (const auto& [k, v] : other.map) map.insert_or_assign(k, v);
  }
  chinese_variants = chinese_variants || other.chinese_variants;
  kana_fold = kana_fold || other.kana_fold;
  han_compat = han_compat || other.han_compat;
}

void CharMap::debug_fmt(std::string& out) const {
  std::vector<std::pair<char32_t, char32_t>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  out += "CharMap { map: {";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    write_char(out, entries[i].first);
    out += ": ";
    write_char(out, entries[i].second);
  }
  const auto flag = [&](const char* name, bool v) {
    out += ", ";
    out += name;
    out += v ? ": true" : ": false";
  };
  out += '}';
  flag("lowercase", lowercase);
  flag("iteration_marks", iteration_marks);
  flag("chinese_variants", chinese_variants);
  flag("kana_fold", kana_fold);
  flag("han_compat", han_compat);
  out += " }";
}

char32_t expand_kana_iteration_mark(IterationState& state, char32_t c) {
  const char32_t p = state.prev;
  state.prev = c;
  if (p == IterationState::kNone) return c;
  switch (c) {
    case 0x309D:  // ゝ
      return hiragana_base(p) != 0 ? p : c;
    case 0x309E: {  // ゞ
      const char32_t base = hiragana_base(p);
      return base != 0 ? base + 1 : c;
    }
    case 0x30FD:  // ヽ
      return katakana_base(p) != 0 ? p : c;
    case 0x30FE: {  // ヾ
      const char32_t base = katakana_base(p);
      return base != 0 ? base + 1 : c;
    }
    case 0x3005:  // 々
      return is_han(p) ? p : c;
    default:
      return c;
  }
}

char32_t normalize_char(const CharMap& options, std::unordered_map<char32_t, char32_t>& map,
                        IterationState& state, char32_t c) {
  if (options.han_compat) c = han_compat_fold(c);
  if (options.kana_fold) c = kana_fold(c);
  if (options.chinese_variants) {
    if (const auto line = chinese_variant_line(c)) {
      size_t pos = 0;
      const char32_t first = utf8::next_char(*line, pos);
      while (pos < line->size()) map.insert_or_assign(utf8::next_char(*line, pos), first);
      c = first;
    }
  }
  if (options.iteration_marks) c = expand_kana_iteration_mark(state, c);
  return c;
}

char32_t normalize_char_with_cfg(const CharMap& cfg, IterationState& state, char32_t c) {
  const bool variants = cfg.chinese_variants || !cfg.map.empty();
  return fold_with_cfg(cfg, variants ? &variant_index() : nullptr, state, c);
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
    return;
  }
  if (caseless(c) || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    utf8::append(out, c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    utf8::append(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 d;
    U16_NEXT(dst, i, n, d);
    utf8::append(out, static_cast<char32_t>(d));
  }
}

NormalizedQuery normalize_query(const CharMap& options, std::string_view query) {
  NormalizedQuery out;
  CharMap& result = out.char_map;
  result.lowercase = options.lowercase;
  if (options.iteration_marks) result.iteration_marks = has_doubled_pair(query);
  if (options.kana_fold || options.han_compat) {
    size_t pos = 0;
    while (pos < query.size()) {
      const char32_t c = utf8::next_char(query, pos);
      if (options.kana_fold && ((c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE)) {
        result.kana_fold = true;
      }
      if (options.han_compat && (in_han_compat_ranges(c) || (c >= 0x3400 && c <= 0x9FFF) ||
                                 (c >= 0x20000 && c <= 0x2FA1F))) {
        result.han_compat = true;
      }
    }
  }
  const bool fold = options.han_compat || options.chinese_variants || options.kana_fold ||
                    options.iteration_marks;
  IterationState state;
  out.text.reserve(query.size());
  size_t pos = 0;
  while (pos < query.size()) {
    char32_t c = utf8::next_char(query, pos);
    if (fold) c = normalize_char(options, result.map, state, c);
    if (options.lowercase) {
      append_lowercase(out.text, c);
    } else {
      utf8::append(out.text, c);
    }
  }
  return out;
}

std::string_view detail::fold_target(const CharMap& cfg, std::string_view text, std::string& buf) {
  buf.clear();
  fold_text<false>(cfg, text, buf, nullptr);
  return buf;
}

void normalize_target_with_offsets(const CharMap& cfg, std::string_view text, std::string& folded,
                                   std::vector<uint32_t>& offsets) {
  folded.clear();
  offsets.clear();
  fold_text<true>(cfg, text, folded, &offsets);
}

}  // namespace search_common
