// The classic damped Newton iteration per solve of the discrete boundary value problem with 200
// unknowns (dense analytic Jacobian, halving), next to quarbel_nls's damped Newton solver on the
// same system from the same start; and the rankings of the Newton diagnostics' report with 60
// nonlinear equations and unknowns (216,000 Gamma entries), the log stream off.

#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "../../classic_runtime/solvers/tests/mgh_problems.hpp"
#include "classic_equation_solvers/newtonIteration.h"
#include "classic_equation_solvers/newton_diagnostics.h"
#include "quarbel_nls/newton.hpp"

namespace {

constexpr int kN = 200;

const mgh::Problem& problem() {
  static const mgh::Problem p = mgh::discrete_boundary_value(kN);
  return p;
}

void residual(const double* x, double* f) { problem().f(x, f); }

void jacobian(const double* x, double* j) { problem().jac(x, j); }

std::vector<double> start() { return problem().start; }

int classic_callback(int*, double* x, double* out, void* user, int fj) {
  auto* d = static_cast<NewtonData*>(user);
  if (fj) {
    residual(x, out);
  } else {
    jacobian(x, d->fjac);
  }
  return 1;
}

void BM_ClassicNewton(benchmark::State& state) {
  NewtonData* d = allocateNewtonData(kN, nullptr);
  const std::vector<double> x0 = start();
  for (auto _ : state) {
    std::copy(x0.begin(), x0.end(), d->x);
    d->nfev = 0;
    d->dampingStrategy = NEWTON_DAMPED;
    d->jacobianUpdatePeriod = 1;
    _qbx_newton(classic_callback, d, d);
    benchmark::DoNotOptimize(d->x[0]);
  }
  if (d->info != 1) state.SkipWithError("not solved");
  freeNewtonData(d);
}
BENCHMARK(BM_ClassicNewton)->Unit(benchmark::kMillisecond);

void BM_NlsNewton(benchmark::State& state) {
  const std::vector<double> x0 = start();
  std::vector<double> x(kN), nominal(kN, 1.0), sign(kN, 1.0), scaling(kN, 1.0);
  const quarbel_nls::ResidualFn r = [](std::span<const double> v, std::span<double> f) {
    residual(v.data(), f.data());
  };
  const quarbel_nls::JacobianFn j = [](std::span<const double> v, std::span<double> jac) {
    jacobian(v.data(), jac.data());
  };
  bool solved = true;
  for (auto _ : state) {
    x = x0;
    solved = quarbel_nls::solve_newton_c(kN, x, x0, nominal, sign, scaling, false, r, j, true);
    benchmark::DoNotOptimize(x[0]);
  }
  if (!solved) state.SkipWithError("not solved");
}
BENCHMARK(BM_NlsNewton)->Unit(benchmark::kMillisecond);

void BM_DiagnosticsRankings(benchmark::State& state) {
  constexpr int m = 60;
  SIM_SLOT slot{};
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  MODEL_DATA model{};
  SIM_STATE sim_state{};
  NONLINEAR_SYSTEM_DATA system{};
  system.varCount = m;
  system.equationId = 1;
  sim_state.nonlinearSystems = &system;
  SIM_DATA data{};
  data.slots = slots;
  data.model = &model;
  data.state = &sim_state;
  std::vector<int> eqs(m), vars(m);
  std::vector<double> x0(m, 0.5), alpha(m), Gamma(size_t(m) * m * m), sigma(size_t(m) * m);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(seed >> 11) / double(1ULL << 53);
  };
  for (int i = 0; i < m; ++i) eqs[i] = vars[i] = i;
  for (double& a : alpha) a = next();
  for (double& g : Gamma) g = next();
  for (double& s : sigma) s = next() - 0.5;
  for (auto _ : state) {
    PrintResults(&data, 0, m, m, m, eqs.data(), vars.data(), x0.data(), alpha.data(), Gamma.data(),
                 sigma.data());
  }
}
BENCHMARK(BM_DiagnosticsRankings)->Unit(benchmark::kMillisecond);

}  // namespace
