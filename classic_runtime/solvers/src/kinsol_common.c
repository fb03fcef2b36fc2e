/* Shared parts of the KINSOL solvers (see kinsol_common.h). */
#include "kinsol_common.h"

#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "classic_equation_solvers/kinsolSolver.h"
#include "classic_equation_solvers/linearSolverKlu.h"
#include "classic_runtime/sundials_services.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/simulation_options.h"

int classic_kinsol_residual(NLS_USERDATA* user, const double* x, double* f) {
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  RESIDUAL_USERDATA context = {user->data, td, user->residualContext};
  const classic_nls_residual_fn residual = (classic_nls_residual_fn)NLS_RESIDUAL_FUNC(system);
  int flag = 1;
  jmp_buf frame;
  void* volatile previous = TD_JUMP_FRAME(td);
  TD_JUMP_FRAME(td) = &frame;
  if (setjmp(frame) != 0) {
    TD_JUMP_FRAME(td) = previous;
    qbx_error_take(td);
    return flag;
  }
  residual(&context, x, f, &flag);
  TD_JUMP_FRAME(td) = previous;
  if (TD_EVAL_FAILED(td) != 0) {
    TD_EVAL_FAILED(td) = 0;
    return flag;
  }
  return 0;
}

double classic_kinsol_step(const NONLINEAR_SYSTEM_DATA* system, int j, double xj) {
  const double delta = (fabs(xj) + 1.0) * CLASSIC_KINSOL_STEP;
  const double* max = NLS_MAX(system);
  if (max != NULL && xj + delta >= max[j]) return -delta;
  return delta;
}

static int is_csc(SUNMatrix J) {
  return J != NULL && SUNMatGetID(J) == SUNMATRIX_SPARSE && SM_SPARSETYPE_S(J) == CSC_MAT;
}

void classic_kinsol_finish_col_ptr(SUNMatrix J, int nnz, const char* prefix) {
  if (!is_csc(J)) {
    errorStreamPrint(LOG_STDOUT, 0,
                     "%s: In function finishSparseColPtr: Wrong sparse format of SUNMatrix A.",
                     prefix);
    return;
  }
  const sunindextype n = SM_COLUMNS_S(J);
  sunindextype* starts = SM_INDEXPTRS_S(J);
  starts[n] = nnz;
  for (sunindextype i = 0; i < n; ++i)
    if (starts[i] == starts[i + 1])
      warningStreamPrint(LOG_STDOUT, 0,
                         "%s: Jacobian row %d singular. See QBX_LOG_NLS for more information.",
                         prefix, (int)i + 1);
}

static void report_column(double sum, int column, const char* prefix) {
  if (sum == 0.0)
    warningStreamPrint(LOG_NLS_V, 0, "%s: Column %d of Jacobian is zero. Jacobian is singular.",
                       prefix, column);
  else
    infoStreamPrint(LOG_NLS_JAC, 0, "Column %d of Jacobian absolute sum = %g", column, sum);
}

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

void classic_kinsol_report_error(const NONLINEAR_SYSTEM_DATA* system, int line,
                                 const char* function, const char* file, const char* message,
                                 int code) {
  if (!qbx_useStream[LOG_NLS]) return;
  if (system != NULL && NLS_EQUATION_INDEX(system) > 0)
    warningStreamPrint(LOG_NLS, 1, "kinsol failed for system %d", NLS_EQUATION_INDEX(system));
  else
    warningStreamPrint(LOG_NLS, 1, "kinsol failed");
  warningStreamPrint(LOG_NLS, 0, "[function] %s | [at] %s:%d | [error_code] %d",
                     function != NULL ? function : "", file != NULL ? file : "", line, code);
  if (message != NULL) {
    warningStreamPrint(LOG_NLS, 0, "%s", message);
  } else {
    char* name = classic_kinsol_err_msg(code);
    warningStreamPrint(LOG_NLS, 0, "%s", name != NULL ? name : "");
    free(name);
  }
  messageCloseWarning(LOG_NLS);
}

/* A flag's value as a double, or the default when the flag has none. */
static double flag_double(int flag, double fallback) {
  const char* value = qbx_flagValue[flag];
  return value != NULL ? strtod(value, NULL) : fallback;
}

void classic_kinsol_derivative_test(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, NLS_USERDATA* user,
                                    N_Vector x, SUNMatrix J, int scaled, SUNContext context,
                                    classic_kinsol_dense_fn dense, const char* solver,
                                    const char* caller) {
  if (!qbx_useStream[LOG_NLS_DERIVATIVE_TEST] || !is_csc(J)) return;
  const int stream = LOG_NLS_DERIVATIVE_TEST;
  const double atol = flag_double(FLAG_NLS_JAC_TEST_ATOL, 2.220446049250313e-14);
  const double rtol = flag_double(FLAG_NLS_JAC_TEST_RTOL, 1e-4);
  const sunindextype n = SM_COLUMNS_S(J);
  N_Vector at = N_VClone(x);
  N_Vector fx = N_VClone(x);
  SUNMatrix reference = SUNDenseMatrix(n, n, context);
  if (at == NULL || fx == NULL || reference == NULL) {
    N_VDestroy(at);
    N_VDestroy(fx);
    SUNMatDestroy(reference);
    throwStreamPrint(user->threadData, "out of memory");
  }
  N_VScale(1.0, x, at);
  classic_kinsol_residual(user, N_VGetArrayPointer(at), N_VGetArrayPointer(fx));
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
    int opened = 0;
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
        error = error < atol ? 0.0 : error / fmax(fabs(d), fabs(s));
        if (error > max_error) max_error = error;
        if (error > rtol) {
          type = "Numerical";
          ++numerical;
        }
      } else {
        error = 1.0;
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
  if (numerical + structural > 0)
    warningStreamPrint(stream, 0, "Derivative test failed (%d numerical, %d structural errors)",
                       numerical, structural);
  messageClose(stream);
  messageClose(stream);
  N_VDestroy(at);
  N_VDestroy(fx);
  SUNMatDestroy(reference);
}

void classic_kinsol_check_patterns(THREAD_DATA* threadData, NLS_USERDATA* user, int n) {
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  if (pattern == NULL) return;
  JACOBIAN_DATA own = {0};
  own.columnCount = (uint64_t)n;
  own.rowCount = (uint64_t)n;
  own.forwardPattern = pattern;
  classicCheckSparsePattern(threadData, NLS_EQUATION_INDEX(system), &own, (int)SP_NNZ(pattern), n);
  if (SP_COLOUR_COUNT(pattern) > 0 && SP_COLOURS(pattern) == NULL)
    throwStreamPrint(threadData, "invalid sparsity pattern of system %d: %s",
                     NLS_EQUATION_INDEX(system), "its colours are missing");
  JACOBIAN_DATA* analytic = user->analyticJacobian;
  if (analytic != NULL && NLS_JACOBIAN_INDEX(system) != -1 && JAC_PATTERN(analytic) != NULL)
    classicCheckSparsePattern(threadData, NLS_EQUATION_INDEX(system), analytic,
                              (int)SP_NNZ(pattern), n);
}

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
  return method >= 0 && method < NLS_LS_METHOD_COUNT ? NLS_LS_METHOD_NAME[method]
                                                      : NLS_LS_METHOD_NAME[0];
}

void classic_kinsol_init_memory(const CLASSIC_KINSOL_SETUP* s) {
  NLS_USERDATA* user = s->user;
  NONLINEAR_SYSTEM_DATA* system = user->nlsData;
  THREAD_DATA* td = user->threadData;
  const char* prefix = s->prefix;
  const int n = s->n;
  if (*s->kinsolMemory != NULL || *s->J != NULL || *s->scaledJ != NULL)
    errorStreamPrint(LOG_STDOUT, 0, "%s: Already allocated kinsol memory. Loosing memory!", prefix);
  *s->kinsolMemory = KINCreate(s->context);
  void* mem = *s->kinsolMemory;
  if (mem == NULL)
    errorStreamPrint(LOG_STDOUT, 0, "%s: In function KINCreate: An error occurred.", prefix);
  if (classic_kinsol_push_err_handler(mem, s->handler, s->handler_data, s->context,
                                      s->errHandler) != KIN_SUCCESS)
    throwStreamPrint(td, "%s: In function SUNContext_PushErrHandler: An error occurred.", prefix);
  checkReturnFlag_SUNDIALS(KINSetUserData(mem, user), SUNDIALS_KIN_FLAG, "KINSetUserData");
  checkReturnFlag_SUNDIALS(KINInit(mem, s->residual, s->x), SUNDIALS_KIN_FLAG, "KINInit");

  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  switch (s->method) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
    case NLS_LS_LAPACK:
      *s->J = SUNDenseMatrix(n, n, s->context);
      break;
    case NLS_LS_KLU:
      *s->nnz = pattern != NULL ? (int)SP_NNZ(pattern) : n * n;
      *s->J = SUNSparseMatrix(n, n, *s->nnz, CSC_MAT, s->context);
      *s->scaledJ = SUNSparseMatrix(n, n, *s->nnz, CSC_MAT, s->context);
      break;
    default:
      break;
  }
  switch (s->method) {
    case NLS_LS_DEFAULT:
    case NLS_LS_TOTALPIVOT:
      *s->linSol = SUNLinSol_Dense(s->y, *s->J, s->context);
      if (*s->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_Dense: Input incompatible.", prefix);
      break;
    case NLS_LS_LAPACK:
      *s->linSol = qbx_SUNLinSol_LapackDense(s->y, *s->J, s->context);
      if (*s->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_LapackDense: Input incompatible.", prefix);
      break;
    case NLS_LS_KLU:
      *s->linSol = SUNLinSol_KLU(s->y, *s->J, s->context);
      if (*s->linSol == NULL)
        throwStreamPrint(td, "%s: In function SUNLinSol_KLU: Input incompatible.", prefix);
      break;
    default:
      throwStreamPrint(td, "%s: Unknown linear solver method.", prefix);
  }
  infoStreamPrint(LOG_NLS, 0, "%s: Using linear solver method %s", prefix, method_name(s->method));
  checkReturnFlag_SUNDIALS(KINSetLinearSolver(mem, *s->linSol, *s->J), SUNDIALS_KINLS_FLAG,
                           "KINSetLinearSolver");
  if (s->method == NLS_LS_KLU) {
    if (pattern == NULL)
      throwStreamPrint(td,
                       "%s: In function initKinsolMemory: Sparse linear solver KLU needs sparse "
                       "Jacobian, but no sparsity pattern is available. Use a dense non-linear "
                       "solver instead of KINSOL.",
                       prefix);
    const int analytic = user->analyticJacobian != NULL && NLS_JACOBIAN_INDEX(system) != -1;
    checkReturnFlag_SUNDIALS(
        KINSetJacFn(mem, analytic ? s->analytic_jacobian : s->numeric_jacobian),
        SUNDIALS_KINLS_FLAG, "KINSetJacFn");
  }
  checkReturnFlag_SUNDIALS(KINSetFuncNormTol(mem, s->fnormtol), SUNDIALS_KIN_FLAG,
                           "KINSetFuncNormTol");
  checkReturnFlag_SUNDIALS(KINSetScaledStepTol(mem, s->scsteptol), SUNDIALS_KIN_FLAG,
                           "KINSetScaledStepTol");
  checkReturnFlag_SUNDIALS(KINSetNumMaxIters(mem, 100 * n), SUNDIALS_KIN_FLAG,
                           "KINSetNumMaxIters");
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(mem, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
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
  if (!*retry->reducedTolerance) return;
  classic_kinsol_set_tolerances(retry->kinsolMemory, retry->fnormtol, retry->scsteptol);
  *retry->reducedTolerance = 0;
}

int classic_kinsol_ladder(const CLASSIC_KINSOL_RETRY* retry) {
  warningStreamPrint(LOG_NLS_V, 0, "%s: Current status of fx = %f", retry->prefix,
                     func_norm(retry->kinsolMemory));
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
  checkReturnFlag_SUNDIALS(KINSetNoInitSetup(mem, SUNFALSE), SUNDIALS_KIN_FLAG,
                           "KINSetNoInitSetup");
  switch (r) {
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
      if (!retry->setup_failed(retry->record)) return 0;
      return norm_check(retry);
    case KIN_LSOLVE_FAIL:
      warningStreamPrint(LOG_NLS_V, 0, "%s: Matrix need new factorization. Try again.\n", prefix);
      if (retry->solve_failed(retry->record)) return 1;
      return norm_check(retry);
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
    return classic_kinsol_ladder(retry);
  }
  if (r < 0 && attemptRetry) return classic_kinsol_negative_outcome(retry, r, uncounted);
  return 0;
}

double classic_kinsol_set_max_step(void* kinsolMemory, double factor, N_Vector xScale,
                                   N_Vector weights) {
  N_VConst(factor, weights);
  const double step = N_VWL2Norm(xScale, weights);
  checkReturnFlag_SUNDIALS(KINSetMaxNewtonStep(kinsolMemory, step), SUNDIALS_KIN_FLAG,
                           "KINSetMaxNewtonStep");
  return step;
}

void classic_kinsol_after_attempt(const CLASSIC_KINSOL_RETRY* retry, NONLINEAR_SYSTEM_DATA* system,
                                  int64_t residualCalls, int success, int again) {
  long iterations = 0;
  KINGetNumNonlinSolvIters(retry->kinsolMemory, &iterations);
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
  infoStreamPrint(LOG_NLS_V, 0, "%s max iterations %d", a->prefix, 100 * a->n);
  infoStreamPrint(LOG_NLS_V, 0, "%s strategy %d", a->prefix, a->strategy);
  infoStreamPrint(LOG_NLS_V, 0, "%s current retry %d", a->prefix, a->retries);
  infoStreamPrint(LOG_NLS_V, 0, "%s max step %g", a->prefix, a->mxnewtstep);
  infoStreamPrint(LOG_NLS_V, 0, "%s linear solver %d", a->prefix, a->method);
}

void classic_kinsol_log_start(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system) {
  const int equation = NLS_EQUATION_INDEX(system);
  const int indexes[2] = {1, equation};
  infoStreamPrintWithEquationIndexes(
      LOG_NLS_V, 1, indexes, qbx_dummyFileInfo,
      "Start solving Non-Linear System %d (size %d) at time %g with Kinsol Solver", equation,
      NLS_SIZE(system), data->slots[0]->time);
}
