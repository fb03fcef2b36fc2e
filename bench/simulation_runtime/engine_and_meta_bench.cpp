// The assembly of one instance (engine_and_meta: Jacobian and clock initialisation, layout,
// engine with its memory view, metadata, value references, attributes and string starts) on the
// decay kit model generated with 10^4 and 10^5 scalars, reported as time per scalar. The set-up
// of the instance is done outside the timing. Goal: the time per scalar at 10^5 within 1.2 times
// that at 10^4.

#include <benchmark/benchmark.h>

#include "generated_model.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace fmi = quarbel_simulation_runtime::fmi;

void BM_EngineAndMeta(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testkit::TempDir dir;
  auto instance = kit::KitInstance::create(qbx_kit_decay, dir.path(), generated_model::generated(n));
  if (!instance) {
    state.SkipWithError(instance.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto assembled = fmi::engine_and_meta((*instance)->data(), (*instance)->td());
    if (!assembled) {
      state.SkipWithError(assembled.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(assembled->meta.value_refs.data());
    state.PauseTiming();
    *assembled = fmi::EngineAndMeta{};
    state.ResumeTiming();
  }
  state.counters["per_scalar"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineAndMeta)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
