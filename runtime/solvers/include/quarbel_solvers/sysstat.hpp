// Statistics per algebraic system: how often each linear or nonlinear system was solved, how
// long the solves took and how much work the solver did.
//
// The solvers bracket each solve with begin and end; the statistics report and the engine's
// statistics query read the records. Collection is switched off (TABLE.enabled false) and the
// runtime never switches it on: every operation then returns at once and readers find the
// table empty.
//
// TABLE is process-wide and has no lock of its own: callers serialise its use (the algebraic
// solves hold the process-wide solver lock whenever collection is on), so that the begin/end
// pairs of one solve nest properly.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quarbel_solvers::sysstat {

// System kinds.
inline constexpr std::uint8_t kind_linear = 0;
inline constexpr std::uint8_t kind_nonlinear = 1;

// The statistics of one (system index, kind). A new record starts with all counters and times
// at 0; size and nonzeros are those of the first begin.
struct SysStat {
  std::uint64_t calls = 0;                 // completed timings (end calls)
  std::uint64_t iterations = 0;            // solver iterations, excluding nested timings
  std::uint64_t function_evaluations = 0;  // residual evaluations, excluding nested timings
  std::uint64_t jacobian_evaluations = 0;  // Jacobian evaluations, excluding nested timings
  double total_time = 0.0;                 // seconds, nested timings included
  double assembly_time = 0.0;              // seconds: matrix assembly or Jacobian evaluation
  std::int32_t index = 0;
  std::uint32_t size = 0;
  std::uint32_t nonzeros = 0;
  std::uint8_t kind = 0;  // kind_linear or kind_nonlinear
};

// One running timing.
struct Open {
  std::size_t slot = 0;      // position of the record in Table::records
  double start_ms = 0.0;     // clock::now_ms() when the timing began
  double assembly_ms = 0.0;  // assembly time of this timing, milliseconds
  // Counts reported by the timings nested inside this one: iterations, function evaluations,
  // Jacobian evaluations.
  std::array<std::uint64_t, 3> nested_counts{};
};

struct Table {
  // One record per (index, kind) in order of first appearance; never removed or moved, so a
  // slot stays valid for the life of the process.
  std::vector<SysStat> records;
  // Timings begun and not yet ended, innermost last.
  std::vector<Open> open;
  // (index, kind) -> slot.
  std::map<std::pair<std::int32_t, std::uint8_t>, std::size_t> slots;
  // Collection switch; false at start and never set by the runtime.
  std::atomic<bool> enabled{false};
};

// The process-wide table. Solvers may add to the innermost open timing's assembly_ms directly
// (or through add_assembly_ms) while enabled is true and a timing is open.
extern Table TABLE;

// Starts a timing of one solve of system (index, kind). The record of (index, kind) is created
// on first use with the given size and nonzeros; a record found again keeps its first ones.
void begin(std::int32_t index, std::uint8_t kind, std::uint32_t size, std::uint32_t nonzeros);

// Ends the innermost timing. COUNTS are those of the whole solve the timing covered, nested
// solves included (iterations, function evaluations, Jacobian evaluations); the record gains
// them minus what nested timings reported (wrapping unsigned arithmetic), and the enclosing
// timing, if any, remembers them as nested. Times are inclusive of nested solves. Without an
// open timing it does nothing.
void end(const std::array<std::uint64_t, 3>& counts);

// Called by the linear solvers once the matrix of the current solve is assembled: the first
// mark of a linear timing records the time since its begin as its assembly time. Does nothing
// for a nonlinear timing or without an open timing.
void mark_assembly_done();

// Adds MS milliseconds to the innermost open timing's assembly time (the nonlinear solver's
// Jacobian evaluations). Does nothing when collection is off or no timing is open.
void add_assembly_ms(double ms);

// A copy of the records in slot order (empty while collection has never been on).
std::vector<SysStat> records();

// The record of (kind, index), if there is one.
std::optional<SysStat> find(std::uint8_t kind, std::int32_t index);

// The density in percent the statistics report shows for a linear system:
// nonzeros * 100 / size^2, with size^2 taken as 1 when it is not above 1.
double density_percent(const SysStat& record);

// Test-only: empties the table and sets enabled to ON. The runtime never calls it.
void reset_for_testing(bool on);

}  // namespace quarbel_solvers::sysstat
