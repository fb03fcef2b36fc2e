/*
 * Nonlinear-system kit models, each with one system at position 0 solved by
 * "functionAlgebraics" through solve_nonlinear_system (its result: 0 solved, 1 not). The
 * residual functions write the iterate into the model's reals and evaluate there; the
 * iteration-value functions read the reals back.
 *
 * NonlinearPair: reals x, y; system 40 {x + y - 3 = 0, x y - 2 = 0} from (0.8, 2.4), whose
 *   nearest root is (1, 2). Its Jacobian record "NLSJac40" has the dense 2x2 pattern.
 * SquareRoot: real x, parameter p (2); system 41 {x^2 - p = 0} from x = 1: x = sqrt(p).
 * AssertingResidual: real x; system 42 whose residual raises "the residual asserts".
 * StrictTearing: reals x, strict; system 43. The casual set {x^2 + 1 = 0} has no real root; its
 *   strict set (switched by the strict-set function, which sets strict to 1) is {x - 4 = 0}.
 * HomotopyCubic: reals x, lambda seen; system 44 of two iteration variables, homotopy-capable,
 *   homotopyMode 2: the last variable is the homotopy parameter. Residual
 *   {lambda (x^3 + x - 10) + (1 - lambda)(x - 1) = 0, 0} from x = 1 (the root at lambda 0); the
 *   lambda the residual last saw goes to the second real. At lambda = 1: x = 2.
 */
#include <math.h>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_testkit/kit_model.h"

typedef void (*residual_fn)(void* user, const double* x, double* f, const int* flag);

static SIM_DATA* user_data(void* user) {
  return (SIM_DATA*)((void**)user)[0];
}

static double* reals_of(SIM_DATA* data) {
  return data->slots[0]->realValues;
}

static int algebraics(SIM_DATA* data, THREAD_DATA* td) {
  return solve_nonlinear_system(data, td, 0);
}

static qbx_generic_fn lookup_algebraics(const char* name) {
  static const qbx_kit_entry functions[] = {
      {"functionAlgebraics", (qbx_generic_fn)algebraics},
      {NULL, NULL},
  };
  return qbx_kit_find(functions, name);
}

/* ---- NonlinearPair */

static void pair_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  double* r = reals_of(user_data(user));
  r[0] = x[0];
  r[1] = x[1];
  f[0] = x[0] + x[1] - 3.0;
  f[1] = x[0] * x[1] - 2.0;
}

static void read_two(SIM_DATA* data, double* x) {
  x[0] = reals_of(data)[0];
  x[1] = reals_of(data)[1];
}

static const NONLINEAR_SYSTEM_DESCRIPTOR pair_table[] = {
    {.residual = (qbx_generic_fn)pair_residual, .iterationValues = (qbx_generic_fn)read_two},
};
static const CALLBACKS pair_callbacks = {.nonlinearTable = pair_table};

#define PAIR_GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000010}"
static void pair_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &pair_callbacks;
  data->model->filePrefix = "NonlinearPair";
  data->model->modelGuid = PAIR_GUID;
}
const qbx_kit_model qbx_kit_nonlinear_pair = {"NonlinearPair", PAIR_GUID, pair_setup,
                                              sizeof(THREAD_DATA) + 64, lookup_algebraics};

/* ---- SquareRoot */

static void root_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  SIM_DATA* data = user_data(user);
  reals_of(data)[0] = x[0];
  f[0] = x[0] * x[0] - data->state->realParamValues[0];
}

static void read_one(SIM_DATA* data, double* x) {
  x[0] = reals_of(data)[0];
}

static const NONLINEAR_SYSTEM_DESCRIPTOR root_table[] = {
    {.residual = (qbx_generic_fn)root_residual, .iterationValues = (qbx_generic_fn)read_one},
};
static const CALLBACKS root_callbacks = {.nonlinearTable = root_table};

#define ROOT_GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000011}"
static void root_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &root_callbacks;
  data->model->filePrefix = "SquareRoot";
  data->model->modelGuid = ROOT_GUID;
}
const qbx_kit_model qbx_kit_square_root = {"SquareRoot", ROOT_GUID, root_setup,
                                           sizeof(THREAD_DATA) + 64, lookup_algebraics};

/* ---- AssertingResidual */

static void asserting_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  (void)f;
  reals_of(user_data(user))[0] = x[0];
  throwStreamPrint((THREAD_DATA*)((void**)user)[1], "the residual asserts");
}

static const NONLINEAR_SYSTEM_DESCRIPTOR asserting_table[] = {
    {.residual = (qbx_generic_fn)asserting_residual, .iterationValues = (qbx_generic_fn)read_one},
};
static const CALLBACKS asserting_callbacks = {.nonlinearTable = asserting_table};

#define ASSERTING_GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000012}"
static void asserting_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &asserting_callbacks;
  data->model->filePrefix = "AssertingResidual";
  data->model->modelGuid = ASSERTING_GUID;
}
const qbx_kit_model qbx_kit_asserting_residual = {"AssertingResidual", ASSERTING_GUID,
                                                  asserting_setup, sizeof(THREAD_DATA) + 64,
                                                  lookup_algebraics};

/* ---- StrictTearing */

static void strict_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  double* r = reals_of(user_data(user));
  r[0] = x[0];
  f[0] = r[1] != 0.0 ? x[0] - 4.0 : x[0] * x[0] + 1.0;
}

static int strict_switch(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  reals_of(data)[1] = 1.0;
  return 1;
}

static const NONLINEAR_SYSTEM_DESCRIPTOR strict_table[] = {
    {.residual = (qbx_generic_fn)strict_residual,
     .strictSet = (qbx_generic_fn)strict_switch,
     .iterationValues = (qbx_generic_fn)read_one},
};
static const CALLBACKS strict_callbacks = {.nonlinearTable = strict_table};

#define STRICT_GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000013}"
static void strict_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &strict_callbacks;
  data->model->filePrefix = "StrictTearing";
  data->model->modelGuid = STRICT_GUID;
}
const qbx_kit_model qbx_kit_strict_tearing = {"StrictTearing", STRICT_GUID, strict_setup,
                                              sizeof(THREAD_DATA) + 64, lookup_algebraics};

/* ---- HomotopyCubic */

static void cubic_residual(void* user, const double* x, double* f, const int* flag) {
  (void)flag;
  double* r = reals_of(user_data(user));
  r[0] = x[0];
  r[1] = x[1];
  f[0] = x[1] * (x[0] * x[0] * x[0] + x[0] - 10.0) + (1.0 - x[1]) * (x[0] - 1.0);
  f[1] = 0.0;
}

static void read_cubic(SIM_DATA* data, double* x) {
  x[0] = reals_of(data)[0];
  x[1] = data->state->lambda;
}

static const NONLINEAR_SYSTEM_DESCRIPTOR cubic_table[] = {
    {.residual = (qbx_generic_fn)cubic_residual, .iterationValues = (qbx_generic_fn)read_cubic},
};
static const CALLBACKS cubic_callbacks = {.nonlinearTable = cubic_table, .homotopyMode = 2};

#define CUBIC_GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000014}"
static void cubic_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &cubic_callbacks;
  data->model->filePrefix = "HomotopyCubic";
  data->model->modelGuid = CUBIC_GUID;
}
const qbx_kit_model qbx_kit_homotopy_cubic = {"HomotopyCubic", CUBIC_GUID, cubic_setup,
                                              sizeof(THREAD_DATA) + 64, lookup_algebraics};
