/*
 * The linear systems of an instance as generated code reaches them (C API).
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_LINEAR_SYSTEMS_H
#define QUARBEL_SIMULATION_RUNTIME_LINEAR_SYSTEMS_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the linear systems log nothing and no statistics are recorded, else 0; set by
 * initializeLinearSystems. */
extern int32_t qbx_ls_inline;

/*
 * Prepares every linear system of the instance: the setters, the right-hand side and the
 * nominal, minimum and maximum values from the init file, and the solver storage of the solver
 * chosen for it (KLU when "-lss" is given, dense when only "-ls" is, else as the init file
 * prefers). A torn system's analytic Jacobian is initialised and must be square with the
 * system's size. Raises when a Jacobian cannot be initialised or does not fit, or when the init
 * file has no record of a system. Always 0.
 */
int32_t initializeLinearSystems(SIM_DATA* data, THREAD_DATA* td);

/*
 * Solves linear system `number` into x (x holds a torn system's start values): KLU for sparse
 * systems, else by linearMethod (1 LU, 4 total pivoting, otherwise LU with the strict tearing
 * set or total pivoting as fallback). 0 solved, 1 failed (after a warning on LOG_STDOUT).
 * A system whose logEnabled is 0 is solved with its logging muted. A model error raised during
 * the solve leaves it by its jump after the solver lock, depth, mute and statistics timing are
 * released.
 */
int32_t solve_linear_system(SIM_DATA* data, THREAD_DATA* td, int32_t number, double* x);

/* 1 at the first system (in order) whose last solve failed, reporting it when print is
 * non-zero; else 0. */
int32_t check_linear_solutions(SIM_DATA* data, int32_t print);
/* Writes the LOG_LS_V notice; the systems' storage goes with the instance. Always 0. */
int32_t freeLinearSystems(void);

#ifdef __cplusplus
}
#endif

#endif
