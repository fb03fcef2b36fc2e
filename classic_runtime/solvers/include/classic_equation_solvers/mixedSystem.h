/*
 * The mixed (discrete and continuous) algebraic systems of the classic build: set-up, solve and
 * check of their solvers. The search itself is the classic runtime's (solveMixedSearch).
 * Only the search method (SIM_STATE mixed method 1) is known; any other raises
 * "unrecognized mixed solver".
 */
#ifndef CLASSIC_EQUATION_SOLVERS_MIXED_SYSTEM_H
#define CLASSIC_EQUATION_SOLVERS_MIXED_SYSTEM_H

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Allocates each system's variable-pointer arrays and search state; logs on LOG_MIXED. 0. */
int initializeMixedSystems(SIM_DATA* data, THREAD_DATA* threadData);
/* Frees what initializeMixedSystems allocated. 0. */
int freeMixedSystems(SIM_DATA* data, THREAD_DATA* threadData);
/* Runs the search of system sysNumber (logging off meanwhile when the first system's log switch
 * is 0) and stores its outcome in the system's solved flag. 0. */
int solve_mixed_system(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber);
/* 1 when some mixed system is unsolved, else 0; with print set, each unsolved system is warned
 * about on LOG_MIXED ("mixed system fails: %d at t=%g") when that stream is active or all
 * warnings are shown. */
int check_mixed_solutions(SIM_DATA* data, int print);

#ifdef __cplusplus
}
#endif

#endif
