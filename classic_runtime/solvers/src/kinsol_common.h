/* What the two KINSOL solvers share: the guarded residual call, the difference step, the sparse
 * column starts, the column sums, the error handler's report, the derivative test and the
 * checks of the sparsity pattern. Messages that differ between the solvers take their prefix
 * ("KINSOL" or "experimental-kinsol"). */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_COMMON_H

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <kinsol/kinsol.h>
#include <sundials/sundials_matrix.h>

#include "kinsol_compat.h"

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

/* ---- Memory set-up, shared by both solvers. */

/* What the memory set-up builds and where it puts it. */
typedef struct CLASSIC_KINSOL_SETUP {
  const char* prefix; /* "KINSOL" or "experimental-kinsol" */
  NLS_USERDATA* user;
  int n;
  int method;
  SUNContext context;
  N_Vector x; /* KINSOL's vector (KINInit) */
  N_Vector y; /* the linear solver's template */
  double fnormtol, scsteptol;
  KINSysFn residual;
  KINLsJacFn analytic_jacobian; /* KLU with an analytic Jacobian */
  KINLsJacFn numeric_jacobian;  /* KLU without */
  classic_kinsol_err_fn handler;
  void* handler_data;
  /* Out: */
  void** kinsolMemory;
  SUNMatrix* J;
  SUNMatrix* scaledJ;
  SUNLinearSolver* linSol;
  int* nnz;
  void** errHandler;
} CLASSIC_KINSOL_SETUP;

/* KINCreate and the error handler, the matrices, the linear solver and the Jacobian function,
 * the tolerances and the iteration limit (messages with the set-up's prefix). Set-up errors are
 * raised. */
void classic_kinsol_init_memory(const CLASSIC_KINSOL_SETUP* setup);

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
/* The maximum Newton step: the weighted L2 norm of xScale with all weights factor (weights is
 * scratch), set in the KINSOL memory and returned. */
double classic_kinsol_set_max_step(void* kinsolMemory, double factor, N_Vector xScale,
                                   N_Vector weights);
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
