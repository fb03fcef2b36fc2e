// The fixed-step integration of the catalogue against ARKODE called directly with the same
// Butcher tables and the same step: every explicit method against ERKStep, the diagonally
// implicit methods against ARKStep with a dense direct linear solver, and the convergence
// orders against the exact solutions.
#include <gtest/gtest.h>

#include <arkode/arkode_arkstep.h>
#include <arkode/arkode_erkstep.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gbode_arkode_tables.hpp"
#include "ode_models.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::test_support::FunctionOde;
using Vec = std::vector<double>;

// y' = f(t, y) for two states with its exact solution.
struct Problem {
  std::string name;
  // Raw pointers let one function serve both sides: the ARKODE callback passes N_Vector data and
  // our model passes the data of its spans.
  std::function<void(double, const double*, double*)> f;
  std::function<Vec(double)> exact;
  Vec y0;
};

Problem oscillator() {
  return {"oscillator",
          [](double, const double* y, double* dy) {
            dy[0] = y[1];
            dy[1] = -y[0];
          },
          [](double t) { return Vec{std::cos(t), -std::sin(t)}; },
          {1.0, 0.0}};
}

// x' = x - y - x r^2, y' = x + y - y r^2 from (0.3, 0.1): radius 1/sqrt(1 + (1/r0^2 - 1) e^-2t),
// angle theta0 + t.
Problem limit_cycle() {
  return {"limit_cycle",
          [](double, const double* y, double* dy) {
            const double r2 = y[0] * y[0] + y[1] * y[1];
            dy[0] = y[0] - y[1] - y[0] * r2;
            dy[1] = y[0] + y[1] - y[1] * r2;
          },
          [](double t) {
            // The squared start radius is 0.3^2 + 0.1^2 = 0.1, so the factor before the
            // exponential is 1/0.1 - 1 = 9. At t = 0 this gives r = 1/sqrt(10), the start radius
            // again, and r tends to 1 as t grows.
            const double r0_2 = 0.1;
            const double r = 1.0 / std::sqrt(1.0 + (1.0 / r0_2 - 1.0) * std::exp(-2.0 * t));
            const double angle = std::atan2(0.1, 0.3) + t;
            return Vec{r * std::cos(angle), r * std::sin(angle)};
          },
          {0.3, 0.1}};
}

// Callback handed to both ARKODE steppers. `user` is the Problem registered through the
// SetUserData calls, so that object must outlive the integrator memory. Returning 0 reports
// success to SUNDIALS.
int rhs(realtype t, N_Vector y, N_Vector ydot, void* user) {
  const Problem& p = *static_cast<const Problem*>(user);
  p.f(t, NV_DATA_S(y), NV_DATA_S(ydot));
  return 0;
}

// Replaces the process-wide flags. The method name reaches the integrator only this way, so this
// has to run before Gbode::make. The "const" controller keeps the step at h_init, which the
// comparison with a fixed ARKODE step depends on.
void install(const std::string& method, double tol_unused = 0.0) {
  (void)tol_unused;
  simflags::SimFlags flags;
  flags.gb_options = {{"gbm", method}, {"gbctrl", "const"}, {"gbint", "linear"}};
  simflags::set_flags(std::move(flags));
}

// Our integration with the constant step h from 0 to t_end.
Vec ours(const std::string& method, const Problem& p, double h, double t_end, double tol) {
  install(method);
  auto made = gb::Gbode::make(2, 0, 0, false, false, {tol, tol}, {});
  EXPECT_TRUE(made.has_value());
  gb::Gbode g = std::move(*made);
  g.h_init = h;
  g.t_stop = t_end;
  FunctionOde ode(2, 0, [&p](double t, std::span<const double> x, std::span<double> f) {
    p.f(t, x.data(), f.data());
  });
  double time = 0.0;
  Vec y = p.y0;
  auto r = g.step(ode, time, y, t_end, 1e300);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // Exact equality is intended: the last step has to land on t_stop itself, not merely within
  // rounding of it.
  EXPECT_EQ(time, t_end);
  return y;
}

// Owns the SUNDIALS objects of one reference run. The context is created first and released last
// because the vector, matrix, solver and integrator are all built on it. Null members are skipped,
// so an explicit run leaves `m` and `ls` unset.
struct Arkode {
  SUNContext ctx = nullptr;
  N_Vector y = nullptr;
  void* mem = nullptr;
  SUNMatrix m = nullptr;
  SUNLinearSolver ls = nullptr;
  ARKodeButcherTable table = nullptr;
  Arkode() { SUNContext_Create(nullptr, &ctx); }
  ~Arkode() {
    if (table) ARKodeButcherTable_Free(table);
    // Frees ERKStep memory only. An ARKStep run must release `mem` with ARKStepFree beforehand,
    // which also nulls the pointer so that this branch is skipped.
    if (mem) ERKStepFree(&mem);
    if (ls) SUNLinSolFree(ls);
    if (m) SUNMatDestroy(m);
    if (y) N_VDestroy(y);
    SUNContext_Free(&ctx);
  }
};

// Reference result of an explicit table at t_end. It takes a whole number of steps, so t_end must
// be a multiple of h up to rounding: 2.0 / 0.02 gives 100, and lround absorbs a quotient slightly
// off the integer.
Vec erkstep(const gb::tableau::Tableau& tab, Problem& p, double h, double t_end) {
  Arkode a;
  a.y = N_VNew_Serial(2, a.ctx);
  NV_Ith_S(a.y, 0) = p.y0[0];
  NV_Ith_S(a.y, 1) = p.y0[1];
  a.mem = ERKStepCreate(rhs, 0.0, a.y, a.ctx);
  EXPECT_EQ(ERKStepSetUserData(a.mem, &p), 0);
  a.table = gbode_arkode::butcher(tab, false);
  EXPECT_EQ(ERKStepSetTable(a.mem, a.table), 0);
  EXPECT_EQ(ERKStepSetFixedStep(a.mem, h), 0);
  // Step by step without a stop time: ARKODE 6.4 returns at a stop time by interpolation from
  // its last step, which for first-order tables is not the step's result.
  const long steps = std::lround(t_end / h);
  realtype t = 0.0;
  for (long i = 0; i < steps; ++i) EXPECT_GE(ERKStepEvolve(a.mem, t_end, a.y, &t, ARK_ONE_STEP), 0);
  // The time is a sum of many rounded steps, so it is compared with a small margin instead of
  // exactly.
  EXPECT_NEAR(t, t_end, 1e-12);
  return {NV_Ith_S(a.y, 0), NV_Ith_S(a.y, 1)};
}

Vec arkstep_implicit(const gb::tableau::Tableau& tab, Problem& p, double h, double t_end,
                     double tol) {
  Arkode a;
  a.y = N_VNew_Serial(2, a.ctx);
  NV_Ith_S(a.y, 0) = p.y0[0];
  NV_Ith_S(a.y, 1) = p.y0[1];
  // The null first argument is the explicit part: the whole right-hand side is treated implicitly,
  // matching the single implicit table set below.
  a.mem = ARKStepCreate(nullptr, rhs, 0.0, a.y, a.ctx);
  EXPECT_EQ(ARKStepSetUserData(a.mem, &p), 0);
  a.table = gbode_arkode::butcher(tab, false);
  EXPECT_EQ(ARKStepSetTables(a.mem, tab.order, 0, a.table, nullptr), 0);
  // With a fixed step these tolerances do not choose the step size; they scale the convergence
  // test of the nonlinear stage solver.
  EXPECT_EQ(ARKStepSStolerances(a.mem, tol, tol), 0);
  a.m = SUNDenseMatrix(2, 2, a.ctx);
  a.ls = SUNLinSol_Dense(a.y, a.m, a.ctx);
  EXPECT_EQ(ARKStepSetLinearSolver(a.mem, a.ls, a.m), 0);
  EXPECT_EQ(ARKStepSetFixedStep(a.mem, h), 0);
  EXPECT_EQ(ARKStepSetStopTime(a.mem, t_end), 0);
  realtype t = 0.0;
  EXPECT_GE(ARKStepEvolve(a.mem, t_end, a.y, &t, ARK_NORMAL), 0);
  Vec out{NV_Ith_S(a.y, 0), NV_Ith_S(a.y, 1)};
  // Must happen before `a` goes out of scope, since its destructor would hand this ARKStep memory
  // to ERKStepFree.
  ARKStepFree(&a.mem);
  return out;
}

struct MethodCase {
  std::string name;
  gb::GbMethod method;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

// Uses each number as an index into the list of method names, so the test lists depend on the
// order of that list. The text found there serves both as the "gbm" flag value and as the test
// name.
std::vector<MethodCase> codes(std::initializer_list<int> list) {
  std::vector<MethodCase> out;
  for (int code : list) {
    const auto& choice = gb::conf::Names<gb::GbMethod>::choices[static_cast<std::size_t>(code)];
    out.push_back({std::string(choice.text), choice.code});
  }
  return out;
}

// Largest absolute difference over the entries of `a`; `b` must be at least as long.
double max_error(const Vec& a, const Vec& b) {
  double e = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::fabs(a[i] - b[i]));
  return e;
}

class Explicit : public ::testing::TestWithParam<MethodCase> {
 protected:
  // The flags are global, so without this reset the method and constant step of one test would
  // carry over into the next.
  void TearDown() override { simflags::set_flags({}); }
};

TEST_P(Explicit, MatchesErkStepWithTheSameTableAndStep) {
  const auto tab = gb::tableau::init(GetParam().method, gb::ErrMethod::default_, 2).tableau;
  for (Problem p : {oscillator(), limit_cycle()}) {
    const double h = 0.02, t_end = 2.0;  // 100 steps
    const Vec mine = ours(GetParam().name, p, h, t_end, 1e-6);
    const Vec reference = erkstep(tab, p, h, t_end);
    for (std::size_t i = 0; i < 2; ++i) {
      // Explicit stages involve no iteration, so with equal tables and steps the two results may
      // differ by accumulated rounding only. The bound is absolute for values below 1 and relative
      // above.
      EXPECT_NEAR(mine[i], reference[i], 1e-12 * std::max(1.0, std::fabs(reference[i])))
          << p.name << " state " << i;
    }
  }
}

TEST_P(Explicit, ErrorFallsWithTheMethodOrder) {
  const auto tab = gb::tableau::init(GetParam().method, gb::ErrMethod::default_, 2).tableau;
  const int p_order = tab.order;
  for (Problem p : {oscillator(), limit_cycle()}) {
    // Three halvings of a step whose error lies well above rounding for the method's order;
    // the order is read from the finest pair still above rounding.
    double h = std::clamp(2.0 * std::pow(1e-5, 1.0 / p_order), 0.005, 0.5);
    const double t_end = 2.0;
    // Shrinks h so that a whole number of steps fills the interval; a shortened last step would
    // disturb the observed order. For order 4, h starts near 0.1125, 2 / h is about 17.8, and 18
    // steps give h = 0.111.
    h = t_end / std::ceil(t_end / h);
    Vec e;
    for (double step : {h, h / 2, h / 4}) {
      e.push_back(max_error(ours(GetParam().name, p, step, t_end, 1e-6), p.exact(t_end)));
    }
    // Picks the pair (h/2, h/4) while the finest error is above rounding, otherwise (h, h/2).
    std::size_t fine = e[2] >= 1e-13 ? 1 : 0;
    if (e[fine + 1] < 1e-13) {
      // Rounding reached at h / 2 already (the highest orders): the larger step is accurate.
      EXPECT_LT(e[0], 1e-7) << p.name;
      continue;
    }
    // Halving the step divides the error by about 2^p, so errors of 1.6e-7 and 1e-8 give an
    // observed order of 4.
    const double observed = std::log2(e[fine] / e[fine + 1]);
    EXPECT_GT(observed, p_order - 0.6) << p.name << " errors " << e[0] << " " << e[1] << " "
                                       << e[2];
    // The upper bound is looser than the lower one because errors may fall faster than the nominal
    // order on a particular problem. Order 4 accepts values between 3.4 and 6.5.
    EXPECT_LT(observed, p_order + 2.5) << p.name << " errors " << e[0] << " " << e[1] << " "
                                       << e[2];
  }
}

// expl_euler, the explicit family merson ... rungekuttaSsc.
INSTANTIATE_TEST_SUITE_P(Catalogue, Explicit,
                         ::testing::ValuesIn(codes({1, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
                                                    55, 56, 57, 58, 59, 60, 61})),
                         [](const auto& info) { return info.param.name; });

// Inherits the parameter type and the flag reset. As a suite of its own it does not run the tests
// registered for Explicit, whose ERKStep reference cannot take implicit tables.
class DiagonallyImplicit : public Explicit {};

TEST_P(DiagonallyImplicit, MatchesArkStepWithTheSameImplicitTable) {
  const auto tab = gb::tableau::init(GetParam().method, gb::ErrMethod::default_, 2).tableau;
  const double tol = 1e-8;
  for (Problem p : {oscillator(), limit_cycle()}) {
    const double h = 0.02, t_end = 2.0;
    const Vec mine = ours(GetParam().name, p, h, t_end, tol);
    const Vec reference = arkstep_implicit(tab, p, h, t_end, tol);
    for (std::size_t i = 0; i < 2; ++i) {
      // Both sides solve the stages iteratively and stop at their own tolerance-based test, so
      // agreement is asked only to 100 tol, here 1e-6, not to rounding.
      EXPECT_NEAR(mine[i], reference[i], 100 * tol * std::max(1.0, std::fabs(reference[i])))
          << p.name << " state " << i;
    }
    // And both are solutions of the problem to the method's accuracy.
    EXPECT_LT(max_error(mine, p.exact(t_end)), 1e-2) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DiagonallyImplicit,
                         ::testing::ValuesIn(codes({4, 5, 6, 7, 8, 9, 10})),
                         [](const auto& info) { return info.param.name; });

// Checks convergence against the exact solutions instead of an ARKODE table. Each halving must
// divide the error by between 2^1.7 and 2^2.3, about 3.2 to 4.9. The tight tolerance of 1e-10
// keeps solver error from masking the step-size error.
TEST(Multistep, AdamsConvergesWithOrderTwo) {
  for (Problem p : {oscillator(), limit_cycle()}) {
    const double t_end = 2.0;
    const double e1 = max_error(ours("adams", p, 0.01, t_end, 1e-10), p.exact(t_end));
    const double e2 = max_error(ours("adams", p, 0.005, t_end, 1e-10), p.exact(t_end));
    const double e3 = max_error(ours("adams", p, 0.0025, t_end, 1e-10), p.exact(t_end));
    EXPECT_NEAR(std::log2(e1 / e2), 2.0, 0.3) << p.name << " " << e1 << " " << e2;
    EXPECT_NEAR(std::log2(e2 / e3), 2.0, 0.3) << p.name << " " << e2 << " " << e3;
  }
  // A plain TEST has no fixture to reset the global flags, so it is done by hand.
  simflags::set_flags({});
}

}  // namespace
