// What the FMI 2 and FMI 3 entries share around their one operation: the admission of a checked
// call, the leave at the end of the entry's scope and the copy of a core answer into the caller's
// array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"

namespace quarbel_simulation_runtime::fmi_entry {

// Whether a status lets the machine move on: OK or Warning.
constexpr bool succeeded(std::int32_t status) {
  return status == quarbel_fmi3_wasm::fmi_types::OK ||
         status == quarbel_fmi3_wasm::fmi_types::Warning;
}

// Sends a call-sequence refusal to the host with status Error under "logStatusError".
void report_refusal(const fmi_native::Native& native, const quarbel::Error& refusal);

// The call-sequence check of an entered instance: true when the call is allowed; a refusal is
// reported and the instance is left.
bool admitted(fmi_native::Native& native, const quarbel::Status& check);

// Leaves an entered component (anything with a `native` handle) at the end of its scope; a null
// component is not left.
template <class C>
class Leave {
 public:
  explicit Leave(C* c) : c_(c) {}
  ~Leave() {
    if (c_ != nullptr) c_->native->leave();
  }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

 private:
  C* c_;
};

// The conversion of copy_out that keeps each value as it is.
struct Unchanged {
  template <class V>
  const V& operator()(const V& v) const {
    return v;
  }
};

// The values of a core answer copied to the caller's array of n: the answer's status when it is
// an error; Error for a length other than n or a null array with n not 0; else OK with the values
// converted one by one (copied as one block when they are kept as they are).
template <class T, class U, class F>
std::int32_t copy_out(const quarbel_fmi3_wasm::Answer<T>& answer, U* out, std::size_t n,
                      F&& convert) {
  if (!answer.ok()) return answer.status;
  if (answer.value.size() != n || (out == nullptr && n != 0)) {
    return quarbel_fmi3_wasm::fmi_types::Error;
  }
  if constexpr (std::is_same_v<std::decay_t<F>, Unchanged> && std::is_same_v<T, U> &&
                !std::is_same_v<T, bool> && std::is_trivially_copyable_v<T>) {
    if (n != 0) std::memcpy(out, answer.value.data(), n * sizeof(T));
  } else {
    for (std::size_t k = 0; k < n; ++k) out[k] = convert(answer.value[k]);
  }
  return quarbel_fmi3_wasm::fmi_types::OK;
}

// copy_out of an answer whose values need no conversion.
template <class T, class U>
std::int32_t copy_out(const quarbel_fmi3_wasm::Answer<T>& answer, U* out, std::size_t n) {
  return copy_out(answer, out, n, Unchanged{});
}

// The model's current time, read from model memory (0 when the read fails).
double model_time(const fmi::Core& core);

// The nominals of the continuous states (read under shared access); an error text goes through
// err_status and gives its status.
quarbel_fmi3_wasm::Answer<std::vector<double>> state_nominals(const fmi::Core& core);

}  // namespace quarbel_simulation_runtime::fmi_entry
