// Samples, base-clock fire flags and clock timers (see sync.hpp and model_interface.h).
//
// handleTimersFMI leaves by a non-local jump when the driver fails: the instance it found is
// released before.
#include "quarbel_simulation_runtime/sync.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::sync {

ClockTable CLOCKS;

int32_t* fire_flags(SIM_DATA* data) {
  const int64_t n = data->model->numberOfBaseClocks;
  if (n <= 0) return nullptr;
  const std::lock_guard guard(CLOCKS.lock);
  auto [entry, inserted] = CLOCKS.entries.try_emplace(data);
  if (inserted) entry->second.flags.assign(static_cast<std::size_t>(n), 0);
  return entry->second.flags.data();
}

void init_clocks(SIM_DATA* data, THREAD_DATA* td) {
  const int64_t n = data->model->numberOfBaseClocks;
  if (n <= 0) return;
  SIM_STATE* s = data->state;
  if (s->baseClocks != nullptr) {
    for (int64_t i = 0; i < n; ++i) std::free(s->baseClocks[i].subClocks);
    std::free(s->baseClocks);
    s->baseClocks = nullptr;
  }
  if (data->callbacks != nullptr && data->callbacks->functionInitSynchronous != nullptr) {
    data->callbacks->functionInitSynchronous(data, td);
  }
  fire_flags(data);
}

void set_initialised(const SIM_DATA* data) {
  const std::lock_guard guard(CLOCKS.lock);
  const auto found = CLOCKS.entries.find(data);
  if (found != CLOCKS.entries.end()) found->second.initialised = true;
}

bool take_initialised(const SIM_DATA* data) {
  const std::lock_guard guard(CLOCKS.lock);
  const auto found = CLOCKS.entries.find(data);
  if (found == CLOCKS.entries.end()) return false;
  const bool was = found->second.initialised;
  found->second.initialised = false;
  return was;
}

void forget(const SIM_DATA* data) {
  const std::lock_guard guard(CLOCKS.lock);
  CLOCKS.entries.erase(data);
}

namespace {

// The smallest of the sample times and m, NaN values ignored.
double earliest(const double* times, int64_t n, double m) {
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isnan(times[i]) && times[i] < m) m = times[i];
  }
  return m;
}

// Runs a generated sample callback at error stage 1 (restored afterwards); an error it left
// pending is raised rather than dropped.
template <class F>
void at_stage_one(THREAD_DATA* td, F&& f) {
  const int32_t stage = td->error_stage;
  td->error_stage = 1;
  f();
  td->error_stage = stage;
  if (qbx_error_pending() != nullptr) qbx_error_throw(td);
}

void next_sample_event(SIM_DATA* data, THREAD_DATA* td) {
  const MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  double next = DBL_MAX;
  if (s->sampleNextTimes != nullptr) next = earliest(s->sampleNextTimes, m->numberOfTimeEvents, next);
  const CALLBACKS* cb = data->callbacks;
  if (cb != nullptr && cb->functionNextTimeEvent != nullptr) {
    double t = NAN;
    at_stage_one(td, [&] { t = cb->functionNextTimeEvent(data, td); });
    if (!std::isnan(t) && t < next) next = t;
  }
  s->nextSampleEventTime = next;
}

// The outcome of the driver's clock firing, with nothing left to destroy when it is an error.
struct TimerOutcome {
  enum Kind { NONE, FIRED, QUIET, RETHROW, RAISE } kind = NONE;
  double next = INFINITY;
  char text[512] = {};
};

TimerOutcome fire_timers(SIM_DATA* data, double time) {
  TimerOutcome out;
  const std::shared_ptr<fmi::RuntimeInstance> instance = fmi::INSTANCES.find(data);
  if (!instance || !instance->has_clock_state()) return out;
  const quarbel::Result<bool> fired = instance->fire_clocks(time);
  data->state->relationsFrozenFlag = 0;
  if (!fired) {
    const std::string& text = fired.error().message;
    if (text == "assertion failed" || quarbel_sim_meta::driver::stores().runtime_error) {
      out.kind = TimerOutcome::RETHROW;
    } else {
      out.kind = TimerOutcome::RAISE;
      std::strncpy(out.text, text.c_str(), sizeof out.text - 1);
    }
    return out;
  }
  out.kind = *fired ? TimerOutcome::FIRED : TimerOutcome::QUIET;
  out.next = instance->next_timer_time();
  return out;
}

}  // namespace

}  // namespace quarbel_simulation_runtime::sync

namespace clocks = quarbel_simulation_runtime::sync;

extern "C" {

void initSample(SIM_DATA* data, THREAD_DATA* td, double startTime) {
  const CALLBACKS* cb = data->callbacks;
  if (cb != nullptr && cb->initSample != nullptr) {
    clocks::at_stage_one(td, [&] { cb->initSample(data, td); });
  }
  const MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  for (int64_t i = 0; i < m->numberOfTimeEvents; ++i) {
    const double start = m->sampleSpecs[i].start;
    const double interval = m->sampleSpecs[i].interval;
    s->sampleNextTimes[i] =
        start > startTime ? start : start + std::ceil((startTime - start) / interval) * interval;
  }
  clocks::next_sample_event(data, td);
}

void updateNextSampleEvent(SIM_DATA* data, THREAD_DATA* td) {
  clocks::next_sample_event(data, td);
}

void handleBaseClock(SIM_DATA* data, THREAD_DATA* td, int64_t index) {
  (void)td;
  const std::lock_guard guard(clocks::CLOCKS.lock);
  const auto found = clocks::CLOCKS.entries.find(data);
  if (found == clocks::CLOCKS.entries.end()) return;
  auto& flags = found->second.flags;
  if (index >= 0 && static_cast<uint64_t>(index) < flags.size()) flags[index] = 1;
}

int32_t handleTimersFMI(SIM_DATA* data, THREAD_DATA* td, int32_t* nextTimerDefined,
                        double* nextTimerTime, double time) {
  *nextTimerDefined = 0;
  clocks::TimerOutcome outcome;
  try {
    outcome = clocks::fire_timers(data, time);
  } catch (...) {
    outcome.kind = clocks::TimerOutcome::RAISE;
    std::strcpy(outcome.text, "out of memory while firing the clock timers");
  }
  switch (outcome.kind) {
    case clocks::TimerOutcome::NONE:
      return 0;
    case clocks::TimerOutcome::RETHROW:
      quarbel_simulation_runtime::support::rethrow(td);
    case clocks::TimerOutcome::RAISE:
      quarbel_simulation_runtime::support::throw_stream(td, outcome.text);
    default:
      break;
  }
  if (std::isfinite(outcome.next)) {
    *nextTimerDefined = 1;
    *nextTimerTime = outcome.next;
  }
  return outcome.kind == clocks::TimerOutcome::FIRED ? 1 : 0;
}

}  // extern "C"
