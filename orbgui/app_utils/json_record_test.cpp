#include "orbgui/app_utils/json_record.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orbgui::json_record {
namespace {

std::string nest(size_t levels, std::string_view inner = "") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (size_t i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

// The pieces one after another. Not `"..." + std::string(...)`: g++ 12 at -O3 warns that such
// a concatenation copies out of bounds (GCC bug 105651) and -Werror makes that an error.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

TEST(JsonDepth, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: within the limit
    bool is_json = false;
  };
  const Case cases[] = {
      {"", ""},
      {nest(64, "1"), "", true},
      {nest(65, "1"), "JSON nested deeper than 64 levels at line 1 column 193"},
      {cat({"[\n", nest(64)}), "JSON nested deeper than 64 levels at line 2 column 188"},
      // Closing brackets bring the depth back down; strings do not count, escapes included.
      {cat({nest(64), nest(64)}), ""},
      {cat({"[\"", std::string(100, '['), "\"]"}), "", true},
      {cat({"[\"\\\"", std::string(100, '{'), "\"]"}), "", true},
      {cat({"[\"\\\\\"", std::string(64, '['), std::string(64, ']'), "]"}),
       "JSON nested deeper than 64 levels at line 1 column 69"},
      {std::string(16'000'000, '['), "JSON nested deeper than 64 levels at line 1 column 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = check_depth(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    if (c.is_json) {
      EXPECT_TRUE(parse(c.text)) << "the parser takes what the check lets through";
    }
  }
  auto deep = parse(nest(65, "1"), {"path"});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 64 levels at line 1 column 193");
}

TEST(JsonDuplicates, TopLevelOrEveryObject) {
  struct Case {
    std::string_view text;
    DuplicateScope scope;
    std::optional<std::string_view> refused;  // the duplicate named, or accepted
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", DuplicateScope::TopLevel, "a"},
      {R"({"x":{"a":1,"a":2}})", DuplicateScope::TopLevel, std::nullopt},
      {R"({"x":{"a":1,"a":2}})", DuplicateScope::EveryObject, "a"},
      {R"([{"b":1},{"a":1,"b":2,"b":3}])", DuplicateScope::EveryObject, "b"},
      // Equal names in different objects, and names not asked about, are no repeat.
      {R"({"a":{"a":1},"x":[{"a":1},{"a":2}]})", DuplicateScope::EveryObject, std::nullopt},
      {R"({"a":1,"c":1,"c":2})", DuplicateScope::EveryObject, std::nullopt},
      {R"({"s":"{\"a\":1,\"a\":2}"})", DuplicateScope::EveryObject, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, {"a", "b"}, c.scope);
    if (!c.refused) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), fmt::format("duplicate field `{}`", *c.refused)) << c.text;
    }
  }
}

}  // namespace
}  // namespace orbgui::json_record
