// Output modes on continuation calls, integration backwards in time, diagonal bands, the error
// test without algebraic components, and root functions that stay zero.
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

DaeRun decay_run(double tol = 1e-8, int32_t nrt = 0, RtFn rt = dummy_rt, void* ctx = nullptr) {
  DaeRun r(1, decay, tol, tol * 1e-2);
  r.y = {1.0};
  r.yp = {-1.0};
  r.nrt = nrt;
  r.rt = rt;
  r.ctx = ctx;
  return r;
}

// A continuation call whose output lies between T and TN is answered from the history: no
// step, no residual evaluation.
TEST(DdaskrOutput, OutputBehindTnNeedsNoStep) {
  struct Case {
    const char* name;
    int32_t info3;
    double tout_offset;  // TOUT = T + offset * (TN - T)
    int32_t idid;
    bool at_tn;  // the answer is the point TN (else TOUT)
  };
  const Case cases[] = {
      {"interval mode, TOUT before TN", 0, 0.5, 3, false},
      {"interval mode, TOUT at TN", 0, 1.0, 3, false},
      {"intermediate mode, TOUT before TN", 1, 0.5, 3, false},
      {"intermediate mode, TOUT at TN", 1, 1.0, 3, false},
      {"intermediate mode, TOUT beyond TN", 1, 3.0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun r = decay_run();
    ASSERT_EQ(r.call(0.3), 3);  // interval mode: TN lies beyond 0.3
    const double tn = r.rw(4);
    ASSERT_GT(tn, 0.3);
    r.info[2] = c.info3;
    const int32_t steps = r.steps();
    const int32_t residuals = r.residuals();
    const double tout = r.t + c.tout_offset * (tn - r.t);
    EXPECT_EQ(r.call(tout), c.idid);
    EXPECT_EQ(r.steps(), steps);
    EXPECT_EQ(r.residuals(), residuals);
    EXPECT_EQ(r.t, c.at_tn ? tn : tout);
    EXPECT_EQ(r.rw(52), r.t);
    EXPECT_EQ(r.rw(4), tn);
    EXPECT_NEAR(r.y[0], std::exp(-r.t), 1e-7);
    EXPECT_NEAR(r.yp[0], -std::exp(-r.t), 1e-5);
  }
}

// With TSTOP (here also TOUT) in intermediate mode every return is one step, and the last one
// stops exactly at TSTOP without stepping past it: reaching TSTOP is reported before TOUT.
TEST(DdaskrOutput, IntermediateModeStopsAtTstop) {
  DaeRun r = decay_run();
  r.info[2] = 1;
  r.info[3] = 1;
  r.rw(1) = 1.25;
  int32_t idid = 0;
  int32_t ones = 0;
  while ((idid = r.call(1.25)) == 1) {
    ++ones;
    EXPECT_LT(r.t, 1.25);
    EXPECT_EQ(r.t, r.rw(4));
  }
  EXPECT_EQ(idid, 2);
  EXPECT_GT(ones, 3);
  EXPECT_EQ(r.t, 1.25);
  EXPECT_LE(r.rw(4), 1.25 * (1 + 1e-14));
  EXPECT_NEAR(r.y[0], std::exp(-1.25), 1e-7);
}

// Root function for the backward run: R = y - e, zero where y = e, at t = -1.
int32_t y_equals_e(const int32_t*, const double*, const double* y, const double*, const int32_t*,
                   double* r, double*, int32_t*) {
  r[0] = y[0] - std::exp(1.0);
  return 0;
}

// Integration towards smaller t: the root, TSTOP and TOUT are met in that order.
TEST(DdaskrDirection, BackwardRunFindsTheRootThenStopsAtTstopAndTout) {
  DaeRun r = decay_run(1e-9, 1, y_equals_e);
  r.info[3] = 1;
  r.rw(1) = -1.5;  // TSTOP
  ASSERT_EQ(r.call(-1.5), 5);
  EXPECT_NEAR(r.t, -1.0, 1e-7);
  // R rises through zero as t decreases: from y - e < 0 at t = 0.
  EXPECT_EQ(r.jroot[0], 1);
  EXPECT_LT(r.rw(3), 0.0);
  ASSERT_EQ(r.call(-1.5), 2);
  EXPECT_EQ(r.t, -1.5);
  EXPECT_GE(r.rw(4), -1.5 * (1 + 1e-14));
  EXPECT_NEAR(r.y[0], std::exp(1.5), 1e-7 * std::exp(1.5));  // y grows backwards
  r.info[3] = 0;
  ASSERT_EQ(r.call(-2.0), 3);
  EXPECT_EQ(r.t, -2.0);
  EXPECT_NEAR(r.y[0], std::exp(2.0), 1e-7 * std::exp(2.0));
}

// Decoupled decays y_i' = -(i+1) y_i.
void decays(const double*, const double* y, const double* yp, const double*, double* delta,
            int32_t*, double* rpar, int32_t*) {
  const int32_t n = *reinterpret_cast<int32_t*>(rpar);
  for (int32_t i = 0; i < n; ++i) delta[i] = yp[i] + (i + 1) * y[i];
}

// With ML = MU = 0 the banded difference matrix perturbs all components in one residual
// evaluation; for a diagonal system it is the same matrix as the dense one, so the integration
// is identical, with one residual per matrix instead of NEQ.
TEST(DdaskrIterationMatrix, DiagonalBandNeedsOneResidualPerMatrix) {
  int32_t n = 6;
  auto run = [&](bool banded) {
    DaeRun r(n, decays, 1e-7, 1e-9);
    r.ctx = &n;
    for (int32_t i = 0; i < n; ++i) {
      r.y[i] = 1.0;
      r.yp[i] = -(i + 1.0);
    }
    if (banded) {
      r.info[5] = 1;
      r.iw(1) = 0;
      r.iw(2) = 0;
    }
    EXPECT_EQ(r.call(2.0), 3);
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(r.y[i], std::exp(-(i + 1.0) * 2.0), 1e-6);
    return r;
  };
  DaeRun dense = run(false);
  DaeRun band = run(true);
  EXPECT_EQ(band.y, dense.y);
  EXPECT_EQ(band.steps(), dense.steps());
  EXPECT_EQ(band.jacobians(), dense.jacobians());
  EXPECT_EQ(dense.residuals() - band.residuals(), (n - 1) * dense.jacobians());
  EXPECT_EQ(band.iw(4), 5);
  EXPECT_EQ(band.iw(22), n);  // (2*ML+MU+1)*NEQ
}

// y1' = -y1, 0 = y2 - 1e6*y1: the algebraic component is large, so its weight dominates
// nothing once it is left out of the error test.
void scaled_algebraic(const double*, const double* y, const double* yp, const double*,
                      double* delta, int32_t*, double*, int32_t*) {
  delta[0] = yp[0] + y[0];
  delta[1] = y[1] - 1e6 * y[0];
}

TEST(DdaskrErrorTest, AlgebraicComponentsCanBeLeftOut) {
  for (int32_t info16 : {0, 1}) {
    SCOPED_TRACE(info16);
    DaeRun r(2, scaled_algebraic, 1e-8, 1e-10);
    r.y = {1.0, 1e6};
    r.yp = {-1.0, -1e6};
    r.info[15] = info16;
    r.iw(41) = 1;  // ID: differential, algebraic (no constraints: LID = 41)
    r.iw(42) = -1;
    ASSERT_EQ(r.call(3.0), 3);
    EXPECT_NEAR(r.y[0], std::exp(-3.0), 1e-7);
    EXPECT_NEAR(r.y[1], 1e6 * r.y[0], 1e-6 * 1e6 * r.y[0]);
    EXPECT_EQ(r.iw(18), 60 + (5 + 1 + 3) * 2 + 4 + 2 * info16);
    if (info16 == 1) {
      // VT = max(ID, 0) * WT: the algebraic entry is zero, the other equals WT.
      const int32_t lwt = 61 + 2 * 2;
      EXPECT_EQ(r.rw(lwt + 2), r.rw(lwt));
      EXPECT_EQ(r.rw(lwt + 3), 0.0);
    }
  }
}

// R = 0 on [1, 1.5], negative before, positive after.
int32_t zero_on_an_interval(const int32_t*, const double* t, const double*, const double*,
                            const int32_t*, double* r, double*, int32_t*) {
  r[0] = *t < 1.0 ? *t - 1.0 : (*t > 1.5 ? *t - 1.5 : 0.0);
  return 0;
}

// A root function that stays exactly zero: the root is reported once (a zero value counts as
// the root), and the next call finds R zero again just after it: ill-defined, illegal input.
TEST(DdaskrRoots, FunctionThatStaysZeroIsIllDefinedOnTheNextCall) {
  MessageCapture capture;
  DaeRun r = decay_run(1e-8, 1, zero_on_an_interval);
  ASSERT_EQ(r.call(3.0), 5);
  EXPECT_GE(r.t, 1.0 - 1e-12);
  EXPECT_LE(r.t, 1.5);
  EXPECT_EQ(r.jroot[0], 1);  // R was negative before the root
  EXPECT_EQ(r.iw(37), 1);
  const double t0 = r.t;
  capture.clear();
  EXPECT_EQ(r.call(3.0), -33);
  EXPECT_EQ(r.info[0], -1);
  const double hminr = r.hminr();
  EXPECT_NEAR(r.rw(51), t0 + hminr, 1e-15);
  EXPECT_EQ(capture.messages(),
            "DASKR--  R IS ILL-DEFINED.  ZERO VALUES WERE FOUND AT TWO\n"
            "         VERY CLOSE T VALUES, AT T = R1\n"
            "      In above message,  R1 = " +
                daskr::auxiliary::fmt_e21_13(r.rw(51)) + "\n");
}

// R1 = t - 0.5, except exactly 0 at a marked time; R2 = 0 on a short stretch just after the mark,
// else 1. Before the mark is set both behave plainly.
struct Marked {
  double mark = -1.0;
  double stretch = 0.0;
};

int32_t marked_roots(const int32_t*, const double* t, const double*, const double*,
                     const int32_t*, double* r, double* rpar, int32_t*) {
  const Marked& m = context<Marked>(rpar);
  r[0] = *t == m.mark ? 0.0 : *t - 0.5;
  r[1] = (m.mark >= 0.0 && *t > m.mark && *t < m.mark + m.stretch) ? 0.0 : 1.0;
  return 0;
}

// At the start of a continuation after a root: a function zero at T0 is looked at again just
// after T0; one that is zero only there is a new root, reported at once with JROOT = -1 (the
// one zero at T0 keeps its mark 1). The call after that looks past the second zero in the same
// way and goes on.
TEST(DdaskrRoots, ZeroJustAfterTheLastRootIsReportedAtOnce) {
  Marked marked;
  DaeRun r = decay_run(1e-8, 2, marked_roots, &marked);
  ASSERT_EQ(r.call(2.0), 5);
  EXPECT_NEAR(r.t, 0.5, 1e-12);
  EXPECT_EQ(r.jroot[0], 1);
  EXPECT_EQ(r.jroot[1], 0);
  // No step is taken until TOUT, so HMINR stays the same on the next two calls.
  const double hminr = r.hminr();
  marked.mark = r.t;
  marked.stretch = 1.5 * hminr;
  const int32_t steps = r.steps();
  ASSERT_EQ(r.call(2.0), 5);
  EXPECT_EQ(r.t, marked.mark + hminr);
  EXPECT_EQ(r.rw(51), r.t);
  EXPECT_EQ(r.jroot[0], 1);
  EXPECT_EQ(r.jroot[1], -1);
  EXPECT_EQ(r.steps(), steps);  // found before any step
  EXPECT_NEAR(r.y[0], std::exp(-r.t), 1e-7);
  EXPECT_EQ(r.call(2.0), 3);
}

}  // namespace
