/*
 * Iterative solver of the classic build's linear systems: LIS (BiCG, no preconditioning, from the
 * caller's guess, relative tolerance 1e-12, at most 100 n iterations). The classic runtime
 * allocates one LisData per system and installs setMatrixElementLis.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_LINEAR_SOLVER_LIS_H
#define CLASSIC_EQUATION_SOLVERS_LINEAR_SOLVER_LIS_H

#include <lis.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LisData {
  LIS_MATRIX A; /* compressed sparse rows */
  LIS_VECTOR x; /* solution, also the initial guess */
  LIS_VECTOR b;
  LIS_SOLVER solver;
  int n_col;
  int n_row;
  int nnz;
  double* work; /* n_col */
  int patternChecked;
} LisData;

/* Allocates the record, the LIS objects and the solver options into *out; "Could not allocate
 * data for linear solver Lis." is raised when the record cannot be allocated. 0. */
int allocateLisData(int n_row, int n_col, int nnz, void** out);
/* Destroys the LIS objects and frees the work array; the record stays with the caller. 0. */
int freeLisData(void** data);
/* Solves linear system sysNumber as solveKlu does. 1 solved, 0 failed. */
int solveLis(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber, double* x);
/* Fills the LIS matrix from the system's analytic Jacobian (row first through the setter). */
void getAnalyticalJacobianLis(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber);
/* Prints the first n rows of the matrix on LOG_LS_V. */
void printLisMatrixCSR(LIS_MATRIX A, int n);
/* The name of a LIS status: "LIS_SUCCESS" ... "LIS_ERR_FILE_IO", "LIS_UNKNOWN" beyond 0..6. */
const char* lisStatusName(int status);

#ifdef __cplusplus
}
#endif

#endif
