/*
 * delay() and spatialDistribution(): der(x) = 1 with x(0) = 0 (so x = t);
 * y = delay(x, 0.5) (max delay 0.5); (out0, out1) = spatialDistribution(in0 = 1, in1 = 0, x,
 * positive velocity, initial points {0, 1}, initial values {0, 0}); event indicator 0 is the
 * delay's zero crossing, starting at 1.
 * Known answer: y(t) = 0 for t <= 0.5 and t - 0.5 after; the inflow front enters at the left
 * end and reaches the right end at t = 1, so out1(t) = 0 before and 1 after, out0(t) = 1 for
 * t > 0.
 * Reals: x (state), der(x), y, out0, out1.
 */
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_testkit/kit_model.h"

enum { X, DER_X, Y, OUT0, OUT1 };

static int ds_ode(SIM_DATA* data, THREAD_DATA* td) {
  double* r = data->slots[0]->realValues;
  r[DER_X] = 1.0;
  r[Y] = delayImpl(data, td, 0, r[X], 0.5, 0.5);
  r[OUT0] = spatialDistribution(data, td, 0, 1, &r[OUT1], r[X]);
  return 0;
}

static int ds_store_delayed(SIM_DATA* data, THREAD_DATA* td) {
  storeDelayedExpression(data, td, 0, data->slots[0]->realValues[X], 0.5);
  return 0;
}

static int ds_store_spatial(SIM_DATA* data, THREAD_DATA* td) {
  storeSpatialDistribution(data, td, 0, 1, 1.0, 0.0, data->slots[0]->realValues[X]);
  return 0;
}

static int ds_init_spatial(SIM_DATA* data, THREAD_DATA* td) {
  static double points[] = {0.0, 1.0};
  static double values[] = {0.0, 0.0};
  static int32_t size[] = {2};
  const real_array initial_points = {1, size, points, 0};
  const real_array initial_values = {1, size, values, 0};
  initSpatialDistribution(data, td, 0, initial_points, initial_values, 2);
  return 0;
}

/* The delay's indicator keeps its sign until a recorded discontinuity enters the delayed window,
 * then changes it. Its previous value is 0 before the first evaluation: the indicator starts at
 * 1, as an indicator that is zero from the start is no indicator an integrator can track. */
static int ds_zero_crossings(SIM_DATA* data, THREAD_DATA* td, double* gout) {
  const double z = delayZeroCrossing(data, td, 0, 0, 0.5);
  gout[0] = z != 0.0 ? z : 1.0;
  return 0;
}

static const CALLBACKS callbacks = {
    .functionODE = ds_ode,
    .functionDAE = ds_ode,
    .functionStoreDelayed = ds_store_delayed,
    .functionStoreSpatialDistribution = ds_store_spatial,
    .functionInitSpatialDistribution = ds_init_spatial,
    .functionZeroCrossings = (qbx_generic_fn)ds_zero_crossings,
};

#define GUID "{6b1f4e2a-0d1c-4a57-9a11-000000000006}"

static void ds_setup(SIM_DATA* data, THREAD_DATA* td) {
  (void)td;
  data->callbacks = &callbacks;
  data->model->filePrefix = "DelaySpatial";
  data->model->modelGuid = GUID;
}

static const qbx_kit_entry functions[] = {
    {"functionODE", (qbx_generic_fn)ds_ode},
    {"functionDAE", (qbx_generic_fn)ds_ode},
    {"functionStoreDelayed", (qbx_generic_fn)ds_store_delayed},
    {"functionStoreSpatialDistribution", (qbx_generic_fn)ds_store_spatial},
    {"functionInitSpatialDistribution", (qbx_generic_fn)ds_init_spatial},
    {"functionZeroCrossings", (qbx_generic_fn)ds_zero_crossings},
    {NULL, NULL},
};

static qbx_generic_fn ds_lookup(const char* name) {
  return qbx_kit_find(functions, name);
}

const qbx_kit_model qbx_kit_delay_spatial = {"DelaySpatial", GUID, ds_setup,
                                             sizeof(THREAD_DATA) + 64, ds_lookup};
