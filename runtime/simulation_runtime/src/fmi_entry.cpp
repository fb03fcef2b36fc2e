/*
 * Small helpers between the FMI entry points and the instance core: they turn a failed check into
 * a log message and read the time and state nominals from the engine. Both reads go through the
 * core's current state and its base address.
 */
#include "quarbel_simulation_runtime/fmi_entry.hpp"

#include <utility>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"

namespace quarbel_simulation_runtime::fmi_entry {

void report_refusal(const fmi_native::Native& native, const quarbel::Error& refusal) {
  native.logger().log(quarbel_fmi3_wasm::fmi_types::Error, "logStatusError", refusal.message);
}

// On refusal this also calls `leave`, so the caller must return without leaving again; on success
// leaving remains the caller's task.
bool admitted(fmi_native::Native& native, const quarbel::Status& check) {
  if (check) return true;
  report_refusal(native, check.error());
  native.leave();
  return false;
}

double model_time(const fmi::Core& core) {
  const fmi::CoreState& s = core.state();
  auto time = quarbel_sim_meta::driver::read_f64(*s.engine, s.base);
  // A failed read gives 0.0, which the caller cannot tell from a real time of 0.
  return time ? *time : 0.0;
}

quarbel_fmi3_wasm::Answer<std::vector<double>> state_nominals(const fmi::Core& core) {
  quarbel_fmi3_wasm::Answer<std::vector<double>> out;
  const fmi::CoreState& s = core.state();
  auto nominals = quarbel_sim_meta::driver::state_nominals(*s.engine, s.base, s.layout);
  if (nominals) {
    out.value = std::move(*nominals);
  } else {
    // The status is derived from the error's message, and `value` stays empty.
    out.status = quarbel_fmi3_wasm::err_status(nominals.error().message);
  }
  return out;
}

}  // namespace quarbel_simulation_runtime::fmi_entry
