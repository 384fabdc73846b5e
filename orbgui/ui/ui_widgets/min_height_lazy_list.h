// `MinHeightLazyList<Row>`: a scrolling column that holds only as much of its data as the
// user scrolled near. Rows come from a `LazyListSource` in batches loaded off the UI thread;
// a loaded row becomes a widget only when the built rows would not fill the view plus a
// margin below it (at most 256 per build). A reload cancels the load in flight: its batch
// is dropped when it arrives, and the next batch replaces the rows from row 0.
//
//   auto list = std::make_unique<MinHeightLazyList<Item>>(MinHeightLazyListProps<Item>{
//       .ch_margin = 3, .data = source});
//   list->reload();
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/common/fatal.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// Where the rows of a lazy list come from. `load` runs on a blocking thread and may be slow;
// `build_row` runs on the UI thread. The list holds the source's lock around each call.
template <class Row>
class LazyListSource {
 public:
  virtual ~LazyListSource() = default;
  virtual UiWidgetBox build_row(const Row& row) = 0;
  // Up to `count` rows from `start`; none: the data has ended. An error is logged and ends
  // the data like an empty batch.
  virtual std::expected<std::vector<Row>, std::string> load(size_t start, size_t count) = 0;
  orblib::TinyLockRaw<std::monostate> lock;
};

template <class Row>
struct LazyBatch {
  std::vector<Row> rows;
  orblib::CancelFlag flag;  // set: stale (cancelled), or taken
  size_t start = 0;
};

template <class Row>
using LazyLoadCache = orblib::TinyLockRaw<std::vector<LazyBatch<Row>>>;

// Runs one load job; by default on the async runtime's blocking threads. Tests hold jobs
// back to play them in any order.
using LazyLoadRunner = std::function<void(std::function<void()>)>;
void lazy_list_spawn_load(std::function<void()> job);
void lazy_list_log_load_failure(const std::string& error);
void lazy_list_log_load(size_t start, size_t count);
void lazy_list_log_build(size_t first, size_t count);

template <class Row>
struct MinHeightLazyListProps {
  // A constant of the list's type that nothing here consults.
  static constexpr bool kResetScrollAfterReload = false;
  float ch_margin = 3;
  std::shared_ptr<LazyListSource<Row>> data;
  LazyLoadRunner runner = lazy_list_spawn_load;
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "MinHeightLazyListProps")
        .field("reset_scroll_after_reload", std::string_view("BoolProviderConst<false>"))
        .field("ch_margin", ch_margin)
        .field("data", data ? std::string_view("Some(..)") : std::string_view("None"))
        .finish();
  }
};

template <class Row>
class MinHeightLazyList final : public UiWidgetBase<MinHeightLazyList<Row>> {
 public:
  static constexpr size_t kReloadCount = 128;
  static constexpr size_t kCapPlaced = 256;
  static constexpr size_t kCapUnplaced = 64;
  static constexpr float kRowPadding = 3;

  struct State {
    bool load_not_layed = false;
    bool first_load = true;
    bool all_loaded = false;
    bool clear_wgs = false;
    bool to_preparing_wgs_on_update = false;
    std::optional<orblib::CancelFlag> loading;
    std::vector<Row> items;
    std::shared_ptr<LazyLoadCache<Row>> load_cache = std::make_shared<LazyLoadCache<Row>>();
    bool load_in_flight() const { return loading && !loading->is_cancelled(); }
  };

  explicit MinHeightLazyList(MinHeightLazyListProps<Row> p) : props(std::move(p)) {
    FlexColumn::Props cp;
    cp.ch_margin = props.ch_margin;
    cp.flex = {FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Stretch};
    StyledBoxRawProps box;
    box.child = make_widget<FlexColumn>(FlexColumn::new_list(std::move(cp)));
    ScrollBoxProps sp;
    sp.child = make_widget<StyledBoxRaw>(std::move(box));
    kids_.child = std::make_unique<VScrollBox>(std::move(sp));
  }

  VScrollBox& scroll() { return *kids_.child; }
  // The column: the first vertical list-children flex container down the first children.
  FlexColumn& column() {
    UiWidget* w = &scroll().child();
    while (true) {
      if (FlexColumn* c = w->widget_mut().as_any_mut().template downcast<FlexColumn>()) return *c;
      UiWidgetChildren& kids = w->widget_mut().children();
      if (kids.len() == 0) ORB_FATAL("internal error: no column (min_height_lazy_list:164)");
      w = &kids.get_mut(0);
    }
  }

  void reload() {
    this->node.ptr->mark(false);
    st.all_loaded = false;
    drop_loading();
    FlexColumn& col = column();
    if (col.props.ch_margin != props.ch_margin) {
      col.props.ch_margin = props.ch_margin;
      col.st.last_lay_info.reset();
      col.node.ptr->mark(true);
    }
    if (props.data) {
      st.clear_wgs = true;
      load_more(0, kReloadCount);
    } else {
      st.items.clear();
      clear_column(col);
    }
    this->node.ptr->mark(false);
  }

  void load_more(size_t start, size_t count) {
    // Plain handles of one flag: the list and the batch tell a cancelled or finished load
    // by it; it is set explicitly, never by a handle going away.
    orblib::CancelFlag job_flag;
    drop_loading();
    st.loading = job_flag;
    if (!props.data) return;
    lazy_list_log_load(start, count);
    props.runner([src = props.data, nd = this->node.ptr, cache = st.load_cache,
                  f = std::move(job_flag), start, count]() mutable {
      std::vector<Row> rows;
      {
        auto g = src->lock.lock();
        auto r = src->load(start, count);
        if (r) {
          rows = std::move(*r);
        } else {
          lazy_list_log_load_failure(r.error());
        }
      }
      if (rows.size() > count) rows.resize(count);
      {
        auto g = cache->lock();
        g->push_back(LazyBatch<Row>{std::move(rows), std::move(f), start});
      }
      nd->mark_need_update();
    });
  }

  // ---- widget ----
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { scroll().update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return scroll().layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return scroll().place(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { scroll().render(ctx); }

  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    st.load_not_layed = false;
    this->register_node_rect(rect, ctx);
    scroll().prepare_render(rect, ctx);
    if (!props.data) return;
    if (st.all_loaded && column().props.children.len() >= st.items.size()) return;
    const float h = rect.reactive.height();
    const float rest = scroll().overflow() - scroll().st.scroll_pos.display + 1;
    const float big = h + 300;
    const float wanted = (std::isnan(big) ? 1.5f * h : std::max(1.5f * h, big)) - h;
    if (wanted > rest && !st.to_preparing_wgs_on_update && !st.load_in_flight()) {
      st.to_preparing_wgs_on_update = true;
      this->node.ptr->mark_need_update();
    }
  }

  void on_status_change(UiWidgetAncestors&, UiContext& ctx) override {
    std::vector<LazyBatch<Row>> batches;
    {
      auto g = st.load_cache->lock();
      batches.swap(*g);
    }
    if (!props.data) {
      st.to_preparing_wgs_on_update = false;
      return;
    }
    bool appended = false;
    for (LazyBatch<Row>& b : batches) {
      if (b.flag.is_cancelled()) continue;
      if (st.items.size() > b.start) st.items.resize(b.start);
      if (b.start != st.items.size()) {
        ORB_FATAL("internal error: batch from {} after {} rows (min_height_lazy_list:423)", b.start,
                  st.items.size());
      }
      if (b.rows.empty()) st.all_loaded = true;
      st.items.insert(st.items.end(), std::make_move_iterator(b.rows.begin()),
                      std::make_move_iterator(b.rows.end()));
      b.flag.cancel();  // finished: the list no longer waits for it
      appended = true;
    }
    const bool wanted = std::exchange(st.to_preparing_wgs_on_update, false);
    if (!wanted && !appended) return;
    if (st.load_not_layed) return;
    build_rows(appended, ctx);
  }

  WidgetNode node;
  MinHeightLazyListProps<Row> props;
  State st;

  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "MinHeightLazyList")
        .field("ui_node", node)
        .field("props", props)
        .field("st.items", st.items.size())
        .finish_non_exhaustive();
  }

 private:
  void drop_loading() {
    if (st.loading) st.loading->cancel();
    st.loading.reset();
  }

  void clear_column(FlexColumn& col) {
    col.props.children.items.clear();
    col.st.last_lay_info.reset();
    col.node.ptr->mark(true);
  }

  void build_rows(bool appended, UiContext& ctx) {
    float m = 0.5f, display = 0;
    {
      auto g = ctx.lock();
      const TextStyle& t = g->meta.theme().text;
      m = std::max(t.font_size * t.line_height_ratio + 6, 0.5f);
    }
    const Rect nr = this->node.ptr->visible_rect();
    const bool has_rect = nr.height() > 0 || nr.width() > 0;
    const float hh = has_rect ? nr.height() : 200;
    display = scroll().st.scroll_pos.display;
    const float big = hh + 300;
    float target = display + (std::isnan(big) ? 1.5f * hh : std::max(1.5f * hh, big));
    if (!st.first_load) target += std::clamp(hh, 200.0f, 800.0f);
    st.first_load = false;

    FlexColumn& col = column();
    size_t n = col.props.children.len();
    float c = scroll().st.scroll_pos.content_len;
    float e = m;
    if (has_rect && n > 0) {
      e = c / static_cast<float>(n);
      if (e >= m && e <= 1.5f * m) e = m;
    } else {
      c = static_cast<float>(n) * m;
    }
    if (appended && st.clear_wgs) {
      st.clear_wgs = false;
      clear_column(col);
      // Counted before the clear, these would skip the new list's first rows.
      n = 0;
      c = 0;
      e = m;
    }
    const size_t cap = has_rect ? kCapPlaced : kCapUnplaced;
    const double want = std::ceil(static_cast<double>(target - c) / e);
    const size_t w = want > 0 ? static_cast<size_t>(std::min(want, static_cast<double>(cap))) : 0;
    if (w == 0) return;
    const size_t a = st.items.size() > n ? st.items.size() - n : 0;
    const size_t b = std::min(a, w);
    if (b > 0) {
      if (n + b > st.items.size())
        ORB_FATAL("internal error: rows out of range (min_height_lazy_list:314)");
      lazy_list_log_build(n, b);
      auto g = props.data->lock.lock();
      for (size_t i = n; i < n + b; ++i) {
        StyledBoxRawProps box;
        box.padding = {kRowPadding, kRowPadding, kRowPadding, kRowPadding};
        box.child = props.data->build_row(st.items[i]);
        col.props.children.items.push_back(make_widget<StyledBoxRaw>(std::move(box)));
      }
      g.unlock();
      col.st.last_lay_info.reset();
      col.node.ptr->mark(true);
    }
    if (st.to_preparing_wgs_on_update || st.load_in_flight() || w <= a || st.all_loaded) return;
    st.load_not_layed = true;
    load_more(col.props.children.len(), w - b);
  }

  struct Kids final : public UiWidgetChildren {
    UiAnyRef as_any_mut() override { return UiAnyRef::of(*child); }
    size_t len() const override { return 1; }
    const UiWidget& get(size_t i) const override {
      if (i != 0) children_index_out_of_bounds(i, 1);
      return *child;
    }
    UiWidget& get_mut(size_t i) override {
      if (i != 0) children_index_out_of_bounds(i, 1);
      return *child;
    }
    std::unique_ptr<VScrollBox> child;
  };
  Kids kids_;
};

}  // namespace orbgui
