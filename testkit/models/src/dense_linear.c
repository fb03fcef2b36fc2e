/*
 * A dense linear system of three unknowns, solved by the runtime's linear-system solve:
 *    2 x1 +   x2 -   x3 =   8 (1 + t)
 *   -3 x1 -   x2 + 2 x3 = -11 (1 + t)
 *   -2 x1 +   x2 + 2 x3 =  -3 (1 + t)
 * Its answer: (x1, x2, x3) = (2, 3, -1) (1 + t); the first column needs a row exchange.
 * Reals: x1, x2, x3 (algebraic). Linear system 12 at position 0 (size 3, dense); the matrix is
 * delivered element by element, the right-hand side row by row. "functionAlgebraics" solves it
 * and stores the answer; 1 when the solve failed.
 */
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_testkit/kit_model.h"

static const double A[3][3] = {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}};
static const double B[3] = {8, -11, -3};

static void dense_matrix(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  (void)data;
  (void)td;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) s->setMatrixElement(r, c, 3 * r + c, A[r][c], s);
  }
}

static void dense_rhs(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  (void)td;
  const double scale = 1.0 + data->slots[0]->time;
  for (int r = 0; r < 3; ++r) s->setRhsElement(r, B[r] * scale, s);
}

static int dense_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  double* reals = data->slots[0]->realValues;
  double x[3] = {reals[0], reals[1], reals[2]};
  if (solve_linear_system(data, td, 0, x) != 0) return 1;
  for (int i = 0; i < 3; ++i) reals[i] = x[i];
  return 0;
}

static const LINEAR_SYSTEM_DESCRIPTOR linear_table[] = {
    {.fillMatrix = dense_matrix, .fillRhs = dense_rhs},
};

static const CALLBACKS callbacks = {
    .linearTable = linear_table,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000008}"

static void dense_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "DenseLinear";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionAlgebraics", (qbx_generic_fn)dense_algebraics},
    {NULL, NULL},
};

static qbx_generic_fn dense_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_dense_linear = {"DenseLinear", GUID, dense_setup,
                                            sizeof(THREAD_DATA) + 64, dense_lookup};
