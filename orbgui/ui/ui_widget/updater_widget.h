// A wrapper through which code outside the tree (tasks, other threads) changes a widget
// later, on the main thread between frames: updates are queued on a `WidgetUpdateQueue`,
// the wrapper's node is marked NEED_UPDATE, and the next status pass runs them with the
// wrapped widget. Updates posted while the queue runs wait for the next pass; updates
// posted after the wrapper is gone are dropped unrun and mark nothing.
//
//   auto [wrapper, ref] = make_updater_widget(make_widget<EmptyBox>());
//   ref.v->push_boxed(make_widget<Label>(...));   // any thread: replace the wrapped widget
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

// Swaps `next` into `slot`: the old child's node is marked structurally, then the new one's,
// then the old child is dropped.
void replace_child(UiWidgetBox& slot, UiWidgetBox next);

template <class W>
class WidgetUpdateQueue {
 public:
  using Update = std::move_only_function<void(W&)>;
  using UpdateWithCtx = std::move_only_function<void(W&, UiWidgetAncestors&, UiContext&)>;

  WidgetUpdateQueue() : node_(UiNode::new_node()) {}

  // List 1: an update of the wrapped widget.
  template <class F>
  void push_update(F&& update) {
    push(list1_, Update(std::forward<F>(update)));
  }
  // List 2: an update that also takes the ancestors and the context.
  template <class F>
  void push_update_with_ctx(F&& update) {
    push(list2_, UpdateWithCtx(std::forward<F>(update)));
  }
  // A replacement widget for the wrapped slot.
  void push_boxed(UiWidgetBox replacement) requires std::same_as<W, UiWidgetBox> {
    push_update([r = std::move(replacement)](UiWidgetBox& slot) mutable {
      replace_child(slot, std::move(r));
    });
  }

  const UiNodePtr& node() const { return node_; }
  UiNodePtr& node_field() { return node_; }
  bool closed() {
    Guard g(lock_);
    return closed_;
  }

  // Both lists, taken under the lock.
  std::pair<std::vector<Update>, std::vector<UpdateWithCtx>> take() {
    Guard g(lock_);
    return {std::exchange(list1_, {}), std::exchange(list2_, {})};
  }
  // No more updates: the pending ones are dropped unrun (outside the lock).
  void close() {
    std::vector<Update> l1;
    std::vector<UpdateWithCtx> l2;
    {
      Guard g(lock_);
      closed_ = true;
      l1 = std::exchange(list1_, {});
      l2 = std::exchange(list2_, {});
    }
  }

 private:
  struct Guard {
    explicit Guard(orblib::TinyLockByte& l) : l_(l) { l_.lock(); }
    ~Guard() { l_.unlock(); }
    orblib::TinyLockByte& l_;
  };
  template <class List, class U>
  void push(List& list, U update) {
    {
      Guard g(lock_);
      if (closed_) return;  // dropped, with the lock released by the guard first
      list.push_back(std::move(update));
    }
    node_->mark_need_update();
  }

  orblib::TinyLockByte lock_;
  std::vector<Update> list1_;
  std::vector<UpdateWithCtx> list2_;
  UiNodePtr node_;
  bool closed_ = false;
};

// The handle outside code keeps and clones.
template <class W>
struct UpdaterWidgetRef {
  std::shared_ptr<WidgetUpdateQueue<W>> v;
};

template <class W>
class UpdaterWidget final : public SingleChildBase<UpdaterWidget<W>> {
 public:
  UpdaterWidget(std::shared_ptr<WidgetUpdateQueue<W>> queue, W widget)
      : v(std::move(queue)), children_(std::move(widget)) {}
  ~UpdaterWidget() override {
    v->node()->detach();
    if (UiNodePtr& inner = children_.child.widget_mut().ui_node()) inner->detach();
    v->close();
  }
  UpdaterWidget(const UpdaterWidget&) = delete;
  UpdaterWidget& operator=(const UpdaterWidget&) = delete;

  UiNodePtr& ui_node() override { return v->node_field(); }
  UiWidgetChildren& children() override { return children_; }
  W& widget() { return children_.child; }

  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override {
    auto [l1, l2] = v->take();
    for (auto& u : l1) std::move(u)(children_.child);
    for (auto& u : l2) std::move(u)(children_.child, ancestors, ctx);
  }

  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "UpdaterWidget").field("widget", children_.child).finish();
  }

  std::shared_ptr<WidgetUpdateQueue<W>> v;

 private:
  // The wrapped widget, the only child, held inline.
  struct Slot final : public UiWidgetChildren {
    explicit Slot(W w) : child(std::move(w)) {}
    UiAnyRef as_any_mut() override { return child.widget_mut().as_any_mut(); }
    size_t len() const override { return 1; }
    const UiWidget& get(size_t i) const override {
      if (i != 0) children_index_out_of_bounds(i, 1);
      return child;
    }
    UiWidget& get_mut(size_t i) override {
      if (i != 0) children_index_out_of_bounds(i, 1);
      return child;
    }
    W child;
  };
  Slot children_;
};

// A wrapper around `widget` and the handle to its queue.
template <class W>
std::pair<std::unique_ptr<UpdaterWidget<W>>, UpdaterWidgetRef<W>> make_updater_widget(W widget) {
  auto q = std::make_shared<WidgetUpdateQueue<W>>();
  auto w = std::make_unique<UpdaterWidget<W>>(q, std::move(widget));
  return {std::move(w), UpdaterWidgetRef<W>{std::move(q)}};
}

}  // namespace orbgui
