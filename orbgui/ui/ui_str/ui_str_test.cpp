/*
 * Checks the plain and localized forms of UiStr, with and without an entered context, against a
 * small English store. Log output is captured from stdout, so both the silence of plain forms and
 * the warning for an LcText are tested as text. Contexts are entered through scoped objects, so
 * the enclosing block decides how long one stays innermost.
 */
#include "orbgui/ui/ui_str/ui_str.h"

#include <gtest/gtest.h>

#include <thread>

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

std::shared_ptr<const TrTemplates> english() {
  // Key 23 has three pieces, the last one empty, so it takes two values, one for each gap.
  return TrTemplates::builder().add(8, {"Cancel"}).add(23, {"Error: ", ", reason: ", ""}).build();
}

std::vector<UiStr> plain_forms() {
  return {UiStr::string("a"),
          UiStr::kstring(KString("b")),
          UiStr::kstring(KString::from_static("c")),
          UiStr::compact("d"),
          UiStr::compact_arc(std::make_shared<const std::string>("e")),
          UiStr::str("f")};
}

TEST(UiStrTest, PlainFormsDisplayWithoutAContextAndNeverLog) {
  std::string out;
  {
    orblib::test_support::StdoutCapture capture;
    for (const UiStr& s : plain_forms()) s.display(out);
    std::string logged = capture.take();
    EXPECT_EQ(logged, "");
  }
  EXPECT_EQ(out, "abcdef");
  for (const UiStr& s : plain_forms()) EXPECT_TRUE(s.str_no_tr().has_value());
  EXPECT_FALSE(UiStr::lc(LcText{8, {}}).str_no_tr().has_value());
  // The copied KString must view its own string: the vector it came from is gone after this
  // statement.
  UiStr copy = plain_forms()[1];
  EXPECT_EQ(copy.str_no_tr(), "b");
}

TEST(UiStrTest, LcTextTranslatesThroughTheContextOrGivesTheErrorText) {
  UiContextCore ctx;
  ctx.set_shared_handle(english());
  EXPECT_EQ(UiStr::lc(LcText{8, {}}).to_text(ctx), "Cancel");
  EXPECT_EQ(UiStr::lc(LcText{999, {}}).to_text(ctx),
            "Localization translate error (key 999): key not found.");
  // One value for two gaps gives the error message as the text, so the caller has no failure to
  // handle.
  EXPECT_EQ(
      UiStr::lc(LcText{23, {LcArg::str("x")}}).to_text(ctx),
      "Localization translate error (key 23): Unmatched replace count: required: 2, provides: 1");
  EXPECT_EQ(UiStr::lc(LcText{23, {LcArg::str("x"), LcArg::string("y")}}).to_text(*english()),
            "Error: x, reason: y");
}

TEST(UiStrTest, DisplayUsesTheInnermostEnteredContext) {
  UiContextCore outer, inner;
  inner.set_shared_handle(english());
  UiStr s = UiStr::lc(LcText{8, {}});
  {
    // `outer` has no store set, so "Cancel" can come only from `inner`.
    EnteredUiContext e1(outer);
    EnteredUiContext e2(inner);
    EXPECT_EQ(fmt::format("{}", s), "Cancel");
  }
  EXPECT_EQ(entered_ui_context_depth(), 0u);
  // Entries are per thread.
  EnteredUiContext e(inner);
  // `e` is still entered on this thread, yet the new thread finds no context.
  std::thread([] { EXPECT_EQ(innermost_ui_context(), nullptr); }).join();
}

TEST(UiStrTest, DisplayWithoutAContextWritesNothingAndWarnsOnce) {
  std::string out, logged;
  {
    orblib::test_support::StdoutCapture capture;
    UiStr::lc(LcText{8, {LcArg::str("v")}}).display(out);
    logged = capture.take();
  }
  EXPECT_EQ(out, "");
  EXPECT_NE(logged.find("[orbgui::ui::ui_str] Call Display on UiStr when ctx not found: "
                        "LcText(LcText { key: 8, replaces: [Str(\"v\")] })"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace orbgui
