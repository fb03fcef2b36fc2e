// The lock that serialises the set-ups and releases of the FMU instances of the process: they
// replace the static system data and the equation table's path, which the system initialisers
// and the table read.
#pragma once

#include <mutex>

#include "quarbel_simulation_runtime/abi.h"

namespace quarbel_simulation_runtime::fmi_native {

extern std::recursive_mutex SETUP_LOCK;

// release without taking SETUP_LOCK (the caller holds it).
void release_locked(SIM_DATA* data, THREAD_DATA* td);

}  // namespace quarbel_simulation_runtime::fmi_native
