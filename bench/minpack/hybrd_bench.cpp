// Time per solve of the hybrid method (differences) against cminpack's hybrd1 on the square
// test problems of Moré, Garbow and Hillstrom, from their standard starting points.

#include <benchmark/benchmark.h>
#include <cminpack.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mgh_problems.hpp"
#include "minpack/hybrd.hpp"

namespace {

const std::vector<mgh::Problem>& problems() {
  static const std::vector<mgh::Problem> p = mgh::problems();
  return p;
}

const double tol = std::sqrt(std::numeric_limits<double>::epsilon());

struct Counted {
  const mgh::Problem* p;
  long nfev = 0;
};

int fcn(void* data, int n, const double* x, double* f, int) {
  auto* c = static_cast<Counted*>(data);
  ++c->nfev;
  c->p->fcn(std::size_t(n), x, f);
  return 0;
}

void BM_Port(benchmark::State& state) {
  const mgh::Problem& p = problems()[std::size_t(state.range(0))];
  state.SetLabel(p.name);
  std::vector<double> x(p.n), f(p.n), diag(p.n, 1.0);
  long nfev = 0;
  minpack::Residuals res = [&](std::span<const double> xs, std::span<double> fs) {
    ++nfev;
    p.fcn(p.n, xs.data(), fs.data());
  };
  for (auto _ : state) {
    x = p.x0;
    minpack::HybrdOptions opts;
    opts.diag = diag;
    benchmark::DoNotOptimize(
        minpack::hybrd_hooked(res, opts, p.n, x, f, tol, 200 * int(p.n + 1), 0.0, 100.0));
  }
  state.counters["nfev"] = double(nfev) / double(state.iterations());
}

void BM_Cminpack(benchmark::State& state) {
  const mgh::Problem& p = problems()[std::size_t(state.range(0))];
  state.SetLabel(p.name);
  int n = int(p.n);
  std::vector<double> x(p.n), f(p.n), wa(std::size_t(n * (3 * n + 13)) / 2 + 1);
  Counted c{&p};
  for (auto _ : state) {
    x = p.x0;
    benchmark::DoNotOptimize(
        hybrd1(fcn, &c, n, x.data(), f.data(), tol, wa.data(), int(wa.size())));
  }
  state.counters["nfev"] = double(c.nfev) / double(state.iterations());
}

void all_problems(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < problems().size(); ++i) b->Arg(long(i));
}

BENCHMARK(BM_Port)->Apply(all_problems);
BENCHMARK(BM_Cminpack)->Apply(all_problems);

}  // namespace
