/*
 * The experimental KINSOL solver of one nonlinear system: the structure, callbacks, retry loop
 * and messages of the KINSOL solver (kinsolSolver.h), but KINSOL works on a problem that the
 * solver scales itself (variables times xScale, residuals times fScale, the Jacobian scaled in
 * place) with unit scaling vectors; non-finite entries of the coloured difference Jacobian
 * become 0; no constraints are set; and two debugging flags end the run at a chosen system.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_B_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_B_H

#include <nvector/nvector_serial.h>
#include <stdint.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#include "classic_equation_solvers/kinsolSolver.h"
#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct B_KINSOL_SOLVER_DATA {
  int linearSolverMethod; /* NLS_LS_* */
  int strategy;           /* KINSOL global strategy: KIN_LINESEARCH (1) or KIN_NONE (0) */
  int attemptRetry;       /* 0: one attempt only */
  int retries;            /* attempts counted in the current solve */
  int solved;             /* last result: 0 failed, 1 solved, 2 solved with reduced tolerances */
  int inplaceScaling;     /* KINSOL's vectors and J hold the scaled problem */
  double fnormtol;
  double scsteptol;
  double maxStepFactor;
  double mxnewtstep;
  int reducedTolerance; /* the KINSOL tolerances are 1e-6 for now */
  N_Vector x;           /* start vector, then iterate (scaled while inplaceScaling) */
  N_Vector kinXScale;   /* ones: the scalings KINSOL gets */
  N_Vector kinFScale;
  N_Vector xScale;
  N_Vector fScale;
  N_Vector fTmp;    /* residual scratch */
  N_Vector stepTmp; /* scratch, also the weights of the maximum step */
  int64_t residualCalls;
  SUNContext sunCtx;
  void* kinsolMemory;
  struct NLS_USERDATA* userData;
  SUNLinearSolver linSol;
  N_Vector y;
  SUNMatrix J;
  N_Vector xSave;
  N_Vector delta;
  SUNMatrix scaledJ;
  int size;
  int nnz;
  void* errHandler;
} B_KINSOL_SOLVER_DATA;

/* As nlsKinsolAllocate, nlsKinsolSolve and nlsKinsolFree of the KINSOL solver. The solve also
 * raises the -saveInitialGuess_system and -stopAtSystem texts for the chosen system. */
B_KINSOL_SOLVER_DATA* B_nlsKinsolAllocate(int n, struct NLS_USERDATA* userData, int attemptRetry,
                                          int patternAvailable);
int B_nlsKinsolSolve(SIM_DATA* data, THREAD_DATA* threadData, NONLINEAR_SYSTEM_DATA* nlsData);
void B_nlsKinsolFree(B_KINSOL_SOLVER_DATA* kinsolData);

#ifdef __cplusplus
}
#endif

#endif
