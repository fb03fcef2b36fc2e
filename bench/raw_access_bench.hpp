// Baseline rows for the memory benchmarks: one 8-byte load and store on a plain host array, the
// floor the instance-memory paths are compared with. Include from exactly one source file of a
// benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace quarbel_bench {

// The array's address is not passed through DoNotOptimize: GCC may then reload the pointer from
// a clobbered slot (UBSan saw a wild pointer). A memory barrier per iteration keeps the load.
inline void BM_RawLoad(benchmark::State& state) {
  std::vector<double> host(64, 1.5);
  for (auto _ : state) {
    benchmark::ClobberMemory();
    double v = host[3];
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RawLoad);

inline void BM_RawStore(benchmark::State& state) {
  std::vector<double> host(64, 1.5);
  double v = 2.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    host[3] = v;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawStore);

}  // namespace quarbel_bench
