// Combinators over futures and leaves: `join` waits for all, `select` for the first.
//
//   auto both = join(load_a(), load_b());
//   auto [a, b] = co_await both;
//   auto first = select(branch(out.read_new_bytes(), !out_done), child.wait());
//   auto r = co_await first;
//   if (!r) ...                          // every branch was disabled
//   else if (r->index() == 1) ...        // std::get<1>(*r) is the child's status
//
// Each operand is a `Future` or a leaf. `select` polls its enabled branches in a random
// order on each poll (so no branch starves another) and destroys the losers as soon as
// one branch is ready; outputs of void operands are `Unit`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"

namespace orblib {

namespace detail {

template <class F>
struct LeafOf {
  using type = std::decay_t<F>;
};
template <class T>
struct LeafOf<Future<T>> {
  using type = FutureDriver<T>;
};
template <class F>
using LeafOfT = typename LeafOf<std::decay_t<F>>::type;

template <class F>
LeafOfT<F> make_leaf(F&& f) {
  if constexpr (std::is_same_v<LeafOfT<F>, std::decay_t<F>>) {
    return std::forward<F>(f);
  } else {
    return LeafOfT<F>(std::move(f));
  }
}

// What a combinator keeps of an output: Unit for void, a reference_wrapper for a reference.
template <class T>
using UnitIfVoid =
    std::conditional_t<std::is_void_v<T>, Unit,
                       std::conditional_t<std::is_reference_v<T>,
                                          std::reference_wrapper<std::remove_reference_t<T>>, T>>;
template <class L>
using LeafOutput = UnitIfVoid<PollOutputT<L>>;

template <class L>
Poll<LeafOutput<L>> poll_leaf(L& leaf, Context& cx) {
  if constexpr (std::is_void_v<PollOutputT<L>>) {
    if (leaf.poll(cx).is_pending()) return kPending;
    return Unit{};
  } else if constexpr (std::is_reference_v<PollOutputT<L>>) {
    auto p = leaf.poll(cx);
    if (p.is_pending()) return kPending;
    return LeafOutput<L>(p.take());
  } else {
    return leaf.poll(cx);
  }
}

// A different start branch on each poll.
uint32_t next_select_start(uint32_t branches);

}  // namespace detail

// A select branch that takes part only when `enabled`.
template <class L>
struct Branch {
  using value_type = L;
  std::optional<L> leaf;
  bool enabled = true;
};

template <class F>
Branch<detail::LeafOfT<F>> branch(F&& f, bool enabled = true) {
  return Branch<detail::LeafOfT<F>>{detail::make_leaf(std::forward<F>(f)), enabled};
}

namespace detail {
template <class F>
struct AsBranch {
  using type = Branch<LeafOfT<F>>;
  static type make(F&& f) { return branch(std::forward<F>(f)); }
};
template <class L>
struct AsBranch<Branch<L>> {
  using type = Branch<L>;
  static type make(Branch<L>&& b) { return std::move(b); }
};
}  // namespace detail

template <class... Ls>
class [[nodiscard]] Select {
 public:
  using Variant = std::variant<detail::LeafOutput<Ls>...>;
  // None when every branch is disabled.
  using Output = std::optional<Variant>;

  explicit Select(Branch<Ls>... branches) : branches_(std::move(branches)...) {}

  Poll<Output> poll(Context& cx) {
    constexpr uint32_t n = sizeof...(Ls);
    const uint32_t start = detail::next_select_start(n);
    std::optional<Variant> out;
    bool any = false;
    for (uint32_t k = 0; k < n && !out; ++k) poll_index((start + k) % n, cx, out, any);
    if (out) {
      // The losers go now, deregistering whatever they waited on.
      std::apply([](auto&... b) { (b.leaf.reset(), ...); }, branches_);
      return Output(std::move(*out));
    }
    if (!any) return Output();
    return kPending;
  }

 private:
  void poll_index(uint32_t i, Context& cx, std::optional<Variant>& out, bool& any) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((i == I ? poll_one<I>(cx, out, any) : void()), ...);
    }
    (std::index_sequence_for<Ls...>{});
  }
  template <size_t I>
  void poll_one(Context& cx, std::optional<Variant>& out, bool& any) {
    auto& b = std::get<I>(branches_);
    if (!b.enabled || !b.leaf) return;
    any = true;
    auto p = detail::poll_leaf(*b.leaf, cx);
    if (p.is_pending()) return;
    b.leaf.reset();
    out.emplace(std::in_place_index<I>, p.take());
  }
  std::tuple<Branch<Ls>...> branches_;
};

template <class... Fs>
auto select(Fs&&... fs) {
  return Select<typename detail::AsBranch<std::decay_t<Fs>>::type::value_type...>(
      detail::AsBranch<std::decay_t<Fs>>::make(std::forward<Fs>(fs))...);
}

template <class... Ls>
class [[nodiscard]] Join {
 public:
  using Output = std::tuple<detail::LeafOutput<Ls>...>;
  explicit Join(Ls... leaves) : leaves_(std::move(leaves)...) {}

  Poll<Output> poll(Context& cx) {
    bool all = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((all = poll_one<I>(cx) && all), ...);
    }
    (std::index_sequence_for<Ls...>{});
    if (!all) return kPending;
    return std::apply([](auto&... o) { return Output(std::move(*o)...); }, outs_);
  }

 private:
  template <size_t I>
  bool poll_one(Context& cx) {
    auto& leaf = std::get<I>(leaves_);
    if (!leaf) return true;
    auto p = detail::poll_leaf(*leaf, cx);
    if (p.is_pending()) return false;
    std::get<I>(outs_).emplace(p.take());
    leaf.reset();
    return true;
  }
  std::tuple<std::optional<Ls>...> leaves_;
  std::tuple<std::optional<detail::LeafOutput<Ls>>...> outs_;
};

// Waits for every operand; the outputs in operand order.
template <class... Fs>
Join<detail::LeafOfT<Fs>...> join(Fs&&... fs) {
  return Join<detail::LeafOfT<Fs>...>(detail::make_leaf(std::forward<Fs>(fs))...);
}

namespace detail {

// Which children of a `join_all` were woken since its last poll. Each child polls with a
// waker of its own that records its index and wakes the parent, so a poll of the parent
// re-polls only the woken children.
class JoinAllWakes {
 public:
  static JoinAllWakes* create(size_t n) { return new JoinAllWakes(n); }
  JoinAllWakes(const JoinAllWakes&) = delete;
  JoinAllWakes& operator=(const JoinAllWakes&) = delete;

  // A waker for child `i` (each takes a reference on the record).
  Waker child_waker(size_t i) {
    retain();
    return Waker::adopt(&children_[i]);
  }
  // Stores the parent's waker and moves the children woken since the last call to `out`.
  void take_woken(const Waker& parent, std::vector<uint32_t>& out);
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  struct Child final : WakeTarget {
    JoinAllWakes* owner = nullptr;
    uint32_t index = 0;
    void wake_by_ref() noexcept override { owner->woken(index); }
    void retain() noexcept override { owner->retain(); }
    void release() noexcept override { owner->release(); }
  };
  explicit JoinAllWakes(size_t n);
  ~JoinAllWakes() = default;
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void woken(uint32_t i) noexcept;

  std::atomic<uint32_t> refs_{1};
  std::vector<Child> children_;
  struct State {
    std::vector<uint32_t> woken;
    std::vector<bool> flagged;
    std::optional<Waker> parent;
  };
  TinyLockRaw<State> state_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] JoinAll {
 public:
  using Output = std::vector<detail::UnitIfVoid<T>>;
  explicit JoinAll(std::vector<Future<T>> fs) {
    for (auto& f : fs) drivers_.emplace_back(FutureDriver<T>(std::move(f)));
    outs_.resize(drivers_.size());
    pending_ = drivers_.size();
  }
  JoinAll(JoinAll&& o) noexcept
      : drivers_(std::move(o.drivers_)),
        outs_(std::move(o.outs_)),
        wakes_(std::exchange(o.wakes_, nullptr)),
        child_wakers_(std::move(o.child_wakers_)),
        pending_(o.pending_) {}
  JoinAll& operator=(JoinAll&&) = delete;
  ~JoinAll() {
    drivers_.clear();  // the children go first: they may hold their wakers
    child_wakers_.clear();
    if (wakes_) wakes_->release();
  }

  Poll<Output> poll(Context& cx) {
    if (pending_ > 0) {
      if (!wakes_) {
        // First poll: every child runs once, each with its own waker.
        wakes_ = detail::JoinAllWakes::create(drivers_.size());
        wakes_->take_woken(cx.waker(), todo_);
        todo_.clear();
        child_wakers_.reserve(drivers_.size());
        for (size_t i = 0; i < drivers_.size(); ++i) {
          child_wakers_.push_back(wakes_->child_waker(i));
          todo_.push_back(static_cast<uint32_t>(i));
        }
      } else {
        todo_.clear();
        wakes_->take_woken(cx.waker(), todo_);
      }
      for (uint32_t i : todo_) {
        if (!drivers_[i]) continue;
        Context child(child_wakers_[i]);
        auto p = detail::poll_leaf(*drivers_[i], child);
        if (p.is_pending()) continue;
        outs_[i].emplace(p.take());
        drivers_[i].reset();
        --pending_;
      }
      if (pending_ > 0) return kPending;
    }
    Output out;
    out.reserve(outs_.size());
    for (auto& o : outs_) out.push_back(std::move(*o));
    return out;
  }

 private:
  std::vector<std::optional<FutureDriver<T>>> drivers_;
  std::vector<std::optional<detail::UnitIfVoid<T>>> outs_;
  detail::JoinAllWakes* wakes_ = nullptr;
  std::vector<Waker> child_wakers_;
  std::vector<uint32_t> todo_;
  size_t pending_ = 0;
};

template <class T>
JoinAll<T> join_all(std::vector<Future<T>> fs) {
  return JoinAll<T>(std::move(fs));
}

}  // namespace orblib
