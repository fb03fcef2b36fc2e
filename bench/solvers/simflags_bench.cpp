// The cost of reading the thread's flags: the integrators read single fields in their inner
// loops through `with`; the FMU entry points swap an instance's record in and out on every call.

#include <benchmark/benchmark.h>

#include "quarbel_solvers/simflags.hpp"

namespace sf = quarbel_solvers::simflags;

namespace {

sf::SimFlags typical_record() {
  sf::SimFlags flags;
  flags.tolerance = 1e-6;
  flags.initialStepSize = 1e-4;
  flags.s = sf::SolverKind::cvode;
  flags.gb_options = {{"gbm", "esdirk2"}, {"gbctrl", "i"}};
  flags.override_pairs = {{"x", "1"}, {"y", "2"}, {"z", "3"}};
  flags.arguments = {"model", "-s=cvode", "-tolerance=1e-6", "-initialStepSize=1e-4"};
  flags.lv_streams = {"LOG_NLS", "LOG_EVENTS"};
  return flags;
}

void BM_WithReadsOneField(benchmark::State& state) {
  sf::set_flags(typical_record());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sf::with([](const sf::SimFlags& f) { return f.initialStepSize.value_or(0.0); }));
  }
}
BENCHMARK(BM_WithReadsOneField);

void BM_SwapInAndOut(benchmark::State& state) {
  sf::SimFlags instance = typical_record();
  for (auto _ : state) {
    sf::swap_flags(instance);
    sf::swap_flags(instance);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SwapInAndOut);

void BM_CopyForAWorker(benchmark::State& state) {
  sf::set_flags(typical_record());
  for (auto _ : state) benchmark::DoNotOptimize(sf::flags());
}
BENCHMARK(BM_CopyForAWorker);

}  // namespace
