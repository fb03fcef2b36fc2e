// The spatialDistribution() state of an instance and its error hook (the wrappers are C entries
// of model_interface.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarbel_simulation_runtime/abi.h"
#include "quarbel/tls.hpp"

namespace quarbel_simulation_runtime::spatial {

// The THREAD_DATA that the last spatialDistribution() wrapper on this thread received.
QUARBEL_TLS extern thread_local THREAD_DATA* TD;

// Installs report as the state's error hook and replaces the instance's state by count empty
// operators.
void init(SIM_DATA* data, int64_t count);

// The error hook: raises the text as a model error on TD; does not return.
[[noreturn]] void report(const char* text, std::size_t length);

}  // namespace quarbel_simulation_runtime::spatial
