/*
 * Exponential decay compiled in DAE mode: der(x) = -z, z = k * x with x(0) = 1 and k = 0.5;
 * x(t) = exp(-k * t), z(t) = k * exp(-k * t).
 * Reals: x (state), der(x), z (the algebraic variable of DAE mode). Real parameters: k.
 * The DAE-mode record: two residuals, no second group, one algebraic variable (real position 2),
 * residual function
 *   F0 = der(x) + z,  F1 = z - k * x,
 * evaluated for every evaluation kind (the model has no zero crossings or discrete part). No
 * sparsity pattern: the integrator takes its dense linear solver. The set-up sets the
 * generated flag compiledInDAEMode, which stays set for the process: a test restores it.
 * The residual array is the model's own storage, one instance at a time.
 */
#include "quarbel_testkit/kit_model.h"

enum { X, DER_X, Z };
enum { K };

static double residuals[2];
static const int32_t algebraic[1] = {Z};

static int dae_residuals(SIM_DATA* data, THREAD_DATA* td, int32_t kind) {
  (void)td;
  (void)kind;
  const double* r = data->slots[0]->realValues;
  double* f = data->state->daeData->residuals;
  f[0] = r[DER_X] + r[Z];
  f[1] = r[Z] - data->state->realParamValues[K] * r[X];
  return 0;
}

/* The initial equations: the consistent z and der(x) at the start state. */
static int dae_initial(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  double* r = data->slots[0]->realValues;
  r[Z] = data->state->realParamValues[K] * r[X];
  r[DER_X] = -r[Z];
  return 0;
}

static void dae_init_data(SIM_DATA* data, DAE_MODE_DATA* dae) {
  (void)data;
  dae->reserved0[0] = 2; /* residuals */
  dae->reserved0[1] = 1; /* algebraic variables */
  dae->reserved0[2] = 0; /* second group */
  residuals[0] = residuals[1] = 0.0;
  dae->residuals = residuals;
  dae->auxiliaryValues = NULL;
  dae->algebraicIndices = algebraic;
  dae->evaluateDAEResiduals = dae_residuals;
}

static const CALLBACKS callbacks = {
    .initDaeData = dae_init_data,
    .functionInitialEquations = dae_initial,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000040}"

static void dae_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  compiledInDAEMode = 1;
  data->callbacks = &callbacks;
  data->model->filePrefix = "DaeDecay";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionInitialEquations", (qbx_generic_fn)dae_initial},
    {"evaluateDAEResiduals", (qbx_generic_fn)dae_residuals},
    {NULL, NULL},
};

static qbx_generic_fn dae_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_dae_decay = {"DaeDecay", GUID, dae_setup, sizeof(THREAD_DATA) + 64,
                                         dae_lookup};
