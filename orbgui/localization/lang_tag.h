// BCP 47 (RFC 5646) language tags: the well-formed syntax, subtags in their canonical
// letter case, and the language-range match that picks a translation for a locale.
//
//   auto range = LangTag::parse("zh-hans");       // zh-Hans
//   auto tag = LangTag::parse("ZH-hans-cn");      // zh-Hans-CN
//   range->matches(*tag);                         // true
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbgui {

class LangTag {
 public:
  // A well-formed tag (irregular grandfathered tags included), or none.
  static std::optional<LangTag> parse(std::string_view text);

  // This tag, used as a language range, matches `tag`: equal language (with extended
  // subtags); no script here or the same; no region here or the same; the variants equal
  // pairwise as far as both have them.
  bool matches(const LangTag& tag) const;

  const std::string& language() const { return language_; }  // with extlangs: "zh-yue"
  const std::string& script() const { return script_; }
  const std::string& region() const { return region_; }
  const std::vector<std::string>& variants() const { return variants_; }
  // The tag in canonical case.
  std::string to_string() const;

 private:
  std::string language_;
  std::string script_;
  std::string region_;
  std::vector<std::string> variants_;
  std::vector<std::string> extensions_;  // "u-ca-gregory" each
  std::string private_use_;              // "x-abc", without the rest
};

}  // namespace orbgui
