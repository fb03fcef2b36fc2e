// One solve of the 1000-unknown tridiagonal kit system through solve_linear_system with KLU (the
// matrix and right-hand side filled by the model, refactorised, solved, the solution stored)
// against the same work with KLU called directly (values assembled, klu_refactor, klu_solve).
// Both analyse the pattern and factor once before the timing. The runtime's factorisation also
// checks the pivot growth of every refactorisation (klu_rgrowth): the third program times KLU
// called directly with that check too. Goal: ours within 10% of KLU's.

#include <benchmark/benchmark.h>
#include <klu.h>

#include <vector>

#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;

constexpr int N = 1000;

void BM_TridiagonalSolveLinearSystem(benchmark::State& state) {
  testkit::TempDir dir;
  auto made = kit::KitInstance::create(qbx_kit_tridiagonal, dir.path());
  if (!made || !(*made)->set_up_linear_systems()) {
    state.SkipWithError("the tridiagonal kit model could not be set up");
    return;
  }
  kit::KitInstance& m = **made;
  const qbx_model_fn solve = m.function("functionAlgebraics");
  if (solve(m.data(), m.td()) != 0) {  // analysis and first factorisation
    state.SkipWithError("the solve failed");
    return;
  }
  double t = 0;
  for (auto _ : state) {
    m.data()->slots[0]->time = (t += 1e-3);
    benchmark::DoNotOptimize(solve(m.data(), m.td()));
  }
  benchmark::DoNotOptimize(m.reals()[0]);
}
BENCHMARK(BM_TridiagonalSolveLinearSystem);

// KLU called directly; with check_growth also klu_rgrowth after each refactorisation, the
// check by which the runtime's factorisation decides whether to keep a refactorisation.
void klu_direct(benchmark::State& state, bool check_growth) {
  // The transposed system in compressed columns, as the model's rows give it.
  std::vector<int> ap{0}, ai;
  std::vector<double> ax;
  for (int r = 0; r < N; ++r) {
    if (r > 0) ai.push_back(r - 1);
    ai.push_back(r);
    if (r + 1 < N) ai.push_back(r + 1);
    ap.push_back(static_cast<int>(ai.size()));
  }
  ax.resize(ai.size());
  std::vector<double> b(N), x(N, 0.0);
  const auto assemble = [&](double t) {
    int k = 0;
    for (int r = 0; r < N; ++r) {
      if (r > 0) ax[k++] = -1.0;
      ax[k++] = 4.0;
      if (r + 1 < N) ax[k++] = -2.0;
      b[r] = 1.0 + t + r % 7;
    }
  };
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = klu_analyze(N, ap.data(), ai.data(), &common);
  assemble(0);
  klu_numeric* numeric = klu_factor(ap.data(), ai.data(), ax.data(), symbolic, &common);
  double t = 0;
  for (auto _ : state) {
    assemble(t += 1e-3);
    klu_refactor(ap.data(), ai.data(), ax.data(), symbolic, numeric, &common);
    if (check_growth) klu_rgrowth(ap.data(), ai.data(), ax.data(), symbolic, numeric, &common);
    klu_tsolve(symbolic, numeric, N, 1, b.data(), &common);
    for (int i = 0; i < N; ++i) x[i] = b[i];
    benchmark::DoNotOptimize(x.data());
  }
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&symbolic, &common);
}

void BM_TridiagonalKluDirect(benchmark::State& state) { klu_direct(state, false); }
BENCHMARK(BM_TridiagonalKluDirect);

void BM_TridiagonalKluDirectWithGrowthCheck(benchmark::State& state) { klu_direct(state, true); }
BENCHMARK(BM_TridiagonalKluDirectWithGrowthCheck);

}  // namespace
