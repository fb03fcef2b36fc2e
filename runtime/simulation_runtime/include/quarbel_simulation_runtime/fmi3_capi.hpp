// The FMI 3.0 side of an exported FMU instance: the instance handle given to the importer, its
// creation and the pattern every FMI 3 entry follows around its one operation.
//
// An entry is written as
//
//   fmi3Status qbx_fmi3DoStep(fmi3Instance instance, ...) {
//     return fmi3_capi::entry(instance, {"fmi3DoStep", 0x020, fmi3_capi::Only::CO_SIMULATION},
//                             [&](fmi3_capi::Component& c, fmi::Core& core) { ... });
//   }
//
// `entry` refuses a null handle with Error (nothing logged), enters the native handle, checks the
// call with the instance's state machine (a refusal goes to the host as Error under
// "logStatusError", leaves the machine in Error and the model uncalled), runs the body, leaves
// and returns the body's status. The body moves the machine on itself, usually through `moved`.
// The variable setters check through `set_entry` (`in_set_state`) instead, which in
// Configuration Mode also admits only the structural parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_types.h"
#include "quarbel/result.hpp"
#include "quarbel_fmi_state_machine/fmi3.hpp"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_simulation_runtime/fmi_entry.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"

namespace quarbel_simulation_runtime::fmi3_capi {

// The fmi3Instance: created by an instantiation entry, released by fmi3FreeInstance.
struct Component {
  // The strings handed out by the last fmi3GetString; released with the record.
  std::vector<std::unique_ptr<char[]>> returned_strings;
  quarbel_fmi_state_machine::fmi3::Machine machine;
  std::unique_ptr<fmi_native::Native> native;

  ~Component();
};

// The fmi3FMUState: the machine's state word (u32, little-endian) followed by the instance core's
// blob, as fmi3::Machine::save makes it. It does not depend on an instance.
struct SavedState {
  std::vector<std::uint8_t> bytes;
};

// The component behind a handle (null for null).
inline Component* component(fmi3Instance instance) {
  return static_cast<Component*>(instance);
}

using Leave = fmi_entry::Leave<Component>;

// The interface a call belongs to.
enum class Only : std::uint8_t { ANY, MODEL_EXCHANGE, CO_SIMULATION, SCHEDULED_EXECUTION };

// One call-sequence check: the FMI function name, the states it is allowed in and its interface.
struct Call {
  std::string_view name;
  std::uint32_t mask;
  Only only = Only::ANY;
};

// The machine's check of a call (check, check_me, check_cs or check_se).
quarbel::Status check(quarbel_fmi_state_machine::fmi3::Machine& machine, const Call& call);

// The entered component when the check allowed the call; otherwise the refusal is sent to the
// host with status Error under "logStatusError", the component is left and null is returned.
Component* checked(Component& c, const quarbel::Status& result);

// Enters c and checks `call`; null for a null component or a refused call (left again).
Component* in_state(Component* c, const Call& call);

// The check of the variable setters: enters c and checks `name` against `mask`; in Configuration
// Mode every value reference (a null list or n 0: none) must moreover be the core's structural
// parameter (non-zero), else the call is refused with "Configuration Mode, except for a
// structural parameter," in place of the state name and the machine is in Error. Null for a null
// component or a refused call (left again).
Component* in_set_state(Component* c, std::string_view name, std::uint32_t mask,
                        const fmi3ValueReference* vrs, std::size_t n);

// Inside an entry: refuses the call `name` with `where` in place of the state name (the machine
// goes to Error), reports the refusal and returns Error; the entry still leaves as usual.
std::int32_t refused(Component& c, std::string_view name, std::string_view where);

// Sets the machine to `state` when `status` is OK or Warning; returns `status`.
std::int32_t moved(Component& c, std::int32_t status, std::uint32_t state);

// The entry pattern: null handle, enter, check, body(component, core), leave.
template <class F>
fmi3Status entry(fmi3Instance instance, const Call& call, F&& body) {
  Component* c = in_state(component(instance), call);
  if (c == nullptr) return fmi3Error;
  const Leave leave(c);
  return static_cast<fmi3Status>(body(*c, *c->native->instance()));
}

// The entry pattern of the variable setters (in_set_state).
template <class F>
fmi3Status set_entry(fmi3Instance instance, std::string_view name, std::uint32_t mask,
                     const fmi3ValueReference* vrs, std::size_t n, F&& body) {
  Component* c = in_set_state(component(instance), name, mask, vrs, n);
  if (c == nullptr) return fmi3Error;
  const Leave leave(c);
  return static_cast<fmi3Status>(body(*c, *c->native->instance()));
}

// The body of the three instantiation entries. The instance name and token are taken as lossy
// UTF-8 texts (null: an empty name, no token and so no GUID check); a null resource path lets the
// native handle find the resources beside its library; the FMI 3 path is taken as given. The
// machine's interface code follows from `tag` (2 model exchange; 0, 1 and 3 co-simulation with
// code tag & 1; any other scheduled execution); the native handle gets the tag as given. Null
// when the native handle could not be set up (it has told the host).
std::unique_ptr<Component> instantiate(const char* instance_name, const char* token,
                                       const char* resource_path, bool logging_on,
                                       fmi3InstanceEnvironment instance_environment,
                                       fmi3LogMessageCallback log_message, std::uint8_t tag,
                                       bool early_return_allowed, std::string_view function_name);

// The value list of a getter or setter as the core takes it: a null pointer gives an empty list.
std::vector<std::uint32_t> value_references(const fmi3ValueReference* vrs, std::size_t n);
// The same list seen in place, without a copy.
inline std::span<const std::uint32_t> value_reference_view(const fmi3ValueReference* vrs,
                                                          std::size_t n) {
  if (vrs == nullptr || n == 0) return {};
  return {vrs, n};
}

}  // namespace quarbel_simulation_runtime::fmi3_capi
