/* What the two KINSOL solvers share: the guarded residual call, the difference step, the sparse
 * column starts, the column sums, the error handler's report, the derivative test and the
 * checks of the sparsity pattern. Messages that differ between the solvers take their prefix
 * ("KINSOL" or "experimental-kinsol"). */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H

#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_matrix.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_equation_solvers/kinsolSolver.h"
#include "classic_runtime/solver_services.h"
#include "kinsol_compat.h"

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

/* With LOG_NLS_JAC the block headed heading with the dense J and its column sums. */
void classic_kinsol_log_dense_jacobian(SUNMatrix J, const char* heading, const char* prefix);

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

/* 1 for a compressed-column sparse matrix. */
int classic_kinsol_is_csc(SUNMatrix J);

/* The system has an analytic Jacobian to use (present, with a Jacobian index). */
int classic_kinsol_has_analytic_jacobian(const NLS_USERDATA* user);

/* ---- The records' common part, shared by both solvers. */

/*
 * A zero-filled record of size bytes whose first member is its common part, filled for a system
 * of n unknowns: the user data (owned by the record from now on), the system's linear solver,
 * attemptRetry, the tolerances and the step factor, the SUNDIALS context (its logger silenced)
 * and the common vectors, xSave and delta unless the coloured differences are never needed (an
 * analytic Jacobian, patternAvailable and KLU). A missing record or context frees the user data
 * and raises "out of memory" or "<prefix>: In function SUNContext_Create: An error occurred.".
 * A missing vector is left NULL (see classic_kinsol_vectors_missing).
 */
KINSOL_COMMON_DATA* classic_kinsol_record_new(size_t size, int n, NLS_USERDATA* user,
                                              int attemptRetry, int patternAvailable,
                                              const char* prefix);

/* 1 when one of the common vectors every record needs is missing. */
int classic_kinsol_vectors_missing(const KINSOL_COMMON_DATA* c);

/* Frees the record's SUNDIALS objects: the KINSOL memory, the common vectors, then the record's
 * own vectors (count of them), the linear solver, the matrices, the error handler's data and the
 * context. The user data and the record stay. */
void classic_kinsol_free_objects(KINSOL_COMMON_DATA* c, N_Vector* own, int count);

/* classic_kinsol_free_objects, then the user data and the record itself. */
void classic_kinsol_release(KINSOL_COMMON_DATA* c, N_Vector* own, int count);

/* After a failed allocation: releases the record, then raises the pending error or, when none is
 * pending, "out of memory". */
void classic_kinsol_abandon(KINSOL_COMMON_DATA* c, N_Vector* own, int count);

/* xSave and delta, created when a system first needs the coloured difference Jacobian; raises
 * "out of memory" when they cannot be. */
void classic_kinsol_ensure_colour_buffers(KINSOL_COMMON_DATA* c);

/* Switches KINSOL to the coloured difference Jacobian numeric (creating its buffers): 1 when
 * KINSetJacFn accepted it. */
int classic_kinsol_use_coloured_jacobian(KINSOL_COMMON_DATA* c, KINLsJacFn numeric);

/* The forward or backward (at an upper bound) difference Jacobian of the system at x with
 * residual fx into the dense J, one residual call (into fTmp) per column; with divide column j
 * is divided by xScale[j]. */
void classic_kinsol_dense_differences(KINSOL_COMMON_DATA* c, N_Vector x, N_Vector fx, SUNMatrix J,
                                      KINSysFn residual, int divide);

/* The coloured difference Jacobian of the system at x with residual fx into the compressed-column
 * J by the system's pattern: the columns of one colour stepped together (saved in xSave, the
 * inverse steps in delta), one residual call into fTmp per colour; then the column starts,
 * finished with the prefix's messages. With divide an entry of column j is divided by xScale[j];
 * with zero_non_finite a NaN or infinite quotient is logged and stored as 0. Needs the colour
 * buffers. */
void classic_kinsol_coloured_differences(KINSOL_COMMON_DATA* c, N_Vector x, N_Vector fx,
                                         SUNMatrix J, KINSysFn residual, int divide,
                                         int zero_non_finite, const char* prefix);

/* What a solver hands the memory set-up besides its record. */
typedef struct CLASSIC_KINSOL_CALLBACKS {
  const char* prefix; /* "KINSOL" or "experimental-kinsol" */
  KINSysFn residual;
  KINLsJacFn analytic_jacobian; /* KLU with an analytic Jacobian */
  KINLsJacFn numeric_jacobian;  /* KLU without */
  KINLsJacFn dense_jacobian;    /* the dense difference Jacobian of the scalings */
  const char* solver;           /* the derivative test's name: "kinsol", "experimental-kinsol" */
  const char* column_sums;      /* the name of the column sums in their format message */
} CLASSIC_KINSOL_CALLBACKS;

/*
 * The logs after a sparse Jacobian J (numeric: a difference Jacobian): with LOG_NLS_JAC the
 * "<prefix>: Sparse Matrix." block with the matrix and its column sums ("<prefix>: In function
 * <column_sums>: Wrong sparse format of SUNMatrix A." for another format); with LOG_DEBUG the
 * difference Jacobian; the derivative test against the dense difference Jacobian (caller
 * "<solver>: Jacobian eval"); the row and column sums in mode sums_mode. scaled is the solver's
 * scaling flag.
 */
void classic_kinsol_log_sparse_jacobian(KINSOL_COMMON_DATA* c, SUNMatrix J, int numeric, int scaled,
                                        int sums_mode, const CLASSIC_KINSOL_CALLBACKS* callbacks);

/* KINSOL's error handler for both solvers, with the record as its data: the report of
 * classic_kinsol_report_error for the record's system. */
void classic_kinsol_error_handler(int line, const char* function, const char* file,
                                  const char* message, int code, void* data, SUNContext context);

/* The Jacobian the scalings are built from, into J: with KLU and a pattern the analytic or the
 * coloured one (after a residual call into stepTmp), unless the last solve succeeded (solved 1:
 * J is reused), then its copy scaled into scaledJ; otherwise a residual call into stepTmp and
 * the dense difference Jacobian. */
void classic_kinsol_scaling_jacobian(KINSOL_COMMON_DATA* c,
                                     const CLASSIC_KINSOL_CALLBACKS* callbacks);

/* With KLU and a pattern the scalings' Jacobian is sparse. */
int classic_kinsol_sparse_scaling(const KINSOL_COMMON_DATA* c);

/* KINCreate and the error handler (classic_kinsol_error_handler), the matrices, the linear solver
 * and the Jacobian function, the tolerances and the iteration limit (messages with the callbacks'
 * prefix), then the retry state reset. Set-up errors are raised. */
void classic_kinsol_init_memory(KINSOL_COMMON_DATA* c, const CLASSIC_KINSOL_CALLBACKS* callbacks);

/* The attempt's start vector (nlsx or the extrapolation, by the state) into x and its variable
 * scaling 1 / max(nominal, |x|) (1 with -noScaling) into xScale. */
void classic_kinsol_start_attempt(KINSOL_COMMON_DATA* c, SIM_DATA* data,
                                  const NONLINEAR_SYSTEM_DATA* system);

/* The residual scaling from J: with KLU and a pattern from scaledJ, J copied and scaled by xScale
 * first (its failure logs "<prefix>: _qbx_SUNSparseMatrixVecScaling failed."); every entry the
 * largest of 1e-12 and the absolute entries of its row (sparse) or column (dense), then inverted.
 * Another matrix kind logs "KINSOL: Function <function>: Unknown matrix type.". */
void classic_kinsol_scale_sparse_copy(KINSOL_COMMON_DATA* c, const char* prefix);
void classic_kinsol_residual_scaling(KINSOL_COMMON_DATA* c, const char* function);

/* ---- The retry loop, shared by both solvers. */

/* The retry loop's view of a solver record. */
typedef struct CLASSIC_KINSOL_RETRY {
  const char* prefix;
  void* kinsolMemory;
  THREAD_DATA* threadData;
  int* strategy;
  int* retries;
  int* reducedTolerance;
  double fnormtol, scsteptol;
  void* record;
  /* Multiplies the record's maxStepFactor by 1e5 and sets the new maximum step. */
  void (*grow_max_step)(void* record);
  /* After a setup failure (-11): 1 to go on to the norm check, 0 to fail. */
  int (*setup_failed)(void* record);
  /* After a solve failure (-12): 1 when the linear solver was set up anew (retry), 0 for the
   * norm check. */
  int (*solve_failed)(void* record);
} CLASSIC_KINSOL_RETRY;

/* The ladder after a failed attempt (by the retries before counting it); 1 to retry. */
int classic_kinsol_ladder(const CLASSIC_KINSOL_RETRY* retry);
/* What a negative KINSOL result leads to when retries are allowed: 1 to retry, 0 to fail; a
 * result that does not count the attempt sets *uncounted. -1, -2 and -3 are raised. */
int classic_kinsol_negative_outcome(const CLASSIC_KINSOL_RETRY* retry, int r, int* uncounted);
/*
 * Logs KINSOL's result r and decides what follows: *success for 0 and 1, and for 2 when the
 * L2 norm of the scaled residual at KINSOL's x (residual_norm(record)) is below 1e-6; otherwise
 * the rungs of a negative result or the ladder, when retries are allowed. Returns 1 to retry;
 * *uncounted is set for a result that does not count the attempt.
 */
int classic_kinsol_outcome(const CLASSIC_KINSOL_RETRY* retry, int r, int attemptRetry,
                           double (*residual_norm)(void* record), int* success, int* uncounted);
/* The retry loop's view of a record (its first member the common part); setup_failed is the
 * solver's own. */
CLASSIC_KINSOL_RETRY classic_kinsol_retry_of(KINSOL_COMMON_DATA* c, const char* prefix,
                                             THREAD_DATA* threadData,
                                             int (*setup_failed)(void* record));
/* The maximum Newton step: the weighted L2 norm of xScale with all weights maxStepFactor
 * (stepTmp is the scratch), set in the KINSOL memory and kept in mxnewtstep. */
void classic_kinsol_set_max_step(KINSOL_COMMON_DATA* c);
/* Multiplies the record's maxStepFactor by 1e5 and sets the new maximum step. */
void classic_kinsol_grow_max_step(void* record);
/* -12: a KLU system with a pattern has its linear solver set up anew (1), else 0. */
int classic_kinsol_solve_failed(void* record);
/* The LOG_NLS_V report of an attempt (see classic_kinsol_log_attempt) from the record. */
void classic_kinsol_log_record_attempt(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system,
                                       const KINSOL_COMMON_DATA* c, const char* prefix);
/* Sets both KINSOL tolerances. */
void classic_kinsol_set_tolerances(void* kinsolMemory, double fnormtol, double scsteptol);
/* Back to the record's tolerances after they were reduced. */
void classic_kinsol_restore_tolerances(const CLASSIC_KINSOL_RETRY* retry);
/* The statistics after an attempt and the "Next try?" line. */
void classic_kinsol_after_attempt(const CLASSIC_KINSOL_RETRY* retry, NONLINEAR_SYSTEM_DATA* system,
                                  int64_t residualCalls, int success, int again);

/* The LOG_NLS_V report of an attempt's start vector, scalings and settings. */
typedef struct CLASSIC_KINSOL_ATTEMPT {
  const char* prefix;
  int n;
  const double* x;
  const double* xScale;
  const double* fScale;
  double fnormtol, scsteptol, mxnewtstep;
  int strategy, retries, method;
} CLASSIC_KINSOL_ATTEMPT;
void classic_kinsol_log_attempt(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system,
                                const CLASSIC_KINSOL_ATTEMPT* attempt);

/* The start line of a solve (opens the LOG_NLS_V block). */
void classic_kinsol_log_start(SIM_DATA* data, const NONLINEAR_SYSTEM_DATA* system);

#endif
