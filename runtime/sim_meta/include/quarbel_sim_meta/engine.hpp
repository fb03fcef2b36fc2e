// The engine interface: the only way the simulation driver reaches a model.
//
// The driver never touches a compiled model directly. It calls named model functions and reads
// and writes the instance's model memory (layout.hpp) through a SimEngine. The FMU layer owns
// the engine; every driver operation receives it by reference and calls it only from the thread
// that runs the current FMU call.
//
// Errors: every fallible operation returns a quarbel::Status or quarbel::Result carrying the
// engine's message text. Two texts have fixed meanings that callers compare exactly:
// ASSERTION_FAILED (the model stopped by an assertion, runtime error or terminate() inside a
// model call; it starts the step retry) and NO_ENTRY_POINT (a named model function is absent;
// the `_if_present` operations take it as success).
//
// `base` below is the instance's time address: the model-memory address of the time variable,
// to which Layout offsets are added.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/lattix/task_system.hpp"
#include "quarbel_solvers/sysstat.hpp"

namespace quarbel_sim_meta {


namespace driver {

// "assertion failed" (16 bytes).
inline constexpr std::string_view ASSERTION_FAILED = "assertion failed";
// "the C model has no such entry point" (35 bytes).
inline constexpr std::string_view NO_ENTRY_POINT = "the C model has no such entry point";

// A read-only view of the engine's page map, valid until the engine is changed structurally.
// Model memory is divided into 4-byte units; unit i covers the addresses 4i to 4i + 3.
struct PageMap {
  // The page number of every unit, unit_count entries.
  const std::uint16_t* unit_pages = nullptr;
  std::uint64_t unit_count = 0;
  // Per page number: the base of the page, biased so that base + address is the host location
  // of that address; null when the page is not directly addressable.
  std::byte* const* page_bases = nullptr;
};

// An assertion raised inside the model and not yet reported: ten words, three of them runtime
// string handles (memory.hpp).
struct RawAssert {
  std::int32_t message = 0;  // handle
  std::int32_t file = 0;     // handle
  std::int32_t start_line = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line = 0;
  std::int32_t end_column = 0;
  std::int32_t read_only = 0;
  std::int32_t condition = 0;  // handle
  std::int32_t during_init = 0;
  std::int32_t equation = 0;   // 0 or less: none
};

// A queued model warning or assertion: eleven words per record in take_pending_warnings.
inline constexpr std::size_t RAW_WARNING_WORDS = 11;
struct RawWarning {
  std::int32_t kind = 0;  // 1: an error-level assertion; anything else a warning
  std::int32_t condition = 0;  // handle
  std::int32_t message = 0;    // handle
  std::int32_t file = 0;       // handle
  std::int32_t start_line = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line = 0;
  std::int32_t end_column = 0;
  std::int32_t read_only = 0;
  std::int32_t during_init = 0;
  std::int32_t equation = 0;
};

// Text and location of the terminate() or assertion that stopped the model.
struct TerminateRecord {
  std::string message;
  std::string file;
  std::int32_t start_line = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line = 0;
  std::int32_t end_column = 0;
  bool read_only = false;
};

// A queued reinit() request: the Layout offset of a real variable and its new value.
struct Reinit {
  std::uint32_t offset = 0;
  double value = 0.0;
};

// The runtime's 32 function-call counters.
using RtStats = std::array<std::uint64_t, 32>;

// The engine interface, 53 operations in slot order after the destructor. Operations marked
// "(driver: unused)" belong to the interface but the driver does not call them.
class SimEngine {
 public:
  virtual ~SimEngine() = default;

  // 1. The spatialDistribution history store: code 3 saves the operator states (true when there
  // are operators); code 4 restores the saved copy and clears every pending-event mark; code 2
  // tells whether a mark is set and clears all marks; any other code tells whether a mark is
  // set. A model without the operator answers false.
  virtual bool spatial_history(std::int32_t code) = 0;
  // 2. Copies destination.size() bytes out of model memory; a span outside it is an error and
  // leaves the destination unwritten.
  virtual quarbel::Status read_bytes(std::uint32_t address, std::span<std::byte> destination) = 0;
  // 3. Copies the bytes into model memory; a span outside it is an error.
  virtual quarbel::Status write_bytes(std::uint32_t address,
                                      std::span<const std::byte> source) = 0;
  // 4. The page map; none when no memory is directly addressable.
  virtual std::optional<PageMap> direct_map() = 0;
  // 5. Copies between two model-memory spans; overlapping spans behave as a move.
  virtual quarbel::Status copy_bytes(std::uint32_t source, std::uint32_t destination,
                                     std::uint32_t length) = 0;
  // 6. Runs a named model function without profiling timers (driver: unused).
  virtual quarbel::Status call1_raw(std::string_view name) = 0;
  // 7. As call1_raw; a missing function counts as success.
  virtual quarbel::Status call1_if_present_raw(std::string_view name) = 0;
  // 8. A named function with one integer argument, without timers (driver: unused).
  virtual quarbel::Status call2_raw(std::string_view name, std::uint32_t base,
                                    std::int32_t argument) = 0;
  // 9. Hands the active log streams to the model (driver: unused).
  virtual void set_log_mask(std::uint64_t mask) = 0;
  // 10. Runs a named model function (functionODE, functionAlgebraics, ...) inside the
  // per-function profiling timers.
  virtual quarbel::Status call1(std::string_view name, std::uint32_t base) = 0;
  // 11. functionODE through the parallel evaluation (driver: unused).
  virtual quarbel::Status call_lattix_ode(std::uint32_t base) = 0;
  // 12. Whether the parallel evaluation may use worker threads (driver: unused).
  virtual bool lattix_can_parallel() = 0;
  // 13. Runs a plan on the engine's workers (driver: unused).
  virtual quarbel::Status lattix_parallel(const lattix::Plan& plan) = 0;
  // 14. Tag 0 functionODE; 1 functionAlgebraics, then the current values copied into the pre()
  // store; 2 functionZeroCrossingsEquations; 3 functionCheckAsserts. An absent function is
  // success.
  virtual quarbel::Status call_step(std::uint8_t tag, std::uint32_t base) = 0;
  // 15. Evaluates the zero-crossing functions into the zero-crossing value array at
  // `zc_address`; any other address is the error "zero-crossing values requested outside the
  // crossing regions".
  virtual quarbel::Status call_zc(std::uint32_t base, std::uint32_t zc_address) = 0;
  // 16. functionODE, functionAlgebraics, then the current values into the pre() store.
  virtual quarbel::Status call_continuous(std::uint32_t base) = 0;
  // 17. functionZeroCrossingsEquations, then the zero-crossing functions into the array.
  virtual quarbel::Status call_roots(std::uint32_t base, std::uint32_t zc_address) = 0;
  // 18. As call1; a missing function counts as success.
  virtual quarbel::Status call1_if_present(std::string_view name, std::uint32_t base) = 0;
  // 19. As call2_raw inside the profiling timers.
  virtual quarbel::Status call2(std::string_view name, std::uint32_t base,
                                std::int32_t argument) = 0;
  // 20. The tunable-parameter update with the byte mask of the tunable parameters (driver:
  // unused).
  virtual quarbel::Status update_tunable_parameters(std::uint32_t base,
                                                    const std::uint8_t* mask) = 0;
  // 21. The model-internal simulation loop; an error without one (driver: unused).
  virtual quarbel::Status call_simulate() = 0;
  // 22. Whether call_simulate is available (driver: unused).
  virtual bool has_simulate_entry() = 0;
  // 23. The assertion raised inside the model and not yet reported, taken out.
  virtual std::optional<RawAssert> take_pending_assert() = 0;
  // 24. Queued model warnings, RAW_WARNING_WORDS words per record, taken out.
  virtual std::vector<std::int32_t> take_pending_warnings() = 0;
  // 25. The value of a string variable or parameter; a bad slot is an error.
  virtual quarbel::Result<std::string> string_at(std::uint32_t slot) = 0;
  // 26. The index field of a sample-table entry; none when out of range.
  virtual std::optional<std::uint32_t> sample_index(std::uint32_t entry) = 0;
  // 27. true: re-initialises the static data of all linear systems; false: calls each
  // nonlinear system's initial-guess and static-data hook.
  virtual void update_static_system_data(bool linear) = 0;
  // 28. Stores an imported start value (kind 0 to 5: real, integer, boolean variables, then
  // the same for parameters) into a variable's start attribute.
  virtual void set_imported_start(std::uint8_t kind, std::uint32_t index, double value) = 0;
  // 29. Copies the string variables into their pre() store.
  virtual void store_pre_strings() = 0;
  // 30. Copies all current values into the pre() store.
  virtual bool seed_pre_values() = 0;
  // 31. Queued reinit() requests, taken out.
  virtual std::vector<Reinit> take_pending_reinits() = 0;
  // 32. Counter of linear solves (driver: unused).
  virtual std::uint64_t lin_solves() = 0;
  // 33. A snapshot of the runtime's function-call counters.
  virtual RtStats rt_stats() = 0;
  // 34. (driver: unused)
  virtual bool is_native_engine() = 0;
  // 35. The terminate record, when the engine keeps one (else the driver reads model memory).
  virtual std::optional<TerminateRecord> terminate_info() = 0;
  // 36. true: after bound parameters are updated the engine has already tested nominals and
  // logged start values.
  virtual bool logs_bound_updates() = 0;
  // 37. Text of one of the model's frame callbacks, empty when none (driver: unused).
  virtual std::string lin_frame(std::uint32_t callback) = 0;
  // 38. Per-system statistics (driver: unused).
  virtual std::vector<quarbel_solvers::sysstat::SysStat> sys_stats() = 0;
  // 39. Address of the evaluation-context word.
  virtual std::uint32_t context_addr() = 0;
  // 40. Clears the per-equation profiling row (12 bytes per entry) and returns its address.
  virtual std::uint32_t prof_row() = 0;
  // 41. Clears the profiling totals (40 bytes per entry) and returns their address (driver:
  // unused).
  virtual std::uint32_t prof_dump() = 0;
  // 42. Resets the profiling counters.
  virtual void prof_clear() = 0;
  // 43. Prepares profiling (driver: unused).
  virtual void prof_init() = 0;
  // 44. Address of the error-stage pair (stage word, then hit word): context_addr() + 8.
  virtual std::uint32_t error_stage_addr() = 0;
  // 45. Builds the evaluation graph for selective ODE evaluation; with the flag also the ODE
  // Jacobian's graph, answering whether it exists (else true).
  virtual bool build_eval_dags(bool with_jacobian) = 0;
  // 46. Marks these states fast and computes the equations to evaluate for them.
  virtual void select_fast_states(std::span<const std::uint32_t> states) = 0;
  // 47. Switches between full and selective (fast states only) ODE evaluation.
  virtual void use_eval_selection(bool selective) = 0;
  // 48. The flag word that turns division-by-zero throws off (driver: unused).
  virtual std::optional<std::uint32_t> no_throw_div_zero_addr() = 0;
  // 49. Discards the stored solution history of every nonlinear system at that time.
  virtual void clean_nls_history(double time) = 0;
  // 50. The text of the last error the runtime suppressed.
  virtual std::optional<std::string> last_suppressed_error() = 0;
  // 51. Forgets it.
  virtual void clear_suppressed_error() = 0;
  // 52. Sets the runtime's final right-hand-side flag (driver: unused).
  virtual void set_rhs_final(bool on) = 0;
  // 53. Assigns a string variable; a bad slot is an error.
  virtual quarbel::Status set_string(std::uint32_t slot, std::string_view text) = 0;
};

}  // namespace driver
}  // namespace quarbel_sim_meta
