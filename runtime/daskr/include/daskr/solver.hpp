// The DASKR DAE integrator: F(t, y, y') = 0 by variable-order, variable-step backward
// differentiation formulas, with root finding of constraint functions R(t, y, y').
//
// The interface keeps the published calling convention: every scalar argument of a callback is
// passed by pointer, the INFO, IWORK and RWORK arrays are read and written at 1-based positions
// (position k is element k-1 in memory), and results are integer IDID codes. The solver keeps no
// state of its own between calls: everything lives in INFO, IWORK and RWORK, which the caller
// owns and must leave untouched between calls except where an entry is an input.
//
// Departures from the published package: the Jacobian callback also receives the residual, the
// step size and the error weights; the root function returns a status and a failing one ends the
// call with IDID = -34; a call that ignores an earlier error return ends the process with exit
// status 1; messages go through daskr::auxiliary (a replaceable print hook).
//
// Options (INFO), work-array positions and result codes:
//   INFO(1)  0 first call, 1 continuation; the solver writes -1 after an error return, and a call
//            that still finds -1 writes three messages and ends the process (status 1).
//   INFO(2)  0 scalar RTOL/ATOL, 1 vectors of NEQ.
//   INFO(3)  0 interval output, 1 return after every step.
//   INFO(4)  1 do not step past TSTOP = RWORK(1).
//   INFO(5)  0 iteration matrix by differences, 1 from jacd.
//   INFO(6)  0 dense, 1 banded with ML = IWORK(1), MU = IWORK(2).
//   INFO(7)  1 HMAX = RWORK(2).     INFO(8) 1 initial step H0 = RWORK(3).
//   INFO(9)  1 MAXORD = IWORK(3) (1..5), else 5.
//   INFO(10) 0..3 sign constraints (1, 3: IWORK(41..40+NEQ) in the initial-condition
//            calculation; 2, 3: non-negativity in the steps).
//   INFO(11) 0..2 initial-condition calculation; INFO(12) 1 Krylov linear solver; INFO(13)
//            Krylov parameters; INFO(14) stop after the initial condition; INFO(15) Krylov
//            preconditioner set-up; INFO(16) leave algebraic components out of the error test;
//            INFO(17) initial-condition controls; INFO(18) 0..2 trace level.
//   INFO(11) = 2 computes Y from the given YPRIME (the correction moves Y, YPRIME is kept).
//   INFO(18) traces go through the print hook; the Krylov method writes at most 11 groups of
//   "Poor iterative algorithm performance" warnings per call.
//   IWORK(11) steps, (12) residual evaluations, (13) Jacobian evaluations, (14) error test
//   failures, (15) nonlinear convergence failures, (17) LENIW, (18) LENRW, (19) nonlinear
//   iterations, (36) root-function evaluations, (37) 1 when the last return reported a root.
//   RWORK(3) next step size, (4) TN, (7) last step size, (51) the root after IDID = 5.
//   IDID: 1 one step (INFO(3) = 1), 2 at TSTOP, 3 at TOUT, 4 initial condition only, 5 root
//   found; -1 500 steps in this call, -2 too much accuracy (RTOL, ATOL were scaled up), -3 a
//   weight became <= 0, -5 preconditioner, -6 repeated error test failures, -7 repeated
//   convergence failures, -8 singular iteration matrix, -9 both failures, -10 res returned -1,
//   -11 res returned -2, -12 initial values, -13 psol, -14 Krylov solve, -33 illegal input,
//   -34 the root function failed (INFO(1) unchanged).
#pragma once

#include <cstdint>

namespace daskr::solver {

// Residual: writes F(t, y, y') into delta. Called with *ires = 0; may set *ires = -1 (illegal
// point: the solver reduces the step) or -2 (stop: IDID = -11). cj is the current
// iteration-matrix scalar.
using ResFn = void (*)(const double* t, const double* y, const double* yprime, const double* cj,
                       double* delta, int32_t* ires, double* rpar, int32_t* ipar);

// Direct-method Jacobian (INFO(5) = 1): adds dF/dy + cj*dF/dy' into pd, which the solver has
// zeroed (dense column-major NEQ by NEQ, or LINPACK band storage with leading dimension
// 2*ML+MU+1). delta holds the residual at (t, y, y'), h the step size, wt the inverted weights.
using JacdFn = void (*)(const double* t, const double* y, const double* yprime,
                        const double* delta, double* pd, const double* cj, const double* h,
                        const double* wt, double* rpar, int32_t* ipar);

// Krylov preconditioner set-up (INFO(15) = 1); *ier non-zero reports failure.
using JackFn = void (*)(ResFn res, int32_t* ires, const int32_t* neq, const double* t,
                        const double* y, const double* yprime, const double* rewt,
                        const double* savr, double* wk, const double* h, const double* cj,
                        double* wp, int32_t* iwp, int32_t* ier, double* rpar, int32_t* ipar);

// Krylov preconditioner solve, overwriting b; *ier < 0 unrecoverable, > 0 recoverable.
using PsolFn = void (*)(const int32_t* neq, const double* t, const double* y,
                        const double* yprime, const double* savr, double* wk, const double* cj,
                        const double* wght, double* wp, int32_t* iwp, double* b,
                        const double* eplin, int32_t* ier, double* rpar, int32_t* ipar);

// Root functions: writes the NRT values into rval; returns 0 on success, anything else is a
// failure that ends the call with IDID = -34.
using RtFn = int32_t (*)(const int32_t* neq, const double* t, const double* y,
                         const double* yprime, const int32_t* nrt, double* rval, double* rpar,
                         int32_t* ipar);

// Integrates from *t towards *tout (see the option table above). y and yprime hold NEQ values:
// the initial values on the first call, the last returned solution afterwards; on return the
// solution and its derivative at *t. rtol and atol hold 1 or NEQ values (INFO(2)); rwork holds
// lrw and iwork liw values, jroot NRT values (written when IDID = 5). rpar and ipar are passed
// unchanged to every callback. All callbacks must be valid functions; pass the dummies below
// for options not in use. Work lengths (written to IWORK(17), IWORK(18) on the first call):
//   dense:  LENRW = 60 + 3*NRT + (NCPHI+3)*NEQ + NEQ*NEQ, NCPHI = max(MAXORD+1, 4)
//   banded: LENRW = 60 + 3*NRT + (NCPHI+3)*NEQ + (2*ML+MU+1)*NEQ, plus 2*(NEQ/(ML+MU+1)) + 2
//           for the difference approximation
//   Krylov: LENRW = 60 + 3*NRT + (MAXORD+5)*NEQ + LENPD, matrix area
//           LENPD = (MAXL+3+min(1, MAXL-KMP))*NEQ + (MAXL+3)*MAXL + 1 + IWORK(27)
//   LENRW grows by NEQ with INFO(16) = 1; LENIW = 40 + NEQ (Krylov: 40 + IWORK(28)), + NEQ with
//   INFO(10) 1 or 3, + NEQ with INFO(11) = 1 or INFO(16) = 1. A negative IWORK(27) or IWORK(28)
//   is refused with the RWORK or IWORK length message.
// Lengths are computed in 64 bits; one beyond 32 bits is refused and saturates in IWORK.
// Continuation calls check the options, work lengths and HMAX again, and the order and step counts
// kept in IWORK(7..9) and IWORK(11), so that a caller that changed NEQ, the options or the arrays
// between calls gets IDID = -33 instead of an access outside its arrays. The following name INFO
// element 1: work lengths other than the first call's (NEQ, NRT, MAXORD or an option that places
// the parts of the arrays changed), order or step counts out of range (a step count must leave
// room for the 500 steps of a call), and a pivot of the last iteration matrix outside 1..NEQ.
// A T or TOUT that is not finite, or a TSTOP that is not a number, is illegal input ("TOO CLOSE"
// on a first call, else "BEHIND T"); so is an RTOL or ATOL element that is not finite (counted
// as negative). The other counters stop at INT32_MAX. A continuation after an error return that
// came before any successful step (IWORK(11) = 0) starts that step afresh as a first step.
// A root search ends when its bracket is no wider than HMINR, or no longer narrows (HMINR below
// the spacing of the numbers near the root), or after 1000 trials; it reports the bracket's end
// in the direction of integration.
// The smallest step, HMIN = 4*uround*max(|TN|, |TOUT|), grows with a far TOUT, so a stiff run
// over a long span (0 to 1e11) in one call can stop early with IDID = -6: integrate such spans
// through output points decade by decade, as examples/robertson_daskr.cpp does.
void ddaskr(ResFn res, int32_t neq, double* t, double* y, double* yprime, const double* tout,
            int32_t* info, double* rtol, double* atol, int32_t* idid, double* rwork, int32_t lrw,
            int32_t* iwork, int32_t liw, double* rpar, int32_t* ipar, JacdFn jacd, JackFn jack,
            PsolFn psol, RtFn rt, int32_t nrt, int32_t* jroot);

// No-op callbacks for options a caller does not use; dummy_rt writes nothing and returns 0.
void dummy_jacd(const double* t, const double* y, const double* yprime, const double* delta,
                double* pd, const double* cj, const double* h, const double* wt, double* rpar,
                int32_t* ipar);
void dummy_jack(ResFn res, int32_t* ires, const int32_t* neq, const double* t, const double* y,
                const double* yprime, const double* rewt, const double* savr, double* wk,
                const double* h, const double* cj, double* wp, int32_t* iwp, int32_t* ier,
                double* rpar, int32_t* ipar);
void dummy_psol(const int32_t* neq, const double* t, const double* y, const double* yprime,
                const double* savr, double* wk, const double* cj, const double* wght, double* wp,
                int32_t* iwp, double* b, const double* eplin, int32_t* ier, double* rpar,
                int32_t* ipar);
int32_t dummy_rt(const int32_t* neq, const double* t, const double* y, const double* yprime,
                 const int32_t* nrt, double* rval, double* rpar, int32_t* ipar);

// ---- Routines of the integrator, exposed for the initial-condition and Krylov code and for
// tests. Arrays are raw pointers to NEQ (or the stated count of) values, 1-based in the
// descriptions, as in the published package.

// Interpolates y and y' at xout from the divided differences phi (NEQ by kold+1 columns) of the
// last step, x = TN, psi the step history.
void ddatrp(double* yout, double* ypout, int32_t neq, int32_t kold, const double* phi,
            const double* psi, double x, double xout);

// wt(i) = rtol(i)*|y(i)| + atol(i); element 1 of rtol and atol for all i when iwt = 0.
void ddawts(int32_t neq, int32_t iwt, const double* rtol, const double* atol, const double* y,
            double* wt);

// Weighted root-mean-square norm with inverted weights rwt; 0 when neq <= 0 or v*rwt is all 0.
double ddwnrm(int32_t neq, const double* v, const double* rwt);

// Replaces every wt(i) by 1/wt(i) and sets *ier = 0; if some wt(i) <= 0, *ier is the first such
// i (1-based) and nothing is changed.
void dinvwt(int32_t neq, double* wt, int32_t* ier);

// *iret = 0 when every y(i) satisfies its constraint code icnstr(i) (2: > 0, 1: >= 0, -1: <= 0,
// -2: < 0, other: free), else the first violating index (1-based). Needs neq >= 1.
void dcnst0(int32_t neq, const double* y, const int32_t* icnstr, int32_t* iret);

// Builds the iteration matrix dF/dy + cj*dF/dy' in wm by the method of IWORK(4) (1 dense jacd,
// 2 dense differences, 3 nothing, 4 banded jacd, 5 banded differences) and factors it with the
// pivots at IWORK(IWORK(30)). x, y, yprime: the point (y, yprime perturbed and restored by the
// differences); delta the residual there; ewt the inverted weights; e scratch of NEQ. *ier = 0 or
// the LINPACK info of a zero pivot; *ires < 0 when res failed during the differences (then
// nothing is factored and the perturbed component is left in y, yprime).
void dmatd(int32_t neq, const double* x, double* y, double* yprime, const double* delta,
           const double* cj, const double* h, int32_t* ier, const double* ewt, double* e,
           double* wm, int32_t* iwm, ResFn res, int32_t* ires, const double* uround, JacdFn jacd,
           double* rpar, int32_t* ipar);

// One step of the integration (see ddaskr). Everything lives in the caller's work arrays: info
// is INFO (INFO(1) serves as the first-step flag and is set to 1 on return), iwm is IWORK, and
// the remaining arguments are the RWORK areas and scalars at their positions. On return
// *idid = 1 (step accepted, tn advanced, y and yprime corrected at tn, h and k chosen for the
// next step) or a negative code (tn and the history restored, y and yprime interpolated at tn).
// ntype = INFO(12): 0 direct method, 1 Krylov method.
void ddstp(double* tn, double* y, double* yprime, int32_t neq, ResFn res, JacdFn jacd,
           double hmin, JackFn jack, PsolFn psol, double* h, double* wt, double* vt, int32_t* info,
           int32_t* idid, double* rpar, int32_t* ipar, double* phi, double* savr, double* delta,
           double* e, double* wm, int32_t* iwm, double* alpha, double* beta, double* gamma,
           double* psi, double* sigma, double* cj, double* cjold, double* hold, double* s,
           double* uround, double* epli, double* sqrn, double* rsqrn, double* epcon,
           int32_t* iphase, int32_t* jcalc, int32_t* jflg, int32_t* k, int32_t* kold,
           int32_t* ns, int32_t nonneg, int32_t ntype);

// Consistent initial values (INFO(11) > 0). icopt 1: from the differential components of y
// (id(i) = +1), the algebraic components of y (id(i) = -1) and the differential components of
// yprime; icopt 2: y from the given yprime (id not read). A damped Newton iteration on
// F(tn, y, yprime) = 0 with a backtracking line search (switched off by IWORK(35) = 1), the sign
// constraints icnstr when icnflg = 1, and up to IWORK(34) attempts with h cut by 10 (option 1
// only); ntype = INFO(12) selects the direct or the Krylov linear solver, jflg = INFO(15).
// epconi is the Newton tolerance, *tscale > 0 measures option 1's corrections over that time
// scale, nic the weight pass (2: the preconditioner of the first pass is reused once), stptol
// the smallest step. phi (2 columns), savr, delta, e, yic, ypic and pwk are scratch of NEQ
// (savr, pwk only for Krylov); wm, iwm the matrix area and IWORK. Trace lines go through
// xerrwd at the level of IWORK(31). *idid = 1 (y, yprime consistent) or -12.
void ddasic(double* tn, double* y, double* yprime, int32_t neq, int32_t icopt, const int32_t* id,
            double epconi, ResFn res, JacdFn jacd, JackFn jack, PsolFn psol, double* h,
            double* tscale, double* wt, int32_t nic, int32_t* idid, double* rpar, int32_t* ipar,
            double* phi, double* savr, double* delta, double* e, double* yic, double* ypic,
            double* pwk, double* wm, int32_t* iwm, double uround, double epli, double sqrn,
            double rsqrn, double stptol, int32_t jflg, int32_t icnflg, const int32_t* icnstr,
            int32_t ntype);

// Solves J*x = b of the Krylov method approximately by preconditioned GMRES with restarts
// (MAXL, KMP, NRMAX from IWORK(24..26)); b is given in x and replaced by the solution. J*v comes
// from a difference quotient of res at (tn, y, yprime) with savr = F(tn, y, yprime). ewt is
// scaled by rsqrn during the solve and by sqrn after it. *iersl = 0 converged, 1 recoverable
// failure, -1 unrecoverable (psol < 0); *ires < 0 when res failed; *rhok the final residual
// norm estimate. Counts linear iterations, psol calls, residual evaluations and linear
// failures in IWORK(20), (21), (12), (16).
void dslvk(int32_t neq, const double* y, double tn, const double* yprime, const double* savr,
           double* x, double* ewt, double* wm, int32_t* iwm, ResFn res, int32_t* ires,
           PsolFn psol, int32_t* iersl, double cj, double eplin, double sqrn, double rsqrn,
           double* rhok, double* rpar, int32_t* ipar);

// The norm of the preconditioned residual: with irin = 0 evaluates res into savr first
// (*ires < 0: return); r = P^-1 savr (psol with wt scaled by rsqrn; *ier its status, non-zero:
// no norm); *fnorm = ddwnrm(r, wt), times tscale*|cj| when tscale > 0.
void dfnrmk(int32_t neq, const double* y, double tn, const double* yprime, double* savr,
            double* r, double cj, double tscale, double* wt, double sqrn, double rsqrn, ResFn res,
            int32_t* ires, PsolFn psol, int32_t irin, int32_t* ier, double* fnorm, double eplin,
            double* wp, int32_t* iwp, double* pwk, double* rpar, int32_t* ipar);

// Root checks of the integration: job 1 at the start, 2 at the start of a continuation call,
// 3 after a step. r0, r1, rx: NRT values at T0 = RWORK(51), the right end and the trial point.
// *irt = 1 when a root was found (RWORK(51) holds it, y and yprime are interpolated there and
// jroot marks the roots), 0 when none, -1 or -2 when R is zero at two very close points, -3 when
// rt failed.
void drchek(int32_t job, RtFn rt, int32_t nrt, int32_t neq, double tn, double tout, double* y,
            double* yprime, const double* phi, const double* psi, int32_t kold, double* r0,
            double* r1, double* rx, int32_t* jroot, int32_t* irt, double uround, double* rwork,
            int32_t* iwork, double* rpar, int32_t* ipar);

}  // namespace daskr::solver
