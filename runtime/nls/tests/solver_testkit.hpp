// Small helpers shared by the solver tests: residuals that report failures the way the
// dispatcher's model adapter does (inside an evaluation bracket).
#pragma once

#include <cstdint>
#include <quarbel_solvers/counters.hpp>

#include "quarbel_nls/flags.hpp"

namespace nls_test {

// Runs body inside an evaluation bracket; fail notes an error in it.
template <class F>
void bracketed(bool fail, F&& body) {
  const std::int32_t saved = quarbel_nls::enter_eval();
  body();
  if (fail) quarbel_nls::note_assert();
  quarbel_nls::leave_eval(saved);
}

inline std::uint64_t counter(std::size_t slot) {
  return quarbel_solvers::counters::STATS[slot].load();
}

// Resets the calling thread's flags between tests.
inline void reset_flags() {
  quarbel_nls::ThreadState zero;
  zero.swap();
}

}  // namespace nls_test
