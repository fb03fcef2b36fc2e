// The lattice model (testkit/lattix_model) in a probe instance with a native engine over it:
// slot 0 holds the model's reals, functionODE is the model's, and the set-up registers the
// model's task functions with the instance's parallel model record.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "classic_runtime/classic_runtime.h"
#include "engine_probe.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_testkit/lattix_model.h"

namespace lattice_instance {

using Reals = std::array<double, QBX_LATTICE_REALS>;

// Calls of functionODE and of functionLocalKnownVars since the last instance was made.
inline std::atomic<int> ODE_CALLS{0};
inline std::atomic<int> LOCAL_KNOWN_CALLS{0};
inline int counted_ode(SIM_DATA* data, THREAD_DATA* td) {
  ODE_CALLS.fetch_add(1);
  return qbx_lattix_model_ode(data, td);
}
inline int counted_local_known(SIM_DATA*, THREAD_DATA*) {
  LOCAL_KNOWN_CALLS.fetch_add(1);
  return 0;
}

// Points -inputPath at the model's directory while it exists.
struct InputPath {
  InputPath() {
    qbx_flag[50] = 1;
    qbx_flagValue[50] = qbx_lattix_model_dir();
  }
  ~InputPath() {
    qbx_flag[50] = 0;
    qbx_flagValue[50] = nullptr;
  }
};

struct Lattice {
  engine_probe::ProbeInstance p;
  Reals reals{};

  // With `loaded`, the set-up registers the record; otherwise the instance has none until
  // load() runs.
  explicit Lattice(bool loaded = true) {
    qbx_lattix_model_reset();
    ODE_CALLS = 0;
    LOCAL_KNOWN_CALLS = 0;
    p.cb.functionODE = counted_ode;
    p.cb.functionLocalKnownVars = counted_local_known;
    p.slot[0].realValues = reals.data();
    set_states(0);
    if (loaded) load();
  }
  ~Lattice() { quarbel_simulation_runtime::lattix::forget_model(&p.data); }
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;

  void load() {
    InputPath path;
    qbx_lattix_model_setup(&p.data, &p.thread.td);
  }

  // States of evaluation k: every evaluation sees others.
  void set_states(int k) {
    for (int i = 0; i < QBX_LATTICE_STATES; ++i) {
      reals[static_cast<std::size_t>(i)] = 1.5 * std::sin(0.37 * k + i) + 0.01 * k;
    }
  }

  // The values the sequential equations give for the current states.
  Reals truth() const {
    Reals r = reals;
    qbx_lattix_model_eval(r.data());
    return r;
  }

  // Whether the reals are bit for bit the sequential ones.
  bool exact() const {
    const Reals t = truth();
    return std::memcmp(t.data(), reals.data(), sizeof(Reals)) == 0;
  }
};

}  // namespace lattice_instance
