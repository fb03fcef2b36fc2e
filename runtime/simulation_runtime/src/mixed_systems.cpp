// The mixed systems' set-up, solve by flip-pattern search and report, and the dynamic state
// sets' set-up, Jacobian evaluation and selection request.
//
// Generated functions may leave by a non-local jump: the solve keeps its work in the system's
// search state and runs inside qbx_run_releasing_on_jump, so that the lock, depth and mute are
// given back on that way out; raises happen with nothing to destroy in the raising frame.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/mixed.hpp"
#include "quarbel_simulation_runtime/mixed_systems.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_simulation_runtime::mixed {

namespace {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_MIXED;
using quarbel_solvers::LOG_STDOUT;

constexpr char UNRECOGNIZED[] = "unrecognized mixed solver";

// A negative size counts as 0, so the buffers and loops made from it are empty instead of huge
// after the change to an unsigned type.
std::size_t order(const MIXED_SYSTEM_DATA& s) {
  return s.size > 0 ? static_cast<std::size_t>(s.size) : 0;
}

// Gives n zeroed pointers, and at least one so that a null result can only mean that memory ran
// out. The block comes from calloc and must be released with std::free.
void** pointer_words(std::size_t n) {
  void* block = std::calloc(std::max<std::size_t>(n, 1), sizeof(void*));
  if (block == nullptr) kvt_do_out_of_memory();
  return static_cast<void**>(block);
}

// Makes the work vectors of one system, each with n zeros. The owner releases the object with
// delete. A failed allocation goes to the runtime's own out-of-memory handler, so that
// std::bad_alloc does not pass through the C interface above.
Search* new_search(std::size_t n) {
  try {
    auto* search = new Search;
    search->before.assign(n, 0);
    search->after.assign(n, 0);
    search->mask.assign(n, 0);
    search->initial.assign(n, 0);
    return search;
  } catch (const std::bad_alloc&) {
    kvt_do_out_of_memory();
  }
  return nullptr;
}

// Carries one solve through the void pointer of the jump-catching runner. The hold lives here,
// outside the frames a jump would skip, so that leave_by_jump can still reach it.
struct Solve {
  SIM_DATA* data;
  THREAD_DATA* td;
  MIXED_SYSTEM_DATA* s;
  systems::SolveHold hold{};
  bool solved = false;
};

void leave_by_jump(void* argument) { static_cast<Solve*>(argument)->hold.give_back(); }

// A system may lack one of its passes; a null function is skipped.
void call_pass(void (*fn)(void*), SIM_DATA* data, THREAD_DATA* td) {
  if (fn != nullptr) qbw_protected_call_data(fn, data, td, 3);
}

// Copies as many booleans as the vector holds, not as many as the system's size says, so the
// pointer array must be filled for the vector's full length.
void store(const MIXED_SYSTEM_DATA& s, std::vector<int32_t>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = *s.booleanVarPtrs[i];
}

// The relations changed during the pass: they are taken over and the update runs once more.
bool relations_changed(SIM_DATA* data) {
  const int64_t count = data->model->numberOfRelations;
  SIM_STATE* st = data->state;
  if (count <= 0 || st->relationValues == nullptr || st->relationPreValues == nullptr) return false;
  const auto n = static_cast<std::size_t>(count);
  // Equal arrays mean the pass settled. Otherwise the current values become the previous ones, so
  // the next call compares against this state and reports a change just once.
  if (std::equal(st->relationValues, st->relationValues + n, st->relationPreValues)) return false;
  std::copy_n(st->relationValues, n, st->relationPreValues);
  return true;
}

// Tries the booleans as they stand, then with ever more of them flipped, until a solve and update
// pass leaves them unchanged. The flips are applied to the values found at the start, not to those
// of the last try. Its work sits in the system's search state, so a jump out of a pass loses no
// memory.
bool search(SIM_DATA* data, THREAD_DATA* td, MIXED_SYSTEM_DATA& s) {
  Search& state = *static_cast<Search*>(s.searchState);
  const std::size_t n = std::min(order(s), state.mask.size());
  std::fill(state.mask.begin(), state.mask.end(), uint8_t{0});
  for (std::size_t i = 0; i < n; ++i) state.initial[i] = *s.booleanVarPtrs[i];
  int64_t pass = 0;
  for (;;) {
    store(s, state.before);
    call_pass(s.solvePass, data, td);
    call_pass(s.updatePass, data, td);
    store(s, state.after);
    bool beyond = false;
    if (relations_changed(data)) {
      call_pass(s.updatePass, data, td);
      ++pass;
      beyond = pass > 200;
    }
    if (!beyond && s.passStatus == -1) return false;
    // The guess was consistent: the passes gave back the booleans they were started with. A system
    // without booleans ends here on its first pass, as two empty lists are equal.
    if (state.after == state.before) return true;
    // A full mask means the last flip pattern has been tried, so the search gives up. The warning
    // is held back in the initial phase, and iterateAgainFlag is raised in both cases.
    if (std::all_of(state.mask.begin(), state.mask.end(), [](uint8_t b) { return b == 1; })) {
      if (data->state->initialPhaseFlag == 0) {
        log::warning_fmt(LOG_STDOUT, false,
                         "Error solving mixed equation system with index {} at time {}",
                         s.equationIndex, quarbel_solvers::format_e(data->slots[0]->time));
      }
      data->state->iterateAgainFlag = 1;
      return false;
    }
    next_mask(state.mask);
    // Flips the start value where the mask is 1: start 1 with mask 1 gives 0, start 0 with mask 1
    // gives 1. Nonzero start values count as true, and the result is written as exactly 0 or 1.
    for (std::size_t i = 0; i < n; ++i) {
      *s.booleanVarPtrs[i] = (state.initial[i] != 0) != (state.mask[i] != 0) ? 1 : 0;
    }
    ++pass;
  }
}

// Gives search() the signature the runner expects and leaves the outcome in the Solve record, as
// the runner is handed no return value.
void run_search(void* argument) {
  Solve& solve = *static_cast<Solve*>(argument);
  solve.solved = search(solve.data, solve.td, *solve.s);
}

}  // namespace

// Steps to the next flip pattern, going through those with one flip, then two, and so on. For
// three booleans the order is 000, 100, 010, 001, 110, 101, 011, 111. A full mask stays full, so
// the caller has to test for it before asking for the next.
void next_mask(std::span<uint8_t> mask) {
  const std::size_t n = mask.size();
  if (n == 0) return;
  std::size_t p = n;
  // Finds the last set position; p stays n if none is set, which is the very first step.
  for (std::size_t i = n; i-- > 0;) {
    if (mask[i] == 1) {
      p = i;
      break;
    }
  }
  if (p == n) {
    mask[0] = 1;
    return;
  }
  // The last flip still has room to its right, so it moves one place: 110 becomes 101.
  if (p < n - 1) {
    mask[p] = 0;
    mask[p + 1] = 1;
    return;
  }
  // The last flip is at the end, so the nearest earlier one with a free place after it moves up,
  // and the k flips behind it are packed right next to it. 1001 becomes 0110: position 0 moves to
  // 1 and the single later flip goes to 2.
  for (std::size_t q = n - 1; q-- > 0;) {
    if (mask[q] == 1 && mask[q + 1] == 0) {
      const auto k = static_cast<std::size_t>(std::count(mask.begin() + q + 1, mask.end(), 1));
      std::fill(mask.begin() + q, mask.end(), uint8_t{0});
      for (std::size_t i = q + 1; i <= q + 1 + k && i < n; ++i) mask[i] = 1;
      return;
    }
  }
  // The flips are packed at the end and cannot move further, so the count grows by one and starts
  // again from the left: 001 becomes 110. The bound on i keeps a full mask within its length.
  const auto c = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
  std::fill(mask.begin(), mask.end(), uint8_t{0});
  for (std::size_t i = 0; i <= c && i < n; ++i) mask[i] = 1;
}

// Releases the buffers that initializeMixedSystems made, each with the partner of its allocation.
// The pointers are set to null afterwards, so calling this twice, or setting up again later, does
// not release them a second time.
void free_mixed_systems(SIM_DATA* data) {
  MIXED_SYSTEM_DATA* systems = data->state->mixedSystems;
  if (systems == nullptr) return;
  for (int64_t i = 0; i < data->model->numberOfMixedSystems; ++i) {
    MIXED_SYSTEM_DATA& s = systems[i];
    std::free(s.booleanVarPtrs);
    std::free(s.spareVarPtrs);
    delete static_cast<Search*>(s.searchState);
    s.booleanVarPtrs = nullptr;
    s.spareVarPtrs = nullptr;
    s.searchState = nullptr;
  }
}

}  // namespace quarbel_simulation_runtime::mixed

namespace mx = quarbel_simulation_runtime::mixed;
namespace qsr = quarbel_simulation_runtime;

// Gives each system empty pointer arrays and a new search state. A model without mixed systems
// returns before the solver selector is looked at, so an unknown selector matters only when there
// is something to solve.
extern "C" int32_t initializeMixedSystems(SIM_DATA* data, THREAD_DATA* td) {
  namespace log = quarbel_solvers::qbxlog;
  using quarbel_solvers::LOG_MIXED;
  const int64_t count = data->model->numberOfMixedSystems;
  if (count <= 0) return 0;
  if (data->state->mixedSolverSelector != 1) qsr::support::throw_stream(td, mx::UNRECOGNIZED);
  const bool logging = log::active(LOG_MIXED);
  if (logging) log::info(LOG_MIXED, true, "initialize mixed system solvers");
  log::info_fmt(LOG_MIXED, false, "{} mixed systems", count);
  for (int64_t i = 0; i < count; ++i) {
    MIXED_SYSTEM_DATA& s = data->state->mixedSystems[i];
    const std::size_t n = mx::order(s);
    // Buffers from an earlier set-up are released first, so the set-up can be repeated. The
    // pointers must therefore be null or come from this function.
    std::free(s.booleanVarPtrs);
    std::free(s.spareVarPtrs);
    delete static_cast<mx::Search*>(s.searchState);
    // The slots start as null and have to be pointed at the model's booleans before a solve, which
    // reads and writes through them.
    s.booleanVarPtrs = reinterpret_cast<int32_t**>(mx::pointer_words(n));
    s.spareVarPtrs = mx::pointer_words(n);
    // Counts as solved until a solve fails, so check_mixed_solutions reports nothing for a system
    // that has not run yet.
    s.solveSucceeded = 1;
    s.logEnabled = 1;
    s.searchState = mx::new_search(n);
  }
  if (logging) log::close(LOG_MIXED);
  return 0;
}

// Solves one system and returns 0 whether or not a solution was found. The outcome goes into
// solveSucceeded, where check_mixed_solutions reads it. The number is used as an index as it
// stands and must be that of an existing system.
extern "C" int32_t solve_mixed_system(SIM_DATA* data, THREAD_DATA* td, int32_t number) {
  namespace log = quarbel_solvers::qbxlog;
  using quarbel_solvers::LOG_MIXED;
  if (data->state->mixedSolverSelector != 1) qsr::support::throw_stream(td, mx::UNRECOGNIZED);
  mx::Solve solve{data, td, &data->state->mixedSystems[number]};
  // Taken before the search starts, so that leave_by_jump has something to give back if a
  // generated function jumps out.
  solve.hold.take(data->state->mixedSystems[0].logEnabled == 0);
  const bool logging = log::active(LOG_MIXED);
  if (logging) {
    log::info_fmt(LOG_MIXED, true, "\n#### Start solver mixed equation system at time {}.",
                  data->slots[0]->time);
  }
  qbx_run_releasing_on_jump(td, mx::run_search, mx::leave_by_jump, &solve);
  if (logging) log::close(LOG_MIXED);
  solve.s->solveSucceeded = solve.solved ? 1 : 0;
  // The normal way out gives the hold back here; the way out by a jump does it in leave_by_jump
  // and does not reach this line.
  solve.hold.give_back();
  return 0;
}

// Returns 1 if some system's last solve failed, else 0. Without printing, the first failure
// settles the answer and the loop stops; with printing it goes on, to warn about each failed
// system.
extern "C" int32_t check_mixed_solutions(SIM_DATA* data, int32_t print) {
  namespace log = quarbel_solvers::qbxlog;
  using quarbel_solvers::LOG_MIXED;
  const int64_t count = data->model->numberOfMixedSystems;
  int32_t failed = 0;
  for (int64_t i = 0; i < count; ++i) {
    const MIXED_SYSTEM_DATA& s = data->state->mixedSystems[i];
    if (s.solveSucceeded != 0) continue;
    failed = 1;
    if (print == 0) break;
    log::warning_fmt(LOG_MIXED, false, "mixed system fails: {} at t={}", s.equationIndex,
                     quarbel_solvers::format_g(data->slots[0]->time, 6));
  }
  return failed;
}

// Writes the log lines and releases nothing: the systems' memory belongs to free_mixed_systems.
extern "C" int32_t freeMixedSystems(void) {
  namespace log = quarbel_solvers::qbxlog;
  using quarbel_solvers::LOG_MIXED;
  if (log::active(LOG_MIXED)) {
    log::info(LOG_MIXED, true, "free mixed system solvers");
    log::close(LOG_MIXED);
  }
  return 0;
}

// ---- State sets.

namespace {

constexpr char NO_STATE_SET_JACOBIAN[] = "can not initialze Jacobians for dynamic state selection";

// The set's Jacobian record, or null when it has none the instance holds.
JACOBIAN_DATA* set_jacobian(SIM_DATA* data, const STATE_SET_DATA& set) {
  // At least one record is taken to exist, so index 0 is accepted even when the model counts no
  // Jacobians.
  const int64_t records = std::max<int64_t>(data->model->numberOfJacobians, 1);
  if (set.jacobianIndex < 0 || set.jacobianIndex >= records || data->state->jacobians == nullptr) {
    return nullptr;
  }
  return &data->state->jacobians[set.jacobianIndex];
}

// The first integer of the set's selection matrix, or null when it lies outside the values.
int32_t* selection_matrix(SIM_DATA* data, const STATE_SET_DATA& set) {
  const MODEL_DATA* m = data->model;
  if (set.selectionMatrixVar == nullptr || m->integerVarInfo == nullptr) return nullptr;
  const int64_t number = set.selectionMatrixVar - m->integerVarInfo;
  if (number < 0 || number >= m->numberOfIntegerAlgebraicVariables) return nullptr;
  const int64_t c = std::max(set.candidateCount, 0), d = std::max(set.stateCount, 0);
  const int64_t first = data->state->integerScalarOffsets[number];
  // The whole block of candidates times states must fit, not just its start. From position 4 with
  // 3 candidates and 2 states it ends at 10, so there must be at least 10 integers.
  if (first < 0 || first + c * d > m->integerScalarCount) return nullptr;
  return data->slots[0]->integerValues + first;
}

// Sets up the set's Jacobian through its generated callback, then writes the starting selection.
// False means there is no usable record or callback, the callback returned nonzero, or a matrix
// that should have elements was not found.
bool initialize_set(SIM_DATA* data, THREAD_DATA* td, STATE_SET_DATA& set) {
  JACOBIAN_DATA* jac = set_jacobian(data, set);
  if (jac == nullptr || set.jacobianInitCallback == nullptr ||
      set.jacobianInitCallback(data, td, jac) != 0) {
    return false;
  }
  const int64_t c = std::max(set.candidateCount, 0), d = std::max(set.stateCount, 0);
  int32_t* matrix = selection_matrix(data, set);
  // A set with no candidates or no states needs no matrix, so its absence is a failure only when
  // the product is nonzero.
  if (matrix == nullptr) return c * d == 0;
  std::fill_n(matrix, c * d, 0);
  // State k starts out as candidate k, with one row of c entries for each state. For 3 candidates
  // and 2 states this sets elements 0 and 4, giving rows 1 0 0 and 0 1 0.
  for (int64_t k = 0; k < d && k < c; ++k) matrix[k * c + k] = 1;
  return true;
}

// Runs a generated Jacobian function with the error stage set to 1 and puts the old stage back
// after it returns. False means it left an error pending, which is cleared by being taken here.
bool call_at_stage_1(qbx_jacobian_column_fn fn, SIM_DATA* data, THREAD_DATA* td,
                     JACOBIAN_DATA* jac) {
  const int32_t previous = td->error_stage;
  td->error_stage = 1;
  fn(data, td, jac, nullptr);
  td->error_stage = previous;
  return qbx_error_take(td) == 0;
}

}  // namespace

// Stops at the first set that cannot be initialized, so later sets are left untouched when the
// error is raised.
extern "C" void initializeStateSetJacobians(SIM_DATA* data, THREAD_DATA* td) {
  for (int64_t i = 0; i < data->model->numberOfStateSets; ++i) {
    if (!initialize_set(data, td, data->state->stateSets[i])) {
      qsr::support::throw_stream(td, NO_STATE_SET_JACOBIAN);
    }
  }
}

namespace quarbel_simulation_runtime::stateset {

// Runs each set's Jacobian functions once with the seeds now in its record, and stops at the first
// failure. Sets with a negative index have no Jacobian and are passed over. The texts returned are
// literals, so the caller may keep the view.
std::optional<std::string_view> eval_jacobians(SIM_DATA* data, THREAD_DATA* td) {
  constexpr std::string_view MODEL_ERROR = "the model raised an error while evaluating a Jacobian";
  for (int64_t i = 0; i < data->model->numberOfStateSets; ++i) {
    const STATE_SET_DATA& set = data->state->stateSets[i];
    if (set.jacobianIndex < 0) continue;
    JACOBIAN_DATA* jac = set_jacobian(data, set);
    if (jac == nullptr) return "a state set's Jacobian has no column evaluation";
    // The constant part is optional but runs before the column function, so that its values are up
    // to date when the column is evaluated.
    if (jac->forwardConstantFunction != nullptr &&
        !call_at_stage_1(jac->forwardConstantFunction, data, td, jac)) {
      return MODEL_ERROR;
    }
    if (jac->forwardColumnFunction == nullptr) return "a state set's Jacobian has no column evaluation";
    if (!call_at_stage_1(jac->forwardColumnFunction, data, td, jac)) return MODEL_ERROR;
  }
  return std::nullopt;
}

}  // namespace quarbel_simulation_runtime::stateset

// Hands the selection to the instance registered for this data. Returns 1 if it changed the
// states, and 0 if it did not, if there are no state sets or no instance, or if it failed. A
// failure is told apart only by the logged error.
extern "C" int32_t stateSelection(SIM_DATA* data, THREAD_DATA* td, int32_t reportError,
                                  int32_t switchStates) {
  namespace log = quarbel_solvers::qbxlog;
  (void)td;
  (void)reportError;
  if (data->model->numberOfStateSets < 1) return 0;
  const auto instance = qsr::fmi::INSTANCES.find(data);
  if (!instance) return 0;
  const auto changed = instance->run_state_selection(switchStates != 0);
  // Cleared before the result is looked at, so the relations do not stay frozen after a failed
  // selection either.
  data->state->relationsFrozenFlag = 0;
  if (!changed) {
    log::error(quarbel_solvers::LOG_ASSERT, false, changed.error().message);
    return 0;
  }
  return *changed ? 1 : 0;
}
