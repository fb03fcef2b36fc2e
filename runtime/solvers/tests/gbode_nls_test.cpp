// The internal stage-equation solver of the generic Runge-Kutta integrator against independent
// truths: analytic Jacobians, full Newton iterations on the untransformed stage equations solved
// densely with reference LAPACK, stability functions evaluated from A and b, and the contractive
// estimators written out with reference LAPACK solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ref_lapack/ref_lapack.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ode_models.hpp"
#include "quarbel_solvers/gbode/nls.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace tb = quarbel_solvers::gbode::tableau;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::ErrorStageToken;
using quarbel_solvers::IndexLists;
using quarbel_solvers::JacobianMethodCode;
using Vec = std::vector<double>;

// The construction test expects this value in each entry of GbNls::rates, one entry per stage,
// before any solve has measured a convergence rate.
constexpr double dbl_max = std::numeric_limits<double>::max();

// Replaces the process-wide flags with a fresh SimFlags holding just these options, so options
// left by an earlier test vanish. It has to run before GbNls::make, whose damping and
// Jacobian-keep values are checked against the installed options. Calling install({}) returns to
// the defaults.
void install(std::vector<simflags::NamedText> pairs, std::optional<double> delta_x = {}) {
  simflags::SimFlags flags;
  flags.gb_options = std::move(pairs);
  flags.deltaXSolver = delta_x;
  simflags::set_flags(std::move(flags));
}

// A test model: f and its dense Jacobian (row-major) as functions, optional sparsity and
// colouring, optional model Jacobian, injected failures.
class Model : public quarbel_solvers::test_support::PlainOde {
 public:
  using Rhs = std::function<void(double, const double*, double*)>;
  using Jac = std::function<void(double, const double*, double*)>;  // n*n row-major

  Model(std::size_t n, Rhs f, Jac jac)
      : PlainOde(n, 1.0, 1e300, -1e300), n_(n), f_(std::move(f)), jac_(std::move(jac)) {}

  // Model description in the solver's form: rows[c] lists the rows of column c, and colours lists
  // groups of columns that may be perturbed together. A column beyond the end of rows counts as
  // dense, see column_rows, so an empty list describes a full Jacobian.
  IndexLists rows, colours;
  bool offers_products = false;  // has_jacobian_vector
  bool matrix_works = true;      // jacobian_matrix succeeds
  bool products_work = true;     // jacobian_vector succeeds
  bool raise_in_eval = false;    // the catch bracket reports a failure after eval
  // Each requested method is logged before the model decides whether to refuse, so a refused
  // attempt is visible too. The fallback tests compare this list with the exact expected sequence.
  std::vector<JacobianMethodCode> matrix_calls;
  std::size_t product_calls = 0;
  // One entry per evaluation, in call order. Tests read them to prove at which times and states
  // the solver looked at the model. Calls through f() and dense_jacobian() leave no trace here, so
  // computing reference values does not disturb the log.
  std::vector<double> eval_times;
  std::vector<std::vector<double>> eval_states;
  // eval_fast counts here and then forwards to eval, which counts in calls_ as well. Equal totals
  // therefore mean that no evaluation bypassed the fast entry point.
  std::size_t fast_calls = 0;

  void set_max(std::size_t i, double v) { maxs_[i] = v; }
  void set_nominal(std::size_t i, double v) { nominals_[i] = v; }

  // Logs the point before calling the right-hand side, and keeps just the first n_ entries of x
  // because the span may be longer than the state vector. A raised failure is noted in raised_ and
  // shows up later through catch_end; the returned status stays a success either way.
  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override {
    ++calls_;
    eval_times.push_back(t);
    eval_states.emplace_back(x.begin(), x.begin() + n_);
    f_(t, x.data(), xdot.data());
    if (raise_in_eval) raised_ = true;
    return {};
  }
  quarbel::Status eval_zc(double, std::span<const double>, std::span<double>) override {
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }
  quarbel::Status eval_fast(double t, std::span<const double> x, std::span<double> xdot) override {
    ++fast_calls;
    return eval(t, x, xdot);
  }
  const IndexLists& jac_colors() const override { return colours; }
  const IndexLists& jac_rows_by_col() const override { return rows; }
  bool has_jacobian_vector() const override { return offers_products; }
  // Writes the nonzeros column by column, in the row order that column_rows gives. That is the
  // layout of the solver's compressed pattern, so both sides must agree on the same row lists. For
  // the tridiagonal model with n = 12 this yields 2 + 10 * 3 + 2 = 34 values.
  bool jacobian_matrix(double t, std::span<const double> x, JacobianMethodCode method,
                       std::span<double> values) override {
    matrix_calls.push_back(method);
    if (!matrix_works) return false;
    const Vec j = dense_jacobian(t, x.data());
    std::size_t p = 0;
    for (std::size_t c = 0; c < n_; ++c)
      for (std::uint32_t r : column_rows(c)) values[p++] = j[r * n_ + c];
    return true;
  }
  // Computes J * seed from the dense analytic Jacobian. The call is counted before a possible
  // refusal, so a model that refuses products still reports one call.
  bool jacobian_vector(double t, std::span<const double> x, std::span<const double> seed,
                       std::span<double> out) override {
    ++product_calls;
    if (!products_work) return false;
    const Vec j = dense_jacobian(t, x.data());
    for (std::size_t r = 0; r < n_; ++r) {
      double s = 0.0;
      for (std::size_t c = 0; c < n_; ++c) s += j[r * n_ + c] * seed[c];
      out[r] = s;
    }
    return true;
  }
  // Opens the bracket by clearing the flag, so catch_end reports just the failures raised since
  // this call.
  ErrorStageToken catch_begin() override {
    raised_ = false;
    return {};
  }
  bool catch_end(ErrorStageToken) override { return raised_; }

  // The matrix starts at zero because some models, such as the tridiagonal one, write only their
  // nonzero entries.
  Vec dense_jacobian(double t, const double* x) const {
    Vec j(n_ * n_, 0.0);
    jac_(t, x, j.data());
    return j;
  }
  // Row list of one column. Columns without a list get all rows 0 to n-1 in increasing order,
  // which matches the dense columns the solver is expected to build for them.
  std::vector<std::uint32_t> column_rows(std::size_t c) const {
    if (c < rows.size()) return rows[c];
    std::vector<std::uint32_t> all(n_);
    for (std::size_t r = 0; r < n_; ++r) all[r] = static_cast<std::uint32_t>(r);
    return all;
  }
  // Direct access to the right-hand side for reference solutions: it touches neither the call
  // counter nor the logs, so a test can count exactly the evaluations made by the solver.
  void f(double t, const double* x, double* out) const { f_(t, x, out); }
  std::size_t n() const { return n_; }

 private:
  std::size_t n_;
  Rhs f_;
  Jac jac_;
  bool raised_ = false;
};

// Robertson's chemical kinetics.
Model robertson() {
  // The three rates sum to zero, so dy[1] is formed from the other two and has to be computed
  // last. The Jacobian mirrors this: its middle row is the negated sum of rows 0 and 2, for
  // instance 0.04 = -(-0.04 + 0).
  return Model(
      3,
      [](double, const double* y, double* dy) {
        dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        dy[2] = 3e7 * y[1] * y[1];
        dy[1] = -dy[0] - dy[2];
      },
      [](double, const double* y, double* j) {
        j[0] = -0.04, j[1] = 1e4 * y[2], j[2] = 1e4 * y[1];
        j[6] = 0.0, j[7] = 6e7 * y[1], j[8] = 0.0;
        j[3] = 0.04, j[4] = -1e4 * y[2] - 6e7 * y[1], j[5] = -1e4 * y[1];
      });
}

// A banded (tridiagonal) nonlinear model of order n with its three-colour description.
Model banded(std::size_t n, bool with_pattern) {
  // Both functions capture n by value because the model is returned and outlives this call.
  // Neighbours outside the range count as zero, so the first and last equations have one coupling
  // fewer.
  Model m(
      n,
      [n](double t, const double* y, double* dy) {
        for (std::size_t i = 0; i < n; ++i) {
          const double l = i > 0 ? y[i - 1] : 0.0;
          const double r = i + 1 < n ? y[i + 1] : 0.0;
          dy[i] = -2.0 * y[i] * y[i] + std::sin(l) + 0.5 * r * r + t;
        }
      },
      [n](double, const double* y, double* j) {
        for (std::size_t i = 0; i < n; ++i) {
          j[i * n + i] = -4.0 * y[i];
          if (i > 0) j[i * n + i - 1] = std::cos(y[i - 1]);
          if (i + 1 < n) j[i * n + i + 1] = y[i + 1];
        }
      });
  if (with_pattern) {
    for (std::size_t c = 0; c < n; ++c) {
      std::vector<std::uint32_t> r;
      // Column c reaches rows c-1 to c+1, cut at both ends. With n = 4, column 0 gets rows {0, 1}
      // and column 3 gets {2, 3}.
      for (std::size_t i = c > 0 ? c - 1 : 0; i <= std::min(c + 1, n - 1); ++i)
        r.push_back(static_cast<std::uint32_t>(i));
      m.rows.push_back(r);
    }
    // Columns three apart share no row: column 0 touches rows 0 and 1, column 3 touches rows 2 to
    // 4. Colour c % 3 is therefore a valid grouping, and one perturbed evaluation serves a whole
    // group.
    m.colours.resize(3);
    for (std::size_t c = 0; c < n; ++c) m.colours[c % 3].push_back(static_cast<std::uint32_t>(c));
  }
  return m;
}

// A linear model y' = A y with a dense matrix.
Model linear(Vec a, std::size_t n) {
  // The matrix is copied into both functions, since they are called after the argument has gone.
  // The Jacobian is the same at every point, which lets tests choose a matrix that makes an
  // iteration matrix exactly singular.
  return Model(
      n,
      [a, n](double, const double* y, double* dy) {
        for (std::size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (std::size_t k = 0; k < n; ++k) s += a[i * n + k] * y[k];
          dy[i] = s;
        }
      },
      [a, n](double, const double*, double* j) { std::copy(a.begin(), a.end(), j); });
}

// Solves the dense row-major n x n system in place with reference dgesv; false when singular.
bool dense_solve(Vec a, std::size_t n, double* b, int nrhs = 1) {
  // row-major -> column-major
  Vec cm(n * n);
  // LAPACK expects column-major storage and overwrites the matrix with its factors, so it works on
  // this transposed copy. The right-hand sides in b are n consecutive values each and are replaced
  // by the solutions.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) cm[j * n + i] = a[i * n + j];
  const int nn = static_cast<int>(n);
  std::vector<int> piv(n);
  int info = 0;
  ref_lapack::reference().dgesv(&nn, &nrhs, cm.data(), &nn, piv.data(), b, &nn, &info);
  return info == 0;
}

Vec inverse(const Vec& a, std::size_t n) {
  Vec id(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) id[i * n + i] = 1.0;
  EXPECT_TRUE(dense_solve(a, n, id.data(), static_cast<int>(n)));
  // id now holds the columns of the inverse (column-major); return row-major
  Vec inv(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) inv[i * n + j] = id[j * n + i];
  return inv;
}

// Full Newton on the untransformed stage equations Y_i = y + h sum_j a_ij f(t + c_j h, Y_j)
// (all s stages, s*n unknowns), each step solved densely with reference LAPACK.
Vec dense_stages(const Model& m, const tb::Tableau& tab, double t, double h, const Vec& y) {
  // Serves as the reference for fully implicit methods: it uses A and c directly and no eigenvalue
  // transformation, so an error in T, gamma, alpha or beta cannot hide in it. All stages start at
  // y.
  const std::size_t n = m.n(), s = tab.stages, N = s * n;
  Vec Y(N);
  for (std::size_t i = 0; i < s; ++i) std::copy(y.begin(), y.end(), Y.begin() + i * n);
  Vec f(N);
  for (int it = 0; it < 60; ++it) {
    for (std::size_t i = 0; i < s; ++i) m.f(t + tab.c[i] * h, Y.data() + i * n, f.data() + i * n);
    Vec g(N), jac(N * N, 0.0);
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t r = 0; r < n; ++r) {
        double sum = 0.0;
        for (std::size_t j = 0; j < s; ++j) sum += tab.a[i * s + j] * f[j * n + r];
        g[i * n + r] = Y[i * n + r] - y[r] - h * sum;
      }
    }
    // Block (i, j) of the Newton matrix is delta_ij I - h a_ij J_j, where J_j is the Jacobian at
    // stage j. It is rebuilt at each iteration at the current stage values, so this is a full
    // Newton method and not one with a frozen Jacobian.
    for (std::size_t j = 0; j < s; ++j) {
      const Vec jj = m.dense_jacobian(t + tab.c[j] * h, Y.data() + j * n);
      for (std::size_t i = 0; i < s; ++i)
        for (std::size_t r = 0; r < n; ++r)
          for (std::size_t c = 0; c < n; ++c)
            jac[(i * n + r) * N + j * n + c] =
                (i == j && r == c ? 1.0 : 0.0) - h * tab.a[i * s + j] * jj[r * n + c];
    }
    EXPECT_TRUE(dense_solve(jac, N, g.data()));
    // The largest relative update decides convergence. The added 1e-12 keeps components near zero
    // from demanding an update below rounding. The loop ends after 60 iterations at the latest.
    double big = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
      Y[k] -= g[k];
      big = std::max(big, std::fabs(g[k]) / (1e-300 + std::fabs(Y[k]) + 1e-12));
    }
    if (big < 1e-15) break;
  }
  return Y;
}

// The weighted RMS distance of two vectors of `blocks` blocks with the solver's scales.
double weighted(const gb::GbNls& s, const double* a, const double* b, std::size_t blocks) {
  // The scales multiply the differences, and the sum is divided by all blocks * n entries. The
  // result is in the same measure as newton_tol, so the two can be compared directly. The solver
  // must already have run, or had make_scales called, for scales to hold usable values. In the
  // fast-state test s.n is the reduced size.
  double sum = 0.0;
  for (std::size_t i = 0; i < blocks; ++i)
    for (std::size_t j = 0; j < s.n; ++j) {
      const double d = (a[i * s.n + j] - b[i * s.n + j]) * s.scales[j];
      sum += d * d;
    }
  return std::sqrt(sum / double(blocks * s.n));
}

// ---------------------------------------------------------------------------------------------
// Construction

tb::Tableau orders(int p, int q, bool richardson = false) {
  // Holds just the data the construction numbers depend on. A, b and c stay empty and there is no
  // T-transformation, so the solver is expected to plan a single real slot and no complex one.
  tb::Tableau t;
  t.stages = 2;
  t.order = p;
  t.ctrl_order = q;
  t.richardson = richardson;
  return t;
}

// Inputs of one GbNls::make call and the numbers it has to produce. The problem size n and the
// number of colours bear on jac_keep; the orders and tol bear on newton_tol.
struct ConstructionCase {
  std::string name;
  tb::Tableau tab;
  double tol;
  std::vector<simflags::NamedText> flags;
  std::size_t n;
  std::size_t colours;
  double newton_tol, damping, jac_keep;
};

void PrintTo(const ConstructionCase& c, std::ostream* os) {
  *os << c.name;
}

class Construction : public ::testing::TestWithParam<ConstructionCase> {};

// Checks the solver right after make, before any model has been seen: the Jacobian counts as
// stale, so a first solve cannot reuse one, and the residual already has the problem's size.
TEST_P(Construction, GivesTheNumbers) {
  const ConstructionCase& c = GetParam();
  install(c.flags);
  const gb::GbNls s = gb::GbNls::make(c.tab, c.n, c.colours, false, 255, c.tol);
  EXPECT_DOUBLE_EQ(s.newton_tol, c.newton_tol);
  EXPECT_EQ(s.damping, c.damping);
  EXPECT_DOUBLE_EQ(s.jac_keep, c.jac_keep);
  EXPECT_EQ(s.max_iterations, 5u);
  EXPECT_EQ(s.n_real_slots, 1u);
  EXPECT_EQ(s.n_complex_slots, 0u);
  EXPECT_TRUE(s.jacobian_stale);
  EXPECT_EQ(s.rates, Vec(c.tab.stages, dbl_max));
  EXPECT_EQ(s.residual.size(), c.n);
  install({});
}

// Expected Newton tolerance for orders 5 and 3: 0.1^1.5 is about 0.0316. The exponent equals (5 +
// 1)/(3 + 1), and the case with orders 6 and 3 uses 7/4 in the same way, about 0.0178.
const double u53 = std::pow(0.1, 1.5);
// Equals 4^1.75 / 1000, about 0.0113. The table expects it for nine states with three colours,
// while eight states, or nine without colours, keep 0.001.
const double big_n_keep = std::pow(10.0, 1.75 * std::log(4.0) / std::log(10.0) - 3.0);

INSTANTIATE_TEST_SUITE_P(
    GbNls, Construction,
    ::testing::Values(
        ConstructionCase{"order5_estimate3", orders(5, 3), 1e-6, {}, 4, 0, u53, 0.8, 0.001},
        ConstructionCase{"order4_estimate3", orders(4, 3), 1e-6, {}, 4, 0, 0.03, 0.8, 0.001},
        ConstructionCase{"order6_estimate3_capped",
                         orders(6, 3),
                         1e-6,
                         {},
                         4,
                         0,
                         std::min(std::pow(0.1, 7.0 / 4.0), 0.05),
                         0.8,
                         0.001},
        ConstructionCase{
            "order2_estimate3_negative_gap", orders(2, 3), 1e-6, {}, 4, 0, 0.03, 0.8, 0.001},
        ConstructionCase{"richardson", orders(5, 3, true), 1e-6, {}, 4, 0, 0.03, 0.8, 0.001},
        ConstructionCase{"tol_1e14_epsilon_term",
                         orders(4, 3),
                         1e-14,
                         {},
                         4,
                         0,
                         2.220446049250313e-15 / 1e-14,
                         0.8,
                         0.001},
        ConstructionCase{"damping_absent", orders(4, 3), 1e-6, {}, 4, 0, 0.03, 0.8, 0.001},
        ConstructionCase{"damping_1_5_refused",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_damping", "1.5"}},
                         4,
                         0,
                         0.03,
                         0.8,
                         0.001},
        ConstructionCase{"damping_text_refused",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_damping", "half"}},
                         4,
                         0,
                         0.03,
                         0.8,
                         0.001},
        ConstructionCase{"damping_0",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_damping", "0"}},
                         4,
                         0,
                         0.03,
                         0.0,
                         0.001},
        ConstructionCase{"damping_1",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_damping", "1"}},
                         4,
                         0,
                         0.03,
                         1.0,
                         0.001},
        ConstructionCase{"damping_last_wins",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_damping", "0.3"}, {"gbnls_internal_damping", "0.5"}},
                         4,
                         0,
                         0.03,
                         0.5,
                         0.001},
        ConstructionCase{"jackeep_2",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_jackeep", "2"}},
                         20,
                         3,
                         0.03,
                         0.8,
                         2.0},
        ConstructionCase{"jackeep_0_default",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_jackeep", "0"}},
                         8,
                         3,
                         0.03,
                         0.8,
                         0.001},
        ConstructionCase{"jackeep_minus1_default",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_jackeep", "-1"}},
                         8,
                         3,
                         0.03,
                         0.8,
                         0.001},
        ConstructionCase{"jackeep_nan_default",
                         orders(4, 3),
                         1e-6,
                         {{"gbnls_internal_jackeep", "nan"}},
                         8,
                         3,
                         0.03,
                         0.8,
                         0.001},
        ConstructionCase{"jackeep_n8_any_colours", orders(4, 3), 1e-6, {}, 8, 7, 0.03, 0.8, 0.001},
        ConstructionCase{
            "jackeep_n9_three_colours", orders(4, 3), 1e-6, {}, 9, 3, 0.03, 0.8, big_n_keep},
        ConstructionCase{"jackeep_n9_no_colours", orders(4, 3), 1e-6, {}, 9, 0, 0.03, 0.8, 0.001}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Test tableaux of fully implicit methods with their T-transformations

struct Eig {
  // Row-major T and its inverse. Columns 0 to nr-1 belong to the real eigenvalues in gamma, and
  // the following 2 * nc columns to the pairs in alpha and beta. The stored order of eigenvalues
  // and columns must stay the same, since the solver matches them by position.
  Vec t, t_inv;
  Vec gamma, alpha, beta;
  std::size_t nr = 0, nc = 0;
};

// Eigen-decomposition of the row-major m x m matrix `ainv` with reference dgeev: the real
// eigenvalues first, then each complex pair (alpha + i beta, beta > 0) with columns (vr, -vi),
// so that T^-1 ainv T is block diagonal with blocks gamma and [[alpha, -beta], [beta, alpha]].
Eig decompose(const Vec& ainv, std::size_t m) {
  Vec cm(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) cm[j * m + i] = ainv[i * m + j];
  const int mm = static_cast<int>(m);
  Vec wr(m), wi(m), vr(m * m), work(64 * m);
  const int lwork = static_cast<int>(work.size()), one = 1;
  int info = 0;
  double dummy = 0.0;
  // Only right eigenvectors are requested, so the left ones get a dummy of leading dimension 1.
  // For a complex pair LAPACK returns the conjugates next to each other, positive imaginary part
  // first, with the real part of the vector in column k and the imaginary part in column k + 1.
  ref_lapack::reference().dgeev("N", "V", &mm, cm.data(), &mm, wr.data(), wi.data(), &dummy, &one,
                                vr.data(), &mm, work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  Eig e;
  std::vector<Vec> cols;
  for (std::size_t k = 0; k < m; ++k) {
    if (wi[k] == 0.0) {
      e.gamma.push_back(wr[k]);
      cols.emplace_back(vr.begin() + k * m, vr.begin() + (k + 1) * m);
      ++e.nr;
    }
  }
  // A second pass, so that all real columns come before the pairs. Testing for a positive
  // imaginary part takes one member of each conjugate pair and skips the other.
  for (std::size_t k = 0; k < m; ++k) {
    if (wi[k] > 0.0) {
      e.alpha.push_back(wr[k]);
      e.beta.push_back(wi[k]);
      cols.emplace_back(vr.begin() + k * m, vr.begin() + (k + 1) * m);
      // From M(u + iv) = (alpha + i beta)(u + iv) follow M u = alpha u - beta v and M v = beta u +
      // alpha v. With the columns (u, -v) this becomes the block [[alpha, -beta], [beta, alpha]];
      // without the sign change the off-diagonal signs would be swapped.
      Vec im(vr.begin() + (k + 1) * m, vr.begin() + (k + 2) * m);
      for (double& v : im) v = -v;
      cols.push_back(im);
      ++e.nc;
    }
  }
  e.t.assign(m * m, 0.0);
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = 0; r < m; ++r) e.t[r * m + c] = cols[c][r];
  e.t_inv = inverse(e.t, m);
  return e;
}

struct Method {
  std::string name;
  tb::Tableau tab;
};

// Builds the tableau with its transformation from A (row-major), b and c.
tb::Tableau implicit(Vec a, Vec b, Vec c, int order, bool first_explicit, bool last_zero) {
  // Reduces A to the invertible part that the transformation works on. An explicit first stage
  // removes row and column 0, a zero last column removes the last row and column, and the rest is
  // inverted and decomposed. At most one of the two flags may be set, because m drops by one stage
  // only.
  tb::Tableau tab;
  const std::size_t s = b.size();
  tab.a = a;
  tab.b = b;
  tab.c = c;
  tab.stages = s;
  tab.order = order;
  tab.ctrl_order = order - 1;
  tab.kind = tb::MethodKind::FullyImplicit;
  const std::size_t m = (first_explicit || last_zero) ? s - 1 : s;
  const std::size_t off = first_explicit ? 1 : 0;
  Vec ahat(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) ahat[i * m + j] = a[(i + off) * s + j + off];
  tb::TTransform tr;
  tr.a_inv = inverse(ahat, m);
  const Eig e = decompose(tr.a_inv, m);
  tr.t = e.t;
  tr.t_inv = e.t_inv;
  tr.gamma = e.gamma;
  tr.alpha = e.alpha;
  tr.beta = e.beta;
  tr.n_real = e.nr;
  tr.n_complex = e.nc;
  tr.n_gamma = e.gamma.size();
  tr.n_pairs = e.alpha.size();
  // Each eigenvalue gets its own slot, and the coupling terms in lower stay zero because the
  // decomposition is diagonal apart from the 2 x 2 blocks. A repeated eigenvalue with coupling
  // needs the hand-built tableau in double_eigenvalue.
  for (std::size_t k = 0; k < e.nr; ++k) tr.real_block_map.push_back(k);
  for (std::size_t k = 0; k < e.nc; ++k) tr.complex_block_map.push_back(k);
  tr.lower.assign(m * (m - 1) / 2, 0.0);
  tr.lower_rows.assign(m, 0);
  tr.explicit_first_stage = first_explicit ? 1 : 0;
  tr.zero_last_column = last_zero ? 1 : 0;
  // The known derivative k1 of the explicit first stage enters the other stages through the first
  // column of A. Solving Z = h(col k1 + Â K) for h K gives Â^-1 Z + rho h k1 with rho = -Â^-1 col,
  // and phi = -T^-1 rho is its transformed form. For the three-stage Lobatto IIIA method col =
  // (5/24, 1/6) and Â^-1 = [[2, 1/2], [-8, 4]], so rho = (-1/2, 1).
  if (first_explicit) {
    Vec col(m);
    for (std::size_t i = 0; i < m; ++i) col[i] = a[(i + 1) * s];
    Vec rho(m, 0.0), phi(m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = 0; k < m; ++k) rho[i] -= tr.a_inv[i * m + k] * col[k];
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = 0; k < m; ++k) phi[i] -= tr.t_inv[i * m + k] * rho[k];
    tr.first_col = rho;
    tr.first_col_t = phi;
    tab.explicit_first_stage = true;
  }
  tab.t_transform = tr;
  return tab;
}

// Three stages with one real eigenvalue and one complex pair, so a step uses both kinds of linear
// system. The last row of A equals b, which makes the last stage value the step result.
tb::Tableau radau_iia3() {
  const double r = std::sqrt(6.0);
  return implicit(
      {(88 - 7 * r) / 360, (296 - 169 * r) / 1800, (-2 + 3 * r) / 225, (296 + 169 * r) / 1800,
       (88 + 7 * r) / 360, (-2 - 3 * r) / 225, (16 - r) / 36, (16 + r) / 36, 1.0 / 9},
      {(16 - r) / 36, (16 + r) / 36, 1.0 / 9}, {(4 - r) / 10, (4 + r) / 10, 1.0}, 5, false, false);
}

// Â^-1 has trace 6 and determinant 12, hence the eigenvalues 3 ± i sqrt(3) and no real one. This
// makes it the case for code paths that must cope without a real matrix. The step result is not a
// stage value and has to be formed from b and the derivatives.
tb::Tableau gauss2() {
  const double r = std::sqrt(3.0) / 6;
  return implicit({0.25, 0.25 - r, 0.25 + r, 0.25}, {0.5, 0.5}, {0.5 - r, 0.5 + r}, 4, false,
                  false);
}

// Row 0 of A is zero, so the first stage is the start value itself. The implicit part is [[1/3,
// -1/24], [2/3, 1/6]], whose inverse has one complex pair and no real eigenvalue.
tb::Tableau lobatto_iiia3() {
  return implicit({0, 0, 0, 5.0 / 24, 1.0 / 3, -1.0 / 24, 1.0 / 6, 2.0 / 3, 1.0 / 6},
                  {1.0 / 6, 2.0 / 3, 1.0 / 6}, {0, 0.5, 1}, 4, true, false);
}

// The last column of A is zero: stage 2 needs the derivatives of stages 0 and 1, but nothing needs
// its own. The implicit system thus covers two stages, and the third is filled in afterwards.
tb::Tableau lobatto_iiib3() {
  return implicit({1.0 / 6, -1.0 / 6, 0, 1.0 / 6, 1.0 / 3, 0, 1.0 / 6, 5.0 / 6, 0},
                  {1.0 / 6, 2.0 / 3, 1.0 / 6}, {0, 0.5, 1}, 4, false, true);
}

// A 2-stage method built from a chosen T, the double eigenvalue 3 of Â^-1 and the coupling 1.5:
// Â^-1 = T [[3, 0], [1.5, 3]] T^-1.
tb::Tableau double_eigenvalue() {
  // Built backwards from T and a lower triangular matrix, because an eigenvalue routine does not
  // deliver this form. Both real blocks point at slot 0 through real_block_map, and block 1
  // additionally receives 1.5 times block 0 through lower. So n_real is 2 while n_gamma is 1.
  const Vec t{1.0, 0.5, 0.3, 1.0};
  const Vec lam{3.0, 0.0, 1.5, 3.0};
  const Vec t_inv = inverse(t, 2);
  Vec tl(4, 0.0), ainv(4, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) tl[i * 2 + j] += t[i * 2 + k] * lam[k * 2 + j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) ainv[i * 2 + j] += tl[i * 2 + k] * t_inv[k * 2 + j];
  const Vec a = inverse(ainv, 2);
  tb::Tableau tab;
  tab.a = a;
  tab.stages = 2;
  tab.c = {a[0] + a[1], a[2] + a[3]};
  tab.b = {a[2], a[3]};
  tab.order = 2;
  tab.ctrl_order = 1;
  tab.kind = tb::MethodKind::FullyImplicit;
  tb::TTransform tr;
  tr.a_inv = ainv;
  tr.t = t;
  tr.t_inv = t_inv;
  tr.gamma = {3.0};
  tr.n_real = 2;
  tr.n_gamma = 1;
  tr.real_block_map = {0, 0};
  tr.lower = {1.5};
  tr.lower_rows = {0, 1};
  tab.t_transform = tr;
  return tab;
}

// The index in this list is what FirkCase::method stores. New methods belong at the end, or the
// numbers in the instantiation below would select different tableaus.
std::vector<Method> methods() {
  return {{"radau_iia3", radau_iia3()},
          {"gauss2", gauss2()},
          {"lobatto_iiia3", lobatto_iiia3()},
          {"lobatto_iiib3", lobatto_iiib3()},
          {"double_eigenvalue", double_eigenvalue()}};
}

// Picks a method by its index in methods() and the linear algebra: KLU when sparse is true, dense
// LU otherwise.
struct FirkCase {
  std::string name;
  std::size_t method;
  bool sparse;
};
void PrintTo(const FirkCase& c, std::ostream* os) {
  *os << c.name;
}

class Firk : public ::testing::TestWithParam<FirkCase> {};

// The stage values of one step on Robertson equal those of full Newton on the untransformed
// s*n system, within the Newton tolerance.
TEST_P(Firk, StagesMatchTheUntransformedNewton) {
  install({});
  const Method method = methods()[GetParam().method];
  const tb::Tableau& tab = method.tab;
  Model model = robertson();
  const std::size_t n = 3, s = tab.stages;
  const Vec y{0.98, 3.4e-5, 0.02};
  const double t = 0.4, h = 0.05;
  gb::GbNls nls = gb::GbNls::make(tab, n, 0, false, 255, 1e-6);
  // Has to be set before the first solve, which creates the linear systems. The check on klu
  // further down confirms that the chosen kind was really built, so the dense and sparse cases
  // cannot silently test the same path.
  nls.sparse_analysis = GetParam().sparse;
  Vec values(s * n), derivs(s * n, 0.0);
  for (std::size_t i = 0; i < s; ++i) std::copy(y.begin(), y.end(), values.begin() + i * n);
  const gb::Outcome out =
      nls.solve_firk(model, tab, t, h, h, y, values, derivs, true, model.nominals());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(*out, gb::Solve::converged);
  EXPECT_EQ(nls.linsys->klu.has_value(), GetParam().sparse);
  const Vec truth = dense_stages(model, tab, t, h, y);
  EXPECT_LE(weighted(nls, values.data(), truth.data(), s), nls.newton_tol);
  // The stage derivatives are f at the true stage values, within the Newton tolerance carried
  // through h*K = Â^-1 Z (|Â^-1| is below 20 for these methods).
  Vec f_truth(s * n), hk(s * n), hf(s * n);
  for (std::size_t i = 0; i < s; ++i)
    model.f(t + tab.c[i] * h, truth.data() + i * n, f_truth.data() + i * n);
  // The derivatives are compared after multiplication by h, since the solver's scales are meant
  // for quantities in the units of the states.
  for (std::size_t k = 0; k < s * n; ++k) hk[k] = h * derivs[k], hf[k] = h * f_truth[k];
  EXPECT_LE(weighted(nls, hk.data(), hf.data(), s), 20 * nls.newton_tol);
  // An explicit first stage involves no iteration, so its value must equal y and its derivative
  // f(t, y) bit for bit rather than within a tolerance.
  if (tab.t_transform->explicit_first_stage) {
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(values[j], y[j]);
    Vec f(n);
    model.f(t, y.data(), f.data());
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(derivs[j], f[j]);
  }
}

// One step on y' = lambda y and on a rotation reproduces R(z) = 1 + z b^T (I - zA)^-1 1.
TEST_P(Firk, StepReproducesTheStabilityFunction) {
  install({});
  const Method method = methods()[GetParam().method];
  const tb::Tableau& tab = method.tab;
  const std::size_t s = tab.stages;
  // Solves (I - zA) x = 1 by plain elimination and back substitution and returns 1 + z b^T x. It
  // needs only A and b, so it is independent of the transformation under test.
  const auto stability = [&](std::complex<double> z) {
    std::vector<std::complex<double>> m(s * s), x(s, 1.0);
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t j = 0; j < s; ++j)
        m[i * s + j] = (i == j ? 1.0 : 0.0) - z * tab.a[i * s + j];
    for (std::size_t k = 0; k < s;
         ++k) {  // Gaussian elimination, the matrices here need no pivoting
      for (std::size_t i = k + 1; i < s; ++i) {
        const auto f = m[i * s + k] / m[k * s + k];
        for (std::size_t j = k; j < s; ++j) m[i * s + j] -= f * m[k * s + j];
        x[i] -= f * x[k];
      }
    }
    // Counts down over an unsigned index: the comparison happens before the decrement, so the body
    // still runs for k = 0 and the loop then stops without wrapping around.
    for (std::size_t k = s; k-- > 0;) {
      for (std::size_t j = k + 1; j < s; ++j) x[k] -= m[k * s + j] * x[j];
      x[k] /= m[k * s + k];
    }
    std::complex<double> r = 1.0;
    for (std::size_t i = 0; i < s; ++i) r += z * tab.b[i] * x[i];
    return r;
  };
  const double h = 0.3;
  struct Problem {
    std::string name;
    Vec a;
    std::size_t n;
    std::complex<double> z;
  };
  const double lam = -7.0, om = 4.0;
  // The two problems place z on different axes: decay gives z = -7 * 0.3 = -2.1, the rotation z =
  // 1.2i. Read as the complex number y0 + i y1, the rotation is w' = 4i w. Starting from (1, 0),
  // the step result is therefore the pair (Re R, Im R).
  for (const Problem& p : {Problem{"decay", {lam}, 1, {lam * h, 0.0}},
                           Problem{"rotation", {0.0, -om, om, 0.0}, 2, {0.0, om * h}}}) {
    Model model = linear(p.a, p.n);
    gb::GbNls nls = gb::GbNls::make(tab, p.n, 0, false, 255, 1e-8);
    nls.sparse_analysis = GetParam().sparse;
    const Vec y = p.n == 1 ? Vec{1.0} : Vec{1.0, 0.0};
    Vec values(s * p.n), derivs(s * p.n, 0.0);
    for (std::size_t i = 0; i < s; ++i) std::copy(y.begin(), y.end(), values.begin() + i * p.n);
    const gb::Outcome out =
        nls.solve_firk(model, tab, 0.0, h, h, y, values, derivs, true, model.nominals());
    ASSERT_TRUE(out && *out == gb::Solve::converged) << p.name;
    // The new value is put together from b and the returned derivatives, so the check also covers
    // methods whose last stage is not the step result.
    Vec y1 = y;
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t j = 0; j < p.n; ++j) y1[j] += h * tab.b[i] * derivs[i * p.n + j];
    const std::complex<double> r = stability(p.z);
    if (p.n == 1) {
      EXPECT_NEAR(y1[0], r.real(), 1e-8 * 10) << p.name;
    } else {
      EXPECT_NEAR(y1[0], r.real(), 1e-8 * 10) << p.name;
      EXPECT_NEAR(y1[1], r.imag(), 1e-8 * 10) << p.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GbNls, Firk,
                         ::testing::Values(FirkCase{"radau_iia3_klu", 0, true},
                                           FirkCase{"radau_iia3_dense", 0, false},
                                           FirkCase{"gauss2_klu", 1, true},
                                           FirkCase{"gauss2_dense", 1, false},
                                           FirkCase{"lobatto_iiia3_klu", 2, true},
                                           FirkCase{"lobatto_iiia3_dense", 2, false},
                                           FirkCase{"lobatto_iiib3_klu", 3, true},
                                           FirkCase{"lobatto_iiib3_dense", 3, false},
                                           FirkCase{"double_eigenvalue_klu", 4, true},
                                           FirkCase{"double_eigenvalue_dense", 4, false}),
                         [](const auto& info) { return info.param.name; });

TEST(GbNlsFirk, RadauStabilityIsThePadeApproximant) {
  // The (2, 3) Padé approximant of exp, independent of A.
  install({});
  const tb::Tableau tab = radau_iia3();
  const double lam = -3.0, h = 0.4, z = lam * h;
  Model model = linear({lam}, 1);
  gb::GbNls nls = gb::GbNls::make(tab, 1, 0, false, 255, 1e-10);
  Vec values(3, 1.0), derivs(3, 0.0);
  const Vec y{1.0};
  ASSERT_EQ(*nls.solve_firk(model, tab, 0.0, h, h, y, values, derivs, true, model.nominals()),
            gb::Solve::converged);
  // With z = -1.2 the numerator is 0.592 and the denominator 1.9648, so the expected value is
  // about 0.3013, close to exp(-1.2) = 0.3012. The comparison is with the rational function, not
  // with the exponential.
  const double pade =
      (1 + 2 * z / 5 + z * z / 20) / (1 - 3 * z / 5 + 3 * z * z / 20 - z * z * z / 60);
  EXPECT_NEAR(values[2], pade, 1e-9);  // stiffly accurate: the last stage is the step result
}

TEST(GbNlsFirk, ExplicitLastColumnEvaluatesTheLastStageOnceAfterConvergence) {
  install({});
  const tb::Tableau tab = lobatto_iiib3();
  Model model = robertson();
  const Vec y{0.98, 3.4e-5, 0.02};
  const double t = 0.4, h = 0.05;
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  Vec values(9), derivs(9, 0.0);
  for (int i = 0; i < 3; ++i) std::copy(y.begin(), y.end(), values.begin() + i * 3);
  ASSERT_EQ(*nls.solve_firk(model, tab, t, h, h, y, values, derivs, true, model.nominals()),
            gb::Solve::converged);
  // Among the stage times just the last one, c = 1, falls on t + h. A single match therefore shows
  // that this stage took no part in the Newton iterations.
  const auto last = std::count(model.eval_times.begin(), model.eval_times.end(), t + h);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(model.eval_times.back(), nls.step_start + tab.c[2] * h);
  for (int j = 0; j < 3; ++j) {
    // Rebuilds the last stage from row 2 of A, the weights 1/6 and 5/6 on the first two
    // derivatives. The third weight is zero, which is why the stage can be computed without
    // solving for it.
    const double expect = y[j] + h * (tab.a[6] * derivs[j] + tab.a[7] * derivs[3 + j]);
    EXPECT_DOUBLE_EQ(values[6 + j], expect);
  }
}

TEST(GbNlsFirk, ExplicitFirstRowStartsImplicitStagesFromTheNextTableauStage) {
  install({});
  const tb::Tableau tab = lobatto_iiia3();
  Model model = linear({-2.0}, 1);
  gb::GbNls nls = gb::GbNls::make(tab, 1, 0, false, 255, 1e-6);
  // Three distinct start values make it visible which one the solver uses. Slot 0 belongs to the
  // explicit stage: its 5.0 must be ignored and replaced by y = 1, with derivative -2. An offset
  // error in mapping implicit stages to tableau stages would evaluate the model at 5.0.
  Vec values{5.0, 0.7, 0.4}, derivs(3, 0.0);
  const Vec y{1.0};
  ASSERT_EQ(*nls.solve_firk(model, tab, 0.0, 0.1, 0.1, y, values, derivs, true, model.nominals()),
            gb::Solve::converged);
  // Evaluations: the start point (twice: f_start for the start point and the Jacobian's base,
  // then the differences), then the first iteration at the start values 0.7 and 0.4.
  ASSERT_GE(model.eval_states.size(), 4u);
  std::vector<double> firsts;
  for (const auto& st : model.eval_states) firsts.push_back(st[0]);
  EXPECT_NE(std::find(firsts.begin(), firsts.end(), 0.7), firsts.end());
  EXPECT_NE(std::find(firsts.begin(), firsts.end(), 0.4), firsts.end());
  EXPECT_EQ(std::find(firsts.begin(), firsts.end(), 5.0), firsts.end());
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(derivs[0], -2.0);
}

TEST(GbNlsFirk, SharedRealSlotIsFactoredOnce) {
  install({});
  const tb::Tableau tab = double_eigenvalue();
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  // Two real blocks share one eigenvalue, so a single factored matrix serves both. The iteration
  // limit is 8 here, against 5 for a tableau without a transformation.
  EXPECT_EQ(nls.n_real_slots, 1u);
  EXPECT_EQ(nls.max_iterations, 8u);
  const Vec y{0.98, 3.4e-5, 0.02};
  Vec values(6), derivs(6, 0.0);
  for (int i = 0; i < 2; ++i) std::copy(y.begin(), y.end(), values.begin() + i * 3);
  ASSERT_EQ(*nls.solve_firk(model, tab, 0.4, 0.05, 0.05, y, values, derivs, true, model.nominals()),
            gb::Solve::converged);
  EXPECT_EQ(nls.linsys->klu->real_slots().size(), 1u);
  EXPECT_EQ(nls.real_values.size(), 1u);
}

TEST(GbNlsFirk, SingularBlockEndsBeforeAnyIteration) {
  install({});
  // y' = 3/h * y with Â^-1's eigenvalue 3 makes (3/h) I - J exactly zero.
  const tb::Tableau tab = double_eigenvalue();
  // With h = 0.5 the model's coefficient is 3 / 0.5 = 6, and the real block 3/h - J becomes 6 - 6
  // = 0 without rounding. The Jacobian has to come from the model for this, since finite
  // differences would leave a small nonzero remainder and the factorization might succeed.
  const double h = 0.5;
  for (bool sparse : {true, false}) {
    Model model = linear({3.0 / h}, 1);
    gb::GbNls nls = gb::GbNls::make(tab, 1, 0, true, 255, 1e-6);
    model.offers_products = true;  // exact Jacobian from the model
    model.rows = {{0}};
    nls.sparse_analysis = sparse;
    Vec values(2, 1.0), derivs(2, 0.0);
    const Vec y{1.0};
    EXPECT_EQ(*nls.solve_firk(model, tab, 0.0, h, h, y, values, derivs, true, model.nominals()),
              gb::Solve::not_converged);
    EXPECT_EQ(nls.newton_iterations, 0u);
  }
  // A complex pair: J = [[a, -b], [b, a]] / h makes (alpha + i beta)/h - J singular.
  const tb::Tableau g = gauss2();
  // For this method alpha is 3 and beta is sqrt(3). The model below has the eigenvalues (alpha ± i
  // beta)/h, so the complex block loses its rank although each real entry is harmless. As in the
  // real case, the outcome is not_converged with no iteration counted, not an error.
  const double al = g.t_transform->alpha[0], be = g.t_transform->beta[0];
  for (bool sparse : {true, false}) {
    // On the eigenvector (1, -i) of J: J v = (a + i b) v when J = [[a, b], [-b, a]].
    Model model = linear({al / h, be / h, -be / h, al / h}, 2);
    model.offers_products = true;
    model.rows = {{0, 1}, {0, 1}};
    gb::GbNls nls = gb::GbNls::make(g, 2, 0, true, 255, 1e-6);
    nls.sparse_analysis = sparse;
    Vec values(4, 1.0), derivs(4, 0.0);
    const Vec y{1.0, 1.0};
    EXPECT_EQ(*nls.solve_firk(model, g, 0.0, h, h, y, values, derivs, true, model.nominals()),
              gb::Solve::not_converged)
        << sparse;
    EXPECT_EQ(nls.newton_iterations, 0u);
  }
}

TEST(GbNlsFirk, WithoutTransformationIsAnError) {
  install({});
  tb::Tableau tab = radau_iia3();
  // A missing transformation is a wrong setup and not a failed step. It is therefore reported
  // through the error side of the result, with a fixed message, rather than as not_converged.
  tab.t_transform.reset();
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  Vec values(9, 0.0), derivs(9, 0.0);
  const Vec y{1, 0, 0};
  const gb::Outcome out =
      nls.solve_firk(model, tab, 0, 0.1, 0.1, y, values, derivs, true, model.nominals());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "##GBODE## the internal solver needs the method's T-transformation");
}

TEST(GbNlsFirk, DensePairEqualsKluComplexPath) {
  install({});
  const tb::Tableau tab = radau_iia3();
  Model model = banded(70, true);  // order above the dense limit: KLU and the 2n real LU differ
  Vec y(70);
  for (std::size_t i = 0; i < 70; ++i) y[i] = 0.1 + 0.01 * double(i);
  Vec res[2];
  // Solves the same step first with dense LU, where the complex pair is one real system of order
  // 2n = 140, and then with KLU in complex arithmetic. Both start from identical values, so the
  // results may differ by rounding only.
  for (int sparse = 0; sparse < 2; ++sparse) {
    gb::GbNls nls = gb::GbNls::make(tab, 70, 3, false, 255, 1e-6);
    nls.sparse_analysis = sparse == 1;
    Vec values(3 * 70), derivs(3 * 70, 0.0);
    for (int i = 0; i < 3; ++i) std::copy(y.begin(), y.end(), values.begin() + i * 70);
    ASSERT_EQ(
        *nls.solve_firk(model, tab, 0.0, 0.02, 0.02, y, values, derivs, true, model.nominals()),
        gb::Solve::converged);
    res[sparse] = values;
  }
  for (std::size_t k = 0; k < res[0].size(); ++k)
    EXPECT_NEAR(res[0][k], res[1][k], 1e-12 * (1 + std::fabs(res[1][k])));
}

// Multiplies each block of x by the entries of m, that is (M ⊗ I) x. The first output block is 1 *
// (1, 10) + 2 * (100, 1000) = (201, 2010), the second 3 * (1, 10) + 4 * (100, 1000) = (403, 4030).
// The -1 in the output shows that old content is overwritten, and a matrix with zero rows writes
// nothing.
TEST(GbNlsFirk, KronVec) {
  const Vec m{1, 2, 3, 4};
  const Vec x{1, 10, 100, 1000};  // blocks (1, 10), (100, 1000)
  Vec out(4, -1.0);
  gb::nls::kron_vec(m, 2, 2, x, out);
  EXPECT_EQ(out, (Vec{201, 2010, 403, 4030}));
  Vec untouched{7.0};
  gb::nls::kron_vec({}, 0, 1, {}, untouched);
  EXPECT_EQ(untouched[0], 7.0);
}

// ---------------------------------------------------------------------------------------------
// Jacobians

tb::Tableau dirk(tb::GbMethod method, std::size_t n) {
  // Fetches a built-in tableau and finishes its error estimator, which is required to succeed
  // here. Most tests pass the result straight to GbNls::make.
  tb::Selection sel = tb::init(method, tb::ErrMethod::default_, n);
  EXPECT_TRUE(tb::finalize_error(sel.tableau, true).has_value());
  return sel.tableau;
}

// Sets the solver up on `model` and evaluates the Jacobian at (t, y) the way the solves do.
quarbel::Result<bool> jacobian_at(gb::GbNls& nls, Model& model, double t, const Vec& y) {
  // The order matters: ensure_systems prepares the pattern and the work vectors, and f_start must
  // hold f(t, y) before eval_jacobian forms differences against it. Filling f_start through f()
  // keeps this base evaluation out of the model's counter, so the tests count the perturbed
  // evaluations alone.
  nls.ensure_systems(model);
  model.f(t, y.data(), nls.f_start.data());
  return nls.eval_jacobian(model, t, y, model.nominals());
}

// Each nonzero of the solver's pattern against the analytic Jacobian.
void expect_jacobian(const gb::GbNls& nls, const Model& model, double t, const Vec& y, double rel) {
  // Walks the compressed columns, where jac_values[p] belongs to row row_index[p]. Entries outside
  // the pattern are not looked at. The tolerance rel is 1e-7 for one-sided differences and 1e-15
  // where the model delivers the Jacobian itself.
  const Vec j = model.dense_jacobian(t, y.data());
  const auto& pat = *nls.pattern;
  const std::size_t n = model.n();
  for (std::size_t c = 0; c < n; ++c)
    for (std::uint32_t p = pat.col_start[c]; p < pat.col_start[c + 1]; ++p) {
      const double truth = j[pat.row_index[p] * n + c];
      EXPECT_NEAR(nls.jac_values[p], truth, rel * (1.0 + std::fabs(truth)))
          << "row " << pat.row_index[p] << " column " << c;
    }
}

Vec ramp(std::size_t n) {
  Vec y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = 0.1 + 0.05 * double(i);
  return y;
}

TEST(GbNlsJacobian, ColouredDifferencesOneEvaluationPerGroup) {
  install({});
  Model model = banded(12, true);
  gb::GbNls nls = gb::GbNls::make(dirk(tb::GbMethod::esdirk4, 12), 12, 3, false, 255, 1e-6);
  const Vec y = ramp(12);
  // The three colours should cost three evaluations instead of twelve. The pattern holds 3 * 12 -
  // 2 = 34 entries, since the first and last columns have two rows each.
  const std::uint64_t before = model.calls();
  ASSERT_TRUE(*jacobian_at(nls, model, 0.3, y));
  EXPECT_EQ(model.calls() - before, 3u);
  EXPECT_EQ(nls.difference_evaluations, 3u);
  EXPECT_EQ(nls.jacobian_evaluations, 1u);
  EXPECT_EQ(nls.jac_values.size(), 34u);
  expect_jacobian(nls, model, 0.3, y, 1e-7);
}

TEST(GbNlsJacobian, WithoutColoursColumnByColumnAndShortRowListsAreDense) {
  install({});
  struct Case {
    std::string name;
    std::size_t listed;  // columns with a row list
  };
  for (const Case& c : {Case{"no_description", 0}, Case{"two_columns_listed", 2}}) {
    Model model = banded(10, false);
    Model described = banded(10, true);
    // Gives the solver the first `listed` row lists only. With two lists, columns 0 and 1 keep 2
    // and 3 rows while the other eight count as dense with 10. Without colours each column is
    // perturbed on its own, hence ten evaluations in both cases.
    model.rows.assign(described.rows.begin(), described.rows.begin() + c.listed);
    gb::GbNls nls = gb::GbNls::make(dirk(tb::GbMethod::esdirk4, 10), 10, 0, false, 255, 1e-6);
    const Vec y = ramp(10);
    ASSERT_TRUE(*jacobian_at(nls, model, 0.0, y));
    EXPECT_EQ(nls.difference_evaluations, 10u) << c.name;
    const auto& pat = *nls.pattern;
    for (std::size_t col = 0; col < 10; ++col) {
      const std::size_t rows = pat.col_start[col + 1] - pat.col_start[col];
      EXPECT_EQ(rows, col < c.listed ? described.rows[col].size() : 10u)
          << c.name << " column " << col;
    }
    expect_jacobian(nls, model, 0.0, y, 1e-7);
  }
}

TEST(GbNlsJacobian, StateAtItsUpperBoundIsDifferencedDownwards) {
  install({});
  Model model = banded(4, true);
  const Vec y = ramp(4);
  // Places state 2 exactly on its upper limit, so an upward step would leave the allowed range.
  // Its increment must turn negative, visible in the sign of inv_increments, and no logged state
  // may lie above the limit. The other three states still step upwards.
  model.set_max(2, y[2]);
  gb::GbNls nls = gb::GbNls::make(dirk(tb::GbMethod::esdirk4, 4), 4, 3, false, 255, 1e-6);
  ASSERT_TRUE(*jacobian_at(nls, model, 0.0, y));
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(nls.inv_increments[j] < 0.0, j == 2) << j;
  for (const auto& x : model.eval_states) EXPECT_LE(x[2], y[2]);
  expect_jacobian(nls, model, 0.0, y, 1e-7);
}

TEST(GbNlsJacobian, ModelJacobianAndItsFallbacks) {
  // Mode 255 is the automatic choice: it asks for the whole matrix first and, when refused, for
  // one product per colour, three here. If the products are refused too, the first failing product
  // ends the attempt with an error. Modes 4 and 5 name a method, and a refusal is then final. In
  // none of these cases may the solver fall back to finite differences.
  struct Case {
    std::string name;
    std::uint8_t mode;
    bool matrix_works, products_work;
    std::optional<std::string> error;
    std::vector<JacobianMethodCode> matrix_calls;
    std::size_t product_calls;
  };
  const std::string no_matrix = "##GBODE## the model could not evaluate its Jacobian";
  const std::string no_products = "##GBODE## the model could not multiply by its Jacobian";
  using J = JacobianMethodCode;
  for (const Case& c : {
           Case{"automatic_matrix", 255, true, true, {}, {J::colored_symbolical}, 0},
           Case{"automatic_refused_falls_back_to_products",
                255,
                false,
                true,
                {},
                {J::colored_symbolical},
                3},
           Case{"automatic_both_refused",
                255,
                false,
                false,
                no_products,
                {J::colored_symbolical},
                1},
           Case{"configured_symbolical", 5, true, true, {}, {J::symbolical}, 0},
           Case{"configured_refused_is_final", 4, false, true, no_matrix, {J::numerical}, 0},
       }) {
    install({});
    Model model = banded(9, true);
    model.offers_products = true;
    model.matrix_works = c.matrix_works;
    model.products_work = c.products_work;
    gb::GbNls nls = gb::GbNls::make(dirk(tb::GbMethod::esdirk4, 9), 9, 3, true, c.mode, 1e-6);
    const Vec y = ramp(9);
    const auto r = jacobian_at(nls, model, 0.2, y);
    EXPECT_EQ(model.matrix_calls, c.matrix_calls) << c.name;
    EXPECT_EQ(model.product_calls, c.product_calls) << c.name;
    EXPECT_EQ(nls.difference_evaluations, 0u) << c.name;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value() && *r) << c.name;
    expect_jacobian(nls, model, 0.2, y, 1e-15);
  }
}

// ---------------------------------------------------------------------------------------------
// Diagonally implicit and multistep stages

// Full Newton on Y = known + hg * f(t, Y), solved densely with reference LAPACK.
Vec dense_stage(const Model& m, double t, double hg, double coefficient, const Vec& known, Vec y) {
  // Solves coefficient * y = known + hg * f(t, y), starting from the y passed in. The coefficient
  // is 1 for diagonally implicit stages; the multistep test passes the last entry of c. The
  // Jacobian is turned into the iteration matrix in place, entry by entry.
  const std::size_t n = m.n();
  for (int it = 0; it < 60; ++it) {
    Vec f(n);
    m.f(t, y.data(), f.data());
    Vec g(n), jac = m.dense_jacobian(t, y.data());
    for (std::size_t i = 0; i < n; ++i) g[i] = coefficient * y[i] - known[i] - hg * f[i];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k)
        jac[i * n + k] = (i == k ? coefficient : 0.0) - hg * jac[i * n + k];
    EXPECT_TRUE(dense_solve(jac, n, g.data()));
    double big = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      y[i] -= g[i];
      big = std::max(big, std::fabs(g[i]) / (std::fabs(y[i]) + 1e-12));
    }
    if (big < 1e-15) break;
  }
  return y;
}

struct DirkCase {
  std::string name;
  tb::GbMethod method;
};
void PrintTo(const DirkCase& c, std::ostream* os) {
  *os << c.name;
}

class Dirk : public ::testing::TestWithParam<DirkCase> {};

// A small fixed-step loop on Robertson: every stage equals the dense Newton solution within the
// Newton tolerance.
TEST_P(Dirk, RobertsonStagesMatchTheDenseNewton) {
  install({});
  const tb::Tableau tab = dirk(GetParam().method, 3);
  const std::size_t s = tab.stages, n = 3;
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, n, 0, false, 255, 1e-6);
  Vec y{0.98, 3.4e-5, 0.02};
  double t = 0.4, h_prev = 0.0;
  std::size_t solved = 0;
  for (int step = 0; step < 12; ++step) {
    // The step size is quadrupled halfway through, so the loop covers steps of equal size, a
    // change that forces a new factorization, and a previous step that differs from the current
    // one. On the very first step h_prev is 0, meaning there is no previous step.
    const double h = step < 6 ? 1e-3 : 4e-3;
    Vec k(s * n, 0.0);
    for (std::size_t i = 0; i < s; ++i) {
      // Collects the explicit part y + h * sum of a_ij k_j over the earlier stages. The remaining
      // equation is Y = known + h a_ii f(Y), which is what solve_dirk and the reference both
      // solve. From the second stage on it also serves as the start value.
      Vec known = y;
      for (std::size_t j = 0; j < i; ++j)
        for (std::size_t r = 0; r < n; ++r) known[r] += h * tab.a[i * s + j] * k[j * n + r];
      const double aii = tab.a[i * s + i];
      const double ti = t + tab.c[i] * h;
      Vec value = i == 0 ? y : Vec(k.begin(), k.begin());
      if (i > 0) value = known;
      // A zero diagonal marks an explicit stage with nothing to solve. Evaluating at y is right
      // for stage 0, where known is still equal to y.
      if (aii == 0.0) {
        model.f(ti, y.data(), k.data() + i * n);
        continue;
      }
      const gb::Outcome out =
          nls.solve_dirk(model, tab, i, t, h, h_prev, y, known, value, false, model.nominals());
      ASSERT_TRUE(out.has_value()) << out.error().message;
      ASSERT_EQ(*out, gb::Solve::converged) << "step " << step << " stage " << i;
      const Vec truth = dense_stage(model, ti, h * aii, 1.0, known, known);
      EXPECT_LE(weighted(nls, value.data(), truth.data(), 1), nls.newton_tol)
          << "step " << step << " stage " << i;
      model.f(ti, value.data(), k.data() + i * n);
      ++solved;
    }
    h_prev = h;
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t r = 0; r < n; ++r) y[r] += h * tab.b[i] * k[i * n + r];
    t += h;
  }
  EXPECT_GT(solved, 20u);
  // More iterations than stages means that some stages needed at least two, so the test does
  // exercise the iteration and not just the start values.
  EXPECT_GT(nls.newton_iterations, solved);
}

TEST_P(Dirk, LinearProblemConvergesInOneOrTwoIterations) {
  install({});
  const tb::Tableau tab = dirk(GetParam().method, 3);
  // The row lists match the nonzeros of this matrix: column 1 holds 0.5 and -100 in rows 0 and 1,
  // column 2 holds 20 and -1000 in rows 1 and 2. The problem is linear and its Jacobian exact, so
  // one Newton step reaches the solution and a second can at most confirm it.
  Model model = linear({-1.0, 0.5, 0.0, 0.0, -100.0, 20.0, 0.0, 0.0, -1000.0}, 3);
  model.offers_products = true;
  model.rows = {{0}, {0, 1}, {1, 2}};
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, true, 255, 1e-6);
  const Vec y{1.0, 2.0, 3.0};
  const double h = 0.01;
  const std::size_t s = tab.stages;
  for (std::size_t i = 0; i < s; ++i) {
    if (tab.a[i * s + i] == 0.0) continue;
    Vec value = y;
    const std::uint64_t before = nls.newton_iterations;
    ASSERT_EQ(*nls.solve_dirk(model, tab, i, 0.0, h, h, y, y, value, false, model.nominals()),
              gb::Solve::converged);
    const std::uint64_t used = nls.newton_iterations - before;
    EXPECT_GE(used, 1u);
    EXPECT_LE(used, 2u) << "stage " << i;
  }
}

TEST_P(Dirk, FirstImplicitStageRefreshesAndLaterStagesReuse) {
  install({});
  const tb::Tableau tab = dirk(GetParam().method, 3);
  // Finds the first stage with an implicit equation: index 1 for esdirk4, whose first stage is
  // explicit, and 0 for sdirk3. This stage is the one allowed to renew the Jacobian.
  const std::size_t first = tab.a[0] != 0.0 ? 0 : 1;
  EXPECT_EQ(first, GetParam().method == tb::GbMethod::esdirk4 ? 1u : 0u);
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  const Vec y{0.98, 3.4e-5, 0.02};
  const double h = 1e-3;
  Vec value = y;
  ASSERT_EQ(*nls.solve_dirk(model, tab, first, 0.0, h, h, y, y, value, false, model.nominals()),
            gb::Solve::converged);
  EXPECT_EQ(nls.jacobian_evaluations, 1u);
  value = y;
  // Marks the Jacobian stale by hand, which would trigger a new evaluation in the first implicit
  // stage. The next stage must ignore the mark and keep the evaluation count at 1.
  nls.jacobian_stale = true;
  ASSERT_EQ(*nls.solve_dirk(model, tab, first + 1, 0.0, h, h, y, y, value, false, model.nominals()),
            gb::Solve::converged);
  EXPECT_EQ(nls.jacobian_evaluations, 1u) << "a later stage never refreshes";
}

INSTANTIATE_TEST_SUITE_P(GbNls, Dirk,
                         ::testing::Values(DirkCase{"esdirk4", tb::GbMethod::esdirk4},
                                           DirkCase{"sdirk3", tb::GbMethod::sdirk3}),
                         [](const auto& info) { return info.param.name; });

// Refactoring is seen through real slot 0's values: a refactor rewrites them.
TEST(GbNlsDirk, RefactorsOnlyOnNewStepSizeOrJacobian) {
  install({{"gbnls_internal_jackeep", "2"}});  // the Jacobian stays fresh after a converged solve
  const tb::Tableau tab = dirk(tb::GbMethod::sdirk3, 3);
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  const Vec y{0.98, 3.4e-5, 0.02};
  struct Case {
    std::string name;
    double h;
    bool refresh;
    bool stale;
    bool refactors;
  };
  Vec value = y;
  ASSERT_EQ(*nls.solve_dirk(model, tab, 0, 0.0, 1e-3, 0.0, y, y, value, false, model.nominals()),
            gb::Solve::converged);
  ASSERT_FALSE(nls.jacobian_stale);
  for (const Case& c :
       {Case{"same_h", 1e-3, false, false, false}, Case{"new_h", 2e-3, false, false, true},
        Case{"refresh", 1e-3, true, false, true}, Case{"stale", 1e-3, false, true, true}}) {
    const std::uint64_t jacs = nls.jacobian_evaluations;
    // Plants a NaN in the stored matrix values. A refactorization rewrites them, so a NaN that
    // survives proves the old factors were reused. The solve still converges in that case, because
    // it works with the factors and not with these values.
    nls.real_values[0][0] = std::nan("");
    nls.jacobian_stale = c.stale;
    value = y;
    ASSERT_EQ(
        *nls.solve_dirk(model, tab, 0, 0.0, c.h, 1e-3, y, y, value, c.refresh, model.nominals()),
        gb::Solve::converged)
        << c.name;
    EXPECT_EQ(!std::isnan(nls.real_values[0][0]), c.refactors) << c.name;
    EXPECT_EQ(nls.jacobian_evaluations - jacs, c.refresh || c.stale ? 1u : 0u) << c.name;
  }
  install({});
}

TEST(GbNlsDirk, FailuresAndTheStaleMark) {
  struct Case {
    std::string name;
    double lambda_in_matrix;  // the Jacobian the iteration matrix is built from
    std::uint32_t max_iterations;
    bool nan;
    bool stale_after;
  };
  // Newton on y = known + hg lambda y with a matrix built from mu multiplies the error, without
  // damping, by hg (lambda - mu) / (1 - hg mu) per iteration. With mu = 0 that is hg lambda, -5
  // times the method's diagonal entry. Taking mu closer to lambda gives slow, then fast
  // convergence, and the last case is cut off by its limit of one iteration.
  const double lambda = -500.0, h = 0.01;
  for (const Case& c :
       {Case{"nan_keeps_the_mark", lambda, 5, true, false}, Case{"divergence", 0.0, 5, false, true},
        Case{"pessimistic_prediction", lambda * 0.55, 5, false, true},
        Case{"iteration_limit", lambda * 0.999, 1, false, true}}) {
    install({});
    bool nan = false;
    Model model(
        1, [&](double, const double* y, double* dy) { dy[0] = nan ? std::nan("") : lambda * y[0]; },
        [&](double, const double*, double* j) { j[0] = lambda; });
    gb::GbNls nls = gb::GbNls::make(dirk(tb::GbMethod::sdirk3, 1), 1, 0, false, 255, 1e-6);
    // Prepares by hand what solve_dirk would do, so that the matrix can be built from a chosen,
    // wrong Jacobian. The systems must exist before jac_values is filled, the values must be in
    // place before factor_dirk, and the scales before newton_scalar measures its updates.
    nls.ensure_systems(model);
    nls.jac_values = {c.lambda_in_matrix};
    ASSERT_EQ(nls.factor_dirk(h), 0);
    nls.jacobian_stale = false;
    nls.max_iterations = c.max_iterations;
    // Switched on after the factorization, so the NaN comes from the model during the iteration
    // and the matrix itself is sound. This failure leaves the stale mark as it was, while the
    // three others set it.
    nan = c.nan;
    Vec value{1.0};
    const Vec known{1.0}, start{1.0};
    nls.make_scales(model.nominals(), start, value);
    const gb::Outcome out = nls.newton_scalar(model, 0, 0, 0.0, h, 1.0, known, value);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, gb::Solve::not_converged) << c.name;
    EXPECT_EQ(nls.jacobian_stale, c.stale_after) << c.name;
  }
}

TEST(GbNlsMultistep, SolvesTheImplicitAdamsEquation) {
  install({});
  const tb::Tableau tab = dirk(tb::GbMethod::adams, 3);
  Model model = robertson();
  gb::GbNls nls = gb::GbNls::make(tab, 3, 0, false, 255, 1e-6);
  const Vec y_prev{0.98, 3.4e-5, 0.02};
  // The time passed to solve_multistep is the new point 0.401, not the start of the step. The
  // solver has to go back by h for the Jacobian, where y_prev belongs.
  const double h = 1e-3, t = 0.4 + h;
  const std::size_t s = tab.stages;
  const Vec known{0.97996, 3.4e-5, 0.02003};
  Vec value = known;
  ASSERT_EQ(
      *nls.solve_multistep(model, tab, t, h, 0.0, y_prev, known, value, false, model.nominals()),
      gb::Solve::converged);
  EXPECT_EQ(model.eval_times.front(), t - h) << "the Jacobian is taken at the previous point";
  // The equation solved is c_last * y = known + h b_last f(t, y). The last entries of c and b play
  // the roles that 1 and the diagonal of A have for a diagonally implicit stage.
  const Vec truth = dense_stage(model, t, h * tab.b[s - 1], tab.c[s - 1], known, known);
  EXPECT_LE(weighted(nls, value.data(), truth.data(), 1), nls.newton_tol);
}

// ---------------------------------------------------------------------------------------------
// Contractive estimators

TEST(GbNlsContractive, DefectAndFilterEqualTheDenseFormulas) {
  install({});
  tb::Tableau tab = dirk(tb::GbMethod::sdirk3, 3);
  const std::size_t s = tab.stages, n = 3;
  tab.defect_weights = Vec(s);
  // The weights 0.3, 0.1, -0.1 and so on, and the stage derivatives further down, are made up. The
  // estimator is checked as a formula, so they need not come from a real step.
  for (std::size_t j = 0; j < s; ++j) (*tab.defect_weights)[j] = 0.3 - 0.2 * double(j);
  Model model = robertson();
  model.offers_products = true;  // exact Jacobian from the model
  gb::GbNls nls = gb::GbNls::make(tab, n, 0, true, 255, 1e-6);
  const Vec y{0.98, 3.4e-5, 0.02};
  const double t = 0.4, h = 0.01, hg = h * tab.a[0];
  Vec value = y;
  ASSERT_EQ(*nls.solve_dirk(model, tab, 0, t, h, h, y, y, value, false, model.nominals()),
            gb::Solve::converged);
  Vec k(s * n);
  for (std::size_t i = 0; i < s * n; ++i) k[i] = 0.01 * double(i + 1) - 0.05;
  // M = hg J - I at (t, y).
  Vec m = model.dense_jacobian(t, y.data());
  for (std::size_t i = 0; i < n * n; ++i) m[i] *= hg;
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] -= 1.0;
  Vec f(n);
  model.f(t, y.data(), f.data());
  // The estimate solves M err = f - sum_j d_j k_j. In the first pass the solver is given no start
  // derivative and must arrive at f(t, y); in the second, the supplied g takes its place. The very
  // different g shows that a supplied value is really used.
  for (bool given : {false, true}) {
    const Vec g{0.5, -0.25, 0.125};
    Vec truth(n);
    for (std::size_t i = 0; i < n; ++i) {
      truth[i] = given ? g[i] : f[i];
      for (std::size_t j = 0; j < s; ++j) truth[i] -= (*tab.defect_weights)[j] * k[j * n + i];
    }
    ASSERT_TRUE(dense_solve(m, n, truth.data()));
    Vec err(n);
    const auto r = nls.contractive_defect(
        model, tab, t, y, k, given ? std::optional<std::span<const double>>(g) : std::nullopt, err);
    ASSERT_TRUE(r.has_value());
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_NEAR(err[i], truth[i], 1e-12 * (1 + std::fabs(truth[i]))) << given << " " << i;
  }
  // Without a transformation the filter is M^-1 err.
  Vec err{1.0, -2.0, 3.0}, truth = err;
  ASSERT_TRUE(dense_solve(m, n, truth.data()));
  nls.contractive_filter(tab, err, h);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(err[i], truth[i], 1e-12 * (1 + std::fabs(truth[i])));
}

TEST(GbNlsContractive, FilterOfTransformedMethodScalesByLambdaOverH) {
  install({});
  const tb::Tableau tab = radau_iia3();
  Model model = robertson();
  model.offers_products = true;
  const std::size_t n = 3;
  gb::GbNls nls = gb::GbNls::make(tab, n, 0, true, 255, 1e-6);
  const Vec y{0.98, 3.4e-5, 0.02};
  const double t = 0.4, h = 0.05;
  Vec values(9), derivs(9, 0.0);
  for (int i = 0; i < 3; ++i) std::copy(y.begin(), y.end(), values.begin() + i * 3);
  ASSERT_EQ(*nls.solve_firk(model, tab, t, h, h, y, values, derivs, true, model.nominals()),
            gb::Solve::converged);
  // For a transformed method the factored real matrix is a I - J with a = gamma / h. Multiplying
  // the solution by a gives (I - (h / gamma) J)^-1 err, so the filter leaves an estimate unchanged
  // when J is zero. Note the sign: the untransformed filter above uses M = h a_00 J - I.
  const double a = tab.t_transform->gamma[0] / h;
  Vec m = model.dense_jacobian(t, y.data());
  for (std::size_t i = 0; i < n * n; ++i) m[i] = -m[i];
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] += a;
  Vec err{1.0, -2.0, 3.0}, truth = err;
  ASSERT_TRUE(dense_solve(m, n, truth.data()));
  for (double& v : truth) v *= a;
  nls.contractive_filter(tab, err, h);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(err[i], truth[i], 1e-12 * (1 + std::fabs(truth[i])));
  // Complex pairs only: no real matrix, the estimate is left as it is.
  const tb::Tableau g = gauss2();
  // No solve comes before this filter call: with complex pairs only there is no real matrix to
  // apply, so the function must return without needing any factorization.
  gb::GbNls pairs = gb::GbNls::make(g, n, 0, true, 255, 1e-6);
  Vec e2{1.0, -2.0, 3.0};
  pairs.contractive_filter(g, e2, h);
  EXPECT_EQ(e2, (Vec{1.0, -2.0, 3.0}));
}

// ---------------------------------------------------------------------------------------------
// Fast-state variant

TEST(GbNlsFast, RestrictedStageHoldsTheSlowEntries) {
  install({});
  // Four coupled states; the fast ones are 1 and 3.
  const auto f = [](double, const double* y, double* dy) {
    dy[0] = -y[0] + y[1];
    dy[1] = -50.0 * y[1] * y[1] + y[0] + 0.5 * y[3];
    dy[2] = -0.1 * y[2];
    dy[3] = -200.0 * y[3] + y[2] * y[1];
  };
  const auto j = [](double, const double* y, double* J) {
    std::fill(J, J + 16, 0.0);
    J[0] = -1, J[1] = 1;
    J[4] = 1, J[5] = -100.0 * y[1], J[7] = 0.5;
    J[10] = -0.1;
    J[13] = y[2], J[14] = y[1], J[15] = -200.0;
  };
  Model model(4, f, j);
  model.rows = {{0, 1}, {0, 1, 3}, {2, 3}, {1, 3}};
  model.colours = {{0, 2}, {1}, {3}};
  const tb::Tableau tab = dirk(tb::GbMethod::sdirk3, 4);
  gb::GbNls nls = gb::GbNls::make(tab, 4, 3, false, 255, 1e-6).with_fast(tab.stages);
  ASSERT_TRUE(nls.fast.has_value());
  EXPECT_TRUE(nls.fast->rebuild);
  EXPECT_EQ(nls.fast->stage_states.size(), tab.stages);
  // States 1 and 3 become positions 0 and 1 of the reduced problem. The solver was made for all
  // four states, and n is now lowered to the number of fast ones, so these two settings have to
  // agree.
  nls.fast->fast_states = {1, 3};
  nls.n = 2;
  // Supplies the values of the slow states. The reduced vectors hold entries 1 and 3 of this one,
  // 0.2 and 0.1; entries 0 and 2 must reach the model unchanged in each evaluation.
  const Vec full{0.7, 0.2, 0.9, 0.1};
  nls.fast->full_state = full;
  for (auto& st : nls.fast->stage_states) st = full;
  const Vec y_start{0.2, 0.1};
  Vec value = y_start;
  const double h = 0.01, hg = h * tab.a[0];
  ASSERT_EQ(
      *nls.solve_dirk(model, tab, 0, 0.0, h, h, y_start, y_start, value, false, model.nominals()),
      gb::Solve::converged);
  // The solve has built the restricted pattern and cleared the request. The equal counters on the
  // next line show that all evaluations, including the ones for the Jacobian, used the fast entry
  // point.
  EXPECT_FALSE(nls.fast->rebuild);
  EXPECT_EQ(model.fast_calls, model.calls());
  for (const auto& x : model.eval_states) {
    EXPECT_EQ(x[0], full[0]);
    EXPECT_EQ(x[2], full[2]);
  }
  // The restricted pattern: fast column 0 (state 1) has rows {0, 1}, column 1 (state 3) {0, 1}.
  EXPECT_EQ(nls.pattern->col_start, (std::vector<std::uint32_t>{0, 2, 4}));
  // The unrestricted pattern is kept beside the reduced one: four columns, hence five column
  // starts.
  EXPECT_EQ(nls.full_pattern->col_start.size(), 5u);
  // Truth: Newton on the restricted equation with the slow entries held.
  Vec y = y_start;
  for (int it = 0; it < 60; ++it) {
    Vec x = full;
    x[1] = y[0], x[3] = y[1];
    Vec fx(4), jx(16);
    f(0.0, x.data(), fx.data());
    j(0.0, x.data(), jx.data());
    Vec g{y[0] - y_start[0] - hg * fx[1], y[1] - y_start[1] - hg * fx[3]};
    // The 2 x 2 matrix picks rows and columns 1 and 3 out of the full 4 x 4 Jacobian, that is the
    // entries 5, 7, 13 and 15 in row-major order. The slow states are constants here, so their
    // columns drop out.
    Vec jj{1 - hg * jx[5], -hg * jx[7], -hg * jx[13], 1 - hg * jx[15]};
    ASSERT_TRUE(dense_solve(jj, 2, g.data()));
    y[0] -= g[0], y[1] -= g[1];
  }
  EXPECT_LE(weighted(nls, value.data(), y.data(), 1), nls.newton_tol);
}

TEST(GbNlsFast, GreedyRecolouringSharesNoRow) {
  install({});
  const std::size_t n = 30;
  Model model = banded(n, true);
  // A few long-range couplings on top of the band.
  for (std::size_t c = 0; c < n; c += 7) {
    // Column 0 gains row 13, which column 12 also touches, and both have colour 0 in the band's
    // three-colour scheme. The model's colours are thus no longer valid for these rows, and the
    // test can pass only with groups worked out from the restricted row lists.
    model.rows[c].push_back(static_cast<std::uint32_t>((c + 13) % n));
    std::sort(model.rows[c].begin(), model.rows[c].end());
  }
  const tb::Tableau tab = dirk(tb::GbMethod::sdirk3, n);
  gb::GbNls nls = gb::GbNls::make(tab, n, 3, false, 255, 1e-6).with_fast(tab.stages);
  // Takes the 15 even states and the five odd ones 1, 7, 13, 19 and 25. The two sets cannot
  // overlap, and sorting puts the 20 indices in increasing order before the solver numbers them.
  for (std::size_t i = 0; i < n; i += 2) nls.fast->fast_states.push_back(i);
  for (std::size_t i = 1; i < n; i += 6) nls.fast->fast_states.push_back(i);
  std::sort(nls.fast->fast_states.begin(), nls.fast->fast_states.end());
  nls.n = nls.fast->fast_states.size();
  nls.ensure_systems(model);
  const auto& pat = *nls.pattern;
  // Counts how often each reduced column appears in a group. One counter per row, reset for each
  // group, finds two columns of one colour that touch the same row; such a pair would mix their
  // differences in a single evaluation.
  std::vector<int> seen(nls.n, 0);
  for (const auto& group : pat.colours) {
    std::vector<int> rows(nls.n, 0);
    for (std::uint32_t c : group) {
      ++seen[c];
      for (std::uint32_t p = pat.col_start[c]; p < pat.col_start[c + 1]; ++p)
        EXPECT_EQ(rows[pat.row_index[p]]++, 0)
            << "row " << pat.row_index[p] << " twice in one colour";
    }
  }
  for (std::size_t c = 0; c < nls.n; ++c) EXPECT_EQ(seen[c], 1) << "column " << c;
  // Giving each column its own colour would satisfy the checks above, so this requires that the
  // colouring really merges some columns.
  EXPECT_LT(pat.colours.size(), nls.n);
}

}  // namespace
