/*
 * Cuts a tag at its hyphens, checks the length and characters of each piece, then walks the pieces
 * from left to right with one index. Each stage takes the pieces that fit its shape and moves the
 * index on; if some are left at the end, the whole tag is refused. Letter case is settled during
 * parsing, so matching and printing need only plain comparison and joining.
 */
#include "orbgui/localization/lang_tag.h"

#include <algorithm>
#include <array>

namespace orbgui {

namespace {

// Spelled out for ASCII, so the result doesn't depend on the C locale as std::isalpha does.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool all_of(std::string_view s, bool (*f)(char)) {
  return std::all_of(s.begin(), s.end(), f);
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void append_sub(std::string& out, std::string_view sub) {
  out += '-';
  out += lower(sub);
}

// The irregular grandfathered tags of RFC 5646 §2.1, as the registry spells them:
// well-formed, but not of the language-script-region shape.
constexpr std::array<std::string_view, 17> kIrregular = {
    "en-GB-oed", "i-ami", "i-bnn",     "i-default", "i-enochian", "i-hak",
    "i-klingon", "i-lux", "i-mingo",   "i-navajo",  "i-pwn",      "i-tao",
    "i-tay",     "i-tsu", "sgn-BE-FR", "sgn-BE-NL", "sgn-CH-DE"};

}  // namespace

std::optional<LangTag> LangTag::parse(std::string_view text) {
  std::vector<std::string_view> subs;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    std::string_view s = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    // An empty text, a leading or trailing hyphen and a doubled one all produce an empty piece and
    // fail here.
    if (s.empty() || s.size() > 8 || !all_of(s, is_alnum)) return std::nullopt;
    subs.push_back(s);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  LangTag t;
  const std::string whole = lower(text);
  // Must come before the grammar, which would refuse "i-ami" for its one-letter first piece. The
  // whole tag becomes the language, in the registry's spelling, and the other parts stay empty.
  for (std::string_view irregular : kIrregular) {
    if (lower(irregular) == whole) {
      t.language_ = irregular;
      return t;
    }
  }
  size_t i = 0;
  auto parse_private = [&]() -> bool {
    // "x" then one or more subtags of 1 to 8 characters (already checked).
    if (i + 1 >= subs.size()) return false;
    t.private_use_ = lower(subs[i]);
    for (++i; i < subs.size(); ++i) append_sub(t.private_use_, subs[i]);
    return true;
  };
  if (subs[0].size() == 1 && (subs[0][0] == 'x' || subs[0][0] == 'X')) {
    if (!parse_private()) return std::nullopt;
    return t;
  }
  // language: 2-3 letters with up to three 3-letter extlangs, or 4, or 5-8 letters.
  std::string_view lang = subs[0];
  if (lang.size() < 2 || !all_of(lang, is_alpha)) return std::nullopt;
  t.language_ = lower(lang);
  i = 1;
  if (lang.size() <= 3) {
    // "zh-yue-HK" gives the language "zh-yue" and leaves "HK" for the region; the letter test
    // keeps a numeric region such as "419" out.
    for (int n = 0; n < 3 && i < subs.size() && subs[i].size() == 3 && all_of(subs[i], is_alpha);
         ++n, ++i) {
      append_sub(t.language_, subs[i]);
    }
  }
  if (i < subs.size() && subs[i].size() == 4 && all_of(subs[i], is_alpha)) {
    t.script_ = upper(subs[i].substr(0, 1)) + lower(subs[i].substr(1));
    ++i;
  }
  if (i < subs.size() && ((subs[i].size() == 2 && all_of(subs[i], is_alpha)) ||
                          (subs[i].size() == 3 && all_of(subs[i], is_digit)))) {
    t.region_ = upper(subs[i]);
    ++i;
  }
  // Takes "1996" or "rozaj". A four-letter piece at this point fits nothing, so "en-US-Latn" is
  // refused.
  while (i < subs.size() &&
         ((subs[i].size() >= 5) || (subs[i].size() == 4 && is_digit(subs[i][0])))) {
    t.variants_.push_back(lower(subs[i]));
    ++i;
  }
  while (i < subs.size() && subs[i].size() == 1) {
    if (subs[i][0] == 'x' || subs[i][0] == 'X') {
      if (!parse_private()) return std::nullopt;
      break;
    }
    std::string ext = lower(subs[i]);
    size_t n = 0;
    // "u-ca-gregory" is kept as one string with n = 2. The next one-character piece ends it, and a
    // singleton with nothing after it is an error.
    for (++i; i < subs.size() && subs[i].size() >= 2; ++i, ++n) append_sub(ext, subs[i]);
    if (n == 0) return std::nullopt;
    t.extensions_.push_back(std::move(ext));
  }
  if (i != subs.size()) return std::nullopt;
  return t;
}

// Not symmetric: "zh" matches "zh-Hant-TW", but not the other way round. Extensions and private
// use play no part, and "de-1996" matches plain "de" because no variant pair is left to compare.
bool LangTag::matches(const LangTag& tag) const {
  if (language_ != tag.language_) return false;
  if (!script_.empty() && script_ != tag.script_) return false;
  if (!region_.empty() && region_ != tag.region_) return false;
  const size_t n = std::min(variants_.size(), tag.variants_.size());
  for (size_t i = 0; i < n; ++i) {
    if (variants_[i] != tag.variants_[i]) return false;
  }
  return true;
}

std::string LangTag::to_string() const {
  std::string out = language_;
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    // The language is empty for a tag that is private use alone, so "x-abc" gets no leading
    // hyphen.
    if (!out.empty()) out += '-';
    out += s;
  };
  add(script_);
  add(region_);
  for (const auto& v : variants_) add(v);
  for (const auto& e : extensions_) add(e);
  add(private_use_);
  return out;
}

}  // namespace orbgui
