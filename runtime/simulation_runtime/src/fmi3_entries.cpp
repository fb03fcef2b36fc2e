// The FMI 3.0 C entry points: each checks its call, runs one operation of the instance core or
// the native handle and leaves (fmi3_capi::entry). No C++ exception leaves them; an exhausted
// allocator ends the process, as everywhere here.
#include "quarbel_simulation_runtime/fmi3_entries.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace entry = quarbel_simulation_runtime::fmi_entry;
namespace sm = quarbel_fmi_state_machine::fmi3;
using quarbel_simulation_runtime::fmi::Core;
using capi::Component;
using capi::Only;

// The importer gets the bare pointer and with it the ownership: from here on nothing but
// fmi3FreeInstance deletes the component. An empty unique_ptr releases as null, so a failed
// instantiation needs no branch of its own and reaches the importer as a null instance.
fmi3Instance made(std::unique_ptr<Component> c) {
  return c.release();
}

}  // namespace

extern "C" {

// ---- Instantiation, release, logging and reset.

fmi3Instance qbx_fmi3InstantiateModelExchange(fmi3String instanceName,
                                              fmi3String instantiationToken,
                                              fmi3String resourcePath, fmi3Boolean,
                                              fmi3Boolean loggingOn,
                                              fmi3InstanceEnvironment instanceEnvironment,
                                              fmi3LogMessageCallback logMessage) {
  // The unnamed fmi3Boolean before loggingOn is ignored. Early return is passed as false, since
  // the model exchange call has no such argument.
  return made(capi::instantiate(instanceName, instantiationToken, resourcePath, loggingOn,
                                instanceEnvironment, logMessage, sm::MODEL_EXCHANGE, false,
                                "fmi3InstantiateModelExchange"));
}

// The list of value references, its length and the intermediate update callback have no names
// because nothing here reads them; an importer that passes them gets the same instance as one that
// passes none.
fmi3Instance qbx_fmi3InstantiateCoSimulation(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference[], size_t, fmi3InstanceEnvironment instanceEnvironment,
    fmi3LogMessageCallback logMessage, fmi3IntermediateUpdateCallback) {
  // eventModeUsed picks the interface number of the machine, 1 with event mode and 0 without. That
  // choice lasts: fmi3ExitInitializationMode and fmi3EnterEventMode later branch on the interface
  // to find the next state.
  return made(capi::instantiate(instanceName, instantiationToken, resourcePath, loggingOn,
                                instanceEnvironment, logMessage, eventModeUsed ? 1 : 0,
                                earlyReturnAllowed, "fmi3InstantiateCoSimulation"));
}

// The three callbacks for clock updates and preemption are accepted and dropped, so this instance
// never calls back through them.
fmi3Instance qbx_fmi3InstantiateScheduledExecution(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean,
    fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment,
    fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback, fmi3LockPreemptionCallback,
    fmi3UnlockPreemptionCallback) {
  return made(capi::instantiate(instanceName, instantiationToken, resourcePath, loggingOn,
                                instanceEnvironment, logMessage, sm::SCHEDULED_EXECUTION, false,
                                "fmi3InstantiateScheduledExecution"));
}

// Written without capi::entry, because the component is gone at the end and nothing may touch it
// after the operation. A null result of in_state ends the call silently, as the function has no
// status to return.
void qbx_fmi3FreeInstance(fmi3Instance instance) {
  Component* c = capi::in_state(capi::component(instance), {"fmi3FreeInstance", sm::ANY_STATE});
  if (c == nullptr) return;
  // The handle must be left while it still exists: native belongs to the component, so leaving
  // after the delete would use freed memory.
  c->native->leave();
  delete c;
}

fmi3Status qbx_fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn,
                                   size_t nCategories, const fmi3String categories[]) {
  // ANY_STATE lets the importer switch logging at every stage, in Error too. The lambda's return
  // value is the status of the entry.
  return capi::entry(instance, {"fmi3SetDebugLogging", sm::ANY_STATE}, [&](Component& c, Core&) {
    std::vector<std::string> list;
    // A null array gives an empty list whatever nCategories says, so the count is trusted only
    // together with a pointer.
    if (categories != nullptr) {
      list.reserve(nCategories);
      for (size_t k = 0; k < nCategories; ++k) {
        // The names are copied into strings of our own, with bytes that are not valid UTF-8
        // replaced, so the list does not point into the importer's memory.
        list.push_back(quarbel_simulation_runtime::support::utf8_lossy(categories[k]));
      }
    }
    c.native->set_debug_logging(loggingOn, list);
    return fmi3OK;
  });
}

fmi3Status qbx_fmi3Reset(fmi3Instance instance) {
  return capi::entry(instance, {"fmi3Reset", sm::ANY_STATE}, [&](Component& c, Core&) {
    // The status of the reset and the target state go to capi::moved together, the pattern of most
    // transitions here: the core or the handle does the work first and the machine follows its
    // result.
    return capi::moved(c, c.native->reset("fmi3Reset"), sm::INSTANTIATED);
  });
}

// ---- Initialization and termination.

fmi3Status qbx_fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                           fmi3Float64 tolerance, fmi3Float64 startTime,
                                           fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
  // The single state in the mask makes this a one-time step: a second call without a reset in
  // between finds the machine in another state.
  return capi::entry(instance, {"fmi3EnterInitializationMode", sm::INSTANTIATED},
                     [&](Component& c, Core& core) {
                       return capi::moved(
                           c,
                           core.enter_initialization_mode(toleranceDefined, tolerance, startTime,
                                                          stopTimeDefined, stopTime),
                           sm::INITIALIZATION_MODE);
                     });
}

fmi3Status qbx_fmi3ExitInitializationMode(fmi3Instance instance) {
  // The lambda names its return type because its branches return both an int32_t and the result of
  // capi::moved.
  return capi::entry(
      instance, {"fmi3ExitInitializationMode", sm::INITIALIZATION_MODE},
      [&](Component& c, Core& core) -> std::int32_t {
        const std::int32_t status = core.exit_initialization_mode();
        // A failed exit puts the machine in Error by hand and returns before the switch, so no
        // interface reaches its running mode on a half-initialized model. OK and Warning go on
        // below.
        if (status == fmi3Error || status == fmi3Fatal) {
          c.machine.state = sm::ERROR;
          return status;
        }
        // The next state depends on the interface chosen at instantiation. Co-simulation without
        // event mode can step at once; model exchange and co-simulation with event mode share the
        // default and start in Event Mode, where the first events are handled.
        switch (c.machine.interface) {
          case sm::CO_SIMULATION:
            return capi::moved(c, status, sm::STEP_MODE);
          case sm::SCHEDULED_EXECUTION:
            return capi::moved(c, status, sm::CLOCK_ACTIVATION_MODE);
          default:
            return capi::moved(c, status, sm::EVENT_MODE);
        }
      });
}

fmi3Status qbx_fmi3Terminate(fmi3Instance instance) {
  // The mask is given as plain bits because it joins several states; a new state from which
  // terminating is allowed needs its bit here.
  return capi::entry(instance, {"fmi3Terminate", 0x078}, [&](Component& c, Core& core) {
    return capi::moved(c, core.terminate(), sm::TERMINATED);
  });
}

// ---- Float64 variables.

fmi3Status qbx_fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                              size_t nValueReferences, fmi3Float64 values[], size_t nValues) {
  return capi::entry(instance, {"fmi3GetFloat64", sm::SAVED_STATES},
                     [&](Component&, Core& core) -> std::int32_t {
                       // The empty request is settled before the references are viewed, so a null
                       // array is fine with a count of 0. No references with nValues = 3 is an
                       // error, as the three values would belong to nothing.
                       if (nValueReferences == 0) return nValues == 0 ? fmi3OK : fmi3Error;
                       return core.get_float64(
                           capi::value_reference_view(valueReferences, nValueReferences), values,
                           nValues);
                     });
}

fmi3Status qbx_fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                              size_t nValueReferences, const fmi3Float64 values[],
                              size_t nValues) {
  // set_entry takes the references and their count besides the name and mask, unlike the getter's
  // plain entry, so it sees which variables are to be set before the lambda runs.
  return capi::set_entry(instance, "fmi3SetFloat64", 0x07f, valueReferences, nValueReferences,
                         [&](Component&, Core& core) -> std::int32_t {
                           // This test must stand before the span is built, since a null pointer
                           // with a length would be read by the core. With both counts 0 the next
                           // line answers OK; 0 references with 2 values still reaches the core,
                           // which gets both lengths.
                           if (nValues != 0 && values == nullptr) return fmi3Error;
                           if (nValues == 0 && nValueReferences == 0) return fmi3OK;
                           return core.set_float64(
                               capi::value_reference_view(valueReferences, nValueReferences),
                               std::span<const double>(values, nValues));
                         });
}

}  // extern "C"
