/* What the two KINSOL solvers share: the guarded residual call, the difference step, the sparse
 * column starts, the column sums, the error handler's report, the derivative test and the
 * checks of the sparsity pattern. Messages that differ between the solvers take their prefix
 * ("KINSOL" or "experimental-kinsol"). */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_matrix.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_runtime/solver_services.h"

/* The square root of 20 times the double epsilon: the relative difference step. */
#define CLASSIC_KINSOL_STEP 6.664001874625056e-08

/*
 * Calls the system's residual function at x (n values; a homotopy-capable system sees x through
 * a copy with the tail value 1 behind it) into f under a jump frame of its own: 0 on success,
 * else the residual's flag (1 unless it changed it), also when an error was raised inside (the
 * error is taken). THREAD_DATA's evalFailed is cleared when it was set.
 */
int classic_kinsol_residual(NLS_USERDATA* user, const double* x, double* f);

/* The signed difference step of variable j at value xj: backward when the step reaches the
 * variable's upper bound (when the system has bounds), else forward. */
double classic_kinsol_step(const NONLINEAR_SYSTEM_DATA* system, int j, double xj);

/* The last column start becomes nnz; an empty column i (from 1) warns "%s: Jacobian row %d
 * singular. See QBX_LOG_NLS for more information." on LOG_STDOUT. A matrix that is not
 * compressed-column logs "%s: In function finishSparseColPtr: Wrong sparse format of SUNMatrix
 * A." and is left alone. */
void classic_kinsol_finish_col_ptr(SUNMatrix J, int nnz, const char* prefix);

/* Per column of J (dense or compressed-column) its absolute sum on LOG_NLS_JAC, or on LOG_NLS_V
 * the warning that the column is zero. */
void classic_kinsol_column_sums(SUNMatrix J, const char* prefix);

/* The error handler's report on LOG_NLS of an error of the system's KINSOL memory. */
void classic_kinsol_report_error(const NONLINEAR_SYSTEM_DATA* system, int line,
                                 const char* function, const char* file, const char* message,
                                 int code);

/* A dense difference Jacobian at x with residual fx into the dense matrix J; 0 on success. */
typedef int (*classic_kinsol_dense_fn)(N_Vector x, N_Vector fx, SUNMatrix J, void* userData,
                                       N_Vector tmp1, N_Vector tmp2);

/*
 * The derivative test of the sparse J at x against the dense difference Jacobian on
 * LOG_NLS_DERIVATIVE_TEST. solver and caller name it in the heading ("kinsol", "kinsol: Jacobian
 * eval"); scaled is printed. context is the SUNDIALS context for the reference's vectors and
 * matrix.
 */
void classic_kinsol_derivative_test(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, NLS_USERDATA* user,
                                    N_Vector x, SUNMatrix J, int scaled, SUNContext context,
                                    classic_kinsol_dense_fn dense, const char* solver,
                                    const char* caller);

/* Raises "invalid sparsity pattern of system %d: %s" unless the system's pattern (and that of
 * its analytic Jacobian, when it has one) describes an n x n matrix consistently. */
void classic_kinsol_check_patterns(THREAD_DATA* threadData, NLS_USERDATA* user, int n);

/* Runs fn(arg) under a simulation jump frame of threadData: 1 when an error jumped out of it
 * (it stays pending), else 0. */
int classic_kinsol_guarded(THREAD_DATA* threadData, void (*fn)(void*), void* arg);

#endif
