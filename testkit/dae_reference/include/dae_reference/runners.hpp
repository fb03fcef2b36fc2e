// Runs a DAE problem (see problems.hpp) through the DASKR port and through IDAS with the same
// tolerances, collecting the solution at given output times and the work counts.
//
// Problem: size(), residual(t, y, yp, r), y0(), yp0(), static banded, and ml(), mu() when banded.
#pragma once

#include <idas/idas.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_band.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_spgmr.h>
#include <sunmatrix/sunmatrix_band.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "daskr/solver.hpp"

namespace dae_reference {

struct Tolerances {
  double rtol;
  std::vector<double> atol;  // one per component
};

struct RunResult {
  std::vector<std::vector<double>> y;  // at each output time
  long steps = 0;
  long residuals = 0;  // every residual evaluation, difference Jacobians included
  long jacobians = 0;
  long error_test_failures = 0;
  long convergence_failures = 0;  // of the nonlinear solver
  int last_order = 0;             // order and size of the last step taken
  double last_step = 0.0;
  int last_code = 0;  // IDID or the IDA return flag of the last call
  long linear_iterations = 0;  // Krylov runs
  long preconditioner_solves = 0;
};

// The Krylov runs' preconditioner: the diagonal of dF/dy + cj dF/dy' from
// Problem::diagonal(cj, d), solved by division.
template <class Problem>
struct DiagonalPreconditioner {
  static void jack(daskr::solver::ResFn, int32_t*, const int32_t*, const double*, const double*,
                   const double*, const double*, const double*, double*, const double*,
                   const double* cj, double* wp, int32_t*, int32_t* ier, double* rpar, int32_t*) {
    reinterpret_cast<const Problem*>(rpar)->diagonal(*cj, wp);
    *ier = 0;
  }
  static void psol(const int32_t* neq, const double*, const double*, const double*, const double*,
                   double*, const double*, const double*, double* wp, int32_t*, double* b,
                   const double*, int32_t* ier, double*, int32_t*) {
    for (int32_t i = 0; i < *neq; ++i) b[i] = b[i] / wp[i];
    *ier = 0;
  }
};

// Krylov options of a DASKR run; maxl 0 keeps the defaults (INFO(13) = 0).
struct KrylovOptions {
  bool preconditioned = true;
  int32_t maxl = 0, kmp = 0, nrmax = 5;
  double epli = 0.05;
};

template <class Problem>
RunResult run_daskr(const Problem& p, const Tolerances& tol, const std::vector<double>& touts,
                    bool use_band = Problem::banded) {
  using namespace daskr::solver;
  const int32_t n = p.size();
  std::vector<int32_t> info(20, 0);
  info[1] = 1;  // vector tolerances
  std::vector<double> rtol(n, tol.rtol), atol = tol.atol;
  const int64_t band_rows = use_band ? 2 * p.ml() + p.mu() + 1 : n;
  const int64_t lrw = 60 + 9 * int64_t(n) + band_rows * n + 2 * (int64_t(n) + 1) + 8;
  std::vector<double> rwork(lrw, 0.0);
  std::vector<int32_t> iwork(40 + n + 8, 0);
  if (use_band) {
    info[5] = 1;
    iwork[0] = p.ml();
    iwork[1] = p.mu();
  }
  std::vector<double> y = p.y0(), yp = p.yp0();
  auto res = [](const double* t, const double* yy, const double* yyp, const double*, double* d,
                int32_t*, double* rpar, int32_t*) {
    reinterpret_cast<const Problem*>(rpar)->residual(*t, yy, yyp, d);
  };
  double t = 0.0;
  int32_t idid = 0;
  RunResult out;
  for (double tout : touts) {
    ddaskr(res, n, &t, y.data(), yp.data(), &tout, info.data(), rtol.data(), atol.data(), &idid,
           rwork.data(), int32_t(lrw), iwork.data(), int32_t(iwork.size()),
           const_cast<double*>(reinterpret_cast<const double*>(&p)), nullptr, dummy_jacd,
           dummy_jack, dummy_psol, dummy_rt, 0, nullptr);
    out.last_code = idid;
    if (idid < 0) break;
    out.y.push_back(y);
  }
  out.steps = iwork[10];
  out.residuals = iwork[11];
  out.jacobians = iwork[12];
  out.error_test_failures = iwork[13];
  out.convergence_failures = iwork[14];
  out.last_order = iwork[7];
  out.last_step = rwork[6];
  return out;
}

template <class Problem>
int ida_residual(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
  static_cast<const Problem*>(user)->residual(t, N_VGetArrayPointer(yy), N_VGetArrayPointer(yp),
                                              N_VGetArrayPointer(rr));
  return 0;
}

// IDAS with its own difference-quotient Jacobian, dense or banded like the problem.
template <class Problem>
RunResult run_ida(const Problem& p, const Tolerances& tol, const std::vector<double>& touts,
                  bool use_band = Problem::banded) {
  const int32_t n = p.size();
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) throw std::runtime_error("SUNContext_Create");
  N_Vector y = N_VNew_Serial(n, ctx), yp = N_VNew_Serial(n, ctx), av = N_VNew_Serial(n, ctx);
  const std::vector<double> y0 = p.y0(), yp0 = p.yp0();
  for (int32_t i = 0; i < n; ++i) {
    NV_Ith_S(y, i) = y0[i];
    NV_Ith_S(yp, i) = yp0[i];
    NV_Ith_S(av, i) = tol.atol[i];
  }
  void* mem = IDACreate(ctx);
  IDAInit(mem, ida_residual<Problem>, 0.0, y, yp);
  IDASetUserData(mem, const_cast<Problem*>(&p));
  IDASVtolerances(mem, tol.rtol, av);
  IDASetMaxNumSteps(mem, 5000);
  SUNMatrix A = use_band ? SUNBandMatrix(n, p.mu(), p.ml(), ctx) : SUNDenseMatrix(n, n, ctx);
  SUNLinearSolver LS = use_band ? SUNLinSol_Band(y, A, ctx) : SUNLinSol_Dense(y, A, ctx);
  IDASetLinearSolver(mem, LS, A);
  RunResult out;
  double tret = 0.0;
  for (double tout : touts) {
    out.last_code = IDASolve(mem, tout, &tret, y, yp, IDA_NORMAL);
    if (out.last_code < 0) break;
    out.y.emplace_back(N_VGetArrayPointer(y), N_VGetArrayPointer(y) + n);
  }
  long nre = 0, nrels = 0, nje = 0, nst = 0;
  IDAGetNumSteps(mem, &nst);
  IDAGetNumResEvals(mem, &nre);
  IDAGetNumLinResEvals(mem, &nrels);
  IDAGetNumJacEvals(mem, &nje);
  out.steps = nst;
  out.residuals = nre + nrels;
  out.jacobians = nje;
  IDAGetNumErrTestFails(mem, &out.error_test_failures);
  IDAGetNumNonlinSolvConvFails(mem, &out.convergence_failures);
  IDAGetLastOrder(mem, &out.last_order);
  IDAGetLastStep(mem, &out.last_step);
  IDAFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(y);
  N_VDestroy(yp);
  N_VDestroy(av);
  SUNContext_Free(&ctx);
  return out;
}

// The DASKR port with the Krylov method (INFO(12) = 1), with or without the diagonal
// preconditioner (INFO(15)).
template <class Problem>
RunResult run_daskr_krylov(const Problem& p, const Tolerances& tol,
                           const std::vector<double>& touts, const KrylovOptions& k = {}) {
  using namespace daskr::solver;
  const int32_t n = p.size();
  std::vector<int32_t> info(20, 0);
  info[1] = 1;
  info[11] = 1;
  info[14] = k.preconditioned ? 1 : 0;
  const int64_t maxl = k.maxl > 0 ? k.maxl : std::min<int64_t>(5, n);
  const int64_t kmp = k.maxl > 0 ? k.kmp : maxl;
  std::vector<int32_t> iwork(40 + 8, 0);
  std::vector<double> rtol(n, tol.rtol), atol = tol.atol;
  const int64_t lenpd = (maxl + 3 + std::min<int64_t>(1, maxl - kmp)) * n + (maxl + 3) * maxl + 1 + n;
  const int64_t lrw = 60 + 10 * int64_t(n) + lenpd + 8;
  std::vector<double> rwork(lrw, 0.0);
  iwork[26] = n;  // real preconditioner area: the diagonal
  iwork[27] = 0;
  if (k.maxl > 0) {
    info[12] = 1;
    iwork[23] = k.maxl;
    iwork[24] = k.kmp;
    iwork[25] = k.nrmax;
    rwork[9] = k.epli;
  }
  std::vector<double> y = p.y0(), yp = p.yp0();
  auto res = [](const double* t, const double* yy, const double* yyp, const double*, double* d,
                int32_t*, double* rpar, int32_t*) {
    reinterpret_cast<const Problem*>(rpar)->residual(*t, yy, yyp, d);
  };
  double t = 0.0;
  int32_t idid = 0;
  RunResult out;
  for (double tout : touts) {
    ddaskr(res, n, &t, y.data(), yp.data(), &tout, info.data(), rtol.data(), atol.data(), &idid,
           rwork.data(), int32_t(lrw), iwork.data(), int32_t(iwork.size()),
           const_cast<double*>(reinterpret_cast<const double*>(&p)), nullptr, dummy_jacd,
           DiagonalPreconditioner<Problem>::jack,
           k.preconditioned ? DiagonalPreconditioner<Problem>::psol : dummy_psol, dummy_rt, 0,
           nullptr);
    out.last_code = idid;
    if (idid < 0) break;
    out.y.push_back(y);
  }
  out.steps = iwork[10];
  out.residuals = iwork[11];
  out.jacobians = iwork[12];
  out.error_test_failures = iwork[13];
  out.convergence_failures = iwork[14];
  out.linear_iterations = iwork[19];
  out.preconditioner_solves = iwork[20];
  out.last_order = iwork[7];
  out.last_step = rwork[6];
  return out;
}

template <class Problem>
struct IdaDiagonal {
  const Problem* p;
  std::vector<double> d;
  static int setup(realtype, N_Vector, N_Vector, N_Vector, realtype cj, void* user) {
    auto* self = static_cast<IdaDiagonal*>(user);
    self->p->diagonal(cj, self->d.data());
    return 0;
  }
  static int solve(realtype, N_Vector, N_Vector, N_Vector, N_Vector r, N_Vector z, realtype,
                   realtype, void* user) {
    auto* self = static_cast<IdaDiagonal*>(user);
    const double* rr = N_VGetArrayPointer(r);
    double* zz = N_VGetArrayPointer(z);
    for (size_t i = 0; i < self->d.size(); ++i) zz[i] = rr[i] / self->d[i];
    return 0;
  }
  static int residual(realtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user) {
    static_cast<IdaDiagonal*>(user)->p->residual(t, N_VGetArrayPointer(yy),
                                                 N_VGetArrayPointer(yp), N_VGetArrayPointer(rr));
    return 0;
  }
};

// IDAS with SPGMR (restart length maxl) and, when asked, the same diagonal preconditioner
// (left-preconditioned), called directly.
template <class Problem>
RunResult run_ida_spgmr(const Problem& p, const Tolerances& tol, const std::vector<double>& touts,
                        bool preconditioned = true, int maxl = 5) {
  const int32_t n = p.size();
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) throw std::runtime_error("SUNContext_Create");
  N_Vector y = N_VNew_Serial(n, ctx), yp = N_VNew_Serial(n, ctx), av = N_VNew_Serial(n, ctx);
  const std::vector<double> y0 = p.y0(), yp0 = p.yp0();
  for (int32_t i = 0; i < n; ++i) {
    NV_Ith_S(y, i) = y0[i];
    NV_Ith_S(yp, i) = yp0[i];
    NV_Ith_S(av, i) = tol.atol[i];
  }
  IdaDiagonal<Problem> user{&p, std::vector<double>(n, 1.0)};
  void* mem = IDACreate(ctx);
  IDAInit(mem, IdaDiagonal<Problem>::residual, 0.0, y, yp);
  IDASetUserData(mem, &user);
  IDASVtolerances(mem, tol.rtol, av);
  IDASetMaxNumSteps(mem, 5000);
  SUNLinearSolver LS =
      SUNLinSol_SPGMR(y, preconditioned ? SUN_PREC_LEFT : SUN_PREC_NONE, maxl, ctx);
  IDASetLinearSolver(mem, LS, nullptr);
  if (preconditioned) IDASetPreconditioner(mem, IdaDiagonal<Problem>::setup,
                                           IdaDiagonal<Problem>::solve);
  RunResult out;
  double tret = 0.0;
  for (double tout : touts) {
    out.last_code = IDASolve(mem, tout, &tret, y, yp, IDA_NORMAL);
    if (out.last_code < 0) break;
    out.y.emplace_back(N_VGetArrayPointer(y), N_VGetArrayPointer(y) + n);
  }
  long nre = 0, nrels = 0, nst = 0, nli = 0, nps = 0, npe = 0;
  IDAGetNumSteps(mem, &nst);
  IDAGetNumResEvals(mem, &nre);
  IDAGetNumLinResEvals(mem, &nrels);
  IDAGetNumLinIters(mem, &nli);
  IDAGetNumPrecSolves(mem, &nps);
  IDAGetNumPrecEvals(mem, &npe);
  out.steps = nst;
  out.residuals = nre + nrels;
  out.jacobians = npe;
  out.linear_iterations = nli;
  out.preconditioner_solves = nps;
  IDAGetNumErrTestFails(mem, &out.error_test_failures);
  IDAGetNumNonlinSolvConvFails(mem, &out.convergence_failures);
  IDAGetLastOrder(mem, &out.last_order);
  IDAGetLastStep(mem, &out.last_step);
  IDAFree(&mem);
  SUNLinSolFree(LS);
  N_VDestroy(y);
  N_VDestroy(yp);
  N_VDestroy(av);
  SUNContext_Free(&ctx);
  return out;
}

// IDAS's consistent initial values (IDACalcIC) from y, yp: mode IDA_YA_YDP_INIT with id
// (1 differential, 0 algebraic; an empty id marks every component differential) or
// IDA_Y_INIT. tout1 is the first output time IDAS scales its step with. Returns the IDACalcIC
// flag and replaces y, yp by the values it found.
template <class Problem>
int ida_calc_ic(const Problem& p, const Tolerances& tol, std::vector<double>& y0,
                std::vector<double>& yp0, const std::vector<int32_t>& id, int mode, double tout1) {
  const int32_t n = p.size();
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) throw std::runtime_error("SUNContext_Create");
  N_Vector y = N_VNew_Serial(n, ctx), yp = N_VNew_Serial(n, ctx), av = N_VNew_Serial(n, ctx),
           idv = N_VNew_Serial(n, ctx);
  for (int32_t i = 0; i < n; ++i) {
    NV_Ith_S(y, i) = y0[i];
    NV_Ith_S(yp, i) = yp0[i];
    NV_Ith_S(av, i) = tol.atol[i];
    NV_Ith_S(idv, i) = id.empty() || id[i] > 0 ? 1.0 : 0.0;
  }
  void* mem = IDACreate(ctx);
  IDAInit(mem, ida_residual<Problem>, 0.0, y, yp);
  IDASetUserData(mem, const_cast<Problem*>(&p));
  IDASVtolerances(mem, tol.rtol, av);
  IDASetId(mem, idv);
  SUNMatrix A = SUNDenseMatrix(n, n, ctx);
  SUNLinearSolver LS = SUNLinSol_Dense(y, A, ctx);
  IDASetLinearSolver(mem, LS, A);
  const int flag = IDACalcIC(mem, mode, tout1);
  if (flag >= 0) {
    IDAGetConsistentIC(mem, y, yp);
    for (int32_t i = 0; i < n; ++i) {
      y0[i] = NV_Ith_S(y, i);
      yp0[i] = NV_Ith_S(yp, i);
    }
  }
  IDAFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(y);
  N_VDestroy(yp);
  N_VDestroy(av);
  N_VDestroy(idv);
  SUNContext_Free(&ctx);
  return flag;
}

}  // namespace dae_reference
