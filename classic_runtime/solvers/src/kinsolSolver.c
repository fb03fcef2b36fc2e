/* The KINSOL solver of a nonlinear system (see kinsolSolver.h). */
#include "classic_equation_solvers/kinsolSolver.h"

#include <kinsol/kinsol.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sunlinsol/sunlinsol_dense.h>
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

static const char prefix[] = "KINSOL";

/* The record of the system of the user data. */
static KINSOL_SOLVER_DATA* record_of(NLS_USERDATA* user) {
  return NLS_SOLVER_DATA(user->nlsData);
}

static int no_scaling(void) {
  return qbx_flag[FLAG_NO_SCALING] != 0;
}

/* ---- Callbacks. */

static int nlsKinsolResiduals(N_Vector x, N_Vector f, void* userData) {
  NLS_USERDATA* user = userData;
  record_of(user)->residualCalls += 1;
  return classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
}

static int is_csc(SUNMatrix J) {
  return J != NULL && SUNMatGetID(J) == SUNMATRIX_SPARSE && SM_SPARSETYPE_S(J) == CSC_MAT;
}

static int nlsDenseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                       N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  KINSOL_SOLVER_DATA* k = record_of(user);
  if (J == NULL || SUNMatGetID(J) != SUNMATRIX_DENSE) {
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: nlsDenseJac illegal input Jac. Matrix is not dense!");
    return -1;
  }
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  double* fTmp = N_VGetArrayPointer(k->fTmp);
  const double* xScale = N_VGetArrayPointer(k->xScale);
  const int n = k->size;
  for (int j = 0; j < n; ++j) {
    const double xj = xd[j];
    const double step = classic_kinsol_step(system, j, xj);
    xd[j] = xj + step;
    nlsKinsolResiduals(x, k->fTmp, user);
    double* column = SM_COLUMN_D(J, j);
    for (int i = 0; i < n; ++i) {
      column[i] = (fTmp[i] - f[i]) / step;
      if (k->scaledJacobian) column[i] /= xScale[j];
    }
    xd[j] = xj;
  }
  if (qbx_useStream[LOG_NLS_JAC]) {
    infoStreamPrint(LOG_NLS_JAC, 1, "KINSOL: Dense matrix.");
    SUNDenseMatrix_Print(J, stdout);
    classic_kinsol_column_sums(J, prefix);
    messageClose(LOG_NLS_JAC);
  }
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

/* xSave and delta, created when a system first needs the coloured difference Jacobian. */
static void ensure_colour_buffers(KINSOL_SOLVER_DATA* k) {
  if (k->xSave == NULL) k->xSave = N_VNew_Serial(k->size, k->sunCtx);
  if (k->delta == NULL) k->delta = N_VNew_Serial(k->size, k->sunCtx);
  if (k->xSave == NULL || k->delta == NULL) throwStreamPrint(k->userData->threadData, "out of memory");
}

/* The logs after a sparse Jacobian; numeric says it was a difference Jacobian. */
static void log_sparse_jacobian(NLS_USERDATA* user, SUNMatrix J, int numeric) {
  KINSOL_SOLVER_DATA* k = record_of(user);
  if (qbx_useStream[LOG_NLS_JAC]) {
    infoStreamPrint(LOG_NLS_JAC, 1, "KINSOL: Sparse Matrix.");
    SUNSparseMatrix_Print(J, stdout);
    if (is_csc(J))
      classic_kinsol_column_sums(J, prefix);
    else
      errorStreamPrint(LOG_STDOUT, 0,
                       "KINSOL: In function nlsKinsolJacSumSparse: Wrong sparse format of SUNMatrix A.");
    messageClose(LOG_NLS_JAC);
  }
  if (numeric && qbx_useStream[LOG_DEBUG]) sundialsPrintSparseMatrix(J, "A", LOG_JAC);
  classic_kinsol_derivative_test(user->data, user->nlsData, user, k->x, J, k->scaledJacobian,
                                 k->sunCtx, nlsDenseJac, "kinsol", "kinsol: Jacobian eval");
  nlsJacobianRowColSums(user->data, user->nlsData, J, 0, k->scaledJacobian);
}

static int nlsSparseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                        N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  KINSOL_SOLVER_DATA* k = record_of(user);
  if (!is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: nlsSparseJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  ensure_colour_buffers(k);
  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  const uint32_t* lead = SP_LEAD_INDEX(pattern);
  const uint32_t* row_index = SP_ROW_INDEX(pattern);
  const uint32_t* colours = SP_COLOURS(pattern);
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const double* fTmp = N_VGetArrayPointer(k->fTmp);
  const double* xScale = N_VGetArrayPointer(k->xScale);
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
    nlsKinsolResiduals(x, k->fTmp, user);
    for (int j = 0; j < n; ++j) {
      if (colours[j] != (uint32_t)c) continue;
      for (uint32_t p = lead[j]; p < lead[j + 1]; ++p) {
        const int r = (int)row_index[p];
        double value = (fTmp[r] - f[r]) * delta[j];
        if (k->scaledJacobian) value /= xScale[j];
        setJacElementSundialsSparse(r, j, (int)p, value, J, n);
      }
      xd[j] = xSave[j];
    }
  }
  setSundialsSparseColPtrs(pattern, J);
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(pattern), prefix);
  log_sparse_jacobian(user, J, 1);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

int nlsSparseSymJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                    N_Vector tmp2) {
  (void)x;
  (void)fx;
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  KINSOL_SOLVER_DATA* k = record_of(user);
  JACOBIAN_DATA* jacobian = user->analyticJacobian;
  if (jacobian == NULL) throwStreamPrint(user->threadData, "jacobian is NULL");
  if (JAC_PATTERN(jacobian) == NULL) throwStreamPrint(user->threadData, "sp is NULL");
  if (!is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "KINSOL: nlsSparseSymJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  evalJacobian(user->data, user->threadData, jacobian, NULL, SM_DATA_S(J), 0);
  setSundialsSparsePattern(jacobian, J);
  if (k->scaledJacobian) {
    const double* xScale = N_VGetArrayPointer(k->xScale);
    const sunindextype* starts = SM_INDEXPTRS_S(J);
    double* values = SM_DATA_S(J);
    for (int c = 0; c < k->size; ++c)
      for (sunindextype p = starts[c]; p < starts[c + 1]; ++p) values[p] /= xScale[c];
  }
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(JAC_PATTERN(jacobian)), prefix);
  log_sparse_jacobian(user, J, 0);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static void kinsolErrorHandlerFunction(int line, const char* function, const char* file,
                                       const char* message, int code, void* data,
                                       SUNContext context) {
  (void)context;
  const KINSOL_SOLVER_DATA* k = data;
  const NONLINEAR_SYSTEM_DATA* system = k->userData != NULL ? k->userData->nlsData : NULL;
  classic_kinsol_report_error(system, line, function, file, message, code);
}

/* ---- Scalings. */

static void nlsKinsolFScaling(KINSOL_SOLVER_DATA* k) {
  NLS_USERDATA* user = k->userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  if (no_scaling()) {
    N_VConst(1.0, k->fScale);
    return;
  }
  k->scaledJacobian = 1;
  if (NLS_SPARSE_PATTERN(system) != NULL && k->linearSolverMethod == NLS_LS_KLU) {
    k->scaledJacobian = 0;
    if (k->solved != 1) {
      if (user->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(system) != -1) {
        nlsSparseSymJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
      } else {
        nlsKinsolResiduals(k->x, k->stepTmp, user);
        nlsSparseJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
      }
    }
    SUNMatCopy_Sparse(k->J, k->scaledJ);
    if (_qbx_SUNSparseMatrixVecScaling(k->scaledJ, k->xScale) != 0)
      errorStreamPrint(LOG_STDOUT, 0, "KINSOL: _qbx_SUNSparseMatrixVecScaling failed.");
  } else {
    nlsKinsolResiduals(k->x, k->stepTmp, user);
    nlsDenseJac(k->x, k->stepTmp, k->J, user, NULL, NULL);
  }
  k->scaledJacobian = 0;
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
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: Function nlsKinsolFScaling: Unknown matrix type.");
  }
  N_VInv(k->fScale, k->fScale);
}

/* ---- Allocation and memory set-up. */

void initKinsolMemory(KINSOL_SOLVER_DATA* k) {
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
      .residual = nlsKinsolResiduals,
      .analytic_jacobian = nlsSparseSymJac,
      .numeric_jacobian = nlsSparseJac,
      .handler = kinsolErrorHandlerFunction,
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

/* Frees what the record holds except the user data. */
static void free_solver_objects(KINSOL_SOLVER_DATA* k) {
  KINFree(&k->kinsolMemory);
  N_VDestroy(k->x);
  N_VDestroy(k->xScale);
  N_VDestroy(k->fScale);
  N_VDestroy(k->constraints);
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
  KINSOL_SOLVER_DATA* k = record;
  classic_kinsol_check_patterns(k->userData->threadData, k->userData, k->size);
  initKinsolMemory(k);
}

KINSOL_SOLVER_DATA* nlsKinsolAllocate(int n, NLS_USERDATA* userData, int attemptRetry,
                                      int patternAvailable) {
  THREAD_DATA* td = userData->threadData;
  NONLINEAR_SYSTEM_DATA* system = userData->nlsData;
  KINSOL_SOLVER_DATA* k = calloc(1, sizeof *k);
  if (k == NULL) {
    freeNlsUserData(userData);
    throwStreamPrint(td, "out of memory");
  }
  k->size = n;
  k->userData = userData;
  k->linearSolverMethod = NLS_LINEAR_SOLVER(system);
  k->solved = 0;
  if (classic_kinsol_context_create(&k->sunCtx) != 0) {
    free(k);
    freeNlsUserData(userData);
    throwStreamPrint(td, "KINSOL: In function SUNContext_Create: An error occurred.");
  }
  sundialsSilenceLogger(k->sunCtx);
  k->scaledJacobian = 0;
  k->attemptRetry = attemptRetry;
  k->fnormtol = newtonFTol;
  k->scsteptol = newtonXTol;
  k->maxStepFactor = maxStepFactor;
  k->x = N_VNew_Serial(n, k->sunCtx);
  k->xScale = N_VNew_Serial(n, k->sunCtx);
  k->fScale = N_VNew_Serial(n, k->sunCtx);
  k->constraints = N_VNew_Serial(n, k->sunCtx);
  k->fTmp = N_VNew_Serial(n, k->sunCtx);
  k->stepTmp = N_VNew_Serial(n, k->sunCtx);
  k->y = N_VNew_Serial(n, k->sunCtx);
  const int analytic = userData->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(system) != -1;
  if (!(analytic && patternAvailable && k->linearSolverMethod == NLS_LS_KLU)) {
    k->xSave = N_VNew_Serial(n, k->sunCtx);
    k->delta = N_VNew_Serial(n, k->sunCtx);
  }
  int failed = k->x == NULL || k->xScale == NULL || k->fScale == NULL || k->constraints == NULL ||
               k->fTmp == NULL || k->stepTmp == NULL || k->y == NULL;
  if (!failed) failed = classic_kinsol_guarded(td, init_memory_call, k);
  if (failed) {
    free_solver_objects(k);
    free(k);
    freeNlsUserData(userData);
    if (qbx_error_pending() == NULL) throwStreamPrint(td, "out of memory");
    qbx_error_throw(td);
  }
  return k;
}

void nlsKinsolFree(KINSOL_SOLVER_DATA* k) {
  if (k == NULL) return;
  free_solver_objects(k);
  freeNlsUserData(k->userData);
  free(k);
}

/* ---- Solving. */

static void set_max_step(KINSOL_SOLVER_DATA* k) {
  k->mxnewtstep =
      classic_kinsol_set_max_step(k->kinsolMemory, k->maxStepFactor, k->xScale, k->stepTmp);
}

static void grow_max_step(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  k->maxStepFactor *= 1e5;
  set_max_step(k);
}

/* -11: a KLU system with an analytic Jacobian switches to the coloured differences. */
static int setup_failed(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  NLS_USERDATA* user = k->userData;
  if (k->linearSolverMethod != NLS_LS_KLU || user->analyticJacobian == NULL ||
      NLS_JACOBIAN_INDEX(user->nlsData) == -1)
    return 1;
  ensure_colour_buffers(k);
  const int flag = KINSetJacFn(k->kinsolMemory, nlsSparseJac);
  checkReturnFlag_SUNDIALS(flag, SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  return flag >= 0;
}

/* -12: KLU with a pattern is set up anew. */
static int solve_failed(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  if (k->linearSolverMethod != NLS_LS_KLU || NLS_SPARSE_PATTERN(k->userData->nlsData) == NULL)
    return 0;
  checkReturnFlag_SUNDIALS(SUNLinSol_KLUReInit(k->linSol, k->J, k->nnz, SUNKLU_REINIT_PARTIAL),
                           SUNDIALS_SUNLS_FLAG, "SUNLinSol_KLUReInit");
  return 1;
}

/* Bounds as KINSOL constraints (only for a system with both bound arrays). */
static void set_constraints(KINSOL_SOLVER_DATA* k, const NONLINEAR_SYSTEM_DATA* system) {
  const double* min = NLS_MIN(system);
  const double* max = NLS_MAX(system);
  if (min == NULL || max == NULL) return;
  const double* nominal = NLS_NOMINAL(system);
  const double* x = N_VGetArrayPointer(k->x);
  double* c = N_VGetArrayPointer(k->constraints);
  for (int i = 0; i < k->size; ++i) {
    const double t = nominal[i] * 1.4901161193847656e-08;
    if (min[i] > 0.0 && x[i] > t)
      c[i] = 2.0;
    else if (min[i] == 0.0 && x[i] > t)
      c[i] = 1.0;
    else if (max[i] < 0.0 && x[i] < -t)
      c[i] = -2.0;
    else if (max[i] == 0.0 && x[i] < -t)
      c[i] = -1.0;
    else
      c[i] = 0.0;
  }
  checkReturnFlag_SUNDIALS(KINSetConstraints(k->kinsolMemory, k->constraints), SUNDIALS_KIN_FLAG,
                           "KINSetConstraints");
}

/* The L2 norm of the scaled residual at x. */
static double scaled_residual_norm(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  nlsKinsolResiduals(k->x, k->fTmp, k->userData);
  N_VProd(k->fTmp, k->fScale, k->fTmp);
  return sqrt(N_VDotProd(k->fTmp, k->fTmp));
}

int nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData) {
  KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(nlsData);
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
    const double* start =
        SIM_START_FROM_NLSX(data->state) ? NLS_X(nlsData) : NLS_X_EXTRAPOLATION(nlsData);
    double* x = N_VGetArrayPointer(k->x);
    memcpy(x, start, (size_t)n * sizeof *x);
    double* xScale = N_VGetArrayPointer(k->xScale);
    const double* nominal = NLS_NOMINAL(nlsData);
    for (int i = 0; i < n; ++i) xScale[i] = no_scaling() ? 1.0 : 1.0 / fmax(nominal[i], fabs(x[i]));
    nlsKinsolFScaling(k);
    set_max_step(k);
    set_constraints(k, nlsData);
    const CLASSIC_KINSOL_ATTEMPT attempt = {
        prefix, n, x, xScale, N_VGetArrayPointer(k->fScale),
        k->reducedTolerance ? 1e-6 : k->fnormtol, k->reducedTolerance ? 1e-6 : k->scsteptol,
        k->mxnewtstep, k->strategy, k->retries, k->linearSolverMethod};
    classic_kinsol_log_attempt(data, nlsData, &attempt);
    nlsJacobianRowColSums(data, nlsData, k->J, 1, k->scaledJacobian);
    if (qbx_useStream[LOG_NLS_SVD] || qbx_useStream[LOG_NLS_SVD_V])
      svd_compute(data, nlsData,
                  SUNMatGetID(k->J) == SUNMATRIX_DENSE ? SM_DATA_D(k->J) : SM_DATA_S(k->J), 0, 1);

    const int r = KINSol(k->kinsolMemory, k->x, k->strategy, k->xScale, k->fScale);
    int uncounted = 0;
    again = classic_kinsol_outcome(&retry, r, k->attemptRetry, scaled_residual_norm, &success,
                                   &uncounted);
    if (!uncounted) k->retries += 1;
    classic_kinsol_after_attempt(&retry, nlsData, k->residualCalls, success, again);
  } while (!success && again && k->retries <= 4);

  k->solved = success ? (k->reducedTolerance ? 2 : 1) : 0;
  classic_kinsol_restore_tolerances(&retry);
  if (success) memcpy(NLS_X(nlsData), N_VGetArrayPointer(k->x), (size_t)n * sizeof(double));
  messageClose(LOG_NLS_V);
  return k->solved;
}
