// The saved FMU state that both standards' entries hand to the importer (fmi2FMUstate,
// fmi3FMUState): one owned byte array, the call-sequence state word (u32, little-endian) followed
// by the instance core's blob. It does not depend on an instance, so its size and bytes are
// served without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarbel_simulation_runtime::saved_fmu_state {

struct SavedState {
  std::vector<std::uint8_t> bytes;
};

// SerializedFMUStateSize of both standards: Error (3) for a null state or size pointer, else the
// state's byte length written and OK (0).
std::int32_t serialized_size(const SavedState* state, std::size_t* size);

// SerializeFMUState: OK with the bytes copied when the state and the buffer are not null and
// `size` is the state's byte length exactly; Error otherwise.
std::int32_t serialize(const SavedState* state, std::uint8_t* buffer, std::size_t size);

}  // namespace quarbel_simulation_runtime::saved_fmu_state
