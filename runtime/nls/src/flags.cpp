#include "quarbel_nls/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <string>

#include "contract_violation.hpp"
#include "quarbel_nls/solver_caches.hpp"

namespace quarbel_nls {

namespace detail {
void contract_violation(const char* message) {
  std::fprintf(stderr, "quarbel_nls: %s\n", message);
  std::abort();
}
}  // namespace detail

thread_local std::atomic<std::int32_t> EVAL_CONTEXT{0};
thread_local std::atomic<double> STEP_SIZE{0.0};
std::atomic<NewtonIterHook> NEWTON_ITER_HOOK{nullptr};

Flags& flags() noexcept {
  thread_local Flags record;
  return record;
}

namespace {
// Only the owning thread touches its record, so a plain load and store do what an exchange
// would, without the locked instruction.
template <class T>
void exchange_field(std::atomic<T>& live, T& saved) noexcept {
  const T held = live.load(std::memory_order_relaxed);
  live.store(saved, std::memory_order_relaxed);
  saved = held;
}
}  // namespace

void ThreadState::swap() noexcept {
  Flags& f = flags();
  exchange_field(f.error_stage, error_stage);
  exchange_field(f.error_noted, error_noted);
  exchange_field(f.jacobian_evals, jacobian_evals);
  exchange_field(f.iterations, iterations);
  exchange_field(f.residual_evals, residual_evals);
  exchange_field(f.eval_depth, eval_depth);
  exchange_field(f.inner_error_noted, inner_error_noted);
  exchange_field(f.last_eval_invalid, last_eval_invalid);
  exchange_field(f.attempt_aborted, attempt_aborted);
  exchange_field(f.last_eval_error, last_eval_error);
  exchange_field(f.solve_error, solve_error);
  exchange_field(f.violation_noted, violation_noted);
  exchange_field(f.inside_solve, inside_solve);
  exchange_field(f.jacobian_depth, jacobian_depth);
  current_solver_caches().swap(solver_caches);
}

std::int32_t error_stage() noexcept {
  return flags().error_stage.load();
}

void note_assert() noexcept {
  Flags& f = flags();
  if (f.eval_depth.load() > 0) {
    f.inner_error_noted.store(1);
  } else {
    f.error_noted.store(1);
  }
}

void dt_note_violated() noexcept {
  flags().violation_noted.store(1);
}

bool attempt_aborted() noexcept {
  return flags().attempt_aborted.load() != 0;
}

std::int32_t enter_eval() noexcept {
  Flags& f = flags();
  f.eval_depth.fetch_add(1);
  return f.inner_error_noted.exchange(0);
}

bool leave_eval(std::int32_t saved) noexcept {
  Flags& f = flags();
  f.eval_depth.fetch_sub(1);
  const std::int32_t raised = f.inner_error_noted.exchange(saved);
  f.last_eval_invalid.store(raised != 0 ? 1 : 0);
  f.last_eval_error.store(raised != 0 ? 1 : 0);
  if (raised == 0) return false;
  f.attempt_aborted.store(1);
  f.solve_error.store(1);
  return true;
}

void refuse_eval() noexcept {
  Flags& f = flags();
  f.last_eval_invalid.store(1);
  f.last_eval_error.store(0);
  f.attempt_aborted.store(1);
}

void dt_solving(std::int32_t index, std::int32_t strict, bool linear, double time) {
  using namespace quarbel_solvers;
  if (!qbxlog::active(LOG_DT)) return;
  const std::string note = strict < 0
                               ? std::string("(STRICT TEARING SET if tearing enabled)")
                               : "(CASUAL TEARING SET, strict: " + std::to_string(strict) + ")";
  qbxlog::info_fmt(LOG_DT, false, "Solving {} system {} {} at time = {}",
                   linear ? "linear" : "nonlinear", index, note, format_g(time, 6));
}

void set_eval_context(std::int32_t context) noexcept {
  EVAL_CONTEXT.store(context);
}

double set_step_size(double h) noexcept {
  STEP_SIZE.store(h);
  return h;
}

void set_newton_iter_hook(NewtonIterHook hook) noexcept {
  NEWTON_ITER_HOOK.store(hook);
}

}  // namespace quarbel_nls
