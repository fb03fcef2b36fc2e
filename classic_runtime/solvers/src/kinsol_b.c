/* The experimental KINSOL solver of a nonlinear system (see kinsol_b.h). */
#include "classic_equation_solvers/kinsol_b.h"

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

/* Solves a nonlinear system with KINSOL on a problem that is itself scaled: x is held as x *
   xScale, the residual as f * fScale, and KINSol gets weights of one. Each attempt of
   B_nlsKinsolSolve loads a start value, derives the scalings from a Jacobian in model units, moves
   x and J to scaled units, calls KINSol and lets the shared retry code decide on another attempt.
   The record's inplaceScaling tells the callbacks which units x and J are in, so it has to change
   together with them. Allocation takes over the user data, which B_nlsKinsolFree or a failed
   allocation releases. */
static const char prefix[] = "experimental-kinsol";

static B_KINSOL_SOLVER_DATA* record_of(NLS_USERDATA* user) {
  return NLS_SOLVER_DATA(user->nlsData);
}

/* ---- Callbacks. */

static int B_nlsKinsolResiduals(N_Vector x, N_Vector f, void* userData) {
  NLS_USERDATA* user = userData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  /* Running total since classic_kinsol_init_memory, over attempts and solves;
     classic_kinsol_after_attempt copies it to the system's counter. */
  k->common.residualCalls += 1;
  if (!k->inplaceScaling)
    return classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
  /* The model needs x in its own units, so x is unscaled in place and scaled again below even when
     the evaluation failed, because the caller goes on using it. With xScale = 0.02 a scaled x of
     -1 is evaluated at -50. */
  N_VDiv(x, k->common.xScale, x);
  const int flag = classic_kinsol_residual(user, N_VGetArrayPointer(x), N_VGetArrayPointer(f));
  N_VProd(x, k->common.xScale, x);
  N_VProd(f, k->common.fScale, f);
  return flag;
}

/* J times fScale from the left and 1 / xScale from the right (unscale: the inverse). */
static void scale_in_place(const SPARSE_PATTERN_DATA* pattern, B_KINSOL_SOLVER_DATA* k,
                           SUNMatrix J, int unscale) {
  /* Chain rule: the derivative of f * fs by x * xs is J * fs / xs. An entry 3 with fs = 0.5 and xs
     = 0.25 becomes 6, and unscaling gives 6 * 0.25 / 0.5 = 3 again. */
  const double* xs = N_VGetArrayPointer(k->common.xScale);
  const double* fs = N_VGetArrayPointer(k->common.fScale);
  const int n = k->common.size;
  /* The dense case comes first because it needs no pattern; the sparse loop below does. */
  if (J != NULL && SUNMatGetID(J) == SUNMATRIX_DENSE) {
    for (int j = 0; j < n; ++j) {
      double* column = SM_COLUMN_D(J, j);
      for (int i = 0; i < n; ++i)
        column[i] = unscale ? column[i] * xs[j] / fs[i] : column[i] * fs[i] / xs[j];
    }
    return;
  }
  if (!classic_kinsol_is_csc(J) || pattern == NULL) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "kinsol-experimental: Matrix not supported in nlsKinsolInplaceScaleJac.");
    return;
  }
  /* Rows and column starts come from the pattern, not from J, so the values of J must be stored in
     pattern order. In return this works before classic_kinsol_finish_col_ptr has set J's last
     column start. */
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
  /* The caller has to put the returned value back into inplaceScaling and multiply x by xScale
     again, otherwise flag and vector disagree at the next residual. */
  const int scaled = k->inplaceScaling;
  if (scaled) {
    N_VDiv(x, k->common.xScale, x);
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
  /* fx may hold a scaled residual from KINSOL, so it is evaluated anew with scaling off; both
     sides of each difference are then in model units. */
  B_nlsKinsolResiduals(x, fx, user);
  /* The last argument 0 leaves out the division by xScale: the scaling is applied to the whole
     matrix below, and only if the problem was scaled. */
  classic_kinsol_dense_differences(&k->common, x, fx, J, B_nlsKinsolResiduals, 0);
  k->inplaceScaling = scaled;
  if (scaled) {
    N_VProd(x, k->common.xScale, x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(system), k, J);
  }
  classic_kinsol_log_dense_jacobian(J,
                                    k->inplaceScaling
                                        ? "experimental-kinsol: Dense matrix (scaled = true)."
                                        : "experimental-kinsol: Dense matrix (scaled = false).",
                                    prefix);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

/* Tentative definition: log_sparse_jacobian needs the table's address, while the table lists
   Jacobian functions that are defined after it. The initialised definition follows them. */
static const CLASSIC_KINSOL_CALLBACKS callbacks;

/* The logs after a sparse Jacobian; numeric says it was a difference Jacobian. */
static void log_sparse_jacobian(NLS_USERDATA* user, SUNMatrix J, int numeric) {
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  classic_kinsol_log_sparse_jacobian(&k->common, J, numeric, k->inplaceScaling, 2, &callbacks);
}

static int B_nlsSparseJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                          N_Vector tmp2) {
  (void)tmp1;
  (void)tmp2;
  NLS_USERDATA* user = userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  B_KINSOL_SOLVER_DATA* k = record_of(user);
  if (!classic_kinsol_is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: B_nlsSparseJac illegal input Jac. Matrix is not sparse!");
    return -1;
  }
  /* classic_kinsol_record_new leaves these buffers out when an analytic Jacobian is used with KLU,
     yet setup_failed can still switch such a system to this function. */
  classic_kinsol_ensure_colour_buffers(&k->common);
  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  const int scaled = leave_scaling(k, x);
  B_nlsKinsolResiduals(x, fx, user);
  /* Final arguments: no division by xScale, and NaN or infinite entries are replaced by 0 with a
     warning. */
  classic_kinsol_coloured_differences(&k->common, x, fx, J, B_nlsKinsolResiduals, 0, 1, prefix);
  k->inplaceScaling = scaled;
  if (scaled) {
    N_VProd(x, k->common.xScale, x);
    /* fx was overwritten with the unscaled residual above; KINSOL passed it in and expects it in
       scaled units. */
    N_VProd(fx, k->common.fScale, fx);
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
  if (!classic_kinsol_is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: B_nlsSparseSymJac illegal input Jac. Matrix is not "
                     "sparse!");
    return -1;
  }
  /* Only x has to leave the scaled units here. The flag can stay set because the analytic
     evaluation does not go through B_nlsKinsolResiduals. */
  if (k->inplaceScaling) N_VDiv(x, k->common.xScale, x);
  evalJacobian(user->data, user->threadData, jacobian, NULL, SM_DATA_S(J), 0);
  setSundialsSparsePattern(jacobian, J);
  if (k->inplaceScaling) {
    N_VProd(x, k->common.xScale, x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(system), k, J);
  }
  /* The entry count comes from the analytic pattern, which is the one whose indexes were just put
     into J. */
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(JAC_PATTERN(jacobian)), prefix);
  log_sparse_jacobian(user, J, 0);
  NLS_JACOBIAN_EVALUATIONS(system) += 1;
  return 0;
}

static const CLASSIC_KINSOL_CALLBACKS callbacks = {
    .prefix = prefix,
    .residual = B_nlsKinsolResiduals,
    .analytic_jacobian = B_nlsSparseSymJac,
    .numeric_jacobian = B_nlsSparseJac,
    .dense_jacobian = B_nlsDenseJac,
    .solver = "experimental-kinsol",
    .column_sums = "B_nlsKinsolJacSumSparse",
};

/* ---- Scalings. */

/* The Jacobian stays unscaled: inplaceScaling is clear throughout. */
static void B_nlsKinsolFScaling(B_KINSOL_SOLVER_DATA* k) {
  k->inplaceScaling = 0;
  /* classic_kinsol_start_attempt sets xScale to ones under the same flag, so scaled and model
     units coincide. */
  if (qbx_flag[FLAG_NO_SCALING]) {
    N_VConst(1.0, k->common.fScale);
    return;
  }
  /* Order matters: this call fills J and, for KLU, scaledJ, from which the next one derives
     fScale. */
  classic_kinsol_scaling_jacobian(&k->common, &callbacks);
  classic_kinsol_residual_scaling(&k->common, "B_nlsKinsolFScaling");
}

/* ---- Allocation. */

static void init_memory_call(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  /* The patterns are checked before any matrix is sized from them. Both calls can throw, so this
     function is run through classic_kinsol_guarded. */
  classic_kinsol_check_patterns(k->common.userData->threadData, k->common.userData, k->common.size);
  classic_kinsol_init_memory(&k->common, &callbacks);
}

B_KINSOL_SOLVER_DATA* B_nlsKinsolAllocate(int n, NLS_USERDATA* userData, int attemptRetry,
                                          int patternAvailable) {
  /* The cast, and the later casts from void* in the retry callbacks, need the common part to be
     the first member of the record. */
  B_KINSOL_SOLVER_DATA* k = (B_KINSOL_SOLVER_DATA*)classic_kinsol_record_new(
      sizeof *k, n, userData, attemptRetry, patternAvailable, prefix);
  /* These two stay at one for the record's life. They are the weights handed to KINSol, whose
     problem already carries xScale and fScale. */
  k->kinXScale = N_VNew_Serial(n, k->common.sunCtx);
  k->kinFScale = N_VNew_Serial(n, k->common.sunCtx);
  int failed =
      classic_kinsol_vectors_missing(&k->common) || k->kinXScale == NULL || k->kinFScale == NULL;
  if (!failed) {
    N_VConst(1.0, k->kinXScale);
    N_VConst(1.0, k->kinFScale);
    failed = classic_kinsol_guarded(userData->threadData, init_memory_call, k);
  }
  if (failed) {
    N_Vector own[] = {k->kinXScale, k->kinFScale};
    /* Frees the record and userData and then throws, so the caller must not free userData after a
       failed allocation. */
    classic_kinsol_abandon(&k->common, own, 2);
  }
  return k;
}

void B_nlsKinsolFree(B_KINSOL_SOLVER_DATA* k) {
  if (k == NULL) return;
  /* The two vectors of this variant are passed along because the shared release knows only the
     common part, and they must go before the SUNDIALS context. */
  N_Vector own[] = {k->kinXScale, k->kinFScale};
  classic_kinsol_release(&k->common, own, 2);
}

/* ---- Solving. */

/* -11 with KLU: the coloured differences when the system has a pattern and an analytic
 * Jacobian, else a failure. */
static int setup_failed(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  NLS_USERDATA* user = k->common.userData;
  /* Returning 1 lets the retry go on to its norm check; 0 ends the attempts. */
  if (k->common.linearSolverMethod != NLS_LS_KLU) return 1;
  if (NLS_SPARSE_PATTERN(user->nlsData) == NULL || !classic_kinsol_has_analytic_jacobian(user)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "experimental-kinsol: Trying to switch to numeric Jacobian for sparse solver "
                     "KLU, but no sparsity pattern is available.");
    return 0;
  }
  /* The switch outlasts this solve: apart from here, the Jacobian function is set only in
     classic_kinsol_init_memory. */
  return classic_kinsol_use_coloured_jacobian(&k->common, B_nlsSparseJac);
}

/* The initial-guess request of -saveInitialGuess_system: refused for the chosen system. */
static void B_save_initial_guess_system(THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* system) {
  char value[512];
  snprintf(value, sizeof value, "%s", qbx_flagValue[FLAG_SAVE_INITIAL_GUESS_SYSTEM]);
  const char* comma = strchr(value, ',');
  /* The index is the number after the first comma: "guess.mat,12" gives 12. Without a comma it is
     -1, which is rejected below. */
  const long index = comma != NULL ? strtol(comma + 1, NULL, 10) : -1;
  if (comma == NULL || index < 0)
    throwStreamPrint(threadData,
                     "Error: Invalid format for --saveInitialGuess_system flag - Expected: "
                     "'--saveInitialGuess_system=/path/to/file.mat,nls_index')");
  if (index != NLS_EQUATION_INDEX(system)) return;
  B_KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(system);
  B_nlsKinsolResiduals(k->common.x, k->common.fTmp, k->common.userData);
  throwStreamPrint(threadData, "An FMU cannot write the initial guess of non-linear system %d to a file.",
                   (int)index);
}

/* The L2 norm of the residual at KINSOL's x, which the residual callback scales. */
static double scaled_residual_norm(void* record) {
  B_KINSOL_SOLVER_DATA* k = record;
  /* Norm in scaled units, which classic_kinsol_outcome compares with 1e-6. A scaled residual of
     (3e-7, 4e-7) gives 5e-7 and is accepted. */
  B_nlsKinsolResiduals(k->common.x, k->common.fTmp, k->common.userData);
  return sqrt(N_VDotProd(k->common.fTmp, k->common.fTmp));
}

/* The scaled problem back to the model's: x / xScale, J unscaled. */
static void unscale(B_KINSOL_SOLVER_DATA* k, const NONLINEAR_SYSTEM_DATA* system) {
  /* J has to be unscaled along with x, because the next solve reuses it as a Jacobian in model
     units when solved is 1. The flag is cleared last, once both have been converted. */
  N_VDiv(k->common.x, k->common.xScale, k->common.x);
  scale_in_place(NLS_SPARSE_PATTERN(system), k, k->common.J, 1);
  k->inplaceScaling = 0;
}

int B_nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData) {
  B_KINSOL_SOLVER_DATA* k = NLS_SOLVER_DATA(nlsData);
  KINSOL_COMMON_DATA* c = &k->common;
  /* The callbacks reach the thread data through the user data, so it is renewed for each solve
     before anything can throw. */
  c->userData->threadData = threadData;
  const CLASSIC_KINSOL_RETRY retry = classic_kinsol_retry_of(c, prefix, threadData, setup_failed);
  classic_kinsol_log_start(data, nlsData);
  c->retries = 0;
  int success = 0;
  int again = 0;
  do {
    /* A failed attempt leaves the flag set. It is cleared before x is reloaded, since the new
       start value is in model units. */
    k->inplaceScaling = 0;
    classic_kinsol_start_attempt(c, data, nlsData);
    B_nlsKinsolFScaling(k);
    classic_kinsol_set_max_step(c);
    /* Logged before x is scaled, so that the start values appear in model units. */
    classic_kinsol_log_record_attempt(data, nlsData, c, prefix);
    /* From here to unscale the problem is in scaled units. With nominal 10 and x = -50, xScale is
       1/50 and KINSOL starts from -1. */
    k->inplaceScaling = 1;
    N_VProd(c->x, c->xScale, c->x);
    nlsKinsolInplaceScaleJac(NLS_SPARSE_PATTERN(nlsData), k, c->J);
    nlsJacobianRowColSums(data, nlsData, c->J, 3, k->inplaceScaling);
    if (qbx_useStream[LOG_NLS_SVD] || qbx_useStream[LOG_NLS_SVD_V])
      svd_compute(data, nlsData,
                  SUNMatGetID(c->J) == SUNMATRIX_DENSE ? SM_DATA_D(c->J) : SM_DATA_S(c->J),
                  k->inplaceScaling, 3);
    if (qbx_flag[FLAG_SAVE_INITIAL_GUESS_SYSTEM] &&
        qbx_flagValue[FLAG_SAVE_INITIAL_GUESS_SYSTEM] != NULL)
      B_save_initial_guess_system(threadData, nlsData);

    const int r = KINSol(c->kinsolMemory, c->x, c->strategy, k->kinXScale, k->kinFScale);
    int uncounted = 0;
    again = classic_kinsol_outcome(&retry, r, c->attemptRetry, scaled_residual_norm, &success,
                                   &uncounted);
    /* An attempt marked as uncounted leaves the ladder's step unchanged. Otherwise the loop ends
       once the fifth counted attempt has failed. */
    if (!uncounted) c->retries += 1;
    classic_kinsol_after_attempt(&retry, nlsData, c->residualCalls, success, again);
  } while (!success && again && c->retries <= 4);

  /* 1 means solved to the full tolerances, 2 to the reduced ones, 0 not solved. This is read
     before classic_kinsol_restore_tolerances, which clears reducedTolerance. */
  c->solved = success ? (c->reducedTolerance ? 2 : 1) : 0;
  classic_kinsol_restore_tolerances(&retry);
  if (success) {
    if (k->inplaceScaling) unscale(k, nlsData);
    /* The system's x is written on success alone; after a failure it keeps its previous values. */
    memcpy(NLS_X(nlsData), N_VGetArrayPointer(c->x), (size_t)c->size * sizeof(double));
  }
  /* Closes the log group that classic_kinsol_log_start opened. */
  messageClose(LOG_NLS_V);
  const char* stop = qbx_flagValue[FLAG_STOP_AT_SYSTEM];
  if (qbx_flag[FLAG_STOP_AT_SYSTEM] && stop != NULL &&
      strtol(stop, NULL, 10) == NLS_EQUATION_INDEX(nlsData))
    throwStreamPrint(threadData,
                     "Success: Finished solving specified NLS system with index %d. The program "
                     "will terminate now.\n",
                     NLS_EQUATION_INDEX(nlsData));
  return c->solved;
}
