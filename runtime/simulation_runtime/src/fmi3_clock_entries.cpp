// The FMI 3.0 clock, interval and shift entries: the getters of ticks and intervals read the
// clock records (fmi3_clocks) under shared access to the instance core; the setters and the
// shift getters refuse every non-empty request. Every entry checks its call with its plain mask
// (no structural-parameter rule) and changes no call-sequence state. No C++ exception leaves
// them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_functions.h"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_clocks.hpp"
#include "quarbel_simulation_runtime/fmi3_typed_entries.h"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
using capi::Component;

// The masks have one bit per state and are combined with or, so a call is accepted in each state
// whose bit is set.
constexpr std::uint32_t EVENT_MODE = 0x008;
// 0x04c is 0x040 + 0x008 + 0x004. The last two are EVENT_MODE and INITIALIZATION_MODE, which
// leaves 0x040 for Clock Activation.
constexpr std::uint32_t INTERVAL_GET_MASK = 0x04c;  // Initialization, Event, Clock Activation
constexpr std::uint32_t INITIALIZATION_MODE = 0x004;

namespace fmi = quarbel_simulation_runtime::fmi;
using capi::value_references;

// An interval getter: `read(state, references)` gives the answer, `write(k, value)` stores the
// k-th value in the host's non-null arrays; no comparison with nValueReferences.
template <class Read, class Write>
fmi3Status interval_get(fmi3Instance instance, std::string_view name,
                        const fmi3ValueReference* refs, std::size_t n, Read&& read, Write&& write) {
  // The shared path of both interval getters. The component itself is not needed, so the lambda
  // leaves it unnamed and works on the core's state alone.
  return capi::entry(instance, {name, INTERVAL_GET_MASK},
                     [&](Component&, fmi::Core& core) -> std::int32_t {
                       // The whole answer is computed before anything is stored, so a failing
                       // request leaves the host's arrays as they were.
                       const auto answer = read(core.state(), value_references(refs, n));
                       if (!answer.ok()) return static_cast<std::int32_t>(answer.status);
                       // Bounded by the answer's own length, so the host's arrays need room for
                       // that many entries.
                       for (std::size_t k = 0; k < answer.value.size(); ++k)
                         write(k, answer.value[k]);
                       return fmi3OK;
                     });
}

// The shared body of the clock, interval and shift setters. The call check comes first, so a call
// in the wrong state is refused for that reason before the arguments are looked at.
fmi3Status refused_setter(fmi3Instance instance, std::string_view name, std::uint32_t mask,
                          const fmi3ValueReference* refs, std::size_t n,
                          std::initializer_list<const void*> arrays) {
  return capi::entry(instance, {name, mask}, [&](Component&, fmi::Core&) -> std::int32_t {
    // The span only borrows the pointers. The list behind it lives until the calling entry's
    // statement ends, which is long enough here but means the span must not be stored.
    return capi::refuse_clock_setter(refs, n,
                                     std::span<const void* const>(arrays.begin(), arrays.size()));
  });
}

// Takes only the count: the references and output arrays are not handed on, so they are neither
// read nor written.
fmi3Status refused_shift_getter(fmi3Instance instance, std::string_view name, std::size_t n) {
  return capi::entry(
      instance, {name, INITIALIZATION_MODE},
      [&](Component&, fmi::Core&) -> std::int32_t { return capi::refuse_shift_getter(n); });
}

}  // namespace

extern "C" {

fmi3Status qbx_fmi3GetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, fmi3Clock values[]) {
  // Accepted in Event Mode alone, unlike the interval getters, whose mask has two more states.
  return capi::entry(
      instance, {"fmi3GetClock", EVENT_MODE}, [&](Component&, fmi::Core& core) -> std::int32_t {
        const auto ticks =
            capi::clock_ticks(core.state(), value_references(valueReferences, nValueReferences));
        // The three tests below all come before the first write, so values is either filled
        // completely or not touched.
        if (!ticks.ok()) return static_cast<std::int32_t>(ticks.status);
        // The copy loop runs to nValueReferences, so a shorter answer would be read past its end
        // without this test.
        if (ticks.value.size() != nValueReferences) return fmi3Error;
        // A null array is fine only when nothing was asked for: 0 references give fmi3OK, 2
        // references give fmi3Error.
        if (values == nullptr) return nValueReferences == 0 ? fmi3OK : fmi3Error;
        for (std::size_t k = 0; k < nValueReferences; ++k) values[k] = ticks.value[k];
        return fmi3OK;
      });
}

fmi3Status qbx_fmi3SetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, const fmi3Clock values[]) {
  // Needs Event Mode, while the interval and shift setters need Initialization Mode. The braces
  // pass the array's address only, for the argument check.
  return refused_setter(instance, "fmi3SetClock", EVENT_MODE, valueReferences, nValueReferences,
                        {values});
}

fmi3Status qbx_fmi3GetIntervalDecimal(fmi3Instance instance,
                                      const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, fmi3Float64 intervals[],
                                      fmi3IntervalQualifier qualifiers[]) {
  // Supplies the two halves that interval_get lacks: which record to read and where its parts go.
  return interval_get(
      instance, "fmi3GetIntervalDecimal", valueReferences, nValueReferences,
      [](const auto& state, const std::vector<std::uint32_t>& list) {
        return capi::interval_decimals(state, list);
      },
      [&](std::size_t k, const capi::IntervalDecimal& v) {
        // Each array is tested by itself, so a host may pass null for the part it does not want
        // and still receive the other.
        if (intervals != nullptr) intervals[k] = v.interval;
        if (qualifiers != nullptr) qualifiers[k] = v.qualifier;
      });
}

fmi3Status qbx_fmi3GetIntervalFraction(fmi3Instance instance,
                                       const fmi3ValueReference valueReferences[],
                                       size_t nValueReferences, fmi3UInt64 counters[],
                                       fmi3UInt64 resolutions[],
                                       fmi3IntervalQualifier qualifiers[]) {
  return interval_get(
      instance, "fmi3GetIntervalFraction", valueReferences, nValueReferences,
      [](const auto& state, const std::vector<std::uint32_t>& list) {
        return capi::interval_fractions(state, list);
      },
      [&](std::size_t k, const capi::IntervalFraction& v) {
        // Counter and resolution come from the same record and are stored at the same index k, so
        // the host can pair them up. A null array skips just its own part.
        if (counters != nullptr) counters[k] = v.counter;
        if (resolutions != nullptr) resolutions[k] = v.resolution;
        if (qualifiers != nullptr) qualifiers[k] = v.qualifier;
      });
}

fmi3Status qbx_fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference[],
                                   size_t nValueReferences, fmi3Float64[]) {
  // Only the name and count go on. Since the output array is not written, the host must not read
  // it after this call.
  return refused_shift_getter(instance, "fmi3GetShiftDecimal", nValueReferences);
}

fmi3Status qbx_fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference[],
                                    size_t nValueReferences, fmi3UInt64[], fmi3UInt64[]) {
  // Two output arrays instead of one make no difference here, as neither is passed on.
  return refused_shift_getter(instance, "fmi3GetShiftFraction", nValueReferences);
}

fmi3Status qbx_fmi3SetIntervalDecimal(fmi3Instance instance,
                                      const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, const fmi3Float64 intervals[]) {
  // Needs Initialization Mode, although the matching getter is also accepted in Event Mode and
  // Clock Activation Mode.
  return refused_setter(instance, "fmi3SetIntervalDecimal", INITIALIZATION_MODE, valueReferences,
                        nValueReferences, {intervals});
}

fmi3Status qbx_fmi3SetIntervalFraction(fmi3Instance instance,
                                       const fmi3ValueReference valueReferences[],
                                       size_t nValueReferences, const fmi3UInt64 counters[],
                                       const fmi3UInt64 resolutions[]) {
  // Both arrays go into the list, so the argument check sees each of them and not just the
  // counters.
  return refused_setter(instance, "fmi3SetIntervalFraction", INITIALIZATION_MODE, valueReferences,
                        nValueReferences, {counters, resolutions});
}

fmi3Status qbx_fmi3SetShiftDecimal(fmi3Instance instance,
                                   const fmi3ValueReference valueReferences[],
                                   size_t nValueReferences, const fmi3Float64 shifts[]) {
  // Same state rule as for the shift getters: Initialization Mode alone.
  return refused_setter(instance, "fmi3SetShiftDecimal", INITIALIZATION_MODE, valueReferences,
                        nValueReferences, {shifts});
}

fmi3Status qbx_fmi3SetShiftFraction(fmi3Instance instance,
                                    const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3UInt64 counters[],
                                    const fmi3UInt64 resolutions[]) {
  // The order of the braced list follows the parameters, counters first. An array added to the
  // signature has to be added here too, or the check will not see it.
  return refused_setter(instance, "fmi3SetShiftFraction", INITIALIZATION_MODE, valueReferences,
                        nValueReferences, {counters, resolutions});
}

}  // extern "C"
