// The FMI 3.0 C entry points of configuration mode, event mode, model exchange, co-simulation,
// scheduled execution and the partial derivatives (fmi3_capi::entry around one operation each).
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>


#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_entries.h"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace entry = quarbel_simulation_runtime::fmi_entry;
namespace sm = quarbel_fmi_state_machine::fmi3;
namespace wasm = quarbel_fmi3_wasm;
using quarbel_simulation_runtime::fmi::Core;
using quarbel_simulation_runtime::fmi::CoreState;
using capi::Component;
using capi::Only;

// Short names for the third field of an entry's descriptor, beside its name and state mask. They
// tie a function to one interface even where the mask alone would fit several, as EVENT_MODE does.
constexpr Only ME = Only::MODEL_EXCHANGE;
constexpr Only CS = Only::CO_SIMULATION;
constexpr Only SE = Only::SCHEDULED_EXECUTION;

// Writes a flag through a pointer that may be null.
void put(fmi3Boolean* out, bool value) {
  // The importer may pass null for a flag it does not want; the entries that report flags all
  // write them through here.
  if (out != nullptr) *out = value;
}

// The argument checks and copies of the two derivative entries: fmi3OK with nothing to compute
// for the empty request, fmi3Error for a null seed or sensitivities for no unknown, else none
// with the three lists filled.
struct Seeded {
  // Copies, so the core gets plain vectors and not the importer's arrays. The lists stay empty
  // when seeded answers early.
  std::vector<std::uint32_t> unknowns, knowns;
  std::vector<double> seed;
};
std::optional<std::int32_t> seeded(const fmi3ValueReference* unknowns, size_t n_unknowns,
                                   const fmi3ValueReference* knowns, size_t n_knowns,
                                   const fmi3Float64* seed, size_t n_seed, size_t n_sensitivity,
                                   Seeded& out) {
  // The seed is checked before the empty request, so a null seed with a length is an error even
  // when no unknown is asked for.
  if (n_seed != 0 && seed == nullptr) return fmi3Error;
  // With no unknowns, n_sensitivity = 0 gives OK and n_sensitivity = 2 an error. Neither case
  // fills a list, and the caller must return the status at once.
  if (n_unknowns == 0) return n_sensitivity == 0 ? fmi3OK : fmi3Error;
  out.unknowns = capi::value_references(unknowns, n_unknowns);
  out.knowns = capi::value_references(knowns, n_knowns);
  if (n_seed != 0) out.seed.assign(seed, seed + n_seed);
  // No value means go on: the caller computes only in this case. A status of fmi3OK, by contrast,
  // means that the call is already finished.
  return std::nullopt;
}

// The memory updates and model calls of one activation of base clock i (under the borrow).
std::uint8_t activate(CoreState& s, std::uint32_t i, double time) {
  // Pending updates go first, so the equations below start from current values. Any answer but
  // GO_ON ends the activation before a counter or time has been touched.
  if (const std::uint8_t st = s.update_if_needed(); st != wasm::GO_ON) return st;
  const quarbel_sim_meta::BaseClockMeta& clock = s.meta.base_clocks[i];
  const std::int32_t sub = clock.first_subclock;
  const bool event_clock = clock.event_clock;
  const auto counted = [&](std::uint32_t address) {
    // The addresses are relative to the instance's base. A counter that cannot be read counts as
    // this first activation, 1. Adding as unsigned makes the largest int32 wrap around instead of
    // overflowing, which would be undefined for signed numbers.
    auto old = quarbel_sim_meta::driver::read_i32(*s.engine, s.base + address);
    return old ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*old) + 1u) : 1;
  };
  s.write_f64(0, time);
  // Each base clock has 40 bytes: for i = 2 the record starts 80 bytes behind base_clock_off and
  // its counter lies at 104. The code uses the f64 at +0 as the default interval, +8 as the
  // current interval, +16 as the last activation time and the i32 at +24 as the count.
  const std::uint32_t record = s.layout.base_clock_off + 40 * i;
  const std::int32_t count = counted(record + 24);
  s.write_i32(record + 24, count);
  // An event clock measures its interval from the second activation on: after 1.0, an activation
  // at 1.5 gives 0.5. The first has no earlier time to subtract, so it takes the value at +0, as
  // do clocks that are not event clocks.
  if (event_clock && count >= 2) {
    s.write_f64(record + 8, time - s.read_f64(record + 16));
  } else {
    s.write_f64(record + 8, s.read_f64(record));
  }
  // Must follow the interval above, which still needs the previous time from this place; written
  // earlier, each measured interval would be 0.
  s.write_f64(record + 16, time);
  // A sub-clock index outside the layout's records updates none.
  if (!clock.subclocks.empty() && sub >= 0 &&
      static_cast<std::uint32_t>(sub) < s.layout.subclock_count) {
    // Sub-clock records are 24 bytes long and ordered differently from base clocks: interval at
    // +0, time at +8, count at +16. The sub-clock takes over the interval just computed for its
    // base clock. A negative sub would become a huge offset when cast, which the test above
    // prevents.
    const std::uint32_t at = s.layout.subclock_off + 24 * static_cast<std::uint32_t>(sub);
    s.write_i32(at + 16, counted(at + 16));
    s.write_f64(at, s.read_f64(record + 8));
    s.write_f64(at + 8, time);
  }
  // The clock's fire flag, one i32 per base clock, is cleared before the equations run, so a flag
  // that the model sets during them is not wiped out afterwards.
  s.write_i32(s.layout.clock_fire_off + 4 * i, 0);
  const std::uint8_t st = s.guarded([&]() -> quarbel::Status {
    // The equations get the sub-clock index, the update function further down the base clock index
    // i; the two are not interchangeable. A failed call is returned at once, so no update follows
    // equations that did not finish.
    if (auto done = s.engine->call2("functionEquationsSynchronous", s.base, sub); !done) {
      return done;
    }
    // An event clock is done after its equations; the empty Status means success. Only the other
    // clocks go on to functionUpdateSynchronous.
    if (event_clock) return {};
    return s.engine->call2("functionUpdateSynchronous", s.base, static_cast<std::int32_t>(i));
  });
  if (st != wasm::GO_ON) return st;
  // Reached only after the model functions succeeded; a failed activation returns above and leaves
  // the stale mark as it was.
  s.stale = 0;
  return fmi3OK;
}

}  // namespace

extern "C" {

// ---- Configuration and event mode.

fmi3Status qbx_fmi3EnterConfigurationMode(fmi3Instance instance) {
  return capi::entry(instance, {"fmi3EnterConfigurationMode", sm::INSTANTIATED},
                     [&](Component& c, Core& core) -> std::int32_t {
                       // dae_mode_vr is 0 when the model has no structural parameter.
                       // Configuration Mode is then refused before the core's state is borrowed.
                       if (core.state().dae_mode_vr == 0) {
                         return capi::refused(c, "fmi3EnterConfigurationMode",
                                              "an FMU without a structural parameter");
                       }
                       return core.with_state([&](CoreState& s) -> std::uint8_t {
                         // The core keeps its own phase and flag beside the machine's state, and
                         // both must agree that the instance is fresh. The error returns before
                         // either is changed.
                         if (s.phase != wasm::Phase::Instantiated || s.configuration_mode != 0) {
                           return wasm::err_status(
                               "fmi3EnterConfigurationMode: only allowed in the Instantiated "
                               "state");
                         }
                         // The core's flag and the machine's state are set together, with no
                         // failing step between them. fmi3ExitConfigurationMode checks both, so
                         // setting just one would leave an instance that cannot get out of the
                         // mode.
                         s.configuration_mode = 1;
                         c.machine.state = sm::CONFIGURATION_MODE;
                         return fmi3OK;
                       });
                     });
}

fmi3Status qbx_fmi3ExitConfigurationMode(fmi3Instance instance) {
  return capi::entry(instance, {"fmi3ExitConfigurationMode", sm::CONFIGURATION_MODE},
                     [&](Component& c, Core& core) {
                       return core.with_state([&](CoreState& s) -> std::uint8_t {
                         if (s.configuration_mode == 0) {
                           return wasm::err_status(
                               "fmi3ExitConfigurationMode: not in Configuration Mode");
                         }
                         // The reverse of entering: both marks go back together, and the instance
                         // can be configured again or initialized.
                         s.configuration_mode = 0;
                         c.machine.state = sm::INSTANTIATED;
                         return fmi3OK;
                       });
                     });
}

fmi3Status qbx_fmi3EnterEventMode(fmi3Instance instance) {
  Component* c = capi::component(instance);
  if (c == nullptr) return fmi3Error;
  std::uint32_t mask = 0;
  {
    // The interface is read while the handle is entered. The inner block ends that hold before
    // capi::entry below enters the handle for the operation itself.
    const quarbel_simulation_runtime::fmi_native::Native::Entered entered(*c->native);
    // The state that leads into Event Mode depends on the interface, so the mask is computed
    // first. For plain co-simulation and scheduled execution it stays 0, which contains no state
    // at all.
    if (c->machine.interface == sm::MODEL_EXCHANGE) {
      mask = sm::CONTINUOUS_TIME_MODE;
    } else if (c->machine.interface == sm::CO_SIMULATION_EVENT_MODE) {
      mask = sm::STEP_MODE;
    }
  }
  return capi::entry(instance, {"fmi3EnterEventMode", mask}, [&](Component& c, Core& core) {
    return capi::moved(c, core.enter_event_mode(), sm::EVENT_MODE);
  });
}

fmi3Status qbx_fmi3EvaluateDiscreteStates(fmi3Instance instance) {
  return capi::entry(instance, {"fmi3EvaluateDiscreteStates", sm::EVENT_MODE},
                     [&](Component&, Core& core) -> std::int32_t {
                       // Nothing is evaluated here: the call only refuses an instance whose core
                       // has failed and otherwise succeeds without changing anything. The event
                       // iteration itself is done by fmi3UpdateDiscreteStates.
                       if (core.state().phase == wasm::Phase::Failed) {
                         return wasm::err_status(
                             "EvaluateDiscreteStates: not allowed after an error");
                       }
                       return fmi3OK;
                     });
}

fmi3Status qbx_fmi3UpdateDiscreteStates(fmi3Instance instance,
                                        fmi3Boolean* discreteStatesNeedUpdate,
                                        fmi3Boolean* terminateSimulation,
                                        fmi3Boolean* nominalsOfContinuousStatesChanged,
                                        fmi3Boolean* valuesOfContinuousStatesChanged,
                                        fmi3Boolean* nextEventTimeDefined,
                                        fmi3Float64* nextEventTime) {
  return capi::entry(instance, {"fmi3UpdateDiscreteStates", sm::EVENT_MODE},
                     [&](Component&, Core& core) -> std::int32_t {
                       const wasm::Answer<wasm::DiscreteStates> answer =
                           core.update_discrete_states();
                       // On failure none of the six outputs is written, so the importer must look
                       // at the status before reading them.
                       if (!answer.ok()) return answer.status;
                       const wasm::DiscreteStates& d = answer.value;
                       put(discreteStatesNeedUpdate, d.discrete_states_need_update);
                       put(terminateSimulation, d.terminate_simulation);
                       put(nominalsOfContinuousStatesChanged,
                           d.nominals_of_continuous_states_changed);
                       put(valuesOfContinuousStatesChanged, d.values_of_continuous_states_changed);
                       // Without a next event the flag is false and the time is written as 0.0.
                       // That 0.0 is a filler, not an event at time zero, so the time counts only
                       // when the flag is true.
                       put(nextEventTimeDefined, d.next_event_time.has_value());
                       if (nextEventTime != nullptr) *nextEventTime = d.next_event_time.value_or(0.0);
                       return fmi3OK;
                     });
}

// ---- Model exchange.

fmi3Status qbx_fmi3EnterContinuousTimeMode(fmi3Instance instance) {
  // The descriptor's ME matters here: co-simulation with event mode can also be in EVENT_MODE, but
  // goes back through fmi3EnterStepMode.
  return capi::entry(instance, {"fmi3EnterContinuousTimeMode", sm::EVENT_MODE, ME},
                     [&](Component& c, Core& core) {
                       return capi::moved(c, core.enter_continuous_time_mode(),
                                          sm::CONTINUOUS_TIME_MODE);
                     });
}

fmi3Status qbx_fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean,
                                           fmi3Boolean* enterEventMode,
                                           fmi3Boolean* terminateSimulation) {
  return capi::entry(instance, {"fmi3CompletedIntegratorStep", sm::CONTINUOUS_TIME_MODE, ME},
                     [&](Component&, Core& core) -> std::int32_t {
                       const wasm::Answer<wasm::StepEnd> answer = core.completed_integrator_step();
                       // The two flags are written only for a successful step end. The importer's
                       // first fmi3Boolean is unnamed and has no influence on the result.
                       if (!answer.ok()) return answer.status;
                       put(enterEventMode, answer.value.enter_event_mode);
                       put(terminateSimulation, answer.value.terminate_simulation);
                       return fmi3OK;
                     });
}

fmi3Status qbx_fmi3SetTime(fmi3Instance instance, fmi3Float64 time) {
  return capi::entry(instance, {"fmi3SetTime", sm::CONTINUOUS_TIME_MODE, ME},
                     [&](Component&, Core& core) { return core.set_time(time); });
}

fmi3Status qbx_fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64 continuousStates[],
                                       size_t nContinuousStates) {
  return capi::entry(instance, {"fmi3SetContinuousStates", sm::CONTINUOUS_TIME_MODE, ME},
                     [&](Component&, Core& core) -> std::int32_t {
                       // A null array is accepted for a model without states, where the span is
                       // empty; with a length it must be stopped here, before the core reads
                       // through it.
                       if (continuousStates == nullptr && nContinuousStates != 0) return fmi3Error;
                       return core.set_continuous_states(
                           std::span<const double>(continuousStates, nContinuousStates));
                     });
}

fmi3Status qbx_fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64 continuousStates[],
                                       size_t nContinuousStates) {
  // Reading is allowed in more states than setting, hence the mask in place of
  // CONTINUOUS_TIME_MODE. The getters of derivatives, event indicators and nominals use the same
  // 0x19c, so a change to one probably concerns all four.
  return capi::entry(instance, {"fmi3GetContinuousStates", 0x19c, ME}, [&](Component&, Core& core) {
    return entry::copy_out(core.get_continuous_states(), continuousStates, nContinuousStates);
  });
}

fmi3Status qbx_fmi3GetContinuousStateDerivatives(fmi3Instance instance, fmi3Float64 derivatives[],
                                                 size_t nContinuousStates) {
  return capi::entry(instance, {"fmi3GetContinuousStateDerivatives", 0x19c, ME},
                     [&](Component&, Core& core) -> std::int32_t {
                       // Unlike its neighbours this one hands the importer's buffer and length to
                       // the core, which fills it directly instead of returning a list for
                       // copy_out.
                       return core.get_continuous_state_derivatives(derivatives,
                                                                    nContinuousStates);
                     });
}

fmi3Status qbx_fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64 eventIndicators[],
                                      size_t nEventIndicators) {
  return capi::entry(instance, {"fmi3GetEventIndicators", 0x19c, ME}, [&](Component&, Core& core) {
    return entry::copy_out(core.get_event_indicators(), eventIndicators, nEventIndicators);
  });
}

fmi3Status qbx_fmi3GetNominalsOfContinuousStates(fmi3Instance instance, fmi3Float64 nominals[],
                                                 size_t nContinuousStates) {
  return capi::entry(instance, {"fmi3GetNominalsOfContinuousStates", 0x19c, ME},
                     [&](Component&, Core& core) {
                       // The nominals come from the shared helper state_nominals and not from a
                       // method of the core; copy_out then gets them with the importer's buffer
                       // and length.
                       return entry::copy_out(entry::state_nominals(core), nominals,
                                              nContinuousStates);
                     });
}

fmi3Status qbx_fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t* nContinuousStates) {
  return capi::entry(instance, {"fmi3GetNumberOfContinuousStates", 0x009, ME},
                     [&](Component&, Core& core) -> std::int32_t {
                       // The number is taken from the memory layout, so no model function runs.
                       // The importer uses it to size the arrays of the state getters and setters.
                       if (nContinuousStates == nullptr) return fmi3Error;
                       *nContinuousStates = core.state().layout.state_count;
                       return fmi3OK;
                     });
}

fmi3Status qbx_fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t* nEventIndicators) {
  return capi::entry(instance, {"fmi3GetNumberOfEventIndicators", 0x009, ME},
                     [&](Component&, Core& core) -> std::int32_t {
                       if (nEventIndicators == nullptr) return fmi3Error;
                       *nEventIndicators = core.state().layout.zc_count;
                       return fmi3OK;
                     });
}

// ---- Co-simulation.

fmi3Status qbx_fmi3EnterStepMode(fmi3Instance instance) {
  return capi::entry(instance, {"fmi3EnterStepMode", sm::EVENT_MODE, CS},
                     [&](Component& c, Core& core) {
                       // No core method does this transition, so the phase test, the core's
                       // event_mode and the machine's state are handled here in one borrow. A
                       // failed core returns first and keeps the machine in Event Mode.
                       return core.with_state([&](CoreState& s) -> std::uint8_t {
                         if (s.phase == wasm::Phase::Failed) {
                           return wasm::err_status("EnterStepMode: not allowed after an error");
                         }
                         s.event_mode = 0;
                         c.machine.state = sm::STEP_MODE;
                         return fmi3OK;
                       });
                     });
}

fmi3Status qbx_fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                          fmi3Float64 communicationStepSize, fmi3Boolean,
                          fmi3Boolean* eventHandlingNeeded, fmi3Boolean* terminateSimulation,
                          fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
  return capi::entry(
      instance, {"fmi3DoStep", sm::STEP_MODE, CS}, [&](Component&, Core& core) -> std::int32_t {
        // The importer's fmi3Boolean is not passed on; the core gets just the start and the size
        // of the step.
        const wasm::Answer<wasm::DoStepOutcome> answer =
            core.do_step(currentCommunicationPoint, communicationStepSize);
        if (!answer.ok()) {
          // The flags stay as the importer left them; the time says how far the model got.
          if (lastSuccessfulTime != nullptr) *lastSuccessfulTime = entry::model_time(core);
          return answer.status;
        }
        const wasm::DoStepOutcome& o = answer.value;
        put(eventHandlingNeeded, o.event_handling_needed);
        put(terminateSimulation, o.terminate_simulation);
        put(earlyReturn, o.early_return);
        // An early return is still fmi3OK, so the time is what tells how far the step came. The
        // importer must continue from it and not from currentCommunicationPoint +
        // communicationStepSize.
        if (lastSuccessfulTime != nullptr) *lastSuccessfulTime = o.last_successful_time;
        return fmi3OK;
      });
}

fmi3Status qbx_fmi3GetOutputDerivatives(fmi3Instance instance,
                                        const fmi3ValueReference valueReferences[],
                                        size_t nValueReferences, const fmi3Int32 orders[],
                                        fmi3Float64 values[], size_t nValues) {
  return capi::entry(instance, {"fmi3GetOutputDerivatives", 0x1a0, CS},
                     [&](Component&, Core& core) -> std::int32_t {
                       std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
                       // Both arrays may be null only for an empty request. That request still
                       // reaches the core with an empty list, and copy_out settles it against
                       // nValues.
                       if (nValueReferences != 0) {
                         if (valueReferences == nullptr || orders == nullptr) return fmi3Error;
                         pairs.reserve(nValueReferences);
                         for (size_t k = 0; k < nValueReferences; ++k) {
                           // One negative order refuses the whole request before the core is
                           // asked: orders {1, -1} fail at k = 1 and no value is written. Order 0
                           // passes this test.
                           if (orders[k] < 0) return fmi3Error;
                           pairs.emplace_back(valueReferences[k], orders[k]);
                         }
                       }
                       return entry::copy_out(core.get_output_derivatives(pairs), values, nValues);
                     });
}

// ---- Scheduled execution.

fmi3Status qbx_fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference clockReference,
                                          fmi3Float64 activationTime) {
  return capi::entry(
      instance, {"fmi3ActivateModelPartition", sm::CLOCK_ACTIVATION_MODE, SE},
      [&](Component&, Core& core) {
        return core.with_state([&](CoreState& s) -> std::uint8_t {
          // The reference is resolved as a list of one, so the answer holds its index at value[0].
          // It may be read only after the ok test.
          const auto clock = s.clock_indices(std::span(&clockReference, 1),
                                             "fmi3ActivateModelPartition");
          if (!clock.ok()) return clock.status;
          // A reference can resolve to an index beyond the base clocks. Only base clocks can be
          // activated, and activate indexes base_clocks without a test of its own, so this check
          // must stay in front of it.
          if (clock.value[0] >= s.meta.base_clocks.size()) {
            return wasm::bad_vr("fmi3ActivateModelPartition", clockReference, "a Clock");
          }
          return activate(s, clock.value[0], activationTime);
        });
      });
}

// ---- Partial derivatives and dependencies.

fmi3Status qbx_fmi3GetDirectionalDerivative(fmi3Instance instance,
                                            const fmi3ValueReference unknowns[], size_t nUnknowns,
                                            const fmi3ValueReference knowns[], size_t nKnowns,
                                            const fmi3Float64 seed[], size_t nSeed,
                                            fmi3Float64 sensitivity[], size_t nSensitivity) {
  return capi::entry(instance, {"fmi3GetDirectionalDerivative", 0x1fc},
                     [&](Component&, Core& core) -> std::int32_t {
                       Seeded lists;
                       // An early answer covers bad arguments and the empty request, and the core
                       // is not called for either. Otherwise the three lists are filled and the
                       // result goes out through copy_out.
                       if (auto early = seeded(unknowns, nUnknowns, knowns, nKnowns, seed, nSeed,
                                               nSensitivity, lists)) {
                         return *early;
                       }
                       return entry::copy_out(core.get_directional_derivative(
                                                  lists.unknowns, lists.knowns, lists.seed),
                                              sensitivity, nSensitivity);
                     });
}

fmi3Status qbx_fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                        size_t nUnknowns, const fmi3ValueReference knowns[],
                                        size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                        fmi3Float64[], size_t nSensitivity) {
  return capi::entry(instance, {"fmi3GetAdjointDerivative", 0x1fc},
                     [&](Component&, Core&) -> std::int32_t {
                       Seeded lists;
                       // The arguments are checked as for the directional derivative, so an empty
                       // request with no sensitivities still succeeds. The output array is unnamed
                       // and never written.
                       if (auto early = seeded(unknowns, nUnknowns, knowns, nKnowns, seed, nSeed,
                                               nSensitivity, lists)) {
                         return *early;
                       }
                       return fmi3Error;  // adjoint derivatives are not computed
                     });
}

fmi3Status qbx_fmi3GetNumberOfVariableDependencies(fmi3Instance instance, fmi3ValueReference,
                                                   size_t*) {
  // Every call ends in an error, whatever the variable; the count is unnamed and never written.
  // Going through capi::entry keeps the usual checks of instance and state in front of it.
  return capi::entry(instance, {"fmi3GetNumberOfVariableDependencies", sm::SAVED_STATES},
                     [&](Component&, Core&) { return fmi3Error; });
}

}  // extern "C"
