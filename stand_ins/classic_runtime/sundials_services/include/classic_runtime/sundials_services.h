/*
 * The classic runtime's helpers around SUNDIALS for the equation-system solvers: reporting the
 * return flags of KINSOL, its linear-solver interface and the linear solvers, silencing the
 * SUNDIALS logger, filling compressed-column sparse matrices from the generated code's patterns,
 * printing them and scaling their columns.
 */
#ifndef CLASSIC_RUNTIME_SUNDIALS_SERVICES_H
#define CLASSIC_RUNTIME_SUNDIALS_SERVICES_H

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of flag checkReturnFlag_SUNDIALS knows. */
enum { SUNDIALS_KIN_FLAG = 5, SUNDIALS_KINLS_FLAG = 6, SUNDIALS_SUNLS_FLAG = 7 };

/*
 * Reports a failed SUNDIALS call (a negative flag) as an error on LOG_STDOUT:
 * "%s: %s returned %s (%d)." with the module ("KINSOL", "KINLS", "SUNLinearSolver"), the
 * function name, the flag's name and the flag. Zero and positive flags report nothing; the
 * caller goes on either way.
 */
void checkReturnFlag_SUNDIALS(int flag, int kind, const char* functionName);

/* Sends SUNDIALS' error, warning, info and debug output of the context nowhere (file name ""). */
void sundialsSilenceLogger(SUNContext context);

/*
 * Stores one entry of a compressed-column matrix: row index and value at position nth; the start
 * of `column` becomes nth when the column's first entry arrives. A position at or beyond the
 * matrix's stored-entry capacity, a row at or beyond rows or a column outside the matrix raises
 * "sparse matrix entry %d (row %d, column %d) outside the matrix".
 */
void setJacElementSundialsSparse(int row, int column, int nth, double value, SUNMatrix A, int rows);
/* The matrix's column starts from the pattern; a pattern that does not fit raises "sparsity
 * pattern does not fit the matrix". */
void setSundialsSparseColPtrs(const SPARSE_PATTERN_DATA* pattern, SUNMatrix A);
/* Column starts and row indices from the Jacobian's (forward) pattern, checked likewise. */
void setSundialsSparsePattern(const JACOBIAN_DATA* jacobian, SUNMatrix A);
/* On an active stream: a block "%s (%ld x %ld, %ld entries)" with one line per column
 * "column %ld: (row,value) ...". */
void sundialsPrintSparseMatrix(SUNMatrix A, const char* name, int stream);
/* Multiplies column j of a compressed-column matrix by v[j]; 0, or -1 for another matrix type
 * or a vector of another length. */
int _qbx_SUNSparseMatrixVecScaling(SUNMatrix A, N_Vector v);

#ifdef __cplusplus
}
#endif

#endif
