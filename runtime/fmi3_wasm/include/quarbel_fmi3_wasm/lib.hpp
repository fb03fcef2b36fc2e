// Logging of the FMU layer and the mapping of its errors to FMI statuses.
//
// In an FMU, messages for the host go to the host's logger under an FMI log category and a
// status; every other log line of the runtime goes to standard output. This module holds the
// calling thread's category mask and instance name (`LOGGER`, reached through `logger()`), the
// process-wide hook to the host (`LOG_HOOK`, installed by the FMU export layer), the functions
// through which the FMU layer reports, the reporters that the simulation driver calls, and the
// saving and restoring of an instance's log settings on every entry.
//
// Every sending function drops the trailing line feeds of its text (any number, nothing else)
// and sends nothing while LOG_HOOK is unset; a text or category holding a zero byte is not
// sent. A mask test passes when the bit of the named category or of "logAll" is set in the
// calling thread's LOGGER mask.
//
// Threads: LOGGER is per thread and set on instantiation and on every entry into an instance,
// like the thread's log-stream mask, so instances used at the same time on different threads
// keep their own names and masks. A worker thread that runs work for an instance takes the
// logger of the thread that hands it the work for that time (`ScopedLogger`). LOG_HOOK and the
// routes that `init_logging` installs are process-wide and receive the same functions in every
// instance; they are written once per process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"

namespace quarbel_fmi3_wasm {

namespace fmi_types {
// The FMI status values (both standards number them alike).
enum Status : std::uint8_t { OK = 0, Warning = 1, Discard = 2, Error = 3, Fatal = 4 };
}  // namespace fmi_types

// The FMI log categories; bit i of a category mask is category i.
inline constexpr std::array<std::string_view, 11> LOG_CATEGORIES = {
    "logEvents",          "logSingularLinearSystems", "logNonlinearSystems",
    "logDynamicStateSelection", "logStatusWarning", "logStatusDiscard",
    "logStatusError",     "logStatusFatal",           "logStatusPending",
    "logAll",             "logFmi3Call"};

enum LogCategory : std::uint32_t {
  CAT_EVENTS = 0,
  CAT_SINGULAR_LINEAR_SYSTEMS = 1,
  CAT_NONLINEAR_SYSTEMS = 2,
  CAT_DYNAMIC_STATE_SELECTION = 3,
  CAT_STATUS_WARNING = 4,
  CAT_STATUS_DISCARD = 5,
  CAT_STATUS_ERROR = 6,
  CAT_STATUS_FATAL = 7,
  CAT_STATUS_PENDING = 8,
  CAT_ALL = 9,
  CAT_FMI3_CALL = 10,
};

// The instance name and category mask that the calling thread's messages carry.
struct Logger {
  std::string name;       // the instance name
  std::uint32_t mask = 0; // bit i: category i is sent
};

// The calling thread's logger (LOGGER); empty name and mask 0 on a new thread.
Logger& logger() noexcept;

// Receives every message for the host: FMI status, category name and text, both borrowed for
// the call.
using LogHook = void (*)(std::uint8_t status, std::string_view category,
                         std::string_view message);

// Process-wide; unset at start (nothing reaches the host).
extern std::atomic<LogHook> LOG_HOOK;

// While it lives, the calling thread carries a copy of another thread's logger; the thread's
// own logger comes back at its end. Used by threads that run work for an instance they never
// entered.
class ScopedLogger {
 public:
  explicit ScopedLogger(const Logger& borrowed);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger own_;
};

// An instance's log settings, taken when it leaves and put back when it is entered.
struct SavedLogging {
  std::string name;            // LOGGER's name
  std::uint64_t streams = 0;   // the thread's log-stream mask
  std::uint32_t categories = 0;  // LOGGER's mask
};

// The log set-up of an instantiation: LOGGER := (name, all categories when `logging_on`, else
// none); the calling thread's log-stream mask := LOG_STDOUT and LOG_ASSERT (through
// qbxlog::set_mask). Once per process it routes the runtime's log sink to `log_sink`, DASKR's
// messages into the log, and the driver's external-error and held-assertion reporters to
// `log_status_error` and its terminate reporter to `terminate_fmi`.
void init_logging(std::string name, bool logging_on);

// The calling thread's log settings.
SavedLogging save_logging();

// Puts saved settings back, writing only what differs: the name is replaced only when it
// differs, and the log-stream mask is installed (raising qbxlog::GENERATION) only when it
// differs, so that entering the same instance again disturbs nothing.
void restore_logging(const SavedLogging& saved);

// The runtime's log sink: writes the text as it is to standard output, whole and flushed under
// the output lock; write errors are ignored. Stream and type are not used.
void log_sink(std::uint8_t stream, std::uint8_t type, std::string_view text);

namespace stdio {
// Writes the text to standard output as `log_sink` does.
void print(std::string_view text);
}  // namespace stdio

// Sends (status, category name, text) without a mask test. A category index of 11 or more is a
// programming error and ends the process when a hook is installed.
void log_raw(std::uint8_t status, std::uint32_t category, std::string_view text);

// Under "logStatusError" with status Error.
void log_status_error(std::string_view text);
// The driver's external-error reporter: the same as log_status_error.
void report_ext_error(std::string_view text);
// Under "logStatusWarning" with status Warning.
void log_status_warning(std::string_view text);

// A solver assertion with status OK: a nonlinear-solver one under "logNonlinearSystems", an
// integrator one under "logAll" (sent only when "logAll" is set).
void log_solver_assert(bool nonlinear, std::string_view text);

// The driver's terminate reporter: "{file}:{line}: terminate(): {message}" under "logEvents"
// with status OK.
void terminate_fmi(const quarbel_sim_meta::driver::TerminateRecord& report);

// An operation's error text as an FMI status: always Error. The text is sent under
// "logStatusError", except the whole texts "initialization failed", "integrator failed" and
// "assertion failed", whose causes were reported already.
fmi_types::Status err_status(std::string_view text);

// An unknown or wrong value reference: err_status of "{function}: value reference {vr} is not
// {expected} of this FMU" (for example expected = "a Float64 variable").
fmi_types::Status bad_vr(std::string_view function, std::uint32_t vr, std::string_view expected);

// The driver's event update (quarbel_sim_meta::driver::event_update_dae) with these arguments.
// With a DAE-mode description the state derivatives and algebraic variables of the DAE-mode
// model are solved for (quarbel_sim_meta::driver::dae_solve_explicit) after every successful
// model evaluation of the update; without one there is no after-update step.
quarbel::Result<quarbel_sim_meta::driver::EventResult> event_update_ode(
    quarbel_sim_meta::driver::SimEngine& engine, std::uint32_t base,
    const quarbel_sim_meta::Layout& layout, quarbel_sim_meta::driver::Samples* samples, double t,
    const quarbel_sim_meta::DaeInfo* dae);

}  // namespace quarbel_fmi3_wasm
