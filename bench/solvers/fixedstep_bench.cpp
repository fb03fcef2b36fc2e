// One fixed-step Euler step through the Ode interface, without and with zero crossings, and the
// event search of a step that crosses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "ode_models.hpp"
#include "quarbel_solvers/fixedstep.hpp"

namespace {

using namespace quarbel_solvers;

// x' = -x for every state; zero crossings x_i - level. Everything else is empty.
class Decay final : public test_support::PlainOde {
 public:
  Decay(std::size_t n, std::size_t m, double level)
      : PlainOde(n, 1.0, 1.0, 1.0), n_(n), m_(m), level_(level) {}

  quarbel::Status eval(double, std::span<const double> x, std::span<double> xdot) override {
    ++calls_;
    for (std::size_t i = 0; i < n_; ++i) xdot[i] = -x[i];
    return {};
  }
  quarbel::Status eval_zc(double, std::span<const double> x, std::span<double> z) override {
    for (std::size_t k = 0; k < m_; ++k) z[k] = x[k % n_] - level_;
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }

 private:
  std::size_t n_, m_;
  double level_;
};

// range(0) states, range(1) zero crossings that never cross.
void BM_euler_step(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::size_t m = static_cast<std::size_t>(state.range(1));
  Decay model(n, m, -1.0);
  fixedstep::FixedStep euler(n, m);
  std::vector<double> x(n, 1.0), xdot(n, -1.0);
  double t = 0.0;
  for (auto _ : state) {
    // Restart before the states decay towards the level.
    if (t > 10.0) {
      t = 0.0;
      std::fill(x.begin(), x.end(), 1.0);
      std::fill(xdot.begin(), xdot.end(), -1.0);
    }
    benchmark::DoNotOptimize(euler.step(model, t, x, t + 1e-3, xdot));
  }
}
BENCHMARK(BM_euler_step)->Args({10, 0})->Args({10, 10})->Args({1000, 0})->Args({1000, 100});

// A step of width 0.1 over which every zero crossing changes sign: the full bisection.
void BM_bracket_event_search(benchmark::State& state) {
  const std::size_t m = static_cast<std::size_t>(state.range(0));
  Decay model(1, m, 0.95);
  events::Bracket bracket(1, m);
  const double x_new[1] = {0.9};
  double xdot[1];
  for (auto _ : state) {
    bracket.x_left[0] = 1.0;
    std::fill(bracket.z.begin(), bracket.z.end(), 0.05);
    benchmark::DoNotOptimize(bracket.close(model, x_new, 0.0, 0.1, xdot));
  }
}
BENCHMARK(BM_bracket_event_search)->Arg(1)->Arg(100);

}  // namespace
