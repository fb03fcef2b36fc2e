/*
 * NonlinearChain: a chain of n coupled nonlinear equations (n from the init file, 100 by
 * default), system 60 at position 0:
 *   f_i = x_i^3 + 2 x_i - (x_{i-1} + x_{i+1}) / 2 - 1 = 0,  x_{-1} = x_n = 0,
 * from x = 0. Its Jacobian "NLSJac60" has the tridiagonal pattern with colours i mod 3 + 1; the
 * system prefers the sparse solver. Reals: x[n] (algebraic). "functionAlgebraics" solves it.
 */
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_testkit/kit_model.h"

static int32_t chain_size(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  return (int32_t)data->model->realScalarCount;
}

void qbx_kit_chain_residual(int32_t n, const double* x, double* f) {
  for (int32_t i = 0; i < n; ++i) {
    const double left = i > 0 ? x[i - 1] : 0.0, right = i + 1 < n ? x[i + 1] : 0.0;
    f[i] = x[i] * x[i] * x[i] + 2.0 * x[i] - 0.5 * (left + right) - 1.0;
  }
}

static void chain_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  SIM_DATA* data = (SIM_DATA*)((void**)user)[0];
  const int32_t n = (int32_t)data->model->realScalarCount;
  double* r = data->slots[0]->realValues;
  for (int32_t i = 0; i < n; ++i) r[i] = x[i];
  qbx_kit_chain_residual(n, x, f);
}

static void chain_values(SIM_DATA* data, double* x) {
  const int32_t n = (int32_t)data->model->realScalarCount;
  for (int32_t i = 0; i < n; ++i) x[i] = data->slots[0]->realValues[i];
}

static int chain_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  return solve_nonlinear_system(data, td, 0);
}

static const NONLINEAR_SYSTEM_DESCRIPTOR chain_table[] = {
    {.residual = (qbx_generic_fn)chain_residual,
     .iterationValues = (qbx_generic_fn)chain_values,
     .size = chain_size},
};
static const CALLBACKS callbacks = {.nonlinearTable = chain_table};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000015}"

static void chain_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "NonlinearChain";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionAlgebraics", (qbx_generic_fn)chain_algebraics},
    {NULL, NULL},
};

static qbx_generic_fn chain_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_nonlinear_chain = {"NonlinearChain", GUID, chain_setup,
                                               sizeof(THREAD_DATA) + 64, chain_lookup};
