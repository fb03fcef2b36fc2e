// Consistent initial values of the DAE integration (ddasic): a damped Newton iteration with a
// backtracking line search and optional sign constraints, with the direct or the Krylov linear
// solver, and step-size cuts on failure.
#include <algorithm>
#include <cmath>

#include "daskr/auxiliary.hpp"
#include "daskr/solver.hpp"
#include "internal.hpp"
#include "work_layout.hpp"

namespace daskr::solver {
namespace {

using namespace layout;

constexpr double h_cut = 0.1;
constexpr double rate_limit = 0.8;
constexpr double sufficient_decrease = 0.0001;
constexpr double violation_shrink = 0.6;
constexpr double long_step_shrink = 0.9;
constexpr double max_relative_change = 0.4;

// One trace line of the calculation (level 0, printed while messages are on).
void trace(const char* msg, int32_t ni, int32_t i1, int32_t nr, double r1, double r2 = 0.0) {
  auxiliary::xerrwd(msg, 1, 0, ni, i1, 0, nr, r1, r2);
}

// Everything one initial-condition calculation works with.
struct IcState {
  double tn;
  double* y;
  double* yprime;
  int32_t neq;
  int32_t icopt;
  const int32_t* id;
  double epconi;
  ResFn res;
  JacdFn jacd;
  JackFn jack;
  PsolFn psol;
  double* h;
  double tscale;
  double* wt;
  double* rpar;
  int32_t* ipar;
  double* savr;
  double* delta;
  double* e;
  double* ynew;
  double* ypnew;
  double* pwk;
  double* wm;
  int32_t* iwm;
  double uround;
  double epli;
  double sqrn;
  double rsqrn;
  double stptol;
  int32_t jflg;
  int32_t icnflg;
  const int32_t* icnstr;
  bool krylov;
  double cj = 0.0;
  double eplin = 0.0;
  int32_t ires = 0;
  int32_t jskip = 0;

  size_t n() const { return static_cast<size_t>(neq); }
  int32_t kprin() const { return iwm[LKPRIN - 1]; }
  double* wp() const { return wm + iwm[LLOCWP - 1] - 1; }
  int32_t* iwp() const { return iwm + iwm[LLCIWP - 1] - 1; }
  // The norm of a correction: a Y' correction (option 1 with a time scale) is measured as the
  // change of Y it makes over the time scale.
  double scaled(double norm) const {
    return tscale > 0.0 ? norm * tscale * std::fabs(cj) : norm;
  }

  // The point Y - rl*p (algebraic components, option 1; every component, option 2) and
  // Y' - rl*CJ*p (differential components, option 1) into ynew, ypnew.
  void new_point(double rl, const double* p) const {
    for (size_t i = 0; i < n(); ++i) {
      const bool moves_y = icopt == 2 || id[i] < 0;
      if (moves_y) {
        ynew[i] = y[i] - rl * p[i];
        ypnew[i] = yprime[i];
      } else {
        ynew[i] = y[i];
        ypnew[i] = yprime[i] - rl * cj * p[i];
      }
    }
  }

  // Sign constraints of the new point against Y. Returns 0 when they hold and the step is not
  // too long, else the component to report, with tau reduced.
  int32_t check_constraints(double* tau) const {
    double rdymx = 0.0;
    int32_t ivar = 0;
    for (size_t i = 0; i < n(); ++i) {
      const int32_t code = icnstr[i];
      if (code == 2 || code == -2) {
        const double rdy = std::fabs((ynew[i] - y[i]) / y[i]);
        if (rdy > rdymx) {
          rdymx = rdy;
          ivar = static_cast<int32_t>(i) + 1;
        }
      }
      const double v = ynew[i];
      const bool bad = (code == 2 && v <= 0.0) || (code == 1 && v < 0.0) ||
                       (code == -1 && v > 0.0) || (code == -2 && v >= 0.0);
      if (bad) {
        *tau = violation_shrink * *tau;
        return static_cast<int32_t>(i) + 1;
      }
    }
    if (rdymx >= max_relative_change) {
      *tau = long_step_shrink * *tau * max_relative_change / rdymx;
      return ivar;
    }
    return 0;
  }

  // The norm function at (ynew, ypnew), the solved residual left in e. False when res (or the
  // preconditioner solve) failed.
  bool norm_at_new_point(double* fnrmp) {
    if (!krylov) {
      ires = 0;
      res(&tn, ynew, ypnew, &cj, e, &ires, rpar, ipar);
      if (ires < 0) return false;
      detail::dslvd(neq, e, wm, iwm);
      *fnrmp = scaled(ddwnrm(neq, e, wt));
      return true;
    }
    int32_t ier = 0;
    dfnrmk(neq, ynew, tn, ypnew, savr, e, cj, tscale, wt, sqrn, rsqrn, res, &ires, psol, 0, &ier,
           fnrmp, eplin, wp(), iwp(), pwk, rpar, ipar);
    return ires >= 0 && ier == 0;
  }

  // Line search along p (its weighted norm pnrm) from the current point with norm *fnrm.
  // Returns 0 (the new point is accepted: Y, Y' and *fnrm updated), 1 (no acceptable step) or
  // 3 (res failed).
  int32_t line_search(double* p, double pnrm, double* fnrm) {
    const char* entry = krylov ? "------ IN ROUTINE DLINSK-- PNRM = (R1)"
                               : "------ IN ROUTINE DLINSD-- PNRM = (R1)";
    const char* leaving = krylov ? "------ LEAVING ROUTINE DLINSK, FNRM = (R1)"
                                 : "------ LEAVING ROUTINE DLINSD, FNRM = (R1)";
    const int32_t lsoff = iwm[LLSOFF - 1];
    const double f1nrm = *fnrm * *fnrm / 2.0;
    double ratio = 1.0;
    if (kprin() >= 2) trace(entry, 0, 0, 1, pnrm);
    double rl = 1.0;
    if (icnflg == 1) {
      for (;;) {
        new_point(rl, p);
        double tau = pnrm;
        const int32_t ivar = check_constraints(&tau);
        if (ivar == 0) break;
        const double shrink = tau / pnrm;
        for (size_t i = 0; i < n(); ++i) p[i] = p[i] * shrink;
        ratio = ratio * shrink;
        pnrm = tau;
        if (kprin() >= 2) {
          trace("------ CONSTRAINT VIOL., PNRM = (R1), INDEX = (I1)", 1, ivar, 1, pnrm);
        }
        if (!(pnrm > stptol)) return 1;
      }
    }
    const double slope = -2.0 * f1nrm * ratio;
    const double rlmin = stptol / pnrm;
    if (lsoff == 0 && kprin() >= 2) trace("------ MIN. LAMBDA = (R1)", 0, 0, 1, rlmin);
    double fnrmp = 0.0;
    for (;;) {
      new_point(rl, p);
      const bool ok = norm_at_new_point(&fnrmp);
      count(iwm[LNRE - 1]);
      if (!ok) return 3;
      if (lsoff == 1) break;
      const double f1nrmp = fnrmp * fnrmp / 2.0;
      if (kprin() >= 2) {
        trace("------ LAMBDA = (R1)", 0, 0, 1, rl);
        trace("------ NORM(F1) = (R1),  NORM(F1NEW) = (R2)", 0, 0, 2, f1nrm, f1nrmp);
      }
      if (f1nrmp <= f1nrm + sufficient_decrease * slope * rl) break;
      // Also ends a search whose bound is not a positive number (a correction of infinite or
      // undefined norm), which would otherwise halve rl for ever.
      if (!(rl >= rlmin) || !(rlmin > 0.0)) return 1;
      rl = 0.5 * rl;
    }
    std::copy(ynew, ynew + n(), y);
    std::copy(ypnew, ypnew + n(), yprime);
    *fnrm = fnrmp;
    if (kprin() >= 1) trace(leaving, 0, 0, 1, *fnrm);
    return 0;
  }

  int32_t result(bool converged, int32_t iernew) const {
    if (converged) return 0;
    if (ires <= -2 || iernew == -1) return -1;
    return iernew == 1 ? 1 : 2;
  }

  // The inner solve with the direct method: returns IERNLS (0 converged, 1 slow convergence,
  // 2 other recoverable failure, -1 unrecoverable).
  int32_t solve_direct() {
    const int32_t mxnit = iwm[LMXNIT - 1];
    const int32_t mxnj = iwm[LMXNJ - 1];
    int32_t nj = 0;
    count(iwm[LNRE - 1]);
    ires = 0;
    res(&tn, y, yprime, &cj, delta, &ires, rpar, ipar);
    if (ires < 0) return result(false, 0);
    for (;;) {
      ++nj;
      count(iwm[LNJE - 1]);
      int32_t ier = 0;
      dmatd(neq, &tn, y, yprime, delta, &cj, h, &ier, wt, e, wm, iwm, res, &ires, &uround, jacd,
            rpar, ipar);
      if (ires < 0 || ier != 0) return result(false, 0);
      detail::dslvd(neq, delta, wm, iwm);
      double delnrm = ddwnrm(neq, delta, wt);
      double fnrm = scaled(delnrm);
      if (fnrm <= epconi) return 0;
      int32_t iernew = 0;
      for (int32_t m = 0;;) {
        count(iwm[LNNI - 1]);
        const double oldfnm = fnrm;
        const int32_t iret = line_search(delta, delnrm, &fnrm);
        const double rate = fnrm / oldfnm;
        if (iret != 0) {
          iernew = ires <= -2 ? -1 : 3;
          break;
        }
        if (fnrm <= epconi) return 0;
        ++m;
        if (m >= mxnit) {
          iernew = rate <= rate_limit ? 1 : 2;
          break;
        }
        std::copy(e, e + n(), delta);
        delnrm = ddwnrm(neq, delta, wt);
      }
      if (iernew == 1 && nj < mxnj) {
        count(iwm[LNRE - 1]);
        ires = 0;
        res(&tn, y, yprime, &cj, delta, &ires, rpar, ipar);
        if (ires < 0) return result(false, 0);
        continue;
      }
      return result(false, iernew);
    }
  }

  // The inner solve with the Krylov method; results as solve_direct.
  int32_t solve_krylov() {
    const int32_t mxnit = iwm[LMXNIT - 1];
    const int32_t mxnj = iwm[LMXNJ - 1];
    int32_t nj = 0;
    eplin = epli * epconi;
    count(iwm[LNRE - 1]);
    ires = 0;
    res(&tn, y, yprime, &cj, delta, &ires, rpar, ipar);
    if (ires < 0) return result(false, 0);
    for (;;) {
      if (jflg == 1 && jskip == 0) {
        ++nj;
        count(iwm[LNJE - 1]);
        int32_t ierpj = 0;
        ires = 0;
        jack(res, &ires, &neq, &tn, y, yprime, wt, delta, e, h, &cj, wp(), iwp(), &ierpj, rpar,
             ipar);
        if (ires < 0 || ierpj != 0) return result(false, 0);
      }
      jskip = 0;

      int32_t iernew = 0;
      std::copy(delta, delta + n(), savr);
      double fnrm = 0.0;
      int32_t ier = 0;
      dfnrmk(neq, y, tn, yprime, savr, e, cj, tscale, wt, sqrn, rsqrn, res, &ires, psol, 1, &ier,
             &fnrm, eplin, wp(), iwp(), pwk, rpar, ipar);
      count(iwm[LNPS - 1]);
      if (ier != 0) {
        iernew = 3;
      } else {
        const double fnrm0 = fnrm;
        if (fnrm <= epconi) return 0;
        int32_t iersl = 0;
        double rate = 1.0;
        for (int32_t m = 0;;) {
          count(iwm[LNNI - 1]);
          double rhok = 0.0;
          dslvk(neq, y, tn, yprime, savr, delta, wt, wm, iwm, res, &ires, psol, &iersl, cj, eplin,
                sqrn, rsqrn, &rhok, rpar, ipar);
          bool ended = ires != 0 || iersl != 0;
          if (!ended) {
            const double delnrm = ddwnrm(neq, delta, wt);
            if (delnrm == 0.0) return 0;
            const double oldfnm = fnrm;
            const int32_t iret = line_search(delta, delnrm, &fnrm);
            rate = fnrm / oldfnm;
            ended = iret != 0;
            if (!ended) {
              if (fnrm <= epconi) return 0;
              ++m;
              if (m >= mxnit) {
                iernew = (rate <= rate_limit || fnrm <= 0.1 * fnrm0) ? 1 : 2;
                break;
              }
              std::copy(savr, savr + n(), delta);
              continue;
            }
          }
          if (ires <= -2 || iersl < 0) {
            iernew = -1;
          } else if (ires == 0 && iersl == 1 && m >= 2 && rate < 1.0) {
            iernew = 1;
          } else {
            iernew = 3;
          }
          break;
        }
      }
      if (iernew == 1 && nj < mxnj && jflg == 1) {
        std::copy(savr, savr + n(), delta);
        continue;
      }
      return result(false, iernew);
    }
  }
};

}  // namespace

void ddasic(double* tn, double* y, double* yprime, int32_t neq, int32_t icopt, const int32_t* id,
            double epconi, ResFn res, JacdFn jacd, JackFn jack, PsolFn psol, double* h,
            double* tscale, double* wt, int32_t nic, int32_t* idid, double* rpar, int32_t* ipar,
            double* phi, double* savr, double* delta, double* e, double* yic, double* ypic,
            double* pwk, double* wm, int32_t* iwm, double uround, double epli, double sqrn,
            double rsqrn, double stptol, int32_t jflg, int32_t icnflg, const int32_t* icnstr,
            int32_t ntype) {
  const size_t n = static_cast<size_t>(neq);
  // With option 2 the correction is one of Y itself and CJ = 0: the time scale, which measures a
  // Y' correction, does not apply (with CJ = 0 it would make every norm 0).
  IcState s{*tn,    y,    yprime, neq,   icopt, id,     epconi, res,   jacd,  jack,  psol,
            h,      icopt == 1 ? *tscale : 0.0,  wt,    rpar,  ipar,   savr,  delta, e,
            yic,    ypic, pwk,    wm,    iwm,   uround, epli,   sqrn,  rsqrn, stptol, jflg,
            icnflg, icnstr, ntype == 1};
  *idid = 1;
  int32_t nh = 1;
  s.jskip = nic == 2 ? 1 : 0;
  std::copy(y, y + n, phi);
  std::copy(yprime, yprime + n, phi + n);
  s.cj = icopt == 2 ? 0.0 : 1.0 / *h;
  const int32_t mxnh = iwm[LMXNH - 1];
  for (;;) {
    const int32_t iernls = s.krylov ? s.solve_krylov() : s.solve_direct();
    if (iernls == 0) return;
    count(iwm[LNCFN - 1]);
    s.jskip = 0;
    if (iernls == -1 || icopt == 2 || nh >= mxnh) {
      *idid = -12;
      return;
    }
    ++nh;
    *h = *h * h_cut;
    s.cj = 1.0 / *h;
    if (iernls > 1) {
      std::copy(phi, phi + n, y);
      std::copy(phi + n, phi + 2 * n, yprime);
    }
  }
}

}  // namespace daskr::solver
