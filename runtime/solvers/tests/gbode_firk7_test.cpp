// firk7, the five-stage fully implicit method of order 7: its record and estimator choice, the
// written coefficients, the eigenvalues of A (characteristic polynomial in __float128), the
// stability function, the transformation to the blocks gamma I + L and [[alpha, -beta],
// [beta, alpha]], the dense output's written last weight, and the two-step weights. The order
// conditions, the observed order and the continuous order conditions run in the catalogue-wide
// tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "../src/gbode/sirk_coefficients.hpp"
#include "gbode_allocation_counter.hpp"
#include "gbode_implicit_checks.hpp"
#include "gbode_stepper.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"

namespace {

namespace tb = quarbel_solvers::gbode::tableau;
namespace td = quarbel_solvers::gbode::tableau_data;
namespace ts = quarbel_solvers::gbode::tableau_data::sirk::firk7_two_step;
using tb::ErrMethod;
using tb::ErrSlot;
using tb::MethodKind;
using tb::Tableau;
using td::GbMethod;
using quad = __float128;

constexpr long double eps = 0x1p-53L;
constexpr std::size_t s = 5;
constexpr double gamma_w = 4.951882873702315;
constexpr double alpha_w = 3.348051846418092;
constexpr double beta_w = 4.581870356476079;

const std::vector<double> written_a{
    0.09917465323724796,  -0.027474670514963887, 9.930326040850126e-05, 0.025294943275927018,
    -0.01772528722976345, 0.20938148283086155,   0.1863908504856107,    -0.04558652798968105,
    0.020134057500584477, -0.004179036284210161, 0.20128828248819652,   0.3323576991534776,
    0.23944418105100124,  -0.13475891249246066,  0.06269495375929934,   0.18638019502469086,
    0.3912476802155227,   0.1765602464156195,    0.25819916213567756,   -0.10336770076749076,
    0.19744194565373188,  0.345944859845872,     0.28936299984678876,   0.13669463909805182,
    11.0 / 360};

quad qabs(quad x) {
  return x < 0 ? -x : x;
}

Tableau firk7() {
  return td::tab_firk7_6ts_5l4sa(false);
}

TEST(Firk7, InitGivesTheWrittenRecord) {
  constexpr std::size_t n = 3;
  const tb::Selection sel = tb::init(GbMethod::firk7, ErrMethod::default_, n);
  const Tableau& t = sel.tableau;
  EXPECT_EQ(t.kind, MethodKind::FullyImplicit);
  EXPECT_EQ(sel.nls_size, n * s);
  EXPECT_EQ(t.stages, s);
  EXPECT_EQ(t.order, 7);
  EXPECT_EQ(t.order_embedded, 4);
  EXPECT_EQ(t.err_scale, 1.0);
  EXPECT_TRUE(t.has_dense_output);
  EXPECT_TRUE(t.stiffly_accurate);
  EXPECT_FALSE(t.explicit_first_stage);
  EXPECT_EQ(t.c, (std::vector<double>{0.07936894202885614, 0.36614082654316554,
                                      0.7010262039595141, 0.9090195830240199, 1.0}));
  EXPECT_EQ(t.a, written_a);
  EXPECT_EQ(t.b, std::vector<double>(written_a.end() - s, written_a.end()));
  EXPECT_EQ(*t.bt, (std::vector<double>{0.1869484412007335, 0.389182364842045,
                                        0.17899093294069457, 0.3043407464021669,
                                        -0.059462485385639995}));
  EXPECT_EQ(t.err_embedded, (ErrSlot{4, ErrMethod::embedded}));
  EXPECT_EQ(t.err_two_step, (ErrSlot{6, ErrMethod::two_step}));
  EXPECT_EQ(t.two_step_weights, td::two_step_weights_firk7_6_ts_5_l4_sa);
  EXPECT_EQ(t.dense_output, td::dense_output_firk7_6_ts_5_l4_sa);
  EXPECT_FALSE(t.err_defect.has_value());
  EXPECT_FALSE(t.err_filter.has_value());
  EXPECT_FALSE(t.defect_weights.has_value());
  EXPECT_FALSE(t.svp.has_value());
  EXPECT_EQ(t.ctrl_order, 0);
  EXPECT_TRUE(td::builder_of(GbMethod::firk7)(true).richardson);
}

TEST(Firk7, DefaultIsTwoStepWithTheFilterOrTheEmbeddedFallback) {
  struct Case {
    bool internal;
    ErrSlot fallback;
  };
  for (const Case& c : {Case{true, {4, ErrMethod::contractive_filter}},
                        Case{false, {4, ErrMethod::embedded}}}) {
    Tableau t = tb::init(GbMethod::firk7, ErrMethod::default_, 2).tableau;
    const auto r = tb::finalize_error(t, c.internal);
    ASSERT_TRUE(r.has_value()) << c.internal;
    ASSERT_TRUE(r->has_value()) << c.internal;
    EXPECT_EQ(**r, c.fallback) << c.internal;
    EXPECT_EQ(t.err, (ErrSlot{6, ErrMethod::two_step})) << c.internal;
    EXPECT_EQ(t.ctrl_order, 6);
  }
}

// det(zI - A) in __float128 by Faddeev-LeVerrier against (z - 1/gamma)^3 (z^2 - 2 Re(mu) z +
// |mu|^2), mu = 1 / (alpha + i beta), coefficient by coefficient within 8 eps of each
// coefficient's rounding sensitivity (m times the principal permanents of order m of |A|) and
// of the written eigenvalues' rounding.
TEST(Firk7, CharacteristicPolynomialHasTheTripleEigenvalueAndThePair) {
  const Tableau t = firk7();
  std::vector<quad> coef, sens;
  gbode_test::characteristic(t.a, s, coef, sens);
  const quad lambda = 1 / static_cast<quad>(gamma_w);
  const quad mod2 = static_cast<quad>(alpha_w) * alpha_w + static_cast<quad>(beta_w) * beta_w;
  std::vector<quad> want{1};  // lowest power first, built as a product
  const auto times = [&want](std::vector<quad> f) {
    std::vector<quad> out(want.size() + f.size() - 1, 0);
    for (std::size_t i = 0; i < want.size(); ++i) {
      for (std::size_t j = 0; j < f.size(); ++j) out[i + j] += want[i] * f[j];
    }
    want = out;
  };
  for (int k = 0; k < 3; ++k) times({-lambda, 1});
  times({1 / mod2, -2 * static_cast<quad>(alpha_w) / mod2, 1});
  for (std::size_t k = 0; k <= s; ++k) {
    const quad err = qabs(coef[k] - want[k]);
    const quad bound = 8 * static_cast<quad>(eps) * (sens[k] + 6 * qabs(want[k]));
    std::printf("firk7: z^%zu %.17Le want %.17Le (%.3Lf x bound)\n", k,
                static_cast<long double>(coef[k]), static_cast<long double>(want[k]),
                static_cast<long double>(err / bound));
    EXPECT_LE(static_cast<long double>(err), static_cast<long double>(bound)) << "z^" << k;
  }
}

// R(z) = 1 + z b^T (I - zA)^-1 1 vanishes at infinity (b is A's last row) and stays within the
// unit disc on the imaginary axis.
TEST(Firk7, StabilityFunctionVanishesAtInfinityAndIsBoundedOnTheImaginaryAxis) {
  const Tableau t = firk7();
  using cplx = std::complex<long double>;
  const auto r_of = [&t](cplx z) { return gbode_test::stability_function(t, z); };
  EXPECT_LT(std::abs(r_of(cplx(-1e12L, 0))), 1e-9L);
  long double worst = 0.0L, at = 0.0L;
  for (int k = 0; k <= 20000; ++k) {
    const long double y = k < 16000 ? 0.0025L * k : std::pow(10.0L, 1.6L + 0.001L * (k - 16000));
    const long double r = std::abs(r_of(cplx(0, y)));
    if (r > worst) {
      worst = r;
      at = y;
    }
  }
  std::printf("firk7: max |R(iy)| = %.15Lf at y = %.4Lf\n", worst, at);
  EXPECT_LE(worst, 1.0L + 1e-14L);
}

TEST(Firk7, TransformationHasTheTripleBlockAndThePair) {
  const Tableau t = firk7();
  ASSERT_TRUE(t.t_transform.has_value());
  const tb::TTransform& tt = *t.t_transform;
  EXPECT_EQ(tt.n_real, 3u);
  EXPECT_EQ(tt.n_complex, 1u);
  EXPECT_EQ(tt.n_gamma, 1u);
  EXPECT_EQ(tt.n_pairs, 1u);
  EXPECT_EQ(tt.gamma, std::vector<double>{gamma_w});
  EXPECT_EQ(tt.alpha, std::vector<double>{alpha_w});
  EXPECT_EQ(tt.beta, std::vector<double>{beta_w});
  EXPECT_EQ(tt.explicit_first_stage, 0);
  EXPECT_EQ(tt.zero_last_column, 0);
  EXPECT_EQ(tt.real_block_map, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(tt.complex_block_map, (std::vector<std::size_t>{0}));
  EXPECT_EQ(tt.lower_rows, (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
  EXPECT_FALSE(tt.first_col_t.has_value());
  EXPECT_FALSE(tt.first_col.has_value());
  ASSERT_EQ(tt.lower.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    if (k < 3) {
      EXPECT_NE(tt.lower[k], 0.0) << k;  // (1,0), (2,0), (2,1)
    } else {
      EXPECT_EQ(tt.lower[k], 0.0) << k;
    }
  }
  const auto mul = [](const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<long double> out(s * s, 0.0L);
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t k = 0; k < s; ++k) {
        for (std::size_t j = 0; j < s; ++j) {
          out[i * s + j] += static_cast<long double>(x[i * s + k]) * y[k * s + j];
        }
      }
    }
    return out;
  };
  const auto norm1 = [](const auto& x) {
    long double best = 0.0L;
    for (std::size_t j = 0; j < s; ++j) {
      long double sum = 0.0L;
      for (std::size_t i = 0; i < s; ++i) sum += std::fabs(static_cast<long double>(x[i * s + j]));
      best = std::max(best, sum);
    }
    return best;
  };
  const auto off_identity = [](const std::vector<long double>& x) {
    long double worst = 0.0L;
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t j = 0; j < s; ++j) {
        worst = std::max(worst, std::fabs(x[i * s + j] - (i == j ? 1.0L : 0.0L)));
      }
    }
    return worst;
  };
  const long double n_ainv = norm1(tt.a_inv);
  const long double cond_t = norm1(tt.t) * norm1(tt.t_inv);
  EXPECT_LT(off_identity(mul(tt.a_inv, t.a)), 64 * eps * n_ainv * norm1(t.a));
  EXPECT_LT(off_identity(mul(tt.t, tt.t_inv)), 64 * eps * cond_t);
  // T^-1 A^-1 T against the blocks.
  std::vector<long double> want(s * s, 0.0L);
  for (std::size_t i = 0; i < 3; ++i) want[i * s + i] = gamma_w;
  want[1 * s + 0] = tt.lower[0];
  want[2 * s + 0] = tt.lower[1];
  want[2 * s + 1] = tt.lower[2];
  want[3 * s + 3] = want[4 * s + 4] = alpha_w;
  want[3 * s + 4] = -beta_w;
  want[4 * s + 3] = beta_w;
  const auto at = mul(tt.a_inv, tt.t);
  long double worst = 0.0L;
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = 0; j < s; ++j) {
      long double sum = 0.0L;
      for (std::size_t k = 0; k < s; ++k) sum += tt.t_inv[i * s + k] * at[k * s + j];
      worst = std::max(worst, std::fabs(sum - want[i * s + j]));
    }
  }
  std::printf("firk7: block relation off by %.2Le, cond(T) = %.1Lf, |A^-1| = %.2Lf\n", worst,
              cond_t, n_ainv);
  EXPECT_LT(worst, 64 * eps * cond_t * n_ainv);
}

// The dense output is the unique one of degree 4 and order 5; its last weight is written out.
TEST(Firk7, DenseOutputLastWeightIsTheWrittenPolynomial) {
  std::vector<double> w(s);
  for (const double theta : {0.0, 0.25, 0.5, 0.8, 1.0}) {
    td::dense_output_firk7_6_ts_5_l4_sa(w, theta);
    const long double th = theta;
    const long double want =
        7.0L / 6 + th * (-125.0L / 12 + th * (523.0L / 18 + th * (-259.0L / 8 + th * 63.0L / 5)));
    EXPECT_NEAR(w[4], static_cast<double>(want), 64 * eps) << theta;
  }
}

// ---------------------------------------------------------------------------------------------
// Two-step weights: with the previous step [-1, 0] and the current [0, x],
//   sum_i u_i p(c_i - 1) + x sum_i v_i p(x c_i) = integral_0^x p for deg p < 6,
//   sum_i u_i (A^-1 1)_i = 0.

// 200 ratios in (0, 20], denser towards 0.
std::vector<double> ratios() {
  std::vector<double> r;
  for (int k = 1; k <= 200; ++k) r.push_back(20.0 * (k / 200.0) * (k / 200.0));
  return r;
}

std::vector<quad> a_inv_ones(const Tableau& t) {
  std::vector<quad> m(t.a.begin(), t.a.end()), rhs(s, 1);
  gbode_test::solve_dense(m, rhs, s);
  return rhs;
}

// The sum for p = tau^j, its largest term, and E = the residual at degree 6.
quad moment(const Tableau& t, const std::vector<double>& u, const std::vector<double>& v, quad x,
            std::size_t j, quad& big) {
  quad sum = 0;
  big = 0;
  for (std::size_t i = 0; i < s; ++i) {
    quad pp = 1, pc = 1;
    for (std::size_t k = 0; k < j; ++k) {
      pp *= static_cast<quad>(t.c[i]) - 1;
      pc *= x * t.c[i];
    }
    const quad a = static_cast<quad>(u[i]) * pp, b = x * v[i] * pc;
    sum += a + b;
    big = std::max({big, qabs(a), qabs(b)});
  }
  quad xp = 1;
  for (std::size_t k = 0; k <= j; ++k) xp *= x;
  big = std::max(big, xp / (j + 1));
  return sum - xp / (j + 1);
}

TEST(Firk7TwoStep, WeightsMeetTheirConditions) {
  const Tableau t = firk7();
  const std::vector<quad> ai1 = a_inv_ones(t);
  double worst = 0.0;
  for (const double x : ratios()) {
    std::vector<double> u(s), v(s);
    (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, x);
    for (std::size_t j = 0; j < 6; ++j) {
      quad big = 0;
      const quad r = moment(t, u, v, x, j, big);
      worst = std::max(worst, static_cast<double>(qabs(r) / big));
    }
    quad sum = 0, big = 0;
    for (std::size_t i = 0; i < s; ++i) {
      sum += static_cast<quad>(u[i]) * ai1[i];
      big = std::max(big, qabs(static_cast<quad>(u[i]) * ai1[i]));
    }
    worst = std::max(worst, static_cast<double>(qabs(sum) / big));
  }
  std::printf("firk7: two-step conditions to %.2e\n", worst);
  EXPECT_LT(worst, 1e-12);
}

TEST(Firk7TwoStep, TablesHaveTheirShapeAndTheWrittenEnds) {
  ASSERT_EQ(ts::den.size(), 16u);
  EXPECT_EQ(ts::den.front(), 1.873768812986031);
  EXPECT_EQ(ts::den.back(), 1.0);
  for (const double d : ts::den) EXPECT_GT(d, 0.0);  // D > 0 on [0, inf)
  ASSERT_EQ(ts::p.size(), 16u);
  EXPECT_EQ(ts::p.back(), 0.003046531928690826);
  EXPECT_EQ(ts::p.front(), 0.005708496515747053);
  ASSERT_EQ(ts::q.size(), 19u);
  EXPECT_EQ(ts::q.back(), -0.000630861595731273);
  EXPECT_EQ(ts::q.front(), -0.00038496484581895807);
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(ts::num[i].size(), i < 5 ? 19u : 16u) << i;
    if (i < 5) {
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(ts::num[i][k], 0.0) << i << " x^" << k;
    }
  }
}

TEST(Firk7TwoStep, PreviousWeightsStartAtTheFourthPowerAndZeroGivesZero) {
  std::vector<double> u(s, 1.0), v(s);
  EXPECT_EQ(td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 0.0), 0.0);
  for (const double x : u) EXPECT_EQ(x, 0.0);
  double small = 0.0, smaller = 0.0;
  (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 1e-3);
  for (const double x : u) small = std::max(small, std::fabs(x) / 1e-12);
  (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 1e-4);
  for (const double x : u) smaller = std::max(smaller, std::fabs(x) / 1e-16);
  EXPECT_GT(small, 1e-3);
  EXPECT_NEAR(smaller / small, 1.0, 0.01);  // w_prev / x^4 tends to a non-zero limit
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, inf), 10.0);
  EXPECT_EQ(td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, std::nan("")), 10.0);
  EXPECT_EQ(td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 1e300), 10.0);
}

// K(x) |E(x)| / x^7 is one constant: C kappa, kappa P's leading coefficient.
TEST(Firk7TwoStep, FactorMakesTheErrorIndependentOfTheRatio) {
  const Tableau t = firk7();
  const double want = 0.11961654039880293 * 0.003046531928690826;
  double worst = 0.0;
  for (const double x : ratios()) {
    std::vector<double> u(s), v(s);
    const double k = td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, x);
    // E from the stored coefficients in __float128, the double weights being too coarse for
    // the cancellation at large ratios.
    quad d = 0;
    for (std::size_t m = ts::den.size(); m-- > 0;) d = d * x + ts::den[m];
    std::vector<quad> uq(s), vq(s);
    for (std::size_t i = 0; i < s; ++i) {
      quad a = 0, b = 0;
      for (std::size_t m = ts::num[i].size(); m-- > 0;) a = a * x + ts::num[i][m];
      for (std::size_t m = ts::num[s + i].size(); m-- > 0;) b = b * x + ts::num[s + i][m];
      uq[i] = a / d;
      vq[i] = b / d;
    }
    quad e = 0;
    for (std::size_t i = 0; i < s; ++i) {
      quad pp = 1, pc = 1;
      for (int m = 0; m < 6; ++m) {
        pp *= static_cast<quad>(t.c[i]) - 1;
        pc *= static_cast<quad>(x) * t.c[i];
      }
      e += uq[i] * pp + static_cast<quad>(x) * vq[i] * pc;
    }
    quad x7 = 1;
    for (int m = 0; m < 7; ++m) x7 *= x;
    e -= x7 / 7;
    EXPECT_GT(static_cast<double>(qabs(e) / x7), 1e-9) << "x = " << x;
    worst = std::max(worst, std::fabs(static_cast<double>(k * qabs(e) / x7) / want - 1.0));
  }
  std::printf("firk7: K |E| / x^7 constant to %.2e\n", worst);
  EXPECT_LT(worst, 1e-9);
}

// Steps of the nonlinear problem from its exact solution: after each step after the first,
// y_{n+1} - z, z = y_n + h_prev sum_i u_i K_prev,i + h sum_i v_i K_i the two-step result, falls
// like h^6 or faster, for a constant ratio and for ratios alternating between 1/2 and 2. The
// formula is exact to degree 5 (error h^7 with exact derivatives), but the stage values of stage
// order 4 carry errors of order h^5, which the weights pass on at h^6 (the alternating run's
// h^6 term is small: its finest halvings fall by 2^7.4).
TEST(Firk7TwoStep, EstimateFallsLikeHToTheSixth) {
  const Tableau t = firk7();
  const gbode_test::Problem& p = gbode_test::limit_cycle();
  struct Run {
    const char* name;
    std::vector<double> sizes;  // step sizes relative to h
  };
  for (const Run& run : {Run{"constant", {1, 1, 1, 1}}, Run{"alternating", {1, 0.5, 1, 0.5, 1}}}) {
    double prev = 0.0, order = 0.0;
    int found = 0;
    double h = 1.6;
    for (int k = 0; k < 6; ++k, h /= 2) {
      double est = 0.0, tn = 0.0, hp = 0.0;
      gbode_test::Vec y = p.exact(0.0);
      std::vector<gbode_test::Vec> kp, kc;
      for (std::size_t n = 0; n < run.sizes.size(); ++n) {
        const double hn = h * run.sizes[n];
        const gbode_test::Vec y1 = gbode_test::step(t, t.b, p, tn, y, hn, kc);
        if (n > 0) {
          std::vector<double> u(s), v(s);
          (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, hn / hp);
          for (int d = 0; d < 2; ++d) {
            double z = y[d];
            for (std::size_t i = 0; i < s; ++i) z += hp * u[i] * kp[i][d] + hn * v[i] * kc[i][d];
            est = std::max(est, std::fabs(y1[d] - z));
          }
        }
        tn += hn;
        hp = hn;
        kp = kc;
        y = y1;
      }
      if (k > 0 && est > 1e-12 && prev > 1e-12) {
        order = std::log2(prev / est);
        ++found;
      }
      std::printf("  firk7 %s h=%-8.4g estimate %.3e\n", run.name, h, est);
      prev = est;
    }
    ASSERT_GE(found, 2) << run.name;
    EXPECT_GE(order, 5.5) << run.name;
    EXPECT_LE(order, 7.5) << run.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocations and short lists.

TEST(Firk7Functions, AllocateNothing) {
  std::vector<double> w(s), u(s), v(s);
  const long before = gbode_test::ALLOCATIONS.load();
  td::dense_output_firk7_6_ts_5_l4_sa(w, 0.3);
  (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 1.7);
  EXPECT_EQ(gbode_test::ALLOCATIONS.load(), before);
}

void short_dense() {
  std::vector<double> w(4);
  td::dense_output_firk7_6_ts_5_l4_sa(w, 0.5);
}

void short_two_step(std::size_t n_prev, std::size_t n_cur) {
  std::vector<double> u(n_prev), v(n_cur);
  (void)td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, 0.5);
}

TEST(Firk7Functions, ShortOutputListsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(short_dense(), "dense_output_firk7_6_ts_5_l4_sa needs 5");
  EXPECT_DEATH(short_two_step(4, s), "outside w_prev");
  EXPECT_DEATH(short_two_step(s, 3), "outside w_cur");
}

}  // namespace
