// The FMI 2 side of the test host: the FMI 2.0 functions of a loaded FMU, an instance created
// through fmi2CallbackFunctions with a variadic logger (every message recorded, formatted as the
// FMU asked), the model-exchange loop of the FMI 3 host driven through the FMI 2 calls, and
// co-simulation step by step with the status queries after each step.
//
//   auto fmu = fmi_host::Fmu::load(path_to_fmi2_fmu);
//   auto inst = fmi_host::fmi2::Instance::create(**fmu, fmi2CoSimulation);
//   auto run = fmi_host::fmi2::co_simulation(**inst, options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmi_headers/fmi2_functions.h"
#include "quarbel/result.hpp"
#include "quarbel_testkit/fmi_host.hpp"

namespace quarbel_testkit::fmi_host::fmi2 {

// Every function of the FMI 2.0 interface, in the order of our declarations.
#define QUARBEL_FMI2_HOST_FUNCTIONS(X)                                                         \
  X(fmi2GetTypesPlatform) X(fmi2GetVersion) X(fmi2SetDebugLogging) X(fmi2Instantiate)          \
  X(fmi2FreeInstance) X(fmi2SetupExperiment) X(fmi2EnterInitializationMode)                    \
  X(fmi2ExitInitializationMode) X(fmi2Terminate) X(fmi2Reset) X(fmi2GetReal) X(fmi2GetInteger) \
  X(fmi2GetBoolean) X(fmi2GetString) X(fmi2SetReal) X(fmi2SetInteger) X(fmi2SetBoolean)        \
  X(fmi2SetString) X(fmi2GetFMUstate) X(fmi2SetFMUstate) X(fmi2FreeFMUstate)                   \
  X(fmi2SerializedFMUstateSize) X(fmi2SerializeFMUstate) X(fmi2DeSerializeFMUstate)            \
  X(fmi2GetDirectionalDerivative) X(fmi2EnterEventMode) X(fmi2NewDiscreteStates)               \
  X(fmi2EnterContinuousTimeMode) X(fmi2CompletedIntegratorStep) X(fmi2SetTime)                 \
  X(fmi2SetContinuousStates) X(fmi2GetDerivatives) X(fmi2GetEventIndicators)                   \
  X(fmi2GetContinuousStates) X(fmi2GetNominalsOfContinuousStates)                              \
  X(fmi2SetRealInputDerivatives) X(fmi2GetRealOutputDerivatives) X(fmi2DoStep)                 \
  X(fmi2CancelStep) X(fmi2GetStatus) X(fmi2GetRealStatus) X(fmi2GetIntegerStatus)              \
  X(fmi2GetBooleanStatus) X(fmi2GetStringStatus)

// The names of QUARBEL_FMI2_HOST_FUNCTIONS.
const std::vector<std::string>& function_names();

// The FMU's FMI 2 functions as found in its library; null where it does not export the name.
struct Functions {
#define QUARBEL_FMI2_HOST_MEMBER(name) name##TYPE* name = nullptr;
  QUARBEL_FMI2_HOST_FUNCTIONS(QUARBEL_FMI2_HOST_MEMBER)
#undef QUARBEL_FMI2_HOST_MEMBER
};

// Looks every FMI 2 function up in the FMU's library; the names not found go to `missing`.
Functions resolve(const Fmu& fmu, std::vector<std::string>* missing = nullptr);

const char* status_name(fmi2Status status);

// One instance of an FMI 2 FMU, freed with the object (which the Fmu must outlive). Every
// message the FMU logs is recorded with its status and category, the instance name it came with,
// and its text formatted by vsnprintf.
class Instance {
 public:
  struct Options {
    std::string name = "instance";
    bool logging_on = true;
    std::optional<std::string> resource_location;  // nullopt: file URI of the resources
    std::optional<std::string> guid;               // nullopt: the description's guid
  };
  // fmi2Instantiate of the FMU; fails when it returns null (the log so far in the error).
  static quarbel::Result<std::unique_ptr<Instance>> create(const Fmu& fmu, fmi2Type type,
                                                           const Options& options);
  static quarbel::Result<std::unique_ptr<Instance>> create(const Fmu& fmu, fmi2Type type) {
    return create(fmu, type, Options{});
  }
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  struct Message {
    fmi2Status status;
    std::string instance_name;
    std::string category;
    std::string message;
  };

  fmi2Component handle() const { return handle_; }
  const Functions& f() const { return functions_; }
  const Fmu& fmu() const { return fmu_; }
  fmi2Type type() const { return type_; }
  std::vector<Message>& log() { return log_; }
  // Frees the instance now (the object then holds none).
  void free();

  quarbel::Result<std::vector<double>> get_real(const std::vector<std::uint32_t>& vrs);
  fmi2Status set_real(const std::vector<std::uint32_t>& vrs, const std::vector<double>& values);

  // The callbacks handed to fmi2Instantiate, whose componentEnvironment is the instance.
  static void on_log(fmi2ComponentEnvironment env, fmi2String instance_name, fmi2Status status,
                     fmi2String category, fmi2String message, ...);

 private:
  Instance(const Fmu& fmu, fmi2Type type);
  const Fmu& fmu_;
  fmi2Type type_;
  Functions functions_;
  fmi2CallbackFunctions callbacks_;
  fmi2Component handle_ = nullptr;
  std::vector<Message> log_;
};

// The file URI of a local path ("file://" and the path with every byte outside the unreserved
// characters and '/' percent-escaped).
std::string file_uri(const std::string& path);

// Model exchange of an FMI 2 instance by the loop of the FMI 3 host: SetupExperiment and
// Initialization Mode, fmi2NewDiscreteStates as the event iteration, the number of states from
// the description's derivatives and that of event indicators from its numberOfEventIndicators.
quarbel::Result<MeRun> model_exchange(Instance& instance, const MeOptions& options);

// One fmi2DoStep and what the status queries answered after it.
struct Step {
  double from, size;
  fmi2Status status;
  fmi2Status do_step_status;   // fmi2GetStatus(fmi2DoStepStatus)
  double last_successful_time;  // fmi2GetRealStatus(fmi2LastSuccessfulTime)
  bool terminated;              // fmi2GetBooleanStatus(fmi2Terminated)
  std::vector<double> values;   // options.outputs after the step
};

// Steps a co-simulation instance from options.start to options.stop on the grid start + k *
// step (with initialization first when options.initialize); ends after a step that does not
// return OK or Warning (recorded as the last step).
quarbel::Result<std::vector<Step>> co_simulation(Instance& instance, const CsOptions& options);

}  // namespace quarbel_testkit::fmi_host::fmi2
