// Number texts: format_g and format_e beside glibc's snprintf on the same values.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quarbel_solvers/format.hpp"

namespace {

std::vector<double> sample_values() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> v(4096);
  for (double& x : v) x = mantissa(rng) * std::pow(10.0, exponent(rng));
  return v;
}

const std::vector<double> VALUES = sample_values();

void BM_format_g(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarbel_solvers::format_g(VALUES[i++ & 4095], p));
  }
}
BENCHMARK(BM_format_g)->Arg(6)->Arg(16);

void BM_snprintf_g(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%.*g", p, VALUES[i++ & 4095]);
    benchmark::DoNotOptimize(std::string(buf));
  }
}
BENCHMARK(BM_snprintf_g)->Arg(6)->Arg(16);

void BM_format_e(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(quarbel_solvers::format_e(VALUES[i++ & 4095]));
}
BENCHMARK(BM_format_e);

void BM_snprintf_e(benchmark::State& state) {
  size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%e", VALUES[i++ & 4095]);
    benchmark::DoNotOptimize(std::string(buf));
  }
}
BENCHMARK(BM_snprintf_e);

void BM_qbxlog_f(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarbel_solvers::qbxlog::f(14, 10, VALUES[i++ & 4095]));
  }
}
BENCHMARK(BM_qbxlog_f);

}  // namespace
