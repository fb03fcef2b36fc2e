// The classic sparse linear solvers on a matrix-form system: KLU refactorising each solve against
// reference LAPACK's dense dgesv on the 2-D Laplacian (n = 2,500) and against its dgtsv on a
// tridiagonal system (n = 10,000), with the LIS stand-in beside them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "classic_equation_solvers/linearSolverKlu.h"
#include "classic_equation_solvers/linearSolverLis.h"
#include "classic_runtime/linear_setters.h"
#include "ref_lapack/ref_lapack.hpp"

namespace {

// A matrix in compressed rows and a right-hand side.
struct Rows {
  int n = 0;
  std::vector<int> start{0}, col;
  std::vector<double> val, b;
  void add(int c, double v) {
    col.push_back(c);
    val.push_back(v);
  }
  void end_row() { start.push_back(int(col.size())); }
};

Rows laplacian(int m) {  // the 5-point Laplacian on an m x m grid
  Rows a;
  a.n = m * m;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const int r = i * m + j;
      if (i > 0) a.add(r - m, -1.0);
      if (j > 0) a.add(r - 1, -1.0);
      a.add(r, 4.0);
      if (j < m - 1) a.add(r + 1, -1.0);
      if (i < m - 1) a.add(r + m, -1.0);
      a.end_row();
      a.b.push_back(1.0 + 0.001 * r);
    }
  return a;
}

Rows tridiagonal(int n) {
  Rows a;
  a.n = n;
  for (int r = 0; r < n; ++r) {
    if (r > 0) a.add(r - 1, -1.0);
    a.add(r, 2.5);
    if (r < n - 1) a.add(r + 1, -1.0);
    a.end_row();
    a.b.push_back(1.0);
  }
  return a;
}

Rows* CURRENT = nullptr;

void fill_matrix(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* s) {
  const Rows& a = *CURRENT;
  for (int r = 0; r < a.n; ++r)
    for (int k = a.start[r]; k < a.start[r + 1]; ++k)
      s->setMatrixElement(r, a.col[k], k, a.val[k], s);
}

void fill_rhs(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* s) {
  for (int r = 0; r < CURRENT->n; ++r) s->setRhsElement(r, CURRENT->b[r], s);
}

// The records of one instance with one linear system in matrix form.
struct Instance {
  SIM_SLOT slot{};
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  MODEL_DATA model{};
  SIM_STATE state{};
  SIM_DATA data{};
  THREAD_DATA td{};
  LINEAR_SYSTEM_DATA ls{};
  std::vector<double> rhs, x;
  explicit Instance(Rows& a, bool lis) : rhs(a.n), x(a.n, 0.0) {
    CURRENT = &a;
    data.slots = slots;
    data.model = &model;
    data.state = &state;
    state.linearSystems = &ls;
    state.warningLimit = 100;
    ls.size = a.n;
    ls.jacobianIndex = -1;
    ls.fillMatrix = fill_matrix;
    ls.fillRhs = fill_rhs;
    ls.rhs = rhs.data();
    ls.setMatrixElement = lis ? setMatrixElementLis : setMatrixElementKlu;
    ls.setRhsElement = lis ? setRhsElementLis : setRhsElementKlu;
    if (lis) {
      allocateLisData(a.n, a.n, int(a.col.size()), &ls.solverStorage);
    } else {
      allocateKluData(a.n, a.n, int(a.col.size()), &ls.solverStorage);
    }
  }
};

void klu(benchmark::State& state, Rows a) {
  Instance inst(a, false);
  solveKlu(&inst.data, &inst.td, 0, inst.x.data());  // analysis and first factorisation
  for (auto _ : state) benchmark::DoNotOptimize(solveKlu(&inst.data, &inst.td, 0, inst.x.data()));
  freeKluData(&inst.ls.solverStorage);
  std::free(inst.ls.solverStorage);
}

void lis(benchmark::State& state, Rows a) {
  Instance inst(a, true);
  for (auto _ : state) {
    std::fill(inst.x.begin(), inst.x.end(), 0.0);
    benchmark::DoNotOptimize(solveLis(&inst.data, &inst.td, 0, inst.x.data()));
  }
  freeLisData(&inst.ls.solverStorage);
  std::free(inst.ls.solverStorage);
}

void dense_dgesv(benchmark::State& state, Rows a) {
  int n = a.n, one = 1, info = 0;
  std::vector<double> dense(std::size_t(n) * n), matrix, b;
  for (int r = 0; r < n; ++r)
    for (int k = a.start[r]; k < a.start[r + 1]; ++k)
      dense[std::size_t(a.col[k]) * n + r] = a.val[k];
  std::vector<int> ipiv(n);
  for (auto _ : state) {
    matrix = dense;
    b = a.b;
    ref_lapack::reference().dgesv(&n, &one, matrix.data(), &n, ipiv.data(), b.data(), &n, &info);
    benchmark::DoNotOptimize(b.data());
  }
}

void tridiagonal_dgtsv(benchmark::State& state, Rows a) {
  int n = a.n, one = 1, info = 0;
  std::vector<double> dl(n - 1, -1.0), d(n, 2.5), du(n - 1, -1.0), b;
  for (auto _ : state) {
    std::vector<double> l = dl, m = d, u = du;
    b = a.b;
    ref_lapack::reference().dgtsv(&n, &one, l.data(), m.data(), u.data(), b.data(), &n, &info);
    benchmark::DoNotOptimize(b.data());
  }
}

BENCHMARK_CAPTURE(klu, laplacian_2500, laplacian(50))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dense_dgesv, laplacian_2500, laplacian(50))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lis, laplacian_2500, laplacian(50))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(klu, tridiagonal_10000, tridiagonal(10000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tridiagonal_dgtsv, tridiagonal_10000, tridiagonal(10000))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lis, tridiagonal_10000, tridiagonal(10000))->Unit(benchmark::kMillisecond);

}  // namespace
