// An FMI 3 host for tests: it unpacks a .fmu into a scratch directory, reads modelDescription.xml,
// loads the FMU's shared object and looks up every FMI 3 function by name, then drives an
// instance the way an importer does: model exchange with its own integration loop and event
// handling, co-simulation step by step, scheduled execution by clock activations, and tables of
// calls replayed with their expected status and log messages. Every message the FMU logs is
// recorded per instance.
//
//   auto fmu = fmi_host::Fmu::load(path_to_fmu);
//   ASSERT_TRUE(fmu) << fmu.error().message;
//   auto inst = (*fmu)->instantiate(fmi_host::Interface::CoSimulation);
//   fmi_host::CsOptions options;
//   options.outputs = {1};  // value references recorded after every step
//   auto run = fmi_host::co_simulation(**inst, options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmi_headers/fmi3_functions.h"
#include "quarbel/result.hpp"
#include "testkit/temp_dir.hpp"

namespace quarbel_testkit::fmi_host {

// Every function of the FMI 3.0 interface, in the order of our declarations.
#define QUARBEL_FMI_HOST_FUNCTIONS(X)                                                        \
  X(fmi3GetVersion) X(fmi3SetDebugLogging) X(fmi3InstantiateModelExchange)                   \
  X(fmi3InstantiateCoSimulation) X(fmi3InstantiateScheduledExecution) X(fmi3FreeInstance)    \
  X(fmi3EnterInitializationMode) X(fmi3ExitInitializationMode) X(fmi3EnterEventMode)         \
  X(fmi3Terminate) X(fmi3Reset) X(fmi3GetFloat32) X(fmi3GetFloat64) X(fmi3GetInt8)           \
  X(fmi3GetUInt8) X(fmi3GetInt16) X(fmi3GetUInt16) X(fmi3GetInt32) X(fmi3GetUInt32)           \
  X(fmi3GetInt64) X(fmi3GetUInt64) X(fmi3GetBoolean) X(fmi3GetString) X(fmi3SetFloat32)      \
  X(fmi3SetFloat64) X(fmi3SetInt8) X(fmi3SetUInt8) X(fmi3SetInt16) X(fmi3SetUInt16)           \
  X(fmi3SetInt32) X(fmi3SetUInt32) X(fmi3SetInt64) X(fmi3SetUInt64) X(fmi3SetBoolean)        \
  X(fmi3SetString) X(fmi3GetBinary) X(fmi3SetBinary) X(fmi3GetClock) X(fmi3SetClock)         \
  X(fmi3GetNumberOfVariableDependencies) X(fmi3GetVariableDependencies) X(fmi3GetFMUState)  \
  X(fmi3SetFMUState) X(fmi3FreeFMUState) X(fmi3SerializedFMUStateSize)                      \
  X(fmi3SerializeFMUState) X(fmi3DeserializeFMUState) X(fmi3GetDirectionalDerivative)        \
  X(fmi3GetAdjointDerivative) X(fmi3EnterConfigurationMode) X(fmi3ExitConfigurationMode)     \
  X(fmi3GetIntervalDecimal) X(fmi3GetIntervalFraction) X(fmi3GetShiftDecimal)                \
  X(fmi3GetShiftFraction) X(fmi3SetIntervalDecimal) X(fmi3SetIntervalFraction)               \
  X(fmi3SetShiftDecimal) X(fmi3SetShiftFraction) X(fmi3EvaluateDiscreteStates)               \
  X(fmi3UpdateDiscreteStates) X(fmi3EnterContinuousTimeMode) X(fmi3CompletedIntegratorStep)  \
  X(fmi3SetTime) X(fmi3SetContinuousStates) X(fmi3GetContinuousStateDerivatives)             \
  X(fmi3GetEventIndicators) X(fmi3GetContinuousStates) X(fmi3GetNominalsOfContinuousStates)  \
  X(fmi3GetNumberOfEventIndicators) X(fmi3GetNumberOfContinuousStates) X(fmi3EnterStepMode)  \
  X(fmi3GetOutputDerivatives) X(fmi3DoStep) X(fmi3ActivateModelPartition)

// The names of QUARBEL_FMI_HOST_FUNCTIONS.
const std::vector<std::string>& function_names();

// The FMU's functions as found in its library; null where the library does not export the name.
struct Functions {
#define QUARBEL_FMI_HOST_MEMBER(name) name##TYPE* name = nullptr;
  QUARBEL_FMI_HOST_FUNCTIONS(QUARBEL_FMI_HOST_MEMBER)
#undef QUARBEL_FMI_HOST_MEMBER
};

// One variable of modelDescription.xml. `type` is the element's name ("Float64", "Clock", ...;
// for an FMI 2 ScalarVariable that of its type element: "Real", "Integer", ...); absent
// attributes are empty texts.
struct Variable {
  std::string type;
  std::string name;
  std::uint32_t value_reference = 0;
  std::string causality;
  std::string variability;
  std::string initial;
  std::string start;
  std::optional<std::uint32_t> derivative;  // the state this variable is the derivative of
  std::string interval_variability;         // clocks
  std::string interval_decimal, interval_counter, resolution, clocks;
};

// The parts of modelDescription.xml the host uses.
struct Description {
  std::string fmi_version;
  std::string model_name;
  std::string instantiation_token;  // FMI 2: the guid
  // FMI 2: the numberOfEventIndicators of the description (FMI 3 asks the instance).
  std::size_t number_of_event_indicators = 0;
  // The model identifier of each interface the FMU declares (empty: not declared).
  std::string model_exchange, co_simulation, scheduled_execution;
  std::vector<Variable> variables;
  // Value references of ModelStructure: outputs, continuous-state derivatives, event indicators.
  std::vector<std::uint32_t> outputs, derivatives, event_indicators;
  double start_time = 0.0;
  std::optional<double> stop_time;

  const Variable* find(std::uint32_t value_reference) const;
  const Variable* find(const std::string& name) const;
};

// Reads an unpacked FMU's modelDescription.xml of FMI 3.0 or 2.0 (whose derivative attributes
// and ModelStructure indices are turned into value references of real variables); the error
// names what is missing or malformed.
quarbel::Result<Description> read_description(const std::string& path);

// One message an FMU logged.
struct LogEntry {
  fmi3Status status;
  std::string category;
  std::string message;
};

enum class Interface { ModelExchange, CoSimulation, ScheduledExecution };

struct CoSimulationFlags {
  bool event_mode_used = false;
  bool early_return_allowed = false;
};

class Fmu;

// One instance of a loaded FMU, freed with the object. Its log and the clock updates the FMU
// announced are recorded here.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  fmi3Instance handle() const { return handle_; }
  const Functions& f() const;
  const Fmu& fmu() const { return fmu_; }
  Interface interface() const { return interface_; }
  // The co-simulation flags the instance was created with.
  const CoSimulationFlags& cs() const { return cs_; }
  std::vector<LogEntry>& log() { return log_; }
  int clock_updates() const { return clock_updates_; }

  // The values of Float64 variables; the error names the call's status.
  quarbel::Result<std::vector<double>> get_float64(const std::vector<std::uint32_t>& vrs);
  fmi3Status set_float64(const std::vector<std::uint32_t>& vrs, const std::vector<double>& values);

 private:
  friend class Fmu;
  Instance(const Fmu& fmu, Interface interface) : fmu_(fmu), interface_(interface) {}
  static void on_log(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
                     fmi3String message);
  static void on_clock_update(fmi3InstanceEnvironment env);
  const Fmu& fmu_;
  Interface interface_;
  CoSimulationFlags cs_;
  fmi3Instance handle_ = nullptr;
  std::vector<LogEntry> log_;
  int clock_updates_ = 0;
};

// An FMU unpacked into a directory of its own and its library loaded; unloaded and removed with
// the object, which must outlive its instances.
class Fmu {
 public:
  // Unpacks path with unzip, reads the description and loads binaries/x86_64-linux/<id>.so, id
  // being the first model identifier the description declares.
  static quarbel::Result<std::unique_ptr<Fmu>> load(const std::string& path);
  ~Fmu();
  Fmu(const Fmu&) = delete;
  Fmu& operator=(const Fmu&) = delete;

  const Description& description() const { return description_; }
  const Functions& functions() const { return functions_; }
  // The FMI 3 names the library does not export, in the order of QUARBEL_FMI_HOST_FUNCTIONS.
  const std::vector<std::string>& missing() const { return missing_; }
  const std::string& directory() const { return path_; }
  // The address of a symbol of the FMU's library (null: not exported).
  void* symbol(const char* name) const;
  // The resources directory of the unpacked FMU, with a trailing slash.
  std::string resource_path() const;

  struct Options {
    std::string name = "instance";
    bool logging_on = true;
    CoSimulationFlags cs;
    std::vector<std::uint32_t> intermediate;  // required intermediate variables
    std::optional<std::string> resource_path;  // nullopt: resource_path(); "" passes null
    std::optional<std::string> token;           // nullopt: the description's token
  };
  // A new instance of the interface; fails when the instantiate function is missing or returns
  // null (the log recorded so far in the error's text).
  quarbel::Result<std::unique_ptr<Instance>> instantiate(Interface interface,
                                                         const Options& options) const;
  quarbel::Result<std::unique_ptr<Instance>> instantiate(Interface interface) const {
    return instantiate(interface, Options{});
  }

 private:
  Fmu() : path_(dir_.path()) {}
  testkit::TempDir dir_;
  std::string path_;
  Description description_;
  Functions functions_;
  std::vector<std::string> missing_;
  void* library_ = nullptr;
};

// ---- Model exchange.

struct MeOptions {
  double start = 0.0;
  double stop = 1.0;
  double step = 1e-3;              // the integrator's fixed step (classic Runge-Kutta)
  double event_tolerance = 1e-12;  // width to which a state event is located
  double tolerance = 1e-6;         // passed to fmi3EnterInitializationMode
  std::vector<std::uint32_t> outputs;  // Float64 values recorded at every output point
  double output_interval = 0.0;        // 0: record after every step and at every event
};

// One recorded point of a run.
struct Sample {
  double time;
  std::vector<double> values;
};

struct MeRun {
  std::vector<Sample> samples;
  std::vector<double> state_events;  // times at which an event indicator changed sign
  std::vector<double> time_events;   // times of the time events handled
  int step_events = 0;               // events asked for by the completed-integrator-step call
  bool terminated = false;           // the FMU asked to end the simulation
};

// What the event iteration ends with.
struct Discrete {
  bool terminate = false;
  bool next_defined = false;
  double next = 0.0;
};

// What the completed-integrator-step call answers.
struct StepAnswer {
  bool enter_event_mode = false;
  bool terminate = false;
};

// The model-exchange calls of one instance in the form the integration loop uses, so that one
// loop drives an instance of either standard. Each fails with the name of the FMI call that did
// not return OK or Warning.
struct MeCalls {
  // Initialization Mode entered and left with the tolerance, start and stop time.
  std::function<quarbel::Status(double tolerance, double start, double stop)> initialize;
  // The number of continuous states and of event indicators (asked after initialization).
  std::function<quarbel::Status(std::size_t& n, std::size_t& m)> counts;
  // The discrete-state updates until none is needed, in Event Mode.
  std::function<quarbel::Result<Discrete>()> event_iteration;
  std::function<quarbel::Status()> enter_event_mode;
  std::function<quarbel::Status()> enter_continuous_time_mode;
  std::function<quarbel::Status(double t)> set_time;
  std::function<quarbel::Status(const std::vector<double>& x)> set_states;
  std::function<quarbel::Status(std::vector<double>& x)> get_states;
  std::function<quarbel::Status(std::vector<double>& dx)> get_derivatives;
  std::function<quarbel::Status(std::vector<double>& z)> get_indicators;
  std::function<quarbel::Result<StepAnswer>()> completed_integrator_step;
  // Values of real variables.
  std::function<quarbel::Result<std::vector<double>>(const std::vector<std::uint32_t>& vrs)>
      get_reals;
};

// The loop of model_exchange over any instance's calls.
quarbel::Result<MeRun> model_exchange(const MeCalls& calls, const MeOptions& options);

// Runs an instance of model exchange from initialization to options.stop: the event iteration
// after initialization, then classic Runge-Kutta steps of options.step cut at the next time
// event, a state event located by bisection to options.event_tolerance (the step redone from its
// start with the shorter length), and the event iteration at every event. Fails with the name of
// the first call that did not return OK or Warning.
quarbel::Result<MeRun> model_exchange(Instance& instance, const MeOptions& options);

// ---- Co-simulation.

struct CsOptions {
  double start = 0.0;
  double stop = 1.0;
  double step = 0.01;
  double tolerance = 1e-6;
  std::vector<std::uint32_t> outputs;
  bool initialize = true;  // enter and leave initialization mode first
};

// One fmi3DoStep and what it answered.
struct CsStep {
  double from, size;
  fmi3Status status;
  bool event_handling_needed, terminate, early_return;
  double last_successful_time;
  std::vector<double> values;  // options.outputs after the step
};

struct CsRun {
  std::vector<CsStep> steps;
  int events = 0;  // events handled in Event Mode
};

// Steps an instance of co-simulation from options.start to options.stop. With event mode used,
// the initialization ends with the event iteration and fmi3EnterStepMode. After a step that
// needs event handling (with event mode used) the instance goes through Event Mode, the event
// iteration and back to Step Mode; after an early return the next step starts at the last
// successful time. Ends after a step that fails or asks to terminate (recorded as the last step).
quarbel::Result<CsRun> co_simulation(Instance& instance, const CsOptions& options);

// ---- Scheduled execution.

struct Activation {
  std::uint32_t clock;
  double time;
};

// Initializes a scheduled-execution instance and activates the partitions in order; the status
// of each activation.
quarbel::Result<std::vector<fmi3Status>> scheduled_execution(
    Instance& instance, const std::vector<Activation>& activations, double start = 0.0);

// ---- Call tables.

// One call of a table. `args` are the numbers of the call, as listed at `call_table_rows`; a
// row may instead run its own code on the instance. `messages` are the exact texts the call must
// log, in order (nothing else may be logged).
struct Row {
  Row(std::string call, std::vector<double> args, fmi3Status expected = fmi3OK,
      std::vector<std::string> messages = {}, std::function<fmi3Status(Instance&)> custom = {})
      : call(std::move(call)), args(std::move(args)), expected(expected),
        messages(std::move(messages)), custom(std::move(custom)) {}
  std::string call;
  std::vector<double> args;
  fmi3Status expected = fmi3OK;
  std::vector<std::string> messages;
  std::function<fmi3Status(Instance&)> custom;  // runs instead of `call` when set
};

// The calls a row may name and what its numbers mean.
const std::vector<std::string>& call_table_rows();

// Replays the rows on an instance; one line per difference ("row 3 fmi3DoStep: status Error,
// expected OK"), empty when every row answered as expected.
std::vector<std::string> replay(Instance& instance, const std::vector<Row>& rows);

const char* status_name(fmi3Status status);

}  // namespace quarbel_testkit::fmi_host
