/*
 * Solves implicit stage equations for a subset of a model's states, the fast ones, while the other
 * entries of the stage's state vector stay as they are. GbfNls::solve_stage gets three starting
 * points and passes them either to an installed hook or to its own damped Newton iteration, which
 * retries with other starts and looser tolerances. MrStage::residual and the Jacobian code write
 * trial values into the shared stage state, so its fast entries are scratch during a solve. resize
 * must have set the number of fast states beforehand; the LU factors and the column groups are
 * kept from one call to the next.
 */
#include "quarbel_solvers/gbode/multirate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {

namespace {

constexpr double dbl_max = std::numeric_limits<double>::max();
constexpr double sqrt_eps = 1.4901161193847656e-08;
// From this step factor downwards newton_generic takes a finite trial point even if the residual
// has grown.
constexpr double accept_any = 0.0009765625;  // 2^-10
// Halving from 1 passes 2^-33, about 1.16e-10, and gives up at 2^-34. Factors below accept_any are
// reached only while the trial residual is not finite.
constexpr double smallest_lambda = 1e-10;
// As a refresh period this is out of reach for the step counter, so the matrix is renewed only
// after a damped step.
constexpr std::uint32_t never = 4294967295u;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void programming_error(const std::string& text) {
  std::fprintf(stderr, "gbode multirate: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Demands equality, unlike need_at_least, because the fast vectors are indexed together and a
// longer one would belong to another set of fast states.
void need_size(std::size_t have, std::size_t size, const char* what) {
  if (have != size) programming_error(fmt::format("{}: {} entries, {} expected", what, have, size));
}

void need_at_least(std::size_t have, std::size_t size, const char* what) {
  if (have < size) programming_error(fmt::format("{}: {} entries, {} needed", what, have, size));
}

// An overflow or a not-a-number entry makes the result non-finite, and newton_generic tests for
// that instead of checking entries.
double norm2(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x * x;
  return std::sqrt(s);
}

// The catch must be closed before either kind of failure is returned, otherwise it would stay open
// in the model. A failed status and an error raised inside the model both come back as a failure.
quarbel::Status eval_fast_caught(Ode& ode, double t, std::span<const double> state,
                                 std::span<double> out) {
  const ErrorStageToken token = ode.catch_begin();
  const quarbel::Status r = ode.eval_fast(t, state, out);
  const bool failed = ode.catch_end(token);
  if (!r) return r;
  if (failed) return quarbel::fail("the model raised an error during the evaluation");
  return {};
}

// The fast position of each model state (-1 for a slow one).
std::vector<std::int32_t> fast_positions(std::span<const std::size_t> fast, std::size_t n) {
  std::vector<std::int32_t> pos(n, -1);
  for (std::size_t k = 0; k < fast.size(); ++k) {
    if (fast[k] >= n) programming_error(fmt::format("fast state {} outside {} states", fast[k], n));
    pos[fast[k]] = static_cast<std::int32_t>(k);
  }
  return pos;
}

// Per fast column its fast rows: the model's rows of the column with the slow rows dropped; a
// column beyond the model's list is dense.
nls_hook::Columns fast_columns(const nls_hook::Columns& model_rows,
                               std::span<const std::size_t> fast, std::size_t n) {
  const std::vector<std::int32_t> pos = fast_positions(fast, n);
  const std::size_t m = fast.size();
  nls_hook::Columns out(m);
  for (std::size_t c = 0; c < m; ++c) {
    if (fast[c] >= model_rows.size()) {
      for (std::size_t r = 0; r < m; ++r) out[c].push_back(static_cast<std::int32_t>(r));
      continue;
    }
    for (const std::int32_t r : model_rows[fast[c]]) {
      if (r < 0 || static_cast<std::size_t>(r) >= n)
        programming_error(fmt::format("model row {} outside {} states", r, n));
      // Example: with fast states {1, 3} of 4, pos is {-1, 0, -1, 1}, so model rows {0, 1, 3} of a
      // column become fast rows {0, 1}.
      if (pos[r] >= 0) out[c].push_back(pos[r]);
    }
  }
  return out;
}

}  // namespace

// Computes gamma_h * f(state) + known - scale * z for the fast states. It is const but writes z
// through to the stage state, and that stays there after a failure too. derivative has full
// length, while z and r are indexed by fast position.
quarbel::Status MrStage::residual(Ode& ode, std::span<const double> z, std::span<double> r,
                                  std::span<double> derivative) const {
  const std::size_t m = fast_states.size();
  need_size(z.size(), m, "fast iterate");
  need_at_least(r.size(), m, "fast residual");
  need_at_least(derivative.size(), state.size(), "derivative buffer");
  for (std::size_t k = 0; k < m; ++k) state[fast_states[k]] = z[k];
  if (auto e = eval_fast_caught(ode, t, state, derivative); !e) return e;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = fast_states[k];
    // With derivative 2, gamma_h 0.1, known 1 and scale 1, z = 1.2 gives 0.2 + 1 - 1.2 = 0, so
    // that z solves the equation.
    r[k] = derivative[i] * gamma_h + known[i] - z[k] * scale;
  }
  return {};
}

// Only the two KINSOL methods get a ladder of phases; without one, solve_stage works through a
// grid of candidates and tolerances. tol goes into the difference increments and not into the
// convergence test, which uses newton_tol or the ladder's tolerance.
GbfNls GbfNls::make(NlsMethod method, bool use_model_jacobian, double tol) {
  GbfNls g;
  if (method == NlsMethod::kinsol || method == NlsMethod::experimental_kinsol)
    g.ladder = Ladder::from_flags();
  g.newton_tol = newton_ftol_flag();
  g.rtol = tol;
  g.use_model_jacobian = use_model_jacobian;
  g.nls_method = method;
  return g;
}

// Drops what depends on the old size. The column groups belong to one particular set of fast
// states, so a new set of equal size also needs pattern_dirty before the next assembly.
void GbfNls::resize(std::size_t m) {
  n_fast = m;
  jacobian.assign(m * m, 0.0);
  iteration_matrix.assign(m * m, 0.0);
  lu.reset();
  pattern_dirty = true;
}

// Returns true with the solution in z, false when no attempt converged, and an error when the
// closing evaluation fails. After false, z holds whatever the last attempt left.
quarbel::Result<bool> GbfNls::solve_stage(Ode& ode, MrStage& stage,
                                          std::span<const double> nominal,
                                          std::span<const double> c0, std::span<const double> c1,
                                          std::span<const double> c2, std::span<double> z,
                                          std::span<double> derivative) {
  const std::size_t m = n_fast;
  need_size(stage.fast_states.size(), m, "stage fast states");
  need_size(c0.size(), m, "first candidate");
  need_size(c1.size(), m, "second candidate");
  need_size(c2.size(), m, "third candidate");
  need_size(z.size(), m, "fast solution");
  // An installed hook takes over the whole solve; if it fails, the Newton code below is not tried.
  if (nls_hook::HOOK.load() != nullptr)
    return solve_stage_hooked(ode, stage, nominal, c0, c1, c2, z, derivative);

  // Each attempt copies its start into z first, because a failed one leaves z somewhere along its
  // path.
  const auto attempt = [&](std::span<const double> start, double tol, std::uint32_t limit,
                           std::uint32_t refresh, bool fresh) {
    std::copy(start.begin(), start.end(), z.begin());
    return newton_generic(ode, stage, nominal, z, derivative, tol, limit, refresh, fresh);
  };
  if (ladder) {
    const auto [p1, p2, p3, p4] = ladder->phases;
    const double tol = ladder->tol;
    const auto k = static_cast<std::uint32_t>(ladder->max_iter);
    // Small systems keep the ladder's limit and large ones get ten iterations per unknown: a limit
    // of 20 with m = 5 becomes 50.
    const auto k_wide = static_cast<std::uint32_t>(std::max<std::size_t>(k, 10 * m));
    struct Phase {
      std::int32_t period;
      std::span<const double> start;
      double tol;
      std::uint32_t limit;
      bool fresh;
    };
    // The first phase may reuse the factors of an earlier solve, which saves an assembly. The
    // others assemble at their start, and the last one also accepts a tolerance ten times larger.
    const Phase phases[] = {{p1, c0, tol, k, false},
                            {p2, c0, tol, k_wide, true},
                            {p3, c1, tol, k_wide, true},
                            {p4, c2, 10.0 * tol, k_wide, true}};
    for (const Phase& p : phases) {
      // A period of 0 switches the phase off, so newton_generic does not see a refresh period of
      // 0.
      if (p.period == 0) continue;
      auto r = attempt(p.start, p.tol, p.limit, static_cast<std::uint32_t>(p.period), p.fresh);
      // Success and errors both end the search; only a plain false moves on to the next phase.
      if (!r || *r) return r;
    }
    return false;
  }

  std::vector<std::vector<double>> candidates;
  candidates.emplace_back(c0.begin(), c0.end());
  // An equal second candidate would repeat the first attempt exactly, so it is left out.
  if (nls_generic::differ(c0, c1)) candidates.emplace_back(c1.begin(), c1.end());
  std::vector<double> shifted(c1.begin(), c1.end()), nominals(m, 1.0);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = stage.fast_states[k];
    // Without a nominal value the state keeps 1.0, which then shifts its candidate by 0.01.
    if (i < nominal.size()) nominals[k] = nominal[i];
    shifted[k] += 0.01 * nominals[k];
  }
  candidates.push_back(std::move(shifted));
  candidates.push_back(std::move(nominals));
  // All candidates are tried at one tolerance before it is relaxed, so a tight solution from a
  // later start wins over a loose one from the first. At most 5 * 4 = 20 attempts of 20 iterations
  // are made.
  for (const double factor : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
    for (const auto& candidate : candidates) {
      auto r = attempt(candidate, newton_tol * factor, 20, never, true);
      if (!r || *r) return r;
    }
  }
  return false;
}

// Newton iteration with step halving on the 2-norm of the residual. A model or factorisation
// failure on the way gives false, so that solve_stage can try another start; only the closing
// evaluation passes its error on.
quarbel::Result<bool> GbfNls::newton_generic(Ode& ode, MrStage& stage,
                                             std::span<const double> nominal,
                                             std::span<double> z, std::span<double> derivative,
                                             double tol, std::uint32_t limit,
                                             std::uint32_t refresh, bool fresh) {
  const std::size_t m = z.size();
  std::vector<double> r(m), r_try(m), d(m), z_try(m);
  if (!stage.residual(ode, z, r, derivative)) return false;
  double f = norm2(r);
  if (!std::isfinite(f)) return false;
  // Factors of another order cannot be applied to this vector, so they are dropped and assembled
  // anew below.
  if (lu && lu->n() != m) lu.reset();
  if (fresh || !lu) {
    if (!assemble_generic(ode, stage, nominal, z, derivative)) return false;
  }
  std::uint32_t j = 0;
  bool damped = false;
  for (std::uint32_t i = 0;; ++i) {
    // Convergence is tested before the limit, so the point reached by the last permitted step
    // still counts. The test is on the unscaled residual norm.
    if (tol >= f) break;
    if (i == limit) return false;
    // j counts the steps taken with the present matrix. With refresh 1 the first step uses the
    // matrix at hand and each later one a new matrix; a step that had to be shortened also forces
    // a new one.
    if (j >= refresh || damped) {
      if (!assemble_generic(ode, stage, nominal, z, derivative)) return false;
      j = 0;
    }
    std::copy(r.begin(), r.end(), d.begin());
    lu->solve(d);
    damped = false;
    double lambda = 1.0;
    double h = 0.0;
    for (;;) {
      // Example: with f = 4, a full step giving h = 5 is refused, and half a step giving h = 3 is
      // taken. damped is then set, and the matrix is renewed if another step is needed.
      if (lambda < smallest_lambda) return false;
      for (std::size_t k = 0; k < m; ++k) z_try[k] = z[k] - lambda * d[k];
      // A point where the model cannot be evaluated counts as an infinite residual, so the step is
      // halved instead of ending the attempt.
      h = stage.residual(ode, z_try, r_try, derivative) ? norm2(r_try)
                                                         : std::numeric_limits<double>::infinity();
      if (std::isfinite(h) && (lambda <= accept_any || h < f)) break;
      lambda /= 2.0;
      damped = true;
    }
    std::copy(z_try.begin(), z_try.end(), z.begin());
    // r now belongs to the accepted z and serves the next step without another evaluation.
    std::swap(r, r_try);
    f = h;
    ++j;
  }
  // The derivative buffer must belong to z.
  if (auto e = stage.residual(ode, z, r, derivative); !e) return std::unexpected(e.error());
  return true;
}

// Groups the columns of the fast block alone. assemble_generic reads several columns from one
// evaluation, so the columns of a group must not share a row.
void GbfNls::rebuild_colouring(Ode& ode, const MrStage& stage) {
  col_rows = fast_columns(nls_hook::ode_rows_by_col(ode.jac_rows_by_col(), stage.state.size()),
                          stage.fast_states, stage.state.size());
  std::vector<std::int32_t> colours = nls_hook::color_stages(col_rows, n_fast, 1);
  groups = nls_hook::NlsPattern::from_columns(col_rows, std::move(colours)).groups;
  pattern_dirty = false;
}

quarbel::Status GbfNls::assemble_generic(Ode& ode, MrStage& stage,
                                         std::span<const double> nominal,
                                         std::span<const double> z, std::span<double> derivative) {
  (void)derivative;
  const std::size_t m = n_fast;
  const std::size_t n = stage.state.size();
  need_size(z.size(), m, "fast iterate");
  for (std::size_t k = 0; k < m; ++k) stage.state[stage.fast_states[k]] = z[k];
  jacobian_evaluations += 1;
  f_full.resize(n);
  if (pattern_dirty) rebuild_colouring(ode, stage);
  // Only pattern entries are written below, so the rest must be zero before the dense matrix is
  // factorised.
  jacobian.assign(m * m, 0.0);
  iteration_matrix.resize(m * m);
  const auto& fast = stage.fast_states;

  if (use_model_jacobian && ode.has_jacobian_vector()) {
    if (auto e = eval_fast_caught(ode, stage.t, stage.state, f_full); !e) return e;
    std::vector<double> seed(n, 0.0), v(n, 0.0);
    for (const auto& group : groups) {
      // One product serves the group: if column 0 has row {0} and column 2 has rows {1, 2}, the
      // product with both seeds set holds the two columns in separate entries.
      for (const std::uint32_t c : group) seed[fast[c]] = 1.0;
      if (!ode.jacobian_vector(stage.t, stage.state, seed, v))
        return quarbel::fail(std::string(jacobian_product_text));
      for (const std::uint32_t c : group) {
        for (const std::int32_t r : col_rows[c]) jacobian[c * m + r] = v[fast[r]];
        seed[fast[c]] = 0.0;
      }
    }
  } else {
    const double d = simflags::with(
        [](const simflags::SimFlags& f) { return f.deltaXSolver.value_or(sqrt_eps); });
    const std::span<const double> maxs = ode.maxs();
    ode.set_context_jacobian();
    // The differences run in a lambda so that its early returns still pass the line that switches
    // the model's context back.
    const quarbel::Status differences = [&]() -> quarbel::Status {
      if (auto e = eval_fast_caught(ode, stage.t, stage.state, f_full); !e) return e;
      std::vector<double> f1(n, 0.0), delta(m, 0.0), kept(m, 0.0);
      for (const auto& group : groups) {
        for (const std::uint32_t c : group) {
          const std::size_t i = fast[c];
          const double y = stage.state[i];
          const double nom = i < nominal.size() ? nominal[i] : 1.0;
          // The increment follows the size of the state, with 0.001 as the least scale. For y = 2
          // and small other terms it is about 2 * 1.49e-8 = 2.98e-8; for y = 0 it does not vanish.
          const double big = std::max({std::fabs(rtol * (nom + std::fabs(y))),
                                       std::fabs(d * f_full[i]), std::fabs(y), 0.001});
          // Adding and subtracting y leaves the increment that the rounded sum really has, so the
          // division below uses the true distance.
          double dl = (d * big + y) - y;
          // A step that would reach the state's maximum is taken downwards instead.
          if (i < maxs.size() && y + dl >= maxs[i]) dl = -dl;
          delta[c] = dl;
          kept[c] = y;
          stage.state[i] = y + dl;
        }
        const quarbel::Status e = eval_fast_caught(ode, stage.t, stage.state, f1);
        // The saved values go back before the error is looked at, so the stage state holds z again
        // on both paths.
        for (const std::uint32_t c : group) stage.state[fast[c]] = kept[c];
        if (!e) return e;
        for (const std::uint32_t c : group)
          for (const std::int32_t r : col_rows[c])
            jacobian[c * m + r] = (f1[fast[r]] - f_full[fast[r]]) / delta[c];
      }
      return {};
    }();
    ode.set_context_algebraic();
    if (!differences) return differences;
  }

  // This is the derivative of MrStage::residual with respect to z. With gamma_h 0.1, a Jacobian
  // entry of -5 on the diagonal and scale 1, the entry becomes -0.5 - 1 = -1.5.
  for (std::size_t k = 0; k < m * m; ++k) iteration_matrix[k] = stage.gamma_h * jacobian[k];
  for (std::size_t k = 0; k < m; ++k) iteration_matrix[k * m + k] -= stage.scale;
  auto factored = linsol::factor(iteration_matrix, m);
  if (!factored) return std::unexpected(factored.error());
  lu = std::move(*factored);
  return {};
}

void GbfNls::rebuild_hook_pattern(Ode& ode, const MrStage& stage) {
  const std::size_t n = stage.state.size();
  const nls_hook::Columns columns =
      fast_columns(nls_hook::ode_rows_by_col(ode.jac_rows_by_col(), n), stage.fast_states, n);
  // The diagonal is added because the -scale term needs a place there even where the model has no
  // entry.
  hook_pattern = nls_hook::NlsPattern::with_diagonal(columns, {});
  hook_fast.emplace(stage.fast_states.begin(), stage.fast_states.end());
}

// The callback has no way to return an error, so a failure is remembered in the call and shown as
// not-a-number. Once it has happened, the model is not evaluated again in this attempt.
void GbfNls::hook_residual(HookCall& call, std::span<const double> z, std::span<double> out) {
  if (!call.failed && !call.stage.residual(call.ode, z, out, call.derivative)) call.failed = true;
  if (call.failed) std::fill(out.begin(), out.end(), nan);
}

// Fills the values in the compressed order of hook_pattern, with gamma_h and the diagonal shift
// already applied, so the hook gets the derivative of the residual and not the bare Jacobian.
void GbfNls::hook_jacobian(HookCall& call, std::span<const double> z, std::span<double> values) {
  const MrStage& stage = call.stage;
  const nls_hook::NlsPattern& p = call.self.hook_pattern;
  const auto& fast = stage.fast_states;
  const std::size_t m = fast.size();
  // The products are taken where the hook asks for them.
  need_size(z.size(), m, "fast iterate");
  for (std::size_t k = 0; k < m; ++k) stage.state[fast[k]] = z[k];
  const std::size_t n = stage.state.size();
  std::vector<double> seed(m, 0.0), full_seed(n, 0.0), v(n, 0.0);
  for (const auto& group : p.groups) {
    for (const std::uint32_t c : group) {
      seed[c] = 1.0;
      full_seed[fast[c]] = 1.0;
    }
    if (!call.ode.jacobian_vector(stage.t, stage.state, full_seed, v)) {
      std::fill(values.begin(), values.end(), nan);
      return;
    }
    for (const std::uint32_t c : group) {
      for (std::int32_t k = p.col_start[c]; k < p.col_start[c + 1]; ++k) {
        const auto r = static_cast<std::size_t>(p.row_index[k]);
        // seed[r] must be 1 only on the diagonal. If r were another column of the group, both
        // columns would contain row r, since the pattern has its diagonal, and a valid colouring
        // would have separated them.
        values[k] = stage.gamma_h * v[fast[r]] - stage.scale * seed[r];
      }
    }
    for (const std::uint32_t c : group) {
      seed[c] = 0.0;
      full_seed[fast[c]] = 0.0;
    }
  }
}

// The request holds views of members and arguments and callbacks that refer to call, so it is
// usable only during this function.
bool GbfNls::hook_solve_step(HookCall& call, std::span<const double> start,
                             std::span<const double> alt, std::span<double> z, double tol,
                             std::uint32_t max_iter, std::uint32_t jac_update,
                             bool first_attempt) {
  const nls_hook::HookFn hook = nls_hook::HOOK.load();
  if (hook == nullptr) programming_error("hooked solve without a hook");
  nls_hook::GbNlsRequest q;
  if (use_model_jacobian && call.ode.has_jacobian_vector()) {
    q.jacobian = [&call](std::span<const double> x, std::span<double> values) {
      hook_jacobian(call, x, values);
    };
  }
  q.starts = hook_pattern.col_start;
  q.rows = hook_pattern.row_index;
  q.colors = hook_pattern.colors;
  q.nominal = scales_;
  q.min = lower_;
  q.max = upper_;
  q.x = start;
  q.start = alt;
  q.solution = z;
  q.residual = [&call](std::span<const double> x, std::span<double> out) {
    hook_residual(call, x, out);
  };
  q.size = z.size();
  q.time = call.stage.t;
  q.jac_evals = 0;
  q.ftol = tol;
  q.max_iters = max_iter;
  q.max_setup_calls = jac_update;
  q.no_init_setup = first_attempt ? 1 : 0;
  q.slot = 1;
  q.method = static_cast<std::uint8_t>(nls_method);
  // The failure mark is cleared for each attempt, so one failed start does not spoil the next.
  call.failed = false;
  const bool ok = hook(q) != 0;
  call.evaluations += q.jac_evals;
  // A success reported by the hook counts only if no residual evaluation failed on the way.
  return ok && !call.failed;
}

bool GbfNls::solve_stage_hooked(Ode& ode, MrStage& stage, std::span<const double> nominal,
                                std::span<const double> c0, std::span<const double> c1,
                                std::span<const double> c2, std::span<double> z,
                                std::span<double> derivative) {
  const auto& fast = stage.fast_states;
  const std::size_t m = fast.size();
  // The saved set is compared by content, so a different set of the same size also gets a new
  // pattern.
  if (!hook_fast || !std::equal(hook_fast->begin(), hook_fast->end(), fast.begin(), fast.end()))
    rebuild_hook_pattern(ode, stage);
  const std::span<const double> mins = ode.mins();
  const std::span<const double> maxs = ode.maxs();
  scales_.assign(m, 1.0);
  lower_.assign(m, -dbl_max);
  upper_.assign(m, dbl_max);
  // The model's arrays are indexed by full state and may be short; states beyond their end keep
  // scale 1 and the widest bounds.
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = fast[k];
    if (i < nominal.size()) scales_[k] = nominal[i];
    if (i < mins.size()) lower_[k] = mins[i];
    if (i < maxs.size()) upper_[k] = maxs[i];
  }
  // Without a ladder c2 reaches the hook only through this preset of z, since the two starts
  // passed are c0 and c1.
  std::copy(c2.begin(), c2.end(), z.begin());
  HookCall call{*this, ode, stage, derivative};
  bool solved = false;
  if (ladder) {
    const AttemptFn step = [&](std::span<const double> start, double tol, std::uint32_t max_iter,
                               std::uint32_t jac_update, bool first_attempt) {
      return hook_solve_step(call, start, c1, z, tol, max_iter, jac_update, first_attempt);
    };
    solved = kinsol_ladder(*ladder, m, {c0, c1, c2}, z, step);
  } else {
    solved = hook_solve_step(call, c0, c1, z, 0.0, 0, 0, false);
  }
  jacobian_evaluations += call.evaluations;
  return solved;
}

}  // namespace quarbel_solvers::gbode
