// Accuracy against analytic solutions, equivalence of the iteration-matrix variants, output
// modes, step-control behaviour and the failure codes of the step.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "daskr_harness.hpp"

namespace {

using namespace daskr_test;

// y' = -y.
void decay(const double*, const double* y, const double* yp, const double*, double* delta,
           int32_t*, double*, int32_t*) {
  delta[0] = yp[0] + y[0];
}

// y1' = y2, y2' = -y1: y = (cos t, -sin t) from (1, 0).
void oscillator(const double*, const double* y, const double* yp, const double*, double* delta,
                int32_t*, double*, int32_t*) {
  delta[0] = yp[0] - y[1];
  delta[1] = yp[1] + y[0];
}

void oscillator_jac(const double*, const double*, const double*, const double*, double* pd,
                    const double* cj, const double*, const double*, double*, int32_t*) {
  // dF/dy + cj dF/dy', column-major.
  pd[0] += *cj;
  pd[1] += 1.0;
  pd[2] += -1.0;
  pd[3] += *cj;
}

TEST(DdaskrAccuracy, DecayMatchesTheExponential) {
  for (double tol : {1e-4, 1e-6, 1e-8, 1e-10}) {
    SCOPED_TRACE("rtol = " + std::to_string(tol));
    DaeRun r(1, decay, tol, tol * 1e-3);
    r.y = {1.0};
    r.yp = {-1.0};
    double worst = 0.0, worst_derivative = 0.0;
    for (int k = 1; k <= 10; ++k) {
      ASSERT_EQ(r.call(k), 3);
      EXPECT_EQ(r.t, double(k));
      worst = std::max(worst, std::fabs(r.y[0] - std::exp(-r.t)));
      worst_derivative = std::max(worst_derivative, std::fabs(r.yp[0] + std::exp(-r.t)));
    }
    // Global errors against the exact solution, y <= 1 throughout.
    EXPECT_LT(worst, 10 * tol);
    EXPECT_LT(worst_derivative, 100 * tol);
  }
}

TEST(DdaskrAccuracy, OscillatorMatchesCosAndSin) {
  for (bool user_jacobian : {false, true}) {
    SCOPED_TRACE(user_jacobian ? "jacd" : "differences");
    DaeRun r(2, oscillator, 1e-8, 1e-10);
    r.y = {1.0, 0.0};
    r.yp = {0.0, -1.0};
    if (user_jacobian) {
      r.info[4] = 1;
      r.jacd = oscillator_jac;
    }
    double worst = 0.0;
    for (int k = 1; k <= 20; ++k) {
      ASSERT_EQ(r.call(k), 3);
      worst = std::max({worst, std::fabs(r.y[0] - std::cos(r.t)),
                        std::fabs(r.y[1] + std::sin(r.t))});
    }
    // The global error grows with the number of periods; 20 time units at 1e-8.
    EXPECT_LT(worst, 2e-6);
  }
}

// 1-D heat equation on [0, 1] with n cells: interior u' = u_xx, both ends held at 0 by
// algebraic equations. Banded with ML = MU = 1.
struct Heat {
  int32_t n;
};

void heat_res(const double*, const double* u, const double* up, const double*, double* delta,
              int32_t*, double* rpar, int32_t*) {
  const int32_t n = context<Heat>(rpar).n;
  const double dx = 1.0 / (n - 1);
  const double c = 1.0 / (dx * dx);
  delta[0] = u[0];
  delta[n - 1] = u[n - 1];
  for (int32_t i = 1; i < n - 1; ++i) delta[i] = up[i] - c * (u[i - 1] - 2.0 * u[i] + u[i + 1]);
}

// The same Jacobian, written either dense or banded.
void heat_jac(const double* u, double* pd, double cj, int32_t n, bool banded) {
  (void)u;
  const double dx = 1.0 / (n - 1);
  const double c = 1.0 / (dx * dx);
  const int32_t ml = 1, mu = 1, lda = banded ? 2 * ml + mu + 1 : n;
  auto at = [&](int32_t i, int32_t j) -> double& {  // 0-based matrix row and column
    return banded ? pd[j * lda + (i - j + ml + mu)] : pd[j * lda + i];
  };
  at(0, 0) += 1.0;
  at(n - 1, n - 1) += 1.0;
  for (int32_t i = 1; i < n - 1; ++i) {
    at(i, i - 1) += -c;
    at(i, i) += 2.0 * c + cj;
    at(i, i + 1) += -c;
  }
}

void heat_jac_dense(const double*, const double* u, const double*, const double*, double* pd,
                    const double* cj, const double*, const double*, double* rpar, int32_t*) {
  heat_jac(u, pd, *cj, context<Heat>(rpar).n, false);
}
void heat_jac_band(const double*, const double* u, const double*, const double*, double* pd,
                   const double* cj, const double*, const double*, double* rpar, int32_t*) {
  heat_jac(u, pd, *cj, context<Heat>(rpar).n, true);
}

struct HeatResult {
  std::vector<std::vector<double>> y;
  int32_t steps, residuals, jacobians;
};

HeatResult run_heat(int32_t n, bool banded, bool user_jacobian) {
  Heat heat{n};
  DaeRun r(n, heat_res, 1e-6, 1e-8, 60 + 9 * n + n * n + 4 * n + 8, 40 + n);
  r.ctx = &heat;
  for (int32_t i = 0; i < n; ++i) {
    const double x = double(i) / (n - 1);
    r.y[i] = 16.0 * x * x * (1 - x) * (1 - x);
  }
  r.y[0] = r.y[n - 1] = 0.0;
  // Consistent derivatives: u' = u_xx at the interior points.
  heat_res(nullptr, r.y.data(), std::vector<double>(n, 0.0).data(), nullptr, r.yp.data(), nullptr,
           reinterpret_cast<double*>(&heat), nullptr);
  for (auto& v : r.yp) v = -v;
  r.yp[0] = r.yp[n - 1] = 0.0;
  if (banded) {
    r.info[5] = 1;
    r.iw(1) = 1;
    r.iw(2) = 1;
  }
  if (user_jacobian) {
    r.info[4] = 1;
    r.jacd = banded ? heat_jac_band : heat_jac_dense;
  }
  HeatResult out;
  for (double tout : {0.01, 0.05, 0.1, 0.5, 1.0}) {
    EXPECT_EQ(r.call(tout), 3);
    out.y.push_back(r.y);
  }
  out.steps = r.steps();
  out.residuals = r.residuals();
  out.jacobians = r.jacobians();
  return out;
}

TEST(DdaskrIterationMatrix, DenseAndBandedDifferencesGiveTheSameIntegration) {
  const HeatResult dense = run_heat(24, false, false);
  const HeatResult band = run_heat(24, true, false);
  EXPECT_EQ(dense.steps, band.steps);
  EXPECT_EQ(dense.jacobians, band.jacobians);
  // The banded differences need ML+MU+1 = 3 residuals per Jacobian instead of NEQ = 24.
  EXPECT_EQ(dense.residuals - band.residuals, dense.jacobians * (24 - 3));
  for (size_t k = 0; k < dense.y.size(); ++k) {
    for (size_t i = 0; i < dense.y[k].size(); ++i) {
      EXPECT_NEAR(dense.y[k][i], band.y[k][i], 1e-12) << "output " << k << " component " << i;
    }
  }
}

TEST(DdaskrIterationMatrix, UserJacobianAgreesWithDifferences) {
  for (bool banded : {false, true}) {
    SCOPED_TRACE(banded ? "banded" : "dense");
    const HeatResult diff = run_heat(24, banded, false);
    const HeatResult user = run_heat(24, banded, true);
    EXPECT_LT(user.residuals, diff.residuals);
    for (size_t k = 0; k < diff.y.size(); ++k) {
      for (size_t i = 0; i < diff.y[k].size(); ++i) {
        EXPECT_NEAR(diff.y[k][i], user.y[k][i], 1e-6) << "output " << k << " component " << i;
      }
    }
  }
  // And against the analytic solution: the initial profile's slowest mode decays like
  // exp(-pi^2 t); at t = 1 the solution is tiny compared with its start.
  const HeatResult user = run_heat(24, true, true);
  EXPECT_LT(std::fabs(user.y.back()[12]), 1e-3);
}

TEST(DdaskrOutput, IntermediateModeReturnsEveryStepThenTout) {
  DaeRun r(1, decay, 1e-6, 1e-9);
  r.y = {1.0};
  r.yp = {-1.0};
  r.info[2] = 1;
  double last_t = 0.0;
  int32_t ones = 0;
  for (;;) {
    const int32_t idid = r.call(2.0);
    if (idid == 3) break;
    ASSERT_EQ(idid, 1);
    ++ones;
    EXPECT_GT(r.t, last_t);
    EXPECT_EQ(r.t, r.rw(4));  // T = TN
    EXPECT_EQ(r.steps(), ones);
    last_t = r.t;
  }
  EXPECT_EQ(r.t, 2.0);
  EXPECT_NEAR(r.y[0], std::exp(-2.0), 1e-5);
  EXPECT_GT(ones, 5);
}

TEST(DdaskrOutput, TstopIsHitExactly) {
  DaeRun r(1, decay, 1e-8, 1e-10);
  r.y = {1.0};
  r.yp = {-1.0};
  r.info[3] = 1;
  r.rw(1) = 2.5;
  EXPECT_EQ(r.call(1.0), 3);
  EXPECT_EQ(r.call(2.5), 2);
  EXPECT_EQ(r.t, 2.5);
  EXPECT_LE(r.rw(4), 2.5 * (1 + 1e-13));  // never stepped past TSTOP
  EXPECT_NEAR(r.y[0], std::exp(-2.5), 1e-8);
}

TEST(DdaskrStepControl, FirstStepsDoubleTheStepAndRaiseTheOrder) {
  DaeRun r(1, decay, 1e-10, 1e-12);
  r.y = {1.0};
  r.yp = {-1.0};
  r.info[2] = 1;
  // After each step: its order (IWORK(8)), its size (RWORK(7)), the phase (IWORK(6)) and the
  // failure counts (IWORK(14), IWORK(15)).
  struct Record {
    int32_t order;
    double h;
    int32_t phase, failures;
  };
  std::vector<Record> records;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(r.call(10.0), 1);
    records.push_back({r.iw(8), r.rw(7), r.iw(6), r.iw(14) + r.iw(15)});
  }
  EXPECT_EQ(records[0].order, 1);
  int32_t doublings = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i - 1].phase != 0) break;
    if (records[i].failures != records[i - 1].failures) break;
    EXPECT_EQ(records[i].order, records[i - 1].order + 1) << "step " << i + 1;
    EXPECT_EQ(records[i].h, 2.0 * records[i - 1].h) << "step " << i + 1;
    ++doublings;
  }
  EXPECT_GE(doublings, 2);
  EXPECT_EQ(records.back().phase, 1);
}

// The oscillator with a force that jumps on at t = 3: the smooth start raises the order, and
// the steps across the jump fail the error test several times in a row.
void kicked(const double* t, const double* y, const double* yp, const double*, double* delta,
            int32_t*, double*, int32_t*) {
  delta[0] = yp[0] - y[1];
  delta[1] = yp[1] + y[0] - (*t >= 3.0 ? 100.0 : 0.0);
}

TEST(DdaskrStepControl, ThreeErrorTestFailuresInOneStepFallBackToOrderOne) {
  DaeRun r(2, kicked, 1e-8, 1e-10);
  r.y = {1.0, 0.0};
  r.yp = {0.0, -1.0};
  r.info[2] = 1;
  int32_t failures = 0;
  int32_t highest_before = 0;
  bool saw_three = false;
  while (r.call(5.0) == 1) {
    const int32_t in_step = r.iw(14) - failures;
    failures = r.iw(14);
    if (r.t < 3.0) highest_before = std::max(highest_before, r.iw(8));
    if (in_step >= 3) {
      saw_three = true;
      EXPECT_EQ(r.iw(8), 1) << "order of the step that followed " << in_step << " failures";
    }
  }
  EXPECT_EQ(r.idid, 3);
  EXPECT_GE(highest_before, 3);
  EXPECT_TRUE(saw_three);
}

TEST(DdaskrStepControl, MaxordBoundsTheOrder) {
  for (int32_t maxord : {1, 2, 3}) {
    SCOPED_TRACE(maxord);
    DaeRun r(2, oscillator, 1e-7, 1e-9);
    r.y = {1.0, 0.0};
    r.yp = {0.0, -1.0};
    r.info[2] = 1;
    r.info[8] = 1;
    r.iw(3) = maxord;
    int32_t highest = 0;
    while (r.call(5.0) == 1) highest = std::max(highest, r.iw(8));
    EXPECT_EQ(r.idid, 3);
    EXPECT_EQ(highest, maxord);
    EXPECT_NEAR(r.y[0], std::cos(5.0), 1e-3);
  }
}

TEST(DdaskrStepControl, FiveHundredStepsPerCall) {
  DaeRun r(1, decay, 1e-6, 1e-8);
  r.y = {1.0};
  r.yp = {-1.0};
  r.info[6] = 1;
  r.rw(2) = 1e-4;  // HMAX: 10^4 steps to reach t = 1
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -1);
  EXPECT_EQ(r.steps(), 500);
  EXPECT_EQ(r.info[0], -1);
  EXPECT_EQ(capture.messages().find("DASKR--  AT CURRENT T (=R1)  500 STEPS\n"), 0u);
  EXPECT_NE(capture.messages().find("DASKR--  TAKEN ON THIS CALL BEFORE REACHING TOUT\n"),
            std::string::npos);
  r.info[0] = 1;  // continue: the count starts again
  EXPECT_EQ(r.call(1.0), -1);
  EXPECT_EQ(r.steps(), 1000);
  EXPECT_EQ(r.t, r.rw(4));  // the error exit returns the solution at TN
  EXPECT_GT(r.t, 0.09);
  EXPECT_LE(r.t, 0.1 + 1e-12);
  EXPECT_NEAR(r.y[0], std::exp(-r.t), 1e-6);
}

TEST(DdaskrStepControl, TooMuchAccuracyScalesTheTolerances) {
  DaeRun r(1, decay, 1e-20, 1e-30);
  r.y = {1.0};
  r.yp = {-1.0};
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -2);
  // R = |y| / (rtol |y| + atol) * 100 * 2^-52
  const double factor = 1.0 / (1e-20 + 1e-30) * 100.0 * 2.220446049250313e-16;
  EXPECT_NEAR(r.rtol[0] / 1e-20, factor, factor * 1e-12);
  EXPECT_NEAR(r.atol[0] / 1e-30, factor, factor * 1e-12);
  EXPECT_NE(capture.messages().find("TOO MUCH ACCURACY REQUESTED"), std::string::npos);
  // Continuing with the scaled tolerances works (a second scaling may be needed when the first
  // factor lands on the limit by rounding).
  int32_t attempts = 0;
  do {
    r.info[0] = 1;
    r.call(1.0);
  } while (r.idid == -2 && ++attempts < 3);
  EXPECT_EQ(r.idid, 3);
  EXPECT_NEAR(r.y[0], std::exp(-1.0), 1e-9);
}

// Residuals that fail: -1 always, or -2 at once.
void res_minus_one(const double*, const double*, const double*, const double*, double* delta,
                   int32_t* ires, double*, int32_t*) {
  delta[0] = 0.0;
  *ires = -1;
}
void res_minus_two(const double*, const double*, const double*, const double*, double* delta,
                   int32_t* ires, double*, int32_t*) {
  delta[0] = 0.0;
  *ires = -2;
}

TEST(DdaskrStepFailure, ResidualMinusOneQuartersTheStepTenTimes) {
  DaeRun r(1, res_minus_one);
  r.y = {1.0};
  r.info[7] = 1;
  r.rw(3) = 0.5;  // H0
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -10);
  EXPECT_EQ(r.iw(15), 10);
  EXPECT_EQ(r.steps(), 0);
  EXPECT_DOUBLE_EQ(r.rw(3), 0.5 * std::pow(0.25, 10));
  EXPECT_EQ(r.t, 0.0);
  EXPECT_EQ(capture.messages(),
            daskr::auxiliary::xerrwd_text("DASKR--  AT T (=R1) AND STEPSIZE H (=R2) THE", 0, 0, 0,
                                          2, 0.0, 0.5 * std::pow(0.25, 10)) +
                "DASKR--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE\n"
                "DASKR--  BECAUSE IRES WAS EQUAL TO MINUS ONE\n");
}

TEST(DdaskrStepFailure, ResidualMinusTwoStopsAtOnce) {
  DaeRun r(1, res_minus_two);
  r.y = {1.0};
  r.info[7] = 1;
  r.rw(3) = 0.5;
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -11);
  EXPECT_EQ(r.residuals(), 1);
  EXPECT_EQ(r.rw(3), 0.5);  // no step-size reduction
  EXPECT_EQ(capture.messages(),
            daskr::auxiliary::xerrwd_text("DASKR--  AT T (=R1) AND STEPSIZE H (=R2)", 0, 0, 0, 2,
                                          0.0, 0.5) +
                "DASKR--  IRES WAS EQUAL TO MINUS TWO\n");
}

// y1' = y2 - y1, 0 = y1 - y2 + y3 * 0: the second equation never involves y3, so the
// iteration matrix is singular.
void singular(const double*, const double* y, const double* yp, const double*, double* delta,
              int32_t*, double*, int32_t*) {
  delta[0] = yp[0] + y[0];
  delta[1] = yp[1] + y[1];
  delta[2] = 0.0 * y[2];
}

TEST(DdaskrStepFailure, SingularIterationMatrix) {
  DaeRun r(3, singular);
  r.y = {1.0, 1.0, 1.0};
  r.yp = {-1.0, -1.0, 0.0};
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -8);
  EXPECT_NE(capture.messages().find("DASKR--  ITERATION MATRIX IS SINGULAR.\n"),
            std::string::npos);
}

// y1' = -y1 and the algebraic y2 = 0: with no absolute tolerance on y2 its weight becomes 0 once
// the first step has solved y2 = 0 exactly. The algebraic component is left out of the error
// test (INFO(16)), so that the inconsistent start does not fail the step.
void vanishing(const double*, const double* y, const double* yp, const double*, double* delta,
               int32_t*, double*, int32_t*) {
  delta[0] = yp[0] + y[0];
  delta[1] = y[1];
}

TEST(DdaskrStepFailure, WeightThatBecomesZero) {
  DaeRun r(2, vanishing);
  r.info[1] = 1;
  r.rtol = {1e-6, 1e-6};
  r.atol = {1e-8, 0.0};
  r.info[15] = 1;
  r.iw(41) = 1;
  r.iw(42) = -1;
  r.y = {1.0, 1.0};
  r.yp = {-1.0, 0.0};
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -3);
  EXPECT_EQ(r.steps(), 1);
  EXPECT_EQ(r.y[1], 0.0);
  EXPECT_EQ(capture.messages(),
            daskr::auxiliary::xerrwd_text("DASKR--  AT T (=R1) SOME ELEMENT OF WT", 0, 0, 0, 1,
                                          r.t, 0) +
                "DASKR--  HAS BECOME .LE. 0.0\n");
}

TEST(DdaskrStepControl, HmaxBoundsEveryStep) {
  DaeRun r(2, oscillator, 1e-6, 1e-8);
  r.y = {1.0, 0.0};
  r.yp = {0.0, -1.0};
  r.info[2] = 1;
  r.info[6] = 1;
  r.rw(2) = 0.05;
  int32_t steps = 0;
  while (r.call(3.0) == 1) {
    ++steps;
    EXPECT_LE(std::fabs(r.rw(7)), 0.05);
  }
  EXPECT_EQ(r.idid, 3);
  EXPECT_GE(steps, 60);  // 3 / 0.05
}

TEST(DdaskrNonNegativity, KeepsADecayingSolutionAboveZero) {
  // y' = -50 y with a loose tolerance overshoots below 0 without the constraint.
  auto fast = [](const double*, const double* y, const double* yp, const double*, double* d,
                 int32_t*, double*, int32_t*) { d[0] = yp[0] + 50.0 * y[0]; };
  for (int32_t info10 : {0, 2}) {
    SCOPED_TRACE(info10);
    DaeRun r(1, fast, 1e-2, 1e-6);
    r.y = {1.0};
    r.yp = {-50.0};
    r.info[9] = info10;
    r.info[2] = 1;
    double lowest = 1.0;
    while (r.call(3.0) == 1) lowest = std::min(lowest, r.y[0]);
    EXPECT_EQ(r.idid, 3);
    if (info10 == 2) {
      EXPECT_GE(lowest, -1e-5);
    }
  }
}

TEST(DaskrVectorRoutines, WeightsNormsAndConstraints) {
  const double y[] = {1.0, -2.0, 0.0};
  const double rtol[] = {0.1, 0.2, 0.3}, atol[] = {1.0, 2.0, 3.0};
  double wt[3];
  ddawts(3, 0, rtol, atol, y, wt);
  EXPECT_EQ(wt[0], 0.1 * 1.0 + 1.0);
  EXPECT_EQ(wt[1], 0.1 * 2.0 + 1.0);
  EXPECT_EQ(wt[2], 1.0);
  ddawts(3, 1, rtol, atol, y, wt);
  EXPECT_EQ(wt[1], 0.2 * 2.0 + 2.0);
  int32_t ier = -1;
  dinvwt(3, wt, &ier);
  EXPECT_EQ(ier, 0);
  EXPECT_EQ(wt[2], 1.0 / 3.0);
  double bad[] = {1.0, 0.0, -1.0};
  dinvwt(3, bad, &ier);
  EXPECT_EQ(ier, 2);
  EXPECT_EQ(bad[0], 1.0);  // unchanged

  const double v[] = {3.0, 4.0}, rwt[] = {1.0, 1.0};
  EXPECT_DOUBLE_EQ(ddwnrm(2, v, rwt), std::sqrt(12.5));
  const double zero[] = {0.0, 0.0};
  EXPECT_EQ(ddwnrm(2, zero, rwt), 0.0);
  EXPECT_EQ(ddwnrm(0, v, rwt), 0.0);

  struct Row {
    int32_t code;
    double value;
    bool ok;
  } rows[] = {{2, 0.0, false},  {2, 1.0, true},  {1, 0.0, true},  {1, -1e-300, false},
              {-1, 0.0, true},  {-1, 1.0, false}, {-2, 0.0, false}, {-2, -1.0, true},
              {0, -5.0, true},  {7, 5.0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + std::to_string(row.value));
    int32_t iret = -1;
    const double yy[] = {1.0, row.value};
    const int32_t codes[] = {0, row.code};
    dcnst0(2, yy, codes, &iret);
    EXPECT_EQ(iret, row.ok ? 0 : 2);
  }
}

TEST(DaskrVectorRoutines, InterpolationIsExactForThePolynomialInTheHistory) {
  // With psi = (1, 2) and kold = 2 the interpolant is the quadratic through the divided
  // differences: at xout = x it returns PHI(.,1) and a derivative from PHI(.,2) and PHI(.,3).
  const double phi[] = {1.0, 0.5, 0.25};
  const double psi[] = {1.0, 2.0, 3.0};  // kold+1 entries are read
  double yout, ypout;
  ddatrp(&yout, &ypout, 1, 2, phi, psi, 3.0, 3.0);
  EXPECT_EQ(yout, 1.0);
  // d = 1/psi(1) for j = 2, then d = d*gamma + c/psi(2) with c = 0: gamma = psi(1)/psi(2).
  EXPECT_DOUBLE_EQ(ypout, 0.5 + 0.25 * (1.0 * 0.5));
  ddatrp(&yout, &ypout, 1, 2, phi, psi, 3.0, 2.0);  // one step back
  // j=2: d = 0*(-1) + 1/1 = 1, c = -1, gamma = (-1+1)/2 = 0; j=3: d = 1*0 + (-1)/2 = -0.5, c = 0.
  EXPECT_DOUBLE_EQ(yout, 1.0 - 0.5);
  EXPECT_DOUBLE_EQ(ypout, 0.5 - 0.5 * 0.25);
}

}  // namespace
