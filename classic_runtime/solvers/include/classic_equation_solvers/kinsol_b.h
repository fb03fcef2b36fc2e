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
  KINSOL_COMMON_DATA common; /* first, so that the record is also its common part; x is scaled
                                while inplaceScaling */
  int inplaceScaling;        /* KINSOL's vectors and J hold the scaled problem */
  N_Vector kinXScale;        /* ones: the scalings KINSOL gets */
  N_Vector kinFScale;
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
