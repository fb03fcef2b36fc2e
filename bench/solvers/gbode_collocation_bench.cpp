// The dense-output functions of radauIIA7, gauss6 and firk7 and the two-step weights of radauIIA7
// and firk7, in ns per call, each beside a plain Horner loop over the same coefficient tables.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <span>

#include "../../runtime/solvers/src/gbode/collocation_coefficients.hpp"
#include "../../runtime/solvers/src/gbode/sirk_coefficients.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"

namespace {

namespace td = quarbel_solvers::gbode::tableau_data;
namespace co = quarbel_solvers::gbode::tableau_data::collocation;
namespace si = quarbel_solvers::gbode::tableau_data::sirk;

// The arguments sweep a small range so that no call can be folded into the next.
double next_argument(double x) {
  return x > 1.9 ? 0.05 : x + 0.013;
}

template <std::size_t S>
void BM_Dense(benchmark::State& state, void (*fn)(std::span<double>, double)) {
  std::array<double, S> w{};
  double theta = 0.05;
  for (auto _ : state) {
    fn(w, theta);
    benchmark::DoNotOptimize(w.data());
    benchmark::ClobberMemory();
    theta = next_argument(theta);
  }
}

template <std::size_t S>
void BM_DenseLoop(benchmark::State& state, const std::array<double, S * S>& d) {
  std::array<double, S> w{};
  double theta = 0.05;
  for (auto _ : state) {
    for (std::size_t j = 0; j < S; ++j) {
      double p = d[j * S + S - 1];
      for (std::size_t k = S - 1; k-- > 0;) p = p * theta + d[j * S + k];
      w[j] = p;
    }
    benchmark::DoNotOptimize(w.data());
    benchmark::ClobberMemory();
    theta = next_argument(theta);
  }
}

void BM_TwoStep7(benchmark::State& state) {
  std::array<double, 7> u{}, v{};
  double r = 0.05;
  for (auto _ : state) {
    benchmark::DoNotOptimize(td::two_step_weights_radau_iia_7(u, v, r));
    benchmark::DoNotOptimize(u.data());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
    r = next_argument(r);
  }
}

double horner(std::span<const double> c, double x) {
  double p = 0.0;
  for (std::size_t k = c.size(); k-- > 0;) p = p * x + c[k];
  return p;
}

void BM_TwoStep7Loop(benchmark::State& state) {
  namespace n = co::two_step_7;
  std::array<double, 7> u{}, v{};
  double r = 0.05;
  for (auto _ : state) {
    const double d = horner(n::den, r);
    for (std::size_t i = 0; i < 7; ++i) {
      u[i] = horner(n::num[i], r) / d;
      v[i] = horner(n::num[7 + i], r) / d;
    }
    const double k = 0.08718958713771295 * std::fabs(horner(n::p, r)) / std::fabs(horner(n::q, r));
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(u.data());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
    r = next_argument(r);
  }
}

void BM_TwoStepFirk7(benchmark::State& state) {
  std::array<double, 5> u{}, v{};
  double r = 0.05;
  for (auto _ : state) {
    benchmark::DoNotOptimize(td::two_step_weights_firk7_6_ts_5_l4_sa(u, v, r));
    benchmark::DoNotOptimize(u.data());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
    r = next_argument(r);
  }
}

void BM_TwoStepFirk7Loop(benchmark::State& state) {
  namespace n = si::firk7_two_step;
  std::array<double, 5> u{}, v{};
  double r = 0.05;
  for (auto _ : state) {
    const double d = horner(n::den, r);
    for (std::size_t i = 0; i < 5; ++i) {
      u[i] = horner(n::num[i], r) / d;
      v[i] = horner(n::num[5 + i], r) / d;
    }
    const double k =
        0.11961654039880293 * std::fabs(r * r * r * horner(n::p, r)) / std::fabs(horner(n::q, r));
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(u.data());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
    r = next_argument(r);
  }
}

void BM_DenseRadauIIA7(benchmark::State& state) {
  BM_Dense<7>(state, td::dense_output_radau_iia_7);
}
void BM_DenseLoopRadauIIA7(benchmark::State& state) {
  BM_DenseLoop<7>(state, co::radau_iia_7::dense);
}
void BM_DenseGauss6(benchmark::State& state) {
  BM_Dense<6>(state, td::dense_output_gauss6);
}
void BM_DenseLoopGauss6(benchmark::State& state) {
  BM_DenseLoop<6>(state, co::gauss6::dense);
}

void BM_DenseFirk7(benchmark::State& state) {
  BM_Dense<5>(state, td::dense_output_firk7_6_ts_5_l4_sa);
}
void BM_DenseLoopFirk7(benchmark::State& state) {
  BM_DenseLoop<5>(state, si::firk7::dense);
}

BENCHMARK(BM_DenseRadauIIA7);
BENCHMARK(BM_DenseLoopRadauIIA7);
BENCHMARK(BM_DenseGauss6);
BENCHMARK(BM_DenseLoopGauss6);
BENCHMARK(BM_TwoStep7);
BENCHMARK(BM_TwoStep7Loop);
BENCHMARK(BM_DenseFirk7);
BENCHMARK(BM_DenseLoopFirk7);
BENCHMARK(BM_TwoStepFirk7);
BENCHMARK(BM_TwoStepFirk7Loop);

}  // namespace
