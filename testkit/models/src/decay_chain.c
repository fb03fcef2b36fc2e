/*
 * A hundred independent decays: der(x[i]) = -k * x[i] with x[i](0) = 1 and k = 0.5, so
 * x[i](t) = exp(-k * t) for every i.
 * Reals: x1 ... x100 (states), their derivatives. Real parameters: k.
 */
#include "quarbel_testkit/kit_model.h"

enum { N = QBX_KIT_DECAY_CHAIN_STATES };
enum { K };

static int chain_ode(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  double* r = data->slots[0]->realValues;
  const double k = data->state->realParamValues[K];
  for (int i = 0; i < N; ++i) r[N + i] = -k * r[i];
  return 0;
}

static const CALLBACKS callbacks = {
    .functionODE = chain_ode,
    .functionDAE = chain_ode,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000040}"

static void chain_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "DecayChain";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionODE", (qbx_generic_fn)chain_ode},
    {"functionDAE", (qbx_generic_fn)chain_ode},
    {NULL, NULL},
};

static qbx_generic_fn chain_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_decay_chain = {"DecayChain", GUID, chain_setup,
                                           sizeof(THREAD_DATA) + 64, chain_lookup};
