/*
 * Creates the solver caches in the calling thread's record on first use, and takes a spin lock by
 * swapping 0 for 1.
 */
#include "quarbel_nls/solver_caches.hpp"

namespace quarbel_nls {

void SpinLock::lock() noexcept {
  std::uint32_t expected = 0;
  while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // A failed exchange overwrites expected with the value it saw.
    expected = 0;
    __builtin_ia32_pause();
  }
}

std::shared_ptr<SolverCaches>& current_solver_caches() noexcept { return record().solver_caches; }

SolverCaches& solver_caches() {
  auto& current = current_solver_caches();
  if (!current) current = std::make_shared<SolverCaches>();
  return *current;
}

}  // namespace quarbel_nls
