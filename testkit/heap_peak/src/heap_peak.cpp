#include "testkit/heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace testkit::heap_peak {

namespace {

std::atomic<std::size_t> LIVE{0};
std::atomic<std::size_t> PEAK{0};

void* take(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = LIVE.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = PEAK.load();
  while (now > seen && !PEAK.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void give(void* p) {
  if (p == nullptr) return;
  LIVE.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

std::size_t live() {
  return LIVE.load();
}

void reset() {
  PEAK.store(LIVE.load());
}

std::size_t peak() {
  return PEAK.load();
}

}  // namespace testkit::heap_peak

// Aligned forms are left to the library: nothing measured here allocates over-aligned types.
void* operator new(std::size_t size) {
  return testkit::heap_peak::take(size);
}
void* operator new[](std::size_t size) {
  return testkit::heap_peak::take(size);
}
void operator delete(void* p) noexcept {
  testkit::heap_peak::give(p);
}
void operator delete[](void* p) noexcept {
  testkit::heap_peak::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  testkit::heap_peak::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  testkit::heap_peak::give(p);
}
// The nothrow forms too: the library's own would pair its allocator with the free above (the
// temporary buffer of std::stable_sort is taken with them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testkit::heap_peak::take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testkit::heap_peak::take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  testkit::heap_peak::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  testkit::heap_peak::give(p);
}
