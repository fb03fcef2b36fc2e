// Typed reads of the FMU instance core with nothing stale: get_float64 of 1, 10 and 1000 real
// values of a generated decay model, against reading the same addresses through the instance's
// RtData directly. Goal: within 1.5 times the direct reads at 1000 values; the cost per call at 1
// and 10 values is reported.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core_instance.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;

// The instance with the first `values` plain Float64 variables of its table.
struct Bench : core_instance::CoreInstance {
  std::vector<std::uint32_t> vrs;
  std::vector<std::uint32_t> addresses;

  bool create(std::size_t values) {
    if (!CoreInstance::create(4000)) return false;
    for (const auto& e : core->state().vrs.entries) {
      if (vrs.size() == values) break;
      if (!e.empty() && (e.real & 1) != 0 && (e.kind & 1) == 0 && e.alias_sign == 0) {
        vrs.push_back(e.value_reference);
        addresses.push_back(e.address);
      }
    }
    (void)core->get_float64(vrs);  // evaluates once: nothing is stale afterwards
    return vrs.size() == values;
  }
};

void BM_GetFloat64(benchmark::State& state) {
  Bench b;
  if (!b.create(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("no instance");
    return;
  }
  for (auto _ : state) {
    auto values = b.core->get_float64(b.vrs);
    benchmark::DoNotOptimize(values.value.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetFloat64)->Arg(1)->Arg(10)->Arg(1000);

void BM_RtDataDirect(benchmark::State& state) {
  Bench b;
  if (!b.create(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("no instance");
    return;
  }
  auto& memory = b.core->state_for_setup().engine->memory();
  for (auto _ : state) {
    std::vector<double> values(b.addresses.size());
    for (std::size_t i = 0; i < b.addresses.size(); ++i) {
      double v = 0.0;
      if (!memory.read(b.addresses[i], std::as_writable_bytes(std::span(&v, 1)))) v = 0.0;
      values[i] = v;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RtDataDirect)->Arg(1)->Arg(10)->Arg(1000);

}  // namespace
