// A kit instance driven the way the FMU layer drives one: the kit's instance set-up,
// engine_and_meta, then the start state, the initialization and the co-simulation driver in one
// call and one call per step, each call inside the instance's thread-state swap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarbel_sim_meta/cs_driver.hpp"
#include "quarbel_sim_meta/initialization.hpp"
#include "quarbel_sim_meta/start_values.hpp"
#include "quarbel_sim_meta/state_selection.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/driver_hooks.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace kit_run {

namespace d = quarbel_sim_meta::driver;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::SimMeta;

// The values watched at every step end, as model-memory addresses.
struct Trace {
  std::vector<double> times;
  std::vector<std::vector<double>> values;
  std::vector<d::StepOutcome> outcomes;
};

// Runs one FMU call: the instance's thread state swapped in around it.
using Call = std::function<void(const std::function<void()>&)>;

// Start state, initialization and driver in one call (leaving initialization mode), then one
// call per step to each grid time. Fails with the first error text.
inline quarbel::Result<Trace> drive(d::SimEngine& engine, SimMeta& meta, const std::string& method,
                             const std::vector<double>& grid,
                             const std::vector<std::uint32_t>& watch, const Call& call) {
  std::optional<d::CsDriver> driver;
  d::StateSelection selection;
  quarbel::Status status;
  call([&] {
    if (status = d::seed_start_state(engine, 0, meta); !status) return;
    auto fresh = d::run_initialization(engine, 0, meta.layout, meta.input_vars, meta.start_time,
                                       meta.state_sets);
    if (!fresh) {
      status = std::unexpected(fresh.error());
      return;
    }
    selection = std::move(*fresh);
    meta.cs_solver = method;
    auto made = d::CsDriver::create(engine, meta, 0, std::nullopt, meta.start_time);
    if (!made) {
      status = std::unexpected(made.error());
      return;
    }
    driver.emplace(std::move(*made));
  });
  if (!status) return std::unexpected(status.error());
  Trace trace;
  for (const double t : grid) {
    call([&] {
      auto outcome = driver->step_to(engine, meta, 0, t, selection);
      if (!outcome) {
        status = std::unexpected(outcome.error());
        return;
      }
      trace.outcomes.push_back(*outcome);
      double now = 0.0;
      (void)engine.read_bytes(0, std::as_writable_bytes(std::span(&now, 1)));
      trace.times.push_back(now);
      std::vector<double> row;
      for (const std::uint32_t a : watch) {
        double v = 0.0;
        if (status = engine.read_bytes(a, std::as_writable_bytes(std::span(&v, 1))); !status) return;
        row.push_back(v);
      }
      trace.values.push_back(row);
    });
    if (!status) return std::unexpected(status.error());
  }
  call([&] { driver.reset(); });
  return trace;
}

inline std::vector<double> grid(double step, double stop) {
  std::vector<double> out;
  for (int k = 1; k * step <= stop + 1e-12; ++k) out.push_back(k * step);
  return out;
}

// The flags of the instances: the kit models have no Jacobian pattern, so IDA takes its dense
// linear solver.
inline quarbel_solvers::simflags::SimFlags instance_flags() {
  quarbel_solvers::simflags::SimFlags f;
  f.idaLS = quarbel_solvers::simflags::IdaLs::dense;
  return f;
}

// One kit instance assembled as the FMU set-up assembles it, its driver state in its own
// ThreadState (swapped in only while it runs).
struct Native {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> instance;
  d::ThreadState state;
  fmi::EngineAndMeta assembled;

  // `adjust` runs on the set-up records before the assembly.
  quarbel::Status create(const qbx_kit_model& model,
                         std::optional<quarbel_testkit::init_writer::Contents> contents = {},
                         const std::function<void(kit::KitInstance&)>& adjust = {}) {
    auto made = kit::KitInstance::create(model, dir.path(), std::move(contents));
    if (!made) return std::unexpected(made.error());
    instance = std::move(*made);
    if (adjust) adjust(*instance);
    if (instance->model()->numberOfLinearSystems > 0) {
      if (auto s = instance->set_up_linear_systems(); !s) return s;
    }
    if (instance->model()->numberOfNonLinearSystems > 0) {
      if (auto s = instance->set_up_nonlinear_systems(); !s) return s;
    }
    // As the instance set-up does before the model first runs: the C assertion path reaches
    // the driver's hold of assertions.
    quarbel_simulation_runtime::support::bind_driver_hooks();
    quarbel_simulation_runtime::support::install_held_assert_message();
    state.swap();
    quarbel_solvers::simflags::set_flags(instance_flags());
    auto em = fmi::engine_and_meta(instance->data(), instance->td());
    state.swap();
    if (!em) return std::unexpected(em.error());
    assembled = std::move(*em);
    return {};
  }
  ~Native() {
    // The engine before the records it points into.
    assembled.engine.reset();
  }

  // One run inside the instance's thread state.
  quarbel::Result<Trace> run(const std::string& method, const std::vector<double>& times,
                             const std::vector<std::uint32_t>& watch) {
    return drive(*assembled.engine, assembled.meta, method, times, watch,
                 [this](const std::function<void()>& body) {
                   instance->enter();
                   state.swap();
                   body();
                   state.swap();
                 });
  }
  const Layout& layout() const { return assembled.meta.layout; }
  std::uint32_t real(std::uint32_t q) const { return layout().real_off + 8 * q; }
};

}  // namespace kit_run
