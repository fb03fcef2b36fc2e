// The KINSOL solvers against KINSOL called directly: one attempt without retries gives the same
// residual evaluation points, solution, final residual norm and iteration count as a direct
// KINSOL run with the same scalings, constraints, maximum step, tolerances, strategy, linear
// solver and Jacobian (for the experimental solver: on the explicitly scaled problem with unit
// scalings); converged solutions meet the analytic roots. The LAPACK dense linear solver gives
// the iterates of SUNDIALS' own dense one.
#include <gtest/gtest.h>

#include <kinsol/kinsol.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "kinsol_compat.h"
#include "kinsol_system.hpp"

namespace {

using kinsol_test::KinsolSystem;
using kinsol_test::Pattern;
using kinsol_test::Problem;
using kinsol_test::values;

enum class Jac { kinsol_dq, analytic, coloured };

struct Setup {
  int method;
  Jac jac;
};

// A direct KINSOL run and what it did.
struct Trace {
  std::vector<std::vector<double>> points;
  std::vector<double> x;
  double fnorm = 0.0;
  long iterations = 0;
  int flag = 0;
};

struct Direct {
  const Problem* problem;
  const Pattern* pattern;
  Trace* trace;
  std::vector<double> ftmp;
};

int direct_residual(N_Vector x, N_Vector f, void* user) {
  auto* d = static_cast<Direct*>(user);
  const double* xd = N_VGetArrayPointer(x);
  d->trace->points.emplace_back(xd, xd + d->problem->n);
  d->problem->f(xd, N_VGetArrayPointer(f));
  return 0;
}

// A model's analytic Jacobian is taken at the model's values, which are those of the last
// residual evaluation (not always KINSOL's current iterate after a line search).
int direct_analytic(N_Vector x, N_Vector, SUNMatrix J, void* user, N_Vector, N_Vector) {
  auto* d = static_cast<Direct*>(user);
  const int n = d->problem->n;
  std::vector<double> dense(size_t(n) * n);
  const double* at = d->trace->points.empty() ? N_VGetArrayPointer(x) : d->trace->points.back().data();
  d->problem->jac(at, dense.data());
  if (SUNMatGetID(J) == SUNMATRIX_DENSE) {
    std::copy(dense.begin(), dense.end(), SM_DATA_D(J));
    return 0;
  }
  const auto& starts = d->pattern->starts();
  const auto& rows = d->pattern->rows();
  for (int c = 0; c <= n; ++c) SM_INDEXPTRS_S(J)[c] = starts[c];
  for (int c = 0; c < n; ++c)
    for (uint32_t p = starts[c]; p < starts[c + 1]; ++p) {
      SM_INDEXVALS_S(J)[p] = rows[p];
      SM_DATA_S(J)[p] = dense[size_t(c) * n + rows[p]];
    }
  return 0;
}

// Coloured forward or backward differences with the step (|x_j| + 1) sqrt(20 eps).
int direct_coloured(N_Vector x, N_Vector fx, SUNMatrix J, void* user, N_Vector, N_Vector) {
  auto* d = static_cast<Direct*>(user);
  const int n = d->problem->n;
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const auto& starts = d->pattern->starts();
  const auto& rows = d->pattern->rows();
  const auto& colours = d->pattern->colours();
  const double* max = d->problem->max.empty() ? nullptr : d->problem->max.data();
  std::vector<double> saved(n), inverse(n);
  SUNMatZero(J);
  for (int colour = 1; colour <= d->pattern->colour_count(); ++colour) {
    for (int j = 0; j < n; ++j) {
      if (int(colours[j]) != colour) continue;
      saved[j] = xd[j];
      double step = (std::fabs(xd[j]) + 1.0) * 6.664001874625056e-08;
      if (max != nullptr && xd[j] + step >= max[j]) step = -step;
      inverse[j] = 1.0 / step;
      xd[j] += step;
    }
    d->trace->points.emplace_back(xd, xd + n);
    d->problem->f(xd, d->ftmp.data());
    for (int j = 0; j < n; ++j) {
      if (int(colours[j]) != colour) continue;
      for (uint32_t p = starts[j]; p < starts[j + 1]; ++p) {
        SM_INDEXVALS_S(J)[p] = rows[p];
        SM_DATA_S(J)[p] = (d->ftmp[rows[p]] - f[rows[p]]) * inverse[j];
      }
      xd[j] = saved[j];
    }
  }
  for (int c = 0; c <= n; ++c) SM_INDEXPTRS_S(J)[c] = starts[c];
  return 0;
}

// The linear solver and settings of a direct run: KLU (method 4) or SUNDIALS' dense solver
// (LAPACK's for method 3 when lapack), the Jacobian function by the setup, both tolerances
// 1e-12, 100 n iterations, set-up at the first iteration and the given maximum step.
struct DirectLinearSolver {
  N_Vector y = nullptr;
  SUNMatrix J = nullptr;
  SUNLinearSolver ls = nullptr;
  void release() {
    SUNLinSolFree(ls);
    SUNMatDestroy(J);
    N_VDestroy(y);
  }
};

DirectLinearSolver configure_direct(void* mem, SUNContext ctx, const Setup& setup,
                                    const Pattern& pattern, int n, KINLsJacFn analytic,
                                    KINLsJacFn coloured, double mxnewtstep, bool lapack) {
  DirectLinearSolver s;
  s.y = N_VNew_Serial(n, ctx);
  if (setup.method == 4) {
    s.J = SUNSparseMatrix(n, n, pattern.starts()[n], CSC_MAT, ctx);
    s.ls = SUNLinSol_KLU(s.y, s.J, ctx);
  } else {
    s.J = SUNDenseMatrix(n, n, ctx);
    s.ls = setup.method == 3 && lapack ? qbx_SUNLinSol_LapackDense(s.y, s.J, ctx)
                                       : SUNLinSol_Dense(s.y, s.J, ctx);
  }
  KINSetLinearSolver(mem, s.ls, s.J);
  if (setup.jac == Jac::analytic) KINSetJacFn(mem, analytic);
  if (setup.jac == Jac::coloured) KINSetJacFn(mem, coloured);
  KINSetFuncNormTol(mem, 1e-12);
  KINSetScaledStepTol(mem, 1e-12);
  KINSetNumMaxIters(mem, 100 * n);
  KINSetNoInitSetup(mem, SUNFALSE);
  KINSetMaxNewtonStep(mem, mxnewtstep);
  return s;
}

// KINSOL called directly on the problem with the given scalings and settings.
Trace run_direct(const Problem& p, const Setup& setup, const std::vector<double>& xScale,
                 const std::vector<double>& fScale, const std::vector<double>* constraints,
                 double mxnewtstep, bool lapack_for_dense = true) {
  Trace trace;
  const int n = p.n;
  const Pattern pattern = p.pattern();
  Direct direct{&p, &pattern, &trace, std::vector<double>(n)};
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector x = N_VNew_Serial(n, ctx);
  N_Vector xs = N_VNew_Serial(n, ctx);
  N_Vector fs = N_VNew_Serial(n, ctx);
  N_Vector c = N_VNew_Serial(n, ctx);
  std::copy(p.start.begin(), p.start.end(), N_VGetArrayPointer(x));
  std::copy(xScale.begin(), xScale.end(), N_VGetArrayPointer(xs));
  std::copy(fScale.begin(), fScale.end(), N_VGetArrayPointer(fs));
  void* mem = KINCreate(ctx);
  KINSetUserData(mem, &direct);
  KINInit(mem, direct_residual, x);
  DirectLinearSolver solver = configure_direct(mem, ctx, setup, pattern, n, direct_analytic,
                                               direct_coloured, mxnewtstep, lapack_for_dense);
  if (constraints != nullptr) {
    std::copy(constraints->begin(), constraints->end(), N_VGetArrayPointer(c));
    KINSetConstraints(mem, c);
  }
  trace.flag = KINSol(mem, x, KIN_LINESEARCH, xs, fs);
  trace.x.assign(N_VGetArrayPointer(x), N_VGetArrayPointer(x) + n);
  KINGetFuncNorm(mem, &trace.fnorm);
  KINGetNumNonlinSolvIters(mem, &trace.iterations);
  KINFree(&mem);
  solver.release();
  N_VDestroy(x);
  N_VDestroy(xs);
  N_VDestroy(fs);
  N_VDestroy(c);
  SUNContext_Free(&ctx);
  return trace;
}


struct Case {
  std::string name;
  Problem (*make)();
  Setup setup;
};

Problem broyden() { return kinsol_test::broyden_tridiagonal(10); }

// The residual evaluations of the scalings before KINSOL's: `residuals` of them, then one per
// column (dense) or per colour (coloured); none with an analytic sparse Jacobian.
size_t scaling_calls(const Case& c, const KinsolSystem& s, int n, size_t residuals) {
  if (c.setup.method != 4) return residuals + size_t(n);
  return c.setup.jac == Jac::coloured ? residuals + size_t(s.pattern.colour_count()) : 0u;
}

// One attempt through the solver against KINSOL's direct run: the same residual points after the
// scalings', the same final norm and iterations, and success with the direct run's solution.
void expect_the_direct_run(const KinsolSystem& s, const KINSOL_COMMON_DATA& k, size_t scalings,
                           const Trace& direct, int solved) {
  ASSERT_GE(s.points.size(), scalings);
  const std::vector<std::vector<double>> solver_points(s.points.begin() + scalings, s.points.end());
  EXPECT_EQ(solver_points, direct.points);
  double fnorm = 0.0;
  KINGetFuncNorm(k.kinsolMemory, &fnorm);
  EXPECT_EQ(fnorm, direct.fnorm);
  long iterations = 0;
  KINGetNumNonlinSolvIters(k.kinsolMemory, &iterations);
  EXPECT_EQ(iterations, direct.iterations);
  // Every problem of the table converges in one attempt, directly and through the solver.
  EXPECT_TRUE(direct.flag == KIN_SUCCESS || direct.flag == KIN_INITIAL_GUESS_OK) << direct.flag;
  EXPECT_EQ(solved, 1);
  EXPECT_EQ(s.nlsx, direct.x);
  const Problem& p = s.problem;
  for (int i = 0; i < int(p.root.size()); ++i) EXPECT_NEAR(s.nlsx[i], p.root[i], 1e-8) << i;
}

class AgainstDirectKinsol : public testing::TestWithParam<Case> {};

TEST_P(AgainstDirectKinsol, OneAttemptGivesTheDirectRun) {
  const Case& c = GetParam();
  const Problem p = c.make();
  KinsolSystem s(p, c.setup.jac == Jac::analytic);
  ASSERT_EQ(s.allocate(c.setup.method, 0), "");
  const int solved = s.solve();
  ASSERT_EQ(s.last_raised, "");
  const bool bounded = !p.min.empty();
  const std::vector<double> constraints = values(s.kinsol->constraints);
  const Trace direct =
      run_direct(p, c.setup, values(s.kinsol->common.xScale), values(s.kinsol->common.fScale),
                 bounded ? &constraints : nullptr, s.kinsol->common.mxnewtstep);
  // The scalings evaluate the residual once before their differences.
  expect_the_direct_run(s, s.kinsol->common, scaling_calls(c, s, p.n, 1), direct, solved);
  EXPECT_EQ(values(s.kinsol->common.x), direct.x);
  EXPECT_EQ(NLS_ITERATIONS(&s.record), direct.iterations);
}

std::vector<Case> cases() {
  struct Named {
    const char* name;
    Problem (*make)();
  };
  const Named problems[] = {{"rosenbrock", kinsol_test::rosenbrock},
                            {"powell_singular", kinsol_test::powell_singular},
                            {"helical_valley", kinsol_test::helical_valley},
                            {"broyden_tridiagonal", broyden},
                            {"bounded_squares", kinsol_test::bounded_squares}};
  const std::pair<const char*, Setup> setups[] = {{"dense", {1, Jac::kinsol_dq}},
                                                  {"lapack", {3, Jac::kinsol_dq}},
                                                  {"klu_analytic", {4, Jac::analytic}},
                                                  {"klu_coloured", {4, Jac::coloured}}};
  std::vector<Case> out;
  for (const Named& p : problems)
    for (const auto& [name, setup] : setups)
      out.push_back({std::string(p.name) + "_" + name, p.make, setup});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Problems, AgainstDirectKinsol, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- The experimental solver against KINSOL on the explicitly scaled problem.

// The scaled problem F~(x~) = F(x~ / xScale) fScale as the experimental solver evaluates it:
// x~ divided by xScale in place, F, x~ multiplied back. Its Jacobians: differences (or the
// analytic Jacobian) in the model's variables, scaled to diag(fScale) J diag(1 / xScale).
struct Scaled {
  Direct direct;
  N_Vector xs, fs;
};

int scaled_residual(N_Vector u, N_Vector f, void* user) {
  auto* s = static_cast<Scaled*>(user);
  N_VDiv(u, s->xs, u);
  direct_residual(u, f, &s->direct);
  N_VProd(u, s->xs, u);
  N_VProd(f, s->fs, f);
  return 0;
}

void scale_values(Scaled* s, SUNMatrix J) {
  const int n = s->direct.problem->n;
  const double* xs = N_VGetArrayPointer(s->xs);
  const double* fs = N_VGetArrayPointer(s->fs);
  for (int c = 0; c < n; ++c)
    for (sunindextype p = SM_INDEXPTRS_S(J)[c]; p < SM_INDEXPTRS_S(J)[c + 1]; ++p) {
      const sunindextype r = SM_INDEXVALS_S(J)[p];
      SM_DATA_S(J)[p] = SM_DATA_S(J)[p] * fs[r] / xs[c];
    }
}

int scaled_analytic(N_Vector u, N_Vector fx, SUNMatrix J, void* user, N_Vector t1, N_Vector t2) {
  auto* s = static_cast<Scaled*>(user);
  N_VDiv(u, s->xs, u);
  direct_analytic(u, fx, J, &s->direct, t1, t2);
  N_VProd(u, s->xs, u);
  scale_values(s, J);
  return 0;
}

int scaled_coloured(N_Vector u, N_Vector fx, SUNMatrix J, void* user, N_Vector t1, N_Vector t2) {
  auto* s = static_cast<Scaled*>(user);
  N_VDiv(u, s->xs, u);
  direct_residual(u, fx, &s->direct);  // the unscaled residual again
  direct_coloured(u, fx, J, &s->direct, t1, t2);
  N_VProd(u, s->xs, u);
  N_VProd(fx, s->fs, fx);
  scale_values(s, J);
  return 0;
}

Trace run_scaled_direct(const Problem& p, const Setup& setup, const std::vector<double>& xScale,
                        const std::vector<double>& fScale, double mxnewtstep) {
  Trace trace;
  const int n = p.n;
  const Pattern pattern = p.pattern();
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  Scaled scaled{Direct{&p, &pattern, &trace, std::vector<double>(n)}, N_VNew_Serial(n, ctx),
                N_VNew_Serial(n, ctx)};
  std::copy(xScale.begin(), xScale.end(), N_VGetArrayPointer(scaled.xs));
  std::copy(fScale.begin(), fScale.end(), N_VGetArrayPointer(scaled.fs));
  N_Vector x = N_VNew_Serial(n, ctx);
  N_Vector ones = N_VNew_Serial(n, ctx);
  N_VConst(1.0, ones);
  std::copy(p.start.begin(), p.start.end(), N_VGetArrayPointer(x));
  N_VProd(x, scaled.xs, x);
  void* mem = KINCreate(ctx);
  KINSetUserData(mem, &scaled);
  KINInit(mem, scaled_residual, x);
  DirectLinearSolver solver = configure_direct(mem, ctx, setup, pattern, n, scaled_analytic,
                                               scaled_coloured, mxnewtstep, true);
  trace.flag = KINSol(mem, x, KIN_LINESEARCH, ones, ones);
  N_VDiv(x, scaled.xs, x);
  trace.x.assign(N_VGetArrayPointer(x), N_VGetArrayPointer(x) + n);
  KINGetFuncNorm(mem, &trace.fnorm);
  KINGetNumNonlinSolvIters(mem, &trace.iterations);
  KINFree(&mem);
  solver.release();
  for (N_Vector v : {x, ones, scaled.xs, scaled.fs}) N_VDestroy(v);
  SUNContext_Free(&ctx);
  return trace;
}

class VariantAgainstDirectKinsol : public testing::TestWithParam<Case> {};

TEST_P(VariantAgainstDirectKinsol, OneAttemptGivesTheDirectRunOnTheScaledProblem) {
  const Case& c = GetParam();
  const Problem p = c.make();
  KinsolSystem s(p, c.setup.jac == Jac::analytic);
  s.use_variant = true;
  ASSERT_EQ(s.allocate(c.setup.method, 0), "");
  const int solved = s.solve();
  ASSERT_EQ(s.last_raised, "");
  const Trace direct =
      run_scaled_direct(p, c.setup, values(s.variant->common.xScale),
                        values(s.variant->common.fScale), s.variant->common.mxnewtstep);
  // The variant's difference Jacobians evaluate the residual again before their differences.
  expect_the_direct_run(s, s.variant->common, scaling_calls(c, s, p.n, 2), direct, solved);
}

INSTANTIATE_TEST_SUITE_P(Problems, VariantAgainstDirectKinsol, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The LAPACK dense linear solver and SUNDIALS' dense one give the same iterates to rounding.
TEST(LapackDenseLinearSolver, MatchesSundialsDenseIterates) {
  for (Problem (*make)() : {kinsol_test::rosenbrock, kinsol_test::helical_valley, broyden}) {
    const Problem p = make();
    SCOPED_TRACE(p.name);
    const std::vector<double> ones(p.n, 1.0);
    const Trace lapack = run_direct(p, {3, Jac::analytic}, ones, ones, nullptr, 1e3, true);
    const Trace dense = run_direct(p, {3, Jac::analytic}, ones, ones, nullptr, 1e3, false);
    ASSERT_EQ(lapack.flag, dense.flag);
    ASSERT_EQ(lapack.iterations, dense.iterations);
    ASSERT_EQ(lapack.points.size(), dense.points.size());
    for (size_t k = 0; k < lapack.points.size(); ++k)
      for (int i = 0; i < p.n; ++i)
        EXPECT_NEAR(lapack.points[k][i], dense.points[k][i],
                    1e-12 * (1.0 + std::fabs(dense.points[k][i])))
            << "evaluation " << k << " entry " << i;
  }
}

}  // namespace
