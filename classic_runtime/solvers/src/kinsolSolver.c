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
  record_of(user)->common.residualCalls += 1;
  return classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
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
  classic_kinsol_dense_differences(&k->common, x, fx, J, nlsKinsolResiduals, k->scaledJacobian);
  classic_kinsol_log_dense_jacobian(J, "KINSOL: Dense matrix.", prefix);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static const CLASSIC_KINSOL_CALLBACKS callbacks;

/* The logs after a sparse Jacobian; numeric says it was a difference Jacobian. */
static void log_sparse_jacobian(NLS_USERDATA* user, SUNMatrix J, int numeric) {
  KINSOL_SOLVER_DATA* k = record_of(user);
  classic_kinsol_log_sparse_jacobian(&k->common, J, numeric, k->scaledJacobian, 0, &callbacks);
}

static int nlsSparseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                        N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  KINSOL_SOLVER_DATA* k = record_of(user);
  if (!classic_kinsol_is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: nlsSparseJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  classic_kinsol_ensure_colour_buffers(&k->common);
  classic_kinsol_coloured_differences(&k->common, x, fx, J, nlsKinsolResiduals, k->scaledJacobian,
                                      0, prefix);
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
  if (!classic_kinsol_is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "KINSOL: nlsSparseSymJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  evalJacobian(user->data, user->threadData, jacobian, NULL, SM_DATA_S(J), 0);
  setSundialsSparsePattern(jacobian, J);
  if (k->scaledJacobian) {
    const double* xScale = N_VGetArrayPointer(k->common.xScale);
    const sunindextype* starts = SM_INDEXPTRS_S(J);
    double* values = SM_DATA_S(J);
    for (int c = 0; c < k->common.size; ++c)
      for (sunindextype p = starts[c]; p < starts[c + 1]; ++p) values[p] /= xScale[c];
  }
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(JAC_PATTERN(jacobian)), prefix);
  log_sparse_jacobian(user, J, 0);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static const CLASSIC_KINSOL_CALLBACKS callbacks = {
    .prefix = prefix,
    .residual = nlsKinsolResiduals,
    .analytic_jacobian = nlsSparseSymJac,
    .numeric_jacobian = nlsSparseJac,
    .dense_jacobian = nlsDenseJac,
    .solver = "kinsol",
    .column_sums = "nlsKinsolJacSumSparse",
};

/* ---- Scalings. */

static void nlsKinsolFScaling(KINSOL_SOLVER_DATA* k) {
  if (no_scaling()) {
    N_VConst(1.0, k->common.fScale);
    return;
  }
  /* The sparse path works on the unscaled J. */
  k->scaledJacobian = !classic_kinsol_sparse_scaling(&k->common);
  classic_kinsol_scaling_jacobian(&k->common, &callbacks);
  k->scaledJacobian = 0;
  classic_kinsol_residual_scaling(&k->common, "nlsKinsolFScaling");
}

/* ---- Allocation and memory set-up. */

void initKinsolMemory(KINSOL_SOLVER_DATA* k) {
  classic_kinsol_init_memory(&k->common, &callbacks);
}

static void init_memory_call(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  classic_kinsol_check_patterns(k->common.userData->threadData, k->common.userData, k->common.size);
  initKinsolMemory(k);
}

KINSOL_SOLVER_DATA* nlsKinsolAllocate(int n, NLS_USERDATA* userData, int attemptRetry,
                                      int patternAvailable) {
  KINSOL_SOLVER_DATA* k = (KINSOL_SOLVER_DATA*)classic_kinsol_record_new(
      sizeof *k, n, userData, attemptRetry, patternAvailable, prefix);
  k->scaledJacobian = 0;
  k->constraints = N_VNew_Serial(n, k->common.sunCtx);
  int failed = classic_kinsol_vectors_missing(&k->common) || k->constraints == NULL;
  if (!failed) failed = classic_kinsol_guarded(userData->threadData, init_memory_call, k);
  if (failed) classic_kinsol_abandon(&k->common, &k->constraints, 1);
  return k;
}

void nlsKinsolFree(KINSOL_SOLVER_DATA* k) {
  if (k == NULL) return;
  classic_kinsol_release(&k->common, &k->constraints, 1);
}

/* ---- Solving. */

/* -11: a KLU system with an analytic Jacobian switches to the coloured differences. */
static int setup_failed(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  if (k->common.linearSolverMethod != NLS_LS_KLU ||
      !classic_kinsol_has_analytic_jacobian(k->common.userData))
    return 1;
  return classic_kinsol_use_coloured_jacobian(&k->common, nlsSparseJac);
}

/* Bounds as KINSOL constraints (only for a system with both bound arrays). */
static void set_constraints(KINSOL_SOLVER_DATA* k, const NONLINEAR_SYSTEM_DATA* system) {
  const double* min = NLS_MIN(system);
  const double* max = NLS_MAX(system);
  if (min == NULL || max == NULL) return;
  const double* nominal = NLS_NOMINAL(system);
  const double* x = N_VGetArrayPointer(k->common.x);
  double* c = N_VGetArrayPointer(k->constraints);
  for (int i = 0; i < k->common.size; ++i) {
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
  checkReturnFlag_SUNDIALS(KINSetConstraints(k->common.kinsolMemory, k->constraints),
                           SUNDIALS_KIN_FLAG, "KINSetConstraints");
}

/* The L2 norm of the scaled residual at x. */
static double scaled_residual_norm(void* record) {
  KINSOL_SOLVER_DATA* k = record;
  nlsKinsolResiduals(k->common.x, k->common.fTmp, k->common.userData);
  N_VProd(k->common.fTmp, k->common.fScale, k->common.fTmp);
  return sqrt(N_VDotProd(k->common.fTmp, k->common.fTmp));
}

int nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData) {
  KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(nlsData);
  KINSOL_COMMON_DATA* c = &k->common;
  c->userData->threadData = threadData;
  const CLASSIC_KINSOL_RETRY retry = classic_kinsol_retry_of(c, prefix, threadData, setup_failed);
  classic_kinsol_log_start(data, nlsData);
  c->retries = 0;
  int success = 0;
  int again = 0;
  do {
    classic_kinsol_start_attempt(c, data, nlsData);
    nlsKinsolFScaling(k);
    classic_kinsol_set_max_step(c);
    set_constraints(k, nlsData);
    classic_kinsol_log_record_attempt(data, nlsData, c, prefix);
    nlsJacobianRowColSums(data, nlsData, c->J, 1, k->scaledJacobian);
    if (qbx_useStream[LOG_NLS_SVD] || qbx_useStream[LOG_NLS_SVD_V])
      svd_compute(data, nlsData,
                  SUNMatGetID(c->J) == SUNMATRIX_DENSE ? SM_DATA_D(c->J) : SM_DATA_S(c->J), 0, 1);

    const int r = KINSol(c->kinsolMemory, c->x, c->strategy, c->xScale, c->fScale);
    int uncounted = 0;
    again = classic_kinsol_outcome(&retry, r, c->attemptRetry, scaled_residual_norm, &success,
                                   &uncounted);
    if (!uncounted) c->retries += 1;
    classic_kinsol_after_attempt(&retry, nlsData, c->residualCalls, success, again);
  } while (!success && again && c->retries <= 4);

  c->solved = success ? (c->reducedTolerance ? 2 : 1) : 0;
  classic_kinsol_restore_tolerances(&retry);
  if (success) memcpy(NLS_X(nlsData), N_VGetArrayPointer(c->x), (size_t)c->size * sizeof(double));
  messageClose(LOG_NLS_V);
  return c->solved;
}
