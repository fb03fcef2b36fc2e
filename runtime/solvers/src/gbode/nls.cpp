/*
 * Solves the implicit stage equations of Runge-Kutta and multistep formulas by a simplified Newton
 * iteration, in which one factorised matrix serves many iterations and often several steps. A
 * solve sets up the patterns, scales the errors, renews the Jacobian if it is stale or a refresh
 * is asked for, and only refactorises when the step size alone has changed; judge then rules on
 * each iteration. Fully implicit methods are first transformed into real and complex blocks of the
 * order of the system. With a fast subset, vectors have one entry per fast state and the model is
 * called through full-length buffers. An error means the model failed, while lack of convergence
 * is an ordinary result.
 */
#include "quarbel_solvers/gbode/nls.hpp"

#include <fmt/format.h>
#include <klu.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {

namespace {

constexpr double dbl_max = std::numeric_limits<double>::max();
constexpr double eps = 2.220446049250313e-16;
constexpr double sqrt_eps = 1.4901161193847656e-08;

[[noreturn]] void programming_error(const std::string& text) {
  std::fprintf(stderr, "gbode nls: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void need(bool condition, const char* invariant) {
  if (!condition) programming_error(invariant);
}

void need_size(std::span<const double> v, std::size_t size, const char* what) {
  if (v.size() < size)
    programming_error(fmt::format("{}: {} entries, {} needed", what, v.size(), size));
}

// The whole text parsed as a real, or nullopt.
std::optional<double> parse_real(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double value = 0.0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Trailing characters, as in 0.5x, make the whole text invalid, and from_chars does not skip
  // leading blanks either.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

double delta_x() {
  return simflags::with(
      [](const simflags::SimFlags& f) { return f.deltaXSolver.value_or(sqrt_eps); });
}

}  // namespace

// Applies the m by m row-major matrix to m blocks of n numbers. With n = 1, the matrix {1, 2, 3,
// 4} and x = {5, 6} give {17, 39}. out must not overlap x, because a block is cleared before the
// input has been read to its end.
void nls::kron_vec(std::span<const double> mat, std::size_t m, std::size_t n,
                   std::span<const double> x, std::span<double> out) {
  if (m == 0) return;
  need_size(mat, m * m, "kron_vec matrix");
  need_size(x, m * n, "kron_vec input");
  if (out.size() < m * n) programming_error("kron_vec: output too short");
  for (std::size_t i = 0; i < m; ++i) {
    double* o = out.data() + i * n;
    std::fill(o, o + n, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
      const double a = mat[i * m + k];
      // Skipping zeros saves work and also keeps an infinite or not-a-number block out of rows
      // that do not use it.
      if (a == 0.0) continue;
      const double* xk = x.data() + k * n;
      for (std::size_t j = 0; j < n; ++j) o[j] += a * xk[j];
    }
  }
}

// Evaluates the model at y and writes the derivative to f. True means usable, false that the model
// raised an error that was caught here, and a failed Result that the evaluation itself failed.
quarbel::Result<bool> eval_at(nls::Fast* fast, Ode& model, bool stage_buffer, std::size_t stage,
                              double t, std::span<const double> y, std::span<double> f) {
  if (!fast) {
    const ErrorStageToken token = model.catch_begin();
    const quarbel::Status r = model.eval(t, y, f);
    const bool failed = model.catch_end(token);
    if (!r) return std::unexpected(r.error());
    return !failed;
  }
  // The slow entries come from what the buffer already holds, and only the fast ones are
  // overwritten. The plain call, with stage_buffer false, also leaves full_state and
  // full_derivative as the base point that eval_jacobian reads.
  std::vector<double>& buffer = stage_buffer ? fast->stage_states.at(stage) : fast->full_state;
  const std::size_t n = fast->fast_states.size();
  for (std::size_t i = 0; i < n; ++i) buffer[fast->fast_states[i]] = y[i];
  const ErrorStageToken token = model.catch_begin();
  const quarbel::Status r = model.eval_fast(t, buffer, fast->full_derivative);
  const bool failed = model.catch_end(token);
  if (!r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < n; ++i) f[i] = fast->full_derivative[fast->fast_states[i]];
  return !failed;
}

// Chooses the tolerances and limits from the method and sizes the work arrays. The matrices are
// not built here but on the first solve, when the model's pattern is at hand.
GbNls GbNls::make(const tableau::Tableau& tab, std::size_t n, std::size_t colour_count,
                  bool use_model_jacobian, std::uint8_t jacobian_mode, double tol) {
  GbNls s;
  s.n = n;
  s.n_full = n;
  s.tol = tol;
  s.use_model_jacobian = use_model_jacobian;
  s.jacobian_mode = jacobian_mode;

  double u = 0.03;
  if (!tab.richardson) {
    const int p = tab.order;
    const int q = tab.ctrl_order;
    // Orders 5 and 3 give 0.1^(6/4), about 0.032, and orders 9 and 7 would give 0.056 and are cut
    // to 0.05. A difference of 1 or less keeps 0.03.
    if (p - q > 0 && p - q != 1) u = std::min(std::pow(0.1, double(p + 1) / double(q + 1)), 0.05);
  }
  // Corrections are measured in units of the tolerance, so rounding weighs more as tol shrinks. At
  // tol = 1e-6 the term is 2.2e-9 and u decides; it takes over below about 7e-14.
  const double eps_term = 10.0 * eps / tol;
  s.newton_tol = std::fmax(eps_term, u);
  // fmax discards a not-a-number, while std::max with eps_term first keeps it. This way a
  // not-a-number tolerance shows in newton_tol instead of being hidden by u.
  if (std::isnan(std::max(eps_term, u))) s.newton_tol = eps_term;

  // A value outside 0 to 1 falls back to the default, and so does a not-a-number, which fails both
  // comparisons.
  if (const auto d = parse_real(raw_value("gbnls_internal_damping")); d && *d >= 0.0 && *d <= 1.0)
    s.damping = *d;
  else
    s.damping = 0.8;
  if (const auto k = parse_real(raw_value("gbnls_internal_jackeep")); k && *k > 0.0) {
    s.jac_keep = *k;
  } else if (n < 9) {
    s.jac_keep = 0.001;
  } else {
    // The more colour groups, the dearer a Jacobian, so an old one is kept at slower convergence.
    // With as many colours as states the result is 10^-1.25, about 0.056; with 1 colour and 99
    // states it is about 0.0018.
    s.jac_keep = std::pow(
        10.0, 1.75 * std::log(double(colour_count) + 1.0) / std::log(double(n) + 1.0) - 3.0);
  }

  std::size_t m = 1;
  if (tab.t_transform) {
    const tableau::TTransform& tr = *tab.t_transform;
    s.n_real_slots = tr.n_gamma;
    s.n_complex_slots = tr.n_pairs;
    m = tr.n_real + 2 * tr.n_complex;
    // The iteration limit grows with the number of coupled blocks: one real block and one pair
    // give m = 3 and 10 iterations.
    s.max_iterations = static_cast<std::uint32_t>(2 * m + 4);
  }
  // The largest double stands for an unknown rate. Even after damping it is so large that a first
  // iteration passes only with a negligible correction.
  s.rates.assign(tab.stages, dbl_max);
  s.scales.assign(n, 0.0);
  s.residual.assign(m * n, 0.0);
  s.f_stage.assign(n, 0.0);
  s.f_start.assign(n, 0.0);
  s.work_state.assign(n, 0.0);
  s.inv_increments.assign(n, 0.0);
  s.z.assign(m * n, 0.0);
  s.w.assign(m * n, 0.0);
  s.f_stages.assign(m * n, 0.0);
  s.f_first.assign(n, 0.0);
  s.complex_work.assign(2 * n, 0.0);
  return s;
}

// Turns a solver that is being moved from into one for a subset of the states. fast_states starts
// empty and must be filled before a solve; the rebuild mark makes the next ensure_systems restrict
// the pattern to it.
GbNls GbNls::with_fast(std::size_t stages) && {
  nls::Fast f;
  f.full_state.assign(n_full, 0.0);
  f.stage_states.assign(stages, std::vector<double>(n_full, 0.0));
  f.full_derivative.assign(n_full, 0.0);
  f.derivative_copy.assign(n_full, 0.0);
  f.full_work.assign(n_full, 0.0);
  f.full_seed.assign(n_full, 0.0);
  f.rebuild = true;
  fast = std::move(f);
  return std::move(*this);
}

// Builds the pattern, the index maps and the symbolic analysis once and then returns at once. A
// changed set of fast states takes effect only if fast->rebuild is set, and n must by then equal
// the number of fast states.
void GbNls::ensure_systems(Ode& model) {
  if (linsys && !(fast && fast->rebuild)) return;

  // The model's pattern over all states.
  nls::OdePattern full;
  const IndexLists& rows = model.jac_rows_by_col();
  full.col_start.push_back(0);
  for (std::size_t j = 0; j < n_full; ++j) {
    // A column for which the model gives no row list is taken as dense.
    if (j < rows.size()) {
      for (std::uint32_t r : rows[j]) {
        if (r >= n_full)
          programming_error(fmt::format("row {} of column {} outside the states", r, j));
        full.row_index.push_back(r);
      }
    } else {
      for (std::size_t r = 0; r < n_full; ++r)
        full.row_index.push_back(static_cast<std::uint32_t>(r));
    }
    full.col_start.push_back(static_cast<std::uint32_t>(full.row_index.size()));
  }
  full.colours = model.jac_colors();
  // Without colours from the model each column forms its own group, which costs one evaluation per
  // column.
  if (full.colours.empty()) {
    for (std::size_t j = 0; j < n_full; ++j)
      full.colours.push_back({static_cast<std::uint32_t>(j)});
  }

  if (fast) {
    fast->rebuild = false;
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> position(n_full, none);
    for (std::size_t i = 0; i < fast->fast_states.size(); ++i)
      position.at(fast->fast_states[i]) = i;
    nls::OdePattern restricted;
    restricted.col_start.push_back(0);
    for (std::size_t k : fast->fast_states) {
      for (std::uint32_t p = full.col_start[k]; p < full.col_start[k + 1]; ++p) {
        const std::size_t r = position[full.row_index[p]];
        if (r != none) restricted.row_index.push_back(static_cast<std::uint32_t>(r));
      }
      restricted.col_start.push_back(static_cast<std::uint32_t>(restricted.row_index.size()));
    }
    // Greedy recolouring of the restricted columns.
    const std::size_t nf = fast->fast_states.size();
    std::vector<bool> coloured(nf, false);
    std::vector<std::size_t> marked(nf, none);  // pass that last marked each row
    std::size_t left = nf;
    // Each pass collects columns that share no row. Columns with rows {0}, {0, 1} and {1} give the
    // groups {0, 2} and {1}. The loop ends because the first uncoloured column of a pass cannot
    // clash: the marks then hold earlier passes or none.
    for (std::size_t pass = 0; left > 0; ++pass) {
      std::vector<std::uint32_t> group;
      for (std::size_t j = 0; j < nf; ++j) {
        if (coloured[j]) continue;
        bool clash = false;
        for (std::uint32_t p = restricted.col_start[j]; p < restricted.col_start[j + 1]; ++p)
          clash = clash || marked[restricted.row_index[p]] == pass;
        if (clash) continue;
        for (std::uint32_t p = restricted.col_start[j]; p < restricted.col_start[j + 1]; ++p)
          marked[restricted.row_index[p]] = pass;
        coloured[j] = true;
        --left;
        group.push_back(static_cast<std::uint32_t>(j));
      }
      restricted.colours.push_back(std::move(group));
    }
    pattern = std::move(restricted);
    full_pattern = std::move(full);
    // The Jacobian values and convergence rates belong to the former set of states, so both are
    // given up.
    jacobian_stale = true;
    std::fill(rates.begin(), rates.end(), dbl_max);
  } else {
    pattern = std::move(full);
  }

  const nls::OdePattern& pat = *pattern;
  jac_values.assign(pat.row_index.size(), 0.0);
  const std::span<const double> maxs = model.maxs();
  upper_bounds.assign(maxs.begin(), maxs.end());

  GbLinSys sys;
  sys.n = n;
  sys.col_start.push_back(0);
  std::vector<std::int32_t> column;
  for (std::size_t j = 0; j < n; ++j) {
    // The matrix pattern is the Jacobian's plus the diagonal, sorted and without repeats: rows {2,
    // 0} of column 1 become {0, 1, 2}. The diagonal is needed for the shift that the factor
    // functions add.
    column.assign(pat.row_index.begin() + pat.col_start[j],
                  pat.row_index.begin() + pat.col_start[j + 1]);
    column.push_back(static_cast<std::int32_t>(j));
    std::sort(column.begin(), column.end());
    column.erase(std::unique(column.begin(), column.end()), column.end());
    sys.row_index.insert(sys.row_index.end(), column.begin(), column.end());
    sys.col_start.push_back(static_cast<std::int32_t>(sys.row_index.size()));
  }
  // jac_map takes the p-th Jacobian value to its place in the matrix, and diag_pos does the same
  // for the diagonal of each column. The factor functions then need no searching.
  sys.jac_map.resize(pat.row_index.size());
  sys.diag_pos.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const auto first = sys.row_index.begin() + sys.col_start[j];
    const auto last = sys.row_index.begin() + sys.col_start[j + 1];
    const auto at = [&](std::int32_t r) {
      // The row is known to be in the column, so lower_bound lands exactly on it.
      return static_cast<std::uint32_t>(std::lower_bound(first, last, r) - sys.row_index.begin());
    };
    for (std::uint32_t p = pat.col_start[j]; p < pat.col_start[j + 1]; ++p)
      sys.jac_map[p] = at(static_cast<std::int32_t>(pat.row_index[p]));
    sys.diag_pos[j] = at(static_cast<std::int32_t>(j));
  }
  const std::size_t nnz = sys.row_index.size();
  real_values.assign(n_real_slots, std::vector<double>(nnz, 0.0));
  // Complex entries are stored as pairs, the real part at 2k and the imaginary part at 2k + 1.
  complex_values.assign(n_complex_slots, std::vector<double>(2 * nnz, 0.0));
  sys.real_lu.resize(n_real_slots);
  sys.cplx_lu.resize(n_complex_slots);
  if (sparse_analysis) {
    auto shared = klu::real::Shared::analyze(static_cast<std::int32_t>(n), sys.col_start,
                                             sys.row_index, n_real_slots, n_complex_slots);
    // If the analysis fails, klu stays empty and the factor and solve functions use their GbLu
    // slots instead.
    if (shared) sys.klu = std::move(*shared);
  }
  linsys.reset();  // the old numeric objects go before the new analysis is used
  linsys = std::move(sys);
}

// Sets one weight per unknown so that a scaled error of 1 is just at the tolerance. With tol =
// 0.001, nominal 1 and larger magnitude 3 the weight is 1 / 0.004 = 250. nominals is indexed by
// full state, a and b by unknown.
void GbNls::make_scales(std::span<const double> nominals, std::span<const double> a,
                        std::span<const double> b) {
  need_size(a, n, "make_scales");
  need_size(b, n, "make_scales");
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = fast ? fast->fast_states[i] : i;
    const double fa = std::fabs(a[i]);
    const double fb = std::fabs(b[i]);
    const double mx = fa < fb ? fb : fa;  // a not-a-number maximum takes |a[i]|
    scales[i] = 1.0 / (tol * nominals[k] + tol * mx);
  }
}

double GbNls::rms(std::span<const double> v) const {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i] * scales[i];
    sum += x * x;
  }
  return std::sqrt(sum / double(n));
}

// Fills jac_values in pattern order. The derivative at the same point must have been computed just
// before by eval_at with stage_buffer false: the differences start from it, and with a fast subset
// the point itself is read from full_state and not from y. False means that the model raised an
// error.
quarbel::Result<bool> GbNls::eval_jacobian(Ode& model, double t, std::span<const double> y,
                                           std::span<const double> nominals) {
  ++jacobian_evaluations;
  need(pattern.has_value(), "Jacobian before the pattern");
  const nls::OdePattern& pat = *pattern;

  if (use_model_jacobian && model.has_jacobian_vector()) {
    const ErrorStageToken token = model.catch_begin();
    std::optional<std::string> error;
    bool done = false;
    if (!fast) {
      // Mode 255 tries the model's matrix with code 2 and falls back to the products below if that
      // fails. With another mode a failure is final.
      const auto method = static_cast<JacobianMethodCode>(jacobian_mode == 255 ? 2 : jacobian_mode);
      const bool ok = model.jacobian_matrix(t, y, method, jac_values);
      if (jacobian_mode != 255 || ok) {
        done = true;
        if (!ok) error = "##GBODE## the model could not evaluate its Jacobian";
      }
    }
    if (!done) {
      // Products with one seed per colour group.
      const std::span<const double> point = fast ? std::span<const double>(fast->full_state) : y;
      // Without a fast subset the work arrays double as seed and product, so their earlier
      // contents are lost.
      std::span<double> seed =
          fast ? std::span<double>(fast->full_seed) : std::span<double>(work_state);
      std::span<double> product =
          fast ? std::span<double>(fast->full_work) : std::span<double>(f_stage);
      std::fill(seed.begin(), seed.end(), 0.0);
      for (const auto& group : pat.colours) {
        for (std::uint32_t j : group) seed[fast ? fast->fast_states[j] : j] = 1.0;
        if (!model.jacobian_vector(t, point, seed, product)) {
          error = "##GBODE## the model could not multiply by its Jacobian";
          for (std::uint32_t j : group) seed[fast ? fast->fast_states[j] : j] = 0.0;
          break;
        }
        for (std::uint32_t j : group) {
          for (std::uint32_t p = pat.col_start[j]; p < pat.col_start[j + 1]; ++p) {
            const std::uint32_t r = pat.row_index[p];
            // The columns of a group share no row, so an entry of the product belongs to one
            // column and can be copied directly.
            jac_values[p] = product[fast ? fast->fast_states[r] : r];
          }
          seed[fast ? fast->fast_states[j] : j] = 0.0;
        }
      }
    }
    // The catch is closed before an error is returned, so the model is not left with it open.
    const bool failed = model.catch_end(token);
    if (error) return quarbel::fail(*error);
    return !failed;
  }

  // Coloured finite differences.
  const double delta = delta_x();
  std::span<double> perturbed;
  std::span<const double> f0;
  std::span<double> fp;
  if (fast) {
    // The evaluations below write into full_derivative, so the base values have to be copied out
    // first.
    std::copy(fast->full_derivative.begin(), fast->full_derivative.end(),
              fast->derivative_copy.begin());
    std::copy(fast->full_state.begin(), fast->full_state.end(), fast->full_work.begin());
    perturbed = fast->full_work;
    f0 = fast->derivative_copy;
    fp = fast->full_derivative;
  } else {
    need_size(y, n, "eval_jacobian state");
    std::copy_n(y.begin(), n, work_state.begin());
    perturbed = work_state;
    f0 = f_start;
    fp = f_stage;
  }
  for (const auto& group : pat.colours) {
    for (std::uint32_t j : group) {
      const std::size_t k = fast ? fast->fast_states[j] : j;
      const double x = perturbed[k];
      // The increment scales with the state but not below 0.001 times delta. At x = 0 with small
      // other terms and the default delta it is about 1.5e-11.
      double d = delta * std::max({std::fabs(tol * (std::fabs(x) + nominals[k])),
                                   std::fabs(delta * f0[k]), std::fabs(x), 0.001});
      // Rounds the increment to what x can really take up, so that its inverse matches the
      // distance moved.
      d = (x + d) - x;
      // A state that would reach its upper bound is moved downwards instead.
      if (k < upper_bounds.size() && x + d >= upper_bounds[k]) d = -d;
      perturbed[k] = x + d;
      inv_increments[j] = 1.0 / d;
    }
    const ErrorStageToken token = model.catch_begin();
    const quarbel::Status r =
        fast ? model.eval_fast(t, perturbed, fp) : model.eval(t, perturbed, fp);
    (void)model.catch_end(token);
    if (!r) return std::unexpected(r.error());
    ++difference_evaluations;
    for (std::uint32_t j : group) {
      const std::size_t k = fast ? fast->fast_states[j] : j;
      for (std::uint32_t p = pat.col_start[j]; p < pat.col_start[j + 1]; ++p) {
        const std::size_t r = fast ? fast->fast_states[pat.row_index[p]] : pat.row_index[p];
        jac_values[p] = (fp[r] - f0[r]) * inv_increments[j];
      }
      // The value is copied back from the base point, not found by subtraction, so no rounding
      // error stays behind for the next group.
      perturbed[k] = fast ? fast->full_state[k] : y[k];
    }
  }
  return true;
}

std::int32_t GbNls::factor_dirk(double h_gamma) {
  need(linsys.has_value(), "factor before the pattern");
  std::vector<double>& values = real_values.at(0);
  // Diagonal places that the Jacobian does not cover are only added to below, so old values must
  // be cleared first.
  std::fill(values.begin(), values.end(), 0.0);
  for (std::size_t p = 0; p < jac_values.size(); ++p)
    values[linsys->jac_map[p]] = h_gamma * jac_values[p];
  for (std::uint32_t d : linsys->diag_pos) values[d] += -1.0;
  return linsys->factor_real(0, values);
}

// Replaces b by the solution with the factors of the slot. If the slot holds no factors, b is left
// as it is and no error is reported.
void GbNls::solve_real(std::size_t slot, std::span<double> b) {
  need(linsys.has_value(), "solve before factor");
  if (linsys->klu) {
    klu_numeric* numeric = linsys->klu->real_slots()[slot];
    if (!numeric) return;  // never factorised
    klu_solve(linsys->klu->symbolic(), numeric, static_cast<std::int32_t>(n), 1, b.data(),
              linsys->klu->common());
    return;
  }
  if (linsys->real_lu.at(slot)) linsys->real_lu[slot]->solve(b);
}

void GbNls::solve_slot0(std::span<double> b) {
  solve_real(0, b);
}

// Solves one complex system whose right-hand side is given as separate real and imaginary parts,
// and overwrites both.
void GbNls::solve_complex(std::size_t slot, std::span<double> re, std::span<double> im) {
  need(linsys.has_value(), "solve before factor");
  if (linsys->klu) {
    klu_numeric* numeric = linsys->klu->complex_slots()[slot];
    if (!numeric) return;
    // KLU wants the complex vector interleaved, as re0, im0, re1, im1.
    for (std::size_t j = 0; j < n; ++j) {
      complex_work[2 * j] = re[j];
      complex_work[2 * j + 1] = im[j];
    }
    klu_z_solve(linsys->klu->symbolic(), numeric, static_cast<std::int32_t>(n), 1,
                complex_work.data(), linsys->klu->common());
    for (std::size_t j = 0; j < n; ++j) {
      re[j] = complex_work[2 * j];
      im[j] = complex_work[2 * j + 1];
    }
    return;
  }
  if (!linsys->cplx_lu.at(slot)) return;
  // The GbLu route solves a real system of order 2n, so here the work array holds all real parts
  // and then all imaginary parts.
  std::copy_n(re.begin(), n, complex_work.begin());
  std::copy_n(im.begin(), n, complex_work.begin() + n);
  linsys->cplx_lu[slot]->solve(complex_work);
  std::copy_n(complex_work.begin(), n, re.begin());
  std::copy_n(complex_work.begin() + n, n, im.begin());
}

// Decides after iteration k whether to stop, go on or give up, and sets jacobian_stale for the
// next solve. norm is the scaled size of the last correction and floor the level of rounding. rate
// outlives the solve, while theta and previous start at 0 in each one.
GbNls::Judged GbNls::judge(std::uint32_t k, double norm, double floor, double& rate, double& theta,
                           double& previous) {
  if (k < 2) {
    // The carried-over rate, damped so that a large one shrinks quickly.
    rate = std::pow(std::max(rate, eps), damping);
  } else {
    // theta is the ratio of successive corrections. A large one counts as divergence only above
    // the rounding floor, since below it the ratio is mere noise.
    theta = norm / std::max(previous, eps);
    if (floor < norm && theta >= divergence_limit) {
      jacobian_stale = true;
      return Judged::not_converged;
    }
    // If the corrections keep shrinking by theta, the sum of those still to come is theta / (1 -
    // theta) times the last one: for theta = 0.2 that is a quarter of it.
    rate = theta / (1.0 - theta);
  }
  if (!std::isfinite(norm) || !std::isfinite(rate)) return Judged::not_converged;
  if (norm <= floor || rate * norm < newton_tol) {
    // Slow convergence asks for a new Jacobian next time although this solve succeeded. After a
    // single iteration theta is still 0, so the Jacobian is normally kept.
    jacobian_stale = theta >= jac_keep;
    return Judged::converged;
  }
  // The minimum keeps the unsigned subtraction from wrapping once k has passed the limit.
  const std::uint32_t remaining = max_iterations - std::min(k, max_iterations);
  if (remaining == 0) {
    jacobian_stale = true;
    return Judged::not_converged;
  }
  // Estimates the error left after the remaining iterations. With theta 0.5, 3 iterations left and
  // norm 0.1 it is 0.125 / 0.5 * 0.1 = 0.025. If that misses newton_tol, the solve is ended early.
  // In the first iteration theta is 0 and the forecast lets it pass.
  const double predicted = std::pow(theta, double(remaining)) / (1.0 - theta) * norm;
  if (predicted > newton_tol) {
    jacobian_stale = true;
    return Judged::not_converged;
  }
  previous = norm;
  return Judged::next;
}

// Iterates on known - coefficient * value + h_gamma * f(value) = 0 for one stage, with the matrix
// left in slot 0. value holds the guess on entry and the last iterate on return, converged or not.
Outcome GbNls::newton_scalar(Ode& model, std::size_t rate_index, std::size_t stage, double t_stage,
                             double h_gamma, double coefficient, std::span<const double> known,
                             std::span<double> value) {
  need(linsys.has_value(), "solve before factor");
  need_size(known, n, "newton_scalar known");
  need_size(value, n, "newton_scalar value");
  double theta = 0.0;
  double previous = 0.0;
  for (std::uint32_t k = 1;; ++k) {
    const auto ran = eval_at(fast ? &*fast : nullptr, model, true, stage, t_stage, value, f_stage);
    if (!ran) return std::unexpected(ran.error());
    for (std::size_t i = 0; i < n; ++i)
      residual[i] = known[i] - coefficient * value[i] + h_gamma * f_stage[i];
    solve_slot0(residual);
    // The matrix is the derivative of the residual, so the solved correction is subtracted;
    // solve_firk uses the opposite sign and adds it.
    for (std::size_t i = 0; i < n; ++i) value[i] -= residual[i];
    ++newton_iterations;
    const double norm = rms(residual);
    // A correction at about ten units of rounding of the value cannot be improved, and judge
    // accepts it whatever the rate.
    const double floor = 2.220446049250313e-15 * rms(value);
    const Judged j = judge(k, norm, floor, rates.at(rate_index), theta, previous);
    if (j != Judged::next) return j == Judged::converged ? Solve::converged : Solve::not_converged;
  }
}

// Solves one stage of a diagonally implicit method. The matrix is prepared at the first implicit
// stage and reused by the later ones, so the stages of a step must be solved in order and the
// method should have equal diagonal coefficients.
Outcome GbNls::solve_dirk(Ode& model, const tableau::Tableau& tab, std::size_t stage, double t,
                          double h, double h_prev, std::span<const double> y_start,
                          std::span<const double> known, std::span<double> value, bool refresh,
                          std::span<const double> nominals) {
  ensure_systems(model);
  make_scales(nominals, y_start, value);
  const std::size_t s = tab.stages;
  const double a_ii = tab.a.at(stage * s + stage);
  // A zero in the first diagonal place means an explicit first stage, so the matrix work moves to
  // stage 1.
  const std::size_t first_implicit = tab.a.at(0) != 0.0 ? 0 : 1;
  if (stage == first_implicit) {
    if (refresh || jacobian_stale) {
      // This evaluation supplies the base derivative and, with a fast subset, the base state for
      // eval_jacobian.
      const auto ran = eval_at(fast ? &*fast : nullptr, model, false, 0, t, y_start, f_start);
      if (!ran) return std::unexpected(ran.error());
      if (!*ran) return Solve::not_converged;
      const auto usable = eval_jacobian(model, t, y_start, nominals);
      if (!usable) return std::unexpected(usable.error());
      if (!*usable) return Solve::not_converged;
      if (factor_dirk(h * a_ii) != 0) return Solve::not_converged;
    } else if (h != h_prev) {
      if (factor_dirk(h * a_ii) != 0) return Solve::not_converged;
    }
  }
  // After a refresh the old convergence rate says nothing about the new matrix. Each stage has its
  // own rate.
  if (refresh) rates.at(stage) = dbl_max;
  return newton_scalar(model, stage, stage, t + tab.c.at(stage) * h, h * a_ii, 1.0, known, value);
}

// Solves the single implicit equation of a multistep formula at the new time t. The Jacobian is
// taken at the previous point, t - h and y_prev, and the last entries of b and c supply the
// factors of the derivative and of the unknown.
Outcome GbNls::solve_multistep(Ode& model, const tableau::Tableau& tab, double t, double h,
                               double h_prev, std::span<const double> y_prev,
                               std::span<const double> known, std::span<double> value, bool refresh,
                               std::span<const double> nominals) {
  ensure_systems(model);
  // The scales come from the starting guess in value alone, which is why it is passed twice.
  make_scales(nominals, value, value);
  const std::size_t s = tab.stages;
  const double beta = tab.b.at(s - 1);
  if (refresh || jacobian_stale) {
    const auto ran = eval_at(fast ? &*fast : nullptr, model, false, 0, t - h, y_prev, f_start);
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return Solve::not_converged;
    const auto usable = eval_jacobian(model, t - h, y_prev, nominals);
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) return Solve::not_converged;
    if (factor_dirk(h * beta) != 0) return Solve::not_converged;
  } else if (h != h_prev) {
    if (factor_dirk(h * beta) != 0) return Solve::not_converged;
  }
  if (refresh) rates.at(0) = dbl_max;
  return newton_scalar(model, 0, 0, t, h * beta, tab.c.at(s - 1), known, value);
}

// Forms the derivative at y minus the weighted sum of the stage derivatives and then solves with
// the matrix in slot 0, which damps stiff components. A derivative passed in given saves one
// evaluation; otherwise f_stage is overwritten.
quarbel::Status GbNls::contractive_defect(Ode& model, const tableau::Tableau& tab, double t,
                                          std::span<const double> y, std::span<const double> k,
                                          std::optional<std::span<const double>> given,
                                          std::span<double> err) {
  need(tab.defect_weights.has_value(), "contractive defect without dT_A");
  const std::vector<double>& d = *tab.defect_weights;
  need_size(k, d.size() * n, "contractive_defect stage derivatives");
  need_size(err, n, "contractive_defect err");
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    // The derivatives lie stage after stage, so component i of stage j is at j * n + i.
    for (std::size_t j = 0; j < d.size(); ++j) sum += d[j] * k[j * n + i];
    err[i] = -sum;
  }
  if (given) {
    for (std::size_t i = 0; i < n; ++i) err[i] += (*given)[i];
  } else {
    const auto ran = eval_at(fast ? &*fast : nullptr, model, false, 0, t, y, f_stage);
    if (!ran) return std::unexpected(ran.error());
    for (std::size_t i = 0; i < n; ++i) err[i] += f_stage[i];
  }
  if (linsys && n_real_slots > 0) solve_slot0(err);
  return {};
}

void GbNls::contractive_filter(const tableau::Tableau& tab, std::span<double> err, double h) {
  if (n_real_slots == 0) return;  // no real eigenvalue: no matrix to filter with
  if (linsys) solve_slot0(err);
  if (tab.t_transform && !tab.t_transform->gamma.empty()) {
    // Slot 0 holds gamma / h * I - J for these methods. Multiplying the solution by gamma / h
    // makes the filter the inverse of I - (h / gamma) * J, which leaves err unchanged where J is
    // zero.
    const double a = tab.t_transform->gamma[0] / h;
    if (a != 1.0)
      for (std::size_t i = 0; i < n; ++i) err[i] *= a;
  }
}

// Factorises gamma / h * I - J for each real slot and (alpha + i beta) / h * I - J for each
// complex one. It stops at the first failure, so the later slots then still hold factors of an
// earlier step.
bool GbNls::factor_firk(const tableau::TTransform& tr, double h) {
  need(linsys.has_value(), "factor before the pattern");
  GbLinSys& sys = *linsys;
  for (std::size_t k = 0; k < n_real_slots; ++k) {
    std::vector<double>& values = real_values[k];
    std::fill(values.begin(), values.end(), 0.0);
    for (std::size_t p = 0; p < jac_values.size(); ++p) values[sys.jac_map[p]] = -jac_values[p];
    for (std::uint32_t d : sys.diag_pos) values[d] += tr.gamma[k] / h;
    if (sys.factor_real(k, values) != 0) return false;
  }
  const std::size_t nnz = sys.row_index.size();
  for (std::size_t k = 0; k < n_complex_slots; ++k) {
    std::vector<double>& values = complex_values[k];
    std::fill(values.begin(), values.end(), 0.0);
    // The Jacobian is real, so it fills only the even places; imaginary parts arise on the
    // diagonal alone.
    for (std::size_t p = 0; p < jac_values.size(); ++p) values[2 * sys.jac_map[p]] = -jac_values[p];
    for (std::uint32_t d : sys.diag_pos) {
      values[2 * d] += tr.alpha[k] / h;
      values[2 * d + 1] += tr.beta[k] / h;
    }
    if (sys.klu) {
      klu_common* common = sys.klu->common();
      klu_numeric*& slot = sys.klu->complex_slots()[k];
      // As in factor_real, an existing numeric object is refactored with its old pivot order, and
      // a new one that failed is freed so that the slot is empty for the next try.
      if (slot) {
        klu_z_refactor(sys.col_start.data(), sys.row_index.data(), values.data(),
                       sys.klu->symbolic(), slot, common);
      } else {
        slot = klu_z_factor(sys.col_start.data(), sys.row_index.data(), values.data(),
                            sys.klu->symbolic(), common);
        if (slot && common->status != KLU_OK) {
          const int status = common->status;
          klu_free_numeric(&slot, common);
          common->status = status;
        }
      }
      if (common->status != KLU_OK) return false;
      continue;
    }
    // The real matrix [[Re, -Im], [Im, Re]] of order 2n.
    std::vector<std::int32_t> col_start{0};
    std::vector<std::int32_t> rows;
    std::vector<double> x;
    // Each complex entry turns up four times in the real matrix, twice as a real and twice as an
    // imaginary part.
    rows.reserve(4 * nnz);
    x.reserve(4 * nnz);
    const auto n32 = static_cast<std::int32_t>(n);
    // Left half: the real parts in the upper rows and the imaginary parts n rows below. The entry
    // 2 + 3i becomes the block [[2, -3], [3, 2]], whose first column is written here.
    for (std::size_t j = 0; j < n; ++j) {
      for (std::int32_t p = sys.col_start[j]; p < sys.col_start[j + 1]; ++p) {
        rows.push_back(sys.row_index[p]);
        x.push_back(values[2 * p]);
      }
      for (std::int32_t p = sys.col_start[j]; p < sys.col_start[j + 1]; ++p) {
        rows.push_back(sys.row_index[p] + n32);
        x.push_back(values[2 * p + 1]);
      }
      col_start.push_back(static_cast<std::int32_t>(rows.size()));
    }
    // Right half: the negated imaginary parts above and the real parts below, which gives the
    // second column of that block.
    for (std::size_t j = 0; j < n; ++j) {
      for (std::int32_t p = sys.col_start[j]; p < sys.col_start[j + 1]; ++p) {
        rows.push_back(sys.row_index[p]);
        x.push_back(-values[2 * p + 1]);
      }
      for (std::int32_t p = sys.col_start[j]; p < sys.col_start[j + 1]; ++p) {
        rows.push_back(sys.row_index[p] + n32);
        x.push_back(values[2 * p]);
      }
      col_start.push_back(static_cast<std::int32_t>(rows.size()));
    }
    // Releases the old factors first, so the two sets are not in memory together.
    sys.cplx_lu[k].reset();
    sys.cplx_lu[k] = GbLu::from_csc(2 * n, col_start, rows, x);
    if (!sys.cplx_lu[k]) return false;
  }
  return true;
}

// Solves the stages of a fully implicit method together. The unknowns are z, the stage values
// minus y_start, and the iteration runs on w, their image under t_inv, where the coupled system
// falls into blocks. stage_values must hold the guess on entry. The results are written by
// finish_firk only after convergence.
Outcome GbNls::solve_firk(Ode& model, const tableau::Tableau& tab, double t, double h,
                          double h_prev, std::span<const double> y_start,
                          std::span<double> stage_values, std::span<double> stage_derivs,
                          bool refresh, std::span<const double> nominals) {
  if (!tab.t_transform)
    return quarbel::fail("##GBODE## the internal solver needs the method's T-transformation");
  const tableau::TTransform& tr = *tab.t_transform;
  const std::size_t s = tab.stages;
  const std::size_t nr = tr.n_real;
  const std::size_t m = nr + 2 * tr.n_complex;
  need(z.size() >= m * n, "solve_firk: the solver was built for another method");
  need_size(y_start, n, "solve_firk y_start");
  need_size(stage_values, s * n, "solve_firk stage values");
  need_size(stage_derivs, s * n, "solve_firk stage derivatives");
  ensure_systems(model);
  // finish_firk has no time argument and reads the start of the step from this member.
  step_start = t;
  make_scales(nominals, y_start, stage_values);
  // With an explicit first stage the implicit ones are numbered from 1 in the caller's arrays and
  // from 0 in z and w, and e bridges the difference.
  const std::size_t e = tr.explicit_first_stage ? 1 : 0;
  nls::Fast* fd = fast ? &*fast : nullptr;

  // An explicit first stage needs the derivative at the start of the step in each call, even when
  // the Jacobian is kept, because it is that stage's derivative.
  if (refresh || jacobian_stale || e == 1) {
    const auto ran = eval_at(fd, model, false, 0, t, y_start, f_start);
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return Solve::not_converged;
    if (e == 1) std::copy_n(f_start.begin(), n, stage_derivs.begin());
  }
  if (refresh || jacobian_stale) {
    const auto usable = eval_jacobian(model, t, y_start, nominals);
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) return Solve::not_converged;
    if (!factor_firk(tr, h)) return Solve::not_converged;
  } else if (h != h_prev) {
    if (!factor_firk(tr, h)) return Solve::not_converged;
  }

  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) z[i * n + j] = stage_values[(i + e) * n + j] - y_start[j];
  nls::kron_vec(tr.t_inv, m, n, z, w);
  if (e == 1) std::copy_n(stage_derivs.begin(), n, f_first.begin());
  if (refresh) rates.at(0) = dbl_max;
  if (e == 1) need(tr.first_col_t.has_value(), "explicit first row without phi");

  // Position p of the transformed vector: real positions first, then the complex pairs.
  const auto pair_start = [&](std::size_t p) { return p < nr ? p : nr + 2 * ((p - nr) / 2); };
  // residual_k += (-L_kl / h) * source_l for the earlier positions l < limit.
  const auto couple = [&](std::size_t k, std::size_t limit, const std::vector<double>& source) {
    if (!tr.lower_rows.at(k)) return;
    for (std::size_t l = 0; l < limit; ++l) {
      // The strict lower triangle is packed by rows: row k starts at k * (k - 1) / 2, so the entry
      // for k = 2 and l = 1 is at index 2.
      const double c = tr.lower.at(k * (k - 1) / 2 + l);
      if (c == 0.0) continue;
      const double f = -c / h;
      double* rk = residual.data() + k * n;
      const double* rl = source.data() + l * n;
      for (std::size_t j = 0; j < n; ++j) rk[j] += f * rl[j];
    }
  };

  double theta = 0.0;
  double previous = 0.0;
  for (std::uint32_t k = 1;; ++k) {
    // The stages are evaluated in the original variables; only the linear algebra uses the
    // transformed ones.
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) work_state[j] = y_start[j] + z[i * n + j];
      const std::span<double> fi(f_stages.data() + i * n, n);
      const auto ran = eval_at(fd, model, true, i + e, t + tab.c.at(i + e) * h, work_state, fi);
      if (!ran) return std::unexpected(ran.error());
      // A model error at a trial point ends the solve as not converged, which leaves the caller
      // free to try again.
      if (!*ran) return Solve::not_converged;
    }
    // The transformed residual starts as t_inv applied to the stage derivatives; the eigenvalue,
    // coupling and first-stage terms are added in the blocks that follow.
    nls::kron_vec(tr.t_inv, m, n, f_stages, residual);
    for (std::size_t p = 0; p < nr; ++p) {
      const double f = -tr.gamma.at(tr.real_block_map.at(p)) / h;
      for (std::size_t j = 0; j < n; ++j) residual[p * n + j] += f * w[p * n + j];
    }
    for (std::size_t q = 0; q < tr.n_complex; ++q) {
      const std::size_t p = nr + 2 * q;
      const std::size_t slot = tr.complex_block_map.at(q);
      const double al = tr.alpha.at(slot) / h;
      const double be = tr.beta.at(slot) / h;
      for (std::size_t j = 0; j < n; ++j) {
        const double wr = w[p * n + j];
        const double wi = w[(p + 1) * n + j];
        // These two lines subtract the complex product (al + i be) * (wr + i wi), whose real part
        // is al * wr - be * wi and whose imaginary part is be * wr + al * wi.
        residual[p * n + j] += -al * wr + be * wi;
        residual[(p + 1) * n + j] += -be * wr - al * wi;
      }
    }
    // The coupling term -(L / h) W of the transformed residual.
    for (std::size_t kk = 1; kk < m; ++kk) couple(kk, pair_start(kk), w);
    if (e == 1) {
      const std::vector<double>& phi = *tr.first_col_t;
      for (std::size_t p = 0; p < m; ++p)
        for (std::size_t j = 0; j < n; ++j) residual[p * n + j] += phi.at(p) * f_first[j];
    }
    for (std::size_t p = 0; p < nr; ++p) {
      couple(p, p, residual);  // forward substitution over the corrections already solved
      solve_real(tr.real_block_map[p], std::span<double>(residual.data() + p * n, n));
    }
    for (std::size_t q = 0; q < tr.n_complex; ++q) {
      const std::size_t p = nr + 2 * q;
      couple(p, p, residual);
      // The limit is p and not p + 1, because both halves of a pair come from one complex solve
      // and the partner's correction is not known yet.
      couple(p + 1, p, residual);
      solve_complex(tr.complex_block_map[q], std::span<double>(residual.data() + p * n, n),
                    std::span<double>(residual.data() + (p + 1) * n, n));
    }
    // residual now holds the corrections. They are added because the matrices are the negative of
    // the residual's derivative.
    for (std::size_t i = 0; i < m * n; ++i) w[i] += residual[i];
    // z must follow w before the next iteration, since the stage evaluations and the rounding
    // floor read it.
    nls::kron_vec(tr.t, m, n, w, z);
    ++newton_iterations;

    double sum = 0.0;
    double sum_y = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // The correction is measured in the transformed variables with the weights of the original
        // ones, and the blocks share the n weights.
        const double r = residual[i * n + j] * scales[j];
        const double y = (y_start[j] + z[i * n + j]) * scales[j];
        sum += r * r;
        sum_y += y * y;
      }
    }
    const double norm = std::sqrt(sum / double(n * m));
    const double floor = 2.220446049250313e-15 * std::sqrt(sum_y / double(n * m));
    // The blocks are judged together, so a single rate at index 0 serves the whole step.
    const Judged j = judge(k, norm, floor, rates.at(0), theta, previous);
    if (j == Judged::converged)
      return finish_firk(h, model, tab, y_start, stage_values, stage_derivs);
    if (j == Judged::not_converged) return Solve::not_converged;
  }
}

// Turns the converged z into stage values and derivatives. The derivatives follow from z = h * A *
// k, thus k = a_inv * z / h, and need no further model call except for an explicit last stage.
Outcome GbNls::finish_firk(double h, Ode& model, const tableau::Tableau& tab,
                           std::span<const double> y_start, std::span<double> stage_values,
                           std::span<double> stage_derivs) {
  const tableau::TTransform& tr = *tab.t_transform;
  const std::size_t s = tab.stages;
  const std::size_t m = tr.n_real + 2 * tr.n_complex;
  const std::size_t e = tr.explicit_first_stage ? 1 : 0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) stage_values[(i + e) * n + j] = y_start[j] + z[i * n + j];
  // f_stages is only scratch space here; the derivatives of the last iteration in it are
  // overwritten.
  nls::kron_vec(tr.a_inv, m, n, z, f_stages);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) stage_derivs[(i + e) * n + j] = f_stages[i * n + j] / h;
  if (e == 1) {
    need(tr.first_col.has_value(), "explicit first row without rho");
    const std::vector<double>& rho = *tr.first_col;
    // Removes the share of the explicit first stage from the relation above by way of rho. The
    // derivative of that stage itself was stored by solve_firk before the iteration.
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) stage_derivs[(i + 1) * n + j] += rho.at(i) * f_first[j];
    std::copy_n(y_start.begin(), n, stage_values.begin());
  }
  // The last stage does not depend on its own derivative, so it is recomputed as an explicit sum
  // over the earlier stages and then evaluated. This must follow the steps above, which supply
  // those derivatives, and it replaces the entries they wrote for the last stage.
  if (tr.zero_last_column) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t l = 0; l + 1 < s; ++l)
        sum += tab.a[(s - 1) * s + l] * stage_derivs[l * n + j];
      work_state[j] = y_start[j] + h * sum;
    }
    const auto ran = eval_at(fast ? &*fast : nullptr, model, true, s - 1,
                             step_start + tab.c.at(s - 1) * h, work_state, f_stage);
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) return Solve::not_converged;
    std::copy_n(work_state.begin(), n, stage_values.begin() + (s - 1) * n);
    std::copy_n(f_stage.begin(), n, stage_derivs.begin() + (s - 1) * n);
  }
  return Solve::converged;
}

}  // namespace quarbel_solvers::gbode
