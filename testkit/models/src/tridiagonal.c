/*
 * A sparse tridiagonal linear system of n unknowns (n = 1000 in its init file), delivered row by
 * row as generated code delivers a sparse system:
 *   -x[i-1] + 4 x[i] - 2 x[i+1] = 1 + t + (i mod 7),  i = 0 ... n-1 (terms outside dropped).
 * Not symmetric, so a solve that mixes up rows and columns gives another answer.
 * Reals: x[1..n] (one algebraic record of n scalars, sized by the integer parameter n). Linear
 * system 20 at position 0 (size n, 3n - 2 non-zeros, preferring the sparse solver).
 * "functionAlgebraics" solves it and stores the answer; 1 when the solve failed.
 */
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_testkit/kit_model.h"

enum { X };

static void tridiagonal_matrix(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  (void)data;
  (void)td;
  const int32_t n = s->size;
  int32_t position = 0;
  for (int32_t r = 0; r < n; ++r) {
    if (r > 0) s->setMatrixElement(r, r - 1, position++, -1.0, s);
    s->setMatrixElement(r, r, position++, 4.0, s);
    if (r + 1 < n) s->setMatrixElement(r, r + 1, position++, -2.0, s);
  }
}

static void tridiagonal_rhs(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  (void)td;
  const double t = data->slots[0]->time;
  for (int32_t r = 0; r < s->size; ++r) s->setRhsElement(r, 1.0 + t + r % 7, s);
}

static int tridiagonal_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  /* The unknowns are solved in place: they carry the start values and receive the answer. */
  double* x = data->slots[0]->realValues + data->state->realScalarOffsets[X];
  return solve_linear_system(data, td, 0, x) != 0;
}

static const LINEAR_SYSTEM_DESCRIPTOR linear_table[] = {
    {.fillMatrix = tridiagonal_matrix, .fillRhs = tridiagonal_rhs},
};

static const CALLBACKS callbacks = {
    .linearTable = linear_table,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000009}"

static void tridiagonal_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "Tridiagonal";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionAlgebraics", (qbx_generic_fn)tridiagonal_algebraics},
    {NULL, NULL},
};

static qbx_generic_fn tridiagonal_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_tridiagonal = {"Tridiagonal", GUID, tridiagonal_setup,
                                           sizeof(THREAD_DATA) + 64, tridiagonal_lookup};
