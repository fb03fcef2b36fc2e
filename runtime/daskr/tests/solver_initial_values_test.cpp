// Consistent initial values (INFO(11) = 1 and 2): against the analytic consistent point and
// IDAS's IDACalcIC, the step-size cuts and give-up, sign constraints, the line-search switch, the
// controls of INFO(17), INFO(14) and the trace lines of INFO(18).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "daskr_harness.hpp"
#include "dae_reference/problems.hpp"
#include "dae_reference/runners.hpp"

namespace {

using namespace daskr_test;
using daskr::auxiliary::xerrwd_text;

template <class P>
void problem_res(const double* t, const double* y, const double* yp, const double*, double* d,
                 int32_t*, double* rpar, int32_t*) {
  context<const P>(rpar).residual(*t, y, yp, d);
}

enum class Method { dense, krylov };
const char* method_name(Method m) { return m == Method::dense ? "dense" : "krylov"; }
void PrintTo(Method m, std::ostream* os) { *os << method_name(m); }

// A run that computes initial values with option icopt and stops (INFO(14) = 1).
DaeRun ic_run(int32_t n, ResFn res, void* ctx, int32_t icopt, Method method,
              const std::vector<int32_t>& id, double rtol = 1e-8, double atol = 1e-10) {
  DaeRun r(n, res, rtol, atol, 60 + 10 * n + n * n + 12 * n + 80, 40 + 3 * n + 8);
  r.ctx = ctx;
  r.info[10] = icopt;
  r.info[13] = 1;
  if (method == Method::krylov) r.info[11] = 1;
  if (!id.empty()) {
    // The ID array follows the constraint codes (none here).
    for (int32_t i = 0; i < n; ++i) r.iw(41 + i) = id[i];
  }
  return r;
}

// Weighted RMS norm of the residual at (y, yp) with the run's tolerances.
template <class P>
double residual_norm(const P& p, const DaeRun& r) {
  std::vector<double> d(r.neq), wt(r.neq);
  p.residual(r.t, r.y.data(), r.yp.data(), d.data());
  for (int32_t i = 0; i < r.neq; ++i) wt[i] = 1.0 / (r.rtol[0] * std::fabs(r.y[i]) + r.atol[0]);
  return ddwnrm(r.neq, d.data(), wt.data());
}

struct Option1Case {
  const char* name;
  int which;  // 0 Robertson, 1 pendulum
  Method method;
};

void PrintTo(const Option1Case& c, std::ostream* os) { *os << c.name; }

class DdaskrInitialValuesOption1 : public testing::TestWithParam<Option1Case> {};

// From the differential components alone (algebraic ones and Y' perturbed or zero) the
// calculation finds the consistent point: the residual vanishes, the differential components of
// Y stay as given, and the point is the analytic one and IDAS's within the tolerance.
TEST_P(DdaskrInitialValuesOption1, FindsTheConsistentPoint) {
  const Option1Case& c = GetParam();
  dae_reference::Robertson rob;
  dae_reference::Pendulum pend;
  std::vector<double> y_true, yp_true, y_start, yp_start;
  std::vector<int32_t> id;
  if (c.which == 0) {
    y_true = rob.y0();
    yp_true = rob.yp0();
    id = {1, 1, -1};
    y_start = {1.0, 0.0, 0.3};  // y3 off the conservation law
  } else {
    y_true = pend.y0();
    yp_true = pend.yp0();
    id = dae_reference::Pendulum::id();
    y_start = y_true;
    y_start[4] = 2.0 * y_true[4] + 1.0;  // the tension off
  }
  yp_start.assign(y_true.size(), 0.0);
  const int32_t n = int32_t(y_true.size());
  void* ctx = c.which == 0 ? static_cast<void*>(&rob) : static_cast<void*>(&pend);
  ResFn res = c.which == 0 ? problem_res<dae_reference::Robertson>
                           : problem_res<dae_reference::Pendulum>;
  DaeRun r = ic_run(n, res, ctx, 1, c.method, id);
  r.y = y_start;
  r.yp = yp_start;
  ASSERT_EQ(r.call(1.0), 4);
  EXPECT_EQ(r.t, 0.0);
  const double rnorm = c.which == 0 ? residual_norm(rob, r) : residual_norm(pend, r);
  EXPECT_LT(rnorm, 1.0);
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    if (id[i] > 0) {
      EXPECT_EQ(r.y[i], y_start[i]);
    }
    const double scale = 1e-8 * std::fabs(y_true[i]) + 1e-10;
    EXPECT_NEAR(r.y[i], y_true[i], 10 * scale);
    EXPECT_NEAR(r.yp[i], yp_true[i], 1e-6 * (1.0 + std::fabs(yp_true[i])));
  }
  // IDAS from the same start.
  std::vector<double> yi = y_start, ypi = yp_start;
  dae_reference::Tolerances tol{1e-8, std::vector<double>(n, 1e-10)};
  const int flag = c.which == 0 ? dae_reference::ida_calc_ic(rob, tol, yi, ypi, id,
                                                             IDA_YA_YDP_INIT, 1.0)
                                : dae_reference::ida_calc_ic(pend, tol, yi, ypi, id,
                                                             IDA_YA_YDP_INIT, 1.0);
  ASSERT_GE(flag, 0);
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.y[i], yi[i], 1e-6 * (1.0 + std::fabs(yi[i])));
    EXPECT_NEAR(r.yp[i], ypi[i], 1e-5 * (1.0 + std::fabs(ypi[i])));
  }
}

const Option1Case option1_cases[] = {
    {"robertson_dense", 0, Method::dense},
    {"robertson_krylov", 0, Method::krylov},
    {"pendulum_dense", 1, Method::dense},
    {"pendulum_krylov", 1, Method::krylov},
};
INSTANTIATE_TEST_SUITE_P(Problems, DdaskrInitialValuesOption1, testing::ValuesIn(option1_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class DdaskrInitialValuesOption2 : public testing::TestWithParam<Method> {};

// Given Y', option 2 computes Y: on Robertson from y'(0) and a perturbed Y it recovers
// y(0) = (1, 0, 0), as IDACalcIC with IDA_Y_INIT does, and leaves Y' untouched.
TEST_P(DdaskrInitialValuesOption2, RecoversYFromYprime) {
  dae_reference::Robertson rob;
  DaeRun r = ic_run(3, problem_res<dae_reference::Robertson>, &rob, 2, GetParam(), {}, 1e-8,
                    1e-12);
  // y2 = 0 is a double root of the second equation; y1 and y3 are off.
  const std::vector<double> y_start = {0.95, 0.0, 0.05};
  r.y = y_start;
  r.yp = rob.yp0();
  ASSERT_EQ(r.call(1.0), 4);
  EXPECT_EQ(r.yp, rob.yp0());
  EXPECT_NEAR(r.y[0], 1.0, 1e-9);
  EXPECT_NEAR(r.y[1], 0.0, 1e-9);
  EXPECT_NEAR(r.y[2], 0.0, 1e-9);
  std::vector<double> yi = y_start, ypi = rob.yp0();
  dae_reference::Tolerances tol{1e-8, std::vector<double>(3, 1e-12)};
  ASSERT_GE(dae_reference::ida_calc_ic(rob, tol, yi, ypi, {}, IDA_Y_INIT, 1.0), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.y[i], yi[i], 1e-9) << i;
}

INSTANTIATE_TEST_SUITE_P(Methods, DdaskrInitialValuesOption2,
                         testing::Values(Method::dense, Method::krylov),
                         [](const auto& info) { return std::string(method_name(info.param)); });

// y1' = -y1 and an algebraic equation 0 = y2^2 + 1 that has no real solution: every Newton
// attempt fails. Records the cj of every residual call.
struct Hopeless {
  std::set<double> cjs;
  static void res(const double*, const double* y, const double* yp, const double* cj, double* d,
                  int32_t*, double* rpar, int32_t*) {
    context<Hopeless>(rpar).cjs.insert(*cj);
    d[0] = yp[0] + y[0];
    d[1] = y[1] * y[1] + 1.0;
  }
};

struct GiveUpCase {
  const char* name;
  int32_t icopt;
  Method method;
  int32_t attempts;  // expected nonlinear failures
};
void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }

class DdaskrInitialValuesGiveUp : public testing::TestWithParam<GiveUpCase> {};

// Option 1 cuts H by 10 per failed attempt up to MXNH = 5 attempts; option 2 gives up after one
// failure without a cut. Both end with IDID = -12 and its messages.
TEST_P(DdaskrInitialValuesGiveUp, CutsHThenGivesUp) {
  const GiveUpCase& c = GetParam();
  Hopeless h;
  DaeRun r = ic_run(2, Hopeless::res, &h, c.icopt, c.method, {1, -1});
  r.y = {1.0, 0.5};
  r.yp = {0.0, 0.0};
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -12);
  EXPECT_EQ(r.info[0], -1);
  EXPECT_EQ(r.iw(15), c.attempts);
  // H0 = 0.001 (TOUT - T), then cut by 10 per attempt: cj = 1/H.
  std::set<double> expected;
  if (c.icopt == 2) {
    expected.insert(0.0);
  } else {
    double hh = 0.001;
    for (int k = 0; k < c.attempts; ++k) {
      expected.insert(1.0 / hh);
      hh = hh * 0.1;
    }
  }
  EXPECT_EQ(h.cjs, expected);
  const std::string first = xerrwd_text("DASKR--  AT T (=R1) AND STEPSIZE H (=R2) THE", 0, 0, 0,
                                        0, 0, 0);
  EXPECT_EQ(capture.messages().substr(0, first.size()), first);
  EXPECT_NE(capture.messages().find("DASKR--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED"),
            std::string::npos);
}

const GiveUpCase give_up_cases[] = {
    {"option1_dense", 1, Method::dense, 5},
    {"option1_krylov", 1, Method::krylov, 5},
    {"option2_dense", 2, Method::dense, 1},
    {"option2_krylov", 2, Method::krylov, 1},
};
INSTANTIATE_TEST_SUITE_P(Options, DdaskrInitialValuesGiveUp, testing::ValuesIn(give_up_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// INFO(17) = 1: MXNIT, MXNJ and MXNH taken from IWORK(32..34).
TEST(DdaskrInitialValuesControls, IterationJacobianAndCutLimitsAreHonoured) {
  Hopeless h;
  DaeRun r = ic_run(2, Hopeless::res, &h, 1, Method::dense, {1, -1});
  r.y = {1.0, 0.5};
  r.info[16] = 1;
  r.iw(32) = 2;  // Newton iterations per matrix
  r.iw(33) = 1;  // matrices per attempt
  r.iw(34) = 3;  // attempts
  r.iw(35) = 0;
  r.rw(14) = 3.6624499488620575e-11;
  r.rw(15) = 0.01;
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -12);
  EXPECT_EQ(r.iw(15), 3);
  EXPECT_EQ(h.cjs.size(), 3u);
  EXPECT_EQ(r.iw(13), 3);       // one matrix per attempt
  EXPECT_LE(r.iw(19), 3 * 2);   // at most MXNIT iterations per matrix
}

// A Newton factor so large that the given point already counts as consistent leaves it alone.
TEST(DdaskrInitialValuesControls, NewtonFactorIsHonoured) {
  dae_reference::Robertson rob;
  DaeRun r = ic_run(3, problem_res<dae_reference::Robertson>, &rob, 1, Method::dense,
                    {1, 1, -1});
  r.y = {1.0, 0.0, 1e-3};
  r.info[16] = 1;
  r.iw(32) = 5;
  r.iw(33) = 6;
  r.iw(34) = 5;
  r.rw(14) = 3.6624499488620575e-11;
  r.rw(15) = 1e12;
  ASSERT_EQ(r.call(1.0), 4);
  EXPECT_EQ(r.y[2], 1e-3);
  EXPECT_EQ(r.iw(19), 0);
}

// INFO(14) = 1 returns IDID = 4 after the calculation with RWORK(7) = the H it used.
TEST(DdaskrInitialValuesControls, StopAfterTheCalculationReportsItsStep) {
  dae_reference::Robertson rob;
  DaeRun r = ic_run(3, problem_res<dae_reference::Robertson>, &rob, 1, Method::dense,
                    {1, 1, -1});
  r.y = {1.0, 0.0, 0.5};
  ASSERT_EQ(r.call(10.0), 4);
  // H0 = 0.001 (TOUT - T), cut by 10 for each failed attempt.
  double h_used = 0.001 * 10.0;
  for (int32_t k = 0; k < r.iw(15); ++k) h_used = h_used * 0.1;
  EXPECT_EQ(r.rw(7), h_used);
  EXPECT_EQ(r.iw(11), 0);  // no step taken
  // Without INFO(14) the integration goes on from the consistent point.
  DaeRun full = ic_run(3, problem_res<dae_reference::Robertson>, &rob, 1, Method::dense,
                       {1, 1, -1}, 1e-6, 1e-10);
  full.info[13] = 0;
  full.y = {1.0, 0.0, 0.5};
  ASSERT_EQ(full.call(0.4), 3);
  // Robertson at t = 0.4 (published reference values of the problem).
  EXPECT_NEAR(full.y[0], 9.8517e-01, 1e-5);
  EXPECT_NEAR(full.y[1], 3.3864e-05, 5e-9);
  EXPECT_NEAR(full.y[0] + full.y[1] + full.y[2], 1.0, 1e-9);
}

// y1' = -y1 with an algebraic y2 from 0 = 1/y2 - 10 (solution 0.1), started at y2 = 1: the full
// Newton step lands at y2 = -8. Records the smallest y2 the residual was called with.
struct Reciprocal {
  double smallest = 1e300;
  static void res(const double*, const double* y, const double* yp, const double*, double* d,
                  int32_t* ires, double* rpar, int32_t*) {
    auto& self = context<Reciprocal>(rpar);
    self.smallest = std::min(self.smallest, y[1]);
    d[0] = yp[0] + y[0];
    if (y[1] == 0.0) {
      *ires = -1;
      return;
    }
    d[1] = 1.0 / y[1] - 10.0;
  }
};

struct ConstraintCase {
  const char* name;
  int32_t info10;
  Method method;
};
void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }
class DdaskrInitialValuesConstraints : public testing::TestWithParam<ConstraintCase> {};

// With the sign constraint y2 > 0 (INFO(10) = 1 or 3) every trial point keeps y2 > 0: the step
// shrinks by 0.6 on a violation (traced as "CONSTRAINT VIOL.") and the solution is found.
TEST_P(DdaskrInitialValuesConstraints, EveryTrialPointKeepsTheSign) {
  const ConstraintCase& c = GetParam();
  Reciprocal p;
  DaeRun r = ic_run(2, Reciprocal::res, &p, 1, c.method, {});
  r.info[9] = c.info10;
  r.iw(41) = 0;
  r.iw(42) = 2;  // y2 > 0
  r.iw(43) = 1;  // the ID array follows the codes
  r.iw(44) = -1;
  r.info[17] = 2;
  r.y = {1.0, 1.0};
  MessageCapture capture;
  ASSERT_EQ(r.call(1.0), 4);
  EXPECT_GT(p.smallest, 0.0);
  EXPECT_NEAR(r.y[1], 0.1, 1e-8);
  EXPECT_NE(capture.messages().find("------ CONSTRAINT VIOL., PNRM = (R1), INDEX = (I1)"),
            std::string::npos);
}

const ConstraintCase constraint_cases[] = {
    {"info10_1_dense", 1, Method::dense},
    {"info10_3_dense", 3, Method::dense},
    {"info10_1_krylov", 1, Method::krylov},
};
INSTANTIATE_TEST_SUITE_P(Codes, DdaskrInitialValuesConstraints,
                         testing::ValuesIn(constraint_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same problem without constraints does step to y2 < 0 (the constraint test above would
// catch a check that does nothing).
TEST(DdaskrInitialValuesConstraintsOff, TheFullStepLeavesThePositiveSide) {
  Reciprocal p;
  DaeRun r = ic_run(2, Reciprocal::res, &p, 1, Method::dense, {1, -1});
  r.y = {1.0, 1.0};
  r.info[16] = 1;
  r.iw(32) = 5;
  r.iw(33) = 6;
  r.iw(34) = 5;
  r.iw(35) = 1;  // no line search: the full step is taken
  r.rw(14) = 3.6624499488620575e-11;
  r.rw(15) = 0.01;
  MessageCapture capture;
  r.call(1.0);
  EXPECT_LE(p.smallest, -7.0);
}

// y1' = -1, 0 = y2 - 2 from y = (1, 0), y' = 0: linear, and the iteration matrix is exact for
// the correction of option 1 (no equation depends on y1), so one Newton step solves it.
void linear_pair(const double*, const double* y, const double* yp, const double*, double* d,
                 int32_t*, double*, int32_t*) {
  d[0] = yp[0] + 1.0;
  d[1] = y[1] - 2.0;
}

std::vector<std::string> message_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct TraceCase {
  const char* name;
  int32_t kprin;
  Method method;
  int32_t lsoff;
  std::vector<std::string> texts;  // the message texts in order (value lines skipped)
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }
class DdaskrInitialValuesTrace : public testing::TestWithParam<TraceCase> {};

// INFO(18) = 0 writes nothing, 1 only the leaving lines, 2 every line, with the routine named
// after the linear solver; with the line search off no lambda lines are written.
TEST_P(DdaskrInitialValuesTrace, WritesTheLinesOfItsLevel) {
  const TraceCase& c = GetParam();
  DaeRun r = ic_run(2, linear_pair, nullptr, 1, c.method, {1, -1}, 1e-3, 1e-3);
  r.y = {1.0, 0.0};
  r.info[17] = c.kprin;
  if (c.lsoff) {
    r.info[16] = 1;
    r.iw(32) = c.method == Method::krylov ? 15 : 5;
    r.iw(33) = c.method == Method::krylov ? 2 : 6;
    r.iw(34) = 5;
    r.iw(35) = 1;
    r.rw(14) = 3.6624499488620575e-11;
    r.rw(15) = 0.01;
  }
  MessageCapture capture;
  ASSERT_EQ(r.call(1.0), 4);
  EXPECT_NEAR(r.y[1], 2.0, 1e-6);
  EXPECT_NEAR(r.yp[0], -1.0, 1e-6);
  std::vector<std::string> texts;
  for (const auto& line : message_lines(capture.messages())) {
    if (line.rfind("------", 0) == 0) texts.push_back(line);
  }
  EXPECT_EQ(texts, c.texts);
  if (c.kprin == 2 && !c.lsoff) {
    // The full step is accepted: lambda 1 in the fixed rendering.
    EXPECT_NE(capture.messages().find(xerrwd_text("------ LAMBDA = (R1)", 0, 0, 0, 1, 1.0, 0)),
              std::string::npos);
  }
}

std::vector<std::string> full_trace(const char* routine) {
  return {std::string("------ IN ROUTINE ") + routine + "-- PNRM = (R1)",
          "------ MIN. LAMBDA = (R1)",
          "------ LAMBDA = (R1)",
          "------ NORM(F1) = (R1),  NORM(F1NEW) = (R2)",
          std::string("------ LEAVING ROUTINE ") + routine + ", FNRM = (R1)"};
}

const TraceCase trace_cases[] = {
    {"kprin0_dense", 0, Method::dense, 0, {}},
    {"kprin1_dense", 1, Method::dense, 0, {"------ LEAVING ROUTINE DLINSD, FNRM = (R1)"}},
    {"kprin2_dense", 2, Method::dense, 0, full_trace("DLINSD")},
    {"kprin0_krylov", 0, Method::krylov, 0, {}},
    {"kprin1_krylov", 1, Method::krylov, 0, {"------ LEAVING ROUTINE DLINSK, FNRM = (R1)"}},
    {"kprin2_krylov", 2, Method::krylov, 0, full_trace("DLINSK")},
    {"kprin2_dense_no_line_search", 2, Method::dense, 1,
     {"------ IN ROUTINE DLINSD-- PNRM = (R1)", "------ LEAVING ROUTINE DLINSD, FNRM = (R1)"}},
    {"kprin2_krylov_no_line_search", 2, Method::krylov, 1,
     {"------ IN ROUTINE DLINSK-- PNRM = (R1)", "------ LEAVING ROUTINE DLINSK, FNRM = (R1)"}},
};
INSTANTIATE_TEST_SUITE_P(Levels, DdaskrInitialValuesTrace, testing::ValuesIn(trace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
