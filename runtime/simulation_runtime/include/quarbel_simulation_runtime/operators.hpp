// Relations, event operators, the discrete event iteration and the delay() wrappers: the C side
// is model_interface.h; this header holds what the engine binding and the tests reach.
#pragma once

#include <cstddef>
#include <optional>

#include "quarbel_simulation_runtime/abi.h"
#include "quarbel/tls.hpp"

namespace quarbel_simulation_runtime::operators {

// The THREAD_DATA that the last delay() wrapper on this thread received; the delay error hook
// raises on it, so that an instance evaluated on this thread fails on its own frames.
QUARBEL_TLS extern thread_local THREAD_DATA* TD;

// The error hook of the delay() state: logs the text as a debug message on LOG_ASSERT (while
// LOG_ASSERT is active, at error stage 3 only with LOG_NLS active too), then raises it as the
// pending error on TD. At error stages 1 to 4 (the engine calls the model directly, without a
// frame of its own) the error stays pending and the hook returns, so that the delay gives its
// fallback value and the engine takes the error after the call; at every other stage it leaves
// by a jump. Without thread data on this thread it only logs and returns.
void report(const char* text, std::size_t length);

// The hysteresis tolerance of each instance, kept beside the process-wide tolZC: setZCtol sets
// the copy of the calling thread's instance; the engine publishes it into tolZC before each model
// call of that instance. A lock guards the table; it is held only for one lookup or change.
void set_zc_tolerance(const SIM_DATA* data, double value);
std::optional<double> zc_tolerance(const SIM_DATA* data);
// tolZC = the instance's copy, when it has one.
void publish_zc_tolerance(const SIM_DATA* data);
// Drops the instance's copy (instance release).
void forget_zc_tolerance(const SIM_DATA* data);
// The instance's copy in place, created with the current tolZC when it has none: the instance
// memory maps it, so that the driver's writes reach it. It stays where it is until
// forget_zc_tolerance. Generated code reads tolZC by name, so two instances inside model calls
// at the same moment on two threads can still see each other's published value.
double* zc_tolerance_slot(const SIM_DATA* data);

// The tolerance that setZCtol derives: max(tolerance, 1e-12) * 1e-4, NaN counting as 1e-12.
double zc_tolerance_for(double relative_tolerance);

}  // namespace quarbel_simulation_runtime::operators
