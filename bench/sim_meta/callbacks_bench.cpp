// CVODE on the 1-D heat equation u_i' = u_{i-1} - 2 u_i + u_{i+1} (zero ends) of n cells, once
// through the driver's right-hand-side callback over a fake-engine model and once with a
// hand-written right-hand side doing the same arithmetic on CVODE's arrays. Adams with the
// fixed-point iteration; both runs take the same steps and evaluations. The start profile
// excites the fast modes, so that CVODE takes many steps. Both right-hand sides run inside the
// same timing wrapper: the counter "ns_per_eval" is the time per evaluation, CVODE's own work
// left out. Goal: the callback within 1.25x at 1000 cells; 10 cells show the fixed cost of one
// callback.
#include <benchmark/benchmark.h>
#include <nvector/nvector_serial.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quarbel_sim_meta/callbacks.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace sun = quarbel_solvers::sundials;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;

void heat(const double* u, double* du, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double left = i > 0 ? u[i - 1] : 0.0;
    const double right = i + 1 < n ? u[i + 1] : 0.0;
    du[i] = left - 2.0 * u[i] + right;
  }
}

int direct_rhs(double, N_Vector y, N_Vector ydot, void* data) {
  heat(N_VGetArrayPointer(y), N_VGetArrayPointer(ydot), *static_cast<std::size_t*>(data));
  return 0;
}

std::vector<double> initial(std::size_t n) {
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = std::sin(M_PI * double(i + 1) / double(n + 1)) + (i % 2 == 0 ? 0.5 : -0.5);
  }
  return u;
}

// The right-hand side under test with the time spent in it.
struct Timed {
  CVRhsFn rhs;
  void* data;
  std::chrono::steady_clock::duration spent{};
  std::uint64_t calls = 0;
};

int timed_rhs(double t, N_Vector y, N_Vector ydot, void* data) {
  Timed& timed = *static_cast<Timed*>(data);
  const auto start = std::chrono::steady_clock::now();
  const int r = timed.rhs(t, y, ydot, timed.data);
  timed.spent += std::chrono::steady_clock::now() - start;
  ++timed.calls;
  return r;
}

// Integrates to t = 1 and reports the evaluations.
void integrate(benchmark::State& state, CVRhsFn rhs, void* data, d::ResCtx* ctx, std::size_t n) {
  const std::vector<double> u0 = initial(n), abstol(n, 1e-8);
  Timed timed{rhs, data};
  for (auto _ : state) {
    auto cvode =
        sun::Cvode::create(u0, abstol, 0, 0.0, 1e-6, timed_rhs, nullptr, false, false, 0, nullptr);
    if (!cvode || !cvode->set_user_data(&timed)) {
      state.SkipWithError("CVODE could not be set up");
      return;
    }
    if (ctx != nullptr) ctx->integrator = cvode->memory();
    double t = 0.0;
    if (cvode->step_internal(1.0, true, false, t).code != sun::StepCode::reached) {
      state.SkipWithError("CVODE failed");
      return;
    }
    benchmark::DoNotOptimize(cvode->y().data());
  }
  const double ns = std::chrono::duration<double, std::nano>(timed.spent).count();
  state.counters["evals"] = static_cast<double>(timed.calls) / double(state.iterations());
  state.counters["ns_per_eval"] = timed.calls == 0 ? 0.0 : ns / double(timed.calls);
}

void BM_HeatDirect(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  integrate(state, direct_rhs, &n, nullptr, n);
}

void BM_HeatThroughCallback(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  LayoutCounts c;
  c.states = n;
  const Layout layout = Layout::build(c, {});
  FakeEngine engine(layout);
  d::ThreadState thread;
  thread.swap();
  const std::uint32_t states = layout.real_off, derivatives = layout.real_off + 8 * n;
  engine.define("functionODE", [&](FakeEngine& m) {
    heat(reinterpret_cast<const double*>(m.host(states)),
         reinterpret_cast<double*>(m.host(derivatives)), n);
    return true;
  });
  d::ResCtx ctx;
  ctx.engine = &engine;
  ctx.state_count = n;
  ctx.state_addr = states;
  ctx.deriv_addr = derivatives;
  ctx.failed_nls_off = layout.failed_nls_off;
  ctx.zc_off = layout.zc_off;
  ctx.context_addr = engine.context_addr();
  ctx.error_stage_addr = engine.error_stage_addr();
  integrate(state, d::cvode_rhs, &ctx, &ctx, n);
  thread.swap();
}

BENCHMARK(BM_HeatDirect)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeatThroughCallback)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
