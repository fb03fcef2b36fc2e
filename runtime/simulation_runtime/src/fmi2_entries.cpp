// The FMI 2.0 C entry points: each checks its call, runs one operation of fmi2_capi and leaves.
// No C++ exception leaves them; an exhausted allocator ends the process, as everywhere here.
#include "quarbel_simulation_runtime/fmi2_entries.h"

#include <cfloat>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quarbel_simulation_runtime/fmi2_capi.hpp"
#include "quarbel_simulation_runtime/fmu_resources.h"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_entries.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi2_capi;
namespace native = quarbel_simulation_runtime::fmi_native;
namespace sm = quarbel_fmi_state_machine::fmi2;
using quarbel_simulation_runtime::support::utf8_lossy;

// The cast only recovers the type, so the handle must be one that qbx_fmi2Instantiate released and
// qbx_fmi2FreeInstance has not yet deleted. A null handle stays null and is caught by the callers.
capi::Component* component(fmi2Component c) {
  return static_cast<capi::Component*>(c);
}

// Enters without a call-sequence check (the status queries).
template <class F>
fmi2Status entered(fmi2Component handle, F&& body) {
  // With no state check to go through, the null test has to come before enter(), which already
  // dereferences the component.
  capi::Component* c = component(handle);
  if (c == nullptr) return fmi2Error;
  c->native->enter();
  // Declared right after enter(), so its destructor runs once the body has produced its status,
  // whichever return the body takes.
  const capi::Leave leave(c);
  return static_cast<fmi2Status>(body(*c));
}

// Checks the call and runs `body(component)` inside the entry.
template <class F>
fmi2Status checked(fmi2Component handle, std::string_view name, std::uint32_t me_mask,
                   std::uint32_t cs_mask, F&& body) {
  // Two masks are passed because one C function serves both interface types: me_mask applies to a
  // Model Exchange instance and cs_mask to a Co-Simulation one. A mask of 0 leaves that type no
  // state in which the call is accepted.
  capi::Component* c = capi::in_state(component(handle), name, me_mask, cs_mask);
  if (c == nullptr) return fmi2Error;
  // Built only after the null test, since a refused call yields no component to leave. The guard
  // covers the whole body, so a body must not delete the component; qbx_fmi2FreeInstance therefore
  // does not use this helper.
  const capi::Leave leave(c);
  return static_cast<fmi2Status>(body(*c));
}

// Checks the call and runs `body(component, core)` inside the entry.
template <class F>
fmi2Status on_core(fmi2Component handle, std::string_view name, std::uint32_t me_mask,
                   std::uint32_t cs_mask, F&& body) {
  // The explicit return type is needed because the lambda returns both the enumerator fmi2Error
  // and the integer status of the body, which would otherwise deduce to different types.
  return checked(handle, name, me_mask, cs_mask, [&](capi::Component& c) -> std::int32_t {
    quarbel_simulation_runtime::fmi::Core* core = c.native->instance();
    // An admitted component may still have no core. Testing it here lets the bodies take the core
    // by reference.
    if (core == nullptr) return fmi2Error;
    return body(c, *core);
  });
}

}  // namespace

extern "C" {

// Builds an instance in the order logger, name, interface kind, native part, component. Each
// failure returns null, and the unique_ptrs release whatever was made up to that point. On success
// the host owns the handle until it calls qbx_fmi2FreeInstance. The unnamed flag is ignored.
fmi2Component qbx_fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                  fmi2String fmuResourceLocation,
                                  const fmi2CallbackFunctions* functions, fmi2Boolean,
                                  fmi2Boolean loggingOn) {
  // Without a callback there is no way to report a problem, so this one failure is silent. It must
  // stay ahead of the logger's construction, which reads both members of functions.
  if (functions == nullptr || functions->logger == nullptr) return nullptr;
  const std::string name = utf8_lossy(instanceName);
  // Made before the remaining arguments are checked so that their errors can reach the host. It is
  // moved into the native instance below and must not be used after that.
  native::Logger logger =
      native::Logger::fmi2(name, reinterpret_cast<native::Fmi2CallbackLogger>(functions->logger),
                           functions->componentEnvironment);
  if (name.empty()) {
    logger.log(fmi2Error, "error", "fmi2Instantiate: Missing instance name.");
    return nullptr;
  }
  // The kind is 2 for Model Exchange and 0 for Co-Simulation. The same numbers are read back below
  // for the machine's flag and again in qbx_fmi2DoStep.
  native::InterfaceKind interface;
  if (fmuType == fmi2ModelExchange) {
    interface.kind = 2;
  } else if (fmuType == fmi2CoSimulation) {
    interface.kind = 0;
  } else {
    logger.log(fmi2Error, "error",
               "fmi2Instantiate: fmuType " + std::to_string(static_cast<int>(fmuType)) +
                   " is neither Model Exchange nor Co-Simulation.");
    return nullptr;
  }
  std::optional<std::string> resources;
  // The parser hands over a C string that must be released with free, so it is copied first. A
  // null result leaves resources empty as an optional, which is distinct from an empty path.
  if (char* path = Quarbel_parseFmuResourcePath(fmuResourceLocation)) {
    resources = utf8_lossy(path);
    std::free(path);
  }
  const std::string token = utf8_lossy(fmuGUID);
  std::unique_ptr<native::Native> made =
      native::Native::instantiate(name, token, std::move(resources), interface, loggingOn != 0,
                                  std::move(logger), "fmi2Instantiate");
  // The logger has been moved away by now, so nothing more can be logged here.
  if (!made) return nullptr;
  auto c = std::make_unique<capi::Component>();
  // The call-sequence machine has to be set before the handle is given out, because the checked
  // entries consult it from the first call on.
  c->machine.state = sm::INSTANTIATED;
  c->machine.model_exchange = made->interface().kind == 2 ? 1 : 0;
  // Reads the model through made, so it must come before made is moved into the component below.
  c->vr_offsets = capi::vr_offsets(*made->sim_data()->model);
  c->log_calls = loggingOn != 0 ? 1 : 0;
  c->native = std::move(made);
  // Gives up ownership to the host; the matching delete is in qbx_fmi2FreeInstance.
  return c.release();
}

// Ends an instance. The function has no status to return, so a refused call simply comes back and
// the component stays alive.
void qbx_fmi2FreeInstance(fmi2Component handle) {
  capi::Component* c = capi::in_state(component(handle), "fmi2FreeInstance", 0x786, 0x66e);
  if (c == nullptr) return;
  // Called by hand because a Leave guard would run its destructor after the delete and touch a
  // freed component.
  c->native->leave();
  delete c;
}

fmi2Status qbx_fmi2SetDebugLogging(fmi2Component handle, fmi2Boolean loggingOn, size_t nCategories,
                                   const fmi2String categories[]) {
  // Uses checked rather than on_core because the settings belong to the native instance and need
  // no core. The Co-Simulation mask 0x67e is the 0x66e of qbx_fmi2Reset plus bit 0x010, so logging
  // can be changed in one state where a reset is refused.
  return checked(handle, "fmi2SetDebugLogging", 0x786, 0x67e, [&](capi::Component& c) {
    // The host's category array is turned into an owned list first, and that list is what the
    // native instance receives.
    const std::vector<std::string> list =
        capi::debug_categories(c, loggingOn, nCategories, categories);
    c.native->set_debug_logging(loggingOn != 0, list);
    return fmi2OK;
  });
}

fmi2Status qbx_fmi2SetupExperiment(fmi2Component handle, fmi2Boolean toleranceDefined,
                                   fmi2Real tolerance, fmi2Real startTime,
                                   fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
  // Both masks are 0x002, the same as for qbx_fmi2EnterInitializationMode, so the experiment has
  // to be set up before initialization is entered.
  return checked(handle, "fmi2SetupExperiment", 0x002, 0x002, [&](capi::Component& c) {
    return capi::setup_experiment(c, toleranceDefined, tolerance, startTime, stopTimeDefined,
                                  stopTime);
  });
}

fmi2Status qbx_fmi2Reset(fmi2Component handle) {
  return checked(handle, "fmi2Reset", 0x786, 0x66e, [&](capi::Component& c) {
    // The records are cleared before the native reset and stay cleared even if that reset fails.
    capi::clear_records(c);
    const std::int32_t status = c.native->reset("fmi2Reset");
    // Only OK and Warning count as a completed reset. After fmi2Error, for example, the machine
    // keeps its former state and the host gets the error unchanged.
    if (status == fmi2OK || status == fmi2Warning) c.machine.state = sm::INSTANTIATED;
    return status;
  });
}

fmi2Status qbx_fmi2EnterInitializationMode(fmi2Component handle) {
  // Accepted under bit 0x002 alone, while the exit below is accepted under 0x004 alone, so the two
  // calls can only be made in this order. The capi function fits the body signature of on_core and
  // is passed without a lambda.
  return on_core(handle, "fmi2EnterInitializationMode", 0x002, 0x002,
                 capi::enter_initialization_mode);
}

fmi2Status qbx_fmi2ExitInitializationMode(fmi2Component handle) {
  return on_core(handle, "fmi2ExitInitializationMode", 0x004, 0x004,
                 capi::exit_initialization_mode);
}

fmi2Status qbx_fmi2Terminate(fmi2Component handle) {
  // Model Exchange accepts this under 0x180, the union of 0x080 (qbx_fmi2NewDiscreteStates) and
  // 0x100 (qbx_fmi2CompletedIntegratorStep). Co-Simulation accepts it under 0x028, which contains
  // the 0x008 of qbx_fmi2DoStep.
  return on_core(handle, "fmi2Terminate", 0x180, 0x028, capi::terminate);
}

// ---- Getters and setters.

fmi2Status qbx_fmi2GetReal(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                           fmi2Real value[]) {
  // The getters share 0x784 and 0x66c. These are the 0x786 and 0x66e of qbx_fmi2Reset without bit
  // 0x002, so values cannot be read in the state where qbx_fmi2SetupExperiment is accepted.
  return on_core(handle, "fmi2GetReal", 0x784, 0x66c, [&](capi::Component& c, auto& core) {
    return capi::get_real(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2GetInteger(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                              fmi2Integer value[]) {
  return on_core(handle, "fmi2GetInteger", 0x784, 0x66c, [&](capi::Component& c, auto& core) {
    return capi::get_integer(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2GetBoolean(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                              fmi2Boolean value[]) {
  return on_core(handle, "fmi2GetBoolean", 0x784, 0x66c, [&](capi::Component& c, auto& core) {
    return capi::get_boolean(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2GetString(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                             fmi2String value[]) {
  return on_core(handle, "fmi2GetString", 0x784, 0x66c, [&](capi::Component& c, auto& core) {
    return capi::get_string(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2SetReal(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                           const fmi2Real value[]) {
  // For Model Exchange the mask is 0x186, while the integer, boolean and string setters use 0x086.
  // The difference is 0x100, the bit of qbx_fmi2CompletedIntegratorStep, so real values alone can
  // also be set between integrator steps.
  return on_core(handle, "fmi2SetReal", 0x186, 0x00e, [&](capi::Component& c, auto& core) {
    return capi::set_real(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2SetInteger(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                              const fmi2Integer value[]) {
  // Bit 0x100 is left out for Model Exchange, so this setter is refused in the state that accepts
  // qbx_fmi2CompletedIntegratorStep. Co-Simulation has the same 0x00e as for reals.
  return on_core(handle, "fmi2SetInteger", 0x086, 0x00e, [&](capi::Component& c, auto& core) {
    return capi::set_integer(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2SetBoolean(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                              const fmi2Boolean value[]) {
  return on_core(handle, "fmi2SetBoolean", 0x086, 0x00e, [&](capi::Component& c, auto& core) {
    return capi::set_boolean(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2SetString(fmi2Component handle, const fmi2ValueReference vr[], size_t nvr,
                             const fmi2String value[]) {
  return on_core(handle, "fmi2SetString", 0x086, 0x00e, [&](capi::Component& c, auto& core) {
    return capi::set_string(c, core, vr, nvr, value);
  });
}

fmi2Status qbx_fmi2GetDirectionalDerivative(fmi2Component handle,
                                            const fmi2ValueReference vUnknown_ref[],
                                            size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                            size_t nKnown, const fmi2Real dvKnown[],
                                            fmi2Real dvUnknown[]) {
  // Carries the masks of the getters, so a derivative can be asked for wherever values can be
  // read.
  return on_core(handle, "fmi2GetDirectionalDerivative", 0x784, 0x66c,
                 [&](capi::Component& c, auto& core) {
                   return capi::get_directional_derivative(c, core, vUnknown_ref, nUnknown,
                                                           vKnown_ref, nKnown, dvKnown, dvUnknown);
                 });
}

// ---- FMU states.

fmi2Status qbx_fmi2GetFMUstate(fmi2Component handle, fmi2FMUstate* FMUstate) {
  // Masks 0x786 and 0x66e include bit 0x002, unlike those of the getters, so a state can be saved
  // or restored even before initialization.
  return on_core(handle, "fmi2GetFMUstate", 0x786, 0x66e, [&](capi::Component& c, auto& core) {
    return capi::get_fmu_state(c, core, FMUstate);
  });
}

fmi2Status qbx_fmi2SetFMUstate(fmi2Component handle, fmi2FMUstate FMUstate) {
  return on_core(handle, "fmi2SetFMUstate", 0x786, 0x66e, [&](capi::Component& c, auto& core) {
    return capi::set_fmu_state(c, core, FMUstate);
  });
}

fmi2Status qbx_fmi2FreeFMUstate(fmi2Component handle, fmi2FMUstate* FMUstate) {
  // Nothing to free counts as success, and this is decided before the handle is looked at, so it
  // holds for a null handle too.
  if (FMUstate == nullptr || *FMUstate == nullptr) return fmi2OK;
  capi::Component* c = capi::in_state(component(handle), "fmi2FreeFMUstate", 0x786, 0x66e);
  if (c == nullptr) return fmi2Error;
  // The saved state is a separate allocation, so the instance is left before the record is
  // deleted.
  c->native->leave();
  // Deleting needs the concrete type, since a void pointer carries no destructor. The caller's
  // pointer is then cleared, so a second call with the same variable ends at the first test with
  // fmi2OK.
  delete static_cast<quarbel_simulation_runtime::fmi3_capi::SavedState*>(*FMUstate);
  *FMUstate = nullptr;
  return fmi2OK;
}

// A saved state is the same record in both standards and needs no instance: the FMI 3 bodies
// serve it.
fmi2Status qbx_fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size) {
  // The cast keeps the meaning because both standards number the statuses from OK to Fatal alike,
  // 0 to 4.
  return static_cast<fmi2Status>(qbx_fmi3SerializedFMUStateSize(c, FMUstate, size));
}

fmi2Status qbx_fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate,
                                     fmi2Byte serializedState[], size_t size) {
  // The byte types differ between the standards but have the same size, so the buffer can be
  // reinterpreted and size needs no conversion.
  return static_cast<fmi2Status>(qbx_fmi3SerializeFMUState(
      c, FMUstate, reinterpret_cast<fmi3Byte*>(serializedState), size));
}

fmi2Status qbx_fmi2DeSerializeFMUstate(fmi2Component handle, const fmi2Byte serializedState[],
                                       size_t size, fmi2FMUstate* FMUstate) {
  // Goes through entered, so no call-sequence state refuses it. The core is needed all the same,
  // which is why the null test of on_core is repeated here.
  return entered(handle, [&](capi::Component& c) -> std::int32_t {
    quarbel_simulation_runtime::fmi::Core* core = c.native->instance();
    if (core == nullptr) return fmi2Error;
    return capi::deserialize_fmu_state(c, *core, serializedState, size, FMUstate);
  });
}

// ---- Model exchange.

fmi2Status qbx_fmi2EnterEventMode(fmi2Component handle) {
  // The Co-Simulation mask is 0 here and in the other Model Exchange entries below. Bits 0x080 and
  // 0x100 are both accepted, so the call is also admitted where qbx_fmi2NewDiscreteStates already
  // is.
  return on_core(handle, "fmi2EnterEventMode", 0x180, 0, capi::enter_event_mode);
}

fmi2Status qbx_fmi2NewDiscreteStates(fmi2Component handle, fmi2EventInfo* fmi2eventInfo) {
  return on_core(handle, "fmi2NewDiscreteStates", 0x080, 0, [&](capi::Component& c, auto& core) {
    return capi::new_discrete_states(c, core, fmi2eventInfo);
  });
}

fmi2Status qbx_fmi2EnterContinuousTimeMode(fmi2Component handle) {
  // Accepted only under 0x080, like qbx_fmi2NewDiscreteStates, whereas
  // qbx_fmi2CompletedIntegratorStep needs 0x100.
  return on_core(handle, "fmi2EnterContinuousTimeMode", 0x080, 0,
                 capi::enter_continuous_time_mode);
}

fmi2Status qbx_fmi2CompletedIntegratorStep(fmi2Component handle, fmi2Boolean,
                                           fmi2Boolean* enterEventMode,
                                           fmi2Boolean* terminateSimulation) {
  // The unnamed flag of the host is not passed on, so its value has no influence on the result.
  return on_core(handle, "fmi2CompletedIntegratorStep", 0x100, 0,
                 [&](capi::Component& c, auto& core) {
                   return capi::completed_integrator_step(c, core, enterEventMode,
                                                          terminateSimulation);
                 });
}

fmi2Status qbx_fmi2SetTime(fmi2Component handle, fmi2Real time) {
  return on_core(handle, "fmi2SetTime", 0x180, 0,
                 [&](capi::Component& c, auto& core) { return capi::set_time(c, core, time); });
}

fmi2Status qbx_fmi2SetContinuousStates(fmi2Component handle, const fmi2Real x[], size_t nx) {
  // The mask is the 0x180 of qbx_fmi2SetTime plus 0x004, the bit of
  // qbx_fmi2ExitInitializationMode, so states can also be set during initialization.
  return on_core(handle, "fmi2SetContinuousStates", 0x184, 0,
                 [&](capi::Component& c, auto& core) {
                   return capi::set_continuous_states(c, core, x, nx);
                 });
}

fmi2Status qbx_fmi2GetContinuousStates(fmi2Component handle, fmi2Real x[], size_t nx) {
  return on_core(handle, "fmi2GetContinuousStates", 0x784, 0,
                 [&](capi::Component& c, auto& core) {
                   return capi::get_continuous_states(c, core, x, nx);
                 });
}

fmi2Status qbx_fmi2GetDerivatives(fmi2Component handle, fmi2Real derivatives[], size_t nx) {
  return on_core(handle, "fmi2GetDerivatives", 0x784, 0, [&](capi::Component& c, auto& core) {
    return capi::get_derivatives(c, core, derivatives, nx);
  });
}

fmi2Status qbx_fmi2GetEventIndicators(fmi2Component handle, fmi2Real eventIndicators[],
                                      size_t ni) {
  return on_core(handle, "fmi2GetEventIndicators", 0x784, 0, [&](capi::Component& c, auto& core) {
    return capi::get_event_indicators(c, core, eventIndicators, ni);
  });
}

fmi2Status qbx_fmi2GetNominalsOfContinuousStates(fmi2Component handle, fmi2Real x_nominal[],
                                                 size_t nx) {
  // The nominals use 0x786 where the states, derivatives and event indicators use 0x784. The extra
  // bit 0x002 lets a host read them before it enters initialization.
  return on_core(handle, "fmi2GetNominalsOfContinuousStates", 0x786, 0,
                 [&](capi::Component& c, auto& core) {
                   return capi::get_nominals_of_continuous_states(c, core, x_nominal, nx);
                 });
}

// ---- Co-simulation.

fmi2Status qbx_fmi2SetRealInputDerivatives(fmi2Component handle, const fmi2ValueReference vr[],
                                           size_t nvr, const fmi2Integer order[],
                                           const fmi2Real value[]) {
  // From here the Model Exchange mask is 0. Input derivatives share 0x00e with the value setters.
  return on_core(handle, "fmi2SetRealInputDerivatives", 0, 0x00e,
                 [&](capi::Component& c, auto& core) {
                   return capi::set_real_input_derivatives(c, core, vr, nvr, order, value);
                 });
}

fmi2Status qbx_fmi2GetRealOutputDerivatives(fmi2Component handle, const fmi2ValueReference vr[],
                                            size_t nvr, const fmi2Integer order[],
                                            fmi2Real value[]) {
  // 0x668 is the 0x66c of the value getters without 0x004, so output derivatives are refused
  // during initialization.
  return on_core(handle, "fmi2GetRealOutputDerivatives", 0, 0x668,
                 [&](capi::Component& c, auto& core) {
                   return capi::get_real_output_derivatives(c, core, vr, nvr, order, value);
                 });
}

fmi2Status qbx_fmi2DoStep(fmi2Component handle, fmi2Real currentCommunicationPoint,
                          fmi2Real communicationStepSize, fmi2Boolean) {
  return on_core(handle, "fmi2DoStep", 0, 0x008, [&](capi::Component& c, auto& core) {
    // The check refuses model exchange already; an instance of any other kind never steps.
    const std::uint8_t kind = c.native->interface().kind;
    // The braces give this return the same type as do_step; the lambda has no declared return
    // type, so both must agree.
    if (kind != 0 && kind != 1) return std::int32_t{fmi2Error};
    return capi::do_step(c, core, currentCommunicationPoint, communicationStepSize);
  });
}

// ---- Status functions.

fmi2Status qbx_fmi2CancelStep(fmi2Component) {
  // Answers the same for each handle, null included, and neither enters nor changes an instance.
  return fmi2Error;
}

fmi2Status qbx_fmi2GetStatus(fmi2Component handle, const fmi2StatusKind s, fmi2Status* value) {
  // No state mask applies, so the host can ask for a status wherever the instance stands. A null
  // handle still gives fmi2Error.
  return entered(handle, [&](capi::Component& c) { return capi::get_status(c, s, value); });
}

fmi2Status qbx_fmi2GetRealStatus(fmi2Component handle, const fmi2StatusKind s, fmi2Real* value) {
  return entered(handle, [&](capi::Component& c) { return capi::get_real_status(c, s, value); });
}

fmi2Status qbx_fmi2GetIntegerStatus(fmi2Component, const fmi2StatusKind, fmi2Integer*) {
  // No integer status is offered; the output is left unwritten, so the host must look at the
  // returned status first.
  return fmi2Error;
}

fmi2Status qbx_fmi2GetBooleanStatus(fmi2Component handle, const fmi2StatusKind s,
                                    fmi2Boolean* value) {
  return entered(handle, [&](capi::Component& c) { return capi::get_boolean_status(c, s, value); });
}

fmi2Status qbx_fmi2GetStringStatus(fmi2Component, const fmi2StatusKind s, fmi2String* value) {
  // The handle plays no part in the answer. The string given out is a literal with static
  // lifetime, so it stays valid after the instance is gone and the host must not free it.
  if (s != fmi2PendingStatus || value == nullptr) return fmi2Error;
  *value = "";
  return fmi2OK;
}

// Returns 1 and stores the time of the next event, or returns 0 and leaves nextSampleTime
// untouched, so callers must test the result before reading it.
int getNextSampleTimeFMU(SIM_DATA* data, double* nextSampleTime) {
  const double next = data->state->nextSampleEventTime;
  // Both conditions are needed for a 0. A model without time events still reports a time below
  // DBL_MAX, and a model with at least one reports whatever time is stored.
  if (data->model->numberOfTimeEvents < 1 && next >= DBL_MAX) return 0;
  quarbel_solvers::qbxlog::info_fmt(quarbel_solvers::LOG_EVENTS, false, "Next event time = {}",
                                    next);
  *nextSampleTime = next;
  return 1;
}

}  // extern "C"
