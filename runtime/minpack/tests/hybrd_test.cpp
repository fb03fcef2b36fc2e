// The hybrid method against cminpack, the C translation of the published routines: with the
// Jacobian callback the port must reproduce hybrj exactly (status, solution bits, evaluation
// count); with differences it uses its own step, so it must converge wherever hybrd does.

#include "minpack/hybrd.hpp"

#include <cminpack.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "mgh_problems.hpp"

namespace {

using minpack::HybrdOptions;
using minpack::HybrdStatus;

// About 1.49e-8, handed to both solvers as xtol. The port stops with converged once delta <= tol *
// xnorm, so both sides need the same value for their statuses and counts to be comparable.
const double tol = std::sqrt(std::numeric_limits<double>::epsilon());

// cminpack widens the published norm's range limits for doubles; the port keeps the published
// ones. With cminpack's limits the port must match it bit for bit.
constexpr minpack::EnormRanges cminpack_ranges{1.828180055e-146, 1.340780792e+153};

// Maps the info code of cminpack onto the numbers that run_port gets by casting HybrdStatus to
// int. Codes 4 and 5 are the two slow-progress endings; they share one number because hybrd_common
// returns no_progress for either of its counters (nslow2 == 5 or nslow1 == 10). Other codes, such
// as 0 for improper input, become -1.
int published_to_status(int info) {
  switch (info) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
    case 5:
      return 3;
    default:
      return -1;
  }
}

// Travels through cminpack's void* argument to the callbacks. It holds only a pointer to the
// problem, which must therefore outlive the solve.
struct Counted {
  const mgh::Problem* p;
  int nfev = 0;
};

// hybrj uses one callback for both jobs: iflag 1 asks for residuals, otherwise the Jacobian is
// wanted. Returning 0 lets the solver go on; a negative value would end the run.
int cminpack_fcnder(void* data, int n, const double* x, double* fvec, double* fjac, int ldfjac,
                    int iflag) {
  auto* c = static_cast<Counted*>(data);
  if (iflag == 1) {
    c->p->fcn(std::size_t(n), x, fvec);
  } else {
    // The problem writes its columns n apart, while cminpack's columns lie ldfjac apart. Going
    // through a dense copy keeps the callback right even if the two strides differ.
    std::vector<double> j(std::size_t(n) * std::size_t(n));
    c->p->jac(std::size_t(n), x, j.data());
    for (int col = 0; col < n; ++col)
      for (int row = 0; row < n; ++row) fjac[col * ldfjac + row] = j[std::size_t(col * n + row)];
  }
  return 0;
}

// The unnamed last argument is iflag. It can be ignored because nprint is 0 in the hybrd call, so
// each call is a request for residuals.
int cminpack_fcn(void* data, int n, const double* x, double* fvec, int) {
  auto* c = static_cast<Counted*>(data);
  c->p->fcn(std::size_t(n), x, fvec);
  return 0;
}

// For reference runs nfev is the solver's own count; for the port it is the number of times the
// residual callback ran. Both include the extra evaluations that difference Jacobians cost.
struct SolveRun {
  int status;
  int nfev;
  std::vector<double> x;
  std::vector<double> f;
};

// Mode 1 lets hybrj derive the scale factors from the column norms and overwrite diag; mode 2
// takes diag as given. x and diag are taken by value, so the caller's start and factors survive
// the solve.
SolveRun run_cminpack_hybrj(const mgh::Problem& p, std::vector<double> x, int mode,
                            std::vector<double> diag = {}) {
  int n = int(p.n);
  Counted c{&p};
  if (diag.empty()) diag.assign(p.n, 1.0);
  std::vector<double> fvec(p.n), fjac(p.n * p.n), r(p.n * (p.n + 1) / 2), qtf(p.n), wa1(p.n),
      wa2(p.n), wa3(p.n), wa4(p.n);
  int nfev = 0, njev = 0;
  // The limit of 100 * (n + 1) evaluations and the step factor 100 must equal what the callers and
  // run_port give the port, or the runs part for reasons other than the arithmetic. nprint = 0
  // suppresses the printing calls with iflag 0, which cminpack_fcnder would take for Jacobian
  // requests.
  int info = hybrj(cminpack_fcnder, &c, n, x.data(), fvec.data(), fjac.data(), n, tol,
                   100 * (n + 1), diag.data(), mode, 100.0, 0, &nfev, &njev, r.data(),
                   int(r.size()), qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  return {published_to_status(info), nfev, x, fvec};
}

SolveRun run_cminpack_hybrd(const mgh::Problem& p, std::vector<double> x) {
  int n = int(p.n);
  Counted c{&p};
  std::vector<double> fvec(p.n), fjac(p.n * p.n), diag(p.n, 1.0), r(p.n * (p.n + 1) / 2), qtf(p.n),
      wa1(p.n), wa2(p.n), wa3(p.n), wa4(p.n);
  int nfev = 0;
  // The two n - 1 arguments are the band widths; at this size the Jacobian is treated as full.
  // epsfcn 0 makes the solver base its difference step on machine precision, as the port does with
  // max(epsfcn, epsmch).
  int info = hybrd(cminpack_fcn, &c, n, x.data(), fvec.data(), tol, 200 * (n + 1), n - 1, n - 1,
                   0.0, diag.data(), 1, 100.0, 0, &nfev, fjac.data(), n, r.data(), int(r.size()),
                   qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  return {published_to_status(info), nfev, x, fvec};
}

// Runs the port on one problem. A null diag selects internal scaling, matching mode 1, and a given
// diag matches mode 2. hybrd_common does not report its evaluation count, so the residual callback
// counts.
SolveRun run_port(const mgh::Problem& p, std::vector<double> x, bool with_jacobian,
                  const std::vector<double>* diag, int maxfev,
                  minpack::EnormRanges ranges = minpack::published_enorm_ranges) {
  int nfev = 0;
  minpack::Residuals fcn = [&](std::span<const double> xs, std::span<double> f) {
    ++nfev;
    p.fcn(p.n, xs.data(), f.data());
  };
  // Left empty, this makes hybrd_common form the Jacobian by differences.
  minpack::Jacobian jac;
  if (with_jacobian)
    jac = [&](std::span<const double> xs, std::span<double> j) { p.jac(p.n, xs.data(), j.data()); };
  HybrdOptions opts;
  if (diag) opts.diag = *diag;
  std::vector<double> fvec(p.n);
  HybrdStatus s = minpack::detail::hybrd_common_with_ranges(ranges, fcn, jac, opts, p.n, x, fvec,
                                                            tol, maxfev, 0.0, 100.0);
  return {int(s), nfev, x, fvec};
}

// Multiplying a start of all zeros would leave it where it is, so such a start is shifted instead:
// factors 1, 10 and 100 give components 0, 9 and 99. A start with at least one nonzero component
// is scaled, and its zero components stay zero.
std::vector<double> scaled_start(const mgh::Problem& p, double factor) {
  std::vector<double> x = p.x0;
  bool all_zero = true;
  for (double v : x) all_zero = all_zero && v == 0;
  for (double& v : x) v = all_zero ? factor - 1 : v * factor;  // MGH: a zero start becomes factor
  if (all_zero && factor == 1) x.assign(p.n, 0.0);
  return x;
}

// Compares doubles with EXPECT_EQ, without tolerance, so reordering a sum or regrouping a product
// in the port can fail this test even if the result is just as accurate.
TEST(HybrdCommon, WithJacobianAndCminpackNormLimitsReproducesHybrjBitForBit) {
  for (int mode : {1, 2}) {
    for (const auto& p : mgh::problems()) {
      for (double factor : {1.0, 10.0, 100.0}) {
        SCOPED_TRACE(p.name + " start x" + std::to_string(int(factor)) + " mode " +
                     std::to_string(mode));
        auto x0 = scaled_start(p, factor);
        SolveRun ref = run_cminpack_hybrj(p, x0, mode);
        std::vector<double> ones(p.n, 1.0);
        // The ones in mode 2 equal the default that run_cminpack_hybrj fills in. cminpack_ranges
        // makes both norms take the same branch for each component; otherwise last-bit differences
        // would spread through the iterates.
        SolveRun port = run_port(p, x0, true, mode == 2 ? &ones : nullptr, 100 * (int(p.n) + 1),
                                 cminpack_ranges);
        EXPECT_EQ(port.status, ref.status);
        EXPECT_EQ(port.nfev, ref.nfev);
        for (std::size_t i = 0; i < p.n; ++i) {
          EXPECT_EQ(port.x[i], ref.x[i]) << "component " << i;
          EXPECT_EQ(port.f[i], ref.f[i]) << "residual " << i;
        }
      }
    }
  }
}

// With the published norm limits the iterates differ from cminpack's only where components fall
// below 3.834e-20 or above 1.304e19/n; statuses and counts are printed side by side.
TEST(HybrdCommon, WithJacobianAgreesWithHybrjInStatusAndSolution) {
  std::printf("%-28s %6s %6s %10s %10s %8s %8s\n", "problem", "start", "mode", "hybrj", "port",
              "nfev", "nfev");
  for (int mode : {1, 2}) {
    for (const auto& p : mgh::problems()) {
      for (double factor : {1.0, 10.0, 100.0}) {
        SCOPED_TRACE(p.name + " start x" + std::to_string(int(factor)) + " mode " +
                     std::to_string(mode));
        auto x0 = scaled_start(p, factor);
        SolveRun ref = run_cminpack_hybrj(p, x0, mode);
        std::vector<double> ones(p.n, 1.0);
        // Leaves the ranges argument at the published limits, so bits and evaluation counts may
        // differ. The counts are only printed; the status must still agree.
        SolveRun port = run_port(p, x0, true, mode == 2 ? &ones : nullptr, 100 * (int(p.n) + 1));
        std::printf("%-28s %6g %6d %10d %10d %8d %8d\n", p.name.c_str(), factor, mode, ref.status,
                    port.status, ref.nfev, port.nfev);
        EXPECT_EQ(port.status, ref.status);
        // Brown's function has a family of roots; a converged run may end at another one.
        if (ref.status == 0) {
          // Judges the residual norm instead of x. With a reference residual near zero the bound
          // is about 1.01e-6.
          EXPECT_LT(minpack::enorm(port.f), 1e-6 * (1 + minpack::enorm(ref.f)) + 1e-8);
        }
      }
    }
  }
}

// One-sided: a start from which hybrd fails puts no demand on the port, whose step sign and size
// differ from the published ones.
TEST(HybrdCommon, WithDifferencesConvergesWhereverPublishedHybrdDoes) {
  std::printf("%-28s %6s %10s %10s %8s %8s\n", "problem", "start", "hybrd", "port", "nfev", "nfev");
  for (const auto& p : mgh::problems()) {
    for (double factor : {1.0, 10.0, 100.0}) {
      SCOPED_TRACE(p.name + " start x" + std::to_string(int(factor)));
      auto x0 = scaled_start(p, factor);
      SolveRun ref = run_cminpack_hybrd(p, x0);
      SolveRun port = run_port(p, x0, false, nullptr, 200 * (int(p.n) + 1));
      std::printf("%-28s %6g %10d %10d %8d %8d\n", p.name.c_str(), factor, ref.status, port.status,
                  ref.nfev, port.nfev);
      if (ref.status == 0) {
        EXPECT_EQ(port.status, 0);
        EXPECT_LT(minpack::enorm(port.f), 1e-6 * (1 + minpack::enorm(ref.f)) + 1e-8);
      }
    }
  }
}

TEST(Enorm, BitIdenticalToPublishedEnorm) {
  std::vector<std::vector<double>> cases = {
      {},
      {1e-30, 1e-30},
      {3, 4},
      {3e-200, 4e-200},
      {3e200, 4e200},
      {1e-25, 1.0, 1e25, -2e-21, 0.0, 7e18},
      {0.0, 0.0},
      {1e-19, 3.9e-20, 2e-20},
  };
  // A deterministic spread over all magnitudes.
  uint64_t s = 88172645463325252ull;
  // The fixed seed repeats the same 200 vectors on each run, with lengths from 1 to 17.
  for (int k = 0; k < 200; ++k) {
    std::vector<double> v(1 + k % 17);
    for (double& e : v) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      // Dropping 11 bits leaves 53, which a double holds exactly, so mant lies in [0, 1). The
      // exponent below runs from -300 to 299, far enough for plain squares to overflow or
      // underflow.
      double mant = double(s >> 11) / double(1ull << 53);
      int ex = int(s % 600) - 300;
      e = (s & 1 ? -1 : 1) * mant * std::pow(10.0, ex);
    }
    cases.push_back(v);
  }
  for (const auto& v : cases) {
    const double ref = enorm(int(v.size()), v.data());
    // The empty case works too: the division by n gives an infinite agiant that the skipped loop
    // does not use, and the result is 0.
    EXPECT_EQ(minpack::detail::enorm_with_ranges(cminpack_ranges, v), ref);
    // Where every component lies between both pairs of limits, both sum plain squares.
    bool middle = true;
    long double exact = 0;
    for (double e : v) {
      double a = std::fabs(e);
      // The upper limit shrinks with the length because enorm_n divides rgiant by n; for 17
      // components it is about 7.67e17.
      middle = middle && a > 3.834e-20 && a < 1.304e19 / double(v.size());
      exact += (long double)e * e;
    }
    if (middle) {
      EXPECT_EQ(minpack::enorm(v), ref);
    } else if (exact > 0 && std::isfinite(double(exact)) && double(exact) > 1e-300) {
      // Outside the middle range the branches differ, so only closeness to the directly summed
      // value is asked, within about two units of rounding. Sums that do not fit a double are left
      // out: {3e200, 4e200} gives 2.5e401 and is skipped, whereas {1e-30, 1e-30} gives 2e-60 and
      // is checked.
      EXPECT_NEAR(minpack::enorm(v), double(sqrtl(exact)), 4e-16 * double(sqrtl(exact)));
    }
  }
  EXPECT_EQ(minpack::enorm({}), 0.0);
  // Both components fall below the lower limit, so the scaled sum is used: x3max = 1e-30 and s3 =
  // 1 + 1, giving 1e-30 * sqrt(2).
  EXPECT_NEAR(minpack::enorm(std::vector<double>{1e-30, 1e-30}), 1.4142135623730951e-30, 1e-44);
}

// x' = A x - b with a known root: a linear system converges on the first Jacobian.
struct Linear {
  // The root is (1, 1): 2 + 1 - 3 = 0 and 1 - 3 + 2 = 0.
  static void f(std::span<const double> x, std::span<double> r) {
    r[0] = 2 * x[0] + x[1] - 3;
    r[1] = x[0] - 3 * x[1] + 2;
  }
};

TEST(HybrdCommon, RootAtStartNeedsOneJacobianAndOneTrial) {
  int nfev = 0, njev = 0;
  minpack::Residuals fcn = [&](std::span<const double> x, std::span<double> r) {
    ++nfev;
    Linear::f(x, r);
  };
  minpack::Jacobian jac = [&](std::span<const double>, std::span<double> j) {
    ++njev;
    // Stored by columns: j[0] and j[1] are the derivatives of both residuals by x[0].
    j[0] = 2, j[1] = 1, j[2] = 1, j[3] = -3;
  };
  HybrdOptions opts;
  std::vector<double> x{1, 1}, f(2);
  EXPECT_EQ(minpack::hybrd_common(fcn, jac, opts, 2, x, f, tol, 100, 0, 100),
            HybrdStatus::converged);
  // One evaluation at the start and one at the trial point. The step has zero length, and the
  // fnorm == 0 test returns before the Broyden update would divide by pnorm = 0.
  EXPECT_EQ(nfev, 2);
  EXPECT_EQ(njev, 1);
  EXPECT_EQ(x, (std::vector<double>{1, 1}));
}

// The abort hook is first polled after the starting evaluation and before any difference step
// touches x, hence exactly one call.
TEST(HybrdCommon, AbortAtOnceLeavesXUnchanged) {
  int nfev = 0;
  minpack::Residuals fcn = [&](std::span<const double> x, std::span<double> r) {
    ++nfev;
    Linear::f(x, r);
  };
  HybrdOptions opts;
  opts.abort = [] { return true; };
  std::vector<double> x{5, -7}, f(2);
  EXPECT_EQ(minpack::hybrd_hooked(fcn, opts, 2, x, f, tol, 100, 0, 100), HybrdStatus::aborted);
  EXPECT_EQ(nfev, 1);
  EXPECT_EQ(x, (std::vector<double>{5, -7}));
}

TEST(HybrdCommon, AbortAfterSomeTrialsKeepsLastAcceptedIterate) {
  const auto probs = mgh::problems();
  const mgh::Problem& p = probs[0];  // Rosenbrock
  int nfev = 0;
  std::vector<double> last_f;
  minpack::Residuals fcn = [&](std::span<const double> x, std::span<double> r) {
    ++nfev;
    p.fcn(p.n, x.data(), r.data());
  };
  minpack::Jacobian jac = [&](std::span<const double> x, std::span<double> j) {
    p.jac(p.n, x.data(), j.data());
  };
  HybrdOptions opts;
  // Evaluation 1 is the start and 2 to 4 are trials, since the analytic Jacobian adds none. The
  // poll after a trial comes before its acceptance, so the fourth point is discarded and x and
  // fvec keep the last accepted pair.
  opts.abort = [&] { return nfev >= 4; };
  std::vector<double> x = p.x0, f(2);
  EXPECT_EQ(minpack::hybrj_hooked(fcn, jac, opts, 2, x, f, tol, 100, 100), HybrdStatus::aborted);
  std::vector<double> fx(2);
  p.fcn(2, x.data(), fx.data());
  EXPECT_EQ(f, fx);  // fvec belongs to the returned x
}

// The limit is tested only after a trial step, so even maxfev 1 costs two evaluations: the start
// and the first trial.
TEST(HybrdCommon, MaxfevOneStopsAfterFirstTrial) {
  const auto probs = mgh::problems();
  const mgh::Problem& p = probs[0];
  int nfev = 0;
  minpack::Residuals fcn = [&](std::span<const double> x, std::span<double> r) {
    ++nfev;
    p.fcn(p.n, x.data(), r.data());
  };
  minpack::Jacobian jac = [&](std::span<const double> x, std::span<double> j) {
    p.jac(p.n, x.data(), j.data());
  };
  HybrdOptions opts;
  std::vector<double> x = p.x0, f(2);
  EXPECT_EQ(minpack::hybrj_hooked(fcn, jac, opts, 2, x, f, tol, 1, 100),
            HybrdStatus::max_evaluations);
  EXPECT_EQ(nfev, 2);
}

TEST(HybrdCommon, CopiesJacobianOutAndStepsAgainstTheResidualSign) {
  // f = (x0^2 - 4, x1 - 1) from (1.3, 3) with epsfcn 1e-4 (relative step 0.01): f0 < 0, so the
  // step of column 0 is negative and the difference quotient is 2*x0 + h < 2.6 (the published
  // positive step would give more than 2.6).
  int checks = 0;
  std::vector<double> jac_out(4), first_jacobian;
  minpack::Residuals fcn = [](std::span<const double> x, std::span<double> r) {
    r[0] = x[0] * x[0] - 4;
    r[1] = x[1] - 1;
  };
  HybrdOptions opts;
  opts.jacobian_out = jac_out;
  // hybrd_common fills jacobian_out after the second poll, so the third is the first to see it.
  // The copy is taken there because a later Jacobian would overwrite the array.
  opts.abort = [&] {
    // 1: after the first evaluation, 2: after the Jacobian, 3: after the first trial.
    if (++checks == 3) first_jacobian = jac_out;
    return false;
  };
  std::vector<double> x{1.3, 3}, f(2);
  EXPECT_EQ(minpack::hybrd_hooked(fcn, opts, 2, x, f, 1e-12, 200, 1e-4, 100),
            HybrdStatus::converged);
  EXPECT_NEAR(x[0], 2, 1e-9);
  EXPECT_NEAR(x[1], 1, 1e-12);
  ASSERT_EQ(first_jacobian.size(), 4u);
  // Repeats the port's rounding: sqrt(1e-4) * 1.3 = 0.013, negated because f0 = -2.31. The
  // quotient ((1.3 + h)^2 - 1.3^2) / h equals 2.6 + h, about 2.587.
  const double h = (1.3 - 0.013) - 1.3;
  EXPECT_LT(first_jacobian[0], 2.6);
  EXPECT_NEAR(first_jacobian[0], 2.6 + h, 1e-12);
  // Exact zero is right here: the second residual does not depend on x[0], so its difference
  // cancels fully. Dividing by the negative h may give -0.0, which compares equal.
  EXPECT_EQ(first_jacobian[1], 0.0);
  EXPECT_EQ(first_jacobian[2], 0.0);
  EXPECT_NEAR(first_jacobian[3], 1.0, 1e-12);
}

// Given scale factors are used as they are throughout, as the published mode 2: the run equals
// cminpack's hybrj in mode 2 with the same factors, and the caller's factors stay untouched.
TEST(HybrdCommon, GivenScaleFactorsAreNeverChanged) {
  const auto probs = mgh::problems();
  const mgh::Problem& p = probs[3];  // Wood
  // Unequal factors make a change of scaling visible; Wood has four unknowns, one for each factor.
  std::vector<double> diag{1, 2, 3, 4};
  const std::vector<double> before = diag;
  const SolveRun ref = run_cminpack_hybrj(p, p.x0, 2, diag);
  const SolveRun port = run_port(p, p.x0, true, &diag, 100 * (int(p.n) + 1), cminpack_ranges);
  EXPECT_EQ(diag, before);
  EXPECT_EQ(port.status, ref.status);
  EXPECT_EQ(port.nfev, ref.nfev);
  EXPECT_EQ(port.x, ref.x);
}

// Each EXPECT_DEATH statement runs in a child process, so the abort does not end the test, and its
// text is matched against stderr. The length of x is checked first, which is why the second call
// needs x2 with two values before the 3 != 2 * 2 mismatch of jacobian_out can be reached.
TEST(HybrdCommonDeathTest, ShortArraysStopTheCall) {
  minpack::Residuals fcn = [](std::span<const double>, std::span<double>) {};
  std::vector<double> x(1), f(2), jo(3);
  HybrdOptions opts;
  EXPECT_DEATH(minpack::hybrd_hooked(fcn, opts, 2, x, f, tol, 10, 0, 100), "x and fvec");
  std::vector<double> x2(2);
  opts.jacobian_out = jo;
  EXPECT_DEATH(minpack::hybrd_hooked(fcn, opts, 2, x2, f, tol, 10, 0, 100), "jacobian_out");
}

}  // namespace
