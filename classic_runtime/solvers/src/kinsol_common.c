/* Shared parts of the KINSOL solvers (see kinsol_common.h). */
#include "kinsol_common.h"

#include <float.h>
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "classic_equation_solvers/jacobian_analysis.h"
#include "classic_equation_solvers/kinsolSolver.h"
#include "classic_equation_solvers/linearSolverKlu.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime/sundials_services.h"
#include "classic_runtime_support/simulation_options.h"

/* Provides what KINSOL solvers share: the guarded residual, difference Jacobians, scalings, set-up
   and release of the SUNDIALS objects, logging, and the policy for repeating a failed solve. A
   solver record begins with KINSOL_COMMON_DATA and is created, initialised under
   classic_kinsol_guarded, used for many solves and then released with its user data. In an attempt
   the start value and xScale come first, then the scaling Jacobian, then fScale and the step
   limit, each using the results before it. After KINSol, classic_kinsol_outcome turns the return
   code into success, retry or stop and adjusts strategy, tolerances or step limit through the
   retry record. */
int classic_kinsol_residual(NLS_USERDATA* user, const double* x, double* f) {
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  RESIDUAL_USERDATA context = {user->data, td, user->residualContext};
  const classic_nls_residual_fn residual = (classic_nls_residual_fn)NLS_RESIDUAL_FUNC(system);
  /* A positive value tells KINSOL that the failure is recoverable, so it can try another point.
     This is the result if the residual throws before it has set a flag. */
  int flag = 1;
  jmp_buf frame;
  /* Volatile, so that the value is read back from memory after the jump. */
  void* volatile previous = TD_JUMP_FRAME(td);
  /* Throws from the model now land here. Each way out puts the previous frame back, as a later
     throw would otherwise jump into a stack frame that no longer exists. */
  TD_JUMP_FRAME(td) = &frame;
  if (setjmp(frame) != 0) {
    TD_JUMP_FRAME(td) = previous;
    /* The error ends here: KINSOL sees a return code instead of a jump across its own frames. */
    qbx_error_take(td);
    return flag;
  }
  residual(&context, x, f, &flag);
  TD_JUMP_FRAME(td) = previous;
  /* A failure can also be signalled without a throw. The mark is cleared so that it does not count
     against the next evaluation. */
  if (TD_EVAL_FAILED(td) != 0) {
    TD_EVAL_FAILED(td) = 0;
    return flag;
  }
  return 0;
}

double classic_kinsol_step(const NONLINEAR_SYSTEM_DATA* system, int j, double xj) {
  /* Adding 1 keeps the step away from zero at xj = 0 while it still grows with large values: xj =
     3 gives 4 * CLASSIC_KINSOL_STEP. */
  const double delta = (fabs(xj) + 1.0) * CLASSIC_KINSOL_STEP;
  const double* max = NLS_MAX(system);
  /* At or beyond the upper bound the step goes backwards. Callers divide by the signed step, so
     the quotient remains right. Without bounds the step is forward. */
  if (max != NULL && xj + delta >= max[j]) return -delta;
  return delta;
}

int classic_kinsol_is_csc(SUNMatrix J) {
  /* The order of the tests matters: the storage type can be read only from a matrix that exists
     and is sparse. */
  return J != NULL && SUNMatGetID(J) == SUNMATRIX_SPARSE && SM_SPARSETYPE_S(J) == CSC_MAT;
}

int classic_kinsol_has_analytic_jacobian(const NLS_USERDATA* user) {
  return user->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(user->nlsData) != -1;
}

void classic_kinsol_finish_col_ptr(SUNMatrix J, int nnz, const char* prefix) {
  if (!classic_kinsol_is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "%s: In function finishSparseColPtr: Wrong sparse format of SUNMatrix A.",
                     prefix);
    return;
  }
  const sunindextype n = SM_COLUMNS_S(J);
  sunindextype* starts = SM_INDEXPTRS_S(J);
  /* Column j occupies the positions starts[j] to starts[j + 1] - 1, so n columns need n + 1 starts
     and the last one is the entry count. With starts 0, 2, 2, 5 the second column is empty and
     number 2 is reported. */
  starts[n] = nnz;
  for (sunindextype i = 0; i < n; ++i)
    if (starts[i] == starts[i + 1])
      warningStreamPrint(LOG_STDOUT, 0,
                         "%s: Jacobian row %d singular. See QBX_LOG_NLS for more information.",
                         prefix, (int)i + 1);
}

static void report_column(double sum, int column, const char* prefix) {
  /* Only an exact zero is reported as singular; a tiny sum is logged like other sums. */
  if (sum == 0.0)
    warningStreamPrint(LOG_NLS_V, 0, "%s: Column %d of Jacobian is zero. Jacobian is singular.",
                       prefix, column);
  else
    infoStreamPrint(LOG_NLS_JAC, 0, "Column %d of Jacobian absolute sum = %g", column, sum);
}

/* For a sparse matrix the column starts must be complete, including the last one, and the format
   must be CSC; callers check this before. */
void classic_kinsol_column_sums(SUNMatrix J, const char* prefix) {
  if (SUNMatGetID(J) == SUNMATRIX_DENSE) {
    for (sunindextype c = 0; c < SM_COLUMNS_D(J); ++c) {
      double sum = 0.0;
      for (sunindextype r = 0; r < SM_ROWS_D(J); ++r) sum += fabs(SM_ELEMENT_D(J, r, c));
      report_column(sum, (int)c + 1, prefix);
    }
    return;
  }
  const sunindextype* starts = SM_INDEXPTRS_S(J);
  for (sunindextype c = 0; c < SM_COLUMNS_S(J); ++c) {
    double sum = 0.0;
    for (sunindextype p = starts[c]; p < starts[c + 1]; ++p) sum += fabs(SM_DATA_S(J)[p]);
    report_column(sum, (int)c + 1, prefix);
  }
}

void classic_kinsol_log_dense_jacobian(SUNMatrix J, const char* heading, const char* prefix) {
  /* Leaves early because printing and summing visit every entry, which is wasted when the stream
     is off. */
  if (!qbx_useStream[LOG_NLS_JAC]) return;
  infoStreamPrint(LOG_NLS_JAC, 1, "%s", heading);
  SUNDenseMatrix_Print(J, stdout);
  classic_kinsol_column_sums(J, prefix);
  messageClose(LOG_NLS_JAC);
}

void classic_kinsol_report_error(const NONLINEAR_SYSTEM_DATA* system, int line,
                                 const char* function, const char* file, const char* message,
                                 int code) {
  if (!qbx_useStream[LOG_NLS]) return;
  /* The system may be null, as the error handler can be called with a record that has no user
     data. */
  if (system != NULL && NLS_EQUATION_INDEX(system) > 0)
    warningStreamPrint(LOG_NLS, 1, "kinsol failed for system %d", NLS_EQUATION_INDEX(system));
  else
    warningStreamPrint(LOG_NLS, 1, "kinsol failed");
  warningStreamPrint(LOG_NLS, 0, "[function] %s | [at] %s:%d | [error_code] %d",
                     function != NULL ? function : "", file != NULL ? file : "", line, code);
  if (message != NULL) {
    warningStreamPrint(LOG_NLS, 0, "%s", message);
  } else {
    /* The text returned for a code is owned by this function and freed after printing. */
    char* name = classic_kinsol_err_msg(code);
    warningStreamPrint(LOG_NLS, 0, "%s", name != NULL ? name : "");
    free(name);
  }
  messageCloseWarning(LOG_NLS);
}

/* A flag's value as a double, or the default when the flag has none. */
static double flag_double(int flag, double fallback) {
  const char* value = qbx_flagValue[flag];
  /* Text that strtod cannot read as a number yields 0, not the default. */
  return value != NULL ? strtod(value, NULL) : fallback;
}

void classic_kinsol_derivative_test(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, NLS_USERDATA* user,
                                    N_Vector x, SUNMatrix J, int scaled, SUNContext context,
                                    classic_kinsol_dense_fn dense, const char* solver,
                                    const char* caller) {
  /* Costs n residual evaluations and a dense n by n matrix, so it runs only when its log stream is
     on. */
  if (!qbx_useStream[LOG_NLS_DERIVATIVE_TEST] || !classic_kinsol_is_csc(J)) return;
  const int stream = LOG_NLS_DERIVATIVE_TEST;
  const double atol = flag_double(FLAG_NLS_JAC_TEST_ATOL, 2.220446049250313e-14);
  const double rtol = flag_double(FLAG_NLS_JAC_TEST_RTOL, 1e-4);
  const sunindextype n = SM_COLUMNS_S(J);
  /* Works on a copy of x, because the dense Jacobian changes its argument while it takes
     differences. */
  N_Vector at = N_VClone(x);
  N_Vector fx = N_VClone(x);
  SUNMatrix reference = SUNDenseMatrix(n, n, context);
  if (at == NULL || fx == NULL || reference == NULL) {
    /* The destroy functions accept null, so a partly successful allocation can be released without
       tests. */
    N_VDestroy(at);
    N_VDestroy(fx);
    SUNMatDestroy(reference);
    throwStreamPrint(user->threadData, "out of memory");
  }
  N_VScale(1.0, x, at);
  classic_kinsol_residual(user, N_VGetArrayPointer(at), N_VGetArrayPointer(fx));
  /* The callback is expected to return the reference in the same scaling as J, otherwise the
     entries could not be compared. */
  if (dense(at, fx, reference, user, NULL, NULL) != 0) {
    errorStreamPrint(stream, 0, "Numerical Jacobian computation failed in nlsKinsolDenseDerivativeTest");
    N_VDestroy(at);
    N_VDestroy(fx);
    SUNMatDestroy(reference);
    return;
  }
  const sunindextype* starts = SM_INDEXPTRS_S(J);
  const sunindextype* rows = SM_INDEXVALS_S(J);
  const double* values = SM_DATA_S(J);
  /* Opens the outermost log group, with info, anomalies and summary nested in it. Each group
     opened has to be closed on the way down. */
  infoStreamPrint(stream, 1, "%s: Derivative test (atol=%.5e, rtol=%.5e, scaled = %s, Caller: %s):",
                  solver, atol, rtol, scaled ? "true" : "false", caller);
  infoStreamPrint(stream, 1, "Matrix Info");
  infoStreamPrint(stream, 0, "NLS index = %d", NLS_EQUATION_INDEX(system));
  infoStreamPrint(stream, 0, "Columns   = %lld", (long long)n);
  infoStreamPrint(stream, 0, "Rows      = %lld", (long long)SM_ROWS_S(J));
  infoStreamPrint(stream, 0, "NNZ       = %lld", (long long)starts[n]);
  infoStreamPrint(stream, 0, "Curr Time = %-11.5e", data->slots[0]->time);
  messageClose(stream);
  infoStreamPrint(stream, 1, "Anomalies");
  int numerical = 0;
  int structural = 0;
  double max_error = 0.0;
  for (sunindextype j = 0; j < n; ++j) {
    /* The heading of a column is printed at its first anomaly, so columns without one leave no
       trace in the log. */
    int opened = 0;
    /* p moves through the stored entries of the column in step with the row k, which requires
       ascending row numbers. For stored rows 0 and 2, p waits at row 2 while k is 1, and row 1
       counts as not stored. */
    sunindextype p = starts[j];
    for (sunindextype k = 0; k < n; ++k) {
      while (p < starts[j + 1] && rows[p] < k) ++p;
      const double d = SM_ELEMENT_D(reference, k, j);
      const int stored = p < starts[j + 1] && rows[p] == k;
      const double s = stored ? values[p] : 0.0;
      double error;
      const char* type = NULL;
      if (stored) {
        error = fabs(s - d);
        /* Differences below atol count as zero, which also avoids 0 / 0 when both values are zero.
           The values 1.0 and 1.001 give about 9.99e-4, above the default rtol of 1e-4, so they are
           reported. */
        error = error < atol ? 0.0 : error / fmax(fabs(d), fabs(s));
        if (error > max_error) max_error = error;
        if (error > rtol) {
          type = "Numerical";
          ++numerical;
        }
      } else {
        error = 1.0;
        /* An entry outside the pattern must be zero. A clearly nonzero difference there means that
           the pattern lacks a position; it is counted apart and does not enter the maximum error. */
        if (fabs(d) > atol) {
          type = "Structural";
          ++structural;
        }
      }
      if (type == NULL) continue;
      if (!opened) {
        infoStreamPrint(stream, 1, "Column / Variable: %i, Name: %s", (int)j + 1,
                        modelInfoGetEquationVar(MODEL_INFO(data->model),
                                                NLS_EQUATION_INDEX(system), j));
        infoStreamPrint(stream, 0, "%-12s %-6s %-6s %-15s  %-15s  %-8s", "Type", "Col", "Row",
                        "Symbolic", "Numerical", "RelError");
        opened = 1;
      }
      infoStreamPrint(stream, 0, "%-12s %-6d %-6d %+15.8e  %+15.8e  %+13.8e", type, (int)j + 1,
                      (int)k + 1, s, d, error);
    }
    if (opened) messageClose(stream);
  }
  messageClose(stream);
  infoStreamPrint(stream, 1, "Summary");
  infoStreamPrint(stream, 0, "Numerical errors:  %d (value mismatch w.r.t. reference)", numerical);
  infoStreamPrint(stream, 0, "Structural errors: %d (non-zero not in sparsity pattern)", structural);
  infoStreamPrint(stream, 0, "Max relative error: %.3e", max_error);
  /* Mismatches are logged and nothing more: the solve continues with the Jacobian it has. */
  if (numerical + structural > 0)
    warningStreamPrint(stream, 0, "Derivative test failed (%d numerical, %d structural errors)",
                       numerical, structural);
  messageClose(stream);
  /* The second close belongs to the outermost group. */
  messageClose(stream);
  N_VDestroy(at);
  N_VDestroy(fx);
  SUNMatDestroy(reference);
}

void classic_kinsol_check_patterns(THREAD_DATA* threadData, NLS_USERDATA* user, int n) {
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  /* A system without a pattern passes here; classic_kinsol_init_memory rejects it if KLU is
     chosen. */
  if (pattern == NULL) return;
  /* The checker takes a Jacobian record, so the system's own pattern is wrapped in a temporary one
     of n by n. */
  JACOBIAN_DATA own = {0};
  own.columnCount = (uint64_t)n;
  own.rowCount = (uint64_t)n;
  own.forwardPattern = pattern;
  classicCheckSparsePattern(threadData, NLS_EQUATION_INDEX(system), &own, (int)SP_NNZ(pattern), n);
  /* The coloured differences index the colours without a test, so they must exist as soon as a
     colour count is given. */
  if (SP_COLOUR_COUNT(pattern) > 0 && SP_COLOURS(pattern) == NULL)
    throwStreamPrint(threadData, "invalid sparsity pattern of system %d: %s",
                     NLS_EQUATION_INDEX(system), "its colours are missing");
  JACOBIAN_DATA* analytic = user->analyticJacobian;
  /* The analytic pattern is checked with the entry count of the system's pattern, because J is
     allocated with that count and the analytic values are written into it. */
  if (classic_kinsol_has_analytic_jacobian(user) && JAC_PATTERN(analytic) != NULL)
    classicCheckSparsePattern(threadData, NLS_EQUATION_INDEX(system), analytic,
                              (int)SP_NNZ(pattern), n);
}

/* Returns 1 if fn threw and 0 if it came back. Unlike classic_kinsol_residual it does not take the
   error, so that classic_kinsol_abandon can throw it again after the cleanup. */
int classic_kinsol_guarded(THREAD_DATA* threadData, void (*fn)(void*), void* arg) {
  jmp_buf frame;
  void* volatile previous = TD_JUMP_FRAME(threadData);
  TD_JUMP_FRAME(threadData) = &frame;
  if (setjmp(frame) != 0) {
    TD_JUMP_FRAME(threadData) = previous;
    return 1;
  }
  fn(arg);
  TD_JUMP_FRAME(threadData) = previous;
  return 0;
}

/* ---- Memory set-up. */

static const char* method_name(int method) {
  /* A number outside the table shows the name of entry 0 instead of reading past the end. */
  return method >= 0 && method < NLS_LS_METHOD_COUNT ? NLS_LS_METHOD_NAME[method]
                                                      : NLS_LS_METHOD_NAME[0];
}

/* Can throw at any stage and frees nothing itself: what has been created is already stored in the
   record, where classic_kinsol_abandon finds it. */
void classic_kinsol_init_memory(KINSOL_COMMON_DATA* c, const CLASSIC_KINSOL_CALLBACKS* callbacks) {
  NLS_USERDATA* user = c->userData;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  const char* prefix = callbacks->prefix;
  const int n = c->size;
  if (c->kinsolMemory != NULL || c->J != NULL || c->scaledJ != NULL)
    errorStreamPrint(LOG_STDOUT, 0, "%s: Already allocated kinsol memory. Loosing memory!", prefix);
  c->kinsolMemory = KINCreate(c->sunCtx);
  void* mem = c->kinsolMemory;
  if (mem == NULL)
    errorStreamPrint(LOG_STDOUT, 0, "%s: In function KINCreate: An error occurred.", prefix);
  /* Installed before the other KINSOL calls, so that their errors reach
     classic_kinsol_error_handler with this record. */
  if (classic_kinsol_push_err_handler(mem, classic_kinsol_error_handler, c, c->sunCtx,
                                      &c->errHandler) != KIN_SUCCESS)
    throwStreamPrint(td, "%s: In function SUNContext_PushErrHandler: An error occurred.", prefix);
  checkReturnFlag_SUNDIALS(KINSetUserData(mem, user), SUNDIALS_KIN_FLAG, "KINSetUserData");
  /* c->x serves as the template for KINSOL's own vectors, so it must have been allocated. */
  checkReturnFlag_SUNDIALS(KINInit(mem, callbacks->residual, c->x), SUNDIALS_KIN_FLAG, "KINInit");

  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  /* The matrix is created before the linear solver, which is built to fit it. An unknown method
     passes this switch without a matrix and throws in the next one. */
  switch (c->linearSolverMethod) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
    case NLS_LS_LAPACK:
      c->J = SUNDenseMatrix(n, n, c->sunCtx);
      break;
    case NLS_LS_KLU:
      /* Without a pattern the size is that of a full matrix; the KLU check further down then
         throws. */
      c->nnz = pattern != NULL ? (int)SP_NNZ(pattern) : n * n;
      c->J = SUNSparseMatrix(n, n, c->nnz, CSC_MAT, c->sunCtx);
      c->scaledJ = SUNSparseMatrix(n, n, c->nnz, CSC_MAT, c->sunCtx);
      break;
    default:
      break;
  }
  switch (c->linearSolverMethod) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
      c->linSol = SUNLinSol_Dense(c->y, c->J, c->sunCtx);
      if (c->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_Dense: Input incompatible.", prefix);
      break;
    case NLS_LS_LAPACK:
      c->linSol = qbx_SUNLinSol_LapackDense(c->y, c->J, c->sunCtx);
      if (c->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_LapackDense: Input incompatible.", prefix);
      break;
    case NLS_LS_KLU:
      c->linSol = SUNLinSol_KLU(c->y, c->J, c->sunCtx);
      if (c->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_KLU: Input incompatible.", prefix);
      break;
    default:
      throwStreamPrint(td, "%s: Unknown linear solver method.", prefix);
  }
  infoStreamPrint(LOG_NLS, 0, "%s: Using linear solver method %s", prefix,
                  method_name(c->linearSolverMethod));
  checkReturnFlag_SUNDIALS(KINSetLinearSolver(mem, c->linSol, c->J), SUNDIALS_KINLS_FLAG,
                           "KINSetLinearSolver");
  /* Only KLU gets a Jacobian function. For a dense matrix KINSOL falls back on its own difference
     quotients. The function can be set only after the linear solver has been attached. */
  if (c->linearSolverMethod == NLS_LS_KLU) {
    if (pattern == NULL)
      throwStreamPrint(td,
                       "%s: In function initKinsolMemory: Sparse linear solver KLU needs sparse "
                       "Jacobian, but no sparsity pattern is available. Use a dense non-linear "
                       "solver instead of KINSOL.",
                       prefix);
    checkReturnFlag_SUNDIALS(
        KINSetJacFn(mem, classic_kinsol_has_analytic_jacobian(user) ? callbacks->analytic_jacobian
                                                                    : callbacks->numeric_jacobian),
        SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  }
  checkReturnFlag_SUNDIALS(KINSetFuncNormTol(mem, c->fnormtol), SUNDIALS_KIN_FLAG,
                           "KINSetFuncNormTol");
  checkReturnFlag_SUNDIALS(KINSetScaledStepTol(mem, c->scsteptol), SUNDIALS_KIN_FLAG,
                           "KINSetScaledStepTol");
  /* The limit grows with the system: 3 unknowns allow 300 iterations. */
  checkReturnFlag_SUNDIALS(KINSetNumMaxIters(mem, 100 * n), SUNDIALS_KIN_FLAG,
                           "KINSetNumMaxIters");
  /* SUNFALSE makes KINSOL set up the linear solver at the start of a solve instead of reusing an
     earlier factorization. */
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(mem, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
  c->reducedTolerance = 0;
  c->strategy = KIN_LINESEARCH;
  c->retries = 0;
  c->residualCalls = 0;
}

/* ---- The records' common part. */

KINSOL_COMMON_DATA* classic_kinsol_record_new(size_t size, int n, NLS_USERDATA* user,
                                              int attemptRetry, int patternAvailable,
                                              const char* prefix) {
  /* Kept apart because user is freed before the throws below. */
  THREAD_DATA* td = user->threadData;
  /* size is that of the whole solver record, not only of its common part. Zeroed memory makes the
     pointers null, which the release code relies on after a partial set-up. */
  KINSOL_COMMON_DATA* c = calloc(1, size);
  if (c == NULL) {
    freeNlsUserData(user);
    throwStreamPrint(td, "out of memory");
  }
  c->size = n;
  c->userData = user;
  c->linearSolverMethod = NLS_LINEAR_SOLVER(user->nlsData);
  c->solved = 0;
  if (classic_kinsol_context_create(&c->sunCtx) != 0) {
    free(c);
    freeNlsUserData(user);
    throwStreamPrint(td, "%s: In function SUNContext_Create: An error occurred.", prefix);
  }
  sundialsSilenceLogger(c->sunCtx);
  c->attemptRetry = attemptRetry;
  c->fnormtol = newtonFTol;
  c->scsteptol = newtonXTol;
  c->maxStepFactor = maxStepFactor;
  /* Failed vector allocations are not reported here; the caller tests them with
     classic_kinsol_vectors_missing, once it has created its own vectors too. */
  c->x = N_VNew_Serial(n, c->sunCtx);
  c->xScale = N_VNew_Serial(n, c->sunCtx);
  c->fScale = N_VNew_Serial(n, c->sunCtx);
  c->fTmp = N_VNew_Serial(n, c->sunCtx);
  c->stepTmp = N_VNew_Serial(n, c->sunCtx);
  c->y = N_VNew_Serial(n, c->sunCtx);
  /* xSave and delta serve the coloured differences alone, so they are skipped when KLU has an
     analytic Jacobian. classic_kinsol_ensure_colour_buffers creates them if that changes. */
  if (!(classic_kinsol_has_analytic_jacobian(user) && patternAvailable &&
        c->linearSolverMethod == NLS_LS_KLU)) {
    c->xSave = N_VNew_Serial(n, c->sunCtx);
    c->delta = N_VNew_Serial(n, c->sunCtx);
  }
  return c;
}

int classic_kinsol_vectors_missing(const KINSOL_COMMON_DATA* c) {
  /* xSave and delta are not tested, as they may be absent on purpose. */
  return c->x == NULL || c->xScale == NULL || c->fScale == NULL || c->fTmp == NULL ||
         c->stepTmp == NULL || c->y == NULL;
}

void classic_kinsol_free_objects(KINSOL_COMMON_DATA* c, N_Vector* own, int count) {
  /* KINSOL's memory refers to the vectors, matrix and linear solver, so it goes first. The context
     goes last, since the other objects were created in it. */
  KINFree(&c->kinsolMemory);
  N_VDestroy(c->x);
  N_VDestroy(c->xScale);
  N_VDestroy(c->fScale);
  N_VDestroy(c->fTmp);
  N_VDestroy(c->stepTmp);
  N_VDestroy(c->y);
  N_VDestroy(c->xSave);
  N_VDestroy(c->delta);
  for (int i = 0; i < count; ++i) N_VDestroy(own[i]);
  if (c->linSol != NULL) SUNLinSolFree(c->linSol);
  if (c->J != NULL) SUNMatDestroy(c->J);
  if (c->scaledJ != NULL) SUNMatDestroy(c->scaledJ);
  free(c->errHandler);
  if (c->sunCtx != NULL) SUNContext_Free(&c->sunCtx);
}

void classic_kinsol_release(KINSOL_COMMON_DATA* c, N_Vector* own, int count) {
  /* Read before the record is freed, as the pointer is stored in it. The user data belongs to the
     record and ends with it. */
  NLS_USERDATA* user = c->userData;
  classic_kinsol_free_objects(c, own, count);
  free(c);
  freeNlsUserData(user);
}

void classic_kinsol_abandon(KINSOL_COMMON_DATA* c, N_Vector* own, int count) {
  /* Taken out first, because the release frees the user data it is read from. */
  THREAD_DATA* td = c->userData->threadData;
  classic_kinsol_release(c, own, count);
  /* With no error pending the cause was an allocation that returned null; otherwise the original
     error is passed on. */
  if (qbx_error_pending() == NULL) throwStreamPrint(td, "out of memory");
  qbx_error_throw(td);
}

void classic_kinsol_ensure_colour_buffers(KINSOL_COMMON_DATA* c) {
  if (c->xSave == NULL) c->xSave = N_VNew_Serial(c->size, c->sunCtx);
  if (c->delta == NULL) c->delta = N_VNew_Serial(c->size, c->sunCtx);
  if (c->xSave == NULL || c->delta == NULL)
    throwStreamPrint(c->userData->threadData, "out of memory");
}

int classic_kinsol_use_coloured_jacobian(KINSOL_COMMON_DATA* c, KINLsJacFn numeric) {
  /* The buffers come first, so that the new function finds them at its first call. */
  classic_kinsol_ensure_colour_buffers(c);
  const int flag = KINSetJacFn(c->kinsolMemory, numeric);
  checkReturnFlag_SUNDIALS(flag, SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  return flag >= 0;
}

void classic_kinsol_dense_differences(KINSOL_COMMON_DATA* c, N_Vector x, N_Vector fx, SUNMatrix J,
                                      KINSysFn residual, int divide) {
  const NONLINEAR_SYSTEM_DATA* system = c->userData->nlsData;
  /* Column j is (f(x + step * e_j) - f(x)) / step, which takes one residual evaluation per
     unknown. fx must hold the residual at x and must not be c->fTmp, which is overwritten for each
     column. */
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const double* fTmp = N_VGetArrayPointer(c->fTmp);
  const double* xScale = N_VGetArrayPointer(c->xScale);
  const int n = c->size;
  for (int j = 0; j < n; ++j) {
    const double xj = xd[j];
    const double step = classic_kinsol_step(system, j, xj);
    xd[j] = xj + step;
    residual(x, c->fTmp, c->userData);
    double* column = SM_COLUMN_D(J, j);
    for (int i = 0; i < n; ++i) {
      column[i] = (fTmp[i] - f[i]) / step;
      /* With divide set, the column becomes the derivative by x * xScale instead of x. */
      if (divide) column[i] /= xScale[j];
    }
    /* The saved value is put back, as subtracting the step could leave a rounding error behind. */
    xd[j] = xj;
  }
}

void classic_kinsol_coloured_differences(KINSOL_COMMON_DATA* c, N_Vector x, N_Vector fx,
                                         SUNMatrix J, KINSysFn residual, int divide,
                                         int zero_non_finite, const char* prefix) {
  /* Columns of one colour must not share a row; then one residual evaluation serves them all. With
     colours 1, 2, 1 for three columns, two evaluations suffice: columns 1 and 3 are moved together
     and each changed row belongs to one of them. */
  const NONLINEAR_SYSTEM_DATA* system = c->userData->nlsData;
  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  const uint32_t* lead = SP_LEAD_INDEX(pattern);
  const uint32_t* row_index = SP_ROW_INDEX(pattern);
  const uint32_t* colours = SP_COLOURS(pattern);
  double* xd = N_VGetArrayPointer(x);
  const double* f = N_VGetArrayPointer(fx);
  const double* fTmp = N_VGetArrayPointer(c->fTmp);
  const double* xScale = N_VGetArrayPointer(c->xScale);
  double* xSave = N_VGetArrayPointer(c->xSave);
  double* delta = N_VGetArrayPointer(c->delta);
  const int n = c->size;
  /* For a sparse matrix this clears the indexes as well as the values, which is why the column
     starts are set again after the loop. */
  SUNMatZero(J);
  /* Colours are numbered from 1 up to the colour count. */
  for (int colour = 1; colour <= SP_COLOUR_COUNT(pattern); ++colour) {
    for (int j = 0; j < n; ++j) {
      if (colours[j] != (uint32_t)colour) continue;
      xSave[j] = xd[j];
      const double step = classic_kinsol_step(system, j, xd[j]);
      /* Stores the inverse of the signed step, so the entries of the column need just a
         multiplication. */
      delta[j] = 1.0 / step;
      xd[j] += step;
    }
    residual(x, c->fTmp, c->userData);
    for (int j = 0; j < n; ++j) {
      if (colours[j] != (uint32_t)colour) continue;
      for (uint32_t p = lead[j]; p < lead[j + 1]; ++p) {
        const int r = (int)row_index[p];
        double value = (fTmp[r] - f[r]) * delta[j];
        if (divide) value /= xScale[j];
        /* One NaN or infinite entry would spoil the whole factorization, so it becomes 0 and the
           solve goes on with an approximate Jacobian. The comparison with DBL_MAX catches both
           infinities. */
        if (zero_non_finite && (isnan(value) || fabs(value) > DBL_MAX)) {
          warningStreamPrint(LOG_STDOUT, 0,
                             "WARNING: NaN (%d) or Inf (%d) detected at col %ld row %ld: fRes=%g, "
                             "fx=%g, delta_hh=%g, x=%g, xsave=%g\nACTION: setting Jacobian entry "
                             ":= 0.0 and trying to recover...",
                             isnan(value) ? 1 : 0, isinf(value) ? (value > 0 ? 1 : -1) : 0, (long)j,
                             (long)r, fTmp[r], f[r], delta[j], xd[j], xSave[j]);
          value = 0.0;
        }
        setJacElementSundialsSparse(r, j, (int)p, value, J, n);
      }
      /* Restored after the column's entries, because the warning above prints the moved value next
         to the saved one. */
      xd[j] = xSave[j];
    }
  }
  setSundialsSparseColPtrs(pattern, J);
  classic_kinsol_finish_col_ptr(J, (int)SP_NNZ(pattern), prefix);
}

void classic_kinsol_start_attempt(KINSOL_COMMON_DATA* c, SIM_DATA* data,
                                  const NONLINEAR_SYSTEM_DATA* system) {
  /* Each attempt starts afresh, either from the system's last x or from the extrapolated one, and
     not from where a failed attempt stopped. */
  const double* start =
      SIM_START_FROM_NLSX(data->state) ? NLS_X(system) : NLS_X_EXTRAPOLATION(system);
  double* x = N_VGetArrayPointer(c->x);
  memcpy(x, start, (size_t)c->size * sizeof *x);
  double* xScale = N_VGetArrayPointer(c->xScale);
  /* xScale is the inverse of the larger of nominal and |x|, so scaled values start within -1 to 1.
     Nominal 10 with x = 5 gives 0.1 and a scaled value of 0.5. A positive nominal keeps the
     division valid at x = 0. */
  const double* nominal = NLS_NOMINAL(system);
  for (int i = 0; i < c->size; ++i)
    xScale[i] = qbx_flag[FLAG_NO_SCALING] ? 1.0 : 1.0 / fmax(nominal[i], fabs(x[i]));
}

void classic_kinsol_error_handler(int line, const char* function, const char* file,
                                  const char* message, int code, void* data, SUNContext context) {
  (void)context;
  /* data is the record that classic_kinsol_init_memory registered along with this handler. */
  const KINSOL_COMMON_DATA* c = data;
  const NONLINEAR_SYSTEM_DATA* system = c->userData != NULL ? c->userData->nlsData : NULL;
  classic_kinsol_report_error(system, line, function, file, message, code);
}

int classic_kinsol_sparse_scaling(const KINSOL_COMMON_DATA* c) {
  /* Both conditions are needed: scaledJ is created for KLU alone, and the coloured differences
     need the pattern. */
  return NLS_SPARSE_PATTERN(c->userData->nlsData) != NULL && c->linearSolverMethod == NLS_LS_KLU;
}

void classic_kinsol_scaling_jacobian(KINSOL_COMMON_DATA* c,
                                     const CLASSIC_KINSOL_CALLBACKS* callbacks) {
  NLS_USERDATA* user = c->userData;
  if (classic_kinsol_sparse_scaling(c)) {
    /* After a solve to the full tolerances, J from that solve is reused and the evaluation saved.
       A new record has solved = 0, and a solve with reduced tolerances has 2, so both evaluate J. */
    if (c->solved != 1) {
      if (classic_kinsol_has_analytic_jacobian(user)) {
        callbacks->analytic_jacobian(c->x, c->stepTmp, c->J, user, NULL, NULL);
      } else {
        /* The difference Jacobian needs the residual at x. stepTmp is free to hold it, because
           classic_kinsol_set_max_step fills it only later. */
        callbacks->residual(c->x, c->stepTmp, user);
        callbacks->numeric_jacobian(c->x, c->stepTmp, c->J, user, NULL, NULL);
      }
    }
    /* Runs for a reused J as well, since xScale is new in each attempt. */
    classic_kinsol_scale_sparse_copy(c, callbacks->prefix);
  } else {
    callbacks->residual(c->x, c->stepTmp, user);
    callbacks->dense_jacobian(c->x, c->stepTmp, c->J, user, NULL, NULL);
  }
}

void classic_kinsol_log_sparse_jacobian(KINSOL_COMMON_DATA* c, SUNMatrix J, int numeric, int scaled,
                                        int sums_mode, const CLASSIC_KINSOL_CALLBACKS* callbacks) {
  NLS_USERDATA* user = c->userData;
  const char* prefix = callbacks->prefix;
  if (qbx_useStream[LOG_NLS_JAC]) {
    infoStreamPrint(LOG_NLS_JAC, 1, "%s: Sparse Matrix.", prefix);
    SUNSparseMatrix_Print(J, stdout);
    if (classic_kinsol_is_csc(J))
      classic_kinsol_column_sums(J, prefix);
    else
      errorStreamPrint(LOG_STDOUT, 0, "%s: In function %s: Wrong sparse format of SUNMatrix A.",
                       prefix, callbacks->column_sums);
    messageClose(LOG_NLS_JAC);
  }
  if (numeric && qbx_useStream[LOG_DEBUG]) sundialsPrintSparseMatrix(J, "A", LOG_JAC);
  char caller[64];
  snprintf(caller, sizeof caller, "%s: Jacobian eval", callbacks->solver);
  /* Independent of the print-out above: the test has its own log stream and checks that itself. It
     works at the record's x, which is the vector KINSOL iterates on. */
  classic_kinsol_derivative_test(user->data, user->nlsData, user, c->x, J, scaled, c->sunCtx,
                                 callbacks->dense_jacobian, callbacks->solver, caller);
  nlsJacobianRowColSums(user->data, user->nlsData, J, sums_mode, scaled);
}

void classic_kinsol_scale_sparse_copy(KINSOL_COMMON_DATA* c, const char* prefix) {
  /* The scaling goes to a copy, so J keeps its values for the solver. */
  SUNMatCopy_Sparse(c->J, c->scaledJ);
  if (_qbx_SUNSparseMatrixVecScaling(c->scaledJ, c->xScale) != 0)
    errorStreamPrint(LOG_STDOUT, 0, "%s: _qbx_SUNSparseMatrixVecScaling failed.", prefix);
}

void classic_kinsol_residual_scaling(KINSOL_COMMON_DATA* c, const char* function) {
  /* This floor keeps the inversion at the end finite: a residual with no larger entry gets the
     weight 1e12. */
  N_VConst(1e-12, c->fScale);
  double* fScale = N_VGetArrayPointer(c->fScale);
  const int n = c->size;
  if (SUNMatGetID(c->J) == SUNMATRIX_DENSE) {
    for (int i = 0; i < n; ++i) {
      const double* column = SM_COLUMN_D(c->J, i);
      for (int r = 0; r < n; ++r) fScale[i] = fmax(fScale[i], fabs(column[r]));
    }
  } else if (SUNMatGetID(c->J) == SUNMATRIX_SPARSE) {
    /* The weight of a residual comes from the largest absolute entry in its row: entries -4 and
       0.5 give 4 and, after inversion, 0.25. The loop runs over all entries at once and needs the
       last column start to be set. */
    const sunindextype* starts = SM_INDEXPTRS_S(c->scaledJ);
    const sunindextype* rows = SM_INDEXVALS_S(c->scaledJ);
    const double* values = SM_DATA_S(c->scaledJ);
    for (sunindextype p = 0; p < starts[n]; ++p)
      fScale[rows[p]] = fmax(fScale[rows[p]], fabs(values[p]));
  } else {
    errorStreamPrint(LOG_STDOUT, 0, "KINSOL: Function %s: Unknown matrix type.", function);
  }
  /* Up to here fScale held magnitudes; the inverse turns them into factors for the residual. */
  N_VInv(c->fScale, c->fScale);
}

/* ---- The retry loop. */

static double func_norm(void* kinsolMemory) {
  realtype norm = 0.0;
  checkReturnFlag_SUNDIALS(KINGetFuncNorm(kinsolMemory, &norm), SUNDIALS_KIN_FLAG,
                           "KINGetFuncNorm");
  return norm;
}

void classic_kinsol_set_tolerances(void* kinsolMemory, double fnormtol, double scsteptol) {
  checkReturnFlag_SUNDIALS(KINSetFuncNormTol(kinsolMemory, fnormtol), SUNDIALS_KIN_FLAG,
                           "KINSetFuncNormTol");
  checkReturnFlag_SUNDIALS(KINSetScaledStepTol(kinsolMemory, scsteptol), SUNDIALS_KIN_FLAG,
                           "KINSetScaledStepTol");
}

void classic_kinsol_restore_tolerances(const CLASSIC_KINSOL_RETRY* retry) {
  /* Does nothing unless an attempt has lowered the demands, so it can be called after every solve. */
  if (!*retry->reducedTolerance) return;
  classic_kinsol_set_tolerances(retry->kinsolMemory, retry->fnormtol, retry->scsteptol);
  *retry->reducedTolerance = 0;
}

int classic_kinsol_ladder(const CLASSIC_KINSOL_RETRY* retry) {
  warningStreamPrint(LOG_NLS_V, 0, "%s: Current status of fx = %f", retry->prefix,
                     func_norm(retry->kinsolMemory));
  /* The current attempt is not yet counted, so the first failure finds 0 here and repeats with the
     same strategy. Later failures try line search, then plain Newton steps. Returning 0 means that
     the steps are used up. */
  switch (*retry->retries) {
    case 0:
      break;
    case 1:
      *retry->strategy = KIN_LINESEARCH;
      break;
    case 2:
      *retry->strategy = KIN_NONE;
      break;
    case 3:
    case 4:
      /* Allows one iteration per linear solver set-up, so the Jacobian is renewed at each step.
         This costs more but helps when an old Jacobian misleads the iteration. */
      checkReturnFlag_SUNDIALS(KINSetMaxSetupCalls(retry->kinsolMemory, 1), SUNDIALS_KIN_FLAG,
                               "KINSetMaxSetupCalls");
      *retry->strategy = KIN_LINESEARCH;
      break;
    default:
      return 0;
  }
  return 1;
}

/* A small residual retries with tolerances of 1e-6, else the ladder. */
static int norm_check(const CLASSIC_KINSOL_RETRY* retry) {
  /* A norm of 5e-7 misses a stricter tolerance but meets 1e-6, so the next attempt can succeed
     with it. The reducedTolerance flag lets the caller mark the result and the original values be
     restored. */
  if (func_norm(retry->kinsolMemory) < 1e-6) {
    warningStreamPrint(LOG_NLS_V, 0, "%s: Move forward with a less accurate solution.",
                       retry->prefix);
    classic_kinsol_set_tolerances(retry->kinsolMemory, 1e-6, 1e-6);
    *retry->reducedTolerance = 1;
    return 1;
  }
  return classic_kinsol_ladder(retry);
}

int classic_kinsol_negative_outcome(const CLASSIC_KINSOL_RETRY* retry, int r, int* uncounted) {
  const char* prefix = retry->prefix;
  void* mem = retry->kinsolMemory;
  /* The next attempt must begin with a new set-up, whatever made this one fail. */
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(mem, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
  switch (r) {
    /* The line search itself is at fault, so it is switched off. The attempt is left uncounted and
       does not use up a step of the ladder. */
    case KIN_LINESEARCH_NONCONV:
      warningStreamPrint(LOG_NLS_V, 0, "kinsols line search did not convergence. Try without.\n");
      *retry->strategy = KIN_NONE;
      *uncounted = 1;
      return 1;
    case KIN_MAXITER_REACHED:
    case KIN_REPTD_SYSFUNC_ERR:
      warningStreamPrint(LOG_NLS_V, 0, "%s: Runs into issues retry with different configuration.\n",
                         prefix);
      return norm_check(retry);
    case KIN_MXNEWT_5X_EXCEEDED:
      warningStreamPrint(LOG_NLS_V, 0,
                         "Newton step exceed the maximum step size several times. Try again after "
                         "increasing maximum step size.\n");
      /* The larger limit is kept in the record, so the next attempt works with it. */
      retry->grow_max_step(retry->record);
      return 1;
    case KIN_LINESEARCH_BCFAIL: {
      long fails = 0;
      checkReturnFlag_SUNDIALS(KINGetNumBetaCondFails(mem, &fails), SUNDIALS_KIN_FLAG,
                               "KINGetNumBetaCondFails");
      warningStreamPrint(LOG_NLS_V, 0, "kinsols runs into issues with beta-condition fails: %ld\n",
                         fails);
      return norm_check(retry);
    }
    case KIN_LINIT_FAIL:
      errorStreamPrint(LOG_STDOUT, 0, "%s: The linear solver's initialization function failed.\n",
                       prefix);
      return 1;
    case KIN_LSETUP_FAIL:
      warningStreamPrint(LOG_NLS_V, 0,
                         "%s: The kinls setup routine (lsetup) encountered an error. Retry with "
                         "numerical Jacobian.\n",
                         prefix);
      /* A solver that has no other Jacobian to offer returns 0, and repeating would then fail in
         the same way. */
      if (!retry->setup_failed(retry->record)) return 0;
      return norm_check(retry);
    case KIN_LSOLVE_FAIL:
      warningStreamPrint(LOG_NLS_V, 0, "%s: Matrix need new factorization. Try again.\n", prefix);
      /* A reinitialised linear solver is reason enough to repeat with the same strategy. If there
         was nothing to reinitialise, the norm decides. */
      if (retry->solve_failed(retry->record)) return 1;
      return norm_check(retry);
    /* The throws do not come back, so these three cases need no return. They stand for errors that
       another attempt cannot cure. */
    case KIN_ILL_INPUT:
      throwStreamPrint(retry->threadData, "%s: Ill input ERROR %d\n", prefix, r);
    case KIN_NO_MALLOC:
      throwStreamPrint(retry->threadData, "%s: Memory issue ERROR %d\n", prefix, r);
    case KIN_MEM_NULL:
      throwStreamPrint(retry->threadData, "%s: Memory NULL ERROR %d\n", prefix, r);
    default:
      errorStreamPrint(LOG_STDOUT, 0, "kinsol has a serious solving issue ERROR %d\n", r);
      return 0;
  }
}

int classic_kinsol_outcome(const CLASSIC_KINSOL_RETRY* retry, int r, int attemptRetry,
                           double (*residual_norm)(void* record), int* success, int* uncounted) {
  if (r < 0 && attemptRetry)
    warningStreamPrint(LOG_NLS, 0, "KINSol finished with errorCode %d.", r);
  else
    infoStreamPrint(LOG_NLS_V, 0, "KINSol finished with errorCode %d.", r);
  *success = 0;
  *uncounted = 0;
  if (r == KIN_SUCCESS || r == KIN_INITIAL_GUESS_OK) {
    *success = 1;
    return 0;
  }
  /* A positive code, hence handled before the negative ones: the steps became tiny, which can mean
     convergence or being stuck. The residual norm tells them apart. */
  if (r == KIN_STEP_LT_STPTOL) {
    const double norm = residual_norm(retry->record);
    if (norm < 1e-6) {
      *success = 1;
      return 0;
    }
    warningStreamPrint(LOG_NLS_V, 0, "%s: Step below tolerance but fx = %g is not small.",
                       retry->prefix, norm);
    if (!attemptRetry) return 0;
    checkReturnFlag_SUNDIALS(KINSetNoInitSetup(retry->kinsolMemory, SUNFALSE), SUNDIALS_KIN_FLAG,
                             "KINSetNoInitSetup");
    /* Goes straight to the ladder, since the norm was just found not to be below 1e-6 and lower
       tolerances would not help. */
    return classic_kinsol_ladder(retry);
  }
  /* Without attemptRetry a negative code ends the solve at the first failure. */
  if (r < 0 && attemptRetry) return classic_kinsol_negative_outcome(retry, r, uncounted);
  return 0;
}

CLASSIC_KINSOL_RETRY classic_kinsol_retry_of(KINSOL_COMMON_DATA* c, const char* prefix,
                                             THREAD_DATA* threadData,
                                             int (*setup_failed)(void* record)) {
  /* Strategy, retries and reducedTolerance are pointers, so changes by the retry code land in the
     record. The tolerances are copies of the originals for restoring. KINSOL's memory is copied
     too, so it must exist by now. */
  return (CLASSIC_KINSOL_RETRY){.prefix = prefix,
                                .kinsolMemory = c->kinsolMemory,
                                .threadData = threadData,
                                .strategy = &c->strategy,
                                .retries = &c->retries,
                                .reducedTolerance = &c->reducedTolerance,
                                .fnormtol = c->fnormtol,
                                .scsteptol = c->scsteptol,
                                .record = c,
                                .grow_max_step = classic_kinsol_grow_max_step,
                                .setup_failed = setup_failed,
                                .solve_failed = classic_kinsol_solve_failed};
}

void classic_kinsol_set_max_step(KINSOL_COMMON_DATA* c) {
  N_VConst(c->maxStepFactor, c->stepTmp);
  /* The norm of xScale times the factor: xScale (0.3, 0.4) with factor 10 gives 5. It has to
     follow the computation of xScale, and it overwrites stepTmp. */
  c->mxnewtstep = N_VWL2Norm(c->xScale, c->stepTmp);
  checkReturnFlag_SUNDIALS(KINSetMaxNewtonStep(c->kinsolMemory, c->mxnewtstep), SUNDIALS_KIN_FLAG,
                           "KINSetMaxNewtonStep");
}

void classic_kinsol_grow_max_step(void* record) {
  KINSOL_COMMON_DATA* c = record;
  /* The factor grows, not just the limit, because each attempt computes the limit anew from it. It
     also stays larger for later solves. */
  c->maxStepFactor *= 1e5;
  classic_kinsol_set_max_step(c);
}

int classic_kinsol_solve_failed(void* record) {
  KINSOL_COMMON_DATA* c = record;
  /* Returning 0 says that there was nothing to reinitialise, and the retry code falls back on its
     norm check. */
  if (c->linearSolverMethod != NLS_LS_KLU || NLS_SPARSE_PATTERN(c->userData->nlsData) == NULL)
    return 0;
  /* The partial form keeps the matrix and its entry count and makes KLU factorize from scratch. */
  checkReturnFlag_SUNDIALS(SUNLinSol_KLUReInit(c->linSol, c->J, c->nnz, SUNKLU_REINIT_PARTIAL),
                           SUNDIALS_SUNLS_FLAG, "SUNLinSol_KLUReInit");
  return 1;
}

void classic_kinsol_log_record_attempt(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system,
                                       const KINSOL_COMMON_DATA* c, const char* prefix) {
  /* Reports the tolerances in force, which are 1e-6 once they have been reduced. The arrays are
     borrowed from the record for this one call. */
  const CLASSIC_KINSOL_ATTEMPT attempt = {prefix,
                                          c->size,
                                          N_VGetArrayPointer(c->x),
                                          N_VGetArrayPointer(c->xScale),
                                          N_VGetArrayPointer(c->fScale),
                                          c->reducedTolerance ? 1e-6 : c->fnormtol,
                                          c->reducedTolerance ? 1e-6 : c->scsteptol,
                                          c->mxnewtstep,
                                          c->strategy,
                                          c->retries,
                                          c->linearSolverMethod};
  classic_kinsol_log_attempt(data, system, &attempt);
}

void classic_kinsol_after_attempt(const CLASSIC_KINSOL_RETRY* retry, NONLINEAR_SYSTEM_DATA* system,
                                  int64_t residualCalls, int success, int again) {
  long iterations = 0;
  KINGetNumNonlinSolvIters(retry->kinsolMemory, &iterations);
  /* KINSOL counts iterations per solve, so they are added up. The residual count is already a
     running total and is assigned. */
  NLS_ITERATIONS(system) += iterations;
  NLS_RESIDUAL_EVALUATIONS(system) = residualCalls;
  const int retries = *retry->retries;
  infoStreamPrint(LOG_NLS_V, 0, "Next try? success = %d, retry = %d, retries = %d = %s\n", success,
                  again, retries, !success && !again && retries <= 4 ? "true" : "false");
}

void classic_kinsol_log_attempt(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system,
                                const CLASSIC_KINSOL_ATTEMPT* a) {
  if (!qbx_useStream[LOG_NLS_V]) return;
  const int equation = NLS_EQUATION_INDEX(system);
  /* The names for x and xScale come from the equation's info, so both are skipped when the index
     is not positive. */
  if (equation > 0) {
    const EQUATION_INFO info =
        modelInfoGetEquation(MODEL_INFO(data->model), (uint64_t)(int64_t)equation);
    _qbx_printVectorWithEquationInfo((_QBX_VECTOR){a->n, (double*)a->x}, "Initial guess values",
                                     LOG_NLS_V, info);
    _qbx_printVectorWithEquationInfo((_QBX_VECTOR){a->n, (double*)a->xScale}, "xScaling",
                                     LOG_NLS_V, info);
  }
  _qbx_printVector((_QBX_VECTOR){a->n, (double*)a->fScale}, "fScaling", LOG_NLS_V);
  infoStreamPrint(LOG_NLS_V, 0, "%s F tolerance: %g", a->prefix, a->fnormtol);
  infoStreamPrint(LOG_NLS_V, 0, "%s minimal step size %g", a->prefix, a->scsteptol);
  /* Repeats the limit set in classic_kinsol_init_memory; the two have to be changed together. */
  infoStreamPrint(LOG_NLS_V, 0, "%s max iterations %d", a->prefix, 100 * a->n);
  infoStreamPrint(LOG_NLS_V, 0, "%s strategy %d", a->prefix, a->strategy);
  infoStreamPrint(LOG_NLS_V, 0, "%s current retry %d", a->prefix, a->retries);
  infoStreamPrint(LOG_NLS_V, 0, "%s max step %g", a->prefix, a->mxnewtstep);
  infoStreamPrint(LOG_NLS_V, 0, "%s linear solver %d", a->prefix, a->method);
}

void classic_kinsol_log_start(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system) {
  const int equation = NLS_EQUATION_INDEX(system);
  const int indexes[2] = {1, equation};
  /* Opens a log group that stays open for the whole solve; the solver closes it when it is done. */
  infoStreamPrintWithEquationIndexes(
      LOG_NLS_V, 1, indexes, qbx_dummyFileInfo,
      "Start solving Non-Linear System %d (size %d) at time %g with Kinsol Solver", equation,
      NLS_SIZE(system), data->slots[0]->time);
}
