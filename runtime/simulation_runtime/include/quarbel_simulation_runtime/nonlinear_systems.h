/*
 * The nonlinear systems of an instance as generated code reaches them (C API).
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_NONLINEAR_SYSTEMS_H
#define QUARBEL_SIMULATION_RUNTIME_NONLINEAR_SYSTEMS_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Prepares every nonlinear system of the instance: its size, value arrays, static values from
 * the init file, the check of its analytic Jacobian and sparsity pattern, the sparse choice, its
 * solver storage and (with "-nlsInfo") its statistics files. Raises "residual function pointer
 * is invalid" for a system without residual and strict set. Always 0.
 */
int32_t initializeNonlinearSystems(SIM_DATA* data, THREAD_DATA* td);

/*
 * Fills minimum, maximum, nominal and nominal sign of the system's iteration variables from the
 * init file; with initPattern builds jacobianPattern, with initNonlinearPattern couplingPattern.
 * Raises "The init file has no static data of the system {}." when the file has no record.
 */
void initializeStaticNLSData(SIM_DATA* data, THREAD_DATA* td, NONLINEAR_SYSTEM_DATA* system,
                             int32_t initPattern, int32_t initNonlinearPattern);

/* Takes jacobianPattern out of the record and frees it. */
void freeStaticNLSData(SIM_DATA* data, THREAD_DATA* td, NONLINEAR_SYSTEM_DATA* system);

/*
 * Solves nonlinear system `number`: 0 solved (also with the strict tearing set), 1 not solved
 * (after the warning "nonlinear system {} fails: at t={}" on LOG_NLS). Model errors raised
 * during the solve never leave it.
 */
int32_t solve_nonlinear_system(SIM_DATA* data, THREAD_DATA* td, int32_t number);

/* 1 at the first system (in order) whose last solve failed, reporting it when print is
 * non-zero; else 0. */
int32_t check_nonlinear_solutions(SIM_DATA* data, int32_t print);

/* Writes the LOG_NLS notice; the systems' storage goes with the instance. Always 0. */
int32_t freeNonlinearSystems(void);

#ifdef __cplusplus
}
#endif

#endif
