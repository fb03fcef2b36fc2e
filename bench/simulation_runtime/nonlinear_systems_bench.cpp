// One solve of the kit's chain of 100 coupled nonlinear equations through
// solve_nonlinear_system (the runtime's adapters around the nonlinear solvers) against
// quarbel_nls::solve_nls called directly on the same residual with the same description, on the
// dense path (the default method) and on sparse KINSOL. The difference is the adapters' cost.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <memory>
#include <vector>

#include "quarbel_nls/solve_nls.hpp"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/solverflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

extern "C" void qbx_kit_chain_residual(int32_t n, const double* x, double* f);

namespace {

namespace kit = quarbel_testkit::models;
namespace solverflags = quarbel_solvers::solverflags;
constexpr uint32_t N = 100;

void BM_ChainThroughTheRuntime(benchmark::State& state) {
  solverflags::NLS = static_cast<uint32_t>(state.range(0));
  testkit::TempDir dir;
  auto made = kit::KitInstance::create(qbx_kit_nonlinear_chain, dir.path(), kit::chain_contents(N));
  if (!made || !(*made)->set_up_nonlinear_systems()) {
    state.SkipWithError("the chain could not be set up");
    return;
  }
  kit::KitInstance& m = **made;
  m.enter();
  for (auto _ : state) {
    std::fill_n(m.reals(), N, 0.0);
    m.state()->nonlinearSystems[0].currentValues[0] = 0.0;
    benchmark::DoNotOptimize(solve_nonlinear_system(m.data(), m.td(), 0));
  }
  solverflags::NLS = 0;
}

// The chain as the solvers see it, without the runtime.
class Chain final : public quarbel_nls::NlsModel {
 public:
  std::vector<double> values = std::vector<double>(N, 0.0);
  void load_guess(std::span<double> x) override { std::copy(values.begin(), values.end(), x.begin()); }
  void residual(std::span<const double> x, std::span<double> f) override {
    std::copy(x.begin(), x.end(), values.begin());
    qbx_kit_chain_residual(static_cast<int32_t>(N), x.data(), f.data());
  }
  void jacobian(std::span<const double>, std::span<double> j) override {
    std::fill(j.begin(), j.end(), 0.0);
  }
  bool strict_fallback() override { return false; }
};

class Still final : public quarbel_nls::NlsState {
 public:
  int32_t relation_mode() override { return 0; }
  void set_relation_mode(bool) override {}
  void relations(std::span<int32_t>) override {}
  std::size_t relation_count() override { return 0; }
  double lambda() override { return 1.0; }
  void set_lambda(double) override {}
  void note_failure(uint32_t) override {}
};

void BM_ChainDirect(benchmark::State& state) {
  solverflags::NLS = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> starts{0}, rows;
  for (uint32_t c = 0; c < N; ++c) {
    for (uint32_t r = c > 0 ? c - 1 : 0; r <= c + 1 && r < N; ++r) rows.push_back(r);
    starts.push_back(static_cast<uint32_t>(rows.size()));
  }
  std::vector<uint32_t> pattern = starts;
  pattern.insert(pattern.end(), rows.begin(), rows.end());
  for (uint32_t c = 0; c < N; ++c) pattern.push_back(c % 3);
  const std::vector<double> nominal(N, 1.0), signs(N, 1.0);
  std::vector<double> bounds;
  for (uint32_t i = 0; i < N; ++i) bounds.insert(bounds.end(), {-DBL_MAX, DBL_MAX});
  quarbel_nls::NlsParams params;
  params.nominal = nominal;
  params.nominal_sign = signs;
  params.bounds = bounds;
  params.pattern = pattern;
  params.size = N;
  params.equation_index = 60;
  params.nnz = static_cast<uint32_t>(rows.size());
  Chain model;
  Still still;
  const quarbel_simulation_runtime::nls::CBackend backend(starts, rows, 0, true);
  quarbel_nls::History history;
  std::vector<double> scaling(N, 0.0), values(N, 0.0), later(N, 0.0);
  double last = 0.0, later_time = -DBL_MAX;
  uint8_t hybrid = 1;
  quarbel_nls::set_eval_context(2);
  for (auto _ : state) {
    std::fill(model.values.begin(), model.values.end(), 0.0);
    quarbel_nls::NlsBuffers buffers{history, scaling, values, last, later_time, later, hybrid};
    benchmark::DoNotOptimize(quarbel_nls::solve_nls(params, model, still, buffers, backend));
  }
  solverflags::NLS = 0;
}

// 0: the default method (dense mixed Newton); 2: sparse KINSOL.
BENCHMARK(BM_ChainThroughTheRuntime)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainDirect)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
