// The form state and its items: `ArcStateForm<Cfg>` owns a shared state around one
// lock-guarded record and offers it to its subtree during the update pass; each
// `FormItem<Cfg>` below it registers its verification callback there once, if the item was
// made for that form's record. `form_check` runs the callbacks in registration order and
// sends a message only to the items whose verdict changed.
//
//   auto st = FormStateData<NameCfg>::create(NameCfg{});
//   UiWidgetBox item = make_widget<FormItem<NameCfg>>(field, st->record_id(), verify);
//   ArcStateForm<NameCfg> form(std::move(column), st);
//   bool ok = form_check(*st);
#pragma once

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/ui/ui_components/arc_state_form/types.h"
#include "orbgui/ui/ui_components/arc_state_form/verify_msg.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

template <class Cfg>
using FormRecord = std::shared_ptr<orblib::TinyLockRaw<Cfg>>;
template <class Cfg>
using FormVerifyFn = std::function<std::expected<void, FormVerifyErr>(const Cfg&)>;

// What one item registers. `payload` is the identity of the record the item was made for.
template <class Cfg>
struct FormItemRefDataOfWg {
  UiNodePtr nd;
  const void* payload = nullptr;
  FormVerifyFn<Cfg> verify;
  bool st = false;  // an error is shown under the item
};
template <class Cfg>
using FormItemRefOfWg = std::shared_ptr<FormItemRefDataOfWg<Cfg>>;

// The part of a form state that does not depend on the record type.
struct FormStateDataBase {
  orblib::TinyLockByte lock;  // guards the derived state's `items` and `text`
  std::string text;           // the numeric binding's copy of the field text
};

template <class Cfg>
struct FormStateData : FormStateDataBase {
  static std::shared_ptr<FormStateData> create(Cfg cfg) {
    auto s = std::make_shared<FormStateData>();
    s->record = std::make_shared<orblib::TinyLockRaw<Cfg>>(std::move(cfg));
    return s;
  }
  const void* record_id() const { return record.get(); }

  FormRecord<Cfg> record;
  std::vector<FormItemRefOfWg<Cfg>> items;  // in registration order
};
template <class Cfg>
using ArcFormState = std::shared_ptr<FormStateData<Cfg>>;

// The provider value: one slot per record type.
template <class Cfg>
struct FormStateProvided {
  ArcFormState<Cfg> st;
  void debug_fmt(std::string& out) const { out += "FormStateProvided"; }
};

template <class Cfg>
class ArcStateForm final : public UiWidgetBase<ArcStateForm<Cfg>> {
 public:
  ArcStateForm(UiWidgetBox child, ArcFormState<Cfg> st)
      : kids_(std::move(child)), st(std::move(st)) {}

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    const size_t n = ctx.meta.provider_len();
    ctx.meta.provide(FormStateProvided<Cfg>{st});
    kids_.child.update(ctx);
    ctx.meta.truncate_providers(n);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return kids_.child.place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    kids_.child.prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
  void debug_fmt(std::string& out) const { out += "ArcStateForm"; }

  WidgetNode node;

 private:
  OneChild kids_;

 public:
  ArcFormState<Cfg> st;
};

template <class Cfg>
class FormItem final : public UiWidgetBase<FormItem<Cfg>> {
 public:
  FormItem(UiWidgetBox child, const void* record_id, FormVerifyFn<Cfg> verify)
      : kids_(std::move(child)), r(std::make_shared<FormItemRefDataOfWg<Cfg>>()) {
    r->nd = node.ptr;
    r->payload = record_id;
    r->verify = std::move(verify);
  }

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (!st) st = try_register(ctx.meta);
    kids_.child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return kids_.child.place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    kids_.child.prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
  void debug_fmt(std::string& out) const {
    out += st ? "FormItem { st: true }" : "FormItem { st: false }";
  }

  UiWidgetBox& child() { return kids_.child; }

  WidgetNode node;

 private:
  OneChild kids_;

 public:
  FormItemRefOfWg<Cfg> r;
  bool st = false;  // registered

 private:
  // Only the nearest form of this record type, and only when it holds our record.
  bool try_register(UiContextMeta& meta) {
    auto* p = meta.nearest<FormStateProvided<Cfg>>();
    if (!p || !p->st || p->st->record_id() != r->payload) return false;
    FormStateData<Cfg>& s = *p->st;
    s.lock.lock();
    const bool there = std::any_of(s.items.begin(), s.items.end(),
                                   [&](const FormItemRefOfWg<Cfg>& e) { return e == r; });
    if (!there) s.items.push_back(r);
    s.lock.unlock();
    return true;
  }
};

// Runs every registered item's check on the record, in registration order; an item whose
// verdict changed is sent its new message (none clears it), asking to be scrolled into view
// only until the first failure of this run. True when every item passed.
template <class Cfg>
bool form_check(FormStateData<Cfg>& s) {
  s.lock.lock();
  auto rec = s.record->lock();
  bool failed_before = false;
  for (const FormItemRefOfWg<Cfg>& item : s.items) {
    std::expected<void, FormVerifyErr> res =
        item->verify ? item->verify(*rec) : std::expected<void, FormVerifyErr>{};
    const bool fails = !res.has_value();
    if (fails != item->st && item->nd) {
      UiWidgetBox msg = fails ? std::move(res.error()).into_widget() : UiWidgetBox();
      send_form_err_msg(*item->nd, std::move(msg), !failed_before);
      item->st = fails;
    }
    failed_before = failed_before || fails;
  }
  rec.unlock();
  s.lock.unlock();
  return !failed_before;
}

}  // namespace orbgui
