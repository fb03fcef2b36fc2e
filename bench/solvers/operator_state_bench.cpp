// The per-step cost of the delay() and spatialDistribution() state: storing a sample after an
// accepted step and answering a delayed or transported value, with histories of realistic
// length; and the restore of both from FMU-state words.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace {

using namespace quarbel_solvers;

// A history of state.range(0) points: the largest delay spans that many steps of h.
void BM_delay_store_and_eval(benchmark::State& state) {
  const double h = 1e-3;
  const double max_delay = h * static_cast<double>(state.range(0));
  delay::DelayState history(1, 0.0);
  double t = 0.0;
  for (auto _ : state) {
    t += h;
    history.store(0, t, std::sin(t), max_delay);
    benchmark::DoNotOptimize(
        history.eval(0, t + h / 2, std::sin(t + h / 2), 0.37 * max_delay, max_delay));
  }
}
BENCHMARK(BM_delay_store_and_eval)->Arg(16)->Arg(1024)->Arg(65536);

void BM_delay_find_time(benchmark::State& state) {
  delay::Buffer buffer;
  for (std::int64_t k = 0; k < state.range(0); ++k) buffer.push_back({k * 1e-3, 0.0});
  double at = 0.0;
  const double end = static_cast<double>(state.range(0)) * 1e-3;
  for (auto _ : state) {
    at = at + 0.7531 > end ? 0.0 : at + 0.7531;
    benchmark::DoNotOptimize(delay::find_time(buffer, at));
  }
}
BENCHMARK(BM_delay_find_time)->Arg(16)->Arg(1024)->Arg(65536);

// Transport at a velocity that keeps state.range(0) nodes in the domain.
void BM_spatial_store_and_value(benchmark::State& state) {
  const double dx = 1.0 / static_cast<double>(state.range(0));
  spatial::SpatialState profile(1);
  profile.init_profile(0, std::vector<double>{0.0, 1.0}, std::vector<double>{0.0, 0.0});
  double x = 0.0, t = 0.0;
  profile.store(0, true, false, t, 0.0, 0.0, x);
  for (auto _ : state) {
    t += 1e-3;
    x += dx;
    benchmark::DoNotOptimize(profile.value(0, true, 1, t, x));
    profile.store(0, true, false, t, std::sin(t), 0.0, x);
  }
}
BENCHMARK(BM_spatial_store_and_value)->Arg(16)->Arg(1024);

void BM_state_words_restore(benchmark::State& state) {
  delay::DelayState history(8, 0.0);
  for (int k = 0; k < 1000; ++k) {
    for (std::size_t i = 0; i < 8; ++i) history.store(i, k * 1e-3, std::cos(k), 10.0);
  }
  std::vector<double> words;
  history.to_words(words);
  for (auto _ : state) {
    WordReader source(words);
    benchmark::DoNotOptimize(delay::DelayState::from_words(source));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(words.size() * 8));
}
BENCHMARK(BM_state_words_restore);

}  // namespace
