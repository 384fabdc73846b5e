/*
 * Checks that a window's saved geometry survives the trip to JSON and back, that bad text is
 * refused with a telling message, and that a saved frame is fitted to a display as expected. The
 * parsing and placement cases are tables run through one loop, so a new case is one more row. The
 * last test goes through the preferences on disk, which it redirects to a temporary directory
 * before its first load.
 */
#include "orbgui/app_utils/window_rect_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orbgui/app_utils/app_prefs.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;

// The exact bytes expected from the writer, so key order, spacing and the spelling "outter" all
// count.
constexpr const char* kSample =
    R"({"maximized":false,"inner":{"pos":{"x":10,"y":40},"size":{"width":800,"height":600}},)"
    R"("outter":{"pos":{"x":10,"y":12},"size":{"width":800,"height":628}}})";
const WindowRectStatus kSampleRecord{false, {{10, 40}, {800, 600}}, {{10, 12}, {800, 628}}};

TEST(WindowRectStatus, WritesTheCompactForm) {
  EXPECT_EQ(to_json(kSampleRecord), kSample);
  // The extremes of both integer types: positions are signed 32-bit and sizes unsigned. The
  // minimum is written as a subtraction because 2147483648 does not fit an int, and negating it
  // would give a wider type that braces refuse to narrow.
  WindowRectStatus neg{true, {{-5, -7}, {1, 2}}, {{-2147483647 - 1, 3}, {4294967295u, 0}}};
  EXPECT_EQ(*parse_window_rect_status(to_json(neg)), neg);
}

TEST(WindowRectStatus, ReadsObjectAndArrayForms) {
  EXPECT_EQ(*parse_window_rect_status(kSample), kSampleRecord);
  EXPECT_EQ(*parse_window_rect_status("[false, [[10, 40], [800, 600]], [[10, 12], [800, 628]]]"),
            kSampleRecord);
  // Any key order, other keys skipped, forms mixed.
  EXPECT_EQ(*parse_window_rect_status(
                R"({"extra":1,"outter":[[10,12],{"height":628,"width":800}],"maximized":false,)"
                R"("inner":{"size":[800,600],"pos":{"y":40,"x":10,"z":0}}})"),
            kSampleRecord);
}

TEST(WindowRectStatus, RefusesWithTheExpectation) {
  // 100,000 brackets would exhaust the stack of a parser that recursed without a limit. The
  // refusal is expected at column 65, the first bracket past 64 levels. The string must outlive
  // the table, which keeps a bare pointer to its characters.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"[false, [[10, 40], [800, 600]]]", "struct WindowRectStatus with 3 elements"},
      {"[false, [[10, 40]], [[10, 12], [800, 628]]]", "struct WindRect with 2 elements"},
      {"[false, [[10], [800, 600]], [[10, 12], [800, 628]]]",
       "struct PhysicalPosition with 2 elements"},
      {"[false, [[10, 40], [800, 600, 1]], [[10, 12], [800, 628]]]",
       "struct PhysicalSize with 2 elements"},
      {"[false, [[2147483648, 40], [800, 600]], [[10, 12], [800, 628]]]", "i32"},
      {"[false, [[1.5, 40], [800, 600]], [[10, 12], [800, 628]]]", "i32"},
      {"[false, [[1, 40], [-1, 600]], [[10, 12], [800, 628]]]", "u32"},
      {R"({"maximized":false,"inner":[[1,2],[3,4]]})", "missing field `outter`"},
      {"[1, [[10, 40], [800, 600]], [[10, 12], [800, 628]]]", "boolean"},
      {"{", "parse error"},
      {"", "parse error"},
      {deep.c_str(), "JSON nested deeper than 64 levels at line 1 column 65"},
  };
  // The assertion stops at the first text that is accepted, since there is no error to read from
  // it, while a wrong message is reported and the loop goes on.
  for (const Case& c : cases) {
    auto r = parse_window_rect_status(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos)
        << c.text << ": " << r.error().message();
  }
}

TEST(WindowRectStatus, PlacementTable) {
  using K = FramePlan::Kind;
  const DisplayBounds main{0, 0, 1920, 1080};
  const DisplayBounds right{1920, 0, 1920, 1080};
  struct Case {
    const char* why;
    FrameRequest req;
    std::optional<DisplayBounds> display;
    FramePlan plan;
  };
  // Worked example for the right edge: 1500 + 800 = 2300 passes 1920 and 1500 lies beyond the
  // middle, so x becomes 960. Starting at 800 with width 1500 also ends at 2300, but 800 is before
  // the middle and stays. On the second monitor the middle is 1920 + 960 = 2880.
  const Case cases[] = {
      {"maximized: only maximize", {{800, 600}, {10, 10}, 800, true}, main, {K::Maximize, {}, {}}},
      {"no frame in the record", {{800, 600}, {10, 10}, 0, false}, main, {K::Nothing, {}, {}}},
      {"fits: unchanged",
       {{800, 600}, {10, 12}, 800, false},
       main,
       {K::Place, {800, 600}, {10, 12}}},
      {"too large: reduced",
       {{3000, 2000}, {0, 0}, 3000, false},
       main,
       {K::Place, {1920, 1080}, {0, 0}}},
      {"left of the origin: the origin",
       {{800, 600}, {-300, -20}, 800, false},
       main,
       {K::Place, {800, 600}, {0, 0}}},
      {"past the right edge from the second half",
       {{800, 600}, {1500, 100}, 800, false},
       main,
       {K::Place, {800, 600}, {960, 100}}},
      {"past the bottom edge from the second half",
       {{800, 600}, {100, 900}, 800, false},
       main,
       {K::Place, {800, 600}, {100, 540}}},
      {"past the edge from the first half stays",
       {{1500, 600}, {800, 0}, 1500, false},
       main,
       {K::Place, {1500, 600}, {800, 0}}},
      {"second monitor keeps its width",
       {{800, 600}, {2000, 50}, 800, false},
       right,
       {K::Place, {800, 600}, {2000, 50}}},
      {"second monitor, past its right edge",
       {{800, 600}, {3420, 50}, 800, false},
       right,
       {K::Place, {800, 600}, {2880, 50}}},
      {"second monitor, left of it: its origin",
       {{800, 600}, {100, 50}, 800, false},
       right,
       {K::Place, {800, 600}, {1920, 50}}},
      {"no display: as saved",
       {{800, 600}, {-300, 5000}, 800, false},
       std::nullopt,
       {K::Place, {800, 600}, {-300, 5000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_window_frame(c.req, c.display), c.plan) << c.why;
}

TEST(WindowRectStatus, StoredUnderTheFrameKey) {
  // mkdtemp replaces the six X's in place, so the string must be writable and end with them.
  std::string tmpl = (fs::temp_directory_path() / "orb_rect_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
  // variable apart from an empty one.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);

  // A missing record is a success holding no value, unlike the unreadable one below, which is an
  // error.
  EXPECT_EQ(*load_window_rect_status(2), std::nullopt);
  ASSERT_TRUE(store_window_rect_status(2, kSampleRecord));
  EXPECT_EQ(*load_window_rect_status(2), kSampleRecord);
  const auto prefs = AppPrefs<UiPrefsKey>::load();
  // Reads the raw text back, which pins both the key number and the stored form.
  EXPECT_EQ(prefs.get(static_cast<UiPrefsKey>(2)), kSample);
  auto p = AppPrefs<UiPrefsKey>::load();
  // Valid JSON but one element instead of three, so the failure comes from the record's shape.
  p.set(static_cast<UiPrefsKey>(2), "[true]");
  ASSERT_TRUE(p.save());
  EXPECT_FALSE(load_window_rect_status(2).has_value()) << "an unreadable record is an error";

  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace orbgui
