// Counts the benchmark binary's heap use by replacing the global allocation
// functions.
#include "heap_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>

namespace {
// heap_now holds the usable bytes currently allocated, heap_peak the highest heap_now since the
// last reset, heap_start heap_now at that reset.
std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};
std::atomic<std::int64_t> heap_start{0};

void* counted_alloc(std::size_t size) {
  // A zero-byte request still takes one byte so each call returns its own block; the count uses
  // the usable size, the same figure counted_free subtracts.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const auto usable = static_cast<std::int64_t>(malloc_usable_size(block));
  const auto now = heap_now.fetch_add(usable) + usable;
  auto peak = heap_peak.load();
  // On failure compare_exchange_weak reloads peak, so the loop ends once this total or a higher
  // one from another thread is stored.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace qorvex::bench {
std::int64_t heap_now_bytes() { return heap_now.load(); }
void heap_peak_reset() {
  heap_start.store(heap_now.load());
  heap_peak.store(heap_now.load());
}
// Growth above the heap at reset: 10 KiB at reset and a 50 KiB peak report 40 KiB.
std::int64_t heap_peak_bytes() { return heap_peak.load() - heap_start.load(); }
}  // namespace qorvex::bench

#else

namespace qorvex::bench {
// Without glibc every figure reads zero.
std::int64_t heap_now_bytes() { return 0; }
void heap_peak_reset() {}
std::int64_t heap_peak_bytes() { return 0; }
}  // namespace qorvex::bench

#endif
