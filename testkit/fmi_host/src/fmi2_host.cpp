// The FMI 2 side of the test host (see fmi2_host.hpp).
#include "quarbel_testkit/fmi2_host.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace quarbel_testkit::fmi_host::fmi2 {

namespace {

using quarbel::fail;

// A warning counts as success. Discard, Error, Fatal and Pending count as failure, so a discarded
// or pending step also ends a co-simulation run.
bool ok(fmi2Status s) { return s == fmi2OK || s == fmi2Warning; }

// A call that must succeed; its name on failure.
#define FMI2_HOST_CALL(call, name)                                                   \
  do {                                                                               \
    if (inst.f().name == nullptr) return fail(#name " is not exported");             \
    const fmi2Status s_ = (call);                                                    \
    if (!ok(s_)) return fail(#name " returned " + std::string(status_name(s_)));    \
  } while (0)

}  // namespace

const std::vector<std::string>& function_names() {
  static const std::vector<std::string> names = {
#define QUARBEL_FMI2_HOST_NAME(name) #name,
      QUARBEL_FMI2_HOST_FUNCTIONS(QUARBEL_FMI2_HOST_NAME)
#undef QUARBEL_FMI2_HOST_NAME
  };
  return names;
}

// An absent function leaves a null pointer in the table, which callers test before they call. Its
// name is also added to missing, unless missing is null.
Functions resolve(const Fmu& fmu, std::vector<std::string>* missing) {
  Functions f;
#define QUARBEL_FMI2_HOST_RESOLVE(name)                             \
  f.name = reinterpret_cast<name##TYPE*>(fmu.symbol(#name));        \
  if (f.name == nullptr && missing != nullptr) missing->push_back(#name);
  QUARBEL_FMI2_HOST_FUNCTIONS(QUARBEL_FMI2_HOST_RESOLVE)
#undef QUARBEL_FMI2_HOST_RESOLVE
  return f;
}

const char* status_name(fmi2Status status) {
  switch (status) {
    case fmi2OK: return "OK";
    case fmi2Warning: return "Warning";
    case fmi2Discard: return "Discard";
    case fmi2Error: return "Error";
    case fmi2Fatal: return "Fatal";
    case fmi2Pending: return "Pending";
  }
  return "?";
}

std::string file_uri(const std::string& path) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    // std::isalnum needs a value in the unsigned char range, and the table index below must not be
    // negative. A space is 0x20, which picks the digits 2 and 0.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- Instances.

Instance::Instance(const Fmu& fmu, fmi2Type type)
    : fmu_(fmu),
      type_(type),
      functions_(resolve(fmu)),
      callbacks_{&Instance::on_log, nullptr, nullptr, nullptr, this} {}

// Options that are set win over the description's token and the unpacked resource directory. On
// success the caller owns the instance.
quarbel::Result<std::unique_ptr<Instance>> Instance::create(const Fmu& fmu, fmi2Type type,
                                                            const Options& o) {
  // The object exists before the FMU is called because callbacks_ carries its address: messages
  // sent during instantiation already land in its log_.
  std::unique_ptr<Instance> inst(new Instance(fmu, type));
  if (inst->f().fmi2Instantiate == nullptr) return fail("fmi2Instantiate is not exported");
  const std::string guid = o.guid.value_or(fmu.description().instantiation_token);
  const std::string location = o.resource_location.value_or(file_uri(fmu.resource_path()));
  inst->handle_ = inst->f().fmi2Instantiate(o.name.c_str(), type, guid.c_str(), location.c_str(),
                                            &inst->callbacks_, fmi2False,
                                            o.logging_on ? fmi2True : fmi2False);
  // The instance is dropped on return, so its messages are first copied into the error. Its
  // destructor then makes no free call, since handle_ is null.
  if (inst->handle_ == nullptr) {
    std::string why = "fmi2Instantiate failed";
    for (const Message& m : inst->log_) why += "; " + m.message;
    return fail(why);
  }
  return inst;
}

Instance::~Instance() { free(); }

// Clears the handle, so that a later call or the destructor does not free the same component
// twice.
void Instance::free() {
  if (handle_ != nullptr && f().fmi2FreeInstance != nullptr) f().fmi2FreeInstance(handle_);
  handle_ = nullptr;
}

// The logger handed to the FMU. It is static to fit the C callback type and finds its instance
// through env, which the constructor set to this.
void Instance::on_log(fmi2ComponentEnvironment env, fmi2String instance_name, fmi2Status status,
                      fmi2String category, fmi2String message, ...) {
  auto* self = static_cast<Instance*>(env);
  std::string text;
  if (message != nullptr) {
    va_list args;
    va_start(args, message);
    va_list again;
    va_copy(again, args);
    // The first pass only measures. It uses up args, so the copy serves the second pass. n leaves
    // out the terminating zero: "x=%d" with 42 gives 4, the buffer takes 5 bytes and is then cut
    // back to 4.
    const int n = std::vsnprintf(nullptr, 0, message, args);
    va_end(args);
    if (n > 0) {
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), message, again);
      text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
  }
  self->log_.push_back({status, instance_name != nullptr ? instance_name : "",
                        category != nullptr ? category : "", std::move(text)});
}

// With no references the FMU is not called, so an empty request succeeds even where fmi2GetReal is
// not exported.
quarbel::Result<std::vector<double>> Instance::get_real(const std::vector<std::uint32_t>& vrs) {
  std::vector<double> values(vrs.size());
  if (vrs.empty()) return values;
  if (f().fmi2GetReal == nullptr) return fail("fmi2GetReal is not exported");
  const fmi2Status s = f().fmi2GetReal(handle_, vrs.data(), vrs.size(), values.data());
  if (!ok(s)) return fail(std::string("fmi2GetReal returned ") + status_name(s));
  return values;
}

// fmi2SetReal takes one count for both arrays, so unequal lengths are refused here; the FMU could
// otherwise read past the end of values.
fmi2Status Instance::set_real(const std::vector<std::uint32_t>& vrs,
                              const std::vector<double>& values) {
  if (f().fmi2SetReal == nullptr || values.size() != vrs.size()) return fmi2Error;
  return f().fmi2SetReal(handle_, vrs.data(), vrs.size(), values.data());
}

// ---- Model exchange.

namespace {

// Takes the FMU through initialization mode; the experiment must be set up before that mode is
// entered. A missing stop is sent as fmi2False with 0.0 as filler.
quarbel::Status initialize(Instance& inst, double tolerance, double start,
                           std::optional<double> stop) {
  FMI2_HOST_CALL(inst.f().fmi2SetupExperiment(inst.handle(), fmi2True, tolerance, start,
                                              stop ? fmi2True : fmi2False, stop.value_or(0.0)),
                 fmi2SetupExperiment);
  FMI2_HOST_CALL(inst.f().fmi2EnterInitializationMode(inst.handle()), fmi2EnterInitializationMode);
  FMI2_HOST_CALL(inst.f().fmi2ExitInitializationMode(inst.handle()), fmi2ExitInitializationMode);
  return {};
}

quarbel::Result<Discrete> event_iteration(Instance& inst) {
  Discrete out;
  fmi2EventInfo info{};
  info.newDiscreteStatesNeeded = fmi2True;
  for (int pass = 0; info.newDiscreteStatesNeeded != 0; ++pass) {
    // Passes 0 to 999 may run; an FMU that still asks for another one is reported instead of
    // looped on for ever.
    if (pass == 1000) return fail("the event iteration does not end");
    FMI2_HOST_CALL(inst.f().fmi2NewDiscreteStates(inst.handle(), &info), fmi2NewDiscreteStates);
    if (info.terminateSimulation != 0) {
      out.terminate = true;
      return out;
    }
    // Overwritten on each pass, so the caller gets the next event time that the last pass
    // reported.
    out.next_defined = info.nextEventTimeDefined != 0;
    out.next = info.nextEventTime;
  }
  return out;
}

// Fills the call table through which the shared model exchange driver reaches an FMI 2 FMU. The
// functions hold inst by reference, so the instance must outlive the table.
MeCalls fmi2_calls(Instance& inst) {
  MeCalls c;
  c.initialize = [&inst](double tolerance, double start, double stop) {
    return initialize(inst, tolerance, start, stop);
  };
  c.counts = [&inst](std::size_t& n, std::size_t& m) -> quarbel::Status {
    // FMI 2 has no functions that return these counts, so they come from the description, which
    // lists one derivative for each continuous state.
    n = inst.fmu().description().derivatives.size();
    m = inst.fmu().description().number_of_event_indicators;
    return {};
  };
  c.event_iteration = [&inst] { return event_iteration(inst); };
  c.enter_event_mode = [&inst]() -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2EnterEventMode(inst.handle()), fmi2EnterEventMode);
    return {};
  };
  c.enter_continuous_time_mode = [&inst]() -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2EnterContinuousTimeMode(inst.handle()),
                   fmi2EnterContinuousTimeMode);
    return {};
  };
  c.set_time = [&inst](double t) -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2SetTime(inst.handle(), t), fmi2SetTime);
    return {};
  };
  c.set_states = [&inst](const std::vector<double>& x) -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2SetContinuousStates(inst.handle(), x.data(), x.size()),
                   fmi2SetContinuousStates);
    return {};
  };
  c.get_states = [&inst](std::vector<double>& x) -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2GetContinuousStates(inst.handle(), x.data(), x.size()),
                   fmi2GetContinuousStates);
    return {};
  };
  c.get_derivatives = [&inst](std::vector<double>& dx) -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2GetDerivatives(inst.handle(), dx.data(), dx.size()),
                   fmi2GetDerivatives);
    return {};
  };
  c.get_indicators = [&inst](std::vector<double>& z) -> quarbel::Status {
    FMI2_HOST_CALL(inst.f().fmi2GetEventIndicators(inst.handle(), z.data(), z.size()),
                   fmi2GetEventIndicators);
    return {};
  };
  c.completed_integrator_step = [&inst]() -> quarbel::Result<StepAnswer> {
    fmi2Boolean enter = fmi2False, terminate = fmi2False;
    // The fmi2True argument promises that the FMU will not be set back to before this point. The
    // driver keeps to that: it retries a step only before it makes this call.
    FMI2_HOST_CALL(inst.f().fmi2CompletedIntegratorStep(inst.handle(), fmi2True, &enter,
                                                        &terminate),
                   fmi2CompletedIntegratorStep);
    return StepAnswer{enter != 0, terminate != 0};
  };
  c.get_reals = [&inst](const std::vector<std::uint32_t>& vrs) { return inst.get_real(vrs); };
  return c;
}

}  // namespace

quarbel::Result<MeRun> model_exchange(Instance& inst, const MeOptions& o) {
  const MeCalls calls = fmi2_calls(inst);
  return fmi_host::model_exchange(calls, o);
}

// ---- Co-simulation.

quarbel::Result<std::vector<Step>> co_simulation(Instance& inst, const CsOptions& o) {
  std::vector<Step> steps;
  if (o.initialize) {
    if (auto s = initialize(inst, o.tolerance, o.start, o.stop); !s) {
      return std::unexpected(s.error());
    }
  }
  // fmi2DoStep is called without the macro, because a failing status is part of the result. Its
  // export is therefore checked once here.
  if (inst.f().fmi2DoStep == nullptr) return fail("fmi2DoStep is not exported");
  double t = o.start;
  // Communication points are counted, not summed, so that a long run keeps its grid.
  for (std::int64_t k = 0; t < o.stop - 1e-12 * std::max(1.0, std::abs(o.stop)); ++k) {
    // The last step is cut to end at stop: from 0 to 1 with step 0.3 the targets are 0.3, 0.6, 0.9
    // and 1.0. The margin in the loop condition keeps rounding from adding a tiny extra step.
    const double target = std::min(o.start + static_cast<double>(k + 1) * o.step, o.stop);
    Step step{t, target - t, fmi2OK, fmi2OK, 0.0, false, {}};
    step.status = inst.f().fmi2DoStep(inst.handle(), t, step.size, fmi2True);
    fmi2Boolean terminated = fmi2False;
    // The three queries run after a failed step too, so its record holds what the FMU reports
    // about it. If a query itself fails, the whole run fails.
    FMI2_HOST_CALL(inst.f().fmi2GetStatus(inst.handle(), fmi2DoStepStatus, &step.do_step_status),
                   fmi2GetStatus);
    FMI2_HOST_CALL(inst.f().fmi2GetRealStatus(inst.handle(), fmi2LastSuccessfulTime,
                                              &step.last_successful_time),
                   fmi2GetRealStatus);
    FMI2_HOST_CALL(inst.f().fmi2GetBooleanStatus(inst.handle(), fmi2Terminated, &terminated),
                   fmi2GetBooleanStatus);
    step.terminated = terminated != 0;
    if (ok(step.status)) {
      auto values = inst.get_real(o.outputs);
      if (!values) return std::unexpected(values.error());
      step.values = std::move(*values);
    }
    steps.push_back(std::move(step));
    // The failed step stays in the list as its last entry, without values.
    if (!ok(steps.back().status)) break;
    t = target;
  }
  return steps;
}

#undef FMI2_HOST_CALL

}  // namespace quarbel_testkit::fmi_host::fmi2
