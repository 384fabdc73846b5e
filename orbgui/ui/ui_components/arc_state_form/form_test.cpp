/*
 * Checks how a form row sizes and places its two children, how items join a form and report failed
 * checks, how numeric text reaches the record, and how errors turn into widgets. The layout tests
 * use probe leaves with given sizes and read back rects and layout counts. The form tests replace
 * the post hook through FormPostFixture, so messages land in a vector and are read there instead
 * of travelling up a tree. A form is updated before it is checked, because its items enter the
 * state's list during the update.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_components/arc_state_form/form_item.h"
#include "orbgui/ui/ui_components/arc_state_form/form_simple_row.h"
#include "orbgui/ui/ui_components/arc_state_form/form_widget_simple.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using test_support::probe_box;
using test_support::probe_of;

// ---- Row layout ----

struct FormRowCase {
  const char* why;
  FormRowWidthTy ty;
  float w;
  Size label;
  // The flex weights come from here. An empty list still takes part in sharing: two empty lists
  // split the width in half.
  std::vector<SizeHint> label_hints;
  Size input;
  std::vector<SizeHint> input_hints;
  bool up_down;
  // Left, top, right and bottom with the row at the origin, so {240, 0, 360, 20} is 120 wide and
  // 20 high.
  Rect label_rect;
  Rect input_rect;
};

// Side by side, the children share the offered width less the gap of 12. Normal at 300 leaves 288:
// an input of 120 gives the label 168, and an input of 40 gives it 248. Up-down keeps the natural
// widths and starts the input at 20 + 12 = 32.
TEST(FormSimpleRowTest, OrientationAndWidthsFollowTheRules) {
  const SizeHint flex1{SizeHint::Flex, 1, 0};
  // Small at 200 leaves 188: equal weights get 94 each, a fixed input of 50 leaves 138, and the
  // heavy label stops at 188 - 64 = 124. Label minimums can push a row past its width. At 100 the
  // input's share is 88 / 1.1 = 80, but the label keeps 20 instead of 8, so the input ends at 20 +
  // 12 + 80 = 112. At 150 the minimum of 32 puts the end at 32 + 12 + 138 / 1.01 = 180.63.
  const std::vector<FormRowCase> cases = {
      {"normal below 240 is up-down",
       FormRowWidthTy::Normal,
       239,
       {50, 20},
       {},
       {50, 20},
       {},
       true,
       {0, 0, 50, 20},
       {0, 32, 50, 52}},
      {"normal at 360 is side by side, input at the right edge",
       FormRowWidthTy::Normal,
       360,
       {200, 20},
       {},
       {120, 20},
       {},
       false,
       {0, 0, 200, 20},
       {240, 0, 360, 20}},
      {"normal at 300: a 200-wide label + 64 fits, so side by side and shared",
       FormRowWidthTy::Normal,
       300,
       {200, 20},
       {},
       {120, 20},
       {},
       false,
       {0, 0, 168, 20},
       {180, 0, 300, 20}},
      {"normal at 300: 250 + 64 > 300 and 300 < 370 is up-down",
       FormRowWidthTy::Normal,
       300,
       {250, 20},
       {},
       {120, 20},
       {},
       true,
       {0, 0, 250, 20},
       {0, 32, 120, 52}},
      {"normal at 300: 250 + 64 > 300 but 300 >= 250 + 40",
       FormRowWidthTy::Normal,
       300,
       {250, 20},
       {},
       {40, 20},
       {},
       false,
       {0, 0, 248, 20},
       {260, 0, 300, 20}},
      {"large is always up-down",
       FormRowWidthTy::Large,
       1000,
       {10, 20},
       {},
       {10, 20},
       {},
       true,
       {0, 0, 10, 20},
       {0, 32, 10, 52}},
      {"a 20-wide label keeps 20 against the share rule",
       FormRowWidthTy::Small,
       100,
       {20, 20},
       {{SizeHint::Flex, 0.1f, 0}},
       {200, 20},
       {flex1},
       false,
       {0, 0, 20, 20},
       {32, 0, 112, 20}},
      {"a 100-wide label never below 32",
       FormRowWidthTy::Small,
       150,
       {100, 20},
       {{SizeHint::Flex, 0.01f, 0}},
       {200, 20},
       {flex1},
       false,
       {0, 0, 32, 20},
       {44, 0, 180.633667f, 20}},
      {"equal weights share half",
       FormRowWidthTy::Small,
       200,
       {300, 20},
       {},
       {300, 20},
       {},
       false,
       {0, 0, 94, 20},
       {106, 0, 200, 20}},
      {"a heavy label still leaves min(iw, 64, a/2) to the input",
       FormRowWidthTy::Small,
       200,
       {300, 20},
       {{SizeHint::Flex, 100, 0}},
       {300, 20},
       {},
       false,
       {0, 0, 124, 20},
       {136, 0, 200, 20}},
      {"a fixed-width input keeps its width",
       FormRowWidthTy::Small,
       200,
       {300, 20},
       {},
       {50, 20},
       {{SizeHint::FixedWidth, 50, 0}},
       false,
       {0, 0, 138, 20},
       {150, 0, 200, 20}},
      {"leftover space goes to the input first",
       FormRowWidthTy::Small,
       200,
       {30, 20},
       {},
       {300, 20},
       {},
       false,
       {0, 0, 30, 20},
       {42, 0, 200, 20}},
  };
  UiContext ctx = UiContext::create();
  UiContextMeta& meta = ctx.data_unlocked().meta;
  for (const FormRowCase& c : cases) {
    // Each case needs a new row, since a row keeps the natural widths it has measured.
    FormSimpleRow row(c.ty, probe_box(c.label, c.label_hints), probe_box(c.input, c.input_hints));
    row.layout({{0, 0}, c.w, INFINITY}, meta);
    EXPECT_EQ(row.st.st.lay_up_down, c.up_down) << c.why;
    const Rect& l = row.st.st.label_rects;
    const Rect& i = row.st.st.input_rects;
    // Shares such as 138 / 1.01 are not exact in floating point, so edges are compared within
    // 0.001.
    EXPECT_NEAR(l.left, c.label_rect.left, 1e-3) << c.why;
    EXPECT_NEAR(l.right, c.label_rect.right, 1e-3) << c.why;
    EXPECT_NEAR(l.bottom, c.label_rect.bottom, 1e-3) << c.why;
    EXPECT_NEAR(i.left, c.input_rect.left, 1e-3) << c.why;
    EXPECT_NEAR(i.right, c.input_rect.right, 1e-3) << c.why;
    EXPECT_NEAR(i.top, c.input_rect.top, 1e-3) << c.why;
    EXPECT_NEAR(i.bottom, c.input_rect.bottom, 1e-3) << c.why;
  }
}

TEST(FormSimpleRowTest, NarrowRowsMeasureOnceAndPlaceCentred) {
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  // Widths up to the gap of 12 leave nothing for the children. The row then returns its position
  // and the offered width with height 0, and skips both children.
  for (float w : {12.0f, 5.0f, 0.0f}) {
    FormSimpleRow row(FormRowWidthTy::Small, probe_box({10, 10}), probe_box({10, 10}));
    EXPECT_EQ(row.layout({{3, 4}, w, 100}, d.meta), (UnitLayoutRes{{3, 4}, {w, 0}})) << w;
    EXPECT_EQ(probe_of(row.label()).layouts, 0) << "neither child is laid out at " << w;
    EXPECT_EQ(probe_of(row.input()).layouts, 0) << w;
  }

  // Natural widths are measured once: a second layout lays each child out only once more.
  FormSimpleRow row(FormRowWidthTy::Small, probe_box({40, 20}), probe_box({60, 40}));
  // The first layout runs each child twice, once for its natural width and once for the final one.
  // The second reuses the cached width and runs it once, which makes 3.
  row.layout({{0, 0}, 300, 100}, d.meta);
  row.layout({{0, 0}, 300, 100}, d.meta);
  EXPECT_EQ(probe_of(row.label()).layouts, 3);
  EXPECT_EQ(probe_of(row.input()).layouts, 3);
  // Side by side the shorter label is centred on the input; the input sits at the right.
  row.place({10, 10, 310, 110}, d);
  // The row is as high as the input, 40, so the label of 20 starts at 10 + (40 - 20) / 2 = 20. The
  // input starts at 310 - 60 = 250.
  EXPECT_EQ(probe_of(row.label()).placed, (Rect{10, 20, 50, 40}));
  EXPECT_EQ(probe_of(row.input()).placed, (Rect{250, 10, 310, 50}));

  FormSimpleRow up(FormRowWidthTy::Large, probe_box({40, 20}), probe_box({60, 40}));
  up.layout({{0, 0}, 300, 100}, d.meta);
  up.place({10, 10, 310, 110}, d);
  EXPECT_EQ(probe_of(up.label()).placed, (Rect{10, 10, 50, 30}));
  // Stacked, the input's top is 10 + 20 + 12 = 42. Placement moves it to the right edge, although
  // its layout rect starts at the left.
  EXPECT_EQ(probe_of(up.input()).placed, (Rect{250, 42, 310, 82}));
  EXPECT_EQ(up.children().len(), 2u);
  // The valid child indexes are 0 and 1; an index past them ends the process instead of returning
  // a null child.
  EXPECT_DEATH(up.children().get_mut(2), "");
}

// ---- Form state, items, check ----

struct FormTestCfg {
  uint16_t port = 5;
  uint8_t mode = 0;
  std::string name;
};

// Posted events held for inspection.
struct FormPostFixture {
  FormPostFixture() {
    saved = ui_error_hooks().post;
    // The hook captures this, so the fixture must stay at one address while it is installed. The
    // destructor puts the saved hook back, or later posts would call into a dead object.
    ui_error_hooks().post = [this](AppEvent ev) { posted.push_back(std::move(ev)); };
  }
  ~FormPostFixture() { ui_error_hooks().post = saved; }
  // The FormCReqErrMsg of each posted message, in order.
  std::vector<std::shared_ptr<FormCReqErrMsg>> messages() {
    std::vector<std::shared_ptr<FormCReqErrMsg>> out;
    // Events of other kinds are skipped. The returned pointers share ownership, so the messages
    // outlive the clearing of the list, and each call yields only what was posted since the
    // previous one.
    for (AppEvent& ev : posted) {
      auto* up = ev.get_if<app_ev::BubbleEvent>();
      if (!up) continue;
      const auto* m = std::get_if<UiNodeMessage>(&up->command->message.payload);
      if (m && m->get<FormCReqErrMsg>())
        out.push_back(std::static_pointer_cast<FormCReqErrMsg>(m->value));
    }
    posted.clear();
    return out;
  }
  std::function<void(AppEvent)> saved;
  std::vector<AppEvent> posted;
};

FormVerifyFn<FormTestCfg> form_test_needs_name(size_t min_len) {
  // The minimum length is captured by value, because the verifier is stored in an item and runs
  // long after this function has returned.
  return [min_len](const FormTestCfg& c) -> std::expected<void, FormVerifyErr> {
    if (c.name.size() >= min_len) return {};
    return std::unexpected(FormVerifyErr::text(UiStr::str("too short")));
  };
}

TEST(ArcStateFormTest, ItemsRegisterOnlyWithTheirOwnRecord) {
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  // Forms push providers while they update their subtree. The count taken here shows later whether
  // each push was matched by a pop.
  const size_t providers = d.meta.provider_len();
  auto a = FormStateData<FormTestCfg>::create({});
  auto b = FormStateData<FormTestCfg>::create({});
  // Form b holds one item of b, one of a, and a nested form a with one item of a.
  FlexContainerRawProps<ChildList> inner_p;
  inner_p.children.items.push_back(
      make_widget<FormItem<FormTestCfg>>(probe_box({1, 1}), a->record_id(), nullptr));
  auto inner = make_widget<ArcStateForm<FormTestCfg>>(
      FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(inner_p)), a);
  FlexContainerRawProps<ChildList> p;
  p.children.items.push_back(
      make_widget<FormItem<FormTestCfg>>(probe_box({1, 1}), b->record_id(), nullptr));
  p.children.items.push_back(
      make_widget<FormItem<FormTestCfg>>(probe_box({1, 1}), a->record_id(), nullptr));
  p.children.items.push_back(std::move(inner));
  ArcStateForm<FormTestCfg> form(
      FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(p)), b);
  // The second update would add every item again if registration did not recognise items already
  // in the list.
  form.update(d);
  form.update(d);
  EXPECT_EQ(b->items.size(), 1u) << "a's item under b stays a plain wrapper; no duplicates";
  EXPECT_EQ(a->items.size(), 1u) << "the nested form of a took its own item";
  EXPECT_EQ(d.meta.provider_len(), providers) << "the provider stacks are restored";

  // Two forms over one state: both register into the one list.
  ArcStateForm<FormTestCfg> twin(
      make_widget<FormItem<FormTestCfg>>(probe_box({1, 1}), b->record_id(), nullptr), b);
  twin.update(d);
  EXPECT_EQ(b->items.size(), 2u);
  // Without any form the item is unregistered and still lays out its child.
  FormItem<FormTestCfg> lone(probe_box({7, 8}), a->record_id(), nullptr);
  lone.update(d);
  EXPECT_FALSE(lone.st);
  EXPECT_EQ(lone.layout({{0, 0}, 100, 100}, d.meta).size, (Size{7, 8}));
}

TEST(ArcStateFormTest, CheckSendsOnlyChangesAndEnsuresTheFirstFailure) {
  FormPostFixture f;
  UiContext ctx = UiContext::create();
  auto st = FormStateData<FormTestCfg>::create({});
  // The name has 2 characters, so of the minimums 1, 3 and 4 the first passes and the other two
  // fail.
  st->record->lock()->name = "ab";
  FlexContainerRawProps<ChildList> p;
  for (size_t need : {1u, 3u, 4u}) {
    p.children.items.push_back(make_widget<FormItem<FormTestCfg>>(
        probe_box({1, 1}), st->record_id(), form_test_needs_name(need)));
  }
  ArcStateForm<FormTestCfg> form(
      FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(p)), st);
  // Registration follows child order, which the checks below rely on when they match messages to
  // items by index.
  form.update(ctx.data_unlocked());
  ASSERT_EQ(st->items.size(), 3u);

  EXPECT_FALSE(form_check(*st));
  auto m = f.messages();
  // An item that passes and has shown no message has nothing to clear, so only the two failing
  // items post.
  ASSERT_EQ(m.size(), 2u) << "the passing first item sends nothing";
  EXPECT_EQ(m[0]->from, st->items[1]->nd);
  EXPECT_TRUE(m[0]->ensure_visible);
  EXPECT_FALSE(m[1]->ensure_visible) << "only until the first failure of the run";
  // No area receives the event here, so the content is still in its cell and can be inspected.
  EXPECT_TRUE(m[1]->msg.lock()->value().widget);

  EXPECT_FALSE(form_check(*st));
  EXPECT_TRUE(f.messages().empty()) << "nothing changed, nothing sent";

  // Four characters satisfy all three minimums. Only the two items that had shown a message send a
  // clearing one, which is why the count is 2 and not 3.
  st->record->lock()->name = "abcd";
  EXPECT_TRUE(form_check(*st));
  m = f.messages();
  ASSERT_EQ(m.size(), 2u);
  for (auto& msg : m) EXPECT_FALSE(msg->msg.lock()->value().widget) << "a pass clears the message";
}

TEST(ArcStateFormTest, NumericBindingParsesOrKeepsTheRecord) {
  struct Case {
    std::string text;
    std::optional<uint16_t> stored;  // none: the parse message, record unchanged
  };
  // Empty text means 0, and one leading plus and leading zeros are accepted. A lone plus, a minus,
  // spaces and non-ASCII digits are rejected. The text of a million nines fails at its fifth
  // digit, where 99999 exceeds 65535, so its length costs nothing in parsing.
  const std::vector<Case> cases = {
      {"", 0},
      {"+7", 7},
      {"65535", 65535},
      {"007", 7},
      {"65536", {}},
      {"-1", {}},
      {"+", {}},
      {"1a", {}},
      {" 1", {}},
      {"١", {}},
      {std::string(1000000, '9'), {}},
  };
  FormPostFixture f;
  UiNodePtr field = UiNode::new_node();
  for (const Case& c : cases) {
    // A new state for each case starts the port at 5, the value expected back when the text is
    // rejected.
    auto st = FormStateData<FormTestCfg>::create({});
    auto bind_store = [&](uint16_t v) {
      // Taking the lock here works only if the caller has already released it. It is unlocked
      // again at once, as the next change needs it.
      EXPECT_TRUE(st->lock.try_lock()) << "the state lock is released first";
      st->lock.unlock();
      st->record->lock()->port = v;
    };
    // This flag lives across the three calls below, as it does in a real field's callback, and
    // decides whether a good text has a message to clear.
    bool shown = false;
    std::string out;
    {
      // The warning goes to standard output. The inner scope ends the capture before the checks
      // run, so their own output is not swallowed.
      orblib::test_support::StdoutCapture cap;
      form_u16_changed(*st, c.text, *field, shown, bind_store);
      out = cap.take();
    }
    // Shortened so that a failure on the million-digit text does not print all of it.
    const std::string why = c.text.substr(0, 12);
    EXPECT_EQ(st->record->lock()->port, c.stored.value_or(5)) << why;
    auto m = f.messages();
    if (c.stored) {
      EXPECT_TRUE(m.empty()) << why;
      EXPECT_EQ(out, "") << why;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << why;
    EXPECT_TRUE(m[0]->ensure_visible) << why;
    EXPECT_EQ(m[0]->from, field) << why;
    EXPECT_EQ(orblib::test_support::count_of(
                  out,
                  "[orbgui::ui::ui_components::arc_state_form::form_widget_simple] Parse val "
                  "failed: "),
              1u)
        << out;
    // A good text afterwards clears the message once.
    form_u16_changed(*st, "9", *field, shown, bind_store);
    m = f.messages();
    ASSERT_EQ(m.size(), 1u) << why;
    EXPECT_FALSE(m[0]->msg.lock()->value().widget) << why;
    form_u16_changed(*st, "8", *field, shown, bind_store);
    EXPECT_TRUE(f.messages().empty()) << why;
  }
  // The value passes the limit at the last digit, going from 7000 to 70000, while a letter gives
  // the other error text.
  EXPECT_EQ(parse_form_u16("70000").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_form_u16("1a").error(), "invalid digit found in string");

  auto st = FormStateData<FormTestCfg>::create({});
  // The binding returns the callback, which is called at once with 3. The value is stored without
  // any check.
  bind_u8_field<FormTestCfg>(st, [](FormTestCfg& c, uint8_t v) { c.mode = v; })(3);
  EXPECT_EQ(st->record->lock()->mode, 3);
}

TEST(ArcStateFormTest, VerifyErrorsBecomeWidgets) {
  UiWidgetBox w = FormVerifyErr::widget(probe_box({3, 4})).into_widget();
  EXPECT_TRUE(w.as_any_mut().downcast<test_support::ProbeLeaf>()) << "a widget is kept";
  FormVerifyErr e = FormVerifyErr::error(std::string("Parse val failed: x"));
  // The text is read before the conversion below, which moves it out of the error.
  ASSERT_TRUE(e.error_text());
  EXPECT_EQ(*e.error_text(), "Parse val failed: x");
  auto* t = std::move(e).into_widget().as_any_mut().downcast<TextRaw>();
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::move(FormVerifyErr::text(UiStr::str("a")))
                  .into_widget()
                  .as_any_mut()
                  .downcast<TextRaw>());
}

}  // namespace
}  // namespace orbgui
