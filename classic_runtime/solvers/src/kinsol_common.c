/* Shared parts of the KINSOL solvers (see kinsol_common.h). */
#include "kinsol_common.h"

#include "kinsol_compat.h"

#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "classic_equation_solvers/linearSolverKlu.h"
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
