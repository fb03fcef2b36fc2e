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
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi2_capi;
namespace native = quarbel_simulation_runtime::fmi_native;
namespace sm = quarbel_fmi_state_machine::fmi2;
using quarbel_simulation_runtime::support::utf8_lossy;

capi::Component* component(fmi2Component c) {
  return static_cast<capi::Component*>(c);
}

// Enters without a call-sequence check (the status queries).
template <class F>
fmi2Status entered(fmi2Component handle, F&& body) {
  capi::Component* c = component(handle);
  if (c == nullptr) return fmi2Error;
  c->native->enter();
  const capi::Leave leave(c);
  return static_cast<fmi2Status>(body(*c));
}

// Checks the call and runs `body(component)` inside the entry.
template <class F>
fmi2Status checked(fmi2Component handle, std::string_view name, std::uint32_t me_mask,
                   std::uint32_t cs_mask, F&& body) {
  capi::Component* c = capi::in_state(component(handle), name, me_mask, cs_mask);
  if (c == nullptr) return fmi2Error;
  const capi::Leave leave(c);
  return static_cast<fmi2Status>(body(*c));
}

}  // namespace

extern "C" {

fmi2Component qbx_fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                  fmi2String fmuResourceLocation,
                                  const fmi2CallbackFunctions* functions, fmi2Boolean,
                                  fmi2Boolean loggingOn) {
  if (functions == nullptr || functions->logger == nullptr) return nullptr;
  const std::string name = utf8_lossy(instanceName);
  native::Logger logger =
      native::Logger::fmi2(name, reinterpret_cast<native::Fmi2CallbackLogger>(functions->logger),
                           functions->componentEnvironment);
  if (name.empty()) {
    logger.log(fmi2Error, "error", "fmi2Instantiate: Missing instance name.");
    return nullptr;
  }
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
  if (char* path = Quarbel_parseFmuResourcePath(fmuResourceLocation)) {
    resources = utf8_lossy(path);
    std::free(path);
  }
  const std::string token = utf8_lossy(fmuGUID);
  std::unique_ptr<native::Native> made =
      native::Native::instantiate(name, token, std::move(resources), interface, loggingOn != 0,
                                  std::move(logger), "fmi2Instantiate");
  if (!made) return nullptr;
  auto c = std::make_unique<capi::Component>();
  c->machine.state = sm::INSTANTIATED;
  c->machine.model_exchange = made->interface().kind == 2 ? 1 : 0;
  c->vr_offsets = capi::vr_offsets(*made->sim_data()->model);
  c->log_calls = loggingOn != 0 ? 1 : 0;
  c->native = std::move(made);
  return c.release();
}

void qbx_fmi2FreeInstance(fmi2Component handle) {
  capi::Component* c = capi::in_state(component(handle), "fmi2FreeInstance", 0x786, 0x66e);
  if (c == nullptr) return;
  c->native->leave();
  delete c;
}

fmi2Status qbx_fmi2SetDebugLogging(fmi2Component handle, fmi2Boolean loggingOn, size_t nCategories,
                                   const fmi2String categories[]) {
  return checked(handle, "fmi2SetDebugLogging", 0x786, 0x67e, [&](capi::Component& c) {
    const std::vector<std::string> list =
        capi::debug_categories(c, loggingOn, nCategories, categories);
    c.native->set_debug_logging(loggingOn != 0, list);
    return fmi2OK;
  });
}

fmi2Status qbx_fmi2SetupExperiment(fmi2Component handle, fmi2Boolean toleranceDefined,
                                   fmi2Real tolerance, fmi2Real startTime,
                                   fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
  return checked(handle, "fmi2SetupExperiment", 0x002, 0x002, [&](capi::Component& c) {
    return capi::setup_experiment(c, toleranceDefined, tolerance, startTime, stopTimeDefined,
                                  stopTime);
  });
}

fmi2Status qbx_fmi2Reset(fmi2Component handle) {
  return checked(handle, "fmi2Reset", 0x786, 0x66e, [&](capi::Component& c) {
    capi::clear_records(c);
    const std::int32_t status = c.native->reset("fmi2Reset");
    if (status == fmi2OK || status == fmi2Warning) c.machine.state = sm::INSTANTIATED;
    return status;
  });
}

fmi2Status qbx_fmi2CancelStep(fmi2Component) {
  return fmi2Error;
}

fmi2Status qbx_fmi2GetStatus(fmi2Component handle, const fmi2StatusKind s, fmi2Status* value) {
  return entered(handle, [&](capi::Component& c) { return capi::get_status(c, s, value); });
}

fmi2Status qbx_fmi2GetRealStatus(fmi2Component handle, const fmi2StatusKind s, fmi2Real* value) {
  return entered(handle, [&](capi::Component& c) { return capi::get_real_status(c, s, value); });
}

fmi2Status qbx_fmi2GetIntegerStatus(fmi2Component, const fmi2StatusKind, fmi2Integer*) {
  return fmi2Error;
}

fmi2Status qbx_fmi2GetBooleanStatus(fmi2Component handle, const fmi2StatusKind s,
                                    fmi2Boolean* value) {
  return entered(handle, [&](capi::Component& c) { return capi::get_boolean_status(c, s, value); });
}

fmi2Status qbx_fmi2GetStringStatus(fmi2Component, const fmi2StatusKind s, fmi2String* value) {
  if (s != fmi2PendingStatus || value == nullptr) return fmi2Error;
  *value = "";
  return fmi2OK;
}

int getNextSampleTimeFMU(SIM_DATA* data, double* nextSampleTime) {
  const double next = data->state->nextSampleEventTime;
  if (data->model->numberOfTimeEvents < 1 && next >= DBL_MAX) return 0;
  quarbel_solvers::qbxlog::info_fmt(quarbel_solvers::LOG_EVENTS, false, "Next event time = {}",
                                    next);
  *nextSampleTime = next;
  return 1;
}

}  // extern "C"
