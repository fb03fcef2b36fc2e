#include "quarbel_simulation_runtime/saved_fmu_state.hpp"

#include <cstring>

namespace quarbel_simulation_runtime::saved_fmu_state {

namespace {
constexpr std::int32_t OK = 0;
constexpr std::int32_t ERROR = 3;
}  // namespace

std::int32_t serialized_size(const SavedState* state, std::size_t* size) {
  if (state == nullptr || size == nullptr) return ERROR;
  *size = state->bytes.size();
  return OK;
}

std::int32_t serialize(const SavedState* state, std::uint8_t* buffer, std::size_t size) {
  if (state == nullptr || buffer == nullptr || size != state->bytes.size()) return ERROR;
  if (size != 0) std::memcpy(buffer, state->bytes.data(), size);
  return OK;
}

}  // namespace quarbel_simulation_runtime::saved_fmu_state
