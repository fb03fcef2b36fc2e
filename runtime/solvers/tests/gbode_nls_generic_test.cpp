// The generic stage-equation solve without a hook: the residual systems against their equations
// written out and against central differences, the own damped Newton on known roots and on
// scripted residuals that expose its line search, its ladder and its candidate search.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gbode_stage_models.hpp"
#include "ode_models.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace hook = quarbel_solvers::gbode::nls_hook;
namespace tb = quarbel_solvers::gbode::tableau;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::test_support::ProductOde;
using quarbel_solvers::test_support::radau2;
using quarbel_solvers::test_support::set_newton_flags;
using quarbel_solvers::test_support::squares;
using quarbel_solvers::test_support::squares_product;
using Vec = std::vector<double>;

// The hook and the flags outlive a single test, so both are cleared before each one: a hook left
// installed would take the solve away from the own Newton, and leftover flags would change its
// tolerance and phases.
struct Fixture : ::testing::Test {
  void SetUp() override {
    hook::set_nls_hook(nullptr);
    simflags::set_flags({});
  }
  // No test here installs a hook, so the flags are the only state that has to be put back.
  void TearDown() override { simflags::set_flags({}); }
};

// f0 = -2 x0 + x1^2 + sin t, f1 = x0 x2 - x1, f2 = -x2^3 + x0 with its exact products.
void rhs3(double t, std::span<const double> x, std::span<double> f) {
  f[0] = -2 * x[0] + x[1] * x[1] + std::sin(t);
  f[1] = x[0] * x[2] - x[1];
  f[2] = -x[2] * x[2] * x[2] + x[0];
}
// Column-major analytic Jacobian of rhs3.
Vec jac3(std::span<const double> x) {
  // Entry (r, c) sits at c * 3 + r, so the second column reads 2 x1, -1, 0. Time enters rhs3 only
  // as an added sin t, so this matrix holds at any t.
  return {-2, x[2], 1, 2 * x[1], -1, 0, 0, x[0], -3 * x[2] * x[2]};
}
// Multiplies the analytic matrix by the seed instead of differencing, so a Jacobian built from
// these products can be held to 1e-15 where one built from differences gets 1e-6.
void product3(double, std::span<const double> x, std::span<const double> seed,
              std::span<double> out) {
  const Vec j = jac3(x);
  for (std::size_t r = 0; r < 3; ++r) {
    out[r] = 0;
    for (std::size_t c = 0; c < 3; ++c) out[r] += j[c * 3 + r] * seed[c];
  }
}
ProductOde model3() {
  ProductOde m(3, rhs3, product3);
  // Lists, for each column, the rows it touches: x1 appears in f0 and f1 only, x2 in f1 and f2
  // only.
  m.rows = {{0, 1, 2}, {0, 1}, {1, 2}};
  // Any two columns share a row (0 and 1 share row 0, 2 shares row 1 with both), so no two of them
  // can be perturbed or seeded together. That is where the counts of three products and three
  // difference evaluations in the tests below come from.
  m.colours = {{0}, {1}, {2}};
  return m;
}

// Central differences of F at x: column c at c*N + r.
Vec central_differences(gb::GbResidual& res, ProductOde& model, Vec x) {
  // Goes through eval alone, which makes the result an independent reference for assemble and
  // csc_jacobian. The evaluations are logged by the model too, so checks on its evaluation log
  // have to come before this call or use another model.
  const std::size_t size = res.size();
  Vec out(size * size), fp(size), fm(size);
  for (std::size_t c = 0; c < size; ++c) {
    // The step grows with the entry but never drops below 1e-6: -0.4 moves by 1e-6, 1.3 by 1.3e-6.
    // The quadratic terms of rhs3 difference exactly and the cubic one leaves an error near h^2,
    // about 1.7e-12, far below the 1e-8 the callers allow.
    const double h = 1e-6 * std::max(1.0, std::fabs(x[c]));
    const double keep = x[c];
    x[c] = keep + h;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(res.eval(model, x, fp));
    x[c] = keep - h;
    EXPECT_TRUE(res.eval(model, x, fm));
    // The entry is restored from the saved value, not by adding h back, so rounding does not leak
    // into the next column.
    x[c] = keep;
    for (std::size_t r = 0; r < size; ++r) out[c * size + r] = (fp[r] - fm[r]) / (2 * h);
  }
  return out;
}

// The dense matrix of CSC values.
Vec dense_of(const hook::NlsPattern& p, const Vec& values, std::size_t size) {
  // Positions outside the pattern stay zero. Comparing the result with full differences therefore
  // also catches a pattern that misses a nonzero entry.
  Vec out(size * size, 0.0);
  for (std::size_t c = 0; c < size; ++c)
    for (auto k = p.col_start[c]; k < p.col_start[c + 1]; ++k)
      out[c * size + static_cast<std::size_t>(p.row_index[k])] = values[k];
  return out;
}

// A size mismatch leaves this helper only; the calling test goes on. A tolerance of 0.0 asks for
// equal values.
void expect_near_all(const Vec& got, const Vec& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], tol) << what << " entry " << k;
}

struct StageCase {
  const char* name;
  friend void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }
  double scale;  // 1 for a stage, c_{s-1} for a multistep corrector
};

class StageResidualCases : public Fixture, public ::testing::WithParamInterface<StageCase> {};

// Checks the equation gamma_h f(t, x) + known - scale x, then its Jacobian along two routes:
// assemble, which starts from a ready ODE Jacobian, and csc_jacobian, which asks the model for
// products. Both must match the same central differences.
TEST_P(StageResidualCases, EquationAndJacobians) {
  ProductOde model = model3();
  const Vec known{0.3, -0.2, 0.1};
  gb::StageResidual res;
  res.known = known;
  res.t = 0.7;
  res.gamma_h = 0.25;
  res.scale = GetParam().scale;
  const Vec x{0.9, -0.4, 1.3};
  Vec out(3);
  ASSERT_TRUE(res.eval(model, x, out));
  Vec f(3);
  // Called directly and not through the model, so the model's log holds nothing but what eval
  // asked for when the time is checked below.
  rhs3(0.7, x, f);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_DOUBLE_EQ(out[i], 0.25 * f[i] + known[i] - res.scale * x[i]);
  EXPECT_EQ(model.times.back(), 0.7);

  const Vec diffs = central_differences(res, model, x);
  Vec assembled(9);
  // The expected matrix is gamma_h J - scale I. For entry (0, 0) that is 0.25 * -2 - 1 = -1.5 in
  // the stage case and -0.5 - 0.75 = -1.25 in the corrector case.
  res.assemble(jac3(x), 3, assembled);
  expect_near_all(assembled, diffs, 1e-8, "assemble");

  const hook::NlsPattern p =
      res.pattern(hook::ode_rows_by_col(model.jac_rows_by_col(), 3), model.colours);
  Vec values(p.row_index.size());
  // The reference point is filled with 99 so that a product taken there would give visibly
  // different entries; this residual has to take its products at x. IrkResidual does the opposite,
  // as its own test shows.
  const Vec unused(3, 99.0);
  ASSERT_TRUE(res.csc_jacobian(model, x, unused, p, values));
  expect_near_all(dense_of(p, values, 3), diffs, 1e-8, "csc_jacobian");
  // One product per colour group, at x and the stage time.
  EXPECT_EQ(model.product_times, Vec(3, 0.7));
  for (const auto& point : model.product_points) EXPECT_EQ(point, x);
}

INSTANTIATE_TEST_SUITE_P(Scales, StageResidualCases,
                         ::testing::Values(StageCase{"stage", 1.0},
                                           StageCase{"multistep_corrector", 0.75}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model that refuses the product is reported through the false return value; what the values
// hold afterwards is not checked.
TEST_F(Fixture, StageJacobianRefusedProduct) {
  ProductOde model = model3();
  model.products_work = false;
  const Vec known(3, 0.0);
  gb::StageResidual res;
  res.known = known;
  const hook::NlsPattern p = res.pattern(hook::ode_rows_by_col({}, 3), {});
  Vec values(p.row_index.size());
  EXPECT_FALSE(res.csc_jacobian(model, known, known, p, values));
}

// The three-stage Lobatto IIIA (first stage explicit).
tb::Tableau lobatto3a() {
  tb::Tableau t;
  t.stages = 3;
  // Stored row by row, with a_{jl} at j * 3 + l. Each row sums to its node, for instance 5/24 +
  // 8/24 - 1/24 = 1/2 for the middle stage, and the zero first row makes the first stage equal to
  // the old state.
  t.a = {0, 0, 0, 5.0 / 24, 1.0 / 3, -1.0 / 24, 1.0 / 6, 2.0 / 3, 1.0 / 6};
  t.b = {1.0 / 6, 2.0 / 3, 1.0 / 6};
  t.c = {0, 0.5, 1};
  // With this set, eval takes the first stage's derivative from f_first and does not ask the model
  // for it.
  t.explicit_first_stage = true;
  return t;
}

// The autonomous part of rhs3.
void rhs3_autonomous(double, std::span<const double> x, std::span<double> f) {
  // Fixing t = 0 removes the sin t term. The derivative in x is unchanged, so jac3 and product3
  // serve this function as well.
  rhs3(0.0, x, f);
}

struct IrkCase {
  const char* name;
  friend void PrintTo(const IrkCase& c, std::ostream* os) { *os << c.name; }
  tb::Tableau (*tableau)();
};

class IrkResidualCases : public Fixture, public ::testing::WithParamInterface<IrkCase> {};

// Rebuilds y_old - Y_j + h * sum over l of a_{jl} K_l in plain loops and compares it with eval for
// a fully implicit tableau and for one with an explicit first stage.
TEST_P(IrkResidualCases, EquationWrittenOut) {
  const tb::Tableau tab = GetParam().tableau();
  ProductOde model = model3();
  const Vec y_old{0.5, 0.1, -0.3};
  gb::IrkResidual res = gb::IrkResidual::make(tab, y_old, 0.2, 0.1);
  // Values rhs3 would not give at the first stage, so evaluating the model there instead of using
  // f_first would show in the residual. Without an explicit first stage they must have no
  // influence.
  res.f_first = {7.0, 8.0, 9.0};
  const std::size_t s = tab.stages;
  Vec Y(3 * s);
  // The 3 s entries are all different (-0.25, -0.15, -0.05, ...), so mixing up stages or
  // components changes the result.
  for (std::size_t k = 0; k < Y.size(); ++k) Y[k] = 0.1 * double(k) - 0.25;
  Vec out(3 * s);
  ASSERT_TRUE(res.eval(model, Y, out));
  std::vector<Vec> K(s, Vec(3));
  // Each implicit stage is evaluated at its own node and on its own slice of Y: the middle Lobatto
  // stage at 0.2 + 0.5 * 0.1 = 0.25 on entries 3 to 5.
  for (std::size_t l = 0; l < s; ++l) {
    if (l == 0 && tab.explicit_first_stage)
      K[0] = res.f_first;
    else
      rhs3(0.2 + tab.c[l] * 0.1, std::span<const double>(Y).subspan(l * 3, 3), K[l]);
  }
  for (std::size_t j = 0; j < s; ++j)
    for (std::size_t i = 0; i < 3; ++i) {
      double sum = 0;
      for (std::size_t l = 0; l < s; ++l) sum += 0.1 * tab.a[j * s + l] * K[l][i];
      EXPECT_NEAR(out[j * 3 + i], y_old[i] - Y[j * 3 + i] + sum, 1e-15) << j << "," << i;
    }
  // The model is evaluated once per implicit stage, at its node.
  EXPECT_EQ(model.times.size(), tab.explicit_first_stage ? s - 1 : s);
}

INSTANTIATE_TEST_SUITE_P(Tableaux, IrkResidualCases,
                         ::testing::Values(IrkCase{"radau_iia_2", radau2},
                                           IrkCase{"lobatto_iiia_3_explicit_first", lobatto3a}),
                         [](const auto& info) { return std::string(info.param.name); });

// At a reference that repeats y_old in each stage, the stage Jacobians all equal J(y_old). Only
// there does the single matrix given to assemble describe the true derivative, so the differences
// are taken at that point too.
TEST_F(Fixture, IrkJacobiansAgreeWithDifferencesAtTheReference) {
  const tb::Tableau tab = radau2();
  ProductOde model(3, rhs3_autonomous, product3);
  model.rows = {{0, 1, 2}, {0, 1}, {1, 2}};
  const Vec y_old{0.5, 0.1, -0.3};
  gb::IrkResidual res = gb::IrkResidual::make(tab, y_old, 0.2, 0.1);
  const Vec reference{0.5, 0.1, -0.3, 0.5, 0.1, -0.3};
  const Vec diffs = central_differences(res, model, reference);
  Vec assembled(36);
  res.assemble(jac3(y_old), 3, assembled);
  expect_near_all(assembled, diffs, 1e-8, "assemble");
  const hook::NlsPattern p = res.pattern(hook::ode_rows_by_col(model.rows, 3), {});
  Vec values(p.row_index.size());
  const Vec elsewhere(6, 5.0);  // x is not where the products are taken
  ASSERT_TRUE(res.csc_jacobian(model, elsewhere, reference, p, values));
  expect_near_all(dense_of(p, values, 6), diffs, 1e-8, "csc_jacobian");
  ASSERT_EQ(model.product_times.size(), p.groups.size());
  for (std::size_t g = 0; g < p.groups.size(); ++g) {
    // Unknowns are numbered stage by stage, so column 4 belongs to stage 1, component 1. A product
    // has one time and one ODE state, so the stage of a group's first column decides the node at
    // which the group is evaluated.
    const std::size_t l = p.groups[g].front() / 3;
    EXPECT_DOUBLE_EQ(model.product_times[g], 0.2 + tab.c[l] * 0.1);
    EXPECT_EQ(model.product_points[g], y_old);
  }
}

// With an explicit first stage the Jacobian differs from the derivative of the residual on
// purpose: block column 0 keeps the terms h a_{j0} J although eval holds K_0 fixed. Both Jacobian
// routes must agree on this, and the differences are checked separately to show the gap.
TEST_F(Fixture, IrkExplicitFirstStageKeepsTheStageJacobianInBlockColumnZero) {
  const tb::Tableau tab = lobatto3a();
  ProductOde model(3, rhs3_autonomous, product3);
  const Vec y_old{0.5, 0.1, -0.3};
  const double h = 0.1;
  gb::IrkResidual res = gb::IrkResidual::make(tab, y_old, 0.0, h);
  const std::size_t size = 9;
  const Vec J = jac3(y_old);
  Vec assembled(size * size);
  res.assemble(J, 3, assembled);
  const hook::NlsPattern p = res.pattern(hook::ode_rows_by_col({}, 3), {});
  Vec values(p.row_index.size());
  Vec reference;
  for (int k = 0; k < 3; ++k) reference.insert(reference.end(), y_old.begin(), y_old.end());
  ASSERT_TRUE(res.csc_jacobian(model, reference, reference, p, values));
  const Vec from_products = dense_of(p, values, size);
  const Vec diffs = central_differences(res, model, reference);
  // gc and gr count over all nine unknowns; division by 3 gives the stage and the remainder gives
  // the state.
  for (std::size_t gc = 0; gc < size; ++gc) {
    for (std::size_t gr = 0; gr < size; ++gr) {
      const std::size_t l = gc / 3, c = gc % 3, j = gr / 3, r = gr % 3;
      // For stage row 1, block column 0 and entry (0, 0), this gives 0.1 * 5/24 * -2, about
      // -0.0417, where the differences give 0. The -1 comes from -Y_j and appears on the global
      // diagonal only.
      const double want = h * tab.a[j * 3 + l] * J[c * 3 + r] - (gc == gr ? 1.0 : 0.0);
      EXPECT_NEAR(assembled[gc * size + gr], want, 1e-15) << gr << "," << gc;
      EXPECT_NEAR(from_products[gc * size + gr], want, 1e-15) << gr << "," << gc;
      // K_0 is held fixed, so the true derivative in block column 0 is -I in its own block.
      if (l == 0) {
        // The looser 1e-9 allows for rounding in the differences; the two assembled matrices above
        // are held to 1e-15.
        EXPECT_NEAR(diffs[gc * size + gr], gc == gr ? -1.0 : 0.0, 1e-9);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Own Newton on known roots.

struct RootCase {
  const char* name;
  friend void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }
  bool products;  // the model offers Jacobian-vector products and may use them
  bool sparsity;  // rows and colours given
};

class OwnNewtonRoots : public Fixture, public ::testing::WithParamInterface<RootCase> {};

// Runs the same root through newton directly and then through solve, for each mix of products or
// differences with dense or given sparsity. The source of the Jacobian must not change the root.
TEST_P(OwnNewtonRoots, ConvergesToTheKnownRoot) {
  const RootCase& c = GetParam();
  ProductOde model(2, squares, c.products ? ProductOde::Product(squares_product) : nullptr);
  if (c.sparsity) {
    model.rows = {{0, 1}, {1}};
    model.colours = {{0}, {1}};
  }
  const Vec known{0.21, -0.09};
  gb::StageResidual res;
  res.known = known;
  res.gamma_h = 1.0;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::newton, c.products);
  Vec x{0.2, 0.2};
  // Refactorised every iteration: full Newton.
  EXPECT_TRUE(g.newton(model, res, 0.0, x, 1e-13, 20, 1, true));
  EXPECT_NEAR(x[0], 0.3, 1e-12);
  EXPECT_NEAR(x[1], 0.3, 1e-12);
  // The model's logs tell which route was taken: products leave the context log empty, while
  // differences switch the context and switch it back, which writes "ja". Only the first two
  // letters are compared because each further assembly adds to the log.
  if (c.products) {
    EXPECT_FALSE(model.product_times.empty());
    EXPECT_TRUE(model.contexts.empty());
  } else {
    EXPECT_EQ(model.contexts.substr(0, 2), "ja");
  }
  // The candidate search keeps the first matrix of each attempt and reaches a looser level.
  Vec y(2, -7.0);
  // Equal starts make the search drop its second candidate. The result vector begins at -7, so a
  // solve that wrote nothing would fail the checks.
  const Vec start{0.2, 0.2};
  const gb::GenericSolve r = g.solve(model, res, 0.0, {start, start, start}, Vec{1, 1}, y);
  EXPECT_FALSE(r.failed);
  EXPECT_NEAR(y[0], 0.3, 1e-7);
  EXPECT_NEAR(y[1], 0.3, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Jacobians, OwnNewtonRoots,
                         ::testing::Values(RootCase{"differences_dense", false, false},
                                           RootCase{"differences_coloured", false, true},
                                           RootCase{"products_dense", true, false},
                                           RootCase{"products_coloured", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, FactorAtDifferencesAndProductsAgreeWithTheAnalyticJacobian) {
  for (const bool products : {false, true}) {
    ProductOde model = model3();
    const Vec known(3, 0.0);
    gb::StageResidual res;
    res.known = known;
    res.t = 0.4;
    res.gamma_h = 0.5;
    gb::GbNlsGeneric g = gb::GbNlsGeneric::make(3, 3, gb::NlsMethod::newton, products);
    const Vec x{0.9, -0.4, 1.3};
    ASSERT_TRUE(g.factor_at(model, res, 0.4, x));
    // One evaluation per colour means one-sided differences, whose error is of the order of the
    // increment, hence 1e-6 against 1e-15 for exact products.
    expect_near_all(g.jacobian, jac3(x), products ? 1e-15 : 1e-6, "jacobian");
    Vec want(9);
    res.assemble(jac3(x), 3, want);
    expect_near_all(g.iteration_matrix, want, products ? 1e-15 : 1e-6, "iteration matrix");
    Vec f(3);
    rhs3(0.4, x, f);
    // Zero tolerance, since f_point has to be the model's own value for the same t and x, with no
    // arithmetic in between.
    expect_near_all(g.f_point, f, 0.0, "f_point");
    EXPECT_EQ(g.jacobian_evaluations, 1u);
    // One evaluation at the point, then one per colour (differences) or none (products).
    EXPECT_EQ(model.times.size(), products ? 1u : 4u);
  }
}

// Provokes two failures at different depths, a refused product before any matrix exists and a
// singular matrix at the factorisation itself, and checks that neither disturbs the factors of the
// earlier success.
TEST_F(Fixture, FactorAtFailuresKeepThePreviousFactorisation) {
  ProductOde model = model3();
  const Vec known(3, 0.0);
  gb::StageResidual res;
  res.known = known;
  res.gamma_h = 0.5;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(3, 3, gb::NlsMethod::newton, true);
  const Vec x{0.9, -0.4, 1.3};
  ASSERT_TRUE(g.factor_at(model, res, 0.0, x));
  ASSERT_TRUE(g.lu);
  // A copy, so the later comparison is against the values as they were and not against storage
  // that a failing call might have changed.
  const Vec factors(g.lu->dense_factors().begin(), g.lu->dense_factors().end());
  model.products_work = false;
  const quarbel::Status refused = g.factor_at(model, res, 0.0, x);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, gb::jacobian_product_text);
  res.gamma_h = 0.0;  // M = 0
  res.scale = 0.0;
  model.products_work = true;
  const quarbel::Status singular = g.factor_at(model, res, 0.0, x);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message, gb::linsol::singular_text);
  ASSERT_TRUE(g.lu);
  EXPECT_EQ(Vec(g.lu->dense_factors().begin(), g.lu->dense_factors().end()), factors);
  // The counter covers failed calls too: one success, one refused product, one singular matrix.
  EXPECT_EQ(g.jacobian_evaluations, 3u);
}

TEST_F(Fixture, FactorAtModelFailureRestoresTheContext) {
  ProductOde model = model3();
  // Counting from 0, evaluation 0 is the point itself and 1 the first difference, so the failure
  // strikes while the difference context is active.
  model.fail_at = 2;  // the second difference evaluation
  const Vec known(3, 0.0);
  gb::StageResidual res;
  res.known = known;
  res.gamma_h = 0.5;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(3, 3, gb::NlsMethod::newton, false);
  EXPECT_FALSE(g.factor_at(model, res, 0.0, Vec{1, 1, 1}));
  // The closing "a" shows that the context was put back on the error path; otherwise the model
  // would remain in the difference context for later evaluations.
  EXPECT_EQ(model.contexts, "ja");
  EXPECT_FALSE(g.lu);
}

// ---------------------------------------------------------------------------------------------
// Scripted residuals: one unknown, F given as a function of x, iteration matrix [[1]].

struct Scripted final : gb::GbResidual {
  // With the matrix fixed at 1 the Newton step is -F(x), so a trial lies at x - λ F(x). Tests can
  // thus predict each evaluated point from F alone.
  std::function<double(double)> F;
  Vec evaluated;      // x of every evaluation
  // Mutable because assemble is const.
  mutable int assembles = 0;  // factorisations
  std::size_t size() const override { return 1; }
  // Records line search trials as well as starts, and ignores the model, so the log shows the
  // solver's path through x. It reports success even when F gives a non-finite value, which leaves
  // that check to the solver.
  quarbel::Status eval(quarbel_solvers::Ode&, std::span<const double> x,
                       std::span<double> out) override {
    evaluated.push_back(x[0]);
    out[0] = F(x[0]);
    return {};
  }
  void assemble(std::span<const double>, std::size_t, std::span<double> out) const override {
    out[0] = 1.0;
    ++assembles;
  }
  hook::NlsPattern pattern(const hook::Columns& rows, const quarbel_solvers::IndexLists& g) const override {
    return hook::NlsPattern::with_diagonal(rows, g);
  }
  bool csc_jacobian(quarbel_solvers::Ode&, std::span<const double>, std::span<const double>,
                    const hook::NlsPattern&, std::span<double> values) override {
    // The same matrix as assemble gives, but this route does not add to assembles.
    values[0] = 1.0;
    return true;
  }
};

// Offers no products, so a factorisation takes the difference route. Its values do not matter, as
// Scripted ignores the Jacobian it is given.
ProductOde zero_model() {
  return ProductOde(1, [](double, std::span<const double>, std::span<double> f) { f[0] = 0; });
}

TEST_F(Fixture, MaxIterZeroOnlyTestsTheStart) {
  ProductOde model = zero_model();
  Scripted res;
  res.F = [](double x) { return x - 1.0; };
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::newton, false);
  Vec x{1.0 + 1e-9};
  // The residual here is about 1e-9, below the tolerance of 1e-8, so the start passes without a
  // step. The final false asks for a new factorisation only if there is none yet.
  EXPECT_TRUE(g.newton(model, res, 0.0, x, 1e-8, 0, 1, false));
  x = {1.5};
  EXPECT_FALSE(g.newton(model, res, 0.0, x, 1e-8, 0, 1, false));
  // One evaluation per call: with no iterations allowed there is no trial point, and the failing
  // start of 1.5 is left as it was.
  EXPECT_EQ(res.evaluated, (Vec{1.0 + 1e-9, 1.5}));
  EXPECT_EQ(x[0], 1.5);
  EXPECT_EQ(g.jacobian_evaluations, 1u);  // factorised once: the second call reuses it
}

TEST_F(Fixture, LineSearchAcceptsAnyFiniteResidualFromTwoToTheMinusTen) {
  ProductOde model = zero_model();
  Scripted res;
  // The residual is 1 at the start and 2 elsewhere, so λ = 1 down to 2^-9 are refused for lack of
  // decrease. At 2^-10 a finite residual is enough, which lets the iteration move on instead of
  // stalling.
  res.F = [](double x) { return x == 0.0 ? 1.0 : 2.0; };  // every trial is worse
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::newton, false);
  Vec x{0.0};
  // A tolerance of 0 cannot be met here, so the single allowed iteration runs and the call fails,
  // yet x keeps the accepted step 0 - 2^-10 * 1.
  EXPECT_FALSE(g.newton(model, res, 0.0, x, 0.0, 1, 1, true));
  EXPECT_EQ(x[0], -0.0009765625);
  ASSERT_EQ(res.evaluated.size(), 12u);  // the start and λ = 1, 1/2, ..., 2^-10
  EXPECT_EQ(res.evaluated[11], -0.0009765625);
}

TEST_F(Fixture, LineSearchGivesUpAfterThirtyFourHalvings) {
  ProductOde model = zero_model();
  Scripted res;
  // Not-a-number is refused even below 2^-10, where any finite value would do, so the search runs
  // to its last trial.
  res.F = [](double x) { return x == 0.0 ? 1.0 : std::nan(""); };
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::newton, false);
  Vec x{0.0};
  EXPECT_FALSE(g.newton(model, res, 0.0, x, 0.0, 5, 1, true));
  // One start plus 34 trials. Five iterations were allowed, so the count also shows that a failed
  // line search ends the attempt and does not start another iteration.
  EXPECT_EQ(res.evaluated.size(), 35u);  // trials at λ = 2^0 … 2^-33
  EXPECT_EQ(res.evaluated.back(), -std::ldexp(1.0, -33));
  // No trial was accepted, so x is back at its start and not at the last trial point.
  EXPECT_EQ(x[0], 0.0);
}

TEST_F(Fixture, StartEvaluationFailureFailsTheAttempt) {
  ProductOde model = zero_model();
  Scripted res;
  res.F = [](double) { return std::numeric_limits<double>::infinity(); };
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::newton, false);
  Vec x{0.0};
  EXPECT_FALSE(g.newton(model, res, 0.0, x, 1.0, 5, 1, true));
  // The infinite residual is noticed before any matrix is built, although the call asked for a
  // fresh factorisation.
  EXPECT_EQ(res.assembles, 0);
}

// An attempt as the scripted residual saw it: its start and its evaluation count.
struct Attempt {
  double start;
  std::size_t evaluations;
  friend bool operator==(const Attempt&, const Attempt&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Attempt& a) {
    return o << "(" << a.start << ", " << a.evaluations << ")";
  }
};

// Splits the evaluations of a constant residual into attempts: a failing attempt of K
// iterations makes 1 + 11 K evaluations (each line search halves to 2^-10), one that
// converges at its start a single one.
std::vector<Attempt> split(const Vec& evaluated, const std::vector<std::size_t>& lengths) {
  std::vector<Attempt> out;
  std::size_t at = 0;
  for (const std::size_t len : lengths) {
    if (at >= evaluated.size()) break;
    // The last attempt is cut to the evaluations that remain, so a run that stopped early shows up
    // with its real length. With lengths 23 and 111 but only 130 evaluations, the second attempt
    // is reported as 107.
    out.push_back({evaluated[at], std::min(len, evaluated.size() - at)});
    at += len;
  }
  // Fails in both directions: too many evaluations leave at short of the end, and a cut attempt
  // pushes it past the end (134 against 130 in the same example).
  EXPECT_EQ(at, evaluated.size()) << "evaluations beyond the expected attempts";
  return out;
}

struct LadderCase {
  const char* name;
  friend void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }
  std::array<std::int32_t, 4> phases;
  // Limits phase one directly, while later phases run at least 10 iterations. A limit of 2 gives 1
  // + 11 * 2 = 23 evaluations in phase one and 1 + 11 * 10 = 111 afterwards; a limit of 30 gives
  // 331 in both.
  std::int32_t max_steps;
  // A constant cannot be reduced, so an attempt either passes at its start or uses up its
  // iterations. A value of 5e-6 misses T but meets the 10 T of phase four, and exactly 1e-6 still
  // counts as meeting T.
  double residual;  // constant F, against T = 1e-6
  std::vector<Attempt> attempts;
  bool solved;
};

class OwnLadder : public Fixture, public ::testing::WithParamInterface<LadderCase> {};

// Phases one and two begin at the first start, phase three at the second and phase four at the
// third, and a phase whose entry is 0 is skipped. With all four at 0 even a zero residual counts
// as unsolved, because no attempt is made.
TEST_P(OwnLadder, PhasesInOrder) {
  const LadderCase& c = GetParam();
  // The flags have to be set before make, which reads them: the ladder already carries their
  // tolerance right after it.
  set_newton_flags(1e-6, c.max_steps, c.phases);
  ProductOde model = zero_model();
  Scripted res;
  res.F = [&](double) { return c.residual; };
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::kinsol, false);
  ASSERT_TRUE(g.ladder);
  EXPECT_EQ(g.ladder->tol, 1e-6);
  // Equal to none of the three starts, so using the incoming x as a starting point would show in
  // the attempts.
  Vec x{-1.0};
  const Vec first{1.0}, second{2.0}, third{3.0};
  const gb::GenericSolve r = g.solve(model, res, 0.0, {first, second, third}, Vec{1.0}, x);
  EXPECT_EQ(r.failed, !c.solved);
  std::vector<std::size_t> lengths;
  for (const Attempt& a : c.attempts) lengths.push_back(a.evaluations);
  EXPECT_EQ(split(res.evaluated, lengths), c.attempts);
}

// N = 1: M' = max(M, 10).
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnLadder,
    ::testing::Values(
        LadderCase{"default_phases_all_fail", {10, 3, 1, 1}, 2, 1.0,
                   {{1, 23}, {1, 111}, {2, 111}, {3, 111}}, false},
        LadderCase{"phase_four_meets_ten_t", {10, 3, 1, 1}, 2, 5e-6,
                   {{1, 23}, {1, 111}, {2, 111}, {3, 1}}, true},
        LadderCase{"phase_one_skipped", {0, 3, 1, 1}, 2, 1.0, {{1, 111}, {2, 111}, {3, 111}},
                   false},
        LadderCase{"phases_two_and_four_skipped", {4, 0, 1, 0}, 30, 1.0,
                   {{1, 331}, {2, 331}}, false},
        LadderCase{"max_steps_zero_tests_the_start", {10, 3, 1, 1}, 0, 1.0,
                   {{1, 1}, {1, 111}, {2, 111}, {3, 111}}, false},
        LadderCase{"first_phase_meets_t", {10, 3, 1, 1}, 2, 1e-6, {{1, 1}}, true},
        LadderCase{"all_phases_zero_no_attempt", {0, 0, 0, 0}, 2, 0.0, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, OwnLadderPhaseOneReusesTheFactorisation) {
  // Only phase one is active, so no other phase can refactorise or hide a failure.
  set_newton_flags(1e-6, 2, std::array<std::int32_t, 4>{10, 0, 0, 0});
  ProductOde model = zero_model();
  Scripted res;
  res.F = [](double x) { return x - 1.0; };  // solved in one step
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::kinsol, false);
  Vec x{0.0};
  const Vec start{0.0};
  EXPECT_FALSE(g.solve(model, res, 0.0, {start, start, start}, Vec{1.0}, x).failed);
  EXPECT_EQ(res.assembles, 1);  // no factorisation yet: one
  // The start is 0 again, so this solve needs a real Newton step and cannot pass on its first
  // residual; that step uses the factors kept from the first solve.
  EXPECT_FALSE(g.solve(model, res, 0.0, {start, start, start}, Vec{1.0}, x).failed);
  EXPECT_EQ(res.assembles, 1);  // the second solve reuses it
  EXPECT_EQ(x[0], 1.0);
}

struct SearchCase {
  const char* name;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
  double second;    // the second start (the first is 1)
  // The tolerance is loosened by factors of 10 from 1e-6 to 1e-2, and a full round of candidates
  // is tried at each level. A residual of 5e-5 first passes at 1e-4, after two failed rounds, and
  // 5e-3 at 1e-2, after four.
  double residual;  // constant F, against newton_tol = 1e-6
  std::vector<double> starts;
  bool solved;
};

class CandidateSearch : public Fixture, public ::testing::WithParamInterface<SearchCase> {};

// Expects the starts in order: with first 1, second 2 and nominal 0.5 a round is 1, 2, 2 + 0.01 *
// 0.5 = 2.005, 0.5. When the second start equals the first it is dropped and the round has three
// candidates, 1, 1.005 and 0.5.
TEST_P(CandidateSearch, AttemptsAndTolerances) {
  const SearchCase& c = GetParam();
  set_newton_flags(1e-6, std::nullopt, std::nullopt);
  ProductOde model = zero_model();
  Scripted res;
  res.F = [&](double) { return c.residual; };
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(1, 1, gb::NlsMethod::newton, false);
  ASSERT_FALSE(g.ladder);
  Vec x{-1.0};
  // The third start is not a candidate in this search; -5 is distinct so that its use would be
  // seen.
  const Vec first{1.0}, second{c.second}, third{-5.0};
  const gb::GenericSolve r = g.solve(model, res, 0.0, {first, second, third}, Vec{0.5}, x);
  EXPECT_EQ(r.failed, !c.solved);
  // Failing attempts run 20 iterations: 1 + 20 * 11 evaluations.
  std::vector<std::size_t> lengths(c.starts.size(), 221);
  // The attempt that meets the loosened tolerance does so at its start and costs a single
  // evaluation.
  if (c.solved) lengths.back() = 1;
  std::vector<Attempt> want;
  for (std::size_t k = 0; k < c.starts.size(); ++k) want.push_back({c.starts[k], lengths[k]});
  EXPECT_EQ(split(res.evaluated, lengths), want);
}

// Builds the expected starts of several failed rounds; five rounds of four candidates make the
// twenty attempts of the first case.
std::vector<double> repeated(std::vector<double> level, int times) {
  std::vector<double> out;
  for (int k = 0; k < times; ++k) out.insert(out.end(), level.begin(), level.end());
  return out;
}

// Adds the one attempt that succeeds, which is the first candidate of the next round.
std::vector<double> with_last(std::vector<double> v, double last) {
  v.push_back(last);
  return v;
}

// This comparison decides whether the second start is worth its own attempt. It goes by value: two
// NaN entries count as different, so such a start is not dropped as a duplicate, while 0.0 and
// -0.0 count as equal.
TEST(Differ, LengthValueAndNotANumber) {
  EXPECT_FALSE(gb::nls_generic::differ(Vec{1, 2}, Vec{1, 2}));
  EXPECT_TRUE(gb::nls_generic::differ(Vec{1, 2}, Vec{1}));
  EXPECT_TRUE(gb::nls_generic::differ(Vec{1, 2}, Vec{1, 3}));
  EXPECT_TRUE(gb::nls_generic::differ(Vec{std::nan("")}, Vec{std::nan("")}));
  EXPECT_FALSE(gb::nls_generic::differ(Vec{0.0}, Vec{-0.0}));
}

// Candidates: the first start, the second (when different), the second + 0.01 nominal, the
// nominal (0.5).
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateSearch,
    ::testing::Values(
        SearchCase{"distinct_starts_twenty_attempts", 2.0, 1.0,
                   repeated({1.0, 2.0, 2.005, 0.5}, 5), false},
        SearchCase{"equal_starts_fifteen_attempts", 1.0, 1.0, repeated({1.0, 1.005, 0.5}, 5),
                   false},
        SearchCase{"met_at_one_hundred_times", 2.0, 5e-5,
                   with_last(repeated({1.0, 2.0, 2.005, 0.5}, 2), 1.0), true},
        SearchCase{"met_at_ten_thousand_times", 1.0, 5e-3, with_last(repeated({1.0, 1.005, 0.5}, 4), 1.0),
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
