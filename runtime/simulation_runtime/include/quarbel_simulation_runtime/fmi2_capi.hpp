// The FMI 2.0 side of an exported FMU instance: the component handed to the importer, the
// translation of FMI 2 value references into the instance core's numbering, and the work of each
// FMI 2 call on the component and the instance core.
//
// There is no FMI 2 engine of its own: every call is served by the FMI 3 instance core. What FMI
// 2 has and FMI 3 has not lives in the component: the experiment given before initialization,
// the co-simulation status records, the per-type value references and the strings handed out.
//
// The operations below run inside an entry: the instance is entered and its call allowed by the
// state machine (`in_state`). They take the instance core as an argument and move the component's
// machine on as the call's row says, so that an entry is the check, one operation and the leave.
// Messages of their own go to the logger current on the calling thread (the instance's, while
// it is entered).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi2_types.h"
#include "quarbel_fmi_state_machine/fmi2.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_simulation_runtime/fmi_entry.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"

namespace quarbel_simulation_runtime::fmi2_capi {

// The four FMI 2 base types in the order of the value-reference offsets.
enum BaseType : std::uint8_t { REAL = 0, INTEGER = 1, BOOLEAN = 2, STRING = 3 };

// The fmi2Component: created by fmi2Instantiate, released by fmi2FreeInstance.
struct Component {
  std::optional<double> tolerance;
  std::optional<double> stop_time;
  // The strings handed out by the last successful GetString.
  std::vector<std::unique_ptr<char[]>> returned_strings;
  quarbel_fmi_state_machine::fmi2::Machine machine;
  std::unique_ptr<fmi_native::Native> native;
  // The first unified value reference of each base type (Real, Integer, Boolean, String).
  std::array<std::uint32_t, 4> vr_offsets{};
  double start_time = 0.0;
  double last_successful_time = 0.0;
  std::uint32_t last_status = fmi2OK;  // of the last DoStep
  std::uint8_t log_calls = 0;          // send the assertion report
  std::uint8_t terminated = 0;         // terminateSimulation of the last successful DoStep

  ~Component();
};

// The offsets of the model's value references: FMI 2 numbers each base type from 0, the core
// numbers Real, Integer, Boolean and String references one after another; a type has as many as
// the model's variables, parameters and aliases of it have scalars.
std::array<std::uint32_t, 4> vr_offsets(const MODEL_DATA& model);

// The core's references of `n` FMI 2 references of one type (the offset added, wrapping).
std::vector<std::uint32_t> translate(const Component& c, BaseType type,
                                     const fmi2ValueReference* vr, std::size_t n);

// Sends "{name}: terminated by an assertion." under "logFmi2Call" when `status` is fmi2Error and
// the component makes the report; returns `status`.
std::int32_t report(const Component& c, std::string_view name, std::int32_t status);

// ---- The entry pattern.

// The component entered with its call `name` allowed (model exchange: `me_mask`, co-simulation:
// `cs_mask`); null for a null component or a refused call, whose text went to the host under
// "logStatusError" and which left the instance again.
Component* in_state(Component* c, std::string_view name, std::uint32_t me_mask,
                    std::uint32_t cs_mask);

// Leaves an entered component at the end of its scope.
using Leave = fmi_entry::Leave<Component>;

// ---- Modes.

std::int32_t enter_initialization_mode(Component& c, fmi::Core& core);
std::int32_t exit_initialization_mode(Component& c, fmi::Core& core);
std::int32_t enter_event_mode(Component& c, fmi::Core& core);
std::int32_t enter_continuous_time_mode(Component& c, fmi::Core& core);
std::int32_t terminate(Component& c, fmi::Core& core);

// Records the experiment that EnterInitializationMode hands over.
std::int32_t setup_experiment(Component& c, fmi2Boolean tolerance_defined, double tolerance,
                              double start_time, fmi2Boolean stop_time_defined, double stop_time);

// Clears the experiment and the step records (the strings handed out and log_calls stay).
void clear_records(Component& c);

// The categories of SetDebugLogging as the native handle takes them ("logFmi2Call" under its
// FMI 3 name); sets log_calls when logging is on and the list names "logAll" or "logFmi2Call".
std::vector<std::string> debug_categories(Component& c, fmi2Boolean logging_on, std::size_t n,
                                          const fmi2String* categories);

// ---- Getters and setters.

std::int32_t get_real(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                      fmi2Real* value);
std::int32_t get_integer(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         fmi2Integer* value);
std::int32_t get_boolean(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         fmi2Boolean* value);
// The strings stay valid until the next successful get_string on the component.
std::int32_t get_string(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                        fmi2String* value);
std::int32_t set_real(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                      const fmi2Real* value);
std::int32_t set_integer(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         const fmi2Integer* value);
std::int32_t set_boolean(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         const fmi2Boolean* value);
std::int32_t set_string(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                        const fmi2String* value);

std::int32_t get_directional_derivative(Component& c, fmi::Core& core,
                                        const fmi2ValueReference* unknowns, std::size_t n_unknown,
                                        const fmi2ValueReference* knowns, std::size_t n_known,
                                        const fmi2Real* dv_known, fmi2Real* dv_unknown);

// ---- Model exchange.

std::int32_t new_discrete_states(Component& c, fmi::Core& core, fmi2EventInfo* info);
std::int32_t completed_integrator_step(Component& c, fmi::Core& core, fmi2Boolean* enter_event_mode,
                                       fmi2Boolean* terminate_simulation);
std::int32_t set_time(Component& c, fmi::Core& core, double time);
std::int32_t set_continuous_states(Component& c, fmi::Core& core, const fmi2Real* x, std::size_t n);
std::int32_t get_continuous_states(Component& c, fmi::Core& core, fmi2Real* x, std::size_t n);
std::int32_t get_derivatives(Component& c, fmi::Core& core, fmi2Real* dx, std::size_t n);
std::int32_t get_event_indicators(Component& c, fmi::Core& core, fmi2Real* z, std::size_t n);
std::int32_t get_nominals_of_continuous_states(Component& c, fmi::Core& core, fmi2Real* x,
                                               std::size_t n);

// ---- Co-simulation.

// Stores the first derivatives of real inputs, which the next steps extrapolate the inputs with.
std::int32_t set_real_input_derivatives(Component& c, fmi::Core& core, const fmi2ValueReference* vr,
                                        std::size_t n, const fmi2Integer* order,
                                        const fmi2Real* value);
std::int32_t get_real_output_derivatives(Component& c, fmi::Core& core,
                                         const fmi2ValueReference* vr, std::size_t n,
                                         const fmi2Integer* order, fmi2Real* value);
// One step; records its status, the last successful time and the terminate flag.
std::int32_t do_step(Component& c, fmi::Core& core, double t, double h);

// ---- FMU states.

// The saved state of the instance: the machine's state word and the core's blob, stored in
// *state (a state it held before is released). Error for a null pointer; the core's status when
// it cannot save.
std::int32_t get_fmu_state(Component& c, fmi::Core& core, fmi2FMUstate* state);

// Restores a saved state into the core. Error without a message for a null state or one whose
// state word is not a savable state; else the core's status. On success, when the machine is in
// the error state and the saved word is a state of the instance's interface, the machine takes
// that state and the terminate flag is cleared.
std::int32_t set_fmu_state(Component& c, fmi::Core& core, fmi2FMUstate state);

// A saved state from serialized bytes, stored in *state (a state it held before is not
// released): Error with "fmi2DeSerializeFMUstate: The serialized state does not match size =
// {size} or this model." under "logStatusError" when the bytes have no savable state word in
// front or the core does not accept the blob after it.
std::int32_t deserialize_fmu_state(Component& c, fmi::Core& core, const fmi2Byte* bytes,
                                   std::size_t size, fmi2FMUstate* state);

// The status queries of what the last DoStep recorded: fmi2OK with the value written for the
// one kind each serves and a non-null value, fmi2Error otherwise.
std::int32_t get_status(const Component& c, fmi2StatusKind kind, fmi2Status* value);
std::int32_t get_real_status(const Component& c, fmi2StatusKind kind, fmi2Real* value);
std::int32_t get_boolean_status(const Component& c, fmi2StatusKind kind, fmi2Boolean* value);

}  // namespace quarbel_simulation_runtime::fmi2_capi
