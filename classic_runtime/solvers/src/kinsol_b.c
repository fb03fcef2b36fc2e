/* The experimental KINSOL solver of a nonlinear system (see kinsol_b.h). */
#include "classic_equation_solvers/kinsol_b.h"

#include <float.h>
#include <kinsol/kinsol.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_equation_solvers/jacobian_analysis.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime/solver_services.h"
#include "classic_runtime/sundials_services.h"
#include "classic_runtime_support/simulation_options.h"
#include "kinsol_common.h"
#include "kinsol_compat.h"

static const char prefix[] = "experimental-kinsol";

static B_KINSOL_SOLVER_DATA* record_of(NLS_USERDATA* user) {
  return NLS_SOLVER_DATA(user->nlsData);
}

static int is_csc(SUNMatrix J) {
  return J != NULL && SUNMatGetID(J) == SUNMATRIX_SPARSE && SM_SPARSETYPE_S(J) == CSC_MAT;
}

static int has_analytic_jacobian(const NLS_USERDATA* user) {
  return user->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(user->nlsData) != -1;
}

/* ---- Callbacks. */

static int B_nlsKinsolResiduals(N_Vector x, N_Vector f, void* userData) {
  NLS_USERDATA* user = userData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  k->residualCalls += 1;
  if (!k->inplaceScaling)
    return classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
  N_VDiv(x, k->xScale, x);
  const int flag = classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
  N_VProd(x, k->xScale, x);
  N_VProd(f, k->fScale, f);
  return flag;
}

/* J times fScale from the left and 1 / xScale from the right (unscale: the inverse). */
static void scale_in_place(const SPARSE_PATTERN_DATA* pattern, B_KINSOL_SOLVER_DATA* k,
                           SUNMatrix J, int unscale) {
  const double* xs = N_VGetArrayPointer(k->xScale);
  const double* fs = N_VGetArrayPointer(k->fScale);
  const int n = k->size;
  if (J != NULL && SUNMatGetID(J) == SUNMATRIX_DENSE) {
    for (int j = 0; j < n; ++j) {
      double* column = SM_COLUMN_D(J, j);
      for (int i = 0; i < n; ++i)
        column[i] = unscale ? column[i] * xs[j] / fs[i] : column[i] * fs[i] / xs[j];
    }
    return;
  }
  if (!is_csc(J) || pattern == NULL) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "kinsol-experimental: Matrix not supported in nlsKinsolInplaceScaleJac.");
    return;
  }
  const uint32_t* lead = SP_LEAD_INDEX(pattern);
  const uint32_t* rows = SP_ROW_INDEX(pattern);
  double* values = SM_DATA_S(J);
  for (int j = 0; j < n; ++j)
    for (uint32_t p = lead[j]; p < lead[j + 1]; ++p) {
      const uint32_t r = rows[p];
      values[p] = unscale ? values[p] * xs[j] / fs[r] : values[p] * fs[r] / xs[j];
    }
}

static void nlsKinsolInplaceScaleJac(const SPARSE_PATTERN_DATA* pattern, B_KINSOL_SOLVER_DATA* k,
                                     SUNMatrix J) {
  scale_in_place(pattern, k, J, 0);
}

/* Leaves the scaled problem for the Jacobian's differences: 1 when it was scaled. */
static int leave_scaling(B_KINSOL_SOLVER_DATA* k, N_Vector x) {
  const int scaled = k->inplaceScaling;
  if (scaled) {
    N_VDiv(x, k->xScale, x);
    k->inplaceScaling = 0;
  }
  return scaled;
}

static int B_nlsDenseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                         N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  if (J == NULL || SUNMatGetID(J) != SUNMATRIX_DENSE) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: B_nlsDenseJac illegal input Jac. Matrix is not dense!");
    return -1;
  }
  const int scaled = leave_scaling(k, x);
  B_nlsKinsolResiduals(x, fx, user);
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const double* fTmp = N_VGetArrayPointer(k->fTmp);
  const int n = k->size;
  for (int j = 0; j < n; ++j) {
    const double xj = xd[j];
    const double step = classic_kinsol_step(system, j, xj);
    xd[j] = xj + step;
    B_nlsKinsolResiduals(x, k->fTmp, user);
    double* column = SM_COLUMN_D(J, j);
    for (int i = 0; i < n; ++i) column[i] = (fTmp[i] - f[i]) / step;
    xd[j] = xj;
  }
  k->inplaceScaling = scaled;
  if (scaled) {
    N_VProd(x, k->xScale, x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(system), k, J);
  }
  if (qbx_useStream[LOG_NLS_JAC]) {
    infoStreamPrint(LOG_NLS_JAC, 1, "experimental-kinsol: Dense matrix (scaled = %s).",
                    k->inplaceScaling ? "true" : "false");
    SUNDenseMatrix_Print(J, stdout);
    classic_kinsol_column_sums(J, prefix);
    messageClose(LOG_NLS_JAC);
  }
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static void ensure_colour_buffers(B_KINSOL_SOLVER_DATA* k) {
  if (k->xSave == NULL) k->xSave = N_VNew_Serial(k->size, k->sunCtx);
  if (k->delta == NULL) k->delta = N_VNew_Serial(k->size, k->sunCtx);
  if (k->xSave == NULL || k->delta == NULL) throwStreamPrint(k->userData->threadData, "out of memory");
}

/* The logs after a sparse Jacobian; numeric says it was a difference Jacobian. */
static void log_sparse_jacobian(NLS_USERDATA* user, SUNMatrix J, int numeric) {
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  if (qbx_useStream[LOG_NLS_JAC]) {
    infoStreamPrint(LOG_NLS_JAC, 1, "experimental-kinsol: Sparse Matrix.");
    SUNSparseMatrix_Print(J, stdout);
    if (is_csc(J))
      classic_kinsol_column_sums(J, prefix);
    else
      errorStreamPrint(LOG_STDOUT, 0,
                       "experimental-kinsol: In function B_nlsKinsolJacSumSparse: Wrong sparse "
                       "format of SUNMatrix A.");
    messageClose(LOG_NLS_JAC);
  }
  if (numeric && qbx_useStream[LOG_DEBUG]) sundialsPrintSparseMatrix(J, "A", LOG_JAC);
  classic_kinsol_derivative_test(user->data, user->nlsData, user, k->x, J, k->inplaceScaling,
                                 k->sunCtx, B_nlsDenseJac, "experimental-kinsol",
                                 "experimental-kinsol: Jacobian eval");
  nlsJacobianRowColSums(user->data, user->nlsData, J, 2, k->inplaceScaling);
}

static int B_nlsSparseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                          N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  if (!is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: B_nlsSparseJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  ensure_colour_buffers(k);
  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  const int scaled = leave_scaling(k, x);
  B_nlsKinsolResiduals(x, fx, user);
  const uint32_t* lead = SP_LEAD_INDEX(pattern);
  const uint32_t* row_index = SP_ROW_INDEX(pattern);
  const uint32_t* colours = SP_COLOURS(pattern);
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const double* fTmp = N_VGetArrayPointer(k->fTmp);
  double* xSave = N_VGetArrayPointer(k->xSave);
  double* delta = N_VGetArrayPointer(k->delta);
  const int n = k->size;
  SUNMatZero(J);
  for (int c = 1; c <= SP_COLOUR_COUNT(pattern); ++c) {
    for (int j = 0; j < n; ++j) {
      if (colours[j] != (uint32_t)c) continue;
      xSave[j] = xd[j];
      const double step = classic_kinsol_step(system, j, xd[j]);
      delta[j] = 1.0 / step;
      xd[j] += step;
    }
    B_nlsKinsolResiduals(x, k->fTmp, user);
    for (int j = 0; j < n; ++j) {
      if (colours[j] != (uint32_t)c) continue;
      for (uint32_t p = lead[j]; p < lead[j + 1]; ++p) {
        const int r = (int)row_index[p];
        double value = (fTmp[r] - f[r]) * delta[j];
        if (isnan(value) || fabs(value) > DBL_MAX) {
          warningStreamPrint(LOG_STDOUT, 0,
                             "WARNING: NaN (%d) or Inf (%d) detected at col %ld row %ld: fRes=%g, "
                             "fx=%g, delta_hh=%g, x=%g, xsave=%g\nACTION: setting Jacobian entry "
                             ":= 0.0 and trying to recover...",
                             isnan(value) ? 1 : 0, isinf(value) ? (value > 0 ? 1 : -1) : 0,
                             (long)j, (long)r, fTmp[r], f[r], delta[j], xd[j], xSave[j]);
          value = 0.0;
        }
        setJacElementSundialsSparse(r, j, (int)p, value, J, n);
      }
      xd[j] = xSave[j];
    }
  }
  setSundialsSparseColPtrs(pattern, J);
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(pattern), prefix);
  k->inplaceScaling = scaled;
  if (scaled) {
    N_VProd(x, k->xScale, x);
    N_VProd(fx, k->fScale, fx);
    nlsKinsolInplaceScaleJac(pattern, k, J);
  }
  log_sparse_jacobian(user, J, 1);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static int B_nlsSparseSymJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                             N_Vector tmp2) {
  (void)fx;
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  JACOBIAN_DATA* jacobian = user->analyticJacobian;
  if (jacobian == NULL) throwStreamPrint(user->threadData, "jacobian is NULL");
  if (JAC_PATTERN(jacobian) == NULL) throwStreamPrint(user->threadData, "sp is NULL");
  if (!is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: B_nlsSparseSymJac illegal input Jac. Matrix is not "
                     "sparse!");
    return -1;
  }
  if (k->inplaceScaling) N_VDiv(x, k->xScale, x);
  evalJacobian(user->data, user->threadData, jacobian, NULL, SM_DATA_S(J), 0);
  setSundialsSparsePattern(jacobian, J);
  if (k->inplaceScaling) {
    N_VProd(x, k->xScale, x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(system), k, J);
  }
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(JAC_PATTERN(jacobian)), prefix);
  log_sparse_jacobian(user, J, 0);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static void B_kinsolErrorHandlerFunction(int line, const char* function, const char* file,
                                         const char* message, int code, void* data,
                                         SUNContext context) {
  (void)context;
  const B_KINSOL_SOLVER_DATA* k = data;
  const NONLINEAR_SYSTEM_DATA* system = k->userData != NULL ? k->userData->nlsData : NULL;
  classic_kinsol_report_error(system, line, function, file, message, code);
}

/* ---- Scalings. */

static void B_nlsKinsolFScaling(B_KINSOL_SOLVER_DATA* k) {
  NLS_USERDATA* user = k->userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  k->inplaceScaling = 0;
  if (qbx_flag[FLAG_NO_SCALING]) {
    N_VConst(1.0, k->fScale);
    return;
  }
  if (NLS_SPARSE_PATTERN(system) != NULL && k->linearSolverMethod == NLS_LS_KLU) {
    if (k->solved != 1) {
      if (has_analytic_jacobian(user)) {
        B_nlsSparseSymJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
      } else {
        B_nlsKinsolResiduals(k->x, k->stepTmp, user);
        B_nlsSparseJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
      }
    }
    SUNMatCopy_Sparse(k->J, k->scaledJ);
    if (_qbx_SUNSparseMatrixVecScaling(k->scaledJ, k->xScale) != 0)
      errorStreamPrint(LOG_STDOUT, 0, "experimental-kinsol: _qbx_SUNSparseMatrixVecScaling failed.");
  } else {
    B_nlsKinsolResiduals(k->x, k->stepTmp, user);
    B_nlsDenseJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
  }
  N_VConst(1e-12, k->fScale);
  double* fScale = N_VGetArrayPointer(k->fScale);
  const int n = k->size;
  if (SUNMatGetID(k->J) == SUNMATRIX_DENSE) {
    for (int i = 0; i < n; ++i) {
      const double* column = SM_COLUMN_D(k->J, i);
      for (int r = 0; r < n; ++r) fScale[i] = fmax(fScale[i], fabs(column[r]));
    }
  } else if (SUNMatGetID(k->J) == SUNMATRIX_SPARSE) {
    const sunindextype* starts = SM_INDEXPTRS_S(k->scaledJ);
    const sunindextype* rows = SM_INDEXVALS_S(k->scaledJ);
    const double* values = SM_DATA_S(k->scaledJ);
    for (sunindextype p = 0; p < starts[n]; ++p)
      fScale[rows[p]] = fmax(fScale[rows[p]], fabs(values[p]));
  } else {
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: Function B_nlsKinsolFScaling: Unknown matrix type.");
  }
  N_VInv(k->fScale, k->fScale);
}

/* ---- Allocation. */

static void free_solver_objects(B_KINSOL_SOLVER_DATA* k) {
  KINFree(&k->kinsolMemory);
  N_VDestroy(k->x);
  N_VDestroy(k->kinXScale);
  N_VDestroy(k->kinFScale);
  N_VDestroy(k->xScale);
  N_VDestroy(k->fScale);
  N_VDestroy(k->fTmp);
  N_VDestroy(k->stepTmp);
  N_VDestroy(k->y);
  N_VDestroy(k->xSave);
  N_VDestroy(k->delta);
  if (k->linSol != NULL) SUNLinSolFree(k->linSol);
  if (k->J != NULL) SUNMatDestroy(k->J);
  if (k->scaledJ != NULL) SUNMatDestroy(k->scaledJ);
  free(k->errHandler);
  if (k->sunCtx != NULL) SUNContext_Free(&k->sunCtx);
}

static void init_memory_call(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  classic_kinsol_check_patterns(k->userData->threadData, k->userData, k->size);
  const CLASSIC_KINSOL_SETUP setup = {
      .prefix = prefix,
      .user = k->userData,
      .n = k->size,
      .method = k->linearSolverMethod,
      .context = k->sunCtx,
      .x = k->x,
      .y = k->y,
      .fnormtol = k->fnormtol,
      .scsteptol = k->scsteptol,
      .residual = B_nlsKinsolResiduals,
      .analytic_jacobian = B_nlsSparseSymJac,
      .numeric_jacobian = B_nlsSparseJac,
      .handler = B_kinsolErrorHandlerFunction,
      .handler_data = k,
      .kinsolMemory = &k->kinsolMemory,
      .J = &k->J,
      .scaledJ = &k->scaledJ,
      .linSol = &k->linSol,
      .nnz = &k->nnz,
      .errHandler = &k->errHandler,
  };
  classic_kinsol_init_memory(&setup);
  k->reducedTolerance = 0;
  k->strategy = KIN_LINESEARCH;
  k->retries = 0;
  k->residualCalls = 0;
}

B_KINSOL_SOLVER_DATA* B_nlsKinsolAllocate(int n, NLS_USERDATA* userData, int attemptRetry,
                                          int patternAvailable) {
  THREAD_DATA* td = userData->threadData;
  NONLINEAR_SYSTEM_DATA* system = userData->nlsData;
  B_KINSOL_SOLVER_DATA* k = calloc(1, sizeof *k);
  if (k == NULL) {
    freeNlsUserData(userData);
    throwStreamPrint(td, "out of memory");
  }
  k->size = n;
  k->userData = userData;
  k->linearSolverMethod = NLS_LINEAR_SOLVER(system);
  if (classic_kinsol_context_create(&k->sunCtx) != 0) {
    free(k);
    freeNlsUserData(userData);
    throwStreamPrint(td, "experimental-kinsol: In function SUNContext_Create: An error occurred.");
  }
  sundialsSilenceLogger(k->sunCtx);
  k->attemptRetry = attemptRetry;
  k->fnormtol = newtonFTol;
  k->scsteptol = newtonXTol;
  k->maxStepFactor = maxStepFactor;
  k->x = N_VNew_Serial(n, k->sunCtx);
  k->kinXScale = N_VNew_Serial(n, k->sunCtx);
  k->kinFScale = N_VNew_Serial(n, k->sunCtx);
  k->xScale = N_VNew_Serial(n, k->sunCtx);
  k->fScale = N_VNew_Serial(n, k->sunCtx);
  k->fTmp = N_VNew_Serial(n, k->sunCtx);
  k->stepTmp = N_VNew_Serial(n, k->sunCtx);
  k->y = N_VNew_Serial(n, k->sunCtx);
  if (!(has_analytic_jacobian(userData) && patternAvailable &&
        k->linearSolverMethod == NLS_LS_KLU)) {
    k->xSave = N_VNew_Serial(n, k->sunCtx);
    k->delta = N_VNew_Serial(n, k->sunCtx);
  }
  int failed = k->x == NULL || k->kinXScale == NULL || k->kinFScale == NULL ||
               k->xScale == NULL || k->fScale == NULL || k->fTmp == NULL || k->stepTmp == NULL ||
               k->y == NULL;
  if (!failed) {
    N_VConst(1.0, k->kinXScale);
    N_VConst(1.0, k->kinFScale);
    failed = classic_kinsol_guarded(td, init_memory_call, k);
  }
  if (failed) {
    free_solver_objects(k);
    free(k);
    freeNlsUserData(userData);
    if (qbx_error_pending() == NULL) throwStreamPrint(td, "out of memory");
    qbx_error_throw(td);
  }
  return k;
}

void B_nlsKinsolFree(B_KINSOL_SOLVER_DATA* k) {
  if (k == NULL) return;
  free_solver_objects(k);
  freeNlsUserData(k->userData);
  free(k);
}

/* ---- Solving. */

static void set_max_step(B_KINSOL_SOLVER_DATA* k) {
  k->mxnewtstep =
      classic_kinsol_set_max_step(k->kinsolMemory, k->maxStepFactor, k->xScale, k->stepTmp);
}

static void grow_max_step(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  k->maxStepFactor *= 1e5;
  set_max_step(k);
}

/* -11 with KLU: the coloured differences when the system has a pattern and an analytic
 * Jacobian, else a failure. */
static int setup_failed(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  NLS_USERDATA* user = k->userData;
  if (k->linearSolverMethod != NLS_LS_KLU) return 1;
  if (NLS_SPARSE_PATTERN(user->nlsData) == NULL || !has_analytic_jacobian(user)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: Trying to switch to numeric Jacobian for sparse solver "
                     "KLU, but no sparsity pattern is available.");
    return 0;
  }
  ensure_colour_buffers(k);
  const int flag = KINSetJacFn(k->kinsolMemory, B_nlsSparseJac);
  checkReturnFlag_SUNDIALS(flag, SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  return flag >= 0;
}

static int solve_failed(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  if (k->linearSolverMethod != NLS_LS_KLU || NLS_SPARSE_PATTERN(k->userData->nlsData) == NULL)
    return 0;
  checkReturnFlag_SUNDIALS(SUNLinSol_KLUReInit(k->linSol, k->J, k->nnz, SUNKLU_REINIT_PARTIAL),
                           SUNDIALS_SUNLS_FLAG, "SUNLinSol_KLUReInit");
  return 1;
}

/* The initial-guess request of -saveInitialGuess_system: refused for the chosen system. */
static void B_save_initial_guess_system(THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* system) {
  char value[512];
  snprintf(value, sizeof value, "%s", qbx_flagValue[FLAG_SAVE_INITIAL_GUESS_SYSTEM]);
  const char* comma = strchr(value, ',');
  const long index = comma != NULL ? strtol(comma + 1, NULL, 10) : -1;
  if (comma == NULL || index < 0)
    throwStreamPrint(threadData,
                     "Error: Invalid format for --saveInitialGuess_system flag - Expected: "
                     "'--saveInitialGuess_system=/path/to/file.mat,nls_index')");
  if (index != NLS_EQUATION_INDEX(system)) return;
  B_KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(system);
  B_nlsKinsolResiduals(k->x, k->fTmp, k->userData);
  throwStreamPrint(threadData, "An FMU cannot write the initial guess of non-linear system %d to a file.",
                   (int)index);
}

/* The L2 norm of the residual at KINSOL's x, which the residual callback scales. */
static double scaled_residual_norm(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  B_nlsKinsolResiduals(k->x, k->fTmp, k->userData);
  return sqrt(N_VDotProd(k->fTmp, k->fTmp));
}

/* The scaled problem back to the model's: x / xScale, J unscaled. */
static void unscale(B_KINSOL_SOLVER_DATA* k, const NONLINEAR_SYSTEM_DATA* system) {
  N_VDiv(k->x, k->xScale, k->x);
  scale_in_place(NLS_SPARSE_PATTERN(system), k, k->J, 1);
  k->inplaceScaling = 0;
}

int B_nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData) {
  B_KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(nlsData);
  NLS_USERDATA* user = k->userData;
  const int n = k->size;
  user->threadData = threadData;
  const CLASSIC_KINSOL_RETRY retry = {prefix, k->kinsolMemory, threadData, &k->strategy,
                                      &k->retries, &k->reducedTolerance, k->fnormtol,
                                      k->scsteptol, k, grow_max_step, setup_failed, solve_failed};
  classic_kinsol_log_start(data, nlsData);
  k->retries = 0;
  int success = 0;
  int again = 0;
  do {
    k->inplaceScaling = 0;
    const double* start =
        SIM_START_FROM_NLSX(data->state) ? NLS_X(nlsData) : NLS_X_EXTRAPOLATION(nlsData);
    double* x = N_VGetArrayPointer(k->x);
    memcpy(x, start, (size_t)n * sizeof *x);
    double* xScale = N_VGetArrayPointer(k->xScale);
    const double* nominal = NLS_NOMINAL(nlsData);
    for (int i = 0; i < n; ++i)
      xScale[i] = qbx_flag[FLAG_NO_SCALING] ? 1.0 : 1.0 / fmax(nominal[i], fabs(x[i]));
    B_nlsKinsolFScaling(k);
    set_max_step(k);
    const CLASSIC_KINSOL_ATTEMPT attempt = {
        prefix, n, x, xScale, N_VGetArrayPointer(k->fScale),
        k->reducedTolerance ? 1e-6 : k->fnormtol, k->reducedTolerance ? 1e-6 : k->scsteptol,
        k->mxnewtstep, k->strategy, k->retries, k->linearSolverMethod};
    classic_kinsol_log_attempt(data, nlsData, &attempt);
    k->inplaceScaling = 1;
    N_VProd(k->x, k->xScale, k->x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(nlsData), k, k->J);
    nlsJacobianRowColSums(data, nlsData, k->J, 3, k->inplaceScaling);
    if (qbx_useStream[LOG_NLS_SVD] || qbx_useStream[LOG_NLS_SVD_V])
      svd_compute(data, nlsData,
                  SUNMatGetID(k->J) == SUNMATRIX_DENSE ? SM_DATA_D(k->J) : SM_DATA_S(k->J),
                  k->inplaceScaling, 3);
    if (qbx_flag[FLAG_SAVE_INITIAL_GUESS_SYSTEM] &&
        qbx_flagValue[FLAG_SAVE_INITIAL_GUESS_SYSTEM] != NULL)
      B_save_initial_guess_system(threadData, nlsData);

    const int r = KINSol(k->kinsolMemory, k->x, k->strategy, k->kinXScale, k->kinFScale);
    int uncounted = 0;
    again = classic_kinsol_outcome(&retry, r, k->attemptRetry, scaled_residual_norm, &success,
                                   &uncounted);
    if (!uncounted) k->retries += 1;
    classic_kinsol_after_attempt(&retry, nlsData, k->residualCalls, success, again);
  } while (!success && again && k->retries <= 4);

  k->solved = success ? (k->reducedTolerance ? 2 : 1) : 0;
  classic_kinsol_restore_tolerances(&retry);
  if (success) {
    if (k->inplaceScaling) unscale(k, nlsData);
    memcpy(NLS_X(nlsData), N_VGetArrayPointer(k->x), (size_t)n * sizeof(double));
  }
  messageClose(LOG_NLS_V);
  const char* stop = qbx_flagValue[FLAG_STOP_AT_SYSTEM];
  if (qbx_flag[FLAG_STOP_AT_SYSTEM] && stop != NULL &&
      strtol(stop, NULL, 10) == NLS_EQUATION_INDEX(nlsData))
    throwStreamPrint(threadData,
                     "Success: Finished solving specified NLS system with index %d. The program "
                     "will terminate now.\n",
                     NLS_EQUATION_INDEX(nlsData));
  return k->solved;
}
