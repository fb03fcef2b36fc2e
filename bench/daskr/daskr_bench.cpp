// The DASKR port against IDAS called directly, at the same tolerances: Robertson with a dense
// difference Jacobian, and the 1-D heat DAE with 100 and 1000 cells with a banded one; the 2-D
// heat DAE at 50x50 and 100x100 points with the Krylov method (diagonal preconditioner) against
// the direct banded method and IDAS with SPGMR and the same preconditioner. Each run reports its
// steps, residual evaluations, linear iterations and the wall time per residual evaluation.
#include <benchmark/benchmark.h>

#include <vector>

#include "dae_reference/problems.hpp"
#include "dae_reference/runners.hpp"

namespace {

using namespace dae_reference;

std::vector<double> decades() {
  std::vector<double> t;
  for (double v = 0.4; v < 5e10; v *= 10) t.push_back(v);
  return t;
}

void report(benchmark::State& state, const RunResult& r) {
  state.counters["steps"] = double(r.steps);
  state.counters["residuals"] = double(r.residuals);
  state.counters["jacobians"] = double(r.jacobians);
  state.counters["linear_iterations"] = double(r.linear_iterations);
  state.counters["time_per_residual"] = benchmark::Counter(
      double(r.residuals) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (r.last_code < 0) state.SkipWithError("the integration failed");
}

const Tolerances robertson_tol{1e-6, {1e-10, 1e-14, 1e-8}};

void BM_Robertson_Daskr(benchmark::State& state) {
  const Robertson p;
  const auto touts = decades();
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_daskr(p, robertson_tol, touts));
  report(state, r);
}
BENCHMARK(BM_Robertson_Daskr);

void BM_Robertson_Ida(benchmark::State& state) {
  const Robertson p;
  const auto touts = decades();
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_ida(p, robertson_tol, touts));
  report(state, r);
}
BENCHMARK(BM_Robertson_Ida);

const std::vector<double> heat_touts = {0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.0};

void BM_Heat_Daskr(benchmark::State& state) {
  const Heat1D p{int32_t(state.range(0))};
  const Tolerances tol{1e-6, std::vector<double>(p.n, 1e-8)};
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_daskr(p, tol, heat_touts));
  report(state, r);
}
BENCHMARK(BM_Heat_Daskr)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Heat_Ida(benchmark::State& state) {
  const Heat1D p{int32_t(state.range(0))};
  const Tolerances tol{1e-6, std::vector<double>(p.n, 1e-8)};
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_ida(p, tol, heat_touts));
  report(state, r);
}
BENCHMARK(BM_Heat_Ida)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

const std::vector<double> heat2d_touts = {0.01, 0.02, 0.04, 0.08, 0.16};

void BM_Heat2D_DaskrKrylov(benchmark::State& state) {
  const Heat2D p{int32_t(state.range(0))};
  const Tolerances tol{1e-6, std::vector<double>(p.size(), 1e-8)};
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_daskr_krylov(p, tol, heat2d_touts));
  report(state, r);
}
BENCHMARK(BM_Heat2D_DaskrKrylov)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_Heat2D_DaskrBanded(benchmark::State& state) {
  const Heat2D p{int32_t(state.range(0))};
  const Tolerances tol{1e-6, std::vector<double>(p.size(), 1e-8)};
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_daskr(p, tol, heat2d_touts));
  report(state, r);
}
BENCHMARK(BM_Heat2D_DaskrBanded)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_Heat2D_IdaSpgmr(benchmark::State& state) {
  const Heat2D p{int32_t(state.range(0))};
  const Tolerances tol{1e-6, std::vector<double>(p.size(), 1e-8)};
  RunResult r;
  for (auto _ : state) benchmark::DoNotOptimize(r = run_ida_spgmr(p, tol, heat2d_touts));
  report(state, r);
}
BENCHMARK(BM_Heat2D_IdaSpgmr)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
