/*
 * IdealSwitches: a mixed system of two coupled ideal switches (booleans b0, b1), solved by
 * "functionAlgebraics" through solve_mixed_system. The continuous part gives the real
 *   x = 1 + b0 + b1,
 * and the switching conditions set b0 = (not b0) or b1 and b1 = (not b1) or b0, so that the only
 * consistent state is both switches closed. From both open the search visits the flip patterns
 * none, {0}, {1}, {0, 1}. Each continuous solve records the switch state b0 + 2 b1 it saw in the
 * reals t0 ... t7 (at the position given by the real passes, which it counts up).
 * Reals: x, passes, t0 ... t7 (algebraic). Booleans: b0, b1. Mixed system 50 at position 0.
 */
#include "quarbel_simulation_runtime/mixed_systems.h"
#include "quarbel_testkit/kit_model.h"

static void switches_solve(void* argument) {
  SIM_DATA* data = argument;
  double* r = data->slots[0]->realValues;
  const int32_t* b = data->slots[0]->booleanValues;
  r[0] = 1.0 + b[0] + b[1];
  const int pass = (int)r[1];
  if (pass < 8) r[2 + pass] = b[0] + 2 * b[1];
  r[1] = pass + 1;
}

static void switches_update(void* argument) {
  SIM_DATA* data = argument;
  int32_t* b = data->slots[0]->booleanValues;
  const int32_t b0 = b[0], b1 = b[1];
  b[0] = !b0 || b1;
  b[1] = !b1 || b0;
  data->state->mixedSystems[0].passStatus = 0;
}

static void switches_init(int32_t count, MIXED_SYSTEM_DATA* systems) {
  (void)count;
  systems[0].size = 2;
  systems[0].equationIndex = 50;
  systems[0].solvePass = switches_solve;
  systems[0].updatePass = switches_update;
}

static int switches_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  MIXED_SYSTEM_DATA* s = &data->state->mixedSystems[0];
  s->booleanVarPtrs[0] = &data->slots[0]->booleanValues[0];
  s->booleanVarPtrs[1] = &data->slots[0]->booleanValues[1];
  solve_mixed_system(data, td, 0);
  return s->solveSucceeded == 0;
}

static const CALLBACKS callbacks = {.initMixedSystems = switches_init};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000020}"

static void switches_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "IdealSwitches";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionAlgebraics", (qbx_generic_fn)switches_algebraics},
    {NULL, NULL},
};

static qbx_generic_fn switches_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_ideal_switches = {"IdealSwitches", GUID, switches_setup,
                                              sizeof(THREAD_DATA) + 64, switches_lookup};
