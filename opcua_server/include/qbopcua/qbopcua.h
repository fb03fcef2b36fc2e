/*
 * The embedded OPC UA simulation server: a plug-in (libqbopcua) that a classic simulation
 * executable loads to publish its running model over OPC UA and let clients step, run, pace and
 * stop it and write its inputs, states and tunable parameters. All four entries are called on
 * the simulation's thread; the server loop runs on a thread of its own.
 */
#ifndef QBOPCUA_QBOPCUA_H
#define QBOPCUA_QBOPCUA_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The loader's instance record: the five words of SIM_DATA, two words the plug-in does not use,
 * and the real-time scaling factor in force (1.0 real time, 0.0 no pacing). */
typedef struct qbopcua_instance {
  SIM_DATA data;
  uint64_t unused[2];
  double realTimeScalingFactor;
} qbopcua_instance;

/* The loader's update callback: gets the instance record and the factor a client chose. */
typedef void (*qbopcua_update_fn)(qbopcua_instance* instance, double factor);

/* Starts the server on the low 16 bits of port; the f64 and the text are not used. */
void* qbx_embedded_server_init(qbopcua_instance* instance, double startTime, double unused,
                               const char* unusedText, qbopcua_update_fn update, int port);
/* Blocks while run is false until a client writes step or run true. */
void qbx_wait_for_step(void* handle);
/* Publishes the model's values at time, paces as qbx_wait_for_step does, applies the clients'
 * writes; 1 when it changed the model. Writes 1 through terminate while terminate is true. */
int qbx_embedded_server_update(void* handle, int* terminate, double time);
/* Stops the server and frees the handle. */
void qbx_embedded_server_deinit(void* handle);

#ifdef __cplusplus
}

static_assert(sizeof(qbopcua_instance) == 64);
static_assert(__builtin_offsetof(qbopcua_instance, realTimeScalingFactor) == 56);
#else
_Static_assert(sizeof(qbopcua_instance) == 64, "instance record size");
_Static_assert(__builtin_offsetof(qbopcua_instance, realTimeScalingFactor) == 56, "factor offset");
#endif

#endif
