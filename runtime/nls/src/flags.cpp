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

QUARBEL_TLS thread_local constinit Record* RECORD = nullptr;

namespace {
// Copies the values of every field of `from` into `to`.
void copy_flags(const Flags& from, Flags& to) noexcept {
  const auto copy = [](const auto& source, auto& target) {
    target.store(source.load(std::memory_order_relaxed), std::memory_order_relaxed);
  };
  copy(from.error_stage, to.error_stage);
  copy(from.error_noted, to.error_noted);
  copy(from.jacobian_evals, to.jacobian_evals);
  copy(from.iterations, to.iterations);
  copy(from.residual_evals, to.residual_evals);
  copy(from.eval_depth, to.eval_depth);
  copy(from.inner_error_noted, to.inner_error_noted);
  copy(from.last_eval_invalid, to.last_eval_invalid);
  copy(from.attempt_aborted, to.attempt_aborted);
  copy(from.last_eval_error, to.last_eval_error);
  copy(from.solve_error, to.solve_error);
  copy(from.violation_noted, to.violation_noted);
  copy(from.inside_solve, to.inside_solve);
  copy(from.jacobian_depth, to.jacobian_depth);
}
}  // namespace

Record& thread_record() { return quarbel::thread_owned(RECORD); }

ThreadState::ThreadState(const ThreadState& other) : ThreadState() {
  copy_flags(other.record_->flags, record_->flags);
  record_->solver_caches = other.record_->solver_caches;
}

ThreadState& ThreadState::operator=(const ThreadState& other) {
  if (this != &other) {
    copy_flags(other.record_->flags, record_->flags);
    record_->solver_caches = other.record_->solver_caches;
  }
  return *this;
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
