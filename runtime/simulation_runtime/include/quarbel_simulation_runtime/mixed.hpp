// The search state of a mixed system and the state sets' Jacobian evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarbel_simulation_runtime/abi.h"

namespace quarbel_simulation_runtime::mixed {

// One system's search, owned by its record (searchState) and released with the instance.
struct Search {
  std::vector<int32_t> before;  // the booleans before the current pass
  std::vector<int32_t> after;   // and after it
  std::vector<uint8_t> mask;    // the flip pattern, one byte (0 or 1) per boolean
  std::vector<int32_t> initial; // the booleans when the solve began
};

// Advances the flip pattern to the next one: by increasing number of flipped booleans, for one
// number in lexicographic order of the flipped positions.
void next_mask(std::span<uint8_t> mask);

// Releases every system's pointer arrays and search.
void free_mixed_systems(SIM_DATA* data);

}  // namespace quarbel_simulation_runtime::mixed

namespace quarbel_simulation_runtime::stateset {

// Evaluates the Jacobian of every state set that has one (its constant part, then one column
// evaluation at error stage 1); the first error text, or none.
std::optional<std::string_view> eval_jacobians(SIM_DATA* data, THREAD_DATA* td);

}  // namespace quarbel_simulation_runtime::stateset
