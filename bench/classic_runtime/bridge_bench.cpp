// A protected call into generated code against a direct call of the same model function: the
// frameless stages (1 to 4) cost two stage writes, the framed ones a setjmp and five field
// writes; a jump out adds the longjmp.
#include <benchmark/benchmark.h>

#include "model_stub.h"
#include "quarbel_simulation_runtime/abi.h"

namespace {

double X[3] = {1.0, 0.0, 0.25};

void BM_DirectCall(benchmark::State& state) {
  THREAD_DATA td{};
  qbw_fn fn = bench_model_ode;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(X, &td));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DirectCall);

void BM_ProtectedCall(benchmark::State& state) {
  THREAD_DATA td{};
  const auto stage = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qbw_protected_call(bench_model_ode, X, &td, stage));
    benchmark::ClobberMemory();
  }
  state.SetLabel(stage >= 1 && stage <= 4 ? "no frame" : "frame");
}
BENCHMARK(BM_ProtectedCall)->Arg(0)->Arg(2)->Arg(5);

void BM_ProtectedCallThatJumps(benchmark::State& state) {
  THREAD_DATA td{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qbw_protected_call(bench_model_jump, X, &td, 0));
  }
}
BENCHMARK(BM_ProtectedCallThatJumps);

}  // namespace
