/*
 * Checks that three ways of finding cluster boundaries agree: stepping forward, stepping backward
 * and splitting the whole text must give the same byte offsets, for plain ASCII, emoji, flags,
 * combining marks, CR LF, jamo, right-to-left letters and an invalid byte.
 */
#include "orblib/utils/grapheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orblib::grapheme {
namespace {

// Stepping forward and back over every boundary gives the clusters `for_each` gives.
TEST(GraphemeSplitter, BoundariesBothWaysAgreeWithTheSplit) {
  auto sp = GraphemeSplitter::create();
  ASSERT_TRUE(sp);
  const std::string texts[] = {
      "abc",
      "a\U0001F44D\U0001F3FDb",
      "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA",
      "e\u0301x\r\ny",
      "\u1100\u1161\u11A8a",
      "\u0645\u0631\u062d\u0628\u0627 \u05d0\u05b8",
      std::string("a\xff"
                  "b",
                  3),
  };
  for (const std::string& t : texts) {
    std::vector<size_t> want{0};
    sp->for_each(t, [&](std::string_view c) {
      // The clusters are views into t, so pointer differences are byte offsets: the text with the
      // combining accent gives 0, 3, 4, 6, 7, with CR LF kept whole.
      want.push_back(static_cast<size_t>(c.data() - t.data()) + c.size());
    });
    std::vector<size_t> fwd{0};
    for (size_t p = 0; p < t.size();) fwd.push_back(p = sp->next_boundary(t, p));
    EXPECT_EQ(fwd, want) << t;
    std::vector<size_t> back{t.size()};
    for (size_t p = t.size(); p > 0;) back.insert(back.begin(), p = sp->prev_boundary(t, p));
    EXPECT_EQ(back, want) << t;
  }
  EXPECT_EQ(sp->next_boundary("ab", 9), 2u);
  EXPECT_EQ(sp->prev_boundary("ab", 0), 0u);
}

}  // namespace
}  // namespace orblib::grapheme
