// Continuous extensions and stability intervals of the catalogue.
//
// Dense output: the weights sum to one, meet the step's b at theta = 1, have the stated degree
// in theta, and satisfy the continuous order conditions sum_j w_j(theta) g_j(t) =
// theta^(rho(t)-1) / gamma(t) up to their order and not beyond (rooted trees, long double).
// Stability: R(z) = 1 + sum_k z^k b^T A^(k-1) 1 computed in __float128 from the stored doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gbode_catalogue.hpp"
#include "gbode_rooted_trees.hpp"

namespace {

namespace tb = quarbel_solvers::gbode::tableau;
namespace td = quarbel_solvers::gbode::tableau_data;
using td::GbMethod;

using gbode_test::DenseCase;
const auto DENSE = gbode_test::dense_cases();

std::vector<double> weights(const DenseCase& c, std::size_t s, double theta) {
  std::vector<double> w(s);
  c.fn(w, theta);
  return w;
}

// The rounding to expect of a weight evaluated from polynomial coefficients of up to about 100.
constexpr double weight_rounding = 4e-14;

// The same for the case's own largest coefficient.
double rounding_of(const DenseCase& c) {
  return weight_rounding * std::max(1.0, c.largest_coefficient / 100.0);
}

class DenseOutput : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseOutput, WeightsSumToOneAndMeetTheStepAtOne) {
  const DenseCase& c = GetParam();
  const tb::Tableau t = td::builder_of(c.method)(false);
  const std::size_t s = t.stages;
  for (double theta : {0.0, 0.125, 0.3, 0.5, 0.7, 0.9, 1.0, 1.4}) {
    const auto w = weights(c, s, theta);
    long double sum = 0.0L;
    for (double x : w) sum += x;
    EXPECT_NEAR(static_cast<double>(sum), 1.0, rounding_of(c)) << "theta " << theta;
  }
  const auto w1 = weights(c, s, 1.0);
  for (std::size_t j = 0; j < s; ++j) EXPECT_NEAR(w1[j], t.b[j], rounding_of(c)) << j;
  if (c.starts_at_first_stage) {
    const auto w0 = weights(c, s, 0.0);
    EXPECT_EQ(w0[0], 1.0);
    for (std::size_t j = 1; j < s; ++j) EXPECT_EQ(w0[j], 0.0) << j;
  }
}

TEST_P(DenseOutput, DegreeInThetaIsTheStatedOne) {
  // The (d+1)-th finite difference of a degree-d polynomial vanishes; the d-th does not.
  const DenseCase& c = GetParam();
  const std::size_t s = td::builder_of(c.method)(false).stages;
  const auto difference = [&](int k, std::size_t j) {
    long double sum = 0.0L;
    long double binom = 1.0L;
    for (int i = 0; i <= k; ++i) {
      const double theta = 0.2 * i;
      sum += ((k - i) % 2 == 0 ? 1 : -1) * binom * weights(c, s, theta)[j];
      binom = binom * (k - i) / (i + 1);
    }
    return std::fabs(sum);
  };
  long double top = 0.0L;
  for (std::size_t j = 0; j < s; ++j) {
    EXPECT_LT(difference(c.degree + 1, j), 1e-12L) << "weight " << j;
    top = std::max(top, difference(c.degree, j));
  }
  EXPECT_GT(top, 1e-6L);
}

TEST_P(DenseOutput, ContinuousOrderConditionsHoldUpToTheOrderOnly) {
  const DenseCase& c = GetParam();
  const tb::Tableau t = td::builder_of(c.method)(false);
  const int q = c.order;
  static const gbode_test::RootedTrees trees(8);
  const gbode_test::ElementaryWeights ew(trees, q + 1, t.a, t.c);
  const auto residual = [&](double theta, int n) {
    const auto w = weights(c, t.stages, theta);
    long double worst = 0.0L;
    ew.visit(n, [&](std::size_t tree, std::span<const long double> g) {
      long double sum = 0.0L;
      for (std::size_t j = 0; j < w.size(); ++j) sum += w[j] * g[j];
      const long double want = std::pow(static_cast<long double>(theta), n - 1) / trees.gamma[tree];
      worst = std::max(worst, std::fabs(sum - want));
    });
    return worst;
  };
  std::printf("%s: continuous order %d\n", c.name, q);
  for (double theta : {0.2, 0.5, 0.8, 1.0}) {
    std::printf("  theta %.1f:", theta);
    for (int n = 1; n <= q + 1; ++n) std::printf(" %.2Le", residual(theta, n));
    std::printf("\n");
    for (int n = 1; n <= q; ++n) EXPECT_LT(residual(theta, n), 1e-13L) << theta << " " << n;
  }
  for (double theta : {0.2, 0.5, 0.8}) EXPECT_GT(residual(theta, q + 1), 1e-6L) << theta;
  // At theta = 1 the weights are b: where the dense order is below the step's, the next
  // conditions still hold there.
  if (q < t.order) {
    EXPECT_LT(residual(1.0, q + 1), 1e-13L);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DenseOutput, ::testing::ValuesIn(DENSE),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SinglyImplicit, DenseOutput,
                         ::testing::ValuesIn(gbode_test::sirk_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Firk7, DenseOutput,
                         ::testing::ValuesIn(gbode_test::firk7_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DenseOutput, PredictorOfEsdirk4s7SharesItsFirstTwoWeights) {
  std::vector<double> w(7);
  for (double theta : {0.0, 0.4, 1.0, 1.9}) {
    td::predictor_dense_output_esdirk4_7_l2_sa(w, theta);
    EXPECT_EQ(w[0], w[1]);
    td::dense_output_c0_esdirk4_7_l2_sa(w, theta);
    EXPECT_EQ(w[0], w[1]);
  }
}

TEST(DenseOutput, DopriVariantsInterpolateTheFifthOrderResult) {
  for (GbMethod m : {GbMethod::dopriSsc1, GbMethod::dopriSsc2}) {
    const tb::Tableau t = td::builder_of(m)(false);
    const tb::Tableau base = td::tab_dopri45(false);
    ASSERT_EQ(t.dense_output, td::dense_output_dopri45);
    std::vector<double> w(7);
    t.dense_output(w, 1.0);
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(w[j], base.b[j], 1e-15) << j;
    EXPECT_GT(std::fabs(w[0] - t.b[0]), 0.1);  // not the step result of their own weights
  }
}

TEST(DenseOutput, Sdirk4DecimalsAreItsExactFractions) {
  // The published decimal table next to the fractions the weights are built from.
  const double decimals[5][4] = {
      {3.6666666666666665, -6.430555555555555, 6.027777777777778, -2.2222222222222223},
      {5.5, -24.0625, 27.541666666666668, -10},
      {-6.944444444444445, 46.585648148148145, -41.08796296296296, 9.25925925925926},
      {0, -21.25, 14.166666666666666, 0},
      {-1.2222222222222223, 5.157407407407407, -6.648148148148148, 2.962962962962963}};
  const double fractions[5][4] = {{11.0 / 3, -463.0 / 72, 217.0 / 36, -20.0 / 9},
                                  {11.0 / 2, -385.0 / 16, 661.0 / 24, -10.0},
                                  {-125.0 / 18, 20125.0 / 432, -8875.0 / 216, 250.0 / 27},
                                  {0.0, -85.0 / 4, 85.0 / 6, 0.0},
                                  {-11.0 / 9, 557.0 / 108, -359.0 / 54, 80.0 / 27}};
  for (int j = 0; j < 5; ++j) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(decimals[j][k], fractions[j][k]) << j << "," << k;
  }
  // And the function evaluates exactly these polynomials.
  std::vector<double> w(5);
  for (double theta : {0.25, 0.5, 0.75}) {
    td::dense_output_sdirk4(w, theta);
    for (int j = 0; j < 5; ++j) {
      const double* d = decimals[j];
      EXPECT_EQ(w[static_cast<std::size_t>(j)], ((d[3] * theta + d[2]) * theta + d[1]) * theta + d[0]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stability intervals on the negative real axis.

using quad = __float128;

// Coefficients of R(z) = sum_k r_k z^k, r_0 = 1, r_k = b^T A^(k-1) 1, in __float128.
std::vector<quad> stability_polynomial(const tb::Tableau& t) {
  const std::size_t s = t.stages;
  std::vector<quad> r{1};
  std::vector<quad> v(s, 1);  // A^(k-1) 1
  for (std::size_t k = 1; k <= s; ++k) {
    quad sum = 0;
    for (std::size_t i = 0; i < s; ++i) sum += static_cast<quad>(t.b[i]) * v[i];
    r.push_back(sum);
    std::vector<quad> next(s, 0);
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t j = 0; j < s; ++j) next[i] += static_cast<quad>(t.a[i * s + j]) * v[j];
    }
    v = next;
  }
  return r;
}

quad evaluate(const std::vector<quad>& r, quad x) {
  quad p = 0;
  for (std::size_t k = r.size(); k-- > 0;) p = p * x + r[k];
  return p;
}

bool stable(const std::vector<quad>& r, quad x) {
  const quad v = evaluate(r, x);
  return v <= 1 && v >= -1;
}

// The left end of the stability interval: scanned from 0 in steps of 1e-3, then bisected.
double stability_bound(const std::vector<quad>& r) {
  quad x = 0;
  const quad step = static_cast<quad>(1) / 1000;
  while (stable(r, x - step)) {
    x -= step;
    if (x < -1000) return -1000.0;
  }
  quad lo = x - step, hi = x;  // stable at hi, not at lo
  for (int k = 0; k < 40; ++k) {
    const quad mid = (lo + hi) / 2;
    (stable(r, mid) ? hi : lo) = mid;
  }
  return static_cast<double>(hi);
}

struct StabilityCase {
  const char* name;
  GbMethod method;
  double figure;   // the bound, rounded to
  double decimals_step;  // 0.1 or 0.01
};

void PrintTo(const StabilityCase& c, std::ostream* os) { *os << c.name; }

const StabilityCase STABILITY[] = {
    {"mersonSsc1", GbMethod::mersonSsc1, -48.5, 0.1},
    {"mersonSsc2", GbMethod::mersonSsc2, -16.8, 0.1},
    {"fehlbergSsc1", GbMethod::fehlbergSsc1, -135.15, 0.01},
    {"fehlbergSsc2", GbMethod::fehlbergSsc2, -94.7, 0.1},
    {"dopriSsc1", GbMethod::dopriSsc1, -94.9, 0.1},
    {"dopriSsc2", GbMethod::dopriSsc2, -32.7, 0.1},
    {"rungekuttaSsc", GbMethod::rungekuttaSsc, -48.4, 0.1},
    {"merson", GbMethod::merson, -3.5, 0.1},
    {"fehlberg78", GbMethod::fehlberg78, -5.0, 0.1},
    {"dopri45", GbMethod::dopri45, -3.3, 0.1},
};

class StabilityInterval : public ::testing::TestWithParam<StabilityCase> {};

TEST_P(StabilityInterval, EndsWhereTheFigureSays) {
  const StabilityCase& c = GetParam();
  const auto r = stability_polynomial(td::builder_of(c.method)(false));
  const double x = stability_bound(r);
  std::printf("%s: |R| <= 1 on [%.4f, 0]\n", c.name, x);
  EXPECT_NEAR(x, c.figure, c.decimals_step / 2 + 1e-9);
  EXPECT_GT(std::fabs(static_cast<double>(evaluate(r, static_cast<quad>(1.01 * x)))), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, StabilityInterval, ::testing::ValuesIn(STABILITY),
                         [](const auto& info) { return std::string(info.param.name); });

// Stepping y' = lambda y once with h = 1 in double: the 13 stages of the two fehlbergSsc
// variants round enough to lift |y1/y0| above one before their exact bounds, but not inside
// these intervals.
TEST(StabilityInterval, DoubleSteppingOfTheFehlbergVariantsStaysBounded) {
  for (const auto& [m, bound] : {std::pair{GbMethod::fehlbergSsc1, -104.0},
                                 std::pair{GbMethod::fehlbergSsc2, -87.0}}) {
    const tb::Tableau t = td::builder_of(m)(false);
    const std::size_t s = t.stages;
    double worst = 0.0;
    for (double lambda = 0.0; lambda >= bound; lambda -= 0.01) {
      std::vector<double> k(s);
      double y1 = 1.0;
      for (std::size_t i = 0; i < s; ++i) {
        double y = 1.0;
        for (std::size_t j = 0; j < i; ++j) y += t.a[i * s + j] * k[j];
        k[i] = lambda * y;
      }
      for (std::size_t i = 0; i < s; ++i) y1 += t.b[i] * k[i];
      worst = std::max(worst, std::fabs(y1));
    }
    EXPECT_LE(worst, 1.0) << static_cast<int>(m);
  }
}

}  // namespace
