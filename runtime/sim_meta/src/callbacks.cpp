/*
 * Callbacks through which CVODE, IDA and DASKR evaluate a model running in a SimEngine: right-hand
 * sides, residuals, root functions and Jacobians. A callback copies time and unknowns into the
 * model's memory, runs a model function there and copies results back into the solver's arrays.
 * CVODE and IDA hand over the shared ResCtx as user data, while DASKR's callbacks find it in
 * RES_CTX, which must be set beforehand on the same thread. Failures become solver return codes,
 * and the text of a fatal one waits in pending_error. Jacobians come from symbolic evaluation or
 * from difference quotients over the same model calls.
 */
#include "quarbel_sim_meta/callbacks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

// Null until a driver sets it. With null, dassl_res answers -2, dassl_rt returns 1 and dassl_jac
// leaves pd untouched.
QUARBEL_TLS constinit thread_local ResCtx* RES_CTX = nullptr;

namespace {

namespace qbxlog = quarbel_solvers::qbxlog;
namespace sun = quarbel_solvers::sundials;
using JM = quarbel_solvers::simflags::JacobianMethod;

// The default relative increment of the difference Jacobians, 2^-26.
constexpr double DEFAULT_DELTA = 1.4901161193847656e-08;
// Two failing right-hand sides this close in time count as the same time: 2^-50.
constexpr double SAME_TIME = 8.881784197001252e-16;

// The cast is unchecked, so the pointer registered with the solver must really point to a ResCtx
// that outlives the integration.
ResCtx& context_of(void* user_data) {
  return *static_cast<ResCtx*>(user_data);
}

// A view onto the vector's own storage, not a copy: writes through it reach the solver. The caller
// vouches for n, which is not compared with the vector's length.
std::span<double> data_of(N_Vector v, std::size_t n) {
  return {sun::nv_data(v), n};
}

// While a callback runs, the solver's own time (slot 12) stands still.
class SolverPause {
 public:
  // Whether the clock is on is sampled once and kept in paused_, so the destructor restarts the
  // slot exactly when the constructor stopped it.
  SolverPause() : paused_(rtclock::enabled() != nullptr) {
    if (paused_) rtclock::accumulate(rtclock::SOLVER);
  }
  ~SolverPause() {
    if (paused_) rtclock::start(rtclock::SOLVER);
  }
  SolverPause(const SolverPause&) = delete;
  SolverPause& operator=(const SolverPause&) = delete;

 private:
  bool paused_;
};

// Times one slot for the callback's duration: started on entry, its time added on exit.
class SlotTimer {
 public:
  // Declare it after SolverPause in a callback: destruction runs in reverse, so this slot is
  // closed before the solver's slot starts again and the two do not overlap.
  explicit SlotTimer(int slot) : slot_(slot), on_(rtclock::enabled() != nullptr) {
    if (on_) rtclock::start(slot_);
  }
  ~SlotTimer() {
    if (on_) rtclock::accumulate(slot_);
  }
  SlotTimer(const SlotTimer&) = delete;
  SlotTimer& operator=(const SlotTimer&) = delete;

 private:
  int slot_;
  bool on_;
};

// Offsets in ResCtx count from time_addr, the word that holds the model's time, so the same base
// also serves the zero crossings, algebraic unknowns and residuals.
std::uint32_t failed_word(const ResCtx& ctx) {
  return ctx.time_addr + ctx.failed_nls_off;
}

// Must run before an evaluation, otherwise a flag left by an earlier one would make after_success
// reject a good result.
quarbel::Status clear_failed(ResCtx& ctx) {
  return write_i32(*ctx.engine, failed_word(ctx), 0);
}

// The doubles cross as raw bytes in host layout, without conversion, so the model's memory must
// hold them in the same format.
quarbel::Status write_doubles(SimEngine& engine, std::uint32_t address,
                              std::span<const double> values) {
  return mem_write(engine, address, std::as_bytes(values));
}

quarbel::Status read_doubles(SimEngine& engine, std::uint32_t address, std::span<double> out) {
  return mem_read(engine, address, std::as_writable_bytes(out));
}

// The first error wins: later ones are often consequences of it and are dropped. Once a text is
// kept, dassl_res and dassl_rt refuse further evaluations.
void keep_pending(ResCtx& ctx, std::string text) {
  if (!ctx.pending_error) ctx.pending_error = std::move(text);
}

// An evaluation error: recoverable (1) when the model threw, else fatal (-1) with the text kept.
int classify(ResCtx& ctx, const quarbel::Error& error, double t) {
  if (caught_model_throw(*ctx.engine, error.message, qbxlog::active(quarbel_solvers::LOG_SOLVER),
                         t)) {
    return 1;
  }
  keep_pending(ctx, error.message);
  return -1;
}

// After a successful evaluation: 1 when the failed-system word is set (reported) or an error
// stage was taken, else 0. An unreadable word counts as not set.
int after_success(ResCtx& ctx, bool took) {
  const quarbel::Result<std::int32_t> word = read_i32(*ctx.engine, failed_word(ctx));
  // The word is tested before `took`, so a failed system is still reported when an error stage was
  // hit as well.
  if (word && *word != 0) {
    report_nls_failure_at(*ctx.engine, ctx.time_addr, ctx.failed_nls_off);
    return 1;
  }
  return took ? 1 : 0;
}

// Methods not listed here take the difference-quotient branch of the Jacobian callbacks.
bool is_symbolic(std::uint8_t method) {
  return method == JM::coloredSymbolical || method == JM::coloredSymbolicalAdjoint ||
         method == JM::symbolical || method == JM::bicoloredSymbolical;
}

double delta_x() {
  return quarbel_solvers::simflags::with(
             [](const quarbel_solvers::simflags::SimFlags& f) { return f.deltaXSolver; })
      .value_or(DEFAULT_DELTA);
}

// A column without a stored nominal counts as having size 1, which keeps the thresholds in the
// increment formulas above zero for a positive tolerance.
double nominal_at(const ResCtx& ctx, std::size_t j) {
  return j < ctx.nominals.size() ? ctx.nominals[j] : 1.0;
}

// The finite-difference increment of column j before rounding: v the derivative-like vector,
// h the step, a the threshold below which the nominal takes over.
double raw_increment(double y, double v, double h, double a, double nominal, double factor,
                     double delta) {
  // Example with delta = 2^-26: y = 2, v = -3, h = 0.1 and a small a give s = max(2, 0.3) = 2, so
  // d is 2 * 2^-26, about 2.98e-8, and turns negative because h * v < 0. The step thus follows the
  // direction in which the solution is moving.
  const double ay = std::abs(y);
  double s = std::fmax(ay, std::abs(h * v));
  if (std::isnan(s)) s = ay;
  // Written as a negation so that a NaN s, for which the comparison is false, also falls back to
  // the threshold or the scaled nominal. For y = 0, v = 0, a = 1e-6 and nominal * factor = 0.01, s
  // becomes 0.01 instead of 0.
  if (!(s > a)) {
    s = std::fmax(a, nominal * factor);
    if (std::isnan(s)) s = a;
  }
  double d = s * delta;
  const double hv = h * v;
  if (hv < 0.0 || std::isnan(hv)) d = -d;
  return d;
}

// CVODE's and IDA's increment of column j: the rounded increment d with y_j + d exact.
double sundials_increment(const ResCtx& ctx, double y, double v, double h, std::size_t j,
                          double delta) {
  // Example: rtol = 1e-6, y = 2 and nominal 1 give a = 2e-6 + 1e-6 = 3e-6.
  const double a = ctx.rtol * std::abs(y) + ctx.rtol * nominal_at(ctx, j);
  const double d = raw_increment(y, v, h, a, nominal_at(ctx, j), ctx.nominal_factor, delta);
  // Adding and subtracting y leaves the increment that y really undergoes in floating point. At y
  // = 1 a raw d of 1.3 * 2^-52 becomes 2^-52, and dividing by that avoids a rounding error in the
  // quotient.
  return (y + d) - y;
}

// DASKR's increment of column j (a from the error weight); `replace_zero` turns a vanishing
// increment into delta.
double daskr_increment(const ResCtx& ctx, double y, double v, double h, double wt, std::size_t j,
                       double delta, bool replace_zero) {
  // A weight of 1e6 gives a threshold of 1e-6, so a larger weight lets smaller values of y set the
  // increment themselves.
  const double a = std::abs(1.0 / wt);
  double d = raw_increment(y, v, h, a, nominal_at(ctx, j), ctx.nominal_factor, delta);
  d = (y + d) - y;
  // Needed by callers that form 1 / d: when y is so large that y + d rounds back to y, the
  // difference above is exactly 0.
  if (replace_zero && d == 0.0) d = delta;
  return d;
}

// Copies the pattern into the sparse matrix and zeroes its values.
void load_pattern(const IdaPattern& p, SUNMatrix J) {
  // The matrix must already have room for the pattern's column pointers and entries, as nothing is
  // resized here. Entries that are not filled in later remain 0.
  const sun::SparseArrays a = sun::sparse_arrays(J);
  std::copy(p.col_ptrs.begin(), p.col_ptrs.end(), a.index_pointers);
  std::copy(p.row_vals.begin(), p.row_vals.end(), a.index_values);
  std::fill_n(a.data, p.row_vals.size(), 0.0);
}

// The value position of entry k of column j, or none.
std::optional<std::size_t> entry_position(const IdaPattern& p, std::uint64_t j, std::uint64_t k) {
  // Checks the column, then the entry within it, before indexing. NO_POSITION marks an entry
  // without a place in the matrix; callers skip it like an out-of-range one.
  if (j >= p.entry_pos.size() || k >= p.entry_pos[j].size()) return std::nullopt;
  const std::uint64_t at = p.entry_pos[j][k];
  if (at == NO_POSITION) return std::nullopt;
  return at;
}

// The work vectors of a difference Jacobian over n columns.
void prepare_work(ResCtx& ctx, std::size_t n) {
  // Resizing to an unchanged n does not reallocate, so repeated Jacobians reuse the same storage.
  // Old contents may remain; the slots for a group are written by perturb_group before they are
  // read.
  ctx.scratch.resize(n);
  ctx.saved.resize(n);
  ctx.saved_yp.resize(n);
  ctx.inv_delta.resize(n);
}

// Moves the columns of a colour group by their increments (CVODE and IDA), keeping the old
// values and the inverse increments; with `yp` (IDA in DAE mode) the derivatives move by cj
// times the increment.
void perturb_group(ResCtx& ctx, const std::vector<std::uint32_t>& group, std::span<double> y,
                   std::span<const double> v, double h, double delta, std::span<double> yp,
                   double cj) {
  for (const std::uint32_t j : group) {
    if (j >= y.size()) continue;
    // The increment must be computed before y[j] or yp[j] moves. In DAE mode v and yp view the
    // same vector, so v[j] has to be read while it still holds the unshifted derivative.
    const double d = sundials_increment(ctx, y[j], v[j], h, j, delta);
    ctx.saved[j] = y[j];
    ctx.inv_delta[j] = 1.0 / d;
    y[j] += d;
    if (!yp.empty()) {
      ctx.saved_yp[j] = yp[j];
      // IDA's formula ties yp to y with slope cj. Shifting both makes a single quotient yield
      // dF/dy + cj * dF/dyp, so no separate cj term is needed afterwards.
      yp[j] += cj * d;
    }
  }
}

// Undoes perturb_group with the same group and spans. Copying the saved values back, instead of
// subtracting the increment, returns the solver's vectors bit for bit.
void restore_group(const ResCtx& ctx, const std::vector<std::uint32_t>& group, std::span<double> y,
                   std::span<double> yp) {
  for (const std::uint32_t j : group) {
    if (j >= y.size()) continue;
    y[j] = ctx.saved[j];
    if (!yp.empty()) yp[j] = ctx.saved_yp[j];
  }
}

// Assertions held while the root functions run: hold 2, afterwards the previous value.
class RootHold {
 public:
  RootHold() : previous_(assert_hold()) { set_assert_hold(2); }
  // A previous value other than 1 or 2 is put back as 0.
  ~RootHold() { set_assert_hold(previous_ == 1 || previous_ == 2 ? previous_ : 0); }
  RootHold(const RootHold&) = delete;
  RootHold& operator=(const RootHold&) = delete;

 private:
  std::uint8_t previous_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared routines

quarbel::Status cvode_eval(ResCtx& ctx, std::span<const double> y, std::span<double> ydot,
                           double t) {
  // The order matters: the flag is cleared and the inputs are in place before the step function
  // runs, and derivatives are read after it. The first failing operation ends the call, leaving
  // ydot without a usable result. Checking the failed-system word is left to the caller.
  SimEngine& e = *ctx.engine;
  if (auto s = clear_failed(ctx); !s) return s;
  if (auto s = write_f64(e, ctx.time_addr, t); !s) return s;
  if (auto s = write_doubles(e, ctx.state_addr, y); !s) return s;
  if (auto s = e.call_step(0, ctx.time_addr); !s) return s;
  return read_doubles(e, ctx.deriv_addr, ydot);
}

quarbel::Status ida_push_unknowns(ResCtx& ctx, std::span<const double> y,
                                  std::span<const double> yp) {
  SimEngine& e = *ctx.engine;
  // In DAE mode y holds the states first and the algebraic unknowns behind them. With 3 states and
  // 2 algebraic offsets, y[0] to y[2] go to the state block, y[3] to alg[0] and y[4] to alg[1].
  const std::size_t k = ctx.dae != nullptr ? ctx.dae->state_count : ctx.state_count;
  if (auto s = write_doubles(e, ctx.state_addr, y.first(std::min(k, y.size()))); !s) return s;
  // In ODE mode yp is ignored, since the model computes the derivatives itself and would overwrite
  // them.
  if (ctx.dae == nullptr) return {};
  // An empty yp leaves the derivatives in model memory as they are.
  if (!yp.empty()) {
    if (auto s = write_doubles(e, ctx.deriv_addr, yp.first(std::min(k, yp.size()))); !s) {
      return s;
    }
  }
  const std::vector<std::int32_t>& alg = ctx.dae->alg_offsets;
  for (std::size_t i = 0; i < alg.size() && k + i < y.size(); ++i) {
    const std::uint32_t at = ctx.time_addr + static_cast<std::uint32_t>(alg[i]);
    if (auto s = write_f64(e, at, y[k + i]); !s) return s;
  }
  return {};
}

quarbel::Status eval_roots(ResCtx& ctx, std::span<const double> y, std::span<const double> yp,
                           std::span<double> gout, double t) {
  SimEngine& e = *ctx.engine;
  if (auto s = clear_failed(ctx); !s) return s;
  if (auto s = write_f64(e, ctx.time_addr, t); !s) return s;
  if (auto s = ida_push_unknowns(ctx, y, yp); !s) return s;
  // From here to set_context there is no early return: the status is carried in s, so the event
  // context is left on failure too.
  set_context_events(e, ctx.context_addr);
  const std::uint32_t zc = ctx.time_addr + ctx.zc_off;
  quarbel::Status s;
  {
    RootHold hold;
    if (ctx.dae != nullptr) {
      // In DAE mode the equations are first evaluated for the zero-crossing stage, so that call_zc
      // sees values belonging to this t, y and yp. In ODE mode call_roots is the single call.
      s = e.call2("evaluateDAEResiduals", ctx.time_addr, EVAL_ZEROCROSS);
      if (s) s = e.call_zc(ctx.time_addr, zc);
    } else {
      s = e.call_roots(ctx.time_addr, zc);
    }
  }
  set_context(e, ctx.context_addr);
  if (!s) return s;
  // Copies no more than gout can hold, even if the model has more crossings.
  return read_doubles(e, zc, gout.first(std::min<std::size_t>(gout.size(), ctx.zc_count)));
}

quarbel::Status ida_residual(ResCtx& ctx, std::span<const double> y, std::span<const double> yp,
                             std::span<double> res, double t) {
  SimEngine& e = *ctx.engine;
  // With sensitivities, the current parameter values go into the model first and the bound
  // parameters are recomputed from them, because the equations evaluated below may depend on both.
  // The shorter of the two lists sets the count.
  if (!ctx.sens_offsets.empty()) {
    const std::size_t count = std::min(ctx.sens_offsets.size(), ctx.sens_values.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t at = ctx.time_addr + static_cast<std::uint32_t>(ctx.sens_offsets[i]);
      if (auto s = write_f64(e, at, ctx.sens_values[i]); !s) return s;
    }
    if (auto s = e.call1("functionUpdateBoundParameters", ctx.time_addr); !s) return s;
  }
  if (auto s = write_f64(e, ctx.time_addr, t); !s) return s;
  if (auto s = ida_push_unknowns(ctx, y, yp); !s) return s;
  if (ctx.dae != nullptr) {
    if (auto s = e.call2("evaluateDAEResiduals", ctx.time_addr, EVAL_DYNAMIC); !s) return s;
    // The DAE residuals are computed inside the model and merely copied out, limited to the
    // smaller of the model's count and the size of res.
    const std::size_t r = std::min<std::size_t>(ctx.dae->residual_count, res.size());
    return read_doubles(e, ctx.time_addr + ctx.dae->residual_offset, res.first(r));
  }
  if (auto s = e.call_step(0, ctx.time_addr); !s) return s;
  const std::size_t n = std::min<std::size_t>(ctx.state_count, res.size());
  if (auto s = read_doubles(e, ctx.deriv_addr, res.first(n)); !s) return s;
  // The ODE is posed to IDA as F = f(t, y) - yp. A model derivative of 5 with yp = 4.5 leaves 0.5.
  // The sign fixes the -cj on the diagonal in ida_jac and is the opposite of the one in dassl_res.
  for (std::size_t i = 0; i < n; ++i) res[i] -= yp[i];
  return {};
}

// Recomputes consistent initial conditions through IDA at t, with dt passed on to calc_ic_at.
// Whatever the cause, a failure comes back as the one fixed text.
quarbel::Status dae_calc_ic(sun::Ida& ida, double t, double dt) {
  if (qbxlog::active(quarbel_solvers::LOG_SOLVER)) {
    qbxlog::info(quarbel_solvers::LOG_SOLVER, false,
                 "##IDA## do event update at " + quarbel_solvers::format_g(t, 15));
  }
  if (!ida.calc_ic_at(t, dt)) return quarbel::fail(std::string(IDA_CALC_IC_FAILED));
  return {};
}

// ---------------------------------------------------------------------------------------------
// CVODE

int cvode_rhs(double t, N_Vector yv, N_Vector ydotv, void* user_data) {
  // CVODE reads the return value as 0 for success, positive for a recoverable failure that it may
  // retry with a smaller step, and negative for a stop.
  ResCtx& ctx = context_of(user_data);
  SimEngine& e = *ctx.engine;
  SolverPause pause;
  const std::size_t n = ctx.state_count;
  const std::span<const double> y = data_of(yv, n);
  const std::span<double> ydot = data_of(ydotv, n);
  // The stage set here is closed by took_error_stage with the same `previous`. No return may come
  // between the two, which is why the status is kept in s.
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  write_context(e, ctx.context_addr, CONTEXT_RHS);
  const quarbel::Status s = cvode_eval(ctx, y, ydot, t);
  set_context(e, ctx.context_addr);
  const bool took = took_error_stage(e, ctx.error_stage_addr, previous);
  ++ctx.calls;
  int r = 0;
  if (!s) {
    r = classify(ctx, s.error(), t);
  } else {
    r = after_success(ctx, took);
    // A NaN or infinite derivative from an otherwise successful evaluation is treated as
    // recoverable, so that it does not enter the solver's history.
    if (r == 0 &&
        !std::all_of(ydot.begin(), ydot.end(), [](double v) { return std::isfinite(v); })) {
      r = 1;
    }
  }
  if (r == 0) return 0;
  // A failure at exactly the recorded initial point is answered with the derivatives stored for
  // it. The sizes are compared before std::equal and copy_n, which keeps both within their
  // vectors. Time and states must match exactly, without tolerance.
  if (const CvodeInitialPoint* p = ctx.cvode_initial;
      p != nullptr && t == p->t && p->y.size() == n && p->ydot.size() >= n &&
      std::equal(y.begin(), y.end(), p->y.begin())) {
    std::copy_n(p->ydot.begin(), n, ydot.begin());
    return 0;
  }
  sun::StepsAndSolveFails counts{0, 0};
  if (ctx.integrator != nullptr) counts = sun::cvode_steps_and_solve_fails(ctx.integrator);
  // Clamped at 0 before the cast, since a negative counter would wrap to a huge unsigned value.
  const auto steps = static_cast<std::uint64_t>(std::max(0L, counts.steps));
  const auto solve_fails = static_cast<std::uint64_t>(std::max(0L, counts.solve_fails));
  // Stops a retry loop that makes no progress: a recoverable failure at practically the same time
  // as the last one, with no step completed in between and more solve failures counted. At t = 2
  // the tolerated gap is about 1.8e-15; at t = 0 the times must be equal.
  if (r == 1 && steps == ctx.fail_steps && solve_fails > ctx.fail_solve_fails &&
      std::abs(t - ctx.last_fail_time) <= std::abs(t) * SAME_TIME) {
    qbxlog::warning(quarbel_solvers::LOG_STDOUT, false, ASSERT_STOPS_INTEGRATOR);
    return -1;
  }
  // Remembered for the comparison at the next failure. Successful calls do not touch these fields.
  ctx.last_fail_time = t;
  ctx.fail_steps = steps;
  ctx.fail_solve_fails = solve_fails;
  return r;
}

int cvode_root(double t, N_Vector yv, double* gout, void* user_data) {
  ResCtx& ctx = context_of(user_data);
  SolverPause pause;
  const quarbel::Status s =
      eval_roots(ctx, data_of(yv, ctx.state_count), {}, {gout, ctx.zc_count}, t);
  if (s) return 0;
  keep_pending(ctx, s.error().message);
  return -1;
}

int cvode_jac(double t, N_Vector yv, N_Vector fyv, SUNMatrix J, void* user_data, N_Vector, N_Vector,
              N_Vector) {
  ResCtx& ctx = context_of(user_data);
  // CVODE gets a sparse matrix here, so the pattern is required as well as the Jacobian
  // description.
  if (ctx.jac == nullptr || ctx.pattern == nullptr) return -1;
  SimEngine& e = *ctx.engine;
  SolverPause pause;
  SlotTimer timer(rtclock::JACOBIAN);
  const IdaPattern& p = *ctx.pattern;
  load_pattern(p, J);
  double* values = sun::sparse_arrays(J).data;
  ++ctx.jacobians;
  if (is_symbolic(ctx.jac_method)) {
    // The row is not needed: column j and entry number k within it already determine the position
    // in the sparse values.
    const EntrySink sink = [&](std::uint64_t, std::uint64_t j, std::uint64_t k, double v) {
      if (const auto at = entry_position(p, j, k)) values[*at] = v;
    };
    const quarbel::Status s =
        eval_ode_jacobian(e, ctx.time_addr, *ctx.jac, ctx.context_addr, ctx.jac_method, true, sink);
    if (s) return 0;
    keep_pending(ctx, s.error().message);
    return -1;
  }

  const std::size_t n = ctx.state_count;
  const std::span<double> y = data_of(yv, n);
  const std::span<const double> fy = data_of(fyv, n);
  // Without an integrator h is 0, so for finite fy the increment depends on y and the nominal
  // alone and is positive.
  const double h = ctx.integrator != nullptr ? sun::cvode_current_step(ctx.integrator) : 0.0;
  const double delta = delta_x();
  prepare_work(ctx, n);
  write_context(e, ctx.context_addr, CONTEXT_NUMERICAL_JAC);
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  int result = 0;
  // One evaluation serves a whole colour group. This relies on the columns of a group sharing no
  // row, so that a change in f[i] can be assigned to a single column.
  for (const auto& group : ctx.jac->colour_groups) {
    perturb_group(ctx, group, y, fy, h, delta, {}, 0.0);
    const quarbel::Status s = cvode_eval(ctx, y, ctx.scratch, t);
    // Done before the status is looked at, so y is the solver's own again on the error paths too.
    restore_group(ctx, group, y, {});
    if (!s) {
      result = classify(ctx, s.error(), t);
      break;
    }
    const quarbel::Result<std::int32_t> word = read_i32(e, failed_word(ctx));
    if (!word) {
      keep_pending(ctx, word.error().message);
      result = -1;
      break;
    }
    if (*word != 0) {
      result = 1;
      break;
    }
    for (const std::uint32_t j : group) {
      if (j >= n || j >= ctx.jac->column_rows.size()) continue;
      const auto& rows = ctx.jac->column_rows[j];
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint32_t i = rows[k];
        if (i >= n) continue;
        if (const auto at = entry_position(p, j, k)) {
          // Example: fy[i] = 1, scratch[i] = 1.5 and d = 0.25 give 0.5 * 4 = 2.
          values[*at] = (ctx.scratch[i] - fy[i]) * ctx.inv_delta[j];
        }
      }
    }
  }
  const bool took = took_error_stage(e, ctx.error_stage_addr, previous);
  set_context(e, ctx.context_addr);
  // An error stage taken in some group makes the whole matrix a recoverable failure, but does not
  // override a result already set.
  if (result == 0 && took) result = 1;
  return result;
}

// ---------------------------------------------------------------------------------------------
// IDA

int ida_res(double t, N_Vector yyv, N_Vector ypv, N_Vector rrv, void* user_data) {
  ResCtx& ctx = context_of(user_data);
  SimEngine& e = *ctx.engine;
  SolverPause pause;
  // In DAE mode the vectors cover the algebraic unknowns too, hence the residual count instead of
  // the state count.
  const std::size_t n = ctx.dae != nullptr ? ctx.dae->residual_count : ctx.state_count;
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  quarbel::Status s = clear_failed(ctx);
  write_context(e, ctx.context_addr, CONTEXT_RHS);
  // Skipped when clearing failed, yet the context and stage calls around it still run, so their
  // settings are undone on that path as well.
  if (s) s = ida_residual(ctx, data_of(yyv, n), data_of(ypv, n), data_of(rrv, n), t);
  set_context(e, ctx.context_addr);
  const bool took = took_error_stage(e, ctx.error_stage_addr, previous);
  ++ctx.calls;
  if (!s) return classify(ctx, s.error(), t);
  return after_success(ctx, took);
}

int ida_root(double t, N_Vector yyv, N_Vector ypv, double* gout, void* user_data) {
  ResCtx& ctx = context_of(user_data);
  SolverPause pause;
  const std::size_t n = ctx.dae != nullptr ? ctx.dae->residual_count : ctx.state_count;
  const quarbel::Status s =
      eval_roots(ctx, data_of(yyv, n), data_of(ypv, n), {gout, ctx.zc_count}, t);
  if (s) return 0;
  keep_pending(ctx, s.error().message);
  return -1;
}

int ida_jac(double t, double cj, N_Vector yyv, N_Vector ypv, N_Vector rrv, SUNMatrix J,
            void* user_data, N_Vector, N_Vector, N_Vector) {
  ResCtx& ctx = context_of(user_data);
  if (ctx.jac == nullptr) return -1;
  SimEngine& e = *ctx.engine;
  SolverPause pause;
  SlotTimer timer(rtclock::JACOBIAN);
  const bool dae = ctx.dae != nullptr;
  const std::size_t n = dae ? ctx.dae->residual_count : ctx.state_count;
  // A pattern selects the sparse layout, null the dense one. The dense matrix is column-major, so
  // entry (i, j) lies at i + j * n.
  const IdaPattern* p = ctx.pattern;
  double* values = nullptr;
  if (p != nullptr) {
    load_pattern(*p, J);
    values = sun::sparse_arrays(J).data;
  } else {
    values = sun::dense_data(J);
    std::fill_n(values, n * n, 0.0);
  }
  ++ctx.jacobians;
  auto put = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k, double v) {
    if (p != nullptr) {
      if (const auto at = entry_position(*p, j, k)) values[*at] = v;
    } else if (i < n && j < n) {
      values[i + j * n] = v;
    }
  };
  // For the ODE residual f - yp, dF/dyp is -I, so IDA's matrix dF/dy + cj * dF/dyp needs -cj on
  // the diagonal. With n = 3 the dense diagonal lies at 0, 4 and 8. In DAE mode the shifted yp has
  // already brought the cj term in.
  auto subtract_cj = [&] {
    if (dae) return;
    for (std::size_t j = 0; j < n; ++j) {
      if (p != nullptr) {
        if (j < p->diag_pos.size()) values[p->diag_pos[j]] -= cj;
      } else {
        values[j * (n + 1)] -= cj;
      }
    }
  };
  if (is_symbolic(ctx.jac_method)) {
    const quarbel::Status s =
        eval_ode_jacobian(e, ctx.time_addr, *ctx.jac, ctx.context_addr, ctx.jac_method, true, put);
    if (!s) {
      keep_pending(ctx, s.error().message);
      return -1;
    }
    subtract_cj();
    return 0;
  }

  const std::span<double> y = data_of(yyv, n);
  const std::span<double> yp = data_of(ypv, n);
  const std::span<const double> rr = data_of(rrv, n);
  const double h = ctx.integrator != nullptr ? sun::ida_current_step(ctx.integrator) : 0.0;
  const double delta = delta_x();
  prepare_work(ctx, n);
  write_context(e, ctx.context_addr, CONTEXT_NUMERICAL_JAC);
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  // Empty in ODE mode, which makes perturb_group and restore_group leave yp alone; subtract_cj
  // supplies its share instead.
  const std::span<double> shifted = dae ? yp : std::span<double>{};
  int result = 0;
  for (const auto& group : ctx.jac->colour_groups) {
    perturb_group(ctx, group, y, yp, h, delta, shifted, cj);
    // ida_residual does not clear the flag itself, unlike cvode_eval.
    quarbel::Status s = clear_failed(ctx);
    if (s) s = ida_residual(ctx, y, yp, ctx.scratch, t);
    restore_group(ctx, group, y, shifted);
    if (!s) {
      result = classify(ctx, s.error(), t);
      break;
    }
    const quarbel::Result<std::int32_t> word = read_i32(e, failed_word(ctx));
    if (word && *word != 0) {
      report_nls_failure_at(e, ctx.time_addr, ctx.failed_nls_off);
      result = 1;
      break;
    }
    for (const std::uint32_t j : group) {
      if (j >= n || j >= ctx.jac->column_rows.size()) continue;
      const auto& rows = ctx.jac->column_rows[j];
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint32_t i = rows[k];
        if (i < n) put(i, j, k, (ctx.scratch[i] - rr[i]) * ctx.inv_delta[j]);
      }
    }
  }
  subtract_cj();
  // The last group left perturbed unknowns in the model's memory, so the restored ones are written
  // back. If that fails, the result becomes fatal unless it already is.
  if (auto s = ida_push_unknowns(ctx, y, yp); !s && result != -1) {
    keep_pending(ctx, s.error().message);
    result = -1;
  }
  const bool took = took_error_stage(e, ctx.error_stage_addr, previous);
  set_context(e, ctx.context_addr);
  if (result == 0 && took) result = 1;
  return result;
}

// ---------------------------------------------------------------------------------------------
// DASKR

void dassl_res(const double* t, const double* y, const double* yprime, const double*, double* delta,
               std::int32_t* ires, double*, std::int32_t*) {
  // After a pending error the model is not evaluated again: -2 tells DASKR to give control back to
  // its caller, whereas -1 below lets it retry with a smaller step.
  ResCtx* c = RES_CTX;
  if (c == nullptr || c->pending_error) {
    *ires = -2;
    return;
  }
  ResCtx& ctx = *c;
  SimEngine& e = *ctx.engine;
  SolverPause pause;  // slot 12 hands its time over to slot 9
  SlotTimer timer(rtclock::ODE_RESIDUAL);
  const std::size_t n = ctx.state_count;
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  quarbel::Status s = clear_failed(ctx);
  if (s) s = write_f64(e, ctx.time_addr, *t);
  if (s) s = write_doubles(e, ctx.state_addr, {y, n});
  write_context(e, ctx.context_addr, CONTEXT_RHS);
  if (s) s = e.call_step(0, ctx.time_addr);
  set_context(e, ctx.context_addr);
  if (s) s = read_doubles(e, ctx.deriv_addr, {delta, n});
  if (s) {
    // DASKR's residual is yprime - f. `delta` first receives f and is then overwritten in place:
    // with f = 3 and yprime = 4 it ends as 1.
    for (std::size_t i = 0; i < n; ++i) delta[i] = yprime[i] - delta[i];
  }
  const bool took = took_error_stage(e, ctx.error_stage_addr, previous);
  ++ctx.calls;
  if (!s) {
    *ires = classify(ctx, s.error(), *t) == 1 ? -1 : -2;
    return;
  }
  // On success *ires keeps the value DASKR passed in.
  if (after_success(ctx, took) != 0) *ires = -1;
}

std::int32_t dassl_rt(const std::int32_t*, const double* t, const double* y, const double*,
                      const std::int32_t* nrt, double* rval, double*, std::int32_t*) {
  ResCtx* c = RES_CTX;
  if (c == nullptr || c->pending_error) return 1;
  ResCtx& ctx = *c;
  SimEngine& e = *ctx.engine;
  SolverPause pause;
  SlotTimer timer(rtclock::EVENTS);
  // This callback sets no error stage of its own, so a hit may date from before the call.
  // Comparing before and after makes just a new hit count as a failure.
  const bool hit_before = stage_hit(e, ctx.error_stage_addr);
  const std::uint32_t zc = ctx.time_addr + ctx.zc_off;
  quarbel::Status s = clear_failed(ctx);
  if (s) s = write_f64(e, ctx.time_addr, *t);
  if (s) s = write_doubles(e, ctx.state_addr, {y, ctx.state_count});
  if (s) {
    set_context_events(e, ctx.context_addr);
    {
      RootHold hold;
      s = e.call_roots(ctx.time_addr, zc);
    }
    set_context(e, ctx.context_addr);
  }
  if (s) {
    // A negative *nrt is raised to 0 before the unsigned cast. With zc_count 4 and *nrt 3, three
    // values are copied.
    const std::size_t count =
        std::min<std::size_t>(ctx.zc_count, static_cast<std::size_t>(std::max(0, *nrt)));
    s = read_doubles(e, zc, {rval, count});
  }
  if (!s) {
    keep_pending(ctx, s.error().message);
    return 1;
  }
  return !hit_before && stage_hit(e, ctx.error_stage_addr) ? 1 : 0;
}

namespace {

// Falls back to the index as text when the state has no stored name.
std::string state_name(const ResCtx& ctx, std::size_t i) {
  return i < ctx.state_names.size() ? ctx.state_names[i] : std::to_string(i);
}

// The dump of the analytic matrix and its comparison with a difference quotient, on LOG_JAC.
// PD holds -df/dy + CJ on the diagonal.
quarbel::Status dump_and_verify(ResCtx& ctx, double t, std::span<double> y,
                                std::span<const double> yprime, std::span<const double> delta,
                                std::span<const double> pd, double cj, double h,
                                std::span<const double> wt) {
  namespace ql = qbxlog;
  using quarbel_solvers::format_g;
  SimEngine& e = *ctx.engine;
  const std::size_t n = ctx.state_count;
  ql::info(quarbel_solvers::LOG_JAC, true,
           "DASSL-Solver: analytical Jacobian pd (column-major) at time=" + format_g(t, 6));
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      // Prints -pd, which is df/dy with CJ subtracted on the diagonal; the reference matrix below
      // is brought to the same form.
      ql::info_fmt(quarbel_solvers::LOG_JAC, false, "J(row={}:'{}', col={}:'{}') = {} [flat={}]", r,
                   state_name(ctx, r), c, state_name(ctx, c), format_g(-pd[r + c * n], 16),
                   r + c * n);
    }
  }
  ql::close(quarbel_solvers::LOG_JAC);

  std::vector<double> reference(n * n, 0.0), f(n);
  const double delta_default = delta_x();
  write_context(e, ctx.context_addr, CONTEXT_NUMERICAL_JAC);
  quarbel::Status s;
  // The test comes before the decrement, so the unsigned index counts n-1 down to 0 and an empty
  // system skips the loop.
  for (std::size_t j = n; j-- > 0;) {
    const double d = daskr_increment(ctx, y[j], yprime[j], h, wt[j], j, delta_default, false);
    const double kept = y[j];
    y[j] += d;
    s = clear_failed(ctx);
    if (s) s = write_doubles(e, ctx.state_addr, y);
    if (s) s = e.call_step(0, ctx.time_addr);
    if (s) s = read_doubles(e, ctx.deriv_addr, f);
    y[j] = kept;
    if (!s) break;
    for (std::size_t i = 0; i < n; ++i) {
      // Since delta = yprime - f(y), the unperturbed f(y) is yprime - delta and needs no extra
      // evaluation. With yprime = 4, delta = 1, f = 3.5 and d = 0.25 this is (3.5 - 4 + 1) / 0.25
      // = 2.
      reference[i + j * n] = (f[i] - yprime[i] + delta[i]) / d;
    }
  }
  set_context(e, ctx.context_addr);
  // Puts the unperturbed states back into the model even after a failed column; an earlier error
  // takes precedence over one from this write.
  if (auto w = write_doubles(e, ctx.state_addr, y); !w && s) s = w;
  if (!s) return s;
  for (std::size_t j = 0; j < n; ++j) reference[j * (n + 1)] -= cj;

  double max_abs = 0.0, max_rel = 0.0;
  std::size_t abs_at = 0, rel_at = 0;
  for (std::size_t at = 0; at < n * n; ++at) {
    const double abs = std::abs(-pd[at] - reference[at]);
    // The floor of 1e-15 prevents a division by zero. For a zero reference, an absolute difference
    // of 1e-6 is reported as 1e9.
    const double rel = abs / std::max(std::abs(reference[at]), 1e-15);
    if (abs > max_abs) {
      max_abs = abs;
      abs_at = at;
    }
    if (rel > max_rel) {
      max_rel = rel;
      rel_at = at;
    }
  }
  ql::info(quarbel_solvers::LOG_JAC, true, "Jacobian verification: analytical vs. numerical");
  const auto where = [&](std::size_t at) {
    // Undoes the column-major index: for n = 3, position 5 is row 2, column 1. The test for n = 0
    // avoids a division by zero, as this lambda also runs for an empty system.
    const std::size_t r = n == 0 ? 0 : at % n, c = n == 0 ? 0 : at / n;
    return fmt::format("(row={}:'{}', col={}:'{}')", r, state_name(ctx, r), c, state_name(ctx, c));
  };
  ql::info_fmt(quarbel_solvers::LOG_JAC, false, "Max absolute difference: {} at {}",
               format_g(max_abs, 6), where(abs_at));
  ql::info_fmt(quarbel_solvers::LOG_JAC, false, "Max relative difference: {} at {}",
               format_g(max_rel, 6), where(rel_at));
  ql::close(quarbel_solvers::LOG_JAC);
  return {};
}

}  // namespace

void dassl_jac(const double* t, const double* y, const double* yprime, const double* delta,
               double* pd, const double* cj, const double* h, const double* wt, double*,
               std::int32_t*) {
  ResCtx* c = RES_CTX;
  if (c == nullptr || c->jac == nullptr) return;
  ResCtx& ctx = *c;
  SimEngine& e = *ctx.engine;
  const std::size_t n = ctx.state_count;
  // The buffer grows but does not shrink, so later calls reuse it. It must not be resized while yw
  // points into it.
  if (ctx.bytes.size() < n * sizeof(double)) ctx.bytes.resize(n * sizeof(double));
  SolverPause pause;
  SlotTimer timer(rtclock::JACOBIAN);
  ++ctx.jacobians;
  const StagePair previous = set_error_stage(e, ctx.error_stage_addr, 1);
  // The perturbed copy of Y lives in the byte buffer.
  const std::span<double> yw(reinterpret_cast<double*>(ctx.bytes.data()), n);
  std::memcpy(yw.data(), y, n * sizeof(double));
  quarbel::Status s = write_f64(e, ctx.time_addr, *t);
  const std::span<const double> Y(y, n), YP(yprime, n), DELTA(delta, n), WT(wt, n);
  if (s && is_symbolic(ctx.jac_method)) {
    const EntrySink sink = [&](std::uint64_t i, std::uint64_t j, std::uint64_t, double v) {
      // Negated because the residual is yprime - f, whose derivative with respect to y contains
      // -df/dy.
      if (i < n && j < n) pd[i + j * n] = -v;
    };
    s = eval_ode_jacobian(e, ctx.time_addr, *ctx.jac, ctx.context_addr, ctx.jac_method,
                          ctx.jac_method == JM::coloredSymbolical, sink);
    if (s) {
      // Completes the matrix to CJ * I - df/dy; the diagonal of column j sits at j * (n + 1).
      for (std::size_t j = 0; j < n; ++j) pd[j * (n + 1)] += *cj;
      if (qbxlog::active(quarbel_solvers::LOG_JAC)) {
        // Costs n further model evaluations and is therefore tied to the log stream. It works on
        // yw, as y belongs to the solver and is const.
        s = dump_and_verify(ctx, *t, yw, YP, DELTA, {pd, n * n}, *cj, *h, WT);
      }
    }
  } else if (s) {
    write_context(e, ctx.context_addr, CONTEXT_NUMERICAL_JAC);
    ctx.scratch.resize(n);
    ctx.inv_delta.resize(n);
    const double delta_default = delta_x();
    const bool coloured = ctx.jac_method == JM::coloredNumerical;
    // Without colouring a group is one column, held in `single`, and the quotient is formed for
    // all n rows. With colouring, groups and rows come from the Jacobian description.
    std::vector<std::uint32_t> single(1), all_rows;
    if (!coloured) {
      all_rows.resize(n);
      for (std::size_t i = 0; i < n; ++i) all_rows[i] = static_cast<std::uint32_t>(i);
    }
    const std::size_t groups = coloured ? ctx.jac->colour_groups.size() : n;
    for (std::size_t g = 0; g < groups && s; ++g) {
      single[0] = static_cast<std::uint32_t>(g);
      const std::vector<std::uint32_t>& group = coloured ? ctx.jac->colour_groups[g] : single;
      for (const std::uint32_t j : group) {
        if (j >= n) continue;
        const double d = daskr_increment(ctx, yw[j], YP[j], *h, WT[j], j, delta_default, true);
        ctx.inv_delta[j] = 1.0 / d;
        yw[j] += d;
      }
      s = clear_failed(ctx);
      if (s) s = write_doubles(e, ctx.state_addr, yw);
      if (s) s = e.call_step(0, ctx.time_addr);
      bool skip = false;
      if (!s) {
        // A throw by the model does not end the Jacobian: this group's columns are skipped and
        // keep what pd held on entry. Other errors leave the loop with s still set.
        if (!caught_model_throw(e, s.error().message, qbxlog::active(quarbel_solvers::LOG_SOLVER),
                                *t)) {
          break;
        }
        s = {};
        skip = true;
      }
      if (!skip) s = read_doubles(e, ctx.deriv_addr, ctx.scratch);
      if (!s) break;
      if (!skip) {
        // Turns f into the residual at the perturbed point, so that subtracting DELTA below
        // cancels yprime and leaves -(f(y + d) - f(y)), which divided by d is -df/dy.
        for (std::size_t i = 0; i < n; ++i) ctx.scratch[i] = YP[i] - ctx.scratch[i];
        for (const std::uint32_t j : group) {
          if (j >= n) continue;
          const std::vector<std::uint32_t>* rows = &all_rows;
          if (coloured) {
            if (j >= ctx.jac->column_rows.size()) continue;
            rows = &ctx.jac->column_rows[j];
          }
          for (const std::uint32_t i : *rows) {
            if (i < n) pd[i + j * n] = (ctx.scratch[i] - DELTA[i]) * ctx.inv_delta[j];
          }
        }
      }
      // Also reached after a skipped group, so the next one starts from the solver's unperturbed
      // y.
      for (const std::uint32_t j : group) {
        if (j < n) yw[j] = Y[j];
      }
      if (e.spatial_history(1)) s = quarbel::fail(std::string(ASSERTION_FAILED));
    }
    if (s) {
      set_context(e, ctx.context_addr);
      // The model still holds the last perturbed states; Y is written back before the solver goes
      // on. CJ is added here because the quotients cover f alone.
      s = write_doubles(e, ctx.state_addr, Y);
      for (std::size_t j = 0; j < n; ++j) pd[j * (n + 1)] += *cj;
    }
  }
  set_context(e, ctx.context_addr);
  (void)took_error_stage(e, ctx.error_stage_addr, previous);
  // DASKR's Jacobian routine has no error code, so a failure travels through pending_error: the
  // next dassl_res call sees it and answers -2.
  if (!s) keep_pending(ctx, s.error().message);
}

}  // namespace quarbel_sim_meta::driver
