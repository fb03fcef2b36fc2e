// The FMI 3 view of the model's clocks: which base clocks tick at the current event and their
// intervals in decimal and in fractional form, read from the clock records in model memory; and
// the refusal of every request that would set a clock, an interval or a shift or read a shift.
//
// The host observes the clocks, it does not drive them: the simulation driver fires the base
// clocks and keeps their records up to date. Each base clock has a 40-byte record at the
// layout's clock area plus 40 times its index (offsets in `clock_record`). The readers take the
// instance state for reading only; they never evaluate the model and change nothing. A failed
// read of a record field gives 0.
//
// The readers are generic over the engine type E of the instance core; the C entries use them
// with the native engine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_types.h"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_sim_meta/memory.hpp"

namespace quarbel_simulation_runtime::fmi3_capi {

// The fields of a base clock's record, as byte offsets.
namespace clock_record {
inline constexpr std::uint32_t SIZE = 40;
inline constexpr std::uint32_t INTERVAL = 0;        // f64, clocks with a fixed interval
inline constexpr std::uint32_t EVENT_INTERVAL = 8;  // f64, latest interval of an event clock
inline constexpr std::uint32_t ACTIVATED_AT = 16;   // f64, model time of the latest activation
inline constexpr std::uint32_t COUNT = 24;          // i32, activations (below 1: none yet)
inline constexpr std::uint32_t COUNTER = 28;        // i32, intervalCounter
inline constexpr std::uint32_t RESOLUTION = 32;     // i32, resolution
}  // namespace clock_record

// A clock ticks at the current event when its latest activation lies this close to the model
// time (seconds).
inline constexpr double CLOCK_TICK_WIDTH = 1e-10;

struct IntervalDecimal {
  double interval = 0.0;
  fmi3IntervalQualifier qualifier = fmi3IntervalNotYetKnown;
};

struct IntervalFraction {
  std::uint64_t counter = 0;
  std::uint64_t resolution = 0;
  fmi3IntervalQualifier qualifier = fmi3IntervalUnchanged;
};

namespace clock_detail {

template <class E>
std::uint32_t field(const quarbel_fmi3_wasm::MeState<E>& s, std::uint32_t clock,
                    std::uint32_t offset) {
  return s.base + s.layout.base_clock_off + clock_record::SIZE * clock + offset;
}

template <class E>
double f64(const quarbel_fmi3_wasm::MeState<E>& s, std::uint32_t clock, std::uint32_t offset) {
  auto v = quarbel_sim_meta::driver::read_f64(*s.engine, field(s, clock, offset));
  return v ? *v : 0.0;
}

template <class E>
std::int32_t i32(const quarbel_fmi3_wasm::MeState<E>& s, std::uint32_t clock,
                 std::uint32_t offset) {
  auto v = quarbel_sim_meta::driver::read_i32(*s.engine, field(s, clock, offset));
  return v ? *v : 0;
}

// One value per clock of `refs` (`value(k)` for clock index k), or the status of
// MeState::clock_indices with `function`.
template <class T, class E, class F>
quarbel_fmi3_wasm::Answer<std::vector<T>> per_clock(const quarbel_fmi3_wasm::MeState<E>& s,
                                                    std::span<const std::uint32_t> refs,
                                                    std::string_view function, F&& value) {
  quarbel_fmi3_wasm::Answer<std::vector<T>> out;
  auto clocks = s.clock_indices(refs, function);
  if (!clocks.ok()) {
    out.status = clocks.status;
    return out;
  }
  out.value.reserve(clocks.value.size());
  for (const std::uint32_t k : clocks.value) out.value.push_back(value(k));
  return out;
}

}  // namespace clock_detail

// Whether each clock of `refs` ticks now: it has been activated at least once and its latest
// activation lies within CLOCK_TICK_WIDTH of the model time (a NaN distance does not tick). A
// reference that names no clock: the status of MeState::clock_indices with "fmi3GetClock".
template <class E>
quarbel_fmi3_wasm::Answer<std::vector<bool>> clock_ticks(const quarbel_fmi3_wasm::MeState<E>& s,
                                                         std::span<const std::uint32_t> refs) {
  auto now = quarbel_sim_meta::driver::read_f64(*s.engine, s.base);
  const double time = now ? *now : 0.0;
  return clock_detail::per_clock<bool>(s, refs, "fmi3GetClock", [&](std::uint32_t k) {
    const bool activated = clock_detail::i32(s, k, clock_record::COUNT) >= 1;
    const double distance = std::abs(clock_detail::f64(s, k, clock_record::ACTIVATED_AT) - time);
    return activated && distance <= CLOCK_TICK_WIDTH;
  });
}

// The decimal interval of each clock of `refs`: a periodic clock its fixed interval, unchanged;
// an event clock 0 and not yet known before its first tick, then its latest interval, changed.
// A reference that names no clock: the status of MeState::clock_indices with
// "fmi3GetIntervalDecimal".
template <class E>
quarbel_fmi3_wasm::Answer<std::vector<IntervalDecimal>> interval_decimals(
    const quarbel_fmi3_wasm::MeState<E>& s, std::span<const std::uint32_t> refs) {
  return clock_detail::per_clock<IntervalDecimal>(
      s, refs, "fmi3GetIntervalDecimal", [&](std::uint32_t k) -> IntervalDecimal {
        const bool event_clock =
            k < s.meta.base_clocks.size() && s.meta.base_clocks[k].event_clock;
        if (!event_clock) {
          return {clock_detail::f64(s, k, clock_record::INTERVAL), fmi3IntervalUnchanged};
        }
        if (clock_detail::i32(s, k, clock_record::COUNT) >= 1) {
          return {clock_detail::f64(s, k, clock_record::EVENT_INTERVAL), fmi3IntervalChanged};
        }
        return {0.0, fmi3IntervalNotYetKnown};
      });
}

// The fractional interval of each clock of `refs`: intervalCounter over resolution as declared,
// each widened with its sign, always unchanged (event clocks too). A reference that names no
// clock: the status of MeState::clock_indices with "fmi3GetIntervalFraction".
template <class E>
quarbel_fmi3_wasm::Answer<std::vector<IntervalFraction>> interval_fractions(
    const quarbel_fmi3_wasm::MeState<E>& s, std::span<const std::uint32_t> refs) {
  const auto widened = [](std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  };
  return clock_detail::per_clock<IntervalFraction>(
      s, refs, "fmi3GetIntervalFraction", [&](std::uint32_t k) -> IntervalFraction {
        return {widened(clock_detail::i32(s, k, clock_record::COUNTER)),
                widened(clock_detail::i32(s, k, clock_record::RESOLUTION)),
                fmi3IntervalUnchanged};
      });
}

// ---- The refused requests. No model access, no message.

// A setter of clocks, intervals or shifts (SetClock, SetIntervalDecimal, SetIntervalFraction,
// SetShiftDecimal, SetShiftFraction) with its value arrays: OK for an empty request, and for a
// null reference array when every value array is given; Error for every other request.
fmi3Status refuse_clock_setter(const fmi3ValueReference* refs, std::size_t n,
                               std::span<const void* const> arrays);

// A shift getter (GetShiftDecimal, GetShiftFraction): OK for an empty request, Error for any
// other; the output arrays are never written.
fmi3Status refuse_shift_getter(std::size_t n);

}  // namespace quarbel_simulation_runtime::fmi3_capi
