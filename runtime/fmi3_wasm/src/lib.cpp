/*
 * Carries log messages to the host's hook, writes the runtime's text output to stdout, and runs
 * the event update with or without an explicit DAE solve after it. Most messages are first tested
 * against the category mask of the calling thread's Logger and then go through `send`, which
 * tidies the text and calls the hook. The Logger is per thread, while the hook and the installed
 * callbacks are shared by all threads. init_logging installs those callbacks, so it has to run
 * before solver or driver messages can arrive here.
 */
#include "quarbel_fmi3_wasm/lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_fmi3_wasm {

namespace {
thread_local Logger LOGGER;
}  // namespace

Logger& logger() noexcept { return LOGGER; }
std::atomic<LogHook> LOG_HOOK{nullptr};

namespace {

// Needs a category below 32, since a wider shift of a 32-bit value is undefined.
constexpr std::uint32_t bit(std::uint32_t category) { return std::uint32_t{1} << category; }

std::string_view without_trailing_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

void send(std::uint8_t status, std::string_view category, std::string_view text) {
  // One load into a local serves both the test and the call, so a hook reset by another thread in
  // between cannot lead to a call through null.
  const LogHook hook = LOG_HOOK.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  text = without_trailing_line_feeds(text);
  // A zero byte left inside the text or the category drops the whole message; nothing is cut
  // short.
  if (text.find('\0') != std::string_view::npos) return;
  if (category.find('\0') != std::string_view::npos) return;
  hook(status, category, text);
}

bool passes(std::uint32_t category) {
  // The CAT_ALL bit opens all categories, whatever their own bits say.
  return (LOGGER.mask & (bit(category) | bit(CAT_ALL))) != 0;
}

void send_if(std::uint32_t category, std::uint8_t status, std::string_view text) {
  if (passes(category)) send(status, LOG_CATEGORIES[category], text);
}

void write_stdout(std::string_view text) {
  // The stream lock keeps the write and its flush together, so that lines of two threads never
  // mix.
  flockfile(stdout);
  if (!text.empty()) fwrite_unlocked(text.data(), 1, text.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

void install_routes() {
  quarbel_solvers::set_log_sink(&log_sink);  // also routes DASKR's messages into the log
  namespace driver = quarbel_sim_meta::driver;
  driver::set_ext_error_reporter(&log_status_error);
  driver::set_held_assert_reporter(&log_status_error);
  driver::set_terminate_reporter(&terminate_fmi);
}

}  // namespace

// Moves the thread's logger into own_ and puts a copy of the borrowed one in its place. Scopes
// must therefore end on the thread that opened them and in reverse order, or the wrong logger
// comes back.
ScopedLogger::ScopedLogger(const Logger& borrowed) : own_(std::exchange(LOGGER, borrowed)) {}

ScopedLogger::~ScopedLogger() { LOGGER = std::move(own_); }

void init_logging(std::string name, bool logging_on) {
  LOGGER.name = std::move(name);
  LOGGER.mask = logging_on ? ~std::uint32_t{0} : 0;
  // The routes are set once per process; name and masks are set again on every call.
  static std::once_flag routes;
  std::call_once(routes, install_routes);
  quarbel_solvers::qbxlog::set_mask((std::uint64_t{1} << quarbel_solvers::LOG_STDOUT) |
                                    (std::uint64_t{1} << quarbel_solvers::LOG_ASSERT));
}

SavedLogging save_logging() {
  return SavedLogging{LOGGER.name, quarbel_solvers::qbxlog::mask(), LOGGER.mask};
}

void restore_logging(const SavedLogging& saved) {
  // Comparing first spares the string assignment when the name is unchanged.
  if (LOGGER.name != saved.name) LOGGER.name = saved.name;
  LOGGER.mask = saved.categories;
  if (quarbel_solvers::qbxlog::mask() != saved.streams) {
    quarbel_solvers::qbxlog::set_mask(saved.streams);
  }
}

void log_sink(std::uint8_t, std::uint8_t, std::string_view text) { write_stdout(text); }

namespace stdio {
void print(std::string_view text) { write_stdout(text); }
}  // namespace stdio

// Does not ask the category mask, unlike send_if. With a hook set, an index past LOG_CATEGORIES
// ends the process.
void log_raw(std::uint8_t status, std::uint32_t category, std::string_view text) {
  if (LOG_HOOK.load(std::memory_order_acquire) == nullptr) return;
  if (category >= LOG_CATEGORIES.size()) {
    std::fprintf(stderr, "log_raw: category index %u out of range\n", category);
    std::abort();
  }
  send(status, LOG_CATEGORIES[category], text);
}

void log_status_error(std::string_view text) {
  send_if(CAT_STATUS_ERROR, fmi_types::Error, text);
}

void report_ext_error(std::string_view text) { log_status_error(text); }

void log_status_warning(std::string_view text) {
  send_if(CAT_STATUS_WARNING, fmi_types::Warning, text);
}

void log_solver_assert(bool nonlinear, std::string_view text) {
  if (nonlinear) {
    send_if(CAT_NONLINEAR_SYSTEMS, fmi_types::OK, text);
  } else if ((LOGGER.mask & bit(CAT_ALL)) != 0) {
    send(fmi_types::OK, LOG_CATEGORIES[CAT_ALL], text);
  }
}

void terminate_fmi(const quarbel_sim_meta::driver::TerminateRecord& report) {
  if (!passes(CAT_EVENTS)) return;
  send(fmi_types::OK, LOG_CATEGORIES[CAT_EVENTS],
       fmt::format("{}:{}: terminate(): {}", report.file, report.start_line, report.message));
}

fmi_types::Status err_status(std::string_view text) {
  // The comparison is exact: these three texts yield the Error status without a message, while a
  // longer text that contains one of them is still logged.
  if (text != "initialization failed" && text != "integrator failed" &&
      text != "assertion failed") {
    log_status_error(text);
  }
  return fmi_types::Error;
}

fmi_types::Status bad_vr(std::string_view function, std::uint32_t vr,
                         std::string_view expected) {
  return err_status(
      fmt::format("{}: value reference {} is not {} of this FMU", function, vr, expected));
}

namespace {

// The explicit DAE solve as the event update's after-update step.
class SolveDerivatives final : public quarbel_sim_meta::driver::AfterUpdate {
 public:
  // Keeps references to layout and dae, so both must outlive the object.
  SolveDerivatives(std::uint32_t base, const quarbel_sim_meta::Layout& layout,
                   const quarbel_sim_meta::DaeInfo& dae)
      : base_(base), layout_(layout), dae_(dae) {}
  quarbel::Status run(quarbel_sim_meta::driver::SimEngine& engine) override {
    return quarbel_sim_meta::driver::dae_solve_explicit(engine, base_, layout_, dae_);
  }

 private:
  std::uint32_t base_;
  const quarbel_sim_meta::Layout& layout_;
  const quarbel_sim_meta::DaeInfo& dae_;
};

}  // namespace

quarbel::Result<quarbel_sim_meta::driver::EventResult> event_update_ode(
    quarbel_sim_meta::driver::SimEngine& engine, std::uint32_t base,
    const quarbel_sim_meta::Layout& layout, quarbel_sim_meta::driver::Samples* samples, double t,
    const quarbel_sim_meta::DaeInfo* dae) {
  if (dae == nullptr) {
    return quarbel_sim_meta::driver::event_update_dae(engine, base, layout, samples, t, nullptr);
  }
  // Lives on the stack and is handed over by address, so it is valid only until this call returns.
  SolveDerivatives after(base, layout, *dae);
  return quarbel_sim_meta::driver::event_update_dae(engine, base, layout, samples, t, &after);
}

}  // namespace quarbel_fmi3_wasm
