// Process-wide counters of solver work.
//
// 32 unsigned 64-bit counters, incremented by the solvers (one atomic add per event) and read as
// a whole by the statistics query. The nonlinear solvers use slots 4 to 8 and 10 to 24; what
// each slot counts is documented where it is incremented.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarbel_solvers::counters {

inline constexpr std::size_t count = 32;

inline std::array<std::atomic<std::uint64_t>, count> STATS{};

// Adds n to slot (0-based; a slot beyond the last is ignored).
inline void add(std::size_t slot, std::uint64_t n = 1) noexcept {
  if (slot < count) STATS[slot].fetch_add(n, std::memory_order_relaxed);
}

// A copy of all counters in slot order.
inline std::array<std::uint64_t, count> snapshot() noexcept {
  std::array<std::uint64_t, count> out{};
  for (std::size_t i = 0; i < count; ++i) out[i] = STATS[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace quarbel_solvers::counters
