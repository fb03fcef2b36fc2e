/* The classic runtime's SUNDIALS helpers (see sundials_services.h). */
#include "classic_runtime/sundials_services.h"

#include <kinsol/kinsol.h>
#include <kinsol/kinsol_ls.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sundials/sundials_logger.h>

#include "classic_runtime/solver_services.h"

void checkReturnFlag_SUNDIALS(int flag, int kind, const char* functionName) {
  if (flag >= 0) return;
  const char* module = kind == SUNDIALS_KIN_FLAG     ? "KINSOL"
                       : kind == SUNDIALS_KINLS_FLAG ? "KINLS"
                       : kind == SUNDIALS_SUNLS_FLAG ? "SUNLinearSolver"
                                                     : "SUNDIALS";
  char* name = kind == SUNDIALS_KIN_FLAG     ? KINGetReturnFlagName(flag)
               : kind == SUNDIALS_KINLS_FLAG ? KINGetLinReturnFlagName(flag)
                                             : NULL;
  char own[32];
  snprintf(own, sizeof own, "flag %d", flag);
  errorStreamPrint(LOG_STDOUT, 0, "%s: %s returned %s (%d).", module,
                   functionName != NULL ? functionName : "", name != NULL ? name : own, flag);
  free(name);
}

void sundialsSilenceLogger(SUNContext context) {
  SUNLogger logger = NULL;
  if (SUNContext_GetLogger(context, &logger) != 0 || logger == NULL) return;
  SUNLogger_SetErrorFilename(logger, "");
  SUNLogger_SetWarningFilename(logger, "");
  SUNLogger_SetInfoFilename(logger, "");
  SUNLogger_SetDebugFilename(logger, "");
}

static int is_csc(SUNMatrix A) {
  return A != NULL && SUNMatGetID(A) == SUNMATRIX_SPARSE && SM_SPARSETYPE_S(A) == CSC_MAT;
}

void setJacElementSundialsSparse(int row, int column, int nth, double value, SUNMatrix A,
                                 int rows) {
  if (!is_csc(A) || nth < 0 || nth >= SM_NNZ_S(A) || row < 0 || row >= rows ||
      row >= SM_ROWS_S(A) || column < 0 || column >= SM_COLUMNS_S(A)) {
    throwStreamPrint(NULL, "sparse matrix entry %d (row %d, column %d) outside the matrix", nth,
                     row, column);
  }
  if (column > 0 && SM_INDEXPTRS_S(A)[column] == 0) SM_INDEXPTRS_S(A)[column] = nth;
  SM_INDEXVALS_S(A)[nth] = row;
  SM_DATA_S(A)[nth] = value;
}

/* 1 when the pattern's column starts fit the matrix. */
static int starts_fit(const SPARSE_PATTERN_DATA* pattern, SUNMatrix A) {
  if (!is_csc(A) || pattern == NULL) return 0;
  const sunindextype n = SM_COLUMNS_S(A);
  for (sunindextype i = 0; i < n; ++i)
    if (pattern->columnStarts[i + 1] < pattern->columnStarts[i]) return 0;
  return pattern->columnStarts[n] == pattern->nonZeroCount &&
         (sunindextype)pattern->nonZeroCount <= SM_NNZ_S(A);
}

void setSundialsSparseColPtrs(const SPARSE_PATTERN_DATA* pattern, SUNMatrix A) {
  if (!starts_fit(pattern, A)) throwStreamPrint(NULL, "sparsity pattern does not fit the matrix");
  for (sunindextype i = 0; i <= SM_COLUMNS_S(A); ++i)
    SM_INDEXPTRS_S(A)[i] = (sunindextype)pattern->columnStarts[i];
}

void setSundialsSparsePattern(const JACOBIAN_DATA* jacobian, SUNMatrix A) {
  const SPARSE_PATTERN_DATA* pattern = jacobian->forwardPattern;
  int fits = starts_fit(pattern, A);
  for (uint32_t p = 0; fits && p < pattern->nonZeroCount; ++p)
    fits = (sunindextype)pattern->rowIndices[p] < SM_ROWS_S(A);
  if (!fits) throwStreamPrint(NULL, "sparsity pattern does not fit the matrix");
  for (sunindextype i = 0; i <= SM_COLUMNS_S(A); ++i)
    SM_INDEXPTRS_S(A)[i] = (sunindextype)pattern->columnStarts[i];
  for (uint32_t p = 0; p < pattern->nonZeroCount; ++p)
    SM_INDEXVALS_S(A)[p] = (sunindextype)pattern->rowIndices[p];
}

void sundialsPrintSparseMatrix(SUNMatrix A, const char* name, int stream) {
  if (!is_csc(A) || qbx_logging_muted || !qbx_stream_active(stream)) return;
  const sunindextype n = SM_COLUMNS_S(A);
  const sunindextype* starts = SM_INDEXPTRS_S(A);
  infoStreamPrint(stream, 1, "%s (%ld x %ld, %ld entries)", name != NULL ? name : "",
                  (long)SM_ROWS_S(A), (long)n, (long)starts[n]);
  for (sunindextype j = 0; j < n; ++j) {
    const size_t size = 32 + (size_t)(starts[j + 1] - starts[j]) * 48;
    char* line = malloc(size);
    if (line == NULL) continue;
    size_t used = (size_t)snprintf(line, size, "column %ld:", (long)j);
    for (sunindextype k = starts[j]; k < starts[j + 1] && used < size; ++k)
      used += (size_t)snprintf(line + used, size - used, " (%ld,%g)", (long)SM_INDEXVALS_S(A)[k],
                               SM_DATA_S(A)[k]);
    infoStreamPrint(stream, 0, "%s", line);
    free(line);
  }
  messageClose(stream);
}

int _qbx_SUNSparseMatrixVecScaling(SUNMatrix A, N_Vector v) {
  if (!is_csc(A) || v == NULL || N_VGetLength(v) != SM_COLUMNS_S(A)) return -1;
  const double* scale = N_VGetArrayPointer(v);
  const sunindextype* starts = SM_INDEXPTRS_S(A);
  for (sunindextype j = 0; j < SM_COLUMNS_S(A); ++j)
    for (sunindextype k = starts[j]; k < starts[j + 1]; ++k) SM_DATA_S(A)[k] *= scale[j];
  return 0;
}
