// The FMI 3 variable types that the instance core does not serve itself.
//
// Int64 and UInt64 are served from the model's 32-bit integer slots (the model has no wider
// integers): a read widens the slot, a write stores a value only when the matching read gives it
// back unchanged. Binary values are the model's external objects, one 8-byte handle slot each,
// numbered after every scalar variable, parameter and alias. The other numeric types
// (Float32, Int8, UInt8, Int16, UInt16, UInt32) have no variables and refuse every non-empty
// request.
//
// The Int64 and UInt64 routes work on the instance state under the instance's exclusive borrow;
// they are generic over the engine type E of the instance core. The Binary routes work on the
// model data alone and never enter the instance core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_types.h"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/fmi_native.hpp"

namespace quarbel_simulation_runtime::fmi3_capi {

// Which of the two wide integer types a route serves.
enum class Wide : std::uint8_t { Int64, UInt64 };

namespace wide_detail {

inline std::string_view function_of(Wide type, bool set) {
  if (type == Wide::Int64) return set ? "fmi3SetInt64" : "fmi3GetInt64";
  return set ? "fmi3SetUInt64" : "fmi3GetUInt64";
}

// A present entry of the integer class (Integer and Boolean variables).
inline bool is_integer(const quarbel_fmi3_wasm::VrEntry& e) {
  return !e.empty() && (e.kind & 1) == 0 && (e.real & 1) == 0;
}

// The slot value that stores `value`, when reading the slot gives `value` back: for Int64 the
// signed 32-bit range; for UInt64 the values whose low 32 bits, sign-extended, are the value
// (0 to 2^31 - 1, and 2^64 - 2^31 to 2^64 - 1 for the negative slots).
inline bool narrow(Wide type, std::uint64_t value, std::int32_t& slot) {
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  if (type == Wide::Int64) {
    const auto v = static_cast<std::int64_t>(value);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
  } else if (static_cast<std::uint64_t>(static_cast<std::int64_t>(low)) != value) {
    return false;
  }
  slot = low;
  return true;
}

inline std::string value_text(Wide type, std::uint64_t value) {
  return type == Wide::Int64 ? std::to_string(static_cast<std::int64_t>(value))
                             : std::to_string(value);
}

}  // namespace wide_detail

// The values of `refs` as 64-bit words (the bits of the fmi3Int64 or fmi3UInt64 values), one per
// scalar after array expansion: the model is brought up to date first (a status from that is the
// answer). Int64 applies the alias sign to the 32-bit slot (negated: two's complement negation;
// complemented: 1 for 0, 0 otherwise) and sign-extends; UInt64 sign-extends the raw slot, so a
// stored -1 reads as 2^64 - 1. A reference beyond the table, without a variable or not of the
// integer class: "{function}: value reference {vr} is not an Int64 variable of this FMU" (or "a
// UInt64 variable") through err_status, no values.
template <class E>
quarbel_fmi3_wasm::Answer<std::vector<std::uint64_t>> read_wide(
    quarbel_fmi3_wasm::MeState<E>& s, Wide type, std::span<const std::uint32_t> refs) {
  quarbel_fmi3_wasm::Answer<std::vector<std::uint64_t>> out;
  if (const std::uint8_t st = s.update_if_needed(); st != quarbel_fmi3_wasm::GO_ON) {
    out.status = st;
    return out;
  }
  const std::vector<std::uint32_t> scalars = s.vrs.expand(refs);
  out.value.reserve(scalars.size());
  for (const std::uint32_t vr : scalars) {
    if (vr >= s.vrs.entries.size() || !wide_detail::is_integer(s.vrs.entries[vr])) {
      out.value.clear();
      out.status = quarbel_fmi3_wasm::bad_vr(
          wide_detail::function_of(type, false), vr,
          type == Wide::Int64 ? "an Int64 variable" : "a UInt64 variable");
      return out;
    }
    const quarbel_fmi3_wasm::VrEntry& e = s.vrs.entries[vr];
    std::int32_t v = s.read_i32(e.address);
    if (type == Wide::Int64 && e.alias_sign == 1) {
      v = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v));
    } else if (type == Wide::Int64 && e.alias_sign != 0) {
      v = v == 0 ? 1 : 0;
    }
    out.value.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  return out;
}

// Writes `values` (the bits of fmi3Int64 or fmi3UInt64 values) to the scalars of `refs`, in
// order, as the instance core writes Int32 values: the count must match the expanded references
// ("{function}: {n} values for {m} value references"); each reference must name a plain
// variable of the integer class ("... is not a settable Int64 variable of this FMU", or "a
// settable UInt64 variable"); each value must come back unchanged from the 32-bit slot
// ("{function}: value {v} of value reference {vr} does not fit the 32-bit integer it is stored
// in"); and the variable must be settable now (MeState::check_set). After initialization a changed value marks the inputs
// changed; before it, the slot value is kept as the override of its address. The first refusal
// ends the call with its status; the values before it stay written, and the instance is stale
// whenever a value was written. OK when every value was written.
template <class E>
std::uint8_t write_wide(quarbel_fmi3_wasm::MeState<E>& s, Wide type,
                        std::span<const std::uint32_t> refs, std::span<const std::uint64_t> values) {
  namespace w = quarbel_fmi3_wasm;
  const std::string_view function = wide_detail::function_of(type, true);
  const std::vector<std::uint32_t> scalars = s.vrs.expand(refs);
  if (values.size() != scalars.size()) {
    return w::err_status(std::string(function) + ": " + std::to_string(values.size()) +
                         " values for " + std::to_string(scalars.size()) + " value references");
  }
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    const std::uint32_t vr = scalars[k];
    std::uint8_t status = w::GO_ON;
    std::int32_t slot = 0;
    if (vr >= s.vrs.entries.size() || !wide_detail::is_integer(s.vrs.entries[vr]) ||
        s.vrs.entries[vr].alias_sign != 0) {
      status = w::bad_vr(function, vr,
                         type == Wide::Int64 ? "a settable Int64 variable"
                                             : "a settable UInt64 variable");
    } else if (!wide_detail::narrow(type, values[k], slot)) {
      status = w::err_status(std::string(function) + ": value " +
                             wide_detail::value_text(type, values[k]) + " of value reference " +
                             std::to_string(vr) +
                             " does not fit the 32-bit integer it is stored in");
    } else {
      status = s.check_set(function, vr, s.vrs.entries[vr].address);
    }
    if (status != w::GO_ON) {
      if (k > 0) s.stale = 1;
      return status;
    }
    const std::uint32_t address = s.vrs.entries[vr].address;
    if (s.phase == w::Phase::Running) {
      if (s.read_i32(address) != slot && s.change_needs_event(address)) s.inputs_changed = 1;
    }
    s.write_i32(address, slot);
    if (s.phase != w::Phase::Running) {
      auto kept = std::find_if(s.param_overrides.begin(), s.param_overrides.end(),
                               [&](const w::Override& o) { return o.key == address; });
      if (kept != s.param_overrides.end()) {
        kept->value = slot;
      } else {
        s.param_overrides.push_back({address, 0, static_cast<double>(slot)});
      }
    }
  }
  s.stale = 1;
  return w::fmi_types::OK;
}

// ---- Binary: the external objects.

// The value reference of the first external object: the sum of the model's twelve scalar
// counts (variables, parameters and aliases of the four base types).
std::int64_t first_external_object(const MODEL_DATA& model);

// fmi3GetBinary after its call-sequence check: each reference's size (8) and the address of its
// external object's handle slot, valid while the instance lives. The counts must agree
// (Error); no values is OK; null size or value arrays are Error; a null reference array is OK
// with nothing written. A reference that is no external object sends "fmi3GetBinary: illegal
// value reference {vr}." to the host (Error, "logStatusError", whatever the categories) and
// gives Error, the positions before it filled.
fmi3Status get_binary(SIM_DATA& data, const fmi_native::Logger& logger,
                      const fmi3ValueReference* refs, std::size_t n_refs, std::size_t* sizes,
                      fmi3Binary* values, std::size_t n_values);

// fmi3SetBinary after its call-sequence check. An external object belongs to the instance that
// made it: the only value a slot accepts is its own handle (8 bytes equal to what the slot
// holds), which changes nothing. Null values with a non-zero count, null sizes with a non-zero
// count or counts that differ are Error; a null reference array or no values is OK. A reference
// that is no external object, a size other than 8, null data or any other handle sends
// "fmi3SetBinary: illegal value reference {vr}." to the host (Error, "logStatusError") and gives
// Error. The instance is not made stale.
fmi3Status set_binary(SIM_DATA& data, const fmi_native::Logger& logger,
                      const fmi3ValueReference* refs, std::size_t n_refs,
                      const std::size_t* sizes, const fmi3Binary* values, std::size_t n_values);

// ---- Strings.

// The NUL-terminated copy of a text handed to the host; a text holding a zero byte has no C form
// and is handed out as the empty string.
std::unique_ptr<char[]> c_string(std::string_view text);

// ---- The types without variables.

// A getter or setter of Float32, Int8, UInt8, Int16, UInt16 or UInt32: OK when both counts are
// 0, Error otherwise; no message, no model access.
fmi3Status refuse_typed(std::size_t n_refs, std::size_t n_values);

}  // namespace quarbel_simulation_runtime::fmi3_capi
