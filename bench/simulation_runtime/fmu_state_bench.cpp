// Saving the state of an FMU instance core: get_fmu_state of an initialized generated decay with
// 100 states (with the 4 bytes in front that the FMI 3 entry fills), against copying the data
// region of model memory into a new buffer alone. Goal: within 2 times the copy.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core_instance.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_simulation_runtime/fmu_state.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;

// The instance with 100 states.
struct Bench : core_instance::CoreInstance {
  bool create() { return CoreInstance::create(800) && core->state().layout.state_count == 100; }
};

void BM_GetFmuState(benchmark::State& state) {
  Bench b;
  if (!b.create()) {
    state.SkipWithError("no instance");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto blob = fmi::get_fmu_state(*b.core, 4);
    bytes = blob.value.size();
    benchmark::DoNotOptimize(blob.value.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetFmuState);

void BM_CopyDataRegion(benchmark::State& state) {
  Bench b;
  if (!b.create()) {
    state.SkipWithError("no instance");
    return;
  }
  auto& s = b.core->state_for_setup();
  const std::uint64_t size = fmi::data_region_size(s.layout);
  for (auto _ : state) {
    std::vector<std::uint8_t> region(size);
    if (!quarbel_sim_meta::driver::mem_read(*s.engine, s.base, std::as_writable_bytes(std::span(region)))) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(region.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CopyDataRegion);

}  // namespace
