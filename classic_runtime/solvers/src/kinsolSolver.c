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

static const char* method_name(int method) {
  return method >= 0 && method < NLS_LS_METHOD_COUNT ? NLS_LS_METHOD_NAME[method]
                                                      : NLS_LS_METHOD_NAME[0];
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
  NLS_USERDATA* user = k->userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  const int n = k->size;
  if (k->kinsolMemory != NULL || k->J != NULL || k->scaledJ != NULL)
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: Already allocated kinsol memory. Loosing memory!");
  k->kinsolMemory = KINCreate(k->sunCtx);
  if (k->kinsolMemory == NULL)
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: In function KINCreate: An error occurred.");
  if (classic_kinsol_push_err_handler(k->kinsolMemory, kinsolErrorHandlerFunction, k, k->sunCtx,
                                      &k->errHandler) != KIN_SUCCESS)
    throwStreamPrint(td, "KINSOL: In function SUNContext_PushErrHandler: An error occurred.");
  checkReturnFlag_SUNDIALS(KINSetUserData(k->kinsolMemory, user), SUNDIALS_KIN_FLAG,
                           "KINSetUserData");
  checkReturnFlag_SUNDIALS(KINInit(k->kinsolMemory, nlsKinsolResiduals, k->x), SUNDIALS_KIN_FLAG,
                           "KINInit");

  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  switch (k->linearSolverMethod) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
    case NLS_LS_LAPACK:
      k->J = SUNDenseMatrix(n, n, k->sunCtx);
      break;
    case NLS_LS_KLU:
      k->nnz = pattern != NULL ? (int)SP_NNZ(pattern) : n * n;
      k->J = SUNSparseMatrix(n, n, k->nnz, CSC_MAT, k->sunCtx);
      k->scaledJ = SUNSparseMatrix(n, n, k->nnz, CSC_MAT, k->sunCtx);
      break;
    default:
      break;
  }
  switch (k->linearSolverMethod) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
      k->linSol = SUNLinSol_Dense(k->y, k->J, k->sunCtx);
      if (k->linSol == NULL)
        throwStreamPrint(td, "KINSOL: In function SUNLinSol_Dense: Input incompatible.");
      break;
    case NLS_LS_LAPACK:
      k->linSol = qbx_SUNLinSol_LapackDense(k->y, k->J, k->sunCtx);
      if (k->linSol == NULL)
        throwStreamPrint(td, "KINSOL: In function SUNLinSol_LapackDense: Input incompatible.");
      break;
    case NLS_LS_KLU:
      k->linSol = SUNLinSol_KLU(k->y, k->J, k->sunCtx);
      if (k->linSol == NULL)
        throwStreamPrint(td, "KINSOL: In function SUNLinSol_KLU: Input incompatible.");
      break;
    default:
      throwStreamPrint(td, "KINSOL: Unknown linear solver method.");
  }
  infoStreamPrint(LOG_NLS, 0, "KINSOL: Using linear solver method %s",
                  method_name(k->linearSolverMethod));
  checkReturnFlag_SUNDIALS(KINSetLinearSolver(k->kinsolMemory, k->linSol, k->J),
                           SUNDIALS_KINLS_FLAG, "KINSetLinearSolver");
  if (k->linearSolverMethod == NLS_LS_KLU) {
    if (pattern == NULL)
      throwStreamPrint(td,
                       "KINSOL: In function initKinsolMemory: Sparse linear solver KLU needs sparse "
                       "Jacobian, but no sparsity pattern is available. Use a dense non-linear "
                       "solver instead of KINSOL.");
    const int analytic = user->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(system) != -1;
    checkReturnFlag_SUNDIALS(
        KINSetJacFn(k->kinsolMemory, analytic ? nlsSparseSymJac : nlsSparseJac),
        SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  }
  checkReturnFlag_SUNDIALS(KINSetFuncNormTol(k->kinsolMemory, k->fnormtol), SUNDIALS_KIN_FLAG,
                           "KINSetFuncNormTol");
  k->reducedTolerance = 0;
  checkReturnFlag_SUNDIALS(KINSetScaledStepTol(k->kinsolMemory, k->scsteptol), SUNDIALS_KIN_FLAG,
                           "KINSetScaledStepTol");
  checkReturnFlag_SUNDIALS(KINSetNumMaxIters(k->kinsolMemory, 100 * n), SUNDIALS_KIN_FLAG,
                           "KINSetNumMaxIters");
  k->strategy = KIN_LINESEARCH;
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(k->kinsolMemory, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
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
  N_VConst(k->maxStepFactor, k->stepTmp);
  k->mxnewtstep = N_VWL2Norm(k->xScale, k->stepTmp);
  checkReturnFlag_SUNDIALS(KINSetMaxNewtonStep(k->kinsolMemory, k->mxnewtstep),
                           SUNDIALS_KIN_FLAG, "KINSetMaxNewtonStep");
}

static void set_tolerances(KINSOL_SOLVER_DATA* k, double fnormtol, double scsteptol) {
  checkReturnFlag_SUNDIALS(KINSetFuncNormTol(k->kinsolMemory, fnormtol), SUNDIALS_KIN_FLAG,
                           "KINSetFuncNormTol");
  checkReturnFlag_SUNDIALS(KINSetScaledStepTol(k->kinsolMemory, scsteptol), SUNDIALS_KIN_FLAG,
                           "KINSetScaledStepTol");
}

static void restore_tolerances(KINSOL_SOLVER_DATA* k) {
  if (!k->reducedTolerance) return;
  set_tolerances(k, k->fnormtol, k->scsteptol);
  k->reducedTolerance = 0;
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

static double func_norm(KINSOL_SOLVER_DATA* k) {
  realtype norm = 0.0;
  checkReturnFlag_SUNDIALS(KINGetFuncNorm(k->kinsolMemory, &norm), SUNDIALS_KIN_FLAG,
                           "KINGetFuncNorm");
  return norm;
}

/* The ladder after a failed attempt: 1 to retry. */
static int ladder(KINSOL_SOLVER_DATA* k) {
  warningStreamPrint(LOG_NLS_V, 0, "KINSOL: Current status of fx = %f", func_norm(k));
  switch (k->retries) {
    case 0:
      break;
    case 1:
      k->strategy = KIN_LINESEARCH;
      break;
    case 2:
      k->strategy = KIN_NONE;
      break;
    case 3:
    case 4:
      checkReturnFlag_SUNDIALS(KINSetMaxSetupCalls(k->kinsolMemory, 1), SUNDIALS_KIN_FLAG,
                               "KINSetMaxSetupCalls");
      k->strategy = KIN_LINESEARCH;
      break;
    default:
      return 0;
  }
  return 1;
}

/* The norm check: a small residual retries with tolerances of 1e-6, else the ladder. */
static int norm_check(KINSOL_SOLVER_DATA* k) {
  if (func_norm(k) < 1e-6) {
    warningStreamPrint(LOG_NLS_V, 0, "KINSOL: Move forward with a less accurate solution.");
    set_tolerances(k, 1e-6, 1e-6);
    k->reducedTolerance = 1;
    return 1;
  }
  return ladder(k);
}

/* The L2 norm of the scaled residual at x. */
static double scaled_residual_norm(KINSOL_SOLVER_DATA* k) {
  nlsKinsolResiduals(k->x, k->fTmp, k->userData);
  N_VProd(k->fTmp, k->fScale, k->fTmp);
  return sqrt(N_VDotProd(k->fTmp, k->fTmp));
}

/* What a negative result with retries allowed leads to: 1 to retry, 0 to fail; -5 sets
 * *uncounted. */
static int negative_outcome(KINSOL_SOLVER_DATA* k, int r, int* uncounted) {
  NLS_USERDATA* user = k->userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(k->kinsolMemory, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
  switch (r) {
    case KIN_LINESEARCH_NONCONV:
      warningStreamPrint(LOG_NLS_V, 0, "kinsols line search did not convergence. Try without.\n");
      k->strategy = KIN_NONE;
      *uncounted = 1;
      return 1;
    case KIN_MAXITER_REACHED:
    case KIN_REPTD_SYSFUNC_ERR:
      warningStreamPrint(LOG_NLS_V, 0,
                         "KINSOL: Runs into issues retry with different configuration.\n");
      return norm_check(k);
    case KIN_MXNEWT_5X_EXCEEDED:
      warningStreamPrint(LOG_NLS_V, 0,
                         "Newton step exceed the maximum step size several times. Try again after "
                         "increasing maximum step size.\n");
      k->maxStepFactor *= 1e5;
      set_max_step(k);
      return 1;
    case KIN_LINESEARCH_BCFAIL: {
      long fails = 0;
      checkReturnFlag_SUNDIALS(KINGetNumBetaCondFails(k->kinsolMemory, &fails), SUNDIALS_KIN_FLAG,
                               "KINGetNumBetaCondFails");
      warningStreamPrint(LOG_NLS_V, 0, "kinsols runs into issues with beta-condition fails: %ld\n",
                         fails);
      return norm_check(k);
    }
    case KIN_LINIT_FAIL:
      errorStreamPrint(LOG_STDOUT, 0, "KINSOL: The linear solver's initialization function failed.\n");
      return 1;
    case KIN_LSETUP_FAIL:
      warningStreamPrint(LOG_NLS_V, 0,
                         "KINSOL: The kinls setup routine (lsetup) encountered an error. Retry with "
                         "numerical Jacobian.\n");
      if (k->linearSolverMethod == NLS_LS_KLU && user->analyticJacobian != NULL &&
          NLS_JACOBIAN_INDEX(system) != -1) {
        ensure_colour_buffers(k);
        const int flag = KINSetJacFn(k->kinsolMemory, nlsSparseJac);
        checkReturnFlag_SUNDIALS(flag, SUNDIALS_KINLS_FLAG, "KINSetJacFn");
        if (flag < 0) return 0;
      }
      return norm_check(k);
    case KIN_LSOLVE_FAIL:
      warningStreamPrint(LOG_NLS_V, 0, "KINSOL: Matrix need new factorization. Try again.\n");
      if (k->linearSolverMethod == NLS_LS_KLU && NLS_SPARSE_PATTERN(system) != NULL) {
        checkReturnFlag_SUNDIALS(SUNLinSol_KLUReInit(k->linSol, k->J, k->nnz, SUNKLU_REINIT_PARTIAL),
                                 SUNDIALS_SUNLS_FLAG, "SUNLinSol_KLUReInit");
        return 1;
      }
      return norm_check(k);
    case KIN_ILL_INPUT:
      throwStreamPrint(td, "KINSOL: Ill input ERROR %d\n", r);
    case KIN_NO_MALLOC:
      throwStreamPrint(td, "KINSOL: Memory issue ERROR %d\n", r);
    case KIN_MEM_NULL:
      throwStreamPrint(td, "KINSOL: Memory NULL ERROR %d\n", r);
    default:
      errorStreamPrint(LOG_STDOUT, 0, "kinsol has a serious solving issue ERROR %d\n", r);
      return 0;
  }
}

/* The LOG_NLS_V report before the KINSOL call. */
static void log_attempt(SIM_DATA* data, KINSOL_SOLVER_DATA* k, const NONLINEAR_SYSTEM_DATA* system) {
  if (!qbx_useStream[LOG_NLS_V]) return;
  const int equation = NLS_EQUATION_INDEX(system);
  if (equation > 0) {
    const EQUATION_INFO info =
        modelInfoGetEquation(MODEL_INFO(data->model), (uint64_t)(int64_t)equation);
    _qbx_printVectorWithEquationInfo((_QBX_VECTOR){k->size, N_VGetArrayPointer(k->x)},
                                     "Initial guess values", LOG_NLS_V, info);
    _qbx_printVectorWithEquationInfo((_QBX_VECTOR){k->size, N_VGetArrayPointer(k->xScale)},
                                     "xScaling", LOG_NLS_V, info);
  }
  _qbx_printVector((_QBX_VECTOR){k->size, N_VGetArrayPointer(k->fScale)}, "fScaling", LOG_NLS_V);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL F tolerance: %g", k->reducedTolerance ? 1e-6 : k->fnormtol);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL minimal step size %g",
                  k->reducedTolerance ? 1e-6 : k->scsteptol);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL max iterations %d", 100 * k->size);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL strategy %d", k->strategy);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL current retry %d", k->retries);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL max step %g", k->mxnewtstep);
  infoStreamPrint(LOG_NLS_V, 0, "KINSOL linear solver %d", k->linearSolverMethod);
}

int nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData) {
  KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(nlsData);
  NLS_USERDATA* user = k->userData;
  const int n = k->size;
  const int equation = NLS_EQUATION_INDEX(nlsData);
  user->threadData = threadData;
  const int indexes[2] = {1, equation};
  infoStreamPrintWithEquationIndexes(
      LOG_NLS_V, 1, indexes, qbx_dummyFileInfo,
      "Start solving Non-Linear System %d (size %d) at time %g with Kinsol Solver", equation, n,
      data->slots[0]->time);
  k->retries = 0;
  int success = 0;
  int retry = 0;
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
    log_attempt(data, k, nlsData);
    nlsJacobianRowColSums(data, nlsData, k->J, 1, k->scaledJacobian);
    if (qbx_useStream[LOG_NLS_SVD] || qbx_useStream[LOG_NLS_SVD_V])
      svd_compute(data, nlsData,
                  SUNMatGetID(k->J) == SUNMATRIX_DENSE ? SM_DATA_D(k->J) : SM_DATA_S(k->J), 0, 1);

    const int r = KINSol(k->kinsolMemory, k->x, k->strategy, k->xScale, k->fScale);
    if (r < 0 && k->attemptRetry)
      warningStreamPrint(LOG_NLS, 0, "KINSol finished with errorCode %d.", r);
    else
      infoStreamPrint(LOG_NLS_V, 0, "KINSol finished with errorCode %d.", r);

    success = 0;
    retry = 0;
    int uncounted = 0;
    if (r == KIN_SUCCESS || r == KIN_INITIAL_GUESS_OK) {
      success = 1;
    } else if (r == KIN_STEP_LT_STPTOL) {
      const double norm = scaled_residual_norm(k);
      if (norm < 1e-6) {
        success = 1;
      } else {
        warningStreamPrint(LOG_NLS_V, 0, "KINSOL: Step below tolerance but fx = %g is not small.",
                           norm);
        if (k->attemptRetry) {
          checkReturnFlag_SUNDIALS(KINSetNoInitSetup(k->kinsolMemory, SUNFALSE), SUNDIALS_KIN_FLAG,
                                   "KINSetNoInitSetup");
          retry = ladder(k);
        }
      }
    } else if (r < 0 && k->attemptRetry) {
      retry = negative_outcome(k, r, &uncounted);
    }

    if (!uncounted) k->retries += 1;
    long iterations = 0;
    KINGetNumNonlinSolvIters(k->kinsolMemory, &iterations);
    NLS_ITERATIONS(nlsData) += iterations;
    NLS_RESIDUAL_EVALUATIONS(nlsData) = k->residualCalls;
    infoStreamPrint(LOG_NLS_V, 0, "Next try? success = %d, retry = %d, retries = %d = %s\n",
                    success, retry, k->retries,
                    !success && !retry && k->retries <= 4 ? "true" : "false");
  } while (!success && retry && k->retries <= 4);

  if (success) {
    k->solved = k->reducedTolerance ? 2 : 1;
    restore_tolerances(k);
    memcpy(NLS_X(nlsData), N_VGetArrayPointer(k->x), (size_t)n * sizeof(double));
  } else {
    k->solved = 0;
    restore_tolerances(k);
  }
  messageClose(LOG_NLS_V);
  return k->solved;
}
