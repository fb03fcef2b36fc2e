/*
 * The test model kit: small models written the way the model compiler writes generated code.
 *
 * Each model has a set-up function (the generated qbx_fmu_setupDataStruc: it points SIM_DATA at
 * the model's callback table and fills the model's identity texts), its model functions, found by
 * name through lookup (as the engine binding finds generated functions), the byte size of its
 * thread data, and an init file (models.hpp writes it). The values live in the instance records
 * exactly where the runtime's set-up puts them; each model's header comment gives its equations,
 * its variables in value-array order and its known answer.
 */
#ifndef QUARBEL_TESTKIT_KIT_MODEL_H
#define QUARBEL_TESTKIT_KIT_MODEL_H

#include <stddef.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qbx_kit_model {
  const char* name;   /* also the model file prefix: "<name>_init.bin" */
  const char* guid;   /* the GUID compiled into the model */
  void (*setup)(SIM_DATA* data, THREAD_DATA* td);
  size_t threadDataSize;
  /* A model function by its name ("functionODE", "functionDAE", ...), NULL when the model has
   * none of that name. */
  qbx_generic_fn (*lookup)(const char* name);
} qbx_kit_model;

/* Looks name up in a NULL-terminated table of (name, function) pairs. */
typedef struct qbx_kit_entry {
  const char* name;
  qbx_generic_fn fn;
} qbx_kit_entry;
qbx_generic_fn qbx_kit_find(const qbx_kit_entry* table, const char* name);

extern const qbx_kit_model qbx_kit_decay;
/* The number of states of qbx_kit_decay_chain. */
#define QBX_KIT_DECAY_CHAIN_STATES 100
extern const qbx_kit_model qbx_kit_decay_chain;
extern const qbx_kit_model qbx_kit_oscillator;
extern const qbx_kit_model qbx_kit_bouncing_ball;
extern const qbx_kit_model qbx_kit_sample_counter;
extern const qbx_kit_model qbx_kit_clocked;
extern const qbx_kit_model qbx_kit_two_clocks;
extern const qbx_kit_model qbx_kit_delay_spatial;
extern const qbx_kit_model qbx_kit_sized_array;
extern const qbx_kit_model qbx_kit_dense_linear;
extern const qbx_kit_model qbx_kit_tridiagonal;
extern const qbx_kit_model qbx_kit_torn_linear;
extern const qbx_kit_model qbx_kit_nonlinear_pair;
extern const qbx_kit_model qbx_kit_square_root;
extern const qbx_kit_model qbx_kit_asserting_residual;
extern const qbx_kit_model qbx_kit_strict_tearing;
extern const qbx_kit_model qbx_kit_homotopy_cubic;
extern const qbx_kit_model qbx_kit_nonlinear_chain;
extern const qbx_kit_model qbx_kit_ideal_switches;
/* Compiled in DAE mode: not among all() of models.hpp. */
extern const qbx_kit_model qbx_kit_dae_decay;

#ifdef __cplusplus
}
#endif

#endif
