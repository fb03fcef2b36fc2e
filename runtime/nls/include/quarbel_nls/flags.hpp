// Per-thread state of the nonlinear solvers: how evaluation errors and work counts travel
// between the caller's model adapter and the solvers, and the process-wide statics the host sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "quarbel/tls.hpp"

namespace quarbel_nls {

// The error flags and work counts of one simulation instance, zeroed at first. Fields are accessed
// with atomic operations because nested evaluations touch them while a solver reads them.
struct Flags {
  // Error stage of the running solve: 2 while solve_nls runs, the previous value restored after.
  std::atomic<std::int32_t> error_stage{0};
  // An error or assertion was noted outside any open evaluation.
  std::atomic<std::int32_t> error_noted{0};
  // Cumulative work on this thread.
  std::atomic<std::uint64_t> jacobian_evals{0};
  std::atomic<std::uint64_t> iterations{0};
  std::atomic<std::uint64_t> residual_evals{0};
  // Number of open evaluations.
  std::atomic<std::int32_t> eval_depth{0};
  // An error was noted inside the innermost open evaluation.
  std::atomic<std::int32_t> inner_error_noted{0};
  // The last residual evaluation failed or was refused.
  std::atomic<std::int32_t> last_eval_invalid{0};
  // Some evaluation of the current solver attempt failed or was refused (sticky until reset).
  std::atomic<std::int32_t> attempt_aborted{0};
  // The last evaluation raised an error in the model.
  std::atomic<std::int32_t> last_eval_error{0};
  // Some evaluation of the current solve raised an error (sticky until reset).
  std::atomic<std::int32_t> solve_error{0};
  // The model reported a violated condition during the last residual evaluation.
  std::atomic<std::int32_t> violation_noted{0};
  // 1 while solve_nls runs.
  std::atomic<std::int32_t> inside_solve{0};
  // While positive, residual evaluations (difference columns) are not counted.
  std::atomic<std::int32_t> jacobian_depth{0};
};

// The cached KINSOL solvers and stage-solve scaling vectors of one simulation instance
// (solver_caches.hpp). A cached solver carries settings and its last Jacobian from one solve of
// a system to the next, so each instance keeps its own; ThreadState moves them with the rest.
struct SolverCaches;

// The nonlinear solvers' state of one simulation instance: its flags and its solver caches.
struct Record {
  Flags flags;
  // The instance's solver caches; null until its first KINSOL or stage solve.
  std::shared_ptr<SolverCaches> solver_caches;
};

// The calling thread's record; null until the thread first needs one.
QUARBEL_TLS extern thread_local constinit Record* RECORD;

// Makes the calling thread's own zeroed record (owned by the thread, freed when it ends) and
// installs it in RECORD.
Record& thread_record();

// The calling thread's record (made on first use).
inline Record& record() {
  Record* r = RECORD;
  return r != nullptr ? *r : thread_record();
}

// The calling thread's Flags.
inline Flags& flags() noexcept { return record().flags; }

// One instance's Record on the heap, kept between FMU calls; never empty (a copy holds the
// values of the flags and shares the caches, a moved-from one holds a zeroed record).
class ThreadState {
 public:
  ThreadState() : record_(std::make_unique<Record>()) {}
  ThreadState(const ThreadState& other);
  ThreadState(ThreadState&& other) : ThreadState() { record_.swap(other.record_); }
  ThreadState& operator=(const ThreadState& other);
  ThreadState& operator=(ThreadState&& other) noexcept {
    record_.swap(other.record_);
    return *this;
  }

  Record& operator*() noexcept { return *record_; }
  const Record& operator*() const noexcept { return *record_; }
  Record* operator->() noexcept { return record_.get(); }
  const Record* operator->() const noexcept { return record_.get(); }

  // Exchanges the record with the calling thread's (one pointer), so that an instance keeps its
  // flags and solvers between calls and across threads.
  void swap() noexcept { quarbel::swap_with_thread(RECORD, record_); }

 private:
  std::unique_ptr<Record> record_;
};

// Flags.error_stage of the calling thread.
std::int32_t error_stage() noexcept;

// Notes an evaluation error or assertion: inner_error_noted while an evaluation is open, else
// error_noted.
void note_assert() noexcept;

// Notes that the model reported a violated condition.
void dt_note_violated() noexcept;

// Whether some evaluation of the current attempt failed or was refused.
bool attempt_aborted() noexcept;

// attempt_aborted as a function object, the abort check handed to the hybrid method.
struct AttemptAborted {
  bool operator()() const noexcept { return attempt_aborted(); }
};

// Opens an evaluation: eval_depth + 1, inner_error_noted exchanged with 0. Returns the outer
// evaluation's flag, to be handed to leave_eval.
std::int32_t enter_eval() noexcept;

// Closes an evaluation opened by enter_eval: restores the outer inner_error_noted, sets
// last_eval_invalid and last_eval_error from this evaluation's flag and, when it raised, sets
// attempt_aborted and solve_error. Returns whether this evaluation raised an error.
bool leave_eval(std::int32_t saved) noexcept;

// Records a residual evaluation refused before the model was called (a non-finite input):
// last_eval_invalid 1, last_eval_error 0, attempt_aborted 1.
void refuse_eval() noexcept;

// The solve-start line of the time-step trace on LOG_DT: "Solving linear|nonlinear system
// <index> <tearing note> at time = <t>".
void dt_solving(std::int32_t index, std::int32_t strict, bool linear, double time);

// One Newton iteration of newton_c as handed to NEWTON_ITER_HOOK; the errors are squared sums.
struct NewtonIter {
  std::span<const double> iterate;   // x at the start of the iteration
  std::span<const double> residual;  // f at the accepted trial point
  double delta_x;
  double delta_x_scaled;
  double error_f;
  double error_f_scaled;
  double lambda;
  std::int32_t iteration;  // from 1
};

using NewtonIterHook = void (*)(const NewtonIter& iteration);

// Set by the caller just before a solve and read during it; per thread, so that instances
// solving on other threads never see them.
extern thread_local std::atomic<std::int32_t> EVAL_CONTEXT;  // evaluation context of callbacks
extern thread_local std::atomic<double> STEP_SIZE;           // current integrator step size
// Process-wide, written during set-up.
extern std::atomic<NewtonIterHook> NEWTON_ITER_HOOK;

void set_eval_context(std::int32_t context) noexcept;
// Stores and returns h.
double set_step_size(double h) noexcept;
void set_newton_iter_hook(NewtonIterHook hook) noexcept;

}  // namespace quarbel_nls
