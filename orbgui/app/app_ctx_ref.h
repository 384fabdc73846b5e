// A counted holder of the application context. The count is exact, so the teardown knows
// when the other holders have let go; the context is freed with its last holder.
#pragma once

#include <utility>

namespace orbgui {

class AppCtx;
struct AppCtxInit;

class AppCtxRef {
 public:
  static AppCtxRef create(AppCtxInit init);

  AppCtxRef() = default;
  AppCtxRef(const AppCtxRef& o) noexcept;
  AppCtxRef(AppCtxRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  AppCtxRef& operator=(AppCtxRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~AppCtxRef();

  AppCtx* operator->() const { return p_; }
  AppCtx& operator*() const { return *p_; }
  AppCtx* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit AppCtxRef(AppCtx* p) : p_(p) {}
  AppCtx* p_ = nullptr;
};

}  // namespace orbgui
