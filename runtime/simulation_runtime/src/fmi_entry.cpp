#include "quarbel_simulation_runtime/fmi_entry.hpp"

namespace quarbel_simulation_runtime::fmi_entry {

bool admitted(fmi_native::Native& native, const quarbel::Status& check) {
  if (check) return true;
  native.logger().log(quarbel_fmi3_wasm::fmi_types::Error, "logStatusError", check.error().message);
  native.leave();
  return false;
}

}  // namespace quarbel_simulation_runtime::fmi_entry
