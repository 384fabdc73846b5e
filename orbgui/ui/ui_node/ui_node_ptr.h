// The counted handle to a view-tree node. The count lives in the node itself, so a handle
// is one pointer, holders can be counted exactly, and a handle made from a node reference
// (`UiNodePtr::from_ref`) shares the one count. App events carry it, which is why this
// header knows nothing of the node: retain and release are defined with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace orbgui {

class UiNode;

namespace ui_node_detail {
void retain(UiNode* node) noexcept;
void release(UiNode* node) noexcept;
uint32_t count(const UiNode* node) noexcept;
}  // namespace ui_node_detail

class UiNodePtr {
 public:
  constexpr UiNodePtr() noexcept = default;
  constexpr UiNodePtr(std::nullptr_t) noexcept {}  // NOLINT
  // Takes over a reference the caller already holds (a new node's first).
  static UiNodePtr adopt(UiNode* node) noexcept {
    UiNodePtr p;
    p.node_ = node;
    return p;
  }
  // A new reference to a node the caller reaches through another holder.
  static UiNodePtr from_ref(UiNode& node) noexcept {
    ui_node_detail::retain(&node);
    return adopt(&node);
  }

  UiNodePtr(const UiNodePtr& o) noexcept : node_(o.node_) {
    if (node_) ui_node_detail::retain(node_);
  }
  UiNodePtr(UiNodePtr&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  UiNodePtr& operator=(const UiNodePtr& o) noexcept {
    UiNodePtr t(o);
    swap(t);
    return *this;
  }
  UiNodePtr& operator=(UiNodePtr&& o) noexcept {
    UiNodePtr t(std::move(o));
    swap(t);
    return *this;
  }
  ~UiNodePtr() {
    if (node_) ui_node_detail::release(node_);
  }

  UiNode* get() const noexcept { return node_; }
  UiNode& operator*() const noexcept { return *node_; }
  UiNode* operator->() const noexcept { return node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  void reset() noexcept { UiNodePtr().swap(*this); }
  void swap(UiNodePtr& o) noexcept { std::swap(node_, o.node_); }
  // The exact number of handles to the node (0 for an empty handle).
  uint32_t use_count() const noexcept { return node_ ? ui_node_detail::count(node_) : 0; }

  friend bool operator==(const UiNodePtr& a, const UiNodePtr& b) { return a.node_ == b.node_; }
  friend bool operator==(const UiNodePtr& a, std::nullptr_t) { return a.node_ == nullptr; }

 private:
  UiNode* node_ = nullptr;
};

}  // namespace orbgui

template <>
struct std::hash<orbgui::UiNodePtr> {
  size_t operator()(const orbgui::UiNodePtr& p) const noexcept {
    return std::hash<const void*>()(p.get());
  }
};
