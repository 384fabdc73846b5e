#include "orbgui/platform/key_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orbgui {
namespace {

TEST(KeyCodeTest, TheNamesAreUniqueAndRoundTrip) {
  std::set<std::string_view> seen;
  for (unsigned c = 0; c < kKeyCodeCount; ++c) {
    const std::string_view name = key_code_str(static_cast<uint8_t>(c));
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(key_code_from_name(name), c) << name;
  }
  EXPECT_EQ(seen.size(), 194u);
}

TEST(KeyCodeTest, AnchorsOfEachSection) {
  const struct {
    uint8_t code;
    std::string_view name;
  } cases[] = {
      {0, "Backquote"},   {5, "Digit0"},       {14, "Digit9"},  {19, "KeyA"},
      {44, "KeyZ"},       {49, "Slash"},       {50, "AltLeft"}, {62, "Space"},
      {71, "NonConvert"}, {72, "Delete"},      {78, "PageUp"},  {79, "ArrowDown"},
      {82, "ArrowUp"},    {83, "NumLock"},     {84, "Numpad0"}, {113, "NumpadSubtract"},
      {114, "Escape"},    {115, "Fn"},         {119, "Pause"},  {120, "BrowserBack"},
      {127, "Eject"},     {128, "LaunchApp1"}, {141, "WakeUp"}, {142, "Hyper"},
      {158, "Katakana"},  {159, "F1"},         {193, "F35"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_code_str(c.code), c.name) << int{c.code};
  EXPECT_EQ(key_codes::kEscape, 114);
}

TEST(KeyCodeTest, BytesPastTheTableAreUnidentified) {
  for (unsigned c : {194u, 200u, 255u}) {
    std::string out;
    key_code_name(static_cast<uint8_t>(c), std::back_inserter(out));
    EXPECT_EQ(out, "Unidentified");
  }
  std::string out;
  key_code_name(62, std::back_inserter(out));
  EXPECT_EQ(out, "Space");
}

TEST(KeyCodeTest, XkbNamesMapOntoCodes) {
  EXPECT_EQ(key_code_from_xkb_name("AC01"), key_codes::kKeyA);
  EXPECT_EQ(key_code_from_xkb_name("ESC"), key_codes::kEscape);
  EXPECT_EQ(key_code_from_xkb_name("FK01"), key_codes::kF1);
  EXPECT_EQ(key_code_from_xkb_name("I169"), key_codes::kEject);
  EXPECT_EQ(key_code_from_xkb_name("XXXX"), std::nullopt);
}

}  // namespace
}  // namespace orbgui
