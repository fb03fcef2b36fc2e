/*
 * Two base clocks. Clock 0 is periodic: interval 0.1 s, declared as intervalCounter 1 over
 * resolution 10, with one sub-clock of factor 1 and shift 0 (it runs with every tick). Clock 1 is
 * an event clock (no interval of its own, intervalCounter -1) with one sub-clock of factor 1.
 *
 * The partition of clock 0: ticks = previous(ticks) + 1, sampled = ticks / 10 (the time of the
 * tick when the clock started at 0). The partition of clock 1: events = previous(events) + 1,
 * eventTime = time. Every call of the clock update adds 1 to updates and stores its clock index
 * in updatedClock.
 * After k ticks of clock 0 and m activations of clock 1: ticks = k, sampled = k / 10, events = m.
 *
 * Reals: sampled, eventTime. Integers: ticks, events, updates, updatedClock (all clocked).
 * Sub-clock records: 0 of clock 0, 1 of clock 1.
 */
#include <stdlib.h>

#include "quarbel_testkit/kit_model.h"

enum { SAMPLED, EVENT_TIME };
enum { TICKS, EVENTS, UPDATES, UPDATED_CLOCK };

/* A sub-clock of shift 0/1 and factor 1/1, the four words the metadata reads. */
static void unit_subclock(SUBCLOCK_DATA* sub) {
  sub->generated[0] = 0;
  sub->generated[1] = 1;
  sub->generated[2] = 1;
  sub->generated[3] = 1;
}

static int two_clocks_init_synchronous(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  if (data->model->numberOfBaseClocks != 2) return 1;
  BASECLOCK_DATA* clocks = calloc(2, sizeof *clocks);
  if (clocks == NULL) return 1;
  for (int i = 0; i < 2; ++i) {
    clocks[i].subClockCount = 1;
    clocks[i].subClocks = calloc(1, sizeof(SUBCLOCK_DATA));
    if (clocks[i].subClocks == NULL) {
      free(clocks[0].subClocks);
      free(clocks);
      return 1;
    }
    unit_subclock(&clocks[i].subClocks[0]);
  }
  clocks[0].clockReal0 = 0.1;
  clocks[0].clockInt0 = 1;
  clocks[0].clockInt1 = 10;
  clocks[1].clockReal0 = 0.0;
  clocks[1].clockInt0 = -1;
  clocks[1].clockInt1 = 0;
  clocks[1].eventClock = 1;
  data->state->baseClocks = clocks;
  return 0;
}

static int two_clocks_equations(SIM_DATA* data, THREAD_DATA* td, int64_t base, int64_t sub) {
  (void)td;
  (void)sub;
  SIM_SLOT* now = data->slots[0];
  const int32_t* pre = data->state->integerPreValues;
  if (base == 0) {
    now->integerValues[TICKS] = pre[TICKS] + 1;
    now->realValues[SAMPLED] = now->integerValues[TICKS] / 10.0;
  } else {
    now->integerValues[EVENTS] = pre[EVENTS] + 1;
    now->realValues[EVENT_TIME] = now->time;
  }
  return 0;
}

static int two_clocks_update(SIM_DATA* data, THREAD_DATA* td, int64_t clock) {
  (void)td;
  data->slots[0]->integerValues[UPDATES] += 1;
  data->slots[0]->integerValues[UPDATED_CLOCK] = (int32_t)clock;
  return 0;
}

static int two_clocks_dae(SIM_DATA* data, THREAD_DATA* td) {
  (void)data;
  (void)td;
  return 0;
}

static const CALLBACKS callbacks = {
    .functionDAE = two_clocks_dae,
    .functionInitSynchronous = two_clocks_init_synchronous,
    .functionUpdateSynchronous = (qbx_model_fn)(qbx_generic_fn)two_clocks_update,
    .functionEquationsSynchronous = (qbx_model_fn)(qbx_generic_fn)two_clocks_equations,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000030}"

static void two_clocks_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "TwoClocks";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionDAE", (qbx_generic_fn)two_clocks_dae},
    {"functionInitSynchronous", (qbx_generic_fn)two_clocks_init_synchronous},
    {"functionUpdateSynchronous", (qbx_generic_fn)two_clocks_update},
    {"functionEquationsSynchronous", (qbx_generic_fn)two_clocks_equations},
    {NULL, NULL},
};

static qbx_generic_fn two_clocks_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_two_clocks = {"TwoClocks", GUID, two_clocks_setup,
                                          sizeof(THREAD_DATA) + 64, two_clocks_lookup};
