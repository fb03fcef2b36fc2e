/*
 * Solves the nonlinear stage equations of implicit Runge-Kutta steps, for a single stage
 * (StageResidual) or for all stages coupled (IrkResidual). GbNlsGeneric::solve passes the work to
 * an installed hook, to a ladder of Newton phases or to a search over several start vectors, in
 * that order of preference. The last two run newton, which calls factor_at to build the model
 * Jacobian, lets the residual turn it into the iteration matrix, and factors that. The
 * factorisation stays in the object between calls, so a later solve can begin with it. Dense
 * matrices are stored by columns, while the tableau coefficients are read by rows.
 */
#include "quarbel_solvers/gbode/nls_generic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {

namespace {

constexpr double dbl_max = std::numeric_limits<double>::max();
// The square root of the double machine epsilon, 2^-26. It serves as the relative step of the
// forward differences and as the floor for the magnitude that step is scaled by.
constexpr double sqrt_eps = 1.4901161193847656e-08;
constexpr double accept_any = 0.0009765625;  // 2^-10: any finite residual is taken from here on
// Halving from 1 reaches 2^-33, about 1.16e-10, as the last damping factor tried; 2^-34 lies below
// this bound and ends the line search.
constexpr double smallest_lambda = 1e-10;

[[noreturn]] void programming_error(const std::string& text) {
  std::fprintf(stderr, "gbode nls_generic: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// A wrong size is a caller's mistake rather than a numerical failure, so it ends the process
// instead of returning a status. Longer buffers are accepted, and the callers use only the leading
// part.
void need_size(std::size_t have, std::size_t size, const char* what) {
  if (have < size) programming_error(fmt::format("{}: {} entries, {} needed", what, have, size));
}

void need_index(std::size_t index, std::size_t n, const char* what) {
  if (index >= n) programming_error(fmt::format("{} {} outside {} states", what, index, n));
}

// One model evaluation inside the model's error window.
quarbel::Status eval_caught(Ode& model, double t, std::span<const double> x,
                            std::span<double> out) {
  const ErrorStageToken token = model.catch_begin();
  const quarbel::Status r = model.eval(t, x, out);
  // The window has to be closed even when eval returned an error, so its status is examined only
  // after this call.
  const bool failed = model.catch_end(token);
  if (!r) return r;
  if (failed) return quarbel::fail("the model raised an error during the evaluation");
  return {};
}

// An entry that is NaN, or whose square overflows, makes the norm non-finite. newton relies on
// this to spot an unusable residual.
double norm2(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x * x;
  return std::sqrt(s);
}

// Whether a coefficient enters the system (a NaN does).
bool nonzero(double a) {
  return !(a == 0.0);
}

// r <= tol, or the row-scaled residual within tol: G_i = F_i / m_i with m_i the largest
// absolute entry of row i of the N x N matrix (NaN entries skipped), G_i = F_i where m_i = 0.
bool newton_converged(double r, std::span<const double> f, std::span<const double> matrix,
                      std::size_t size, double tol) {
  if (r <= tol) return true;
  double s = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    // Entries of row i lie size apart because the matrix is stored by columns. With a tolerance of
    // 1e-12, a residual of 5e-10 in a row whose largest entry is 1000 counts as 5e-13 and passes.
    double m = 0.0;
    for (std::size_t c = 0; c < size; ++c) {
      const double v = std::fabs(matrix[c * size + i]);
      if (!std::isnan(v)) m = std::max(m, v);
    }
    const double g = m == 0.0 ? f[i] : f[i] / m;
    s += g * g;
  }
  return std::sqrt(s) <= tol;
}

// A NaN flag is treated like an absent one, so the std::max of the two tolerances in from_flags
// compares real numbers.
double flag_or_default(std::optional<double> v) {
  return v && !std::isnan(*v) ? *v : 1e-12;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ladder and helpers

Ladder Ladder::from_flags() {
  return simflags::with([](const simflags::SimFlags& f) {
    Ladder l;
    if (f.newtonJacUpdates) l.phases = *f.newtonJacUpdates;
    // A phase value is the number of Newton steps between Jacobian updates, and zero switches the
    // phase off. Negative entries are therefore clamped to off before the later cast to unsigned.
    for (std::int32_t& p : l.phases) p = std::max(p, 0);
    // The looser of the two tolerances wins: 1e-10 for one and nothing for the other gives 1e-10,
    // since the missing one counts as 1e-12.
    l.tol = std::max(flag_or_default(f.newtonFTol), flag_or_default(f.newtonXTol));
    l.max_iter = f.newtonMaxSteps ? std::max(*f.newtonMaxSteps, 0) : 20;
    return l;
  });
}

double newton_ftol_flag() {
  return simflags::with([](const simflags::SimFlags& f) { return f.newtonFTol.value_or(1e-12); });
}

// The negated equality makes a NaN differ from everything, itself included, so vectors containing
// one are reported as different.
bool nls_generic::differ(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return true;
  return false;
}

// Tiles per-state values over all stages. With n = 2 and size = 4, {5, 7} becomes {5, 7, 5, 7},
// while {5} alone becomes {5, fallback, 5, fallback}.
std::vector<double> nls_generic::repeat_per_state(std::span<const double> values, std::size_t n,
                                                  std::size_t size, double fallback) {
  std::vector<double> out(size, fallback);
  // With n = 0 the block loop below would advance by zero and never end.
  if (n == 0) return out;
  const std::size_t given = std::min(n, values.size());
  for (std::size_t block = 0; block < size; block += n)
    std::copy_n(values.begin(), std::min(given, size - block), out.begin() + block);
  return out;
}

// Runs up to four attempts and stops at the first success. A phase set to zero is skipped, and the
// later phases change the iteration limit, the start vector and finally the tolerance.
bool kinsol_ladder(const Ladder& ladder, std::size_t size,
                   std::array<std::span<const double>, 3> starts, std::span<const double> x,
                   const AttemptFn& attempt) {
  const auto [p1, p2, p3, p4] = ladder.phases;
  const double tol = ladder.tol;
  const auto m = static_cast<std::uint32_t>(ladder.max_iter);
  // Later phases get at least ten iterations per unknown: with a limit of 20, three unknowns give
  // 30, while one unknown keeps 20.
  const auto m_wide =
      static_cast<std::uint32_t>(std::max<std::size_t>(m, 10 * static_cast<std::size_t>(size)));
  if (p1 != 0) {
    if (attempt(starts[0], tol, m, static_cast<std::uint32_t>(p1), true)) return true;
    if (p2 != 0)
      qbxlog::info(LOG_GBODE_NLS, false,
                   "GBODE: Solution of NLS failed. Try with updated Jacobian.");
  }
  if (p2 != 0 && attempt(starts[0], tol, m_wide, static_cast<std::uint32_t>(p2), false))
    return true;
  if (p3 != 0) {
    qbxlog::info(LOG_GBODE_NLS, false,
                 "GBODE: Solution of NLS failed, Try with extrapolated start value.");
    if (attempt(starts[1], tol, m_wide, static_cast<std::uint32_t>(p3), false)) return true;
  }
  if (p4 == 0) return false;
  qbxlog::info(LOG_STDOUT, false, "GBODE: Solution of NLS failed, Try with less accuracy.");
  // The last phase starts from whatever x holds now. It needs its own copy because an attempt may
  // write its solution into x while still reading the start vector.
  const std::vector<double> current(x.begin(), x.end());
  return attempt(current, 10.0 * tol, m_wide, static_cast<std::uint32_t>(p4), false);
}

// ---------------------------------------------------------------------------------------------
// StageResidual

quarbel::Status StageResidual::eval(Ode& model, std::span<const double> x, std::span<double> out) {
  const std::size_t n = known.size();
  need_size(x.size(), n, "stage unknowns");
  need_size(out.size(), n, "stage residual");
  // The buffer only grows, so it may be longer than n; the spans below cut it to size.
  if (f_work.size() < n) f_work.resize(n);
  if (auto r = eval_caught(model, t, x.first(n), std::span(f_work).first(n)); !r) return r;
  // The stage equation is G(x) = gamma_h * f(t, x) + known - scale * x, and a solution makes it
  // zero. assemble and csc_jacobian have to stay the derivative of this line.
  for (std::size_t i = 0; i < n; ++i) out[i] = gamma_h * f_work[i] + known[i] - scale * x[i];
  return {};
}

// Builds dG/dx = gamma_h * J - scale * I. Stepping by n + 1 entries walks the diagonal of the
// column-stored matrix.
void StageResidual::assemble(std::span<const double> jacobian, std::size_t n,
                             std::span<double> out) const {
  need_size(jacobian.size(), n * n, "model Jacobian");
  need_size(out.size(), n * n, "iteration matrix");
  for (std::size_t k = 0; k < n * n; ++k) out[k] = gamma_h * jacobian[k];
  for (std::size_t i = 0; i < n; ++i) out[i * n + i] -= scale;
}

// The diagonal has to be part of the pattern even where the model has no entry there, because the
// -scale term puts a value on it.
nls_hook::NlsPattern StageResidual::pattern(const nls_hook::Columns& rows,
                                            const IndexLists& groups) const {
  return nls_hook::NlsPattern::with_diagonal(rows, groups);
}

// Fills the sparse values with one Jacobian-vector product per colour group. This works only if
// the columns of a group share no row, diagonal included, because v[r] must come from a single
// column. The reference point is ignored; the derivative is taken at x itself.
bool StageResidual::csc_jacobian(Ode& model, std::span<const double> x, std::span<const double>,
                                 const nls_hook::NlsPattern& pattern, std::span<double> values) {
  const std::size_t n = known.size();
  need_size(x.size(), n, "stage unknowns");
  need_size(pattern.col_start.size(), n + 1, "pattern column starts");
  need_size(values.size(), static_cast<std::size_t>(pattern.col_start[n]), "Jacobian values");
  std::vector<double> seed(n, 0.0), v(n, 0.0);
  for (const auto& group : pattern.groups) {
    for (const std::uint32_t c : group) seed[c] = 1.0;
    if (!model.jacobian_vector(t, x.first(n), seed, v)) return false;
    for (const std::uint32_t c : group) {
      for (std::int32_t k = pattern.col_start[c]; k < pattern.col_start[c + 1]; ++k) {
        const auto r = static_cast<std::size_t>(pattern.row_index[k]);
        // seed[r] is 1 only for a row whose own column is in the group, which limits the scale
        // term to the diagonal. With gamma_h = 0.1, v[r] = -5 and scale = 1, a diagonal entry
        // becomes -1.5 and an off-diagonal one -0.5.
        values[k] = gamma_h * v[r] - scale * seed[r];
      }
    }
    for (const std::uint32_t c : group) seed[c] = 0.0;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// IrkResidual

IrkResidual IrkResidual::make(const tableau::Tableau& tab, std::span<const double> y_old, double t,
                              double h) {
  IrkResidual r;
  // Only the address is kept, so the tableau must outlive the residual.
  r.tableau = &tab;
  r.y_old = y_old;
  r.n = y_old.size();
  // This is a placeholder. For a tableau with an explicit first stage, eval uses f_first as that
  // stage's derivative without calling the model, so it must be filled in before then.
  r.f_first.assign(r.n, 0.0);
  r.k_work.assign(tab.stages * r.n, 0.0);
  r.t = t;
  r.h = h;
  return r;
}

// Works in two passes because a full tableau couples each stage to all the others: first every
// stage derivative k_l is collected, then each residual is formed as y_old - x_j + h * sum over l
// of a_jl * k_l.
quarbel::Status IrkResidual::eval(Ode& model, std::span<const double> x, std::span<double> out) {
  const tableau::Tableau& tab = *tableau;
  const std::size_t s = tab.stages;
  need_size(x.size(), s * n, "stage values");
  need_size(out.size(), s * n, "stage residual");
  need_size(y_old.size(), n, "y_old");
  if (k_work.size() < s * n) k_work.resize(s * n);
  for (std::size_t l = 0; l < s; ++l) {
    const std::span<double> k = std::span(k_work).subspan(l * n, n);
    if (l == 0 && tab.explicit_first_stage) {
      need_size(f_first.size(), n, "f_first");
      std::copy_n(f_first.begin(), n, k.begin());
    } else if (auto r = eval_caught(model, t + tab.c[l] * h, x.subspan(l * n, n), k); !r) {
      return r;
    }
  }
  for (std::size_t j = 0; j < s; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t l = 0; l < s; ++l) sum += tab.a[j * s + l] * h * k_work[l * n + i];
      out[j * n + i] = y_old[i] - x[j * n + i] + sum;
    }
  }
  return {};
}

// Uses one model Jacobian J for all stages: block (j, l) is h * a_jl * J, and the identity is
// subtracted at the end. This approximates the true derivative when J varies between stages, which
// affects the convergence of newton but not the equations being solved.
void IrkResidual::assemble(std::span<const double> jacobian, std::size_t n_states,
                           std::span<double> out) const {
  const tableau::Tableau& tab = *tableau;
  const std::size_t s = tab.stages;
  const std::size_t size = s * n_states;
  need_size(jacobian.size(), n_states * n_states, "model Jacobian");
  need_size(out.size(), size * size, "iteration matrix");
  std::fill_n(out.begin(), size * size, 0.0);
  for (std::size_t j = 0; j < s; ++j) {
    for (std::size_t l = 0; l < s; ++l) {
      const double ha = h * tab.a[j * s + l];
      // Skipping the block leaves it at zero even if J holds an infinity or NaN, where multiplying
      // by zero would give NaN.
      if (!nonzero(ha)) continue;
      for (std::size_t c = 0; c < n_states; ++c) {
        // Points at the top of block (j, l) in one column. With two stages and n = 3, block (1, 0)
        // and c = 2 give offset 2 * 6 + 3 = 15.
        double* column = out.data() + (l * n_states + c) * size + j * n_states;
        const double* jc = jacobian.data() + c * n_states;
        for (std::size_t r = 0; r < n_states; ++r) column[r] += ha * jc[r];
      }
    }
  }
  for (std::size_t i = 0; i < size; ++i) out[i * size + i] -= 1.0;
}

// Column l * n + c repeats the rows of model column c once for each stage j with a nonzero a_jl.
// The model's own groups go unused, since the larger matrix is given its own colouring.
nls_hook::NlsPattern IrkResidual::pattern(const nls_hook::Columns& rows,
                                          const IndexLists&) const {
  const tableau::Tableau& tab = *tableau;
  const std::size_t s = tab.stages;
  need_size(rows.size(), n, "model columns");
  nls_hook::Columns columns;
  columns.reserve(s * n);
  for (std::size_t l = 0; l < s; ++l) {
    for (std::size_t c = 0; c < n; ++c) {
      std::vector<std::int32_t> column;
      for (std::size_t j = 0; j < s; ++j) {
        if (!nonzero(tab.a[j * s + l])) continue;
        for (const std::int32_t r : rows[c]) {
          need_index(static_cast<std::size_t>(r), n, "model row");
          column.push_back(static_cast<std::int32_t>(j * n) + r);
        }
      }
      // The -1 from the identity sits here even if the model column lacks this row or the tableau
      // column is entirely zero.
      nls_hook::insert_diagonal(column, static_cast<std::int32_t>(l * n + c));
      columns.push_back(std::move(column));
    }
  }
  std::vector<std::int32_t> colours = nls_hook::color_stages(columns, s * n, s);
  return nls_hook::NlsPattern::from_columns(std::move(columns), std::move(colours));
}

// Evaluates the Jacobian at the reference stage values rather than at the current iterate, which
// is ignored. One product per group is enough for all stage rows, because these differ only in the
// factor a_jl.
bool IrkResidual::csc_jacobian(Ode& model, std::span<const double>,
                               std::span<const double> reference,
                               const nls_hook::NlsPattern& pattern, std::span<double> values) {
  const tableau::Tableau& tab = *tableau;
  const std::size_t s = tab.stages;
  const std::size_t size = s * n;
  need_size(reference.size(), size, "reference stage values");
  need_size(pattern.col_start.size(), size + 1, "pattern column starts");
  need_size(values.size(), static_cast<std::size_t>(pattern.col_start[size]), "Jacobian values");
  std::vector<double> seed(size, 0.0), local(n, 0.0), v(n, 0.0);
  for (const auto& group : pattern.groups) {
    if (group.empty()) continue;
    // The largest column number identifies the stage: with n = 3, column 5 belongs to stage 1. All
    // columns of a group must lie in that one stage, since local keeps only the state number and
    // the product is taken at a single stage time.
    const std::size_t l = *std::max_element(group.begin(), group.end()) / n;
    for (const std::uint32_t c : group) {
      seed[c] = 1.0;
      local[c % n] = 1.0;
    }
    if (!model.jacobian_vector(t + tab.c[l] * h, reference.subspan(l * n, n), local, v))
      return false;
    for (const std::uint32_t c : group) {
      for (std::int32_t k = pattern.col_start[c]; k < pattern.col_start[c + 1]; ++k) {
        const auto r = static_cast<std::size_t>(pattern.row_index[k]);
        // Row r splits into stage r / n and state r % n: with n = 3, row 4 is state 1 of stage 1.
        // Subtracting seed[r] supplies the -1 on the diagonal.
        values[k] = tab.a[(r / n) * s + l] * h * v[r % n] - seed[r];
      }
    }
    for (const std::uint32_t c : group) {
      seed[c] = 0.0;
      local[c % n] = 0.0;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// GbNlsGeneric

GbNlsGeneric GbNlsGeneric::make(std::size_t n, std::size_t n_unknowns, NlsMethod method,
                                bool use_model_jacobian) {
  GbNlsGeneric g;
  // Other methods leave the ladder empty, which is what sends solve to candidate_search when no
  // hook is installed.
  if (method == NlsMethod::kinsol || method == NlsMethod::experimental_kinsol)
    g.ladder = Ladder::from_flags();
  g.jacobian.assign(n * n, 0.0);
  g.iteration_matrix.assign(n_unknowns * n_unknowns, 0.0);
  g.f_point.assign(n, 0.0);
  g.n = n;
  g.n_unknowns = n_unknowns;
  g.newton_tol = newton_ftol_flag();
  g.use_model_jacobian = use_model_jacobian;
  g.nls_method = method;
  return g;
}

// The start vectors and x must each cover every unknown of the residual. The returned flag means
// failure, hence the negation at the end.
GenericSolve GbNlsGeneric::solve(Ode& model, GbResidual& residual, double t,
                                 std::array<std::span<const double>, 3> starts,
                                 std::span<const double> nominal, std::span<double> x) {
  const std::size_t size = residual.size();
  for (const auto& s : starts) need_size(s.size(), size, "start vector");
  need_size(x.size(), size, "solution vector");
  bool solved = false;
  if (nls_hook::HOOK.load() != nullptr) {
    solved = solve_hooked(model, residual, starts, nominal, x);
  } else if (ladder) {
    solved = own_ladder(model, residual, t, starts, x);
  } else {
    solved = candidate_search(model, residual, t, starts, nominal, x);
  }
  return GenericSolve{!solved};
}

// Mirrors kinsol_ladder with the built-in newton, but its last phase starts from starts[2] instead
// of the current x. Each phase overwrites x with its start vector first, because newton iterates
// in place.
bool GbNlsGeneric::own_ladder(Ode& model, GbResidual& residual, double t,
                              std::array<std::span<const double>, 3> starts,
                              std::span<double> x) {
  const std::size_t size = residual.size();
  const auto [p1, p2, p3, p4] = ladder->phases;
  const double tol = ladder->tol;
  const auto m = static_cast<std::uint32_t>(ladder->max_iter);
  const auto m_wide = static_cast<std::uint32_t>(std::max<std::size_t>(m, 10 * size));
  const auto run = [&](std::span<const double> start, double phase_tol, std::uint32_t limit,
                       std::int32_t period, bool force) {
    std::copy_n(start.begin(), size, x.begin());
    return newton(model, residual, t, x, phase_tol, limit, static_cast<std::uint32_t>(period),
                  force);
  };
  // Only this phase may reuse the factorisation left by an earlier solve, which saves a Jacobian
  // when the step has changed little. The later phases force a new one.
  if (p1 != 0 && run(starts[0], tol, m, p1, false)) return true;
  if (p2 != 0 && run(starts[0], tol, m_wide, p2, true)) return true;
  if (p3 != 0 && run(starts[1], tol, m_wide, p3, true)) return true;
  return p4 != 0 && run(starts[2], 10.0 * tol, m_wide, p4, true);
}

// Tries up to four start vectors: starts[0], starts[1] if it differs, starts[1] shifted by one
// percent of the nominal values, and the nominal values themselves. Missing nominal values count
// as 1.
bool GbNlsGeneric::candidate_search(Ode& model, GbResidual& residual, double t,
                                    std::array<std::span<const double>, 3> starts,
                                    std::span<const double> nominal, std::span<double> x) {
  const std::size_t size = residual.size();
  const std::vector<double> scale = nls_generic::repeat_per_state(nominal, n, size, 1.0);
  std::vector<std::vector<double>> candidates;
  candidates.emplace_back(starts[0].begin(), starts[0].begin() + size);
  if (nls_generic::differ(starts[0].first(size), starts[1].first(size)))
    candidates.emplace_back(starts[1].begin(), starts[1].begin() + size);
  std::vector<double> shifted(starts[1].begin(), starts[1].begin() + size);
  for (std::size_t i = 0; i < size; ++i) shifted[i] += 0.01 * scale[i];
  candidates.push_back(std::move(shifted));
  candidates.push_back(scale);
  // The tolerance is the outer loop, so every candidate is tried at the strict level before any is
  // accepted at a looser one.
  for (const double factor : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
    for (const auto& candidate : candidates) {
      std::copy(candidate.begin(), candidate.end(), x.begin());
      // The update period is the largest 32-bit value, far above the 20 iterations, so within a
      // run the Jacobian is renewed only after a damped step.
      if (newton(model, residual, t, x, newton_tol * factor, 20, 4294967295u, true)) return true;
    }
  }
  return false;
}

// Damped Newton iteration that uses x as both start and result. If it fails part-way, x holds the
// last accepted iterate, so callers must set it again before another try.
bool GbNlsGeneric::newton(Ode& model, GbResidual& residual, double t, std::span<double> x,
                          double tol, std::uint32_t max_iter, std::uint32_t jac_update,
                          bool force_factor) {
  const std::size_t size = residual.size();
  need_size(x.size(), size, "Newton iterate");
  const std::span<double> xs = x.first(size);
  std::vector<double> f(size), f_try(size), dx(size), x_try(size);
  if (!residual.eval(model, xs, f)) return false;
  double r = norm2(f);
  if (!std::isfinite(r)) return false;
  // A factorisation of another size cannot be applied to this system; dropping it forces a new one
  // just below.
  if (lu && lu->n() != size) lu.reset();
  if (force_factor || !lu) {
    if (!factor_at(model, residual, t, xs)) return false;
  }
  // This test comes after the factorisation because it scales rows by iteration_matrix. A start
  // vector that already satisfies it returns without taking a step.
  bool converged = newton_converged(r, f, iteration_matrix, size, tol);
  std::uint32_t since = 0;
  bool backtracked = false;
  for (std::uint32_t iter = 0; iter < max_iter; ++iter) {
    if (converged) return true;
    // A damped step suggests the matrix no longer fits, so it is renewed early. Otherwise it
    // serves for jac_update steps: a period of 3 renews it before iterations 3 and 6, counting
    // from 0.
    if (backtracked || since >= jac_update) {
      if (!factor_at(model, residual, t, xs)) return false;
      since = 0;
    }
    std::copy(f.begin(), f.end(), dx.begin());
    lu->solve(dx);
    backtracked = false;
    double lambda = 1.0;
    double r_try = 0.0;
    for (;;) {
      for (std::size_t i = 0; i < size; ++i) x_try[i] = xs[i] - lambda * dx[i];
      // A failed evaluation counts as an infinite residual, so it shortens the step instead of
      // ending the solve.
      r_try = residual.eval(model, x_try, f_try) ? norm2(f_try)
                                                  : std::numeric_limits<double>::infinity();
      // Down to 2^-9 the residual must shrink. From 2^-10 on any finite value is accepted, even a
      // larger one, so the iteration can leave a spot where no descent is found.
      if (std::isfinite(r_try) && (lambda <= accept_any || r_try < r)) break;
      lambda /= 2.0;
      backtracked = true;
      // Reached only when the residual was still not finite at every damping factor from 2^-10 to
      // 2^-33.
      if (lambda < smallest_lambda) return false;
    }
    std::copy(x_try.begin(), x_try.end(), xs.begin());
    // The swap makes the trial residual current without a copy; the old one becomes scratch space
    // for the next trial.
    std::swap(f, f_try);
    converged = newton_converged(r_try, f, iteration_matrix, size, tol);
    ++since;
    r = r_try;
  }
  return converged;
}

// Evaluates the model Jacobian at the first n unknowns, which for coupled stages are those of the
// first stage, then assembles and factors the iteration matrix. A failure in the model or the
// factorisation is returned as a status.
quarbel::Status GbNlsGeneric::factor_at(Ode& model, GbResidual& residual, double t,
                                        std::span<const double> x) {
  const std::size_t size = residual.size();
  need_size(x.size(), n, "Jacobian point");
  jacobian_evaluations += 1;
  // Clearing matters because store_column writes only the rows listed by the model, and the
  // remaining entries must be zero.
  jacobian.assign(n * n, 0.0);
  f_point.resize(n);
  iteration_matrix.resize(size * size);
  const std::span<const double> y = x.first(n);
  const IndexLists& model_groups = model.jac_colors();
  const IndexLists& model_rows = model.jac_rows_by_col();
  std::vector<std::vector<std::uint32_t>> own_groups;
  // Without colour groups each column is handled alone, at the cost of n directional evaluations.
  if (model_groups.empty()) {
    own_groups.resize(n);
    for (std::size_t c = 0; c < n; ++c) own_groups[c].push_back(static_cast<std::uint32_t>(c));
  }
  const IndexLists& groups = model_groups.empty() ? own_groups : model_groups;
  // Calls value(r) for each row r of model column c and stores it in the Jacobian.
  const auto store_column = [&](std::uint32_t c, const auto& value) {
    need_index(c, n, "model column");
    if (model_rows.empty()) {
      for (std::size_t r = 0; r < n; ++r) jacobian[c * n + r] = value(r);
      return;
    }
    need_size(model_rows.size(), std::size_t{c} + 1, "model row lists");
    for (const std::uint32_t r : model_rows[c]) {
      need_index(r, n, "model row");
      jacobian[c * n + r] = value(r);
    }
  };

  if (use_model_jacobian && model.has_jacobian_vector()) {
    if (auto e = eval_caught(model, t, y, f_point); !e) return e;
    std::vector<double> seed(n, 0.0), v(n, 0.0);
    for (const auto& group : groups) {
      for (const std::uint32_t c : group) {
        need_index(c, n, "model column");
        seed[c] = 1.0;
      }
      if (!model.jacobian_vector(t, y, seed, v))
        return quarbel::fail(std::string(jacobian_product_text));
      for (const std::uint32_t c : group) {
        // v[r] is the entry of column c only because columns in one group have no row in common.
        store_column(c, [&](std::size_t r) { return v[r]; });
        seed[c] = 0.0;
      }
    }
  } else {
    model.set_context_jacobian();
    // The differences run inside a lambda so that an early return leaves only the lambda, and the
    // model context is switched back on every path.
    const quarbel::Status differences = [&]() -> quarbel::Status {
      if (auto e = eval_caught(model, t, y, f_point); !e) return e;
      std::vector<double> xp(y.begin(), y.end()), fp(n, 0.0), step(n, 0.0);
      for (const auto& group : groups) {
        for (const std::uint32_t c : group) {
          need_index(c, n, "model column");
          const double delta =
              sqrt_eps * std::max({std::fabs(y[c]), std::fabs(f_point[c]), sqrt_eps});
          // Adding and subtracting y[c] gives the step that is really taken after rounding, so the
          // quotient divides by the actual change. For y = 2 and f = 0.5, delta is about 2.98e-8.
          double st = (y[c] + delta) - y[c];
          // The step is a divisor below, so it must not be zero.
          if (st == 0.0) st = sqrt_eps;
          step[c] = st;
          xp[c] = y[c] + st;
        }
        if (auto e = eval_caught(model, t, xp, fp); !e) return e;
        for (const std::uint32_t c : group)
          store_column(c, [&](std::size_t r) { return (fp[r] - f_point[r]) / step[c]; });
        // Restoring the perturbed states keeps the next group's difference free of this group's
        // steps.
        for (const std::uint32_t c : group) xp[c] = y[c];
      }
      return {};
    }();
    model.set_context_algebraic();
    if (!differences) return differences;
  }

  residual.assemble(jacobian, n, iteration_matrix);
  auto factored = linsol::factor(iteration_matrix, size);
  if (!factored) return std::unexpected(factored.error());
  lu = std::move(*factored);
  return {};
}

// Hands the system to the installed hook through callbacks for the residual and, if available, the
// sparse Jacobian. The callbacks capture local variables by reference, so they are valid only
// during this call.
bool GbNlsGeneric::solve_hooked(Ode& model, GbResidual& residual,
                                std::array<std::span<const double>, 3> starts,
                                std::span<const double> nominal, std::span<double> x) {
  const nls_hook::HookFn hook = nls_hook::HOOK.load();
  if (hook == nullptr) programming_error("hooked solve without a hook");
  const std::size_t size = residual.size();
  // The pattern is built once and then reused, so one object must keep serving residuals with the
  // same sparsity structure.
  if (!hook_pattern) {
    hook_pattern = residual.pattern(nls_hook::ode_rows_by_col(model.jac_rows_by_col(), n),
                                    model.jac_colors());
  }
  const std::vector<double> scale = nls_generic::repeat_per_state(nominal, n, size, 1.0);
  // States without a given limit get the largest finite double, which in effect leaves them
  // unbounded.
  const std::vector<double> lower = nls_generic::repeat_per_state(model.mins(), n, size, -dbl_max);
  const std::vector<double> upper = nls_generic::repeat_per_state(model.maxs(), n, size, dbl_max);
  const bool offer_jacobian = use_model_jacobian && model.has_jacobian_vector();
  std::copy_n(starts[2].begin(), size, x.begin());
  // Coupled stages take their Jacobian at this fixed point, the same vector that x is initialised
  // with.
  const std::span<const double> reference = starts[2].first(size);

  bool latch = false;
  const nls_hook::StageFn residual_fn = [&](std::span<const double> xv, std::span<double> out) {
    // After the first failure the model is no longer evaluated in this attempt, and the hook
    // receives NaN for every residual it asks for.
    if (!latch && !residual.eval(model, xv, out)) latch = true;
    if (latch) std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
  };
  nls_hook::StageFn jacobian_fn;
  if (offer_jacobian) {
    jacobian_fn = [&](std::span<const double> xv, std::span<double> values) {
      if (!residual.csc_jacobian(model, xv, reference, *hook_pattern, values)) {
        latch = true;
        std::fill(values.begin(), values.end(), std::numeric_limits<double>::quiet_NaN());
      }
    };
  }
  const AttemptFn attempt = [&](std::span<const double> start, double tol, std::uint32_t max_iter,
                                std::uint32_t jac_update, bool first_attempt) {
    nls_hook::GbNlsRequest q;
    q.jacobian = jacobian_fn;
    q.starts = hook_pattern->col_start;
    q.rows = hook_pattern->row_index;
    q.colors = hook_pattern->colors;
    q.nominal = scale;
    q.min = lower;
    q.max = upper;
    q.x = start.first(size);
    q.start = starts[1].first(size);
    q.solution = x.first(size);
    q.residual = residual_fn;
    q.size = size;
    q.time = 0.0;
    q.jac_evals = 0;
    q.ftol = tol;
    q.max_iters = max_iter;
    q.max_setup_calls = jac_update;
    q.no_init_setup = first_attempt ? 1 : 0;
    q.slot = 0;
    q.method = static_cast<std::uint8_t>(nls_method);
    // Each attempt starts with a clear latch, so a failure in one phase does not spoil the next.
    latch = false;
    const bool ok = hook(q) != 0;
    jacobian_evaluations += q.jac_evals;
    // A reported success is rejected if any callback failed during the attempt.
    return ok && !latch;
  };
  if (ladder) return kinsol_ladder(*ladder, size, starts, x, attempt);
  return attempt(starts[0], 0.0, 0, 0, false);
}

}  // namespace quarbel_solvers::gbode
