/*
 * One periodic base clock of interval 0.2 with two sub-clocks (factors 1 and 2): ticks counts
 * the base-clock ticks (ticks = previous(ticks) + 1 on every tick), fast = 0.5 * ticks.
 * After k ticks ticks = k.
 * Reals: fast (clocked). Integers: ticks (clocked). Base clock 0: interval in clockReal0; its
 * sub-clocks carry shift 0/1 and their factor k/1 in the generated words, as generated code
 * fills them.
 */
#include <stdlib.h>
#include <string.h>

#include "quarbel_testkit/kit_model.h"

enum { FAST };
enum { TICKS };

/* Shift numerator and denominator, factor numerator and denominator. */
static void set_sub_clock(SUBCLOCK_DATA* sub, int64_t factor) {
  const int64_t words[4] = {0, 1, factor, 1};
  memcpy(sub->generated, words, sizeof words);
}

static int clocked_init_synchronous(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  const int64_t n = data->model->numberOfBaseClocks;
  BASECLOCK_DATA* clocks = calloc((size_t)n, sizeof *clocks);
  if (clocks == NULL) return 1;
  for (int64_t i = 0; i < n; ++i) {
    clocks[i].clockReal0 = 0.2;
    clocks[i].subClockCount = 2;
    clocks[i].subClocks = calloc(2, sizeof(SUBCLOCK_DATA));
    if (clocks[i].subClocks == NULL) return 1;
    for (int64_t j = 0; j < 2; ++j) set_sub_clock(&clocks[i].subClocks[j], j + 1);
  }
  data->state->baseClocks = clocks;
  return 0;
}

static int clocked_equations(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  SIM_SLOT* now = data->slots[0];
  now->integerValues[TICKS] = data->state->integerPreValues[TICKS] + 1;
  now->realValues[FAST] = 0.5 * now->integerValues[TICKS];
  return 0;
}

static int clocked_dae(SIM_DATA* data, THREAD_DATA* td) {
  (void)data;
  (void)td;
  return 0;
}

static const CALLBACKS callbacks = {
    .functionDAE = clocked_dae,
    .functionInitSynchronous = clocked_init_synchronous,
    .functionEquationsSynchronous = clocked_equations,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000005}"

static void clocked_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "Clocked";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionDAE", (qbx_generic_fn)clocked_dae},
    {"functionInitSynchronous", (qbx_generic_fn)clocked_init_synchronous},
    {"functionEquationsSynchronous", (qbx_generic_fn)clocked_equations},
    {NULL, NULL},
};

static qbx_generic_fn clocked_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_clocked = {"Clocked", GUID, clocked_setup, sizeof(THREAD_DATA) + 64,
                                       clocked_lookup};
