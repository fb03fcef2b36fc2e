/*
 * Sparse direct solver of the classic build's linear systems: KLU. The classic runtime allocates
 * one KluData per system, stores it as the system's solver data and installs the element setter
 * setMatrixElementKlu (classic_runtime/linear_setters.h).
 *
 * A system comes in one of two forms: the generated code fills A row by row and b (solved with
 * klu_tsolve, as the row-wise fill stores the transpose), or a residual function with an analytic
 * Jacobian gives A = -J column by column and b = residual(x0) (solved with klu_solve; the result
 * is x0 plus the increment, checked by a residual norm of at most 1e-4).
 */
#ifndef CLASSIC_EQUATION_SOLVERS_LINEAR_SOLVER_KLU_H
#define CLASSIC_EQUATION_SOLVERS_LINEAR_SOLVER_KLU_H

#include <klu.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KluData {
  int* Ap;    /* n_row + 1 compressed starts */
  int* Ai;    /* nnz indices */
  double* Ax; /* nnz values */
  int n_col;
  int n_row;
  int nnz;
  klu_symbolic* symbolic;
  klu_numeric* numeric;
  klu_common common;
  double* work; /* n_col */
  int numberSolving;
  int patternChecked; /* the Jacobian's pattern was found sound for these arrays */
} KluData;

/* Allocates the record and its zeroed arrays into *out; "Could not allocate data for linear
 * solver Klu." is raised when the record cannot be allocated. 0. */
int allocateKluData(int n_row, int n_col, int nnz, void** out);
/* Frees the arrays and the KLU objects; the record stays with the caller. 0. */
int freeKluData(void** data);
/* Solves linear system sysNumber; x holds the guess on entry and the solution on success.
 * 1 solved, 0 failed. */
int solveKlu(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber, double* x);

/*
 * Checks a Jacobian's compressed-column pattern against the solver's arrays of nnz entries and
 * n_row rows; raises "invalid sparsity pattern of system %d: %s" naming the rule broken (column
 * starts that decrease, a last start other than the stored-entry count, a stored-entry count
 * other than nnz, a row index at or beyond the row count). Colours only select columns.
 */
void classicCheckSparsePattern(THREAD_DATA* threadData, int system, const JACOBIAN_DATA* jacobian,
                               int nnz, int n_row);

#ifdef __cplusplus
}
#endif

#endif
