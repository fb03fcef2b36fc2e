// The refusal of the clock, interval and shift requests the FMU does not serve.
#include "quarbel_simulation_runtime/fmi3_clocks.hpp"

#include <algorithm>

namespace quarbel_simulation_runtime::fmi3_capi {

fmi3Status refuse_clock_setter(const fmi3ValueReference* refs, std::size_t n,
                               std::span<const void* const> arrays) {
  if (n == 0) return fmi3OK;
  const bool given = std::ranges::none_of(arrays, [](const void* a) { return a == nullptr; });
  return refs == nullptr && given ? fmi3OK : fmi3Error;
}

fmi3Status refuse_shift_getter(std::size_t n) { return n == 0 ? fmi3OK : fmi3Error; }

}  // namespace quarbel_simulation_runtime::fmi3_capi
