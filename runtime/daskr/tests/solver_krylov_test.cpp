// The Krylov method (INFO(12) = 1): dslvk on linear systems with a known solution, the
// integration of the 2-D heat equation against the direct banded method and IDAS with SPGMR,
// the INFO(13) parameters, failing preconditioner callbacks and the performance warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "daskr_harness.hpp"
#include "dae_reference/problems.hpp"
#include "dae_reference/runners.hpp"

namespace {

using namespace daskr_test;

// F(y, y') = A y + y' - c with a fixed non-symmetric A: the iteration matrix is A + cj I.
constexpr int32_t lin_n = 6;
double lin_a(int32_t i, int32_t j) {
  if (i == j) return 4.0 + i;
  return std::sin(1.0 + 3.0 * i + 7.0 * j);
}
void linear_res(const double*, const double* y, const double* yp, const double*, double* d,
                int32_t*, double*, int32_t*) {
  for (int32_t i = 0; i < lin_n; ++i) {
    double s = yp[i] - 1.0;
    for (int32_t j = 0; j < lin_n; ++j) s += lin_a(i, j) * y[j];
    d[i] = s;
  }
}
// Preconditioner: the diagonal of A + cj I.
void diag_psol(const int32_t* neq, const double*, const double*, const double*, const double*,
               double*, const double* cj, const double*, double*, int32_t*, double* b,
               const double*, int32_t* ier, double*, int32_t*) {
  for (int32_t i = 0; i < *neq; ++i) b[i] = b[i] / (lin_a(i, i) + *cj);
  *ier = 0;
}
int32_t psol_status = 0;
void status_psol(const int32_t*, const double*, const double*, const double*, const double*,
                 double*, const double*, const double*, double*, int32_t*, double*,
                 const double*, int32_t* ier, double*, int32_t*) {
  *ier = psol_status;
}

// Everything dslvk needs for one linear system of size lin_n.
struct KrylovFixture {
  int32_t maxl, kmp, nrmax;
  std::vector<int32_t> iwork = std::vector<int32_t>(60, 0);
  std::vector<double> wm, y = std::vector<double>(lin_n), yp = std::vector<double>(lin_n),
                          savr = std::vector<double>(lin_n), ewt = std::vector<double>(lin_n, 1.0);
  double cj = 2.0;
  KrylovFixture(int32_t maxl_, int32_t kmp_, int32_t nrmax_) : maxl(maxl_), kmp(kmp_), nrmax(nrmax_) {
    const int32_t n = lin_n;
    const int32_t lenpd = (maxl + 3 + std::min(1, maxl - kmp)) * n + (maxl + 3) * maxl + 1;
    wm.assign(lenpd + 1, 0.0);
    iwork[24 - 1] = maxl;
    iwork[25 - 1] = kmp;
    iwork[26 - 1] = nrmax;
    iwork[22 - 1] = lenpd;
    iwork[29 - 1] = lenpd + 1;
    iwork[30 - 1] = 41;
    for (int32_t i = 0; i < n; ++i) {
      y[i] = 0.1 * i;
      yp[i] = 0.2 - 0.05 * i;
    }
    int32_t ires = 0;
    linear_res(nullptr, y.data(), yp.data(), &cj, savr.data(), &ires, nullptr, nullptr);
  }
  // b = (A + cj I) x.
  std::vector<double> apply(const std::vector<double>& x) const {
    std::vector<double> b(lin_n);
    for (int32_t i = 0; i < lin_n; ++i) {
      double s = cj * x[i];
      for (int32_t j = 0; j < lin_n; ++j) s += lin_a(i, j) * x[j];
      b[i] = s;
    }
    return b;
  }
  int32_t solve(std::vector<double>& x, PsolFn psol, double eplin, int32_t* ires, double* rhok) {
    int32_t iersl = 0;
    const double sqrn = std::sqrt(double(lin_n));
    dslvk(lin_n, y.data(), 0.0, yp.data(), savr.data(), x.data(), ewt.data(), wm.data(),
          iwork.data(), linear_res, ires, psol, &iersl, cj, eplin, sqrn, 1.0 / sqrn, rhok, nullptr,
          nullptr);
    return iersl;
  }
};

struct SolveCase {
  const char* name;
  int32_t maxl, kmp, nrmax;
  bool preconditioned;
};
void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }
class DslvkSolves : public testing::TestWithParam<SolveCase> {};

// GMRES with complete or incomplete orthogonalisation and with restarts finds the solution of
// (A + cj I) x = b; each matrix-vector product is one residual evaluation and one psol call,
// each cycle's start one more psol call on the first pass only.
TEST_P(DslvkSolves, FindsTheKnownSolution) {
  const SolveCase& c = GetParam();
  KrylovFixture f(c.maxl, c.kmp, c.nrmax);
  const std::vector<double> x_true = {1.0, -2.0, 0.5, 3.0, -1.5, 0.25};
  std::vector<double> x = f.apply(x_true);
  int32_t ires = 0;
  double rhok = -1.0;
  const int32_t iersl = f.solve(x, c.preconditioned ? diag_psol : dummy_psol, 1e-11, &ires, &rhok);
  EXPECT_EQ(iersl, 0);
  EXPECT_EQ(ires, 0);
  EXPECT_LE(rhok, 1e-11);
  for (int32_t i = 0; i < lin_n; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-9) << i;
  const int32_t nli = f.iwork[20 - 1];
  EXPECT_GE(nli, 1);
  EXPECT_LE(nli, c.maxl * (c.nrmax + 1));
  EXPECT_EQ(f.iwork[12 - 1], nli);      // residual evaluations
  EXPECT_EQ(f.iwork[21 - 1], nli + 1);  // psol calls
  EXPECT_EQ(f.iwork[16 - 1], 0);        // no linear failure
  // The weights are scaled back.
  for (double w : f.ewt) EXPECT_NEAR(w, 1.0, 1e-15);
}

const SolveCase solve_cases[] = {
    {"complete", lin_n, lin_n, 0, false},
    {"complete_preconditioned", lin_n, lin_n, 0, true},
    {"incomplete_kmp2", lin_n, 2, 20, false},
    {"restarted_maxl2", 2, 2, 40, false},
    {"restarted_incomplete_maxl3_kmp1", 3, 1, 40, true},
};
INSTANTIATE_TEST_SUITE_P(Variants, DslvkSolves, testing::ValuesIn(solve_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A right-hand side whose preconditioned norm is already at most EPLIN gives x = 0 without any
// matrix-vector product (no residual evaluation, the one psol call on b).
TEST(DslvkShortcut, SmallRightHandSideGivesZeroWithoutProducts) {
  KrylovFixture f(lin_n, lin_n, 0);
  std::vector<double> x(lin_n, 1e-9);
  int32_t ires = 0;
  double rhok = -1.0;
  EXPECT_EQ(f.solve(x, dummy_psol, 1e-6, &ires, &rhok), 0);
  EXPECT_EQ(x, std::vector<double>(lin_n, 0.0));
  EXPECT_EQ(f.iwork[12 - 1], 0);
  EXPECT_EQ(f.iwork[20 - 1], 0);
  EXPECT_EQ(f.iwork[21 - 1], 1);
  EXPECT_NEAR(rhok, 1e-9, 1e-20);  // |b| scaled by 1/sqrt(N), N times: the RMS norm
}

struct FailCase {
  const char* name;
  int32_t psol_status, maxl, nrmax;
  int32_t iersl;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class DslvkFails : public testing::TestWithParam<FailCase> {};

// A negative psol status is unrecoverable, a positive one and a solve that does not converge
// are recoverable; each counts one linear failure.
TEST_P(DslvkFails, ReportsTheFailureClass) {
  const FailCase& c = GetParam();
  KrylovFixture f(c.maxl, c.maxl, c.nrmax);
  std::vector<double> x = f.apply({1, 2, 3, 4, 5, 6});
  psol_status = c.psol_status;
  int32_t ires = 0;
  double rhok = 0.0;
  EXPECT_EQ(f.solve(x, status_psol, 1e-14, &ires, &rhok), c.iersl);
  psol_status = 0;
  EXPECT_EQ(f.iwork[16 - 1], 1);
}

const FailCase fail_cases[] = {
    {"psol_negative", -1, 3, 2, -1},
    {"psol_positive", 1, 3, 2, 1},
    {"not_converged_maxl1", 0, 1, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Classes, DslvkFails, testing::ValuesIn(fail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Integration of the 2-D heat equation.

struct HeatCase {
  const char* name;
  dae_reference::KrylovOptions options;
};
void PrintTo(const HeatCase& c, std::ostream* os) { *os << c.name; }
class DdaskrKrylovHeat : public testing::TestWithParam<HeatCase> {};

// The Krylov method agrees with the direct banded method and with IDAS (SPGMR with the same
// preconditioner, or none) within the tolerance; the linear iterations per nonlinear iteration
// stay within MAXL*(NRMAX+1).
TEST_P(DdaskrKrylovHeat, AgreesWithTheDirectMethodAndIdas) {
  const HeatCase& c = GetParam();
  const dae_reference::Heat2D p{10};
  const int32_t n = p.size();
  const dae_reference::Tolerances tol{1e-6, std::vector<double>(n, 1e-8)};
  const std::vector<double> touts = {0.01, 0.05, 0.1};
  const auto krylov = dae_reference::run_daskr_krylov(p, tol, touts, c.options);
  const auto direct = dae_reference::run_daskr(p, tol, touts);
  const auto ida = dae_reference::run_ida_spgmr(p, tol, touts, c.options.preconditioned);
  ASSERT_EQ(krylov.last_code, 3);
  ASSERT_EQ(direct.last_code, 3);
  ASSERT_GE(ida.last_code, 0);
  ASSERT_EQ(krylov.y.size(), touts.size());
  for (size_t k = 0; k < touts.size(); ++k) {
    double umax = 0.0;
    for (double v : direct.y[k]) umax = std::max(umax, std::fabs(v));
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_NEAR(krylov.y[k][i], direct.y[k][i], 1e-4 * umax) << "t " << touts[k] << " i " << i;
      ASSERT_NEAR(krylov.y[k][i], ida.y[k][i], 1e-4 * umax) << "t " << touts[k] << " i " << i;
    }
  }
  const int32_t maxl = c.options.maxl > 0 ? c.options.maxl : 5;
  const int32_t nrmax = c.options.maxl > 0 ? c.options.nrmax : 5;
  EXPECT_GT(krylov.linear_iterations, 0);
  EXPECT_LE(krylov.linear_iterations,
            long(maxl) * (nrmax + 1) * (krylov.steps + krylov.convergence_failures) * 4);
  if (!c.options.preconditioned) {
    EXPECT_EQ(krylov.jacobians, 0);  // jack is never called without INFO(15)
  } else {
    EXPECT_GT(krylov.jacobians, 0);
  }
}

const HeatCase heat_cases[] = {
    {"preconditioned_defaults", {true, 0, 0, 5, 0.05}},
    {"unpreconditioned_defaults", {false, 0, 0, 5, 0.05}},
    {"preconditioned_maxl3_kmp2_nrmax2", {true, 3, 2, 2, 0.01}},
    {"preconditioned_maxl10_kmp10", {true, 10, 10, 5, 0.05}},
};
INSTANTIATE_TEST_SUITE_P(Options, DdaskrKrylovHeat, testing::ValuesIn(heat_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A smaller EPLI asks the linear solver for more: more linear iterations for the same problem.
TEST(DdaskrKrylovParameters, SmallerEpliTakesMoreLinearIterations) {
  const dae_reference::Heat2D p{10};
  const dae_reference::Tolerances tol{1e-6, std::vector<double>(p.size(), 1e-8)};
  const auto loose = dae_reference::run_daskr_krylov(p, tol, {0.1}, {true, 5, 5, 5, 0.5});
  const auto tight = dae_reference::run_daskr_krylov(p, tol, {0.1}, {true, 5, 5, 5, 1e-4});
  ASSERT_EQ(loose.last_code, 3);
  ASSERT_EQ(tight.last_code, 3);
  EXPECT_GT(double(tight.linear_iterations) / tight.residuals,
            double(loose.linear_iterations) / loose.residuals);
}

// ---- Failing preconditioner callbacks during the integration.

struct HeatCallbacks {
  static inline int32_t jack_ier = 0;
  static inline int32_t psol_ier = 0;
  static void res(const double* t, const double* y, const double* yp, const double*, double* d,
                  int32_t*, double* rpar, int32_t*) {
    context<const dae_reference::Heat2D>(rpar).residual(*t, y, yp, d);
  }
  static void jack(ResFn, int32_t*, const int32_t*, const double*, const double*, const double*,
                   const double*, const double*, double*, const double*, const double* cj,
                   double* wp, int32_t*, int32_t* ier, double* rpar, int32_t*) {
    context<const dae_reference::Heat2D>(rpar).diagonal(*cj, wp);
    *ier = jack_ier;
  }
  static void psol(const int32_t* neq, const double*, const double*, const double*,
                   const double*, double*, const double*, const double*, double* wp, int32_t*,
                   double* b, const double*, int32_t* ier, double*, int32_t*) {
    for (int32_t i = 0; i < *neq; ++i) b[i] = b[i] / wp[i];
    *ier = psol_ier;
  }
};

DaeRun heat_krylov_run(dae_reference::Heat2D& p) {
  const int32_t n = p.size();
  DaeRun r(n, HeatCallbacks::res, 1e-6, 1e-8, 60 + 10 * n + 9 * n + 41 + n + 8, 48);
  r.ctx = &p;
  r.info[11] = 1;
  r.info[14] = 1;
  r.iw(27) = n;
  r.jack = HeatCallbacks::jack;
  r.psol = HeatCallbacks::psol;
  r.y = p.y0();
  r.yp = p.yp0();
  return r;
}

struct CallbackCase {
  const char* name;
  int32_t jack_ier, psol_ier, idid;
  const char* message;
};
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }
class DdaskrKrylovCallbacks : public testing::TestWithParam<CallbackCase> {};

TEST_P(DdaskrKrylovCallbacks, FailuresGiveTheirCodes) {
  const CallbackCase& c = GetParam();
  dae_reference::Heat2D p{5};
  DaeRun r = heat_krylov_run(p);
  HeatCallbacks::jack_ier = c.jack_ier;
  HeatCallbacks::psol_ier = c.psol_ier;
  MessageCapture capture;
  r.call(0.1);
  HeatCallbacks::jack_ier = HeatCallbacks::psol_ier = 0;
  EXPECT_EQ(r.idid, c.idid);
  EXPECT_EQ(r.info[0], -1);
  EXPECT_NE(capture.messages().find(c.message), std::string::npos) << capture.messages();
}

const CallbackCase callback_cases[] = {
    {"jack_fails", 1, 0, -5, "DASKR--  PRECONDITIONER HAD REPEATED FAILURES."},
    {"psol_negative", 0, -1, -13, "DASKR--  IER WAS NEGATIVE FROM PSOL"},
    {"psol_positive", 0, 1, -14, "DASKR--  LINEAR SYSTEM SOLVER COULD NOT CONVERGE."},
};
INSTANTIATE_TEST_SUITE_P(Callbacks, DdaskrKrylovCallbacks, testing::ValuesIn(callback_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A working run of the same set-up ends at TOUT (the failures above come from the callbacks).
TEST(DdaskrKrylovCallbacksWorking, TheSameRunSucceeds) {
  dae_reference::Heat2D p{5};
  DaeRun r = heat_krylov_run(p);
  EXPECT_EQ(r.call(0.1), 3);
}

// ---- Performance warnings.

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// With MAXL = 1 and no restarts the linear solver fails on nearly every nonlinear iteration of
// the unpreconditioned heat equation: every step after the tenth counts a warning group, and at
// most 11 groups are written per call; the next call writes again.
TEST(DdaskrKrylovWarnings, AtMostElevenGroupsPerCall) {
  dae_reference::Heat2D p{6};
  DaeRun r = heat_krylov_run(p);
  r.info[14] = 0;
  r.psol = dummy_psol;
  r.info[12] = 1;
  r.iw(24) = 1;
  r.iw(25) = 1;
  r.iw(26) = 5;
  r.rw(10) = 1e-4;
  r.info[2] = 0;
  MessageCapture capture;
  const std::string header = "DASKR-- Warning. Poor iterative algorithm performance";
  // The groups of one call: each is written at its own TN (R1 of its lines).
  auto groups = [&] {
    std::set<std::string> times;
    const std::string& m = capture.messages();
    for (size_t pos = m.find("      at T = R1."); pos != std::string::npos;
         pos = m.find("      at T = R1.", pos + 1)) {
      const size_t r1 = m.find("R1 =", m.find('\n', pos));
      times.insert(m.substr(r1, 26));
    }
    return times.size();
  };
  r.call(0.5);
  const int32_t steps_first = r.iw(11);
  ASSERT_GT(steps_first, 10 + 11) << "too few steps to reach the limit";
  EXPECT_EQ(groups(), 11u) << capture.messages().substr(0, 1500);
  EXPECT_EQ(count_of(capture.messages(), header),
            count_of(capture.messages(), "      at T = R1."));
  capture.clear();
  r.call(1.0);
  ASSERT_GT(r.iw(11) - steps_first, 10 + 11);
  EXPECT_EQ(groups(), 11u);
}

}  // namespace
