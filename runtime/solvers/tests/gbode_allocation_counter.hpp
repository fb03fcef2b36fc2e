// Counts every allocation of the test program that includes it (once, in its one source file),
// so that a test can show that a call allocates nothing.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace gbode_test {
inline std::atomic<long> ALLOCATIONS{0};
}  // namespace gbode_test

void* operator new(std::size_t size) {
  gbode_test::ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
