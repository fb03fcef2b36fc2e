// The FMU instance as the C entry points see it: the host's logger, the pointer through which the
// runtime's messages reach it, the assertion report, the FMU's resource files and the
// installation of the process-wide log routes.
//
// Threads: the logger that messages reach (`current()`) is per thread. A thread holds an
// instance's logger only while a call of that instance runs on it, so a message raised on one
// thread never reaches the host of an instance that runs on another, and a message raised outside
// every call reaches no host. The routes, hooks and assertion pointers that every instance sets
// to the same value are installed once per process (`install_routes`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_types.h"
#include "quarbel/result.hpp"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_simulation_runtime/model_data.hpp"

namespace quarbel_simulation_runtime::fmi_native {

// The FMI 2 logger: component environment, instance name, status, category, printf format and
// its arguments.
using Fmi2CallbackLogger = void (*)(void* component_environment, const char* instance_name,
                                    int status, const char* category, const char* message, ...);

// The host's log callback of one instance, in its FMI 2 form (with the instance name) or its
// FMI 3 form. A null callback sends nothing.
class Logger {
 public:
  static Logger fmi2(std::string instance_name, Fmi2CallbackLogger callback,
                     void* component_environment);
  static Logger fmi3(fmi3LogMessageCallback log_message, void* instance_environment);

  // Whether the logger is in the FMI 3 form.
  bool is_fmi3() const { return !fmi2_; }

  // Sends one message: FMI 2 as (environment, instance name, status, category, "%s", message),
  // FMI 3 as (environment, status, category, message). A category or message holding a zero
  // byte is not sent.
  void log(int32_t status, std::string_view category, std::string_view message) const;

 private:
  Logger() = default;
  bool fmi2_ = false;
  std::string instance_name_;
  Fmi2CallbackLogger callback_ = nullptr;
  fmi3LogMessageCallback log_message_ = nullptr;
  void* environment_ = nullptr;
};

// How an instance was created: kind 0 or 1 co-simulation (FMI 3's eventModeUsed), 2 model
// exchange, 4 scheduled execution; early_return is FMI 3's earlyReturnAllowed (co-simulation
// only).
struct InterfaceKind {
  std::uint8_t kind = 0;
  std::uint8_t early_return = 0;
};

// The event policy of a co-simulation instance: 0 without event mode, 1 + earlyReturnAllowed
// with it.
std::uint8_t event_policy(InterfaceKind interface);

// The logger that the calling thread's messages reach (null: none); set_current replaces it and
// returns the one it replaced. The logger must outlive its time as current.
const Logger* current() noexcept;
const Logger* set_current(const Logger* logger) noexcept;

// The hook installed in quarbel_fmi3_wasm::LOG_HOOK: sends the message to current(), nothing
// when the thread has none.
void log_hook(std::uint8_t status, std::string_view category, std::string_view message);

// The assertion report installed in support::FMU_ASSERT_REPORT. Kind 0: an assertion while the
// integrator runs, 1 while a nonlinear system is solved, 2 any other, 3 an assertion warning;
// given: the generated code passed its thread record. Kind 2 without a thread record is written
// to standard error as "[file:line:column-line:column:readonly|writable]Modelica Assert: text!";
// every other assertion goes to the host as "file:line: text" (the text alone for line 0):
// kinds 0 and 1 as solver assertions, 2 under "logStatusError", 3 under "logStatusWarning".
void report_assert(int32_t kind, const FILE_INFO* position, const char* text,
                   std::size_t length, int32_t given);

// Installs, once per process, what every instance sets to the same value: LOG_HOOK, the
// assertion report, the classic message function into the log with the held-assertion hook
// before it, the classic assertion and terminate pointers and the driver's assertion hold. The
// log sink, DASKR's hook and the driver's reporters follow from quarbel_fmi3_wasm::init_logging.
void install_routes();

// The classic stream switches that generated code reads by name, from a log-stream mask (atomic
// stores; the runtime itself reads the calling thread's mask).
void mirror_stream_switches(std::uint64_t streams);

// The file name of the shared object holding this function, as the dynamic loader reports it;
// none when it does not know it or the name is not valid UTF-8.
std::optional<std::string> library_path();

// The resources directory of an FMU whose runtime library lies at `library`: three directory
// levels up, then "resources"; none when the path has fewer levels.
std::optional<std::string> resources_of_library(std::string_view library);

// The resources directory found from this runtime's own library (none when it cannot be found).
std::optional<std::string> default_resources();

// "{resources}/{prefix}{suffix}", an absent directory or prefix left empty.
std::string resource_file(const char* resources, const char* prefix, std::string_view suffix);

// The solver that a flags file's text names: the text between the two double quotes that follow
// the first ':' after the first "s" in quotes; "cvode" when any of them is missing.
std::string solver_name(std::string_view text);

// The solver that the flags file at path names; "cvode" when it cannot be read.
std::string solver_name_from_file(const std::string& path);

// Applies the FMI SetDebugLogging request to the calling thread's logger and log-stream mask and
// returns the settings that result. Category names set the category mask (replacing it: only the
// named ones with logging_on, none without); an empty list sets every category or none; a list
// that names streams and no category keeps the mask. Stream names switch their streams on
// (logging_on) or off, except LOG_STDOUT, LOG_ASSERT and LOG_SUCCESS. Any other name is warned
// about once ("logging category '{}' is not supported by model") under "logStatusError", after
// the masks were set; with `unsupported` given, those names are put there instead and
// warn_unsupported sends the warnings.
quarbel_fmi3_wasm::SavedLogging apply_debug_logging(
    bool logging_on, std::span<const std::string> names,
    std::vector<std::string>* unsupported = nullptr);
void warn_unsupported(std::span<const std::string> names);

// ---- Set-up and release of the C records (fmi_setup.cpp, which calls the generated set-up
// functions of generated_fmu.h).

// A set-up instance: its core over the native engine and the records, owned by the caller (the
// core is dropped before the records are released).
struct Built {
  std::unique_ptr<fmi::Core> instance;
  SIM_DATA* sim_data = nullptr;
  THREAD_DATA* thread_data = nullptr;
};

// Creates the records that generated code works on and sets the model up from the resources
// directory (none: the init file cannot be found): the generated set-up, the GUID check against
// the token (none: no check), both readings of the init file with the static system data and the
// model counts, the experiment, the variable records with their start values, the data
// structures and the algebraic systems; then the engine and metadata, the lengths of the FMI 3
// array variables (is_fmi3), the parameter-dependency file and the instance core. A
// co-simulation instance (kind 0 or 1) takes its solver from the flags file and its event policy
// from the interface. Generated code runs inside a protected call; a jump out of it, an error
// left pending or an instance core that could not be created gives "the model could not be set
// up.", the other failures their own texts ("Wrong GUID {token}. Expected {guid}.", the
// init-file readers' texts, the assembly's texts, "Cannot read {file}."). The calling thread's
// kvt_thread_data_key value becomes the new thread record; a failed set-up releases everything
// it allocated and puts the previous value back. Set-ups and releases of all instances of the
// process are serialised.
quarbel::Result<Built> build(const char* resources, InterfaceKind interface,
                             std::optional<std::string_view> token, bool is_fmi3);

// Gives each FMI 3 array variable of the table (value references and lengths, in pairs) its
// length, on the first entry of the value-reference list with its value reference; value
// references not in the list are skipped.
void set_array_lengths(std::vector<quarbel_sim_meta::FmiVr>& list,
                       std::span<const std::uint32_t> vrs,
                       std::span<const std::uint32_t> lengths);

// Ends an instance core: the model's external-object destructors unless they have run, then
// the co-simulation driver, then the rest. Before the records it works on are released.
void drop_core(std::unique_ptr<fmi::Core> core);

// Frees both records and everything hanging off them (the records of a failed or partial set-up
// too).
void release(SIM_DATA* sim_data, THREAD_DATA* thread_data);

// The model counts of MODEL_DATA from the description's model attributes (the real variables
// counting states, derivatives and algebraic reals; the four parameter counts also as the
// parameters' scalar counts).
void read_model_counts(const model_data::InitXml& xml, MODEL_DATA* model);

// ---- The native handle.

// Ends the process (status 1): a guarded value was found held.
[[noreturn]] void guarded_value_held();

// A value that only one operation at a time may hold; finding it held is a programming error that
// ends the process.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    Hold hold(taken_);
    return f(value_);
  }

 private:
  struct Hold {
    explicit Hold(bool& taken) : taken_(taken) {
      if (taken_) guarded_value_held();
      taken_ = true;
    }
    ~Hold() { taken_ = false; }
    bool& taken_;
  };
  T value_{};
  bool taken_ = false;
};

// One FMU instance as the C entry points see it. Every call of the host enters it on the calling
// thread and leaves it once (entries may nest on one thread). The outermost entry swaps the
// instance's driver state in and keeps in the handle what the thread had: its current logger, its
// category logger, its log-stream mask and its thread record; the last leave gives the thread all
// of it back. So a thread holds an instance's logger only while a call of that instance runs on
// it, and a call of another instance made from inside a call (a host callback calling in) gives
// the outer instance its own logger, masks and thread record back when it returns.
class Native {
 public:
  // Creates an instance: the host's logger is current during the set-up (its messages reach the
  // host), the log routes are installed, the category mask is all ones with logging_on and none
  // otherwise, and the stream mask LOG_STDOUT and LOG_ASSERT; the resources directory is the one
  // given, else the one beside the runtime's library. A failed set-up is sent to the host as
  // "{function_name}: {error}" under "logStatusError" with status Error, whatever the category
  // mask, and gives null. At its end the thread has what it had before the call.
  static std::unique_ptr<Native> instantiate(std::string_view instance_name,
                                             std::optional<std::string_view> token,
                                             std::optional<std::string> resources,
                                             InterfaceKind interface, bool logging_on,
                                             Logger logger, std::string_view function_name);

  // Makes the instance current on the calling thread (see above); every entry, nested ones too,
  // sets the current logger, the instance's log settings and the thread record.
  void enter();
  // Undoes one enter; the last gives the thread back what it had before the outermost entry.
  void leave();

  // The scope of one entry.
  class Entered {
   public:
    explicit Entered(Native& native) : native_(native) { native_.enter(); }
    ~Entered() { native_.leave(); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Native& operator*() const { return native_; }
    Native* operator->() const { return &native_; }

   private:
    Native& native_;
  };

  // SetDebugLogging inside an entry (apply_debug_logging); the result becomes the instance's
  // log settings.
  void set_debug_logging(bool logging_on, std::span<const std::string> categories);

  // Rebuilds the instance inside an entry from its resources, without the GUID check: 0 with the
  // old core dropped (drop_core) and its records released, or 3 after sending
  // "{function_name}: {error}" to the host (the instance is left as it was).
  int32_t reset(std::string_view function_name);

  // Ends the instance: entered one last time, its core dropped (drop_core), its records
  // released, the thread given back what it had.
  static void free(std::unique_ptr<Native> native);

  fmi::Core* instance() const { return instance_.get(); }
  SIM_DATA* sim_data() const { return sim_data_; }
  THREAD_DATA* thread_data() const { return thread_data_; }
  const Logger& logger() const { return logger_; }
  std::uint32_t depth() const { return depth_; }
  InterfaceKind interface() const { return interface_; }
  const std::optional<std::string>& resources() const { return resources_; }
  quarbel_fmi3_wasm::SavedLogging log_settings() {
    return log_settings_.with([](const auto& s) { return s; });
  }

  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

 private:
  Native(Logger logger, InterfaceKind interface);

  // What the thread had before the outermost entry; between calls `logger` holds this
  // instance's category logger.
  struct Outer {
    const Logger* current = nullptr;
    quarbel_fmi3_wasm::Logger logger;
    std::uint64_t streams = 0;
    void* thread_record = nullptr;
  };
  // Keeps the thread's context in outer_ and puts this instance's in its place (gives the
  // thread's category logger, now this instance's); give_back undoes it.
  quarbel_fmi3_wasm::Logger& take_over();
  void give_back();

  std::unique_ptr<fmi::Core> instance_;
  SIM_DATA* sim_data_ = nullptr;
  THREAD_DATA* thread_data_ = nullptr;
  Logger logger_;
  Guarded<quarbel_fmi3_wasm::SavedLogging> log_settings_;
  Guarded<quarbel_sim_meta::driver::ThreadState> thread_state_;
  std::optional<std::string> resources_;
  std::uint32_t depth_ = 0;
  InterfaceKind interface_;
  Outer outer_;
};

}  // namespace quarbel_simulation_runtime::fmi_native
