// Counts every heap allocation of the process by wrapping malloc itself (so C libraries'
// allocations count too, not only operator new). Defines the process's malloc family:
// include it in exactly one translation unit of a benchmark program.
//   const uint64_t before = bench::heap_allocations();
#pragma once
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace bench {
inline std::atomic<uint64_t> g_heap_allocations{0};
inline uint64_t heap_allocations() {
  return g_heap_allocations.load(std::memory_order_relaxed);
}
}  // namespace bench

extern "C" {
void* malloc(size_t n) {
  bench::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  bench::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  bench::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  bench::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  return memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  __libc_free(p);
}
}
