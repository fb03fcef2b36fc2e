// Continuous extensions of the collocation family and the two-step weights of Radau IIA.
//
// Dense output: w_j(0) is the Lagrange basis value l_j(0) (so theta w_j(theta) vanishes at 0),
// w(1) = b, the small cases are the fractions written out, the interpolant meets the stage
// values at the nodes of the collocation methods, and the Lobatto families share their weights.
// Two-step weights: the conditions that define them, evaluated in double through the functions
// and in __float128 from the stored coefficients at 200 ratios, the vanishing of w_prev at 0, the
// signs of the denominators, and the normalisation of K(r). The functions allocate nothing
// (counted through a replaced operator new) and stop the program on short output lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "../src/gbode/collocation_coefficients.hpp"
#include "gbode_allocation_counter.hpp"
#include "gbode_catalogue.hpp"
#include "gbode_rooted_trees.hpp"
#include "gbode_stepper.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"

namespace {

namespace tb = quarbel_solvers::gbode::tableau;
namespace td = quarbel_solvers::gbode::tableau_data;
namespace co = quarbel_solvers::gbode::tableau_data::collocation;
using gbode_test::DenseCase;
using tb::Tableau;
using td::GbMethod;
using quad = __float128;

constexpr long double eps = 0x1p-53L;

std::vector<double> weights(tb::DenseFn fn, std::size_t s, double theta) {
  std::vector<double> w(s);
  fn(w, theta);
  return w;
}

// The rounding to expect of the weights: the sum of the magnitudes of the stored coefficients
// (at most 6265 for radauIIA7), times a few units of rounding.
double dense_rounding(const std::string& name) {
  const std::pair<const char*, std::span<const double>> tables[] = {
      {"radauIA2", co::radau_ia_2::dense},
      {"radauIA3", co::radau_ia_3::dense},
      {"radauIA4", co::radau_ia_4::dense},
      {"radauIIA2", co::radau_iia_2::dense},
      {"radauIIA3", co::radau_iia_3::dense},
      {"radauIIA4", co::radau_iia_4::dense},
      {"radauIIA5", co::radau_iia_5::dense},
      {"radauIIA6", co::radau_iia_6::dense},
      {"radauIIA7", co::radau_iia_7::dense},
      {"lobattoIIIA3", co::lobatto_iiia_3::dense},
      {"lobattoIIIA4", co::lobatto_iiia_4::dense},
      {"lobattoIIIB3", co::lobatto_iiib_3::dense},
      {"lobattoIIIB4", co::lobatto_iiib_4::dense},
      {"lobattoIIIC3", co::lobatto_iiic_3::dense},
      {"lobattoIIIC4", co::lobatto_iiic_4::dense},
      {"gauss2", co::gauss2::dense},
      {"gauss3", co::gauss3::dense},
      {"gauss4", co::gauss4::dense},
      {"gauss5", co::gauss5::dense},
      {"gauss6", co::gauss6::dense}};
  double sum = 2.0;  // the trapezoid's
  for (const auto& [n, d] : tables) {
    if (name == n) {
      sum = 0.0;
      for (double x : d) sum += std::fabs(x);
    }
  }
  return 8 * static_cast<double>(eps) * sum;
}

class CollocationDense : public ::testing::TestWithParam<DenseCase> {};

TEST_P(CollocationDense, StartsAtTheLagrangeValuesAndEndsAtB) {
  const DenseCase& d = GetParam();
  const Tableau t = td::builder_of(d.method)(false);
  const std::size_t s = t.stages;
  const auto w0 = weights(d.fn, s, 0.0);
  const auto w1 = weights(d.fn, s, 1.0);
  const double rounding = dense_rounding(d.name);
  for (std::size_t j = 0; j < s; ++j) {
    long double l0 = 1.0L;  // l_j(0) = prod_{m != j} c_m / (c_m - c_j)
    for (std::size_t m = 0; m < s; ++m) {
      if (m != j)
        l0 *= static_cast<long double>(t.c[m]) / (static_cast<long double>(t.c[m]) - t.c[j]);
    }
    EXPECT_NEAR(w0[j], static_cast<double>(l0), static_cast<double>(64 * eps * (1 + std::fabs(l0))))
        << j;
    EXPECT_NEAR(w1[j], t.b[j], rounding) << j;
    EXPECT_EQ(0.0 * w0[j], 0.0);  // finite: theta w_j(theta) is 0 at theta = 0
  }
}

TEST_P(CollocationDense, MeetsTheStageValuesAtTheNodesOfTheCollocationMethods) {
  const DenseCase& d = GetParam();
  const Tableau t = td::builder_of(d.method)(false);
  const std::string name = d.name;
  const bool collocation = name.rfind("gauss", 0) == 0 || name.rfind("radauIIA", 0) == 0 ||
                           name.rfind("lobattoIIIA", 0) == 0 || name == "trapezoid";
  const std::size_t s = t.stages;
  double worst = 0.0;
  for (std::size_t i = 0; i < s; ++i) {
    const auto w = weights(d.fn, s, t.c[i]);
    for (std::size_t j = 0; j < s; ++j) {
      worst = std::max(worst, std::fabs(t.c[i] * w[j] - t.a[i * s + j]));
    }
  }
  if (collocation) {
    EXPECT_LT(worst, dense_rounding(d.name));
  } else {
    EXPECT_GT(worst, 1e-3);  // Radau IA, Lobatto IIIB and IIIC are not collocation methods
  }
}

// sum_j w_j(theta) g_j(t) = theta^(rho(t)-1) / gamma(t) for every rooted tree t up to order q
// (long double, from the stored doubles), and not at q + 1. theta = 1/2 is left out: there the
// symmetric methods meet the next conditions too.
TEST_P(CollocationDense, ContinuousOrderConditionsHoldUpToTheOrderOnly) {
  const DenseCase& d = GetParam();
  const Tableau t = td::builder_of(d.method)(false);
  const int q = d.order;
  static const gbode_test::RootedTrees trees(9);
  const gbode_test::ElementaryWeights ew(trees, q + 1, t.a, t.c);
  const auto residual = [&](double theta, int n) {
    const auto w = weights(d.fn, t.stages, theta);
    long double worst = 0.0L;
    ew.visit(n, [&](std::size_t tree, std::span<const long double> g) {
      long double sum = 0.0L;
      for (std::size_t j = 0; j < w.size(); ++j) sum += w[j] * g[j];
      const long double want = std::pow(static_cast<long double>(theta), n - 1) / trees.gamma[tree];
      worst = std::max(worst, std::fabs(sum - want));
    });
    return worst;
  };
  const double rounding = dense_rounding(d.name);
  for (double theta : {0.2, 0.35, 0.8, 1.0}) {
    std::printf("  %s theta %.2f:", d.name, theta);
    for (int n = 1; n <= q + 1; ++n) std::printf(" %.2Le", residual(theta, n));
    std::printf("\n");
    for (int n = 1; n <= q; ++n) {
      EXPECT_LT(residual(theta, n), rounding) << theta << " order " << n;
    }
  }
  for (double theta : {0.2, 0.35, 0.8}) {
    EXPECT_GT(residual(theta, q + 1), 1e3 * rounding) << theta;
  }
}

INSTANTIATE_TEST_SUITE_P(Collocation, CollocationDense,
                         ::testing::ValuesIn(gbode_test::collocation_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CollocationDense, SmallCasesAreTheWrittenFractions) {
  for (double th : {0.0, 0.25, 0.3, 0.5, 0.75, 1.0, 1.5}) {
    std::vector<double> w(3);
    td::dense_output_trapezoid(w, th);
    EXPECT_EQ(w[0], 1.0 - th / 2);
    EXPECT_EQ(w[1], th / 2);
    td::dense_output_radau_ia_2(w, th);
    EXPECT_EQ(w[0], -0.75 * th + 1.0);
    EXPECT_EQ(w[1], 0.75 * th + 0.0);
    td::dense_output_radau_iia_2(w, th);
    EXPECT_EQ(w[0], -0.75 * th + 1.5);
    EXPECT_EQ(w[1], 0.75 * th - 0.5);
    // Lobatto, s = 3: (1 - 3θ/2 + 2θ²/3, 2θ - 4θ²/3, -θ/2 + 2θ²/3), by Horner's rule.
    for (const tb::DenseFn fn : {td::dense_output_lobatto_iiia_3, td::dense_output_lobatto_iiib_3,
                                 td::dense_output_lobatto_iiic_3}) {
      fn(w, th);
      EXPECT_EQ(w[0], (2.0 / 3 * th - 1.5) * th + 1.0);
      EXPECT_EQ(w[1], (-4.0 / 3 * th + 2.0) * th + 0.0);
      EXPECT_EQ(w[2], (2.0 / 3 * th - 0.5) * th + 0.0);
    }
  }
}

TEST(CollocationDense, LobattoFamiliesShareTheirWeights) {
  for (double th : {0.0, 0.1, 0.37, 0.5, 0.9, 1.0}) {
    std::vector<double> a(4), b(4), c(4);
    td::dense_output_lobatto_iiia_4(a, th);
    td::dense_output_lobatto_iiib_4(b, th);
    td::dense_output_lobatto_iiic_4(c, th);
    EXPECT_EQ(a, b) << th;
    EXPECT_EQ(a, c) << th;
  }
}

// ---------------------------------------------------------------------------------------------
// Two-step weights of Radau IIA.

struct TwoStepCase {
  const char* name;
  std::size_t s;
  tb::TwoStepFn fn;
  GbMethod method;
  std::size_t leading_power;  // of the numerators of w_prev
  double c_s;
  std::span<const double> den, p, q;
  std::vector<std::span<const double>> num;  // 2s numerators, w_prev first
};

void PrintTo(const TwoStepCase& c, std::ostream* os) {
  *os << c.name;
}

template <class NS>
TwoStepCase generated(const char* name, std::size_t s, tb::TwoStepFn fn, GbMethod m, double c_s) {
  return {name,    s,
          fn,      m,
          s - 1,   c_s,
          NS::den, NS::p,
          NS::q,   std::vector<std::span<const double>>(NS::num.begin(), NS::num.end())};
}

struct TwoStep2 {
  static constexpr std::array<double, 2> den{2.0, 1.0};
  static constexpr std::array<double, 3> prev{0.0, 0.0, 1.0};
  static constexpr std::array<double, 2> cur0{0.5, -2.25};
  static constexpr std::array<double, 2> cur1{1.5, 1.25};
  static constexpr std::array<double, 3> p{0.0, 1.0, 0.5};
  static constexpr std::array<double, 3> q{-0.5, -1.0, -0.75};
  static constexpr std::array<std::span<const double>, 4> num{prev, prev, cur0, cur1};
};

// The generated tables seen through one type each.
#define QB_TABLE(S)                                           \
  struct TwoStep##S {                                         \
    static constexpr const auto& den = co::two_step_##S::den; \
    static constexpr const auto& p = co::two_step_##S::p;     \
    static constexpr const auto& q = co::two_step_##S::q;     \
    static constexpr const auto& num = co::two_step_##S::num; \
  }
QB_TABLE(3);
QB_TABLE(4);
QB_TABLE(5);
QB_TABLE(6);
QB_TABLE(7);
#undef QB_TABLE

std::vector<TwoStepCase> two_step_cases() {
  TwoStepCase two = generated<TwoStep2>("radauIIA2", 2, td::two_step_weights_radau_iia_2,
                                        GbMethod::radauIIA2, 0.2497385656930676);
  two.leading_power = 2;
  return {two,
          generated<TwoStep3>("radauIIA3", 3, td::two_step_weights_radau_iia_3, GbMethod::radauIIA3,
                              0.1459879241643184),
          generated<TwoStep4>("radauIIA4", 4, td::two_step_weights_radau_iia_4, GbMethod::radauIIA4,
                              0.09556926598258088),
          generated<TwoStep5>("radauIIA5", 5, td::two_step_weights_radau_iia_5, GbMethod::radauIIA5,
                              0.10629612508238966),
          generated<TwoStep6>("radauIIA6", 6, td::two_step_weights_radau_iia_6, GbMethod::radauIIA6,
                              0.08458216121132531),
          generated<TwoStep7>("radauIIA7", 7, td::two_step_weights_radau_iia_7, GbMethod::radauIIA7,
                              0.08718958713771295)};
}

// 200 ratios in (0, 20], denser towards 0.
std::vector<double> ratios() {
  std::vector<double> r;
  for (int k = 1; k <= 200; ++k) r.push_back(20.0 * (k / 200.0) * (k / 200.0));
  return r;
}

quad horner_q(std::span<const double> coef, quad x) {
  quad p = 0;
  for (std::size_t k = coef.size(); k-- > 0;) p = p * x + coef[k];
  return p;
}

quad qabs(quad x) {
  return x < 0 ? -x : x;
}

// A^-1 1 and A^-2 1 in __float128 from the stored matrix.
std::vector<quad> solve_q(const Tableau& t, std::vector<quad> rhs) {
  std::vector<quad> m(t.a.begin(), t.a.end());
  gbode_test::solve_dense(m, rhs, t.stages);
  return rhs;
}

// The defining conditions at ratio r for weights u (previous step) and v (current step); each
// residual is relative to the largest term of its sum. Returns the worst.
template <class T>
double worst_condition(const Tableau& t, const std::vector<T>& u, const std::vector<T>& v, T r,
                       const std::vector<quad>& ai1, const std::vector<quad>& ai2) {
  const std::size_t s = t.stages;
  double worst = 0.0;
  const auto relative = [&](quad residual, quad big) {
    worst = std::max(
        worst, static_cast<double>(qabs(residual) / std::max(big, static_cast<quad>(1e-300))));
  };
  for (std::size_t j = 0; j < s; ++j) {
    quad sum = 0, big = 0;
    for (std::size_t i = 0; i < s; ++i) {
      quad pp = 1, pc = 1;
      for (std::size_t k = 0; k < j; ++k) {
        pp *= static_cast<quad>(t.c[i]) - 1;
        pc *= static_cast<quad>(r) * t.c[i];
      }
      const quad a = static_cast<quad>(u[i]) * pp, b = static_cast<quad>(r) * v[i] * pc;
      sum += a + b;
      big = std::max({big, qabs(a), qabs(b)});
    }
    quad rp = 1;
    for (std::size_t k = 0; k <= j; ++k) rp *= r;
    const quad integral = rp / (j + 1);
    relative(sum - integral, std::max(big, integral));
  }
  quad sum = 0, big = 0;
  for (std::size_t i = 0; i < s; ++i) {
    sum += static_cast<quad>(u[i]) * ai1[i];
    big = std::max(big, qabs(static_cast<quad>(u[i]) * ai1[i]));
  }
  relative(sum, big);
  if (s == 4 || s == 6) {
    quad s2 = 0, b2 = 0, s3 = 0, b3 = 1;
    for (std::size_t i = 0; i < s; ++i) {
      s2 += static_cast<quad>(u[i]) * ai2[i];
      b2 = std::max(b2, qabs(static_cast<quad>(u[i]) * ai2[i]));
      s3 += static_cast<quad>(v[i]) * ai1[i];
      b3 = std::max(b3, qabs(static_cast<quad>(v[i]) * ai1[i]));
    }
    relative(s2, b2);
    relative(s3 - 1, b3);
  }
  return worst;
}

// E_s(r) = sum_i u_i p(c_i - 1) + r sum_i v_i p(r c_i) - r^(s+1)/(s+1) for p = tau^s.
quad error_s(const Tableau& t, const std::vector<quad>& u, const std::vector<quad>& v, quad r) {
  const std::size_t s = t.stages;
  quad sum = 0;
  for (std::size_t i = 0; i < s; ++i) {
    quad pp = 1, pc = 1;
    for (std::size_t k = 0; k < s; ++k) {
      pp *= static_cast<quad>(t.c[i]) - 1;
      pc *= r * t.c[i];
    }
    sum += u[i] * pp + r * v[i] * pc;
  }
  quad rp = 1;
  for (std::size_t k = 0; k <= s; ++k) rp *= r;
  return sum - rp / (s + 1);
}

class TwoStepWeights : public ::testing::TestWithParam<TwoStepCase> {};

TEST_P(TwoStepWeights, MeetTheirConditionsInDoubleAndInQuad) {
  const TwoStepCase& c = GetParam();
  const Tableau t = td::builder_of(c.method)(false);
  ASSERT_EQ(t.two_step_weights, c.fn);
  const std::size_t s = c.s;
  const std::vector<quad> ai1 = solve_q(t, std::vector<quad>(s, 1));
  const std::vector<quad> ai2 = solve_q(t, ai1);
  double worst_d = 0.0, worst_q = 0.0;
  for (const double r : ratios()) {
    std::vector<double> u(s), v(s);
    (void)c.fn(u, v, r);
    worst_d = std::max(worst_d, worst_condition<double>(t, u, v, r, ai1, ai2));
    const quad d = horner_q(c.den, r);
    std::vector<quad> uq(s), vq(s);
    for (std::size_t i = 0; i < s; ++i) {
      uq[i] = horner_q(c.num[i], r) / d;
      vq[i] = horner_q(c.num[s + i], r) / d;
    }
    worst_q = std::max(worst_q, worst_condition<quad>(t, uq, vq, static_cast<quad>(r), ai1, ai2));
  }
  std::printf("%s: conditions to %.2e (double), %.2e (quad from the stored coefficients)\n", c.name,
              worst_d, worst_q);
  EXPECT_LT(worst_d, 1e-12);
  EXPECT_LT(worst_q, 1e-12);
}

TEST_P(TwoStepWeights, PreviousWeightsVanishAtZeroAndTheDenominatorIsPositive) {
  const TwoStepCase& c = GetParam();
  const std::size_t s = c.s;
  for (double x : c.den) EXPECT_GT(x, 0.0);
  bool some_leading = false;
  for (std::size_t i = 0; i < s; ++i) {
    const auto& n = c.num[i];
    ASSERT_GT(n.size(), c.leading_power);
    for (std::size_t k = 0; k < c.leading_power; ++k) EXPECT_EQ(n[k], 0.0) << i << " " << k;
    some_leading = some_leading || n[c.leading_power] != 0.0;
    EXPECT_NE(c.num[s + i][0], 0.0) << "w_cur " << i << " starts at the constant";
  }
  EXPECT_TRUE(some_leading);
  std::vector<double> u(s, 1.0), v(s);
  EXPECT_EQ(c.fn(u, v, 0.0), 0.0);
  for (double x : u) EXPECT_EQ(x, 0.0);
  // The leading power is exact: w_prev / r^k tends to a non-zero limit.
  (void)c.fn(u, v, 1e-6);
  double biggest = 0.0;
  for (double x : u)
    biggest =
        std::max(biggest, std::fabs(x) / std::pow(1e-6, static_cast<double>(c.leading_power)));
  EXPECT_GT(biggest, 1e-3);
  EXPECT_LT(biggest, 1e6);
}

TEST_P(TwoStepWeights, EstimateNeverVanishesAndKMakesItsErrorIndependentOfTheRatio) {
  const TwoStepCase& c = GetParam();
  const Tableau t = td::builder_of(c.method)(false);
  const std::size_t s = c.s;
  double reference = 0.0;
  {
    std::vector<double> u(s), v(s);
    const double k1 = c.fn(u, v, 1.0);
    EXPECT_NEAR(k1, 2.0 / 3 * c.c_s, 1e-15 * c.c_s);
    std::vector<quad> uq(u.begin(), u.end()), vq(v.begin(), v.end());
    reference = static_cast<double>(k1 * qabs(error_s(t, uq, vq, 1)));
  }
  double worst = 0.0;
  for (const double r : ratios()) {
    const quad d = horner_q(c.den, r);
    std::vector<quad> uq(s), vq(s);
    for (std::size_t i = 0; i < s; ++i) {
      uq[i] = horner_q(c.num[i], r) / d;
      vq[i] = horner_q(c.num[s + i], r) / d;
    }
    const quad e = error_s(t, uq, vq, r);
    quad rp = 1;
    for (std::size_t k = 0; k <= s; ++k) rp *= r;
    EXPECT_GT(static_cast<double>(qabs(e) / rp), 1e-6) << "r = " << r;
    std::vector<double> u(s), v(s);
    const double k = c.fn(u, v, r);
    const double ratio = static_cast<double>(k * qabs(e) / rp);
    worst = std::max(worst, std::fabs(ratio / reference - 1.0));
  }
  std::printf("%s: K |E| / r^(s+1) = %.17g, constant to %.2e\n", c.name, reference, worst);
  EXPECT_LT(worst, 1e-12);
  // K falls back to 10 where it cannot be evaluated.
  std::vector<double> u(s), v(s);
  EXPECT_EQ(c.fn(u, v, std::numeric_limits<double>::infinity()), 10.0);
  EXPECT_EQ(c.fn(u, v, std::numeric_limits<double>::quiet_NaN()), 10.0);
  EXPECT_EQ(c.fn(u, v, 1e300), 10.0);
}

// Steps from the exact solution of the nonlinear problem: a previous step of size h / r and a
// current one of size h; y_{n+1} - z, z the two-step result, falls like h^(s+1).
TEST_P(TwoStepWeights, EstimateFallsLikeHToTheOrderPlusOne) {
  const TwoStepCase& c = GetParam();
  const Tableau t = td::builder_of(c.method)(false);
  const gbode_test::Problem& p = gbode_test::limit_cycle();
  const std::size_t s = c.s;
  for (const double r : {1.0, 0.5, 2.0}) {
    double prev = 0.0, order = 0.0;
    int found = 0;
    double h = s >= 5 ? 1.6 : 0.8;
    for (int k = 0; k < 6; ++k, h /= 2) {
      const double hp = h / r;
      std::vector<gbode_test::Vec> kp, kc;
      const gbode_test::Vec y0 = p.exact(0.0);
      const gbode_test::Vec y1 = gbode_test::step(t, t.b, p, 0.0, y0, hp, kp);
      const gbode_test::Vec y2 = gbode_test::step(t, t.b, p, hp, y1, h, kc);
      std::vector<double> u(s), v(s);
      (void)c.fn(u, v, r);
      double est = 0.0;
      for (int d = 0; d < 2; ++d) {
        double z = y1[d];
        for (std::size_t i = 0; i < s; ++i) z += hp * u[i] * kp[i][d] + h * v[i] * kc[i][d];
        est = std::max(est, std::fabs(y2[d] - z));
      }
      if (k > 0 && est > 1e-13 && prev > 1e-13) {
        order = std::log2(prev / est);
        ++found;
      }
      std::printf("  %s r=%-4g h=%-8.4g estimate %.3e\n", c.name, r, h, est);
      prev = est;
    }
    ASSERT_GE(found, 2) << c.name << " r = " << r;
    EXPECT_NEAR(order, static_cast<double>(s + 1), 0.5) << c.name << " r = " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(RadauIIA, TwoStepWeights, ::testing::ValuesIn(two_step_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TwoStepWeights, RadauIIA2AtOneAndZeroAreTheWrittenValues) {
  std::vector<double> u(2), v(2);
  EXPECT_EQ(td::two_step_weights_radau_iia_2(u, v, 1.0), 0.2497385656930676 * 1.5 / 2.25);
  EXPECT_EQ(u, (std::vector<double>{1.0 / 3, 1.0 / 3}));
  EXPECT_EQ(v, (std::vector<double>{-7.0 / 12, 11.0 / 12}));
  EXPECT_EQ(td::two_step_weights_radau_iia_2(u, v, 0.0), 0.0);
  EXPECT_EQ(u, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(v, (std::vector<double>{0.25, 0.75}));
}

// ---------------------------------------------------------------------------------------------
// Allocations and programming errors.

TEST(CollocationFunctions, AllocateNothing) {
  std::vector<double> w(7), u(7), v(7);
  const auto dense = gbode_test::collocation_dense_cases();
  const auto two = two_step_cases();
  double sink = 0.0;
  const long before = gbode_test::ALLOCATIONS.load();
  for (const DenseCase& d : dense) d.fn(w, 0.3);
  for (const TwoStepCase& c : two) sink += c.fn(u, v, 1.7);
  EXPECT_EQ(gbode_test::ALLOCATIONS.load(), before);
  EXPECT_GT(sink, 0.0);
}

struct DeathCase {
  const char* name;
  void (*run)();
  const char* report;
};

void PrintTo(const DeathCase& c, std::ostream* os) {
  *os << c.name;
}

template <tb::DenseFn F, std::size_t N>
void short_dense() {
  std::vector<double> w(N);
  F(w, 0.5);
}

template <tb::TwoStepFn F, std::size_t NP, std::size_t NC>
void short_two_step() {
  std::vector<double> u(NP), v(NC);
  (void)F(u, v, 1.0);
}

const DeathCase DEATHS[] = {
    {"Trapezoid", short_dense<td::dense_output_trapezoid, 1>, "dense_output_trapezoid needs 2"},
    {"RadauIA3", short_dense<td::dense_output_radau_ia_3, 2>, "dense_output_radau_ia_3 needs 3"},
    {"RadauIIA7", short_dense<td::dense_output_radau_iia_7, 6>,
     "dense_output_radau_iia_7 needs 7 weights, the list holds 6"},
    {"LobattoIIIB4", short_dense<td::dense_output_lobatto_iiib_4, 0>,
     "dense_output_lobatto_iiib_4 needs 4"},
    {"Gauss6", short_dense<td::dense_output_gauss6, 5>, "dense_output_gauss6 needs 6"},
    {"TwoStep2Prev", short_two_step<td::two_step_weights_radau_iia_2, 1, 2>, "outside w_prev"},
    {"TwoStep5Cur", short_two_step<td::two_step_weights_radau_iia_5, 5, 4>, "outside w_cur"},
    {"TwoStep7Prev", short_two_step<td::two_step_weights_radau_iia_7, 6, 7>, "outside w_prev"},
};

class CollocationProgrammingErrors : public ::testing::TestWithParam<DeathCase> {};

TEST_P(CollocationProgrammingErrors, ShortOutputListsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Collocation, CollocationProgrammingErrors, ::testing::ValuesIn(DEATHS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
