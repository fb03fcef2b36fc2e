// One initialized instance core of the generated decay for the benchmarks of the instance core,
// its driver thread state swapped in while it lives.
#pragma once

#include <memory>
#include <optional>

#include "generated_model.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace core_instance {

struct CoreInstance {
  testkit::TempDir dir;
  std::unique_ptr<quarbel_testkit::models::KitInstance> instance;
  quarbel_sim_meta::driver::ThreadState thread;
  std::optional<quarbel_simulation_runtime::fmi::Core> core;

  // The generated decay of n variables (generated_model::generated), initialized.
  bool create(int n) {
    namespace fmi = quarbel_simulation_runtime::fmi;
    auto made = quarbel_testkit::models::KitInstance::create(qbx_kit_decay, dir.path(),
                                                             generated_model::generated(n));
    if (!made) return false;
    instance = std::move(*made);
    thread.swap();
    auto em = fmi::engine_and_meta(instance->data(), instance->td());
    if (!em) return false;
    auto c = fmi::create_core(std::move(*em), {});
    if (!c) return false;
    core.emplace(std::move(*c));
    core->enter_initialization_mode(true, 1e-6, 0.0, false, 0.0);
    core->exit_initialization_mode();
    return true;
  }
  ~CoreInstance() {
    core.reset();
    thread.swap();
  }
};

}  // namespace core_instance
