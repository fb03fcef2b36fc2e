// Time per step of the fully implicit stage solve (GbNls::solve_firk: T-transformed blocks with
// KLU, Jacobian by coloured differences) against the dense untransformed simplified Newton on the
// s*n system (reference LAPACK dgetrf/dgetrs, analytic Jacobian), for Radau IIA with three stages
// on a reaction-diffusion chain of n = 10, 100 and 500 states. Both evaluate the Jacobian and
// factorise once per step and iterate until the correction is below the Newton tolerance.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ref_lapack/ref_lapack.hpp>
#include <vector>

#include "gbode_stage_models.hpp"
#include "quarbel_solvers/gbode/nls.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/ode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace tb = quarbel_solvers::gbode::tableau;

constexpr double coupling = 100.0;
constexpr double h = 0.01;

tb::Tableau radau() {
  tb::Selection sel = tb::init(tb::GbMethod::radauIIA3, tb::ErrMethod::default_, 1);
  (void)tb::finalize_error(sel.tableau, true);
  return sel.tableau;
}

std::vector<double> start(std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(3.0 * double(i) / double(n));
  return y;
}

void BM_SolveFirk(benchmark::State& state) {
  quarbel_solvers::simflags::set_flags({});
  const auto n = static_cast<std::size_t>(state.range(0));
  const tb::Tableau tab = radau();
  const std::size_t s = tab.stages;
  quarbel_solvers::test_support::ChainOde model(n, coupling, false);
  gb::GbNls nls = gb::GbNls::make(tab, n, 3, false, 255, 1e-6);
  const std::vector<double> y = start(n);
  std::vector<double> values(s * n), derivs(s * n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s; ++i) std::copy(y.begin(), y.end(), values.begin() + i * n);
    std::fill(derivs.begin(), derivs.end(), 0.0);
    const gb::Outcome out = nls.solve_firk(model, tab, 0.0, h, h, y, values, derivs, true,
                                           model.nominals());
    if (!out || *out != gb::Solve::converged) state.SkipWithError("not converged");
    benchmark::DoNotOptimize(values.data());
  }
}

void BM_DenseNewton(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const tb::Tableau tab = radau();
  const std::size_t s = tab.stages, size = s * n;
  const ref_lapack::Lapack& lapack = ref_lapack::reference();
  const auto order = static_cast<ref_lapack::fint>(size);
  const ref_lapack::fint one = 1;
  const quarbel_solvers::test_support::ChainOde model(n, coupling, false);
  const std::vector<double> y = start(n);
  std::vector<double> m(size * size), Y(size), K(size), F(size);
  std::vector<ref_lapack::fint> ipiv(size);
  // The Newton tolerance of the transformed solve at tol 1e-6, on the same weights.
  gb::GbNls reference = gb::GbNls::make(tab, n, 3, false, 255, 1e-6);
  const double newton_tol = reference.newton_tol;
  for (auto _ : state) {
    // M = I - h (A ⊗ J) with the analytic tridiagonal J at y.
    std::fill(m.begin(), m.end(), 0.0);
    for (std::size_t j = 0; j < s; ++j) {
      for (std::size_t l = 0; l < s; ++l) {
        const double ha = h * tab.a[j * s + l];
        for (std::size_t c = 0; c < n; ++c) {
          for (std::size_t r = c > 0 ? c - 1 : 0; r <= std::min(n - 1, c + 1); ++r) {
            const double jv = model.jacobian(y.data(), r, c);
            m[(l * n + c) * size + j * n + r] -= ha * jv;
          }
        }
      }
    }
    for (std::size_t i = 0; i < size; ++i) m[i * size + i] += 1.0;
    ref_lapack::fint info = 0;
    lapack.dgetrf(&order, &order, m.data(), &order, ipiv.data(), &info);
    for (std::size_t i = 0; i < s; ++i) std::copy(y.begin(), y.end(), Y.begin() + i * n);
    for (int iter = 0; iter < 20; ++iter) {
      for (std::size_t l = 0; l < s; ++l) model.rhs(Y.data() + l * n, K.data() + l * n);
      for (std::size_t j = 0; j < s; ++j)
        for (std::size_t i = 0; i < n; ++i) {
          double sum = 0.0;
          for (std::size_t l = 0; l < s; ++l) sum += tab.a[j * s + l] * K[l * n + i];
          F[j * n + i] = y[i] + h * sum - Y[j * n + i];
        }
      lapack.dgetrs("N", &order, &one, m.data(), &order, ipiv.data(), F.data(), &order, &info, 1);
      double norm = 0.0;
      for (std::size_t k = 0; k < size; ++k) {
        Y[k] += F[k];
        const double w = 1e-6 * (1.0 + std::fabs(Y[k]));
        norm += (F[k] / w) * (F[k] / w);
      }
      if (std::sqrt(norm / double(size)) <= newton_tol) break;
    }
    benchmark::DoNotOptimize(Y.data());
  }
}

BENCHMARK(BM_SolveFirk)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseNewton)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
