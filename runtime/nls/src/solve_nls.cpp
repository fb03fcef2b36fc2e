#include "quarbel_nls/solve_nls.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <optional>
#include <quarbel_solvers/counters.hpp>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <quarbel_solvers/sysstat.hpp>
#include <string>
#include <vector>

#include "contract_violation.hpp"
#include "quarbel_nls/dense.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/homotopy.hpp"
#include "quarbel_nls/hybrid.hpp"
#include "quarbel_nls/mixed_newton.hpp"
#include "quarbel_nls/newton.hpp"
#include "quarbel_nls/newton_diagnostics.hpp"
#include "quarbel_nls/rosters.hpp"

namespace quarbel_nls {
namespace {

using namespace quarbel_solvers;
namespace counters = quarbel_solvers::counters;

constexpr double bad_residual = 1e60;

// |a - b| within 1e-12 relative (at least absolute for small magnitudes); a NaN maximum counts
// as |a|.
bool same_time(double a, double b) {
  double m = std::max(std::fabs(a), std::fabs(b));
  if (std::isnan(m)) m = std::fabs(a);
  return std::fabs(a - b) <= 1e-12 * std::max(1.0, m);
}

void copy_into(std::span<const double> from, std::span<double> to) {
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

const char* const tries_help =
    "You can also try to allow more newton steps in the corrector step with:\n"
    "\t-homMaxNewtonSteps=<value>\n"
    "or change the tolerance for the solution with:\n"
    "\t-homHEps=<value>\n"
    "You can also try to use another backtrace stategy in the corrector step with:\n"
    "\t-homBacktraceStrategy=<fix|orthogonal>\n";
const char* const tau_help =
    "\t-homTauDecFac=<value>\n"
    "\t-homTauDecFacPredictor=<value>\n"
    "\t-homTauIncFac=<value>\n"
    "\t-homTauIncThreshold=<value>\n"
    "\t-homTauMax=<value>\n"
    "\t-homTauMin=<value>\n"
    "\t-homTauStart=<value>\n";
const char* const more_info =
    "You can use -lv=LOG_INIT_HOMOTOPY,LOG_NLS_HOMOTOPY to get more information.";

// Why an adaptive run ended, as its warning explains it.
std::string stop_text(const PathResult& r, std::uint64_t step_limit) {
  std::string t;
  switch (r.stop) {
    case PathStop::Reached:
      break;
    case PathStop::TriesExhaustedAtTauMin:
      t = "No solution for current step size tau found and tau cannot be decreased any "
          "further.\nYou can set the minimum step size tau with:\n\t-homTauMin=<value>\n";
      t += tries_help;
      break;
    case PathStop::TriesExhausted:
      t = fmt::format(
          "The maximum number of tries for one lambda is reached ({}).\nYou can change the "
          "number of tries with:\n\t-homMaxTries=<value>\n",
          solverflags::HOM.homMaxTries);
      t += tries_help;
      break;
    case PathStop::LambdaBelowMinusOne:
      t = fmt::format("lambda is smaller than -1: lambda={}\n", format_g(r.lambda, 6));
      break;
    case PathStop::StepLimit:
      t = fmt::format(
          "The maximum number of lambda steps is reached ({}).\nYou can change the maximum "
          "number of lambda steps with:\n\t-homMaxLambdaSteps=<value>\nYou can also try to "
          "influence the step size tau with the following flags:\n",
          step_limit);
      t += tau_help;
      t += "or you can also set the threshold for accepting the current bending with:\n"
           "\t-homAdaptBend=<value>\n"
           "You can also try to use another backtrace stategy in the corrector step with:\n"
           "\t-homBacktraceStrategy=<fix|orthogonal>\n";
      break;
    case PathStop::SingularTangent:
      t = "The system is singular and not solvable.\n";
      break;
    case PathStop::NoProgress:
      t = "The value specifying the bending of the homotopy curve is smaller than DBL_EPSILON "
          "(increment zero).\n";
      break;
    case PathStop::PredictorOverflow:
      t = fmt::format(
          "The step size tau cannot be decreased anymore and current tau={} already failed.\n"
          "You can influence the calculation of tau with the following flags:\n",
          format_g(r.tau, 6));
      t += tau_help;
      t += "You can also set the threshold for accepting the current bending with:\n"
           "\t-homAdaptBend=<value>\n";
      break;
  }
  return t + more_info;
}

// Marks the model as in use for the lifetime of the object; a nested use is a caller error.
class ModelUse {
 public:
  explicit ModelUse(bool& busy) : busy_(busy) {
    if (busy_) detail::contract_violation("solve_nls: the model is already in use");
    busy_ = true;
  }
  ~ModelUse() { busy_ = false; }
  ModelUse(const ModelUse&) = delete;
  ModelUse& operator=(const ModelUse&) = delete;

 private:
  bool& busy_;
};

enum class Run : std::uint8_t { Plain, Lambda0, Equidistant, Adaptive };

class Dispatch {
 public:
  Dispatch(const NlsParams& p, NlsModel& model, NlsState& state, NlsBuffers& buffers,
           const NlsBackend& backend)
      : p_(p),
        model_(model),
        state_(state),
        buf_(buffers),
        backend_(backend),
        fl_(flags()),
        n_(p.size),
        m_(effective_size(p)) {}

  std::uint32_t run();

 private:
  // Residual at x (m <= n values), output f (at least m_ values). counted: the call's own
  // statistics see it. Lambda fills the entries of the full point beyond x.
  void evaluate(std::span<const double> x, std::span<double> f, bool counted, double lambda);
  void residual(std::span<const double> x, std::span<double> f) {
    evaluate(x, f, true, state_.lambda());
  }
  void uncounted(std::span<const double> x, std::span<double> f) {
    evaluate(x, f, false, state_.lambda());
  }
  void jacobian(std::span<const double> x, std::span<double> jac, bool dense);
  bool ladder_run();
  bool general_ladder();
  bool adaptive();
  void open_equidistant_export();
  void prepare_guess();
  void log_values(std::span<const double> values, bool with_nominal);

  const NlsParams& p_;
  NlsModel& model_;
  NlsState& state_;
  NlsBuffers& buf_;
  const NlsBackend& backend_;
  Flags& fl_;
  const std::size_t n_;
  const std::size_t m_;  // n_eff
  bool busy_ = false;

  std::uint32_t code_ = 0;
  bool dropped_ = false;
  bool sparse_first_ = false;
  bool arrives_sparse_ = false;
  bool analytic_ = false;
  bool pattern_ok_ = false;
  std::int32_t rel_mode_ = 0;
  double lambda_at_entry_ = 0.0;
  bool strict_ = false;
  double adaptive_lambda_ = 1.0;  // lambda at the end of a successful path following

  std::vector<double> start_, scaling_, guess_, raw_, f0_, x_, step_start_, b1_, b2_, b3_, jac_,
      fwork_, point_;
  std::vector<std::int32_t> rel_ref_;
  std::vector<double> min_, max_;
  std::span<const std::uint32_t> colors_;

  std::uint64_t own_residuals_ = 0;
  std::uint64_t it0_ = 0, res0_ = 0, jac0_ = 0;
  std::optional<HomExport> export_;

  ResidualFn residual_fn_;
  JacobianFn jac_auto_fn_;
  JacobianFn jac_dense_fn_;
  LoadGuessFn load_guess_fn_;
};

void Dispatch::evaluate(std::span<const double> x, std::span<double> f, bool counted,
                        double lambda) {
  if (counted) {
    counters::add(5);
    if (fl_.jacobian_depth.load() == 0) {
      ++own_residuals_;
      fl_.residual_evals.fetch_add(1);
    }
  }
  const std::size_t out = std::min(m_, f.size());
  const std::size_t checked = std::min(x.size(), m_);
  for (std::size_t i = 0; i < checked; ++i) {
    if (std::isfinite(x[i])) continue;
    const VarNames names = var_names(p_.equation_index);
    qbxlog::error_fmt(LOG_NLS, false, "residualFunc{}: Iteration variable `{}` is {}.",
                      p_.equation_index, var_name(names, i), format_g(x[i], 6));
    refuse_eval();
    std::fill_n(f.begin(), out, bad_residual);
    return;
  }
  const std::size_t given = std::min(x.size(), n_);
  std::copy_n(x.begin(), given, point_.begin());
  std::fill(point_.begin() + static_cast<std::ptrdiff_t>(given), point_.end(), lambda);
  bool raised = false;
  {
    const ModelUse use(busy_);
    const std::int32_t saved = enter_eval();
    fl_.violation_noted.store(0);
    model_.residual(point_, fwork_);
    raised = leave_eval(saved);
  }
  if (raised)
    std::fill_n(f.begin(), out, bad_residual);
  else
    std::copy_n(fwork_.begin(), out, f.begin());
}

void Dispatch::jacobian(std::span<const double> x, std::span<double> jac, bool dense) {
  counters::add(6);
  fl_.jacobian_evals.fetch_add(1);
  const std::size_t given = std::min(x.size(), n_);
  std::copy_n(x.begin(), given, point_.begin());
  std::fill(point_.begin() + static_cast<std::ptrdiff_t>(given), point_.end(), state_.lambda());
  {
    const ModelUse use(busy_);
    const std::int32_t saved = enter_eval();
    model_.jacobian(point_, jac_);
    leave_eval(saved);
  }
  // The model delivers the values of the pattern whenever its Jacobian is sparse, also when the
  // sparse solver runs first; a dense request then gets them spread out.
  if (dense && p_.sparse_jacobian) {
    if (jac.size() < m_ * m_) detail::contract_violation("solve_nls: Jacobian too short");
    std::fill(jac.begin(), jac.end(), 0.0);
    if (!pattern_ok_) return;
    const std::span<const std::uint32_t> starts = p_.pattern.first(n_ + 1);
    const std::span<const std::uint32_t> rows = p_.pattern.subspan(n_ + 1, p_.nnz);
    for (std::size_t c = 0; c < m_; ++c)
      for (std::uint32_t k = starts[c]; k < starts[c + 1]; ++k)
        if (rows[k] < m_) jac[rows[k] + c * m_] = jac_[k];
    return;
  }
  if (jac.size() > jac_.size()) detail::contract_violation("solve_nls: Jacobian buffer too short");
  std::copy_n(jac_.begin(), jac.size(), jac.begin());
}

void Dispatch::log_values(std::span<const double> values, bool with_nominal) {
  const VarNames names = var_names(p_.equation_index);
  for (std::size_t i = 0; i < m_; ++i) {
    std::string line =
        fmt::format("[{:>2}] {:>30}  = {:>16}", i + 1, var_name(names, i), format_g(values[i], 8));
    if (with_nominal) line += fmt::format("\t\t nom = {:>16}", format_g(p_.nominal[i], 8));
    qbxlog::info(LOG_NLS, false, line);
  }
}

void Dispatch::prepare_guess() {
  History& h = buf_.history;
  const double t = p_.time;
  const bool use = p_.has_strict_set || t - buf_.last_time < 5 * STEP_SIZE.load();
  if (!use) {
    counters::add(16);
    copy_into(buf_.values, guess_);
    return;
  }
  HistorySelection sel;
  std::size_t k = 0;
  for (; k < h.size(); ++k) {
    if (same_time(h[k].time, t)) {
      sel.emplace(k, std::nullopt);
      counters::add(12);
      break;
    }
    if (h[k].time < t) {
      if (k + 1 < h.size() && h[k + 1].time <= t)
        sel.emplace(k, k + 1);
      else
        sel.emplace(k, std::nullopt);
      break;
    }
  }
  if (!sel && !h.empty()) sel.emplace(h.size() - 1, std::nullopt);
  history_guess(h, sel, guess_, t);
  if (sel) copy_into(h[sel->first].values, raw_);
  copy_into(guess_, buf_.values);
}

void Dispatch::open_equidistant_export() {
  if (!qbxlog::active(LOG_INIT_HOMOTOPY)) return;
  export_ = HomExport::equidistant(p_.system_number, p_.equation_index, m_);
}

bool Dispatch::general_ladder() {
  b1_ = x_;
  b2_ = x_;
  b3_ = x_;
  const SolveContext ctx{p_.time, p_.equation_index, rel_mode_ != 0, rel_mode_ == 2, true};
  const bool mixed = code_ == 0 || code_ == 4;
  const bool verbose = qbxlog::active(LOG_NLS_V);
  static const JacobianFn no_jacobian;
  const JacobianFn& hyb_jac = analytic_ ? jac_auto_fn_ : no_jacobian;
  auto hybrid = [&](std::span<const double> old) {
    counters::add(8);
    return hybrd_c(m_, x_, raw_, old, guess_, p_.nominal, p_.nominal_sign, p_.bounds, ctx,
                   residual_fn_, hyb_jac, rel_mode_, state_, buf_.hybrid_state);
  };
  bool solved = false;
  bool opened = false;
  if (mixed) {
    int k = 0;
    for (;;) {
      SolveContext newton_ctx = ctx;
      newton_ctx.opening_block = !opened;
      if (verbose) opened = true;
      if (newton_c(m_, x_, p_.nominal, p_.bounds, scaling_, b2_, residual_fn_, jac_auto_fn_,
                   analytic_, verbose ? &newton_ctx : nullptr, p_.has_strict_set)
              .solved) {
        solved = true;
        break;
      }
      counters::add(11);
      x_ = b1_;
      if (p_.has_strict_set) {
        qbxlog::debug(LOG_DT, false,
                      "Solving the casual tearing set failed! Now the strict tearing set is used.");
        strict_ = model_.strict_fallback();
        break;
      }
      if (hybrid(b2_)) {
        solved = true;
        break;
      }
      b3_ = x_;
      bool found = false;
      while (k < 3 && !found) {
        std::vector<double> y = b1_;
        found = homotopy_solve(m_, y, p_.nominal, k == 2, k == 1 ? -1.0 : 1.0, residual_fn_);
        ++k;
        if (found) x_ = y;
      }
      if (!found) break;
    }
  } else if (!hybrid(b2_)) {
    b3_ = x_;
  } else {
    solved = true;
  }
  if (mixed && !solved && !strict_) solved = hybrid(b3_);
  if (!solved && !strict_ && !p_.has_strict_set) {
    counters::add(8);
    copy_into(start_, x_);
    solved = newton_solve(m_, x_, residual_fn_);
    if (!solved && rel_mode_ == 2) {
      x_ = guess_;
      solved = newton_c(m_, x_, p_.nominal, p_.bounds, scaling_, b2_, residual_fn_, jac_auto_fn_,
                        analytic_, nullptr, false)
                   .solved;
    }
    if (!solved) {
      counters::add(8);
      std::vector<double> fvec(m_, 0.0);
      solved = hybrd_scaled(m_, x_, fvec, p_.nominal, m_ * 10000, residual_fn_);
      if (!solved) {
        x_ = guess_;
        solved = hybrd_scaled(m_, x_, fvec, p_.nominal, m_ * 10000, residual_fn_);
      }
      if (!solved) {
        x_ = guess_;
        solved = lm_solve(m_, x_, residual_fn_);
      }
      if (!solved) {
        copy_into(start_, x_);
        solved = lm_solve(m_, x_, residual_fn_);
      }
    }
  }
  if (mixed && !solved) qbxlog::debug(LOG_NLS_V, false, "Homotopy solver did not converge!");
  if (mixed && opened) qbxlog::close(LOG_NLS_V);
  return solved;
}

bool Dispatch::ladder_run() {
  step_start_ = x_;
  const bool kinsol_dense = code_ == 6 && !sparse_first_ && backend_.has_kinsol();
  const bool kinsol_sparse =
      !kinsol_dense && (sparse_first_ || (code_ == 2 && !dropped_ && backend_.has_sparse_kinsol()));
  if (kinsol_dense || kinsol_sparse) {
    copy_into(start_, x_);
    std::vector<double> work(start_.begin(), start_.begin() + static_cast<std::ptrdiff_t>(m_));
    NlsSolveRequest request{x_,
                            work,
                            std::span<const double>(start_).first(m_),
                            p_.nominal,
                            guess_,
                            colors_,
                            max_,
                            min_,
                            m_,
                            p_.time,
                            p_.equation_index,
                            analytic_};
    return kinsol_dense
               ? backend_.solve_kinsol_dense(request, load_guess_fn_, residual_fn_, jac_auto_fn_)
               : backend_.solve_sparse(request, load_guess_fn_, residual_fn_, jac_auto_fn_);
  }
  if (code_ == 3) {
    const bool solved = solve_newton_c(m_, x_, std::span<const double>(start_).first(m_),
                                       p_.nominal, p_.nominal_sign, scaling_, rel_mode_ == 1,
                                       residual_fn_, jac_auto_fn_, analytic_);
    if (!solved && p_.has_strict_set) {
      qbxlog::debug(LOG_DT, false,
                    "Solving the casual tearing set failed! Now the strict tearing set is used.");
      strict_ = model_.strict_fallback();
    }
    return solved;
  }
  if (code_ == 5) {
    for (double direction : {1.0, -1.0}) {
      std::vector<double> y = step_start_;
      if (homotopy_solve(m_, y, p_.nominal, false, direction, residual_fn_)) {
        x_ = y;
        return true;
      }
    }
    return false;
  }
  return general_ladder();
}

bool Dispatch::adaptive() {
  qbxlog::info(LOG_INIT_HOMOTOPY, false, "run along the homotopy path and solve the actual system");
  state_.set_lambda(0.0);
  std::vector<double> scale(m_ + 1, 1.0), upper(m_ + 1, DBL_MAX);
  for (std::size_t i = 0; i < m_; ++i) {
    const double v = std::fabs(x_[i]);
    scale[i] = v > p_.nominal[i] ? v : p_.nominal[i];
    upper[i] = max_[i];
  }
  // H(y): the full system with y's last entry as the homotopy variable.
  InitHom hom(
      scale, m_,
      [this](std::span<const double> y, std::span<double> out) {
        evaluate(y, out, true, y.empty() ? 0.0 : y.back());
      },
      upper);
  const std::uint32_t limit = solverflags::HOM.homMaxLambdaSteps;
  PathRequest request;
  request.step_limit = limit != 0 ? limit : 100 * static_cast<std::uint64_t>(m_);
  request.stream = LOG_INIT_HOMOTOPY;
  const double first = solverflags::HOM.homNegStartDir ? -1.0 : 1.0;
  for (int run = 1; run <= 2; ++run) {
    const double direction = run == 1 ? first : -first;
    if (run == 2)
      qbxlog::info(LOG_ASSERT, false,
                   "The homotopy algorithm is started again with opposing start direction.");
    qbxlog::debug_int(LOG_INIT_HOMOTOPY, "Homotopy run: ", run);
    qbxlog::debug_double(
        LOG_INIT_HOMOTOPY,
        run == 1 ? "startDirection = " : "Try again with startDirection = ", direction);
    std::optional<HomExport> path;
    if (qbxlog::active(LOG_INIT_HOMOTOPY)) {
      path = HomExport::adaptive(p_.system_number, p_.equation_index, m_, p_.homotopy_mode == 2,
                                 direction);
      path->add_start_row(x_);
    }
    request.start_direction = direction;
    request.on_accept = [&](std::span<const double> y) {
      if (path) path->add_row(y[m_], y.first(m_));
    };
    std::vector<double> y(m_ + 1, 0.0);
    std::copy(x_.begin(), x_.end(), y.begin());
    const PathResult r = follow_path(hom, m_, y, scale, request);
    if (r.stop == PathStop::Reached) {
      if (path) path->write();
      std::copy_n(y.begin(), m_, x_.begin());
      adaptive_lambda_ = y[m_];
      qbxlog::debug_int(LOG_INIT_HOMOTOPY, "Total number of lambda steps for this homotopy loop:",
                        static_cast<std::int32_t>(r.accepted_steps));
      counters::add(24, r.accepted_steps);
      return true;
    }
    qbxlog::warning(LOG_ASSERT, false,
                    "Homotopy algorithm did not converge.\n" + stop_text(r, request.step_limit));
  }
  return false;
}

std::uint32_t Dispatch::run() {
  // Step 1: the bracket of the statistics and the trace.
  if (p_.nominal.size() < n_ || p_.nominal_sign.size() < n_ || p_.bounds.size() < 2 * n_)
    detail::contract_violation("solve_nls: nominal, nominal_sign or bounds too short");
  sysstat::begin(static_cast<std::int32_t>(p_.equation_index), sysstat::kind_nonlinear,
                 static_cast<std::uint32_t>(m_), p_.nnz);
  if (!p_.has_strict_set)
    dt_solving(static_cast<std::int32_t>(p_.equation_index), -1, false, p_.time);
  fl_.inside_solve.store(1);
  it0_ = fl_.iterations.load();
  res0_ = fl_.residual_evals.load();
  jac0_ = fl_.jacobian_evals.load();
  auto deltas = [&] {
    return std::array<std::uint64_t, 3>{fl_.iterations.load() - it0_,
                                        fl_.residual_evals.load() - res0_,
                                        fl_.jacobian_evals.load() - jac0_};
  };

  // Step 2: an empty system only runs the model once.
  if (m_ == 0) {
    bool raised = false;
    {
      const ModelUse use(busy_);
      const std::int32_t saved = enter_eval();
      model_.residual({}, {});
      raised = leave_eval(saved);
    }
    if (raised) {
      state_.note_failure(p_.equation_index);
      counters::add(7);
    }
    fl_.inside_solve.store(0);
    sysstat::end(deltas());
    return raised ? 1 : 0;
  }
  if (buf_.values.size() != m_ || buf_.scaling.size() != m_)
    detail::contract_violation("solve_nls: values and scaling need n_eff entries");

  // Step 3: what is restored at the end, and the work vectors.
  rel_mode_ = state_.relation_mode();
  lambda_at_entry_ = state_.lambda();
  const std::int32_t saved_aborted = fl_.attempt_aborted.exchange(0);
  const std::int32_t saved_solve_error = fl_.solve_error.exchange(0);
  point_.assign(n_, 0.0);
  fwork_.assign(n_, 0.0);
  start_.assign(n_, 0.0);
  {
    const ModelUse use(busy_);
    model_.load_guess(start_);
  }
  counters::add(4);
  scaling_.assign(buf_.scaling.begin(), buf_.scaling.end());
  guess_.assign(start_.begin(), start_.begin() + static_cast<std::ptrdiff_t>(m_));
  raw_ = guess_;
  f0_.assign(m_, 0.0);
  min_.resize(m_);
  max_.resize(m_);
  for (std::size_t i = 0; i < m_; ++i) {
    min_[i] = p_.bounds[2 * i];
    max_[i] = p_.bounds[2 * i + 1];
  }

  // The pattern: n+1 column starts from 0 to nnz, nnz rows below n, then maybe n colours.
  const std::size_t nnz = p_.nnz;
  if (nnz != 0 && p_.pattern.size() >= n_ + 1 + nnz && p_.pattern[0] == 0 &&
      p_.pattern[n_] == nnz) {
    pattern_ok_ = true;
    for (std::size_t j = 0; j < n_ && pattern_ok_; ++j)
      pattern_ok_ = p_.pattern[j] <= p_.pattern[j + 1];
    for (std::size_t k = 0; k < nnz && pattern_ok_; ++k) pattern_ok_ = p_.pattern[n_ + 1 + k] < n_;
  }
  if (pattern_ok_ && p_.pattern.size() >= nnz + 2 * n_ + 1) {
    const std::span<const std::uint32_t> c = p_.pattern.subspan(n_ + 1 + nnz, n_);
    if (std::all_of(c.begin(), c.end(), [&](std::uint32_t v) { return v < n_; })) colors_ = c;
  }

  // Step 4: the method and the sparse test.
  code_ = solverflags::nls();
  dropped_ = m_ != n_;
  sparse_first_ =
      nnz != 0 && !dropped_ && backend_.has_sparse() &&
      (code_ == 2 || code_ == 6 ||
       (code_ == 0 && solverflags::nls_use_sparse(static_cast<std::uint32_t>(m_), p_.nnz)));
  arrives_sparse_ = p_.sparse_jacobian && p_.analytic_jacobian && !dropped_ && !sparse_first_;
  analytic_ = p_.analytic_jacobian && !dropped_;
  if (p_.analytic_jacobian) jac_.assign(p_.sparse_jacobian ? nnz : n_ * n_, 0.0);

  residual_fn_ = [this](std::span<const double> x, std::span<double> f) { residual(x, f); };
  jac_auto_fn_ = [this](std::span<const double> x, std::span<double> j) {
    jacobian(x, j, arrives_sparse_);
  };
  jac_dense_fn_ = [this](std::span<const double> x, std::span<double> j) { jacobian(x, j, true); };
  load_guess_fn_ = [this](std::span<double> x) {
    const ModelUse use(busy_);
    model_.load_guess(x);
  };

  // Step 5: the guess from the history.
  prepare_guess();

  // Step 6: the relations at the start point.
  if (rel_mode_ == 0) {
    x_ = guess_;
    state_.set_relation_mode(false);
  } else {
    x_ = raw_;
    if (rel_mode_ == 1) state_.set_relation_mode(true);
    uncounted(raw_, f0_);
    if (fl_.last_eval_error.load() != 0)
      qbxlog::warning(LOG_STDOUT, false,
                      "Non-Linear Solver try to handle a problem with a called assert.");
    if (p_.check_relations) {
      rel_ref_.assign(state_.relation_count(), 0);
      state_.relations(rel_ref_);
    }
    if (rel_mode_ == 1) state_.set_relation_mode(false);
  }

  // Step 7: the opening trace.
  const bool log_nls = qbxlog::active(LOG_NLS);
  if (log_nls) {
    qbxlog::info_fmt(LOG_NLS, true,
                     "############ Solve nonlinear system {} at time {} ############",
                     p_.equation_index, format_g(p_.time, 6));
    qbxlog::info(LOG_NLS, true, "initial variable values:");
    log_values(raw_, true);
    qbxlog::close(LOG_NLS);
  }

  // Step 8.
  const std::int32_t saved_stage = fl_.error_stage.exchange(2);

  // Step 9: Newton diagnostics.
  if (rel_mode_ == 2 && qbxlog::active(LOG_NLS_NEWTON_DIAGNOSTICS)) {
    const auto info = diag_of(p_.equation_index);
    if (info && info->enabled) {
      if (p_.analytic_jacobian) {
        const std::uint64_t res = fl_.residual_evals.load(), jac = fl_.jacobian_evals.load();
        const std::uint64_t own = own_residuals_;
        const VarNames names = var_names(p_.equation_index);
        const std::vector<std::string> shown = names ? *names : std::vector<std::string>{};
        const newton_diagnostics::ResidualStatusFn status = [this](std::span<const double> x,
                                                                   std::span<double> f) {
          residual(x, f);
          return fl_.last_eval_error.load() != 0;
        };
        newton_diagnostics::newton_diagnostics(p_.equation_index, x_, f0_, shown, *info, status,
                                               jac_dense_fn_);
        fl_.residual_evals.store(res);
        fl_.jacobian_evals.store(jac);
        own_residuals_ = own;
      } else {
        qbxlog::warning(LOG_ASSERT, false,
                        "NEWTON_DIAGNOSTICS: numeric jacobian not yet supported.");
      }
    }
  }

  // Step 10: the homotopy plan.
  const std::uint32_t steps = solverflags::init_lambda_steps();
  const bool equidistant = p_.homotopy_mode == 0 && p_.homotopy_support && steps > 0;
  const bool adaptive_possible = dropped_;
  const bool plain_first =
      (!equidistant && !adaptive_possible) || solverflags::HOMOTOPY_ON_FIRST_TRY == 2;
  auto start_lambda0 = [&] {
    qbxlog::info_fmt(LOG_INIT_HOMOTOPY, false,
                     "Local homotopy with adaptive step size started for nonlinear system {}.",
                     p_.system_number);
    qbxlog::info(LOG_INIT_HOMOTOPY, true, "homotopy process\n---------------------------");
    qbxlog::info(LOG_INIT_HOMOTOPY, false, "solve lambda0-system");
  };
  Run phase = Run::Plain;
  if (plain_first) {
    phase = Run::Plain;
  } else if (adaptive_possible && p_.homotopy_mode == 3) {
    start_lambda0();
    phase = Run::Lambda0;
  } else if (adaptive_possible) {
    phase = Run::Adaptive;
  } else {
    qbxlog::info_fmt(LOG_INIT_HOMOTOPY, false,
                     "Local homotopy with equidistant step size started for nonlinear system {}.",
                     p_.system_number);
    open_equidistant_export();
    phase = Run::Equidistant;
  }

  // Steps 11 to 15: the runs.
  bool solved = false;
  bool resolved = false;      // the relations changed once and the run was repeated
  bool check_passed = false;  // the last run ended with a passed relation check
  bool later_tried = false;
  bool from_path = false;
  std::uint32_t s = 0;
  for (;;) {
    if (phase == Run::Adaptive) {
      solved = adaptive();
      from_path = solved;
      check_passed = false;
      break;
    }
    if (phase == Run::Equidistant) {
      const double lambda = std::min(static_cast<double>(s) / steps, 1.0);
      qbxlog::info_fmt(LOG_INIT_HOMOTOPY, false, "[system {}] homotopy parameter lambda = {}",
                       p_.system_number, format_g(lambda, 6));
      state_.set_lambda(lambda);
    } else if (phase == Run::Lambda0) {
      state_.set_lambda(0.0);
    }
    bool ok = ladder_run();
    check_passed = false;
    if (ok && !strict_ && p_.check_relations && rel_mode_ != 0 && !resolved) {
      state_.set_relation_mode(true);
      uncounted(x_, f0_);
      std::vector<std::int32_t> now(state_.relation_count(), 0);
      state_.relations(now);
      if (now != rel_ref_) {
        x_ = step_start_;
        resolved = true;
        continue;
      }
      check_passed = true;
    }
    if (strict_) break;
    if (phase == Run::Lambda0) {
      qbxlog::info_fmt(LOG_INIT_HOMOTOPY, false,
                       "solving lambda0-system done with{} success\n---------------------------",
                       ok ? "" : " no");
      qbxlog::close(LOG_INIT_HOMOTOPY);
      if (!ok) break;
      phase = Run::Adaptive;
      continue;
    }
    if (phase == Run::Equidistant) {
      if (!ok) {
        counters::add(24, steps);
        if (export_) export_->write();
        break;
      }
      const double lambda = std::min(static_cast<double>(s) / steps, 1.0);
      qbxlog::info_fmt(
          LOG_INIT_HOMOTOPY, false,
          "[system {}] homotopy parameter lambda = {} done\n---------------------------",
          p_.system_number, format_g(lambda, 6));
      if (export_) export_->add_row(lambda, x_);
      if (s == steps) {
        counters::add(24, steps);
        if (export_) export_->write();
        solved = true;
        break;
      }
      ++s;
      std::copy(x_.begin(), x_.end(), start_.begin());
      guess_ = x_;
      raw_ = x_;
      continue;
    }
    // The plain run.
    if (ok) {
      solved = true;
      break;
    }
    if (!later_tried && rel_mode_ != 2) {
      const double lt = buf_.later_time, t = p_.time;
      double mag = std::max(std::fabs(lt), std::fabs(t));
      if (std::isnan(mag)) mag = std::fabs(lt);
      if (t < lt && std::fabs(lt - t) > 1e-12 * std::max(1.0, mag)) {
        later_tried = true;
        if (buf_.later_values.size() != m_)
          detail::contract_violation("solve_nls: later_values needs n_eff entries");
        qbxlog::info(LOG_NLS, false, "Try again from the solution stored for a later time.");
        x_.assign(buf_.later_values.begin(), buf_.later_values.end());
        std::copy(x_.begin(), x_.end(), start_.begin());
        guess_ = x_;
        raw_ = x_;
        copy_into(x_, buf_.values);
        continue;
      }
    }
    if (adaptive_possible) {
      qbxlog::warning_fmt(LOG_ASSERT, false,
                          "Failed to solve the initial system {} without homotopy method.",
                          p_.system_number);
      if (p_.homotopy_mode == 3) {
        start_lambda0();
        phase = Run::Lambda0;
      } else {
        phase = Run::Adaptive;
      }
      continue;
    }
    if (equidistant) {
      qbxlog::warning_fmt(LOG_ASSERT, false,
                          "Failed to solve the initial system {} without homotopy method. The "
                          "local homotopy method with equidistant step size is used now.",
                          p_.system_number);
      open_equidistant_export();
      s = 0;
      phase = Run::Equidistant;
      continue;
    }
    break;
  }

  // Step 17: the end of the call.
  if (resolved) state_.set_relation_mode(true);
  if (solved && !strict_) {
    if ((code_ == 0 || code_ == 4) && !from_path) {
      {
        const ModelUse use(busy_);
        model_.load_guess(point_);
      }
      std::copy_n(point_.begin(), m_, x_.begin());
    } else if (!check_passed) {
      // After a path following the model is left at the end point of the path.
      evaluate(x_, f0_, false, from_path ? adaptive_lambda_ : state_.lambda());
    }
  }
  state_.set_lambda(lambda_at_entry_);
  if (solved)
    std::copy(scaling_.begin(), scaling_.end(), buf_.scaling.begin());
  else
    std::fill(buf_.scaling.begin(), buf_.scaling.end(), 0.0);

  std::uint32_t result = 0;
  if (strict_) {
    result = 2;
  } else if (solved) {
    const std::int32_t context = EVAL_CONTEXT.load();
    if (context >= 1 && context <= 3) {
      History& h = buf_.history;
      if (!h.empty() && h.front().time - p_.time > 0 && !same_time(h.front().time, p_.time))
        counters::add(14);
      history_store(h, x_, p_.time);
      if (p_.time >= buf_.later_time) {
        if (buf_.later_values.size() != m_)
          detail::contract_violation("solve_nls: later_values needs n_eff entries");
        std::copy(x_.begin(), x_.end(), buf_.later_values.begin());
        buf_.later_time = p_.time;
      }
    }
    buf_.last_time = p_.time;
  } else {
    if (rel_mode_ != 2) state_.set_relation_mode(false);
    residual(raw_, f0_);
    state_.note_failure(p_.equation_index);
    if (fl_.eval_depth.load() > 0) {
      fl_.inner_error_noted.store(1);
    } else {
      const std::int32_t stage = fl_.error_stage.load();
      if (stage == 1 || stage == 2 || stage == 3 || stage == 5) fl_.error_noted.store(1);
    }
    counters::add(7);
    result = 1;
  }

  if (log_nls) {
    const auto d = deltas();
    SystemCounters& c = counters_of(p_.equation_index);
    const std::uint64_t its = c.iterations.fetch_add(d[0]) + d[0];
    const std::uint64_t res = c.residual_evals.fetch_add(own_residuals_) + own_residuals_;
    const std::uint64_t jac = c.jacobian_evals.fetch_add(d[2]) + d[2];
    qbxlog::info(LOG_NLS, true,
                 result == 1 ? "Solution status: FAILED" : "Solution status: SOLVED");
    qbxlog::info_fmt(LOG_NLS, false, " number of iterations           : {}", its);
    qbxlog::info_fmt(LOG_NLS, false, " number of function evaluations : {}", res);
    qbxlog::info_fmt(LOG_NLS, false, " number of jacobian evaluations : {}", jac);
    qbxlog::info(LOG_NLS, true, "solution values:");
    log_values(x_, false);
    qbxlog::close(LOG_NLS);
    qbxlog::close(LOG_NLS);
    qbxlog::close(LOG_NLS);
  }

  if (rel_mode_ != 2) state_.set_relation_mode(rel_mode_ != 0);
  fl_.attempt_aborted.store(saved_aborted);
  fl_.solve_error.store(saved_solve_error);
  fl_.inside_solve.store(0);
  sysstat::end(deltas());
  fl_.error_stage.store(saved_stage);
  return result;
}

}  // namespace

std::uint32_t solve_nls(const NlsParams& params, NlsModel& model, NlsState& state,
                        NlsBuffers& buffers, const NlsBackend& backend) {
  Dispatch call(params, model, state, buffers, backend);
  return call.run();
}

}  // namespace quarbel_nls
