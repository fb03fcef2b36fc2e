/*
 * The lattice model: a right-hand side of 21 equations over 6 states, written as generated
 * parallel code writes it. functionODE evaluates the equations in order; each equation is also
 * a task function of its own, registered with the instance's parallel model record by the set-up
 * (LX_Model_create "Lattice", LX_Model_load_ODE_system), which reads "Lattice_ode.json" from the
 * directory that -inputPath names (qbx_lattix_model_dir()).
 *
 * Reals (slot 0): x[0..5] states, der(x)[6..11], a[12..17], b[18..23], c[24..26].
 *   eq 1..6    a[i] = sin(x[i]) + 0.5 x[(i+1) % 6]
 *   eq 7..12   b[i] = a[i] a[(i+1) % 6] - cos(a[(i+2) % 6])
 *   eq 13..15  c[j] = b[2j] + b[2j+1] exp(-a[j]^2)
 *   eq 16..21  der(x[i]) = c[i % 3] - 0.1 b[i] + 1e-3 x[i]
 * A task that reads a value before the task defining it has run this evaluation reads the
 * previous evaluation's value, so any ordering fault shows in der(x) once the states change.
 */
#ifndef QUARBEL_TESTKIT_LATTIX_MODEL_H
#define QUARBEL_TESTKIT_LATTIX_MODEL_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QBX_LATTICE_STATES = 6,
  QBX_LATTICE_TASKS = 21,
  QBX_LATTICE_REALS = 27,
  QBX_LATTICE_DER = 6 /* the first derivative's position */
};

/* The directory holding "Lattice_ode.json". */
const char* qbx_lattix_model_dir(void);

/* functionODE: every equation in order on slot 0's reals. */
int qbx_lattix_model_ode(SIM_DATA* data, THREAD_DATA* td);

/* The same equations on a plain array of QBX_LATTICE_REALS values: the sequential truth. */
void qbx_lattix_model_eval(double* reals);

/* The generated set-up's part for the parallel model record; returns LX_Model_create's tag. */
const char* qbx_lattix_model_setup(SIM_DATA* data, THREAD_DATA* td);

/* The task that fails (-1: none) and how: 0 a raise by throwStreamPrint (a jump), 1 an error
 * left pending. */
extern int32_t qbx_lattix_model_failing_task;
extern int32_t qbx_lattix_model_fail_how;
/* Calls of task `task`'s function since the last reset, and the thread data of its last call. */
int32_t qbx_lattix_model_calls(int32_t task);
THREAD_DATA* qbx_lattix_model_last_td(int32_t task);
/* Clears the counts and the failure. */
void qbx_lattix_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
