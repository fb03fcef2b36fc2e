/*
 * A torn linear system of four unknowns with an analytic, coloured Jacobian: the residual
 *   r(x) = A x - b (1 + t),  A = [3 0 1 0; 0 2 0 -1; 1 0 4 0; 0 -1 0 5],  b = (1, 2, 3, 4),
 * whose Jacobian "LSJac0" (Jacobian record 0) has columns {0, 2} and {1, 3} with disjoint rows
 * pairwise, so two colours evaluate it: columns 0 and 1 have colour 1, columns 2 and 3 colour 2.
 * Its answer by hand: (x1, x2, x3, x4) = (1/11, 14/9, 8/11, 10/9) (1 + t).
 * Reals: x1 ... x4 (algebraic). Linear system 30 at position 0 (size 4, torn with Jacobian 0).
 * The Jacobian's initialiser takes its pattern from the init file. "functionAlgebraics" solves
 * from the current values of x and stores the answer; 1 when the solve failed.
 */
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_testkit/kit_model.h"

static const double A[4][4] = {{3, 0, 1, 0}, {0, 2, 0, -1}, {1, 0, 4, 0}, {0, -1, 0, 5}};
static const double B[4] = {1, 2, 3, 4};

static void torn_residual(void* context, const double* x, double* out, const int* flag) {
  (void)flag;
  SIM_DATA* data = ((void**)context)[0];
  const double scale = 1.0 + data->slots[0]->time;
  for (int r = 0; r < 4; ++r) {
    out[r] = -B[r] * scale;
    for (int c = 0; c < 4; ++c) out[r] += A[r][c] * x[c];
  }
}

static int torn_column(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac, JACOBIAN_DATA* extra) {
  (void)data;
  (void)td;
  (void)extra;
  for (int r = 0; r < 4; ++r) {
    jac->forwardResults[r] = 0;
    for (int c = 0; c < 4; ++c) jac->forwardResults[r] += A[r][c] * jac->forwardSeeds[c];
  }
  return 0;
}

static int torn_jacobian_init(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac) {
  SPARSE_PATTERN_DATA* pattern = qbx_jacobian_sparsity(data, td, "LSJac0");
  initJacobian(jac, 4, 4, 0, NULL, torn_column, NULL, pattern, 0);
  return 0;
}

static int torn_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  double* x = data->slots[0]->realValues;
  return solve_linear_system(data, td, 0, x) != 0;
}

static const LINEAR_SYSTEM_DESCRIPTOR linear_table[] = {
    {.jacobianInit = torn_jacobian_init, .residual = torn_residual},
};

static const CALLBACKS callbacks = {
    .linearTable = linear_table,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-00000000000a}"

static void torn_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "TornLinear";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionAlgebraics", (qbx_generic_fn)torn_algebraics},
    {NULL, NULL},
};

static qbx_generic_fn torn_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_torn_linear = {"TornLinear", GUID, torn_setup,
                                           sizeof(THREAD_DATA) + 64, torn_lookup};
