// The work of the FMI 2 calls on the component and the instance core.
#include "quarbel_simulation_runtime/fmi2_capi.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_simulation_runtime/fmu_state.hpp"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::fmi2_capi {

namespace wasm = quarbel_fmi3_wasm;
namespace sm = quarbel_fmi_state_machine::fmi2;
using wasm::GO_ON;

namespace {

using fmi_entry::copy_out;
using fmi_entry::succeeded;

// The array answers of model exchange: a null buffer for a non-zero count is refused before the
// core is asked.
template <class F>
std::int32_t array_out(fmi2Real* out, std::size_t n, F&& ask) {
  if (out == nullptr && n != 0) return fmi2Error;
  return copy_out(ask(), out, n, [](double v) { return v; });
}

// The core's references and the values of a setter; false: a null array where data is due.
template <class T, class U, class F>
bool gather(const Component& c, BaseType type, const fmi2ValueReference* vr, const U* value,
            std::size_t n, std::vector<std::uint32_t>& refs, std::vector<T>& values, F&& convert) {
  if (n == 0) return true;
  if (vr == nullptr || value == nullptr) return false;
  refs = translate(c, type, vr, n);
  values.reserve(n);
  for (std::size_t k = 0; k < n; ++k) values.push_back(convert(value[k]));
  return true;
}

// The core's references of a getter; false: a null array where data is due.
template <class U>
bool refs_of(const Component& c, BaseType type, const fmi2ValueReference* vr, const U* value,
             std::size_t n, std::vector<std::uint32_t>& refs) {
  if (n == 0) return true;
  if (vr == nullptr) return false;
  refs = translate(c, type, vr, n);
  return value != nullptr;
}

}  // namespace

Component::~Component() {
  if (native) fmi_native::Native::free(std::move(native));
}

std::array<std::uint32_t, 4> vr_offsets(const MODEL_DATA& model) {
  const auto count = [](std::int64_t a, std::int64_t b, std::int64_t c) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) +
                                      static_cast<std::uint64_t>(b) +
                                      static_cast<std::uint64_t>(c));
  };
  // Scalars, not variables: the core gives each element of an array variable a reference of
  // its own, and FMI 2 knows only scalars.
  std::array<std::uint32_t, 4> out{};
  out[1] = count(model.realScalarCount, model.realParamScalarCount, model.realAliasScalarCount);
  out[2] = out[1] + count(model.integerScalarCount, model.integerParamScalarCount,
                          model.integerAliasScalarCount);
  out[3] = out[2] + count(model.booleanScalarCount, model.booleanParamScalarCount,
                          model.booleanAliasScalarCount);
  return out;
}

std::vector<std::uint32_t> translate(const Component& c, BaseType type,
                                     const fmi2ValueReference* vr, std::size_t n) {
  std::vector<std::uint32_t> out;
  out.reserve(n);
  const std::uint32_t offset = c.vr_offsets[type];
  for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint32_t>(vr[k]) + offset);
  return out;
}

std::int32_t report(const Component& c, std::string_view name, std::int32_t status) {
  if (status == fmi2Error && c.log_calls != 0) {
    if (const fmi_native::Logger* logger = fmi_native::current()) {
      logger->log(fmi2Error, "logFmi2Call", std::string(name) + ": terminated by an assertion.");
    }
  }
  return status;
}

Component* in_state(Component* c, std::string_view name, std::uint32_t me_mask,
                    std::uint32_t cs_mask) {
  if (c == nullptr) return nullptr;
  c->native->enter();
  return fmi_entry::admitted(*c->native, c->machine.check(name, me_mask, cs_mask)) ? c : nullptr;
}

// ---- Modes.

std::int32_t enter_initialization_mode(Component& c, fmi::Core& core) {
  const std::int32_t status = core.enter_initialization_mode(
      c.tolerance.has_value(), c.tolerance.value_or(0.0), c.start_time, c.stop_time.has_value(),
      c.stop_time.value_or(0.0));
  if (succeeded(status)) c.machine.state = sm::INITIALIZATION_MODE;
  return status;
}

std::int32_t exit_initialization_mode(Component& c, fmi::Core& core) {
  const std::int32_t status =
      report(c, "fmi2ExitInitializationMode", core.exit_initialization_mode());
  if (succeeded(status)) {
    c.machine.state = c.machine.model_exchange != 0 ? sm::ME_EVENT_MODE : sm::CS_STEP_COMPLETE;
  } else if (status == fmi2Error || status == fmi2Fatal) {
    c.machine.state = sm::ERROR;
  }
  return status;
}

std::int32_t enter_event_mode(Component& c, fmi::Core& core) {
  const std::int32_t status = report(c, "fmi2EnterEventMode", core.enter_event_mode());
  if (succeeded(status)) c.machine.state = sm::ME_EVENT_MODE;
  return status;
}

std::int32_t enter_continuous_time_mode(Component& c, fmi::Core& core) {
  const std::int32_t status = core.enter_continuous_time_mode();
  if (succeeded(status)) c.machine.state = sm::ME_CONTINUOUS_TIME_MODE;
  return status;
}

std::int32_t terminate(Component& c, fmi::Core& core) {
  const std::int32_t status = report(c, "fmi2Terminate", core.terminate());
  if (succeeded(status)) c.machine.state = sm::TERMINATED;
  return status;
}

std::int32_t setup_experiment(Component& c, fmi2Boolean tolerance_defined, double tolerance,
                              double start_time, fmi2Boolean stop_time_defined, double stop_time) {
  c.tolerance = tolerance_defined != 0 ? std::optional<double>(tolerance) : std::nullopt;
  c.start_time = start_time;
  c.stop_time = stop_time_defined != 0 ? std::optional<double>(stop_time) : std::nullopt;
  return fmi2OK;
}

void clear_records(Component& c) {
  c.tolerance.reset();
  c.stop_time.reset();
  c.start_time = 0.0;
  c.last_successful_time = 0.0;
  c.last_status = fmi2OK;
  c.terminated = 0;
}

std::vector<std::string> debug_categories(Component& c, fmi2Boolean logging_on, std::size_t n,
                                          const fmi2String* categories) {
  std::vector<std::string> list;
  if (categories != nullptr) {
    list.reserve(n);
    for (std::size_t k = 0; k < n; ++k) list.push_back(support::utf8_lossy(categories[k]));
  }
  const bool calls = std::ranges::any_of(
      list, [](const std::string& name) { return name == "logAll" || name == "logFmi2Call"; });
  c.log_calls = logging_on != 0 && calls ? 1 : 0;
  for (std::string& name : list) {
    if (name == "logFmi2Call") name = "logFmi3Call";
  }
  return list;
}

// ---- Getters and setters.

std::int32_t get_real(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                      fmi2Real* value) {
  std::vector<std::uint32_t> refs;
  if (!refs_of(c, REAL, vr, value, n, refs)) return fmi2Error;
  return copy_out(core.get_float64(refs), value, n, [](double v) { return v; });
}

std::int32_t get_integer(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         fmi2Integer* value) {
  std::vector<std::uint32_t> refs;
  if (!refs_of(c, INTEGER, vr, value, n, refs)) return fmi2Error;
  return copy_out(core.get_int32(refs), value, n, [](std::int32_t v) { return v; });
}

std::int32_t get_boolean(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         fmi2Boolean* value) {
  std::vector<std::uint32_t> refs;
  if (!refs_of(c, BOOLEAN, vr, value, n, refs)) return fmi2Error;
  return copy_out(core.get_boolean(refs), value, n,
                  [](bool v) { return v ? fmi2True : fmi2False; });
}

std::int32_t get_string(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                        fmi2String* value) {
  std::vector<std::uint32_t> refs;
  if (!refs_of(c, STRING, vr, value, n, refs)) return fmi2Error;
  wasm::Answer<std::vector<std::string>> answer = core.get_string(refs);
  if (!answer.ok()) return answer.status;
  if (answer.value.size() != n) return fmi2Error;
  std::vector<std::unique_ptr<char[]>> strings;
  strings.reserve(n);
  for (const std::string& text : answer.value) {
    // A text with a zero byte inside has no C form: it is handed out empty.
    const std::size_t length = text.find('\0') == std::string::npos ? text.size() : 0;
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text.data(), length);
    copy[length] = '\0';
    strings.push_back(std::move(copy));
  }
  c.returned_strings = std::move(strings);
  for (std::size_t k = 0; k < n; ++k) value[k] = c.returned_strings[k].get();
  return fmi2OK;
}

std::int32_t set_real(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                      const fmi2Real* value) {
  std::vector<std::uint32_t> refs;
  std::vector<double> values;
  if (!gather(c, REAL, vr, value, n, refs, values, [](double v) { return v; })) return fmi2Error;
  return core.set_float64(refs, values);
}

std::int32_t set_integer(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         const fmi2Integer* value) {
  std::vector<std::uint32_t> refs;
  std::vector<std::int32_t> values;
  if (!gather(c, INTEGER, vr, value, n, refs, values, [](fmi2Integer v) { return v; })) {
    return fmi2Error;
  }
  return core.set_int32(refs, values);
}

std::int32_t set_boolean(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                         const fmi2Boolean* value) {
  std::vector<std::uint32_t> refs;
  std::vector<bool> values;
  if (!gather(c, BOOLEAN, vr, value, n, refs, values, [](fmi2Boolean v) { return v != 0; })) {
    return fmi2Error;
  }
  // The core takes a contiguous span of bools.
  const std::unique_ptr<bool[]> flat = std::make_unique<bool[]>(values.size() + 1);
  std::copy(values.begin(), values.end(), flat.get());
  return core.set_boolean(refs, std::span<const bool>(flat.get(), values.size()));
}

std::int32_t set_string(Component& c, fmi::Core& core, const fmi2ValueReference* vr, std::size_t n,
                        const fmi2String* value) {
  std::vector<std::uint32_t> refs;
  std::vector<std::string> values;
  if (!gather(c, STRING, vr, value, n, refs, values,
              [](fmi2String v) { return support::utf8_lossy(v); })) {
    return fmi2Error;
  }
  return core.set_string(refs, values);
}

std::int32_t get_directional_derivative(Component& c, fmi::Core& core,
                                        const fmi2ValueReference* unknowns, std::size_t n_unknown,
                                        const fmi2ValueReference* knowns, std::size_t n_known,
                                        const fmi2Real* dv_known, fmi2Real* dv_unknown) {
  if (n_unknown != 0 && (unknowns == nullptr || dv_unknown == nullptr)) return fmi2Error;
  if (n_known != 0 && (knowns == nullptr || dv_known == nullptr)) return fmi2Error;
  const std::vector<std::uint32_t> rows = translate(c, REAL, unknowns, n_unknown);
  const std::vector<std::uint32_t> columns = translate(c, REAL, knowns, n_known);
  const std::span<const double> seed(dv_known, n_known);
  return copy_out(core.get_directional_derivative(rows, columns, seed), dv_unknown, n_unknown,
                  [](double v) { return v; });
}

// ---- Model exchange.

std::int32_t new_discrete_states(Component& c, fmi::Core& core, fmi2EventInfo* info) {
  if (info == nullptr) return fmi2Error;
  wasm::Answer<wasm::DiscreteStates> answer = core.update_discrete_states();
  if (!answer.ok()) return report(c, "internalEventUpdate", answer.status);
  const wasm::DiscreteStates& d = answer.value;
  const auto flag = [](bool b) { return b ? fmi2True : fmi2False; };
  info->newDiscreteStatesNeeded = flag(d.discrete_states_need_update);
  info->terminateSimulation = flag(d.terminate_simulation);
  info->nominalsOfContinuousStatesChanged = flag(d.nominals_of_continuous_states_changed);
  info->valuesOfContinuousStatesChanged = flag(d.values_of_continuous_states_changed);
  info->nextEventTimeDefined = flag(d.next_event_time.has_value());
  info->nextEventTime = d.next_event_time.value_or(0.0);
  return fmi2OK;
}

std::int32_t completed_integrator_step(Component& c, fmi::Core& core, fmi2Boolean* enter_event_mode,
                                       fmi2Boolean* terminate_simulation) {
  if (enter_event_mode == nullptr || terminate_simulation == nullptr) return fmi2Error;
  wasm::Answer<wasm::StepEnd> answer = core.completed_integrator_step();
  if (!answer.ok()) return report(c, "fmi2CompletedIntegratorStep", answer.status);
  *enter_event_mode = answer.value.enter_event_mode ? fmi2True : fmi2False;
  *terminate_simulation = answer.value.terminate_simulation ? fmi2True : fmi2False;
  return fmi2OK;
}

std::int32_t set_time(Component&, fmi::Core& core, double time) {
  return core.set_time(time);
}

std::int32_t set_continuous_states(Component&, fmi::Core& core, const fmi2Real* x, std::size_t n) {
  if (x == nullptr && n != 0) return fmi2Error;
  return core.set_continuous_states(std::span<const double>(x, n));
}

std::int32_t get_continuous_states(Component&, fmi::Core& core, fmi2Real* x, std::size_t n) {
  return array_out(x, n, [&] { return core.get_continuous_states(); });
}

std::int32_t get_derivatives(Component&, fmi::Core& core, fmi2Real* dx, std::size_t n) {
  return array_out(dx, n, [&] { return core.get_continuous_state_derivatives(); });
}

std::int32_t get_event_indicators(Component&, fmi::Core& core, fmi2Real* z, std::size_t n) {
  return array_out(z, n, [&] { return core.get_event_indicators(); });
}

std::int32_t get_nominals_of_continuous_states(Component&, fmi::Core& core, fmi2Real* x,
                                               std::size_t n) {
  return array_out(x, n, [&] { return fmi_entry::state_nominals(core); });
}

// ---- Co-simulation.

std::int32_t set_real_input_derivatives(Component& c, fmi::Core& core, const fmi2ValueReference* vr,
                                        std::size_t n, const fmi2Integer* order,
                                        const fmi2Real* value) {
  if (n != 0 && (vr == nullptr || order == nullptr || value == nullptr)) return fmi2Error;
  const std::vector<std::uint32_t> refs = translate(c, REAL, vr, n);
  return core.with_state([&](fmi::CoreState& s) -> std::uint8_t {
    if (s.phase == wasm::Phase::Failed) {
      return wasm::err_status("SetRealInputDerivatives: not allowed after an error");
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t ref = refs[k];
      const wasm::VrEntry* e = ref < s.vrs.entries.size() ? &s.vrs.entries[ref] : nullptr;
      if (e == nullptr || order[k] != 1 || e->empty() || (e->real & 1) == 0 || (e->kind & 1) != 0) {
        return wasm::bad_vr("fmi3SetInputDerivatives", ref,
                            "a Real input with a first-order derivative");
      }
      const std::uint32_t address = e->address;
      std::erase_if(s.input_derivatives,
                    [&](const wasm::InputDerivative& in) { return in.address == address; });
      s.input_derivatives.push_back({address, value[k]});
    }
    s.stale = 1;
    return fmi2OK;
  });
}

std::int32_t get_real_output_derivatives(Component& c, fmi::Core& core,
                                         const fmi2ValueReference* vr, std::size_t n,
                                         const fmi2Integer* order, fmi2Real* value) {
  if (n != 0 && (vr == nullptr || order == nullptr || value == nullptr)) return fmi2Error;
  const std::vector<std::uint32_t> refs = translate(c, REAL, vr, n);
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  pairs.reserve(n);
  for (std::size_t k = 0; k < n; ++k) pairs.emplace_back(refs[k], std::max(order[k], 0));
  return copy_out(core.get_output_derivatives(pairs), value, n, [](double v) { return v; });
}

std::int32_t do_step(Component& c, fmi::Core& core, double t, double h) {
  wasm::Answer<wasm::DoStepOutcome> answer = core.do_step(t, h);
  std::int32_t status;
  if (answer.ok()) {
    const wasm::DoStepOutcome& o = answer.value;
    status = o.terminate_simulation || o.early_return ? fmi2Discard : fmi2OK;
    c.last_successful_time = o.last_successful_time;
    c.terminated = o.terminate_simulation ? 1 : 0;
  } else {
    c.last_successful_time = fmi_entry::model_time(core);
    c.terminated = 0;
    status = answer.status;
  }
  c.last_status = static_cast<std::uint32_t>(status);
  return status;
}

// ---- FMU states.

// The saved state is the FMI 3 record: one byte array, the same for both standards.
using fmi3_capi::SavedState;

std::int32_t get_fmu_state(Component& c, fmi::Core& core, fmi2FMUstate* state) {
  if (state == nullptr) return fmi2Error;
  // The blob behind room for the state word, which is written in place.
  wasm::Answer<std::vector<std::uint8_t>> blob = fmi::get_fmu_state(core, 4);
  if (!blob.ok()) return blob.status;
  std::vector<std::uint8_t> bytes = std::move(blob.value);
  const std::vector<std::uint8_t> word = c.machine.save({});
  std::copy(word.begin(), word.end(), bytes.begin());
  delete static_cast<SavedState*>(*state);
  *state = new SavedState{std::move(bytes)};
  return fmi2OK;
}

std::int32_t set_fmu_state(Component& c, fmi::Core& core, fmi2FMUstate state) {
  if (state == nullptr) return fmi2Error;
  const auto split = sm::Machine::split(static_cast<const SavedState*>(state)->bytes);
  if (!split) return fmi2Error;
  const std::vector<std::uint8_t> blob(split->second.begin(), split->second.end());
  const std::int32_t status = fmi::set_fmu_state(core, std::as_bytes(std::span(blob)));
  if (succeeded(status) && c.machine.state == sm::ERROR) {
    const std::uint32_t mask = c.machine.model_exchange != 0 ? 0x786 : 0x66e;
    if ((split->first & mask) != 0) {
      c.machine.state = split->first;
      c.terminated = 0;
    }
  }
  return status;
}

std::int32_t deserialize_fmu_state(Component& c, fmi::Core& core, const fmi2Byte* bytes,
                                   std::size_t size, fmi2FMUstate* state) {
  if (bytes == nullptr || state == nullptr) return fmi2Error;
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
  std::vector<std::uint8_t> copy(first, first + size);
  const auto split = sm::Machine::split(copy);
  if (!split || fmi::check_fmu_state(core, std::as_bytes(split->second)) != fmi2OK) {
    c.native->logger().log(fmi2Error, "logStatusError",
                           "fmi2DeSerializeFMUstate: The serialized state does not match size = " +
                               std::to_string(size) + " or this model.");
    return fmi2Error;
  }
  *state = new SavedState{std::move(copy)};
  return fmi2OK;
}

std::int32_t get_status(const Component& c, fmi2StatusKind kind, fmi2Status* value) {
  if (value == nullptr || kind != fmi2DoStepStatus) return fmi2Error;
  *value = static_cast<fmi2Status>(c.last_status);
  return fmi2OK;
}

std::int32_t get_real_status(const Component& c, fmi2StatusKind kind, fmi2Real* value) {
  if (value == nullptr || kind != fmi2LastSuccessfulTime) return fmi2Error;
  *value = c.last_successful_time;
  return fmi2OK;
}

std::int32_t get_boolean_status(const Component& c, fmi2StatusKind kind, fmi2Boolean* value) {
  if (value == nullptr || kind != fmi2Terminated) return fmi2Error;
  *value = c.terminated != 0 ? fmi2True : fmi2False;
  return fmi2OK;
}

}  // namespace quarbel_simulation_runtime::fmi2_capi
