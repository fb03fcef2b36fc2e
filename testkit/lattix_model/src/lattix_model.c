/* The lattice model (lattix_model.h), written as generated parallel code is. */
#include "quarbel_testkit/lattix_model.h"

#include <math.h>
#include <stdatomic.h>
#include <stddef.h>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/lattix.h"

enum { X = 0, DX = 6, A = 12, B = 18, C = 24 };

int32_t qbx_lattix_model_failing_task = -1;
int32_t qbx_lattix_model_fail_how = 0;
static _Atomic int32_t calls[QBX_LATTICE_TASKS];
static _Atomic(THREAD_DATA*) last_td[QBX_LATTICE_TASKS];

const char* qbx_lattix_model_dir(void) {
  return QBX_LATTIX_MODEL_DIR;
}

/* Equation k (0-based: eq k + 1) on the reals. */
static void equation(double* r, int k) {
  if (k < 6) {
    const int i = k;
    r[A + i] = sin(r[X + i]) + 0.5 * r[X + (i + 1) % 6];
  } else if (k < 12) {
    const int i = k - 6;
    r[B + i] = r[A + i] * r[A + (i + 1) % 6] - cos(r[A + (i + 2) % 6]);
  } else if (k < 15) {
    const int j = k - 12;
    r[C + j] = r[B + 2 * j] + r[B + 2 * j + 1] * exp(-r[A + j] * r[A + j]);
  } else {
    const int i = k - 15;
    r[DX + i] = r[C + i % 3] - 0.1 * r[B + i] + 1e-3 * r[X + i];
  }
}

void qbx_lattix_model_eval(double* reals) {
  for (int k = 0; k < QBX_LATTICE_TASKS; ++k) equation(reals, k);
}

int qbx_lattix_model_ode(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  qbx_lattix_model_eval(data->slots[0]->realValues);
  return 0;
}

static void task(void* data, THREAD_DATA* td, int k) {
  atomic_fetch_add(&calls[k], 1);
  atomic_store(&last_td[k], td);
  equation(((SIM_DATA*)data)->slots[0]->realValues, k);
  if (k == qbx_lattix_model_failing_task) {
    if (qbx_lattix_model_fail_how == 0) throwStreamPrint(td, "equation %d failed", k + 1);
    qbx_error_set(td, "equation failed");
  }
}

#define TASK(k) \
  static void eq##k(void* data, THREAD_DATA* td) { task(data, td, k); }
TASK(0) TASK(1) TASK(2) TASK(3) TASK(4) TASK(5) TASK(6) TASK(7) TASK(8) TASK(9) TASK(10)
TASK(11) TASK(12) TASK(13) TASK(14) TASK(15) TASK(16) TASK(17) TASK(18) TASK(19) TASK(20)
#undef TASK

static const LX_task_fn tasks[QBX_LATTICE_TASKS] = {
    eq0,  eq1,  eq2,  eq3,  eq4,  eq5,  eq6,  eq7,  eq8,  eq9,  eq10,
    eq11, eq12, eq13, eq14, eq15, eq16, eq17, eq18, eq19, eq20};

const char* qbx_lattix_model_setup(SIM_DATA* data, THREAD_DATA* td) {
  const char* model = LX_Model_create("Lattice", data, td);
  LX_Model_load_ODE_system(model, tasks);
  return model;
}

int32_t qbx_lattix_model_calls(int32_t task) {
  return atomic_load(&calls[task]);
}

THREAD_DATA* qbx_lattix_model_last_td(int32_t task) {
  return atomic_load(&last_td[task]);
}

void qbx_lattix_model_reset(void) {
  for (int k = 0; k < QBX_LATTICE_TASKS; ++k) {
    atomic_store(&calls[k], 0);
    atomic_store(&last_td[k], NULL);
  }
  qbx_lattix_model_failing_task = -1;
  qbx_lattix_model_fail_how = 0;
}
