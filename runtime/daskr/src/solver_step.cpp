// One step of the DAE integration (ddstp with the direct nonlinear solver) and the iteration
// matrix of the direct method (dmatd).
#include <algorithm>
#include <cmath>
#include <span>

#include "daskr/linpack.hpp"
#include "daskr/solver.hpp"
#include "internal.hpp"
#include "work_layout.hpp"

namespace daskr::solver {
namespace {

using namespace layout;
using detail::dslvd;

// Newton iterations per nonlinear solve of the direct method.
constexpr int32_t max_newton_iterations = 4;
// The iteration matrix is rebuilt when cj leaves [(1-xrate)/(1+xrate), its reciprocal] times the
// cj it was built with.
constexpr double xrate = 0.25;

// One Newton correction: Y -= delta, E -= delta, Y' -= CJ*delta, then the rate test on the
// weighted norm of the correction (the first correction sets the reference norm).
enum class Newton { converged, diverged, go_on };

// The rate test needs a reference, so the iteration with m = 0 stores its norm in oldnrm and later
// ones take the m-th root of the ratio to it. The rate s outlives the call: a later solve may
// accept its first correction with the s left here.
Newton apply_correction(size_t n, int32_t neq, const double* delta, const double* wt, double cj,
                        int32_t m, double tolnew, double epcon, double* y, double* e,
                        double* yprime, double& oldnrm, double& s) {
  for (size_t i = 0; i < n; ++i) {
    y[i] = y[i] - delta[i];
    e[i] = e[i] - delta[i];
    yprime[i] = yprime[i] - cj * delta[i];
  }
  const double delnrm = ddwnrm(neq, delta, wt);
  if (m == 0) {
    oldnrm = delnrm;
    // Leaving here on a tiny first correction also keeps oldnrm above tolnew, so with a
    // non-negative tolnew the division at m = 1 never has a zero divisor.
    if (delnrm <= tolnew) return Newton::converged;
  } else {
    const double rate = std::pow(delnrm / oldnrm, 1.0 / m);
    if (rate > 0.9) return Newton::diverged;
    // s is the geometric series factor that turns the last correction into an estimate of the
    // error still left. With norms 1 at m = 0 and 0.04 at m = 2, rate is 0.2, s is 0.25 and the
    // estimate is 0.01.
    s = rate / (1.0 - rate);
  }
  return s * delnrm <= epcon ? Newton::converged : Newton::go_on;
}

// The increment of component i for a difference quotient: at least the weight 1/ewt(i), signed
// like h*y'(i) (positive when that is 0), and rounded so that y(i) + del is exact.
double difference_increment(double yi, double ypi, double h, double ewti, double squr) {
  double del = std::max(squr * std::max(std::fabs(yi), std::fabs(h * ypi)), 1.0 / ewti);
  if (h * ypi < 0.0) del = -del;
  // Returning the rounded difference instead of del makes the quotient divide by the amount y
  // really moves. Simplifying it algebraically would lose that.
  return (yi + del) - yi;
}

// Result of the nonlinear solve of one step.
enum class NlsResult { converged, recoverable, unrecoverable };

// The modified Newton iteration of the direct method (published DNEDD and DNSD). Predicts y and
// y' from phi, evaluates the residual, rebuilds the iteration matrix when needed and iterates.
NlsResult nonlinear_direct(double x, double* y, double* yprime, int32_t neq, ResFn res,
                           JacdFn jacd, double h, const double* wt, int32_t jstart, int32_t* idid,
                           double* rpar, int32_t* ipar, const double* phi, const double* gamma,
                           double* delta, double* e, double* wm, int32_t* iwm, double cj,
                           double& cjold, double cjlast, double& s, double uround, double epcon,
                           int32_t& jcalc, int32_t kp1, int32_t nonneg) {
  const size_t n = static_cast<size_t>(neq);
  // The first step has no usable matrix or cjold, so both are set before the ratio cj / cjold is
  // formed.
  if (jstart == 0) {
    cjold = cj;
    jcalc = -1;
  }
  // With xrate 0.25 the bounds are 0.75 / 1.25 = 0.6 and 1.667. Cutting h to a quarter at the same
  // order makes cj four times larger and forces a rebuild, while a cut to 0.9 gives a ratio of
  // 1.11 and keeps the matrix.
  const double temp1 = (1.0 - xrate) / (1.0 + xrate);
  const double temp2 = 1.0 / temp1;
  if (cj / cjold < temp1 || cj / cjold > temp2) jcalc = -1;
  // The remembered rate belongs to the previous cj. The value 100 is a pessimistic stand-by that
  // lets a first correction pass only if it is very small.
  if (cj != cjlast) s = 100.0;

  int32_t ires = 0;
  int32_t ierj = 0;
  bool failed = false;
  // At most two passes: a pass that starts with jcalc -1 sets it to 0, and 0 rules out another
  // retry.
  for (;;) {
    ierj = 0;
    ires = 0;
    // Predict the solution and its derivative.
    for (size_t i = 0; i < n; ++i) {
      // Starting again from phi also drops the corrections a failed earlier pass made to y and y'.
      y[i] = phi[i];
      yprime[i] = 0.0;
    }
    for (int32_t j = 2; j <= kp1; ++j) {
      const double* phij = phi + (j - 1) * n;
      for (size_t i = 0; i < n; ++i) {
        y[i] = y[i] + phij[i];
        yprime[i] = yprime[i] + gamma[j - 1] * phij[i];
      }
    }
    // A correction below 100 roundoff units of the predicted y cannot be improved on, so it counts
    // as converged whatever the rate.
    const double tolnew = 100.0 * uround * ddwnrm(neq, y, wt);

    count(iwm[LNRE - 1]);
    ires = 0;
    res(&x, y, yprime, &cj, delta, &ires, rpar, ipar);
    if (ires < 0) {
      failed = true;
      break;
    }
    // jcalc is -1 when a new matrix is required, 0 when it was built during this solve and 1 when
    // it is left from an earlier one.
    if (jcalc == -1) {
      count(iwm[LNJE - 1]);
      jcalc = 0;
      dmatd(neq, &x, y, yprime, delta, &cj, &h, &ierj, wt, e, wm, iwm, res, &ires, &uround,
            jacd, rpar, ipar);
      cjold = cj;
      s = 100.0;
      if (ires < 0 || ierj != 0) {
        failed = true;
        break;
      }
    }

    // Newton loop.
    const double confac = 2.0 / (1.0 + cj / cjold);
    // Must follow dmatd, which uses e as scratch for its perturbed residuals. From here e sums up
    // the difference between the corrected and the predicted y, which ddstp needs for its error
    // test.
    std::fill(e, e + n, 0.0);
    bool converged = false;
    double oldnrm = 0.0;
    for (int32_t m = 0;;) {
      count(iwm[LNNI - 1]);
      for (size_t i = 0; i < n; ++i) delta[i] = delta[i] * confac;
      dslvd(neq, delta, wm, iwm);
      const Newton verdict =
          apply_correction(n, neq, delta, wt, cj, m, tolnew, epcon, y, e, yprime, oldnrm, s);
      if (verdict == Newton::diverged) break;
      if (verdict == Newton::converged) {
        converged = true;
        break;
      }
      ++m;
      if (m >= max_newton_iterations) break;
      count(iwm[LNRE - 1]);
      ires = 0;
      res(&x, y, yprime, &cj, delta, &ires, rpar, ipar);
      if (ires < 0) break;
    }
    if (converged) break;
    // A recoverable failure with an old matrix is retried once with a fresh one.
    if (ires > -2 && jcalc != 0) {
      jcalc = -1;
      continue;
    }
    failed = true;
    break;
  }

  // Negative components are tolerated while their weighted norm stays within epcon. They are then
  // removed through e, so the differences ddstp updates from e lead to zero there; y itself is not
  // changed.
  if (!failed && nonneg != 0) {
    for (size_t i = 0; i < n; ++i) delta[i] = std::min(y[i], 0.0);
    if (ddwnrm(neq, delta, wt) > epcon) {
      failed = true;
    } else {
      for (size_t i = 0; i < n; ++i) e[i] = e[i] - delta[i];
    }
  }
  // Set on failure too, so the next attempt may reuse the matrix if cj has stayed within the
  // bounds.
  jcalc = 1;
  if (!failed) return NlsResult::converged;
  if (ires <= -2) {
    *idid = -11;
    return NlsResult::unrecoverable;
  }
  // When the iteration merely fails to converge, neither code applies and idid keeps the 1 set by
  // ddstp, which replaces it with -7 if it gives up.
  if (ires == -1) *idid = -10;
  if (ierj != 0) *idid = -8;
  return NlsResult::recoverable;
}

// The modified Newton iteration of the Krylov method (published DNEDK and DNSK): as the direct
// method, with the preconditioner set up by jack instead of the matrix, and each correction
// from dslvk.
NlsResult nonlinear_krylov(double x, double* y, double* yprime, int32_t neq, ResFn res,
                           JackFn jack, PsolFn psol, double h, double* wt, int32_t jstart,
                           int32_t* idid, double* rpar, int32_t* ipar, const double* phi,
                           const double* gamma, double* savr, double* delta, double* e,
                           double* wm, int32_t* iwm, double cj, double& cjold, double cjlast,
                           double& s, double epli, double sqrn, double rsqrn, double epcon,
                           int32_t& jcalc, int32_t jflg, int32_t kp1, int32_t nonneg) {
  const size_t n = static_cast<size_t>(neq);
  if (jstart == 0) {
    cjold = cj;
    jcalc = -1;
    s = 100.0;
  }
  // With any other jflg, jcalc becomes 0, so jack is not called and a failed iteration is not
  // retried, even on the first step.
  if (jflg == 1) {
    const double temp1 = (1.0 - xrate) / (1.0 + xrate);
    const double temp2 = 1.0 / temp1;
    if (cj / cjold < temp1 || cj / cjold > temp2) jcalc = -1;
    if (cj != cjlast) s = 100.0;
  } else {
    jcalc = 0;
  }
  // The same value serves as the tolerance handed to the linear solver and as the threshold for
  // accepting a first correction outright.
  const double eplin = epli * epcon;
  const double tolnew = eplin;
  // The stored positions are 1-based, hence the -1 here and on the next line.
  double* wp = wm + iwm[LLOCWP - 1] - 1;
  int32_t* iwp = iwm + iwm[LLCIWP - 1] - 1;

  int32_t ires = 0;
  int32_t ierpj = 0;
  int32_t iersl = 0;
  bool failed = false;
  for (;;) {
    ires = 0;
    ierpj = 0;
    iersl = 0;
    for (size_t i = 0; i < n; ++i) {
      y[i] = phi[i];
      yprime[i] = 0.0;
    }
    for (int32_t j = 2; j <= kp1; ++j) {
      const double* phij = phi + (j - 1) * n;
      for (size_t i = 0; i < n; ++i) {
        y[i] = y[i] + phij[i];
        yprime[i] = yprime[i] + gamma[j - 1] * phij[i];
      }
    }
    count(iwm[LNRE - 1]);
    res(&x, y, yprime, &cj, delta, &ires, rpar, ipar);
    if (ires < 0) {
      failed = true;
      break;
    }
    if (jcalc == -1) {
      count(iwm[LNJE - 1]);
      jcalc = 0;
      jack(res, &ires, &neq, &x, y, yprime, wt, delta, e, &h, &cj, wp, iwp, &ierpj, rpar, ipar);
      cjold = cj;
      s = 100.0;
      if (ires < 0 || ierpj != 0) {
        failed = true;
        break;
      }
    }

    std::fill(e, e + n, 0.0);
    bool converged = false;
    double oldnrm = 0.0;
    for (int32_t m = 0;;) {
      count(iwm[LNNI - 1]);
      // delta holds the residual now but the correction after dslvk, so the residual is kept in
      // savr for use during the solve.
      std::copy(delta, delta + n, savr);
      double rhok = 0.0;
      dslvk(neq, y, x, yprime, savr, delta, wt, wm, iwm, res, &ires, psol, &iersl, cj, eplin,
            sqrn, rsqrn, &rhok, rpar, ipar);
      // A positive iersl is recoverable and may lead to a retry with a new preconditioner. A
      // negative one skips the retry and ends as -13 below.
      if (ires != 0 || iersl != 0) break;
      const Newton verdict =
          apply_correction(n, neq, delta, wt, cj, m, tolnew, epcon, y, e, yprime, oldnrm, s);
      if (verdict == Newton::diverged) break;
      if (verdict == Newton::converged) {
        converged = true;
        break;
      }
      ++m;
      if (m >= max_newton_iterations) break;
      count(iwm[LNRE - 1]);
      ires = 0;
      res(&x, y, yprime, &cj, delta, &ires, rpar, ipar);
      if (ires < 0) break;
    }
    if (converged) break;
    // A recoverable failure with an old preconditioner is retried once with a fresh one.
    if (ires > -2 && iersl >= 0 && jcalc != 0) {
      jcalc = -1;
      continue;
    }
    failed = true;
    break;
  }

  if (!failed && nonneg != 0) {
    for (size_t i = 0; i < n; ++i) delta[i] = std::min(y[i], 0.0);
    if (ddwnrm(neq, delta, wt) > epcon) {
      failed = true;
    } else {
      for (size_t i = 0; i < n; ++i) e[i] = e[i] - delta[i];
    }
  }
  jcalc = 1;
  if (!failed) return NlsResult::converged;
  // The unrecoverable cases are tested first and return at once; among the recoverable codes a
  // later assignment replaces an earlier one.
  if (ires <= -2) {
    *idid = -11;
    return NlsResult::unrecoverable;
  }
  if (iersl < 0) {
    *idid = -13;
    return NlsResult::unrecoverable;
  }
  if (ires == -1) *idid = -10;
  if (ierpj != 0) *idid = -5;
  if (iersl > 0) *idid = -14;
  return NlsResult::recoverable;
}

}  // namespace

namespace detail {

// Solves with the factors of the iteration matrix in place of delta.
void dslvd(int32_t neq, double* delta, const double* wm, const int32_t* iwm) {
  const int32_t lenpd = iwm[LNPD - 1];
  std::span<const double> matrix(wm, static_cast<size_t>(lenpd));
  std::span<const int32_t> pivots(iwm + iwm[LLCIWP - 1] - 1, static_cast<size_t>(neq));
  std::span<double> b(delta, static_cast<size_t>(neq));
  // Once factored, a matrix from jacd and one from differences are solved alike, so the types pair
  // up as full (1, 2) and banded (4, 5). Any other type leaves delta as it is.
  switch (iwm[LMTYPE - 1]) {
    case 1:
    case 2:
      linpack::dgesl(matrix, neq, neq, pivots, b, 0);
      break;
    case 4:
    case 5: {
      const int32_t ml = iwm[LML - 1];
      const int32_t mu = iwm[LMU - 1];
      // Band storage has ml rows more than the band itself, to hold the fill-in from pivoting: ml
      // = 1 and mu = 2 give 5 rows for a band of 4. dmatd must factor with the same leading
      // dimension.
      linpack::dgbsl(matrix, 2 * ml + mu + 1, neq, ml, mu, pivots, b, 0);
      break;
    }
    default:
      break;
  }
}

}  // namespace detail

// Tests the sign constraints: 2 demands y > 0, 1 demands y >= 0, -1 demands y <= 0 and -2 demands
// y < 0; other codes leave the component free. iret is the 1-based index of the first violation,
// or 0 if there is none.
void dcnst0(int32_t neq, const double* y, const int32_t* icnstr, int32_t* iret) {
  *iret = 0;
  for (int32_t i = 0; i < neq; ++i) {
    const double yi = y[i];
    bool bad = false;
    switch (icnstr[i]) {
      case 2: bad = yi <= 0.0; break;
      case 1: bad = yi < 0.0; break;
      case -1: bad = yi > 0.0; break;
      case -2: bad = yi >= 0.0; break;
      default: break;
    }
    if (bad) {
      *iret = i + 1;
      return;
    }
  }
}

// Forms dF/dy + cj * dF/dy' in wm and factors it in place for dslvd. delta must hold the residual
// at the unperturbed y and y', since the difference quotients subtract it.
void dmatd(int32_t neq, const double* x, double* y, double* yprime, const double* delta,
           const double* cj, const double* h, int32_t* ier, const double* ewt, double* e,
           double* wm, int32_t* iwm, ResFn res, int32_t* ires, const double* uround, JacdFn jacd,
           double* rpar, int32_t* ipar) {
  const size_t n = static_cast<size_t>(neq);
  const int32_t lenpd = iwm[LNPD - 1];
  std::span<double> matrix(wm, static_cast<size_t>(lenpd));
  std::span<int32_t> pivots(iwm + iwm[LLCIWP - 1] - 1, n);
  const double squr = std::sqrt(*uround);
  *ier = 0;
  switch (iwm[LMTYPE - 1]) {
    case 1:
      // Cleared first so that jacd needs to store just the nonzero elements.
      std::fill(matrix.begin(), matrix.end(), 0.0);
      jacd(x, y, yprime, delta, wm, cj, h, ewt, rpar, ipar);
      // A zero pivot is reported through ier, which nonlinear_direct turns into a recoverable
      // failure with idid -8.
      linpack::dgefa(matrix, neq, neq, pivots, *ier);
      return;
    case 2: {
      *ires = 0;
      for (size_t i = 0; i < n; ++i) {
        const double del = difference_increment(y[i], yprime[i], *h, ewt[i], squr);
        const double ysave = y[i];
        const double ypsave = yprime[i];
        y[i] = y[i] + del;
        // Moving y' by cj * del together with y yields both parts of the matrix column from one
        // residual call.
        yprime[i] = yprime[i] + *cj * del;
        count(iwm[LNRE - 1]);
        res(x, y, yprime, cj, e, ires, rpar, ipar);
        // This return skips the restore below. nonlinear_direct then ends the solve, and y and y'
        // are formed again from phi.
        if (*ires < 0) return;
        double* column = wm + i * n;
        for (size_t l = 0; l < n; ++l) column[l] = (e[l] - delta[l]) / del;
        y[i] = ysave;
        yprime[i] = ypsave;
      }
      linpack::dgefa(matrix, neq, neq, pivots, *ier);
      return;
    }
    case 4: {
      std::fill(matrix.begin(), matrix.end(), 0.0);
      jacd(x, y, yprime, delta, wm, cj, h, ewt, rpar, ipar);
      const int32_t ml = iwm[LML - 1];
      const int32_t mu = iwm[LMU - 1];
      linpack::dgbfa(matrix, 2 * ml + mu + 1, neq, ml, mu, pivots, *ier);
      return;
    }
    case 5: {
      const int32_t ml = iwm[LML - 1];
      const int32_t mu = iwm[LMU - 1];
      const int32_t mband = ml + mu + 1;
      const int32_t mba = std::min(mband, neq);
      const int32_t meband = mband + ml;
      const int32_t meb1 = meband - 1;
      // Room for the largest group: with neq = 10 and mband = 3, group 1 holds components 1, 4, 7
      // and 10, and 10 / 3 + 1 = 4.
      const int32_t msave = neq / mband + 1;
      // Saved values of a group: 1-based offsets lenpd+k and lenpd+msave+k of the matrix area.
      double* ysave = wm + lenpd - 1;
      double* ypsave = ysave + msave;
      *ires = 0;
      // Columns mband apart have no row in common, so they can be perturbed together and one
      // residual serves the whole group. A tridiagonal system of 10 equations takes 3 residual
      // calls instead of 10.
      for (int32_t j = 1; j <= mba; ++j) {
        for (int32_t nn = j; nn <= neq; nn += mband) {
          const int32_t k = (nn - j) / mband + 1;
          ysave[k] = y[nn - 1];
          ypsave[k] = yprime[nn - 1];
          const double del = difference_increment(y[nn - 1], yprime[nn - 1], *h, ewt[nn - 1],
                                                  squr);
          y[nn - 1] = y[nn - 1] + del;
          yprime[nn - 1] = yprime[nn - 1] + *cj * del;
        }
        count(iwm[LNRE - 1]);
        res(x, y, yprime, cj, e, ires, rpar, ipar);
        if (*ires < 0) return;
        for (int32_t nn = j; nn <= neq; nn += mband) {
          const int32_t k = (nn - j) / mband + 1;
          y[nn - 1] = ysave[k];
          yprime[nn - 1] = ypsave[k];
          // y and y' must be restored before this call, so that it gives the same del that was
          // applied above.
          const double del = difference_increment(y[nn - 1], yprime[nn - 1], *h, ewt[nn - 1],
                                                  squr);
          const int32_t i1 = std::max(1, nn - mu);
          const int32_t i2 = std::min(neq, nn + ml);
          // Maps row i of column nn to band storage. With ml = mu = 1, meb1 is 3; for nn = i = 3,
          // ii is 8 and the element is wm[10], the third entry of the column that starts at wm[8],
          // which is the diagonal.
          const int64_t ii = static_cast<int64_t>(nn) * meb1 - ml;
          for (int32_t i = i1; i <= i2; ++i) wm[ii + i - 1] = (e[i - 1] - delta[i - 1]) / del;
        }
      }
      linpack::dgbfa(matrix, meband, neq, ml, mu, pivots, *ier);
      return;
    }
    default:
      return;
  }
}

// Attempts the step until it is accepted or given up. Each attempt scales phi, solves for y and
// tests the error; a failure undoes the scaling before h or the order changes. On return tn is the
// new time, or the old one if idid is negative.
void ddstp(double* tn, double* y, double* yprime, int32_t neq, ResFn res, JacdFn jacd,
           double hmin, JackFn jack, PsolFn psol, double* h, double* wt, double* vt,
           int32_t* info, int32_t* idid, double* rpar, int32_t* ipar, double* phi, double* savr,
           double* delta, double* e, double* wm, int32_t* iwm, double* alpha, double* beta,
           double* gamma, double* psi, double* sigma, double* cj, double* cjold, double* hold,
           double* s, double* uround, double* epli, double* sqrn, double* rsqrn,
           double* epcon, int32_t* iphase, int32_t* jcalc, int32_t* jflg, int32_t* k,
           int32_t* kold, int32_t* ns, int32_t nonneg, int32_t ntype) {
  const size_t n = static_cast<size_t>(neq);
  auto col = [&](int32_t j) { return phi + static_cast<size_t>(j - 1) * n; };
  const int32_t maxord = iwm[LMXORD - 1];
  int32_t& jstart = info[0];

  // Block 1: set-up.
  const double xold = *tn;
  int32_t ncf = 0;
  int32_t nef = 0;
  if (jstart == 0) {
    *k = 1;
    *kold = 0;
    *hold = 0.0;
    psi[0] = *h;
    *cj = 1.0 / *h;
    *iphase = 0;
    *ns = 0;
  }

  // These outlive the accepted-step block because the first error-test failure takes its new order
  // and step size from knew and est.
  int32_t knew = 0;
  double erkm1 = 0.0, terk = 0.0, terkm1 = 0.0, est = 0.0;
  for (;;) {
    // Block 2: coefficients of the method for the current order and step size.
    const int32_t kp1 = *k + 1;
    const int32_t kp2 = *k + 2;
    const int32_t km1 = *k - 1;
    // ns counts the steps taken with unchanged h and order, this attempt included.
    if (*h != *hold || *k != *kold) *ns = 0;
    *ns = std::min(*ns + 1, *kold + 2);
    const int32_t nsp1 = *ns + 1;
    // After enough equal steps the coefficients stop changing. At constant order 2, ns climbs to
    // 4, which exceeds kp1 = 3, and the old values are kept.
    if (kp1 >= *ns) {
      beta[0] = 1.0;
      alpha[0] = 1.0;
      double temp1 = *h;
      gamma[0] = 0.0;
      sigma[0] = 1.0;
      for (int32_t i = 2; i <= kp1; ++i) {
        // The old psi entry must be read before it is overwritten, as both beta and the next sum
        // need it. On the first step, with psi[0] = h, this gives beta[1] = 1, alpha[1] = 0.5,
        // sigma[1] = 0.5, gamma[1] = 1/h and psi[1] = 2h.
        const double temp2 = psi[i - 2];
        psi[i - 2] = temp1;
        beta[i - 1] = beta[i - 2] * psi[i - 2] / temp2;
        temp1 = temp2 + *h;
        alpha[i - 1] = *h / temp1;
        sigma[i - 1] = (i - 1) * sigma[i - 2] * alpha[i - 1];
        gamma[i - 1] = gamma[i - 2] + alpha[i - 2] / *h;
      }
      psi[kp1 - 1] = temp1;
    }
    double alphas = 0.0;
    double alpha0 = 0.0;
    for (int32_t i = 1; i <= *k; ++i) {
      alphas = alphas - 1.0 / i;
      alpha0 = alpha0 - alpha[i - 1];
    }
    // Saved before cj is replaced, so the nonlinear solver can tell whether its convergence rate
    // still applies. The new cj is 1/h at order 1 and 1.5/h at order 2.
    const double cjlast = *cj;
    *cj = -alphas / *h;
    double ck = std::fabs(alpha[kp1 - 1] + alphas - alpha0);
    ck = std::max(ck, alpha[kp1 - 1]);
    // Columns up to ns have beta 1 and need no scaling. Block 6 must divide exactly the same
    // columns by the same factors.
    for (int32_t j = nsp1; j <= kp1; ++j) {
      double* phij = col(j);
      for (size_t i = 0; i < n; ++i) phij[i] = beta[j - 1] * phij[i];
    }
    *tn = *tn + *h;
    *idid = 1;

    // Block 3: the nonlinear solve.
    NlsResult nls =
        ntype == 1
            ? nonlinear_krylov(*tn, y, yprime, neq, res, jack, psol, *h, wt, jstart, idid, rpar,
                               ipar, phi, gamma, savr, delta, e, wm, iwm, *cj, *cjold, cjlast, *s,
                               *epli, *sqrn, *rsqrn, *epcon, *jcalc, *jflg, kp1, nonneg)
            : nonlinear_direct(*tn, y, yprime, neq, res, jacd, *h, wt, jstart, idid, rpar, ipar,
                               phi, gamma, delta, e, wm, iwm, *cj, *cjold, cjlast, *s, *uround,
                               *epcon, *jcalc, kp1, nonneg);

    bool error_test_failed = false;
    if (nls == NlsResult::converged) {
      // Block 4: error estimates at orders k, k-1, k-2.
      const double enorm = ddwnrm(neq, e, vt);
      const double erk = sigma[kp1 - 1] * enorm;
      terk = (*k + 1) * erk;
      est = erk;
      knew = *k;
      if (*k > 1) {
        const double* phikp1 = col(kp1);
        // Adding the highest difference to e gives the error term one order lower; adding phi
        // column k below gives the one for order k-2.
        for (size_t i = 0; i < n; ++i) delta[i] = phikp1[i] + e[i];
        erkm1 = sigma[*k - 1] * ddwnrm(neq, delta, vt);
        terkm1 = *k * erkm1;
        bool lower;
        if (*k > 2) {
          const double* phik = col(*k);
          for (size_t i = 0; i < n; ++i) delta[i] = phik[i] + delta[i];
          const double erkm2 = sigma[*k - 2] * ddwnrm(neq, delta, vt);
          const double terkm2 = (*k - 1) * erkm2;
          lower = std::max(terkm1, terkm2) <= terk;
        } else {
          // At order 2 there is no third estimate to confirm the trend, so the order drops only if
          // the lower one looks at least twice as good.
          lower = terkm1 <= 0.5 * terk;
        }
        if (lower) {
          knew = *k - 1;
          est = erkm1;
        }
      }
      error_test_failed = ck * enorm > 1.0;

      if (!error_test_failed) {
        // Block 5: the step is accepted; choose the next order and step size.
        *idid = 1;
        count(iwm[LNST - 1]);
        const int32_t kdiff = *k - *kold;
        *kold = *k;
        *hold = *h;
        // Ends the start-up phase, in which each accepted step raises the order and doubles h. A
        // failed step ends it too.
        if (knew == km1 || *k == maxord) *iphase = 1;
        bool size_from_estimate = true;
        if (*iphase == 0) {
          *k = kp1;
          *h = *h * 2.0;
          size_from_estimate = false;
        } else if (knew == km1) {
          *k = km1;
          est = erkm1;
        } else if (!(*k == maxord || kp1 >= *ns || kdiff == 1)) {
          const double* phikp2 = col(kp2);
          for (size_t i = 0; i < n; ++i) delta[i] = e[i] - phikp2[i];
          const double erkp1 = ddwnrm(neq, delta, vt) / (*k + 2);
          const double terkp1 = (*k + 2) * erkp1;
          if (*k == 1) {
            if (!(terkp1 >= 0.5 * terk)) {
              *k = kp1;
              est = erkp1;
            }
          } else if (terkm1 <= std::min(terk, terkp1)) {
            *k = km1;
            est = erkm1;
          } else if (terkp1 < terk && *k != maxord) {
            *k = kp1;
            est = erkp1;
          }
        }
        if (size_from_estimate) {
          // est uses the order chosen above. At k = 1, est 0.1 gives r = 2.24 and h doubles; est
          // 0.3 gives 1.29 and h stays; est 0.5 gives just under 1 and h shrinks to 0.9 of itself.
          const double r = std::pow(2.0 * est + 0.0001, -1.0 / (*k + 1));
          if (r >= 2.0) {
            *h = 2.0 * *h;
          } else if (r <= 1.0) {
            *h = *h * std::max(0.5, std::min(0.9, r));
          }
        }
        // Update the differences for the next step (kp1, kp2 of the order just used).
        if (*kold != maxord) std::copy(e, e + n, col(kp2));
        double* phikp1 = col(kp1);
        for (size_t i = 0; i < n; ++i) phikp1[i] = phikp1[i] + e[i];
        // Runs downwards because each column adds the already updated one above it. Column 1 ends
        // up as the old columns plus e, the accepted solution.
        for (int32_t j = kp1 - 1; j >= 1; --j) {
          double* phij = col(j);
          const double* phij1 = col(j + 1);
          for (size_t i = 0; i < n; ++i) phij[i] = phij[i] + phij1[i];
        }
        jstart = 1;
        return;
      }
    }

    // Block 6: the step failed; restore the history and retry or give up.
    *iphase = 1;
    *tn = xold;
    for (int32_t j = nsp1; j <= kp1; ++j) {
      double* phij = col(j);
      for (size_t i = 0; i < n; ++i) phij[i] = phij[i] / beta[j - 1];
    }
    // Inverts the shift made in block 2, so it must run before h is changed.
    for (int32_t i = 2; i <= kp1; ++i) psi[i - 2] = psi[i - 1] - *h;

    bool give_up = false;
    double r = 0.25;
    if (!error_test_failed) {
      count(iwm[LNCFN - 1]);
      if (nls == NlsResult::unrecoverable) {
        give_up = true;
      } else {
        ++ncf;
        *h = *h * r;
        // Each failed solve cuts h to a quarter, and the tenth failure or an h below hmin ends the
        // attempts.
        if (!(ncf < 10 && std::fabs(*h) >= hmin)) {
          if (*idid == 1) *idid = -7;
          if (nef >= 3) *idid = -9;
          give_up = true;
        }
      }
    } else {
      ++nef;
      count(iwm[LETF - 1]);
      if (nef == 1) {
        *k = knew;
        // For est = 2 at order 1 this is 0.9 / sqrt(4.0001), about 0.45. A second failure uses the
        // fixed 0.25, and from the third on the order also drops to 1.
        r = 0.90 * std::pow(2.0 * est + 0.0001, -1.0 / (*k + 1));
        r = std::max(0.25, std::min(0.9, r));
        *h = *h * r;
      } else if (nef == 2) {
        *k = knew;
        *h = r * *h;
      } else {
        *k = 1;
        *h = r * *h;
      }
      if (!(std::fabs(*h) >= hmin)) {
        *idid = -6;
        give_up = true;
      }
    }

    if (give_up) {
      // tn is back at the old time here, so y and y' are returned for the last accepted point.
      ddatrp(y, yprime, neq, *k, phi, psi, *tn, *tn);
      jstart = 1;
      // Guarantees that the caller sees a negative idid after giving up.
      if (*idid >= 0) *idid = -7;
      return;
    }
    // Retry; before the first successful step the initial history is rescaled.
    if (*kold == 0) {
      psi[0] = *h;
      double* phi2 = col(2);
      for (size_t i = 0; i < n; ++i) phi2[i] = r * phi2[i];
    }
  }
}

}  // namespace daskr::solver
