// Stage linear algebra of the generic Runge-Kutta integrator.
//
// Factor plus one solve of an n x n matrix given densely (as the generic stage solvers give it):
// - Linsol:      linsol::factor + GbLu::solve (the order and density rules choose the path);
// - Dgefa:       LINPACK dgefa + dgesl on the dense matrix (the dense path, forced);
// - KluDirect:   klu_analyze + klu_factor + klu_solve on the compressed matrix, built beforehand
//                (the sparse path without the compression of the dense input);
// - RefDgetrf:   reference LAPACK dgetrf + dgetrs (up to n = 1000; beyond, reference BLAS needs
//                minutes).
// Matrices: "banded" (pentadiagonal) and "random" (diagonal plus 4 random entries per column),
// n = 32, 63, 64, 200, 1000, 5000; a density sweep at n = 200 shows the quarter rule.
//
// Refactorisation of an occupied slot: GbLinSys::factor_real against klu_refactor called
// directly on the same analysis, n = 200, 1000, 5000.
#include <benchmark/benchmark.h>
#include <klu.h>

#include <cstddef>
#include <cstdint>
#include <daskr/linpack.hpp>
#include <random>
#include <ref_lapack/ref_lapack.hpp>
#include <set>
#include <utility>
#include <vector>

#include "quarbel_solvers/gbode/linsol.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace kr = quarbel_solvers::klu::real;

enum Shape : int { banded = 0, random_sparse = 1 };

struct Problem {
  std::size_t n = 0;
  std::vector<double> dense;  // column-major
  std::vector<std::int32_t> starts, rows;
  std::vector<double> values;
  std::vector<double> b;
};

// `per_column` random off-diagonal entries per column (on average), or the pentadiagonal band.
Problem make(Shape shape, std::size_t n, double per_column) {
  std::mt19937_64 rng(42 + n);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem p;
  p.n = n;
  p.dense.assign(n * n, 0.0);
  auto at = [&](std::size_t i, std::size_t j) -> double& { return p.dense[j * n + i]; };
  for (std::size_t i = 0; i < n; ++i) at(i, i) = 10.0 + u(rng);
  if (shape == banded) {
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j >= 2 ? j - 2 : 0; i < n && i <= j + 2; ++i)
        if (i != j) at(i, j) = u(rng);
  } else {
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    const auto off = static_cast<std::size_t>(per_column * static_cast<double>(n));
    std::set<std::pair<std::size_t, std::size_t>> taken;
    while (taken.size() < off) {
      const std::size_t i = pick(rng), j = pick(rng);
      if (i != j && taken.insert({i, j}).second) at(i, j) = u(rng);
    }
  }
  p.starts.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j || at(i, j) != 0.0) {
        p.rows.push_back(static_cast<std::int32_t>(i));
        p.values.push_back(at(i, j));
      }
    }
    p.starts.push_back(static_cast<std::int32_t>(p.rows.size()));
  }
  p.b.resize(n);
  for (double& v : p.b) v = u(rng);
  return p;
}

Problem make(const benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const double per_column = state.range(2) > 0 ? 0.01 * static_cast<double>(state.range(2)) *
                                                     static_cast<double>(n)
                                               : 4.0;
  return make(shape, n, per_column);
}

void label(benchmark::State& state, const Problem& p) {
  state.counters["nnz"] = static_cast<double>(p.rows.size());
}

void BM_Linsol(benchmark::State& state) {
  const Problem p = make(state);
  std::vector<double> x;
  bool sparse = false;
  for (auto _ : state) {
    auto lu = gb::linsol::factor(p.dense, p.n);
    if (!lu) {
      state.SkipWithError("singular");
      return;
    }
    x = p.b;
    lu->solve(x);
    sparse = lu->is_sparse();
    benchmark::DoNotOptimize(x.data());
  }
  label(state, p);
  state.counters["sparse"] = sparse ? 1 : 0;
}

void BM_Dgefa(benchmark::State& state) {
  const Problem p = make(state);
  const auto n = static_cast<std::int32_t>(p.n);
  std::vector<double> a, x;
  std::vector<std::int32_t> ipvt(p.n);
  for (auto _ : state) {
    a = p.dense;
    std::int32_t info = 0;
    daskr::linpack::dgefa(a, n, n, ipvt, info);
    x = p.b;
    daskr::linpack::dgesl(a, n, n, ipvt, x, 0);
    benchmark::DoNotOptimize(x.data());
  }
  label(state, p);
}

void BM_KluDirect(benchmark::State& state) {
  Problem p = make(state);
  const auto n = static_cast<int>(p.n);
  std::vector<double> x;
  klu_common common;
  klu_defaults(&common);
  for (auto _ : state) {
    klu_symbolic* symbolic = klu_analyze(n, p.starts.data(), p.rows.data(), &common);
    klu_numeric* numeric = klu_factor(p.starts.data(), p.rows.data(), p.values.data(), symbolic,
                                      &common);
    x = p.b;
    klu_solve(symbolic, numeric, n, 1, x.data(), &common);
    benchmark::DoNotOptimize(x.data());
    klu_free_numeric(&numeric, &common);
    klu_free_symbolic(&symbolic, &common);
  }
  label(state, p);
}

void BM_RefDgetrf(benchmark::State& state) {
  const Problem p = make(state);
  const ref_lapack::Lapack& lapack = ref_lapack::reference();
  const auto n = static_cast<ref_lapack::fint>(p.n);
  const ref_lapack::fint one = 1;
  std::vector<double> a, x;
  std::vector<ref_lapack::fint> ipiv(p.n);
  for (auto _ : state) {
    a = p.dense;
    ref_lapack::fint info = 0;
    lapack.dgetrf(&n, &n, a.data(), &n, ipiv.data(), &info);
    x = p.b;
    lapack.dgetrs("N", &n, &one, a.data(), &n, ipiv.data(), x.data(), &n, &info, 1);
    benchmark::DoNotOptimize(x.data());
  }
  label(state, p);
}

// Refactorisation of an occupied slot with new values on the same pattern.
void BM_FactorRealRefactor(benchmark::State& state) {
  const Problem p = make(state);
  gb::GbLinSys sys;
  sys.col_start = p.starts;
  sys.row_index = p.rows;
  sys.n = p.n;
  sys.real_lu.resize(1);
  sys.klu = std::move(*kr::Shared::analyze(static_cast<std::int32_t>(p.n), p.starts, p.rows, 1, 0));
  std::vector<double> values = p.values;
  if (sys.factor_real(0, values) != 0) {
    state.SkipWithError("singular");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sys.factor_real(0, values));
  }
  label(state, p);
}

void BM_KluRefactorDirect(benchmark::State& state) {
  Problem p = make(state);
  const auto n = static_cast<int>(p.n);
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = klu_analyze(n, p.starts.data(), p.rows.data(), &common);
  klu_numeric* numeric =
      klu_factor(p.starts.data(), p.rows.data(), p.values.data(), symbolic, &common);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        klu_refactor(p.starts.data(), p.rows.data(), p.values.data(), symbolic, numeric, &common));
  }
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&symbolic, &common);
  label(state, p);
}

// (shape, n, density in percent of n per column; 0: 4 entries per column)
void orders(benchmark::internal::Benchmark* b, long max_n) {
  for (long shape : {banded, random_sparse})
    for (long n : {32L, 63L, 64L, 200L, 1000L, 5000L})
      if (n <= max_n) b->Args({shape, n, 0});
  for (long percent : {5L, 15L, 24L, 26L, 40L}) b->Args({random_sparse, 200, percent});
  b->ArgNames({"shape", "n", "percent"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Linsol)->Apply([](auto* b) { orders(b, 5000); });
BENCHMARK(BM_Dgefa)->Apply([](auto* b) { orders(b, 1000); });
BENCHMARK(BM_KluDirect)->Apply([](auto* b) { orders(b, 5000); });
BENCHMARK(BM_RefDgetrf)->Apply([](auto* b) { orders(b, 1000); });

void refactor_orders(benchmark::internal::Benchmark* b) {
  for (long shape : {banded, random_sparse})
    for (long n : {200L, 1000L, 5000L}) b->Args({shape, n, 0});
  b->ArgNames({"shape", "n", "percent"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_FactorRealRefactor)->Apply(refactor_orders);
BENCHMARK(BM_KluRefactorDirect)->Apply(refactor_orders);

}  // namespace
