/*
 * The KINSOL solver of one nonlinear system: one KINSOL instance per system with a dense, LAPACK
 * dense or KLU sparse linear solver, residual and Jacobian callbacks over the generated code,
 * variable and residual scalings, bounds as KINSOL constraints, and a bounded retry loop that
 * changes KINSOL's configuration after a failure.
 *
 * The classic runtime allocates the record once per system (it becomes the system's solver
 * data), solves with it any number of times and frees it once. Set-up errors and KINSOL's input
 * and memory failures are raised (throwStreamPrint); every other failure is a result of 0.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_SOLVER_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_SOLVER_H

#include <nvector/nvector_serial.h>
#include <stdint.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct NLS_USERDATA;

/* The linear solvers by method code (the system's linear-solver selector). */
enum {
  NLS_LS_DEFAULT = 1,    /* dense LU of SUNDIALS */
  NLS_LS_TOTALPIVOT = 2, /* the same dense LU */
  NLS_LS_LAPACK = 3,     /* dense LU of the LAPACK exports */
  NLS_LS_KLU = 4         /* sparse LU of KLU */
};

/* The part both KINSOL solvers' records begin with. */
typedef struct KINSOL_COMMON_DATA {
  int linearSolverMethod; /* NLS_LS_* */
  int strategy;           /* KINSOL global strategy: KIN_LINESEARCH (1) or KIN_NONE (0) */
  int attemptRetry;       /* 0: one attempt only */
  int retries;            /* attempts counted in the current solve */
  int solved;             /* last result: 0 failed, 1 solved, 2 solved with reduced tolerances */
  double fnormtol;
  double scsteptol;
  double maxStepFactor;
  double mxnewtstep;
  int reducedTolerance; /* the KINSOL tolerances are 1e-6 for now */
  N_Vector x;           /* start vector, then iterate and solution */
  N_Vector xScale;
  N_Vector fScale;
  N_Vector fTmp;    /* residual scratch */
  N_Vector stepTmp; /* scratch, also the weights of the maximum step */
  int64_t residualCalls;
  SUNContext sunCtx;
  void* kinsolMemory;
  struct NLS_USERDATA* userData;
  SUNLinearSolver linSol;
  N_Vector y; /* template vector of the linear solver */
  SUNMatrix J;
  N_Vector xSave; /* the coloured difference Jacobian's saved variables */
  N_Vector delta; /* and its inverse steps */
  SUNMatrix scaledJ; /* KLU only: J with column j times xScale[j] */
  int size;
  int nnz;
  void* errHandler; /* what the KINSOL memory's error handler forwards to */
} KINSOL_COMMON_DATA;

typedef struct KINSOL_SOLVER_DATA {
  KINSOL_COMMON_DATA common; /* first, so that the record is also its common part */
  int scaledJacobian;        /* the Jacobian routines divide column j by xScale[j] */
  N_Vector constraints;
} KINSOL_SOLVER_DATA;

/*
 * A new record for a system of n unknowns with the classic runtime's user data (owned by the
 * record from now on, also when a set-up error is raised: then everything is freed before the
 * raise). patternAvailable says that the system's sparsity pattern may be used.
 */
KINSOL_SOLVER_DATA* nlsKinsolAllocate(int n, struct NLS_USERDATA* userData, int attemptRetry,
                                      int patternAvailable);

/* Builds the record's KINSOL memory, matrices and linear solver (nlsKinsolAllocate calls it). */
void initKinsolMemory(KINSOL_SOLVER_DATA* kinsolData);

/* Solves the system whose solver data the record is: 0 failed, 1 solved (the solution in nlsx),
 * 2 solved with tolerances reduced to 1e-6. */
int nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData);

/* Frees the record, its SUNDIALS objects and the user data; NULL is allowed. */
void nlsKinsolFree(KINSOL_SOLVER_DATA* kinsolData);

/* KINSOL's Jacobian function over the system's analytic Jacobian (compressed-column J). */
int nlsSparseSymJac(N_Vector x, N_Vector fx, SUNMatrix J, void* userData, N_Vector tmp1,
                    N_Vector tmp2);

#ifdef __cplusplus
}
#endif

#endif
