/* Row and column sums of a nonlinear system's Jacobian and the refusing SVD entry (see
 * jacobian_analysis.h). */
#include "classic_equation_solvers/jacobian_analysis.h"

#include <math.h>
#include <stdlib.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime/solver_services.h"
#include "classic_runtime_support/simulation_options.h"

int compare_desc(const void* a, const void* b) {
  const JAC_SUM_ENTRY* x = a;
  const JAC_SUM_ENTRY* y = b;
  const int x_nan = isnan(x->value);
  const int y_nan = isnan(y->value);
  if (x_nan != y_nan) return x_nan ? 1 : -1;
  if (!x_nan && x->value != y->value) return x->value > y->value ? -1 : 1;
  return (x->index > y->index) - (x->index < y->index);
}

/* The heading's solver and calling place of a caller code. */
static void caller_names(int caller, const char** solver, const char** place) {
  static const char* const solvers[4] = {"kinsol", "kinsol", "experimental-kinsol",
                                         "experimental-kinsol"};
  static const char* const places[4] = {
      "kinsol: Jacobian eval", "kinsol: Kinsol entry point", "experimental-kinsol: Jacobian eval",
      "experimental-kinsol: Kinsol entry point"};
  if (caller >= 0 && caller < 4) {
    *solver = solvers[caller];
    *place = places[caller];
  } else {
    *solver = "UNKNOWN_SOLVER";
    *place = "UNKNOWN_SOLVER_CALLER";
  }
}

/* Adds |J| into the row and column sums; 0 for a matrix of another kind. */
static int accumulate(SUNMatrix J, int n, double* rows, double* cols) {
  if (SUNMatGetID(J) == SUNMATRIX_DENSE) {
    if (SM_ROWS_D(J) < n || SM_COLUMNS_D(J) < n) return 0;
    for (int c = 0; c < n; ++c) {
      const double* column = SM_COLUMN_D(J, c);
      for (int r = 0; r < n; ++r) {
        rows[r] += fabs(column[r]);
        cols[c] += fabs(column[r]);
      }
    }
    return 1;
  }
  if (SUNMatGetID(J) != SUNMATRIX_SPARSE || SM_SPARSETYPE_S(J) != CSC_MAT ||
      SM_COLUMNS_S(J) < n || SM_ROWS_S(J) < n)
    return 0;
  const sunindextype* starts = SM_INDEXPTRS_S(J);
  const sunindextype* row_index = SM_INDEXVALS_S(J);
  const double* values = SM_DATA_S(J);
  for (int c = 0; c < n; ++c) {
    for (sunindextype p = starts[c]; p < starts[c + 1] && p < SM_NNZ_S(J); ++p) {
      const sunindextype r = row_index[p];
      if (r < 0 || r >= n) continue;
      rows[r] += fabs(values[p]);
      cols[c] += fabs(values[p]);
    }
  }
  return 1;
}

static void print_rows(NONLINEAR_SYSTEM_DATA* system, const JAC_SUM_ENTRY* e, int from, int to) {
  for (int i = from; i < to; ++i)
    infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "fabs(Row[%d]) = %+.5e for NLS Eq ID (debugger): %d",
                    e[i].index + 1, e[i].value, nlsResidualEquationIndex(system, e[i].index));
}

static void print_cols(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, const JAC_SUM_ENTRY* e,
                       int from, int to) {
  for (int i = from; i < to; ++i)
    infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "fabs(Col[%d]) = %+.5e for Variable %d: %s",
                    e[i].index + 1, e[i].value, e[i].index + 1,
                    modelInfoGetEquationVar(MODEL_INFO(data->model), NLS_EQUATION_INDEX(system),
                                            e[i].index));
}

void nlsJacobianRowColSums(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, SUNMatrix J, int caller,
                           int scaled) {
  if (!qbx_useStream[LOG_NLS_JAC_SUMS] || J == NULL) return;
  const int n = NLS_SIZE(system);
  if (n <= 0) return;
  double* sums = calloc(2 * (size_t)n, sizeof *sums);
  JAC_SUM_ENTRY* entries = malloc(2 * (size_t)n * sizeof *entries);
  if (sums == NULL || entries == NULL) {
    free(sums);
    free(entries);
    throwStreamPrint(NULL, "out of memory");
  }
  double* row_sums = sums;
  double* col_sums = sums + n;
  if (!accumulate(J, n, row_sums, col_sums)) {
    free(sums);
    free(entries);
    return;
  }
  JAC_SUM_ENTRY* rows = entries;
  JAC_SUM_ENTRY* cols = entries + n;
  for (int i = 0; i < n; ++i) {
    rows[i] = (JAC_SUM_ENTRY){row_sums[i], i};
    cols[i] = (JAC_SUM_ENTRY){col_sums[i], i};
  }
  qsort(rows, (size_t)n, sizeof *rows, compare_desc);
  qsort(cols, (size_t)n, sizeof *cols, compare_desc);

  const char* solver;
  const char* place;
  caller_names(caller, &solver, &place);
  const SPARSE_PATTERN_DATA* pattern = NLS_SPARSE_PATTERN(system);
  const unsigned nnz = pattern != NULL ? SP_NNZ(pattern) : (unsigned)n * (unsigned)n;
  const int k = n < 5 ? n : 5;

  infoStreamPrint(LOG_NLS_JAC_SUMS, 1,
                  "%s: Jacobian absolute row & col sum analysis (scaled = %s, Caller: %s).",
                  solver, scaled ? "true" : "false", place);
  infoStreamPrint(LOG_NLS_JAC_SUMS, 1, "Matrix Info");
  infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "NLS eq index = %d", NLS_EQUATION_INDEX(system));
  infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "Columns      = %d", n);
  infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "Rows         = %d", n);
  infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "NNZ          = %u", nnz);
  infoStreamPrint(LOG_NLS_JAC_SUMS, 0, "Curr Time    = %-11.5e", data->slots[0]->time);
  messageClose(LOG_NLS_JAC_SUMS);

  infoStreamPrint(LOG_NLS_JAC_SUMS, 1, "Top %d Jacobian row abs sums (sorted by descending value):",
                  k);
  print_rows(system, rows, 0, k);
  messageClose(LOG_NLS_JAC_SUMS);
  if (n > 5) {
    infoStreamPrint(LOG_NLS_JAC_SUMS, 1,
                    "Bottom %d Jacobian row abs sums (sorted by descending value):", 5);
    print_rows(system, rows, n - 5, n);
    messageClose(LOG_NLS_JAC_SUMS);
  }
  infoStreamPrint(LOG_NLS_JAC_SUMS, 1,
                  "Top %d Jacobian column abs sums (sorted by descending value):", k);
  print_cols(data, system, cols, 0, k);
  messageClose(LOG_NLS_JAC_SUMS);
  if (n > 5) {
    infoStreamPrint(LOG_NLS_JAC_SUMS, 1,
                    "Bottom %d Jacobian column abs sums (sorted by descending value):", 5);
    print_cols(data, system, cols, n - 5, n);
    messageClose(LOG_NLS_JAC_SUMS);
  }
  infoStreamPrint(LOG_NLS_JAC_SUMS, 1, "All Jacobian row abs sums (sorted by descending value):");
  print_rows(system, rows, 0, n);
  messageClose(LOG_NLS_JAC_SUMS);
  infoStreamPrint(LOG_NLS_JAC_SUMS, 1,
                  "All Jacobian column abs sums (sorted by descending value):");
  print_cols(data, system, cols, 0, n);
  messageClose(LOG_NLS_JAC_SUMS);
  messageClose(LOG_NLS_JAC_SUMS);

  free(sums);
  free(entries);
}

int svd_compute(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, const double* values, int scaled,
                int caller) {
  (void)data;
  (void)system;
  (void)values;
  (void)scaled;
  (void)caller;
  const char* value = qbx_flagValue[FLAG_SVD_COUNT];
  if (value != NULL) {
    const long count = strtol(value, NULL, 10);
    if (count > 0) {
      errorStreamPrint(LOG_STDOUT, 0,
                       "Cannot call sparse SVD analysis, because Quarbel was not build with PRIMME. "
                       "Set FLAG_SVD_SPARSE_COUNT=0 to perform dense SVD or build Quarbel with "
                       "PRIMME via -DQB_QBX_ENABLE_PRIMME=ON.");
      return -1;
    }
    if (count < 0) {
      errorStreamPrint(LOG_STDOUT, 0,
                       "Invalid argument specified for SVD_SPARSE_COUNT (must be >= 0).");
      return -1;
    }
  }
  errorStreamPrint(LOG_STDOUT, 0, "Dense SVD analysis is not available in an FMU.");
  return -1;
}
