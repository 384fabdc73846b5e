#include "orbdb/test_support/alloc_cap.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace orbdb::test_support {

namespace {

std::atomic<size_t> g_cap{0};  // 0: no cap
std::atomic<size_t> g_largest{0};

void* checked_alloc(size_t n) {
  const size_t cap = g_cap.load(std::memory_order_relaxed);
  if (cap != 0) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (n > cap) {
      char msg[128];
      const int len = std::snprintf(
          msg, sizeof msg, "fatal: allocation of %zu bytes above the cap of %zu\n", n, cap);
      (void)::write(2, msg, static_cast<size_t>(len));
      std::abort();
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

AllocCap::AllocCap(size_t max_bytes) {
  g_largest.store(0, std::memory_order_relaxed);
  g_cap.store(max_bytes, std::memory_order_relaxed);
}

AllocCap::~AllocCap() {
  g_cap.store(0, std::memory_order_relaxed);
}

size_t AllocCap::largest() {
  return g_largest.load(std::memory_order_relaxed);
}

}  // namespace orbdb::test_support

// Replaces the global allocation functions of the test program (they are pulled in with
// AllocCap): the same malloc underneath, with the cap checked first.
void* operator new(size_t n) {
  return orbdb::test_support::checked_alloc(n);
}
void* operator new[](size_t n) {
  return orbdb::test_support::checked_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
// The nothrow forms too (std::stable_sort's buffer comes from them): otherwise a sanitizer's
// own nothrow new would hand out memory that the replaced delete frees.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return orbdb::test_support::checked_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return orbdb::test_support::checked_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
