// The FMI 3 host of the tests (see fmi_host.hpp).
#include "quarbel_testkit/fmi_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string_view>

namespace quarbel_testkit::fmi_host {

namespace {

using quarbel::fail;

// Discard counts as a failure here as well, so a co-simulation run ends at a discarded step.
bool ok(fmi3Status s) { return s == fmi3OK || s == fmi3Warning; }

// Inside single quotes the shell takes every character literally except the quote itself. That one
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Accepts a decimal number that fills the whole text and fits 32 bits. A missing attribute arrives
// as empty text from pugixml and so fails here, which makes the attributes read this way
// mandatory.
quarbel::Result<std::uint32_t> parse_u32(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the value, so the sign is refused separately. The end
  // pointer catches trailing characters as in "12x", and errno catches numbers too large even for
  // 64 bits.
  if (*text == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || *text == '-') {
    return fail(std::string("modelDescription.xml: bad ") + what + " \"" + text + "\"");
  }
  return static_cast<std::uint32_t>(v);
}

// Appends the references in document order and stops at the first bad one. A missing structure
// node has no children in pugixml, so it adds nothing and is not an error.
quarbel::Status read_refs(const pugi::xml_node& structure, const char* element,
                          std::vector<std::uint32_t>& out) {
  for (pugi::xml_node n : structure.children(element)) {
    auto vr = parse_u32(n.attribute("valueReference").value(), "valueReference");
    if (!vr) return std::unexpected(vr.error());
    out.push_back(*vr);
  }
  return {};
}

}  // namespace

// The names come from the same macro list that Fmu::load resolves, and the vector is built once,
// on the first call.
const std::vector<std::string>& function_names() {
  static const std::vector<std::string> names = {
#define QUARBEL_FMI_HOST_NAME(name) #name,
      QUARBEL_FMI_HOST_FUNCTIONS(QUARBEL_FMI_HOST_NAME)
#undef QUARBEL_FMI_HOST_NAME
  };
  return names;
}

const char* status_name(fmi3Status status) {
  switch (status) {
    case fmi3OK: return "OK";
    case fmi3Warning: return "Warning";
    case fmi3Discard: return "Discard";
    case fmi3Error: return "Error";
    case fmi3Fatal: return "Fatal";
  }
  // Reached when the library returns a number outside the enumeration.
  return "?";
}

// ---- Description.

const Variable* Description::find(std::uint32_t value_reference) const {
  // A linear search that returns the first match, or null if there is none. The pointer leads into
  // variables and becomes invalid when that vector is changed or destroyed.
  for (const Variable& v : variables) {
    if (v.value_reference == value_reference) return &v;
  }
  return nullptr;
}

const Variable* Description::find(const std::string& name) const {
  for (const Variable& v : variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Reads FMI 2 and FMI 3 descriptions into one form. Whatever the version, the output and
// derivative lists and each variable's derivative hold value references in the end, so later code
// need not know how the file expressed them.
quarbel::Result<Description> read_description(const std::string& path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed) return fail(path + ": " + parsed.description());
  const pugi::xml_node root = doc.child("fmiModelDescription");
  if (!root) return fail(path + ": no fmiModelDescription element");
  Description d;
  d.fmi_version = root.attribute("fmiVersion").value();
  d.model_name = root.attribute("modelName").value();
  const bool fmi2 = d.fmi_version.starts_with("2.");
  d.instantiation_token = root.attribute(fmi2 ? "guid" : "instantiationToken").value();
  // FMI 3 has no such attribute, so the count stays 0 there and the model exchange driver asks the
  // FMU instead.
  d.number_of_event_indicators = root.attribute("numberOfEventIndicators").as_ullong(0);
  // A missing element yields an empty identifier through pugixml's null nodes. An empty string
  // therefore means that the interface is not offered, and Fmu::load relies on this.
  d.model_exchange = root.child("ModelExchange").attribute("modelIdentifier").value();
  d.co_simulation = root.child("CoSimulation").attribute("modelIdentifier").value();
  d.scheduled_execution = root.child("ScheduledExecution").attribute("modelIdentifier").value();
  if (const pugi::xml_node e = root.child("DefaultExperiment")) {
    d.start_time = e.attribute("startTime").as_double(0.0);
    // The stop time is set only if the attribute is present, so that its absence can be told from
    // a stop time of 0.
    if (e.attribute("stopTime")) d.stop_time = e.attribute("stopTime").as_double();
  }
  for (pugi::xml_node n : root.child("ModelVariables").children()) {
    // Non-element nodes such as comments are no variables. Counting them would also shift the
    // 1-based indices that FMI 2 uses further down.
    if (n.type() != pugi::node_element) continue;
    Variable v;
    v.type = n.name();
    // An FMI 2 variable keeps its type, start and derivative in its one child element.
    pugi::xml_node typed = n;
    if (fmi2 && v.type == "ScalarVariable") {
      typed = n.first_child();
      while (typed && typed.type() != pugi::node_element) typed = typed.next_sibling();
      if (!typed) return fail(path + ": a ScalarVariable without a type element");
      v.type = typed.name();
    }
    v.name = n.attribute("name").value();
    auto vr = parse_u32(n.attribute("valueReference").value(), "valueReference");
    if (!vr) return std::unexpected(vr.error());
    v.value_reference = *vr;
    v.causality = n.attribute("causality").value();
    v.variability = n.attribute("variability").value();
    v.initial = n.attribute("initial").value();
    v.start = typed.attribute("start").value();
    // FMI 3 keeps the start of some types, such as strings, in Start child elements instead of the
    // attribute. The value of the first such child is taken.
    if (v.start.empty()) v.start = n.child("Start").attribute("value").value();
    // In FMI 3 this number is the value reference of the state. In FMI 2 it is a variable index,
    // kept as it stands until all variables are read, because the state may come later in the
    // file.
    if (const pugi::xml_attribute a = typed.attribute("derivative")) {
      auto of = parse_u32(a.value(), "derivative");
      if (!of) return std::unexpected(of.error());
      v.derivative = *of;
    }
    v.interval_variability = n.attribute("intervalVariability").value();
    v.interval_decimal = n.attribute("intervalDecimal").value();
    v.interval_counter = n.attribute("intervalCounter").value();
    v.resolution = n.attribute("resolution").value();
    v.clocks = n.attribute("clocks").value();
    d.variables.push_back(std::move(v));
  }
  const pugi::xml_node structure = root.child("ModelStructure");
  if (fmi2) {
    // Indices count the variables from 1.
    const auto by_index = [&](const char* text) -> quarbel::Result<std::uint32_t> {
      auto index = parse_u32(text, "index");
      if (!index) return index;
      // Index 0 is refused before the subtraction below, where it would wrap around. With 5
      // variables the valid indices are 1 to 5, and index 3 names variables[2].
      if (*index == 0 || *index > d.variables.size()) {
        return fail(path + ": index " + text + " names no variable");
      }
      return d.variables[*index - 1].value_reference;
    };
    // Replaces each FMI 2 derivative index by the value reference of the variable it names. This
    // must run exactly once, since a converted value would be taken for an index again.
    for (Variable& v : d.variables) {
      if (!v.derivative) continue;
      auto state = by_index(std::to_string(*v.derivative).c_str());
      if (!state) return std::unexpected(state.error());
      v.derivative = *state;
    }
    const std::pair<const char*, std::vector<std::uint32_t>*> lists[] = {
        {"Outputs", &d.outputs}, {"Derivatives", &d.derivatives}};
    for (const auto& [element, list] : lists) {
      for (pugi::xml_node u : structure.child(element).children("Unknown")) {
        auto vr = by_index(u.attribute("index").value());
        if (!vr) return std::unexpected(vr.error());
        list->push_back(*vr);
      }
    }
    // The FMI 2 branch ends here and leaves event_indicators empty; that version gives only their
    // number.
    return d;
  }
  // FMI 3 entries carry value references themselves, so no index lookup is needed.
  if (auto s = read_refs(structure, "Output", d.outputs); !s) return std::unexpected(s.error());
  if (auto s = read_refs(structure, "ContinuousStateDerivative", d.derivatives); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = read_refs(structure, "EventIndicator", d.event_indicators); !s) {
    return std::unexpected(s.error());
  }
  return d;
}

// ---- Loading.

quarbel::Result<std::unique_ptr<Fmu>> Fmu::load(const std::string& path) {
  // The object is made first because its path_ names the directory to unpack into. On an early
  // return it is destroyed with library_ still null, which its destructor allows for.
  std::unique_ptr<Fmu> fmu(new Fmu());
  // Both paths are quoted because they pass through a shell. The -o option overwrites existing
  // files without asking, since a prompt would block the run.
  const std::string command = std::string(QUARBEL_FMI_HOST_UNZIP) + " -q -o " + shell_quoted(path) +
                              " -d " + shell_quoted(fmu->path_) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return fail("cannot unpack " + path);
  auto description = read_description(fmu->path_ + "/modelDescription.xml");
  if (!description) return std::unexpected(description.error());
  fmu->description_ = std::move(*description);
  const Description& d = fmu->description_;
  // The first declared interface in the order model exchange, co-simulation, scheduled execution
  // names the library. Only this one library is loaded, and instances of every interface use it.
  const std::string id = !d.model_exchange.empty()  ? d.model_exchange
                         : !d.co_simulation.empty() ? d.co_simulation
                                                    : d.scheduled_execution;
  if (id.empty()) return fail(path + ": the description declares no interface");
  const std::string library = fmu->path_ + "/binaries/x86_64-linux/" + id + ".so";
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a run. RTLD_LOCAL
  // keeps the exported names out of the global scope, which matters because different FMUs export
  // functions of the same names.
  fmu->library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (fmu->library_ == nullptr) {
    // dlerror may return null, and building a string from null is undefined.
    const char* why = dlerror();
    return fail("cannot load " + library + ": " + (why != nullptr ? why : "?"));
  }
  // Absent functions are noted in missing_ and do not fail the load. An FMI 2 library can thus be
  // loaded here too; its own functions are then looked up through symbol().
  Functions& f = fmu->functions_;
#define QUARBEL_FMI_HOST_RESOLVE(name)                                          \
  f.name = reinterpret_cast<name##TYPE*>(dlsym(fmu->library_, #name));         \
  if (f.name == nullptr) fmu->missing_.push_back(#name);
  QUARBEL_FMI_HOST_FUNCTIONS(QUARBEL_FMI_HOST_RESOLVE)
#undef QUARBEL_FMI_HOST_RESOLVE
  return fmu;
}

// Unloading invalidates the function pointers in functions_ and those obtained through symbol(),
// so instances must be destroyed before their FMU.
Fmu::~Fmu() {
  if (library_ != nullptr) dlclose(library_);
}

std::string Fmu::resource_path() const { return path_ + "/resources/"; }

// Gives null for a name the library does not export. The FMI 2 side builds its function table with
// this.
void* Fmu::symbol(const char* name) const { return dlsym(library_, name); }

// Creates an instance for one interface. Options that are set replace the description's token and
// the unpacked resource directory; on success the caller owns the result.
quarbel::Result<std::unique_ptr<Instance>> Fmu::instantiate(Interface interface,
                                                            const Options& o) const {
  std::unique_ptr<Instance> inst(new Instance(*this, interface));
  // Kept because co_simulation() later needs to know whether the instance was created with event
  // mode.
  inst->cs_ = o.cs;
  const std::string token = o.token.value_or(description_.instantiation_token);
  const std::string resources = o.resource_path.value_or(resource_path());
  // An unset option gives the FMU's own resource directory, while one set to an empty string gives
  // a null pointer. The string resources lives until the function returns, so the pointer stays
  // valid during the call.
  const char* res = o.resource_path && o.resource_path->empty() ? nullptr : resources.c_str();
  // The FMU hands this address back to on_log and on_clock_update. The instance is on the heap, so
  // the address stays the same when the unique_ptr is moved.
  void* env = inst.get();
  const Functions& f = functions_;
  const char* name = nullptr;
  switch (interface) {
    case Interface::ModelExchange:
      // The name is set before the export check, so the error below can say which function failed
      // even if it was absent.
      name = "fmi3InstantiateModelExchange";
      if (f.fmi3InstantiateModelExchange != nullptr) {
        inst->handle_ = f.fmi3InstantiateModelExchange(o.name.c_str(), token.c_str(), res, false,
                                                       o.logging_on, env, &Instance::on_log);
      }
      break;
    case Interface::CoSimulation:
      name = "fmi3InstantiateCoSimulation";
      if (f.fmi3InstantiateCoSimulation != nullptr) {
        // An empty list of intermediate variables goes in as a null pointer with size 0. The last
        // argument is the callback for intermediate updates, which this host does not supply.
        inst->handle_ = f.fmi3InstantiateCoSimulation(
            o.name.c_str(), token.c_str(), res, false, o.logging_on, o.cs.event_mode_used,
            o.cs.early_return_allowed, o.intermediate.empty() ? nullptr : o.intermediate.data(),
            o.intermediate.size(), env, &Instance::on_log, nullptr);
      }
      break;
    case Interface::ScheduledExecution:
      name = "fmi3InstantiateScheduledExecution";
      if (f.fmi3InstantiateScheduledExecution != nullptr) {
        // Only this interface takes a clock update callback. The two null pointers stand in place
        // of the callbacks that lock and unlock preemption.
        inst->handle_ = f.fmi3InstantiateScheduledExecution(
            o.name.c_str(), token.c_str(), res, false, o.logging_on, env, &Instance::on_log,
            &Instance::on_clock_update, nullptr, nullptr);
      }
      break;
  }
  // Covers both an absent function and an FMU that refused. Messages logged during the call are
  // added to the error, because the instance that holds them is destroyed on return.
  if (inst->handle_ == nullptr) {
    std::string why = std::string(name) + " failed";
    for (const LogEntry& e : inst->log_) why += "; " + e.message;
    return fail(why);
  }
  return inst;
}

// ---- Instances.

Instance::~Instance() {
  // A failed instantiation leaves handle_ null, so there is nothing to free. The call goes through
  // the FMU's function table, which must still be loaded at this point.
  if (handle_ != nullptr && fmu_.functions().fmi3FreeInstance != nullptr) {
    fmu_.functions().fmi3FreeInstance(handle_);
  }
}

const Functions& Instance::f() const { return fmu_.functions(); }

// FMI 3 passes a finished message, so unlike the FMI 2 logger this one has nothing to format. Null
// strings are stored as empty ones.
void Instance::on_log(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
                      fmi3String message) {
  auto* self = static_cast<Instance*>(env);
  self->log_.push_back({status, category != nullptr ? category : "",
                        message != nullptr ? message : ""});
}

// Only counts the calls; the host reads no clock and activates no partition from here.
void Instance::on_clock_update(fmi3InstanceEnvironment env) {
  ++static_cast<Instance*>(env)->clock_updates_;
}

// Room is made for one value per reference, so this reads scalars. An empty request succeeds
// without a call to the FMU.
quarbel::Result<std::vector<double>> Instance::get_float64(const std::vector<std::uint32_t>& vrs) {
  std::vector<double> values(vrs.size());
  if (vrs.empty()) return values;
  if (f().fmi3GetFloat64 == nullptr) return fail("fmi3GetFloat64 is not exported");
  const fmi3Status s = f().fmi3GetFloat64(handle_, vrs.data(), vrs.size(), values.data(),
                                          values.size());
  if (!ok(s)) return fail(std::string("fmi3GetFloat64 returned ") + status_name(s));
  return values;
}

// FMI 3 takes a separate count for each array, so unequal lengths are passed on for the FMU to
// judge. An absent function gives fmi3Error, the same as an error from the FMU.
fmi3Status Instance::set_float64(const std::vector<std::uint32_t>& vrs,
                                 const std::vector<double>& values) {
  if (f().fmi3SetFloat64 == nullptr) return fmi3Error;
  return f().fmi3SetFloat64(handle_, vrs.data(), vrs.size(), values.data(), values.size());
}

// ---- Model exchange.

namespace {

// A call that must succeed; its name on failure.
#define FMI_HOST_CALL(call, name)                                         \
  do {                                                                    \
    if (inst.f().name == nullptr) return fail(#name " is not exported");  \
    const fmi3Status s_ = (call);                                         \
    if (!ok(s_)) return fail(#name " returned " + std::string(status_name(s_))); \
  } while (0)

// The event iteration: fmi3UpdateDiscreteStates until no update is needed.
quarbel::Result<Discrete> event_iteration(Instance& inst) {
  Discrete out;
  // Starts true so that at least one update is made; afterwards the FMU sets it.
  fmi3Boolean again = true;
  for (int pass = 0; again; ++pass) {
    if (pass == 1000) return fail("the event iteration does not end");
    fmi3Boolean terminate = false, nominals = false, values = false, defined = false;
    double next = 0.0;
    FMI_HOST_CALL(inst.f().fmi3UpdateDiscreteStates(inst.handle(), &again, &terminate, &nominals,
                                                    &values, &defined, &next),
                  fmi3UpdateDiscreteStates);
    // On termination the remaining answers of this pass are not taken over, and the caller has to
    // look at terminate first.
    if (terminate) {
      out.terminate = true;
      return out;
    }
    // Overwritten on each pass, so the event time of the last pass is the one that counts.
    out.next_defined = defined;
    out.next = next;
  }
  return out;
}

// The FMI 3 calls of model exchange.
MeCalls fmi3_calls(Instance& inst) {
  // The functions hold inst by reference, so the instance must outlive the table. The driver sizes
  // the vectors it passes in, and the FMU is told those sizes.
  MeCalls c;
  c.initialize = [&inst](double tolerance, double start, double stop) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3EnterInitializationMode(inst.handle(), true, tolerance, start, true,
                                                       stop),
                  fmi3EnterInitializationMode);
    FMI_HOST_CALL(inst.f().fmi3ExitInitializationMode(inst.handle()), fmi3ExitInitializationMode);
    return {};
  };
  // FMI 3 lets the host ask the FMU for these counts. The driver does so after initialization and
  // the first event iteration.
  c.counts = [&inst](std::size_t& n, std::size_t& m) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3GetNumberOfContinuousStates(inst.handle(), &n),
                  fmi3GetNumberOfContinuousStates);
    FMI_HOST_CALL(inst.f().fmi3GetNumberOfEventIndicators(inst.handle(), &m),
                  fmi3GetNumberOfEventIndicators);
    return {};
  };
  c.event_iteration = [&inst] { return event_iteration(inst); };
  c.enter_event_mode = [&inst]() -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3EnterEventMode(inst.handle()), fmi3EnterEventMode);
    return {};
  };
  c.enter_continuous_time_mode = [&inst]() -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3EnterContinuousTimeMode(inst.handle()), fmi3EnterContinuousTimeMode);
    return {};
  };
  c.set_time = [&inst](double t) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3SetTime(inst.handle(), t), fmi3SetTime);
    return {};
  };
  c.set_states = [&inst](const std::vector<double>& x) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3SetContinuousStates(inst.handle(), x.data(), x.size()),
                  fmi3SetContinuousStates);
    return {};
  };
  c.get_states = [&inst](std::vector<double>& x) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3GetContinuousStates(inst.handle(), x.data(), x.size()),
                  fmi3GetContinuousStates);
    return {};
  };
  c.get_derivatives = [&inst](std::vector<double>& dx) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3GetContinuousStateDerivatives(inst.handle(), dx.data(), dx.size()),
                  fmi3GetContinuousStateDerivatives);
    return {};
  };
  c.get_indicators = [&inst](std::vector<double>& z) -> quarbel::Status {
    FMI_HOST_CALL(inst.f().fmi3GetEventIndicators(inst.handle(), z.data(), z.size()),
                  fmi3GetEventIndicators);
    return {};
  };
  c.completed_integrator_step = [&inst]() -> quarbel::Result<StepAnswer> {
    fmi3Boolean enter = false, terminate = false;
    // The argument true promises that the FMU will not be set back to before this point. The
    // driver retries steps only before it makes this call, so the promise holds.
    FMI_HOST_CALL(inst.f().fmi3CompletedIntegratorStep(inst.handle(), true, &enter, &terminate),
                  fmi3CompletedIntegratorStep);
    return StepAnswer{enter != 0, terminate != 0};
  };
  c.get_reals = [&inst](const std::vector<std::uint32_t>& vrs) { return inst.get_float64(vrs); };
  return c;
}

// The work area of the integrator: n states, m event indicators and buffers of length n for the
// stages, allocated once per run. It is filled by position in model_exchange(), so the order of
// the fields matters.
struct MeState {
  const MeCalls& calls;
  std::size_t n, m;
  std::vector<double> x, k1, k2, k3, k4, tmp, z;

  // Evaluates the derivatives at one point, and leaves the FMU at that time and state. The time is
  // set even without states, because indicators and outputs can depend on time alone. With n of 0,
  // out is not touched.
  quarbel::Status derivatives(double t, const std::vector<double>& at, std::vector<double>& out) {
    if (auto s = calls.set_time(t); !s) return s;
    if (n == 0) return {};
    if (auto s = calls.set_states(at); !s) return s;
    return calls.get_derivatives(out);
  }
  // One classic Runge-Kutta step of length h from (t, x0); the result is set into the FMU.
  quarbel::Status rk4(double t, const std::vector<double>& x0, double h, std::vector<double>& x1) {
    // Each stage needs its own FMU evaluation. For dx/dt = x with x0 = 1 and h = 0.1 the slopes
    // are 1, 1.05, 1.0525 and 1.10525, which gives x1 of about 1.10517.
    if (auto s = derivatives(t, x0, k1); !s) return s;
    for (std::size_t i = 0; i < n; ++i) tmp[i] = x0[i] + 0.5 * h * k1[i];
    if (auto s = derivatives(t + 0.5 * h, tmp, k2); !s) return s;
    for (std::size_t i = 0; i < n; ++i) tmp[i] = x0[i] + 0.5 * h * k2[i];
    if (auto s = derivatives(t + 0.5 * h, tmp, k3); !s) return s;
    for (std::size_t i = 0; i < n; ++i) tmp[i] = x0[i] + h * k3[i];
    if (auto s = derivatives(t + h, tmp, k4); !s) return s;
    for (std::size_t i = 0; i < n; ++i) {
      x1[i] = x0[i] + h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
    }
    // The last stage left the FMU at the trial state tmp. Setting x1 puts it at the end point,
    // where the caller then reads indicators and outputs.
    if (auto s = calls.set_time(t + h); !s) return s;
    if (n > 0) return calls.set_states(x1);
    return {};
  }
  // Reads at the time and state last set, so it must follow the step it belongs to. Without
  // indicators the result is empty, and crossed() then finds nothing.
  quarbel::Result<std::vector<double>> indicators() {
    std::vector<double> out(m);
    if (m > 0) {
      if (auto s = calls.get_indicators(out); !s) return std::unexpected(s.error());
    }
    return out;
  }
};

// A sign change of an event indicator between two points: from positive to zero or below, or
// from negative to zero or above.
bool crossed(const std::vector<double>& before, const std::vector<double>& after) {
  // A value that starts at exactly zero does not count, so an indicator left at zero by one event
  // does not raise it again at once: 0.2 to 0 is a crossing, 0 to -0.1 is not. after must be at
  // least as long as before.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if ((before[i] > 0 && after[i] <= 0) || (before[i] < 0 && after[i] >= 0)) return true;
  }
  return false;
}

// Ends a run whose steps stop advancing the time (an FMU that keeps asking for an event at the
// same instant), instead of looping for ever.
struct Progress {
  int stalled = 0;
  // Steps of length zero are legitimate at a time event, so single ones are allowed. Any advance
  // resets the count, and the 1000th stalled step in a row is an error.
  quarbel::Status check(double before, double now) {
    if (now > before) {
      stalled = 0;
    } else if (++stalled == 1000) {
      return fail("the time does not advance at " + std::to_string(now));
    }
    return {};
  }
};

// Reads the outputs from the FMU as it stands and only labels them with t, so the caller must have
// brought the FMU to that point first.
quarbel::Status record(const MeCalls& calls, const std::vector<std::uint32_t>& outputs, double t,
                       std::vector<Sample>& out) {
  auto values = calls.get_reals(outputs);
  if (!values) return std::unexpected(values.error());
  out.push_back({t, std::move(*values)});
  return {};
}

}  // namespace

quarbel::Result<MeRun> model_exchange(Instance& inst, const MeOptions& o) {
  const MeCalls calls = fmi3_calls(inst);
  return model_exchange(calls, o);
}

// The driver for both FMI versions. Each round takes one Runge-Kutta step, shortens it to the
// first event found, reports the accepted step to the FMU, handles the event and records a sample
// if one is due. Any failed call ends the run with an error and drops its samples.
quarbel::Result<MeRun> model_exchange(const MeCalls& calls, const MeOptions& o) {
  MeRun run;
  if (auto s = calls.initialize(o.tolerance, o.start, o.stop); !s) return std::unexpected(s.error());
  // After initialization the FMU is in event mode, so its discrete states must settle before
  // continuous time mode is entered. The result also gives the first time event.
  auto discrete = calls.event_iteration();
  if (!discrete) return std::unexpected(discrete.error());
  std::size_t n = 0, m = 0;
  if (auto s = calls.counts(n, m); !s) return std::unexpected(s.error());
  MeState me{calls, n, m, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
             std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), {}};
  if (auto s = calls.enter_continuous_time_mode(); !s) return std::unexpected(s.error());
  double t = o.start;
  if (auto s = record(calls, o.outputs, t, run.samples); !s) return std::unexpected(s.error());
  // Stays on multiples of the interval from start, so a sample taken at an event does not shift
  // later output times.
  double next_output = o.start + o.output_interval;
  std::vector<double> x1(n), trial(n);
  Progress progress;
  while (!discrete->terminate && t < o.stop) {
    // The states are read anew in each round because event handling may have changed them.
    if (n > 0) {
      if (auto s = calls.get_states(me.x); !s) return std::unexpected(s.error());
    }
    // Taken before the step as the reference for the sign tests, including those of the bisection.
    auto z0 = me.indicators();
    if (!z0) return std::unexpected(z0.error());
    double h = std::min(o.step, o.stop - t);
    bool time_event = false;
    // The step is shortened to end at the scheduled event: at t = 0.9 with step 0.2 and an event
    // at 1.0, h becomes 0.1. An event already due gives a step of length 0 rather than a negative
    // one.
    if (discrete->next_defined && discrete->next <= t + h) {
      h = std::max(discrete->next - t, 0.0);
      time_event = true;
    }
    // Every trial of the bisection starts again from this state.
    const std::vector<double> x0 = me.x;
    if (auto s = me.rk4(t, x0, h, x1); !s) return std::unexpected(s.error());
    auto z1 = me.indicators();
    if (!z1) return std::unexpected(z1.error());
    bool state_event = crossed(*z0, *z1);
    if (state_event) {
      // Bisection on the step length: lo keeps the indicators' signs, hi changes them.
      double lo = 0.0, hi = h;
      // Each pass halves the bracket until it is no wider than the tolerance. A step of 0.1 with a
      // tolerance of 0.001 needs 7 passes, which leave a width of about 0.00078.
      while (hi - lo > o.event_tolerance) {
        const double mid = 0.5 * (lo + hi);
        if (auto s = me.rk4(t, x0, mid, trial); !s) return std::unexpected(s.error());
        auto zm = me.indicators();
        if (!zm) return std::unexpected(zm.error());
        (crossed(*z0, *zm) ? hi : lo) = mid;
      }
      // The last trial may have ended at lo, before the crossing. Repeating the step with hi puts
      // the FMU just past it, so that the FMU sees the changed sign when it handles the event.
      if (auto s = me.rk4(t, x0, hi, x1); !s) return std::unexpected(s.error());
      h = hi;
      // The crossing comes before the end of the step, so a time event planned for that end is not
      // reached in this round. The event iteration that follows gives the next time anew.
      time_event = false;
      run.state_events.push_back(t + h);
    }
    const double before = t;
    t = t + h;
    // Takes the scheduled time itself, because t plus the difference can be off by a rounding
    // error.
    if (time_event) t = discrete->next;
    if (auto moved = progress.check(before, t); !moved) return std::unexpected(moved.error());
    // Called once for the accepted step and not for the trials of the bisection.
    auto answer = calls.completed_integrator_step();
    if (!answer) return std::unexpected(answer.error());
    const bool enter = answer->enter_event_mode;
    if (answer->terminate) {
      run.terminated = true;
      break;
    }
    // A step event is one the FMU asks for by itself, so a request that coincides with a state or
    // time event is not counted again.
    if (enter && !state_event && !time_event) ++run.step_events;
    if (time_event) run.time_events.push_back(t);
    if (state_event || time_event || enter) {
      if (auto s = calls.enter_event_mode(); !s) return std::unexpected(s.error());
      // Replaces the old answer, including the next event time and the terminate flag that the
      // loop condition tests.
      discrete = calls.event_iteration();
      if (!discrete) return std::unexpected(discrete.error());
      if (discrete->terminate) run.terminated = true;
      if (auto s = calls.enter_continuous_time_mode(); !s) return std::unexpected(s.error());
    }
    const bool event = state_event || time_event || enter;
    // Without an interval each step is recorded. Otherwise a sample is due at an event, at the
    // end, or at the first step that reaches the output time: interval 0.5 with step 0.2 from 0
    // gives samples at 0, 0.6 and 1.0. The margin absorbs rounding.
    if (o.output_interval <= 0.0 || event || t >= next_output - 1e-12 || t >= o.stop) {
      if (auto s = record(calls, o.outputs, t, run.samples); !s) return std::unexpected(s.error());
      while (o.output_interval > 0.0 && next_output <= t + 1e-12) next_output += o.output_interval;
    }
  }
  return run;
}

// ---- Co-simulation.

quarbel::Result<CsRun> co_simulation(Instance& inst, const CsOptions& o) {
  CsRun run;
  // If initialize is off, the caller must already have brought the instance into step mode.
  if (o.initialize) {
    FMI_HOST_CALL(inst.f().fmi3EnterInitializationMode(inst.handle(), true, o.tolerance, o.start,
                                                       true, o.stop),
                  fmi3EnterInitializationMode);
    FMI_HOST_CALL(inst.f().fmi3ExitInitializationMode(inst.handle()), fmi3ExitInitializationMode);
    // An instance created with event mode is in that mode after initialization and must settle its
    // discrete states before it may step. Without event mode it can step at once.
    if (inst.cs().event_mode_used) {
      auto discrete = event_iteration(inst);
      if (!discrete) return std::unexpected(discrete.error());
      FMI_HOST_CALL(inst.f().fmi3EnterStepMode(inst.handle()), fmi3EnterStepMode);
    }
  }
  // fmi3DoStep is called without the macro since its failing status belongs in the result, so its
  // export is checked here.
  if (inst.f().fmi3DoStep == nullptr) return fail("fmi3DoStep is not exported");
  double t = o.start;
  // Communication points are counted, not summed, so that a long run keeps its grid.
  std::int64_t k = 0;
  Progress progress;
  while (t < o.stop - 1e-12 * std::max(1.0, std::abs(o.stop))) {
    // The target is cut to stop, so the last step may be shorter. After an early return k is
    // unchanged, and the next step aims at the same target.
    const double target = std::min(o.start + static_cast<double>(k + 1) * o.step, o.stop);
    CsStep step{t, target - t, fmi3OK, false, false, false, 0.0, {}};
    fmi3Boolean event = false, terminate = false, early = false;
    step.status = inst.f().fmi3DoStep(inst.handle(), t, step.size, true, &event, &terminate,
                                      &early, &step.last_successful_time);
    step.event_handling_needed = event;
    step.terminate = terminate;
    step.early_return = early;
    // Outputs are read only after a successful step; a failed one is recorded with empty values.
    if (ok(step.status)) {
      auto values = inst.get_float64(o.outputs);
      if (!values) return std::unexpected(values.error());
      step.values = std::move(*values);
    }
    run.steps.push_back(step);
    // The step is stored before this test, so the step that ended the run is the last in the list.
    if (!ok(step.status) || terminate) break;
    const double before = t;
    // After an early return the FMU has got only as far as the last successful time, and the next
    // step must begin there.
    t = early ? step.last_successful_time : target;
    if (auto moved = progress.check(before, t); !moved) return std::unexpected(moved.error());
    // With step 0.5 and an early return at 0.3, k stays 0 and the next step covers 0.3 to 0.5.
    // Only then does the target move on to 1.0.
    if (!early || t >= target) ++k;
    if (event) {
      // Events are handled between steps: the FMU goes to event mode, settles, and must be back in
      // step mode before the next fmi3DoStep.
      FMI_HOST_CALL(inst.f().fmi3EnterEventMode(inst.handle()), fmi3EnterEventMode);
      auto discrete = event_iteration(inst);
      if (!discrete) return std::unexpected(discrete.error());
      ++run.events;
      if (discrete->terminate) break;
      FMI_HOST_CALL(inst.f().fmi3EnterStepMode(inst.handle()), fmi3EnterStepMode);
    }
  }
  return run;
}

// ---- Scheduled execution.

quarbel::Result<std::vector<fmi3Status>> scheduled_execution(
    Instance& inst, const std::vector<Activation>& activations, double start) {
  // Neither a tolerance nor a stop time is defined here, so the zeros beside the two false flags
  // are filler.
  FMI_HOST_CALL(inst.f().fmi3EnterInitializationMode(inst.handle(), false, 0.0, start, false, 0.0),
                fmi3EnterInitializationMode);
  FMI_HOST_CALL(inst.f().fmi3ExitInitializationMode(inst.handle()), fmi3ExitInitializationMode);
  if (inst.f().fmi3ActivateModelPartition == nullptr) {
    return fail("fmi3ActivateModelPartition is not exported");
  }
  std::vector<fmi3Status> out;
  // A failed activation does not stop the rest, so the result has one status per activation in the
  // same order.
  for (const Activation& a : activations) {
    out.push_back(inst.f().fmi3ActivateModelPartition(inst.handle(), a.clock, a.time));
  }
  return out;
}

#undef FMI_HOST_CALL

// ---- Call tables.

namespace {

// One entry of the table vocabulary: a function's name, its argument names for display, and an
// adapter that feeds it plain numbers. The adapters call through the function pointer unchecked
// and read their fixed arguments unchecked, so replay() tests export and arity first.
struct TableCall {
  const char* name;
  const char* args;
  // The call, given at least `arity` numbers.
  std::function<fmi3Status(Instance&, const std::vector<double>&)> run;
  std::size_t arity;
};

// Converts up to n numbers beginning at from and stops early at the end of the list.
std::vector<std::uint32_t> refs(const std::vector<double>& a, std::size_t from, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = from; i < from + n && i < a.size(); ++i) {
    out.push_back(static_cast<std::uint32_t>(a[i]));
  }
  return out;
}

// A query of one count (fmi3GetNumberOf...).
template <auto Fn>
TableCall count_query(const char* name) {
  // The member pointer Fn selects the function in the FMU's table, so one template serves every
  // query of this shape. The count itself is dropped, as a row compares only status and messages.
  return {name, "",
          [](Instance& i, const std::vector<double>&) {
            std::size_t n = 0;
            return (i.f().*Fn)(i.handle(), &n);
          },
          0};
}

// A read of an array of Float64 values whose length is the row's number (negative gives 0).
template <auto Fn>
TableCall array_read(const char* name, const char* args) {
  return {name, args,
          [](Instance& i, const std::vector<double>& a) {
            // The length comes from the row and not from the FMU, so a row can also ask with a
            // size that does not match. The test also avoids converting a negative number to an
            // unsigned type, which is undefined.
            std::vector<double> x(a[0] > 0 ? static_cast<std::size_t>(a[0]) : 0);
            return (i.f().*Fn)(i.handle(), x.data(), x.size());
          },
          1};
}

const std::vector<TableCall>& table_calls() {
  using A = const std::vector<double>&;
  // Built on the first call and never changed, so references and iterators into it stay valid.
  static const std::vector<TableCall> calls = {
      {"fmi3EnterInitializationMode", "toleranceDefined tolerance startTime stopTimeDefined stopTime",
       [](Instance& i, A a) {
         // Rows hold only numbers, so flags are written as 0 for false and anything else for true.
         return i.f().fmi3EnterInitializationMode(i.handle(), a[0] != 0, a[1], a[2], a[3] != 0, a[4]);
       }, 5},
      {"fmi3ExitInitializationMode", "",
       [](Instance& i, A) { return i.f().fmi3ExitInitializationMode(i.handle()); }, 0},
      {"fmi3EnterEventMode", "", [](Instance& i, A) { return i.f().fmi3EnterEventMode(i.handle()); }, 0},
      {"fmi3EnterContinuousTimeMode", "",
       [](Instance& i, A) { return i.f().fmi3EnterContinuousTimeMode(i.handle()); }, 0},
      {"fmi3EnterStepMode", "", [](Instance& i, A) { return i.f().fmi3EnterStepMode(i.handle()); }, 0},
      {"fmi3EnterConfigurationMode", "",
       [](Instance& i, A) { return i.f().fmi3EnterConfigurationMode(i.handle()); }, 0},
      {"fmi3ExitConfigurationMode", "",
       [](Instance& i, A) { return i.f().fmi3ExitConfigurationMode(i.handle()); }, 0},
      {"fmi3Terminate", "", [](Instance& i, A) { return i.f().fmi3Terminate(i.handle()); }, 0},
      {"fmi3Reset", "", [](Instance& i, A) { return i.f().fmi3Reset(i.handle()); }, 0},
      {"fmi3SetTime", "time", [](Instance& i, A a) { return i.f().fmi3SetTime(i.handle(), a[0]); }, 1},
      {"fmi3DoStep", "currentCommunicationPoint communicationStepSize",
       [](Instance& i, A a) {
         // The FMU needs somewhere to write its answers, but they are not compared.
         fmi3Boolean e = false, t = false, r = false;
         double last = 0.0;
         return i.f().fmi3DoStep(i.handle(), a[0], a[1], true, &e, &t, &r, &last);
       }, 2},
      {"fmi3ActivateModelPartition", "clockReference activationTime",
       [](Instance& i, A a) {
         return i.f().fmi3ActivateModelPartition(i.handle(), static_cast<std::uint32_t>(a[0]), a[1]);
       }, 2},
      {"fmi3UpdateDiscreteStates", "",
       [](Instance& i, A) {
         fmi3Boolean a = false, b = false, c = false, d = false, e = false;
         double next = 0.0;
         return i.f().fmi3UpdateDiscreteStates(i.handle(), &a, &b, &c, &d, &e, &next);
       }, 0},
      {"fmi3CompletedIntegratorStep", "",
       [](Instance& i, A) {
         fmi3Boolean e = false, t = false;
         return i.f().fmi3CompletedIntegratorStep(i.handle(), true, &e, &t);
       }, 0},
      count_query<&Functions::fmi3GetNumberOfContinuousStates>("fmi3GetNumberOfContinuousStates"),
      count_query<&Functions::fmi3GetNumberOfEventIndicators>("fmi3GetNumberOfEventIndicators"),
      array_read<&Functions::fmi3GetContinuousStates>("fmi3GetContinuousStates", "nContinuousStates"),
      array_read<&Functions::fmi3GetContinuousStateDerivatives>("fmi3GetContinuousStateDerivatives",
                                                               "nContinuousStates"),
      array_read<&Functions::fmi3GetEventIndicators>("fmi3GetEventIndicators", "nEventIndicators"),
      {"fmi3GetFloat64", "valueReference...",
       [](Instance& i, A a) {
         // Every number is a reference, so a row may hold none at all, and the call is then made
         // with size 0.
         const auto vrs = refs(a, 0, a.size());
         std::vector<double> v(vrs.size());
         return i.f().fmi3GetFloat64(i.handle(), vrs.data(), vrs.size(), v.data(), v.size());
       }, 0},
      {"fmi3SetFloat64", "valueReference value, ...",
       [](Instance& i, A a) {
         std::vector<std::uint32_t> vrs;
         std::vector<double> v;
         // Numbers are taken in pairs: 5, 1.5, 6, 2 sets reference 5 to 1.5 and reference 6 to 2.
         // Testing k + 1 leaves out an unpaired last number and also holds for an empty row.
         for (std::size_t k = 0; k + 1 < a.size(); k += 2) {
           vrs.push_back(static_cast<std::uint32_t>(a[k]));
           v.push_back(a[k + 1]);
         }
         return i.f().fmi3SetFloat64(i.handle(), vrs.data(), vrs.size(), v.data(), v.size());
       }, 0},
  };
  return calls;
}

// Compares the name with each listed function in turn and tells whether its pointer was resolved.
// A name outside the list gives false.
bool exported(const Functions& f, const std::string& name) {
#define QUARBEL_FMI_HOST_HAS(fn) \
  if (name == #fn) return f.fn != nullptr;
  QUARBEL_FMI_HOST_FUNCTIONS(QUARBEL_FMI_HOST_HAS)
#undef QUARBEL_FMI_HOST_HAS
  return false;
}

}  // namespace

const std::vector<std::string>& call_table_rows() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> out;
    // Gives lines such as "fmi3SetTime(time)", in table order.
    for (const TableCall& c : table_calls()) out.push_back(std::string(c.name) + "(" + c.args + ")");
    return out;
  }();
  return rows;
}

// Runs the rows in order on one instance, so each row sees the state the earlier ones left.
// Differences are collected as text and do not stop the replay; an empty result means that every
// row matched.
std::vector<std::string> replay(Instance& inst, const std::vector<Row>& rows) {
  std::vector<std::string> diffs;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::string where = "row " + std::to_string(r) + " " + row.call + ": ";
    // The log grows over the whole life of the instance. Remembering its length here limits the
    // comparison below to what this row adds.
    const std::size_t logged = inst.log().size();
    fmi3Status status = fmi3Fatal;
    // A custom row brings its own function, so it skips the lookup, export and argument checks.
    // Its call text then serves only as a label.
    if (row.custom) {
      status = row.custom(inst);
    } else {
      const auto c = std::find_if(table_calls().begin(), table_calls().end(),
                                  [&](const TableCall& t) { return row.call == t.name; });
      if (c == table_calls().end()) {
        diffs.push_back(where + "no such call in the table vocabulary");
        continue;
      }
      // Without this test the adapter would call through a null pointer.
      if (!exported(inst.f(), row.call)) {
        diffs.push_back(where + "not exported by the FMU");
        continue;
      }
      // Only too few numbers are refused; extra ones are ignored by adapters that read fixed
      // positions.
      if (row.args.size() < c->arity) {
        diffs.push_back(where + "needs " + std::to_string(c->arity) + " numbers");
        continue;
      }
      status = c->run(inst, row.args);
    }
    // Status and messages are checked separately, so one row can add two differences.
    if (status != row.expected) {
      diffs.push_back(where + "status " + status_name(status) + ", expected " +
                      status_name(row.expected));
    }
    std::vector<std::string> got;
    for (std::size_t k = logged; k < inst.log().size(); ++k) got.push_back(inst.log()[k].message);
    // Messages must agree in text, number and order. Their status and category are not compared.
    if (got != row.messages) {
      std::string text = where + "logged [";
      for (std::size_t k = 0; k < got.size(); ++k) text += (k ? " | " : "") + got[k];
      text += "], expected [";
      for (std::size_t k = 0; k < row.messages.size(); ++k) {
        text += (k ? " | " : "") + row.messages[k];
      }
      diffs.push_back(text + "]");
    }
  }
  return diffs;
}

}  // namespace quarbel_testkit::fmi_host
