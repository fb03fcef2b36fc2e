// The spatialDistribution() wrappers and state (see spatial.hpp and model_interface.h).
//
// The wrappers may leave by a non-local jump on error: they hold nothing that needs destruction
// (the initial profile is built in a per-thread scratch buffer).
#include "quarbel_simulation_runtime/spatial.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace quarbel_simulation_runtime::spatial {

QUARBEL_TLS thread_local THREAD_DATA* TD = nullptr;

namespace {

constexpr std::string_view NOT_ALLOCATED =
    "a spatialDistribution() was evaluated before the operators were allocated";

using State = quarbel_solvers::spatial::SpatialState;

State* state_of(SIM_DATA* data, THREAD_DATA* td) {
  TD = td;
  auto* state = static_cast<State*>(data->state->spatialState);
  if (state == nullptr) support::throw_stream(td, NOT_ALLOCATED);
  return state;
}

// Element i of a descriptor for a profile of n points: a single element serves all points.
void fill(std::vector<double>& out, const real_array& a, uint32_t n) {
  out.assign(n, 0.0);
  if (a.elements == nullptr || a.dimSizes == nullptr || a.dimCount < 1) return;
  uint64_t count = 1;
  for (int32_t d = 0; d < a.dimCount && count != 0; ++d) {
    const uint64_t size = a.dimSizes[d] > 0 ? static_cast<uint64_t>(a.dimSizes[d]) : 0;
    count = size == 0 ? 0 : (count > UINT32_MAX ? count : count * size);
  }
  const auto* elements = static_cast<const double*>(a.elements);
  for (uint32_t i = 0; i < n; ++i) {
    if (count == 1) {
      out[i] = elements[0];
    } else if (i < count) {
      out[i] = elements[i];
    }
  }
}

// Raises when some operator was asked for a position outside its stored profile. Called
// directly by the engine (error stages 1 to 4, no frame of its own), the error stays pending and
// the wrapper returns: the engine takes it and the driver finds the pending spatialDistribution
// event, which halves the step. At every other stage the raise leaves by a jump.
void check_profile(State* state, THREAD_DATA* td) {
  if (state->needs_history(false)) qbx_error_raise(td);
}

struct Scratch {
  std::vector<double> points, values;
};
thread_local Scratch SCRATCH;

}  // namespace

void init(SIM_DATA* data, int64_t count) {
  quarbel_solvers::spatial::set_throw_hook(report);
  delete static_cast<State*>(data->state->spatialState);
  data->state->spatialState = nullptr;
  data->state->spatialState = new State(count > 0 ? static_cast<std::size_t>(count) : 0);
}

void report(const char* text, std::size_t length) {
  support::throw_stream(TD, std::string_view(text, length));
}

}  // namespace quarbel_simulation_runtime::spatial

namespace spatial = quarbel_simulation_runtime::spatial;

extern "C" {

void initSpatialDistribution(SIM_DATA* data, THREAD_DATA* td, uint32_t index,
                             real_array initialPoints, real_array initialValues,
                             uint32_t pointCount) {
  spatial::State* state = spatial::state_of(data, td);
  spatial::fill(spatial::SCRATCH.points, initialPoints, pointCount);
  spatial::fill(spatial::SCRATCH.values, initialValues, pointCount);
  state->init_profile(index, spatial::SCRATCH.points, spatial::SCRATCH.values);
}

double spatialDistribution(SIM_DATA* data, THREAD_DATA* td, uint32_t index,
                           int32_t isPositiveVelocity, double* out1, double x) {
  spatial::State* state = spatial::state_of(data, td);
  const SIM_STATE* s = data->state;
  const int mode = s->initialPhaseFlag ? 2 : (s->eventEvaluationFlag ? 1 : 0);
  const auto out =
      state->value(index, isPositiveVelocity != 0, mode, data->slots[0]->time, x);
  spatial::check_profile(state, td);
  if (out1 != nullptr) *out1 = out.out1;
  return out.out0;
}

void storeSpatialDistribution(SIM_DATA* data, THREAD_DATA* td, uint32_t index,
                              int32_t isPositiveVelocity, double in0, double in1, double x) {
  spatial::State* state = spatial::state_of(data, td);
  state->store(index, isPositiveVelocity != 0, data->state->initialPhaseFlag != 0,
               data->slots[0]->time, in0, in1, x);
  spatial::check_profile(state, td);
}

double spatialDistributionZeroCrossing(SIM_DATA* data, THREAD_DATA* td, uint32_t index,
                                       uint32_t zeroCrossingIndex, int32_t isPositiveVelocity,
                                       double x) {
  spatial::State* state = spatial::state_of(data, td);
  return state->zc(index, isPositiveVelocity != 0, x,
                   data->state->zeroCrossingPreValues[zeroCrossingIndex]);
}

}  // extern "C"
