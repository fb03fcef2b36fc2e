/*
 * The mixed (continuous and boolean) systems and the dynamic state sets of an instance as
 * generated code reaches them (C API).
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_MIXED_SYSTEMS_H
#define QUARBEL_SIMULATION_RUNTIME_MIXED_SYSTEMS_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares every mixed system (pointer arrays and search state). Raises "unrecognized mixed
 * solver" unless mixedSolverSelector is 1. Always 0. */
int32_t initializeMixedSystems(SIM_DATA* data, THREAD_DATA* td);

/* Searches a consistent assignment of the system's booleans by flipping them in a fixed order;
 * the outcome lands in solveSucceeded (an exhausted search also sets iterateAgainFlag). Raises
 * "unrecognized mixed solver" unless mixedSolverSelector is 1. Always 0. */
int32_t solve_mixed_system(SIM_DATA* data, THREAD_DATA* td, int32_t number);

/* 1 when some mixed system's last solve failed (with print, each one is reported), else 0. */
int32_t check_mixed_solutions(SIM_DATA* data, int32_t print);

/* Writes the LOG_MIXED notice; the storage goes with the instance. Always 0. */
int32_t freeMixedSystems(void);

/* Initialises the state sets' Jacobians and sets each selection matrix to the first stateCount
 * candidates. Raises "can not initialze Jacobians for dynamic state selection" at the first set
 * whose Jacobian is missing or cannot be initialised. */
void initializeStateSetJacobians(SIM_DATA* data, THREAD_DATA* td);

/* Forwards generated code's request for dynamic state selection to the instance's driver: 1 when
 * the states were changed, else 0 (also for data of no instance and after an error, which is
 * logged on LOG_ASSERT). */
int32_t stateSelection(SIM_DATA* data, THREAD_DATA* td, int32_t reportError, int32_t switchStates);

#ifdef __cplusplus
}
#endif

#endif
