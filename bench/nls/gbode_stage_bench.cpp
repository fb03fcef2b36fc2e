// Time per stage solve of the generic Runge-Kutta integrator through the installed nonlinear-solver
// hook (GbNlsGeneric with the "kinsol" ladder, the model's Jacobian-vector products) against
// KINSOL called directly with the same KLU solver, tolerance, iteration and set-up limits and
// scales, on the implicit stage x = y + g f(x) of a banded system of 1000 states.

#include <benchmark/benchmark.h>
#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gbode_stage_models.hpp"
#include "quarbel_nls/gbode.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/ode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;

constexpr std::size_t n = 1000;
constexpr double coupling = 100.0;
constexpr double gamma_h = 0.01;

// f_i = c (x_{i-1} - 2 x_i + x_{i+1}) - x_i^3, zero outside.
const quarbel_solvers::test_support::ChainOde& chain() {
  static const quarbel_solvers::test_support::ChainOde model(n, coupling, true);
  return model;
}

const std::vector<double>& y_old() {
  static const std::vector<double> y = [] {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.01 * double(i));
    return v;
  }();
  return y;
}

void BM_HookedStage(benchmark::State& state) {
  quarbel_solvers::simflags::set_flags({});
  quarbel_nls::gbode::install();
  quarbel_solvers::test_support::ChainOde model(n, coupling, true);
  gb::StageResidual res;
  res.known = y_old();
  res.gamma_h = gamma_h;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(n, n, gb::NlsMethod::kinsol, true);
  std::vector<double> x(n);
  const std::vector<double> nominal(n, 1.0);
  for (auto _ : state) {
    if (g.solve(model, res, 0.0, {y_old(), y_old(), y_old()}, nominal, x).failed)
      state.SkipWithError("not solved");
    benchmark::DoNotOptimize(x.data());
  }
  gb::nls_hook::set_nls_hook(nullptr);
}

// The stage residual and its CSC Jacobian (rows ascending) for direct KINSOL.
int direct_residual(N_Vector u, N_Vector fv, void*) {
  const double* x = N_VGetArrayPointer(u);
  double* f = N_VGetArrayPointer(fv);
  chain().rhs(x, f);
  const auto& y = y_old();
  for (std::size_t i = 0; i < n; ++i) f[i] = gamma_h * f[i] + y[i] - x[i];
  return 0;
}

int direct_jacobian(N_Vector u, N_Vector, SUNMatrix J, void*, N_Vector, N_Vector) {
  const double* x = N_VGetArrayPointer(u);
  double* v = SUNSparseMatrix_Data(J);
  sunindextype* ptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* idx = SUNSparseMatrix_IndexValues(J);
  sunindextype k = 0;
  for (std::size_t c = 0; c < n; ++c) {
    ptr[c] = k;
    for (std::size_t r = c > 0 ? c - 1 : 0; r <= std::min(n - 1, c + 1); ++r) {
      idx[k] = sunindextype(r);
      v[k] = gamma_h * chain().jacobian(x, r, c) - (r == c ? 1.0 : 0.0);
      ++k;
    }
  }
  ptr[n] = k;
  return 0;
}

void BM_DirectKinsol(benchmark::State& state) {
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  void* mem = KINCreate(ctx);
  const auto m = sunindextype(n);
  N_Vector u = N_VNew_Serial(m, ctx), us = N_VNew_Serial(m, ctx), fs = N_VNew_Serial(m, ctx);
  SUNMatrix A = SUNSparseMatrix(m, m, sunindextype(3 * n - 2), CSC_MAT, ctx);
  SUNLinearSolver LS = SUNLinSol_KLU(u, A, ctx);
  KINInit(mem, direct_residual, u);
  KINSetLinearSolver(mem, LS, A);
  KINSetJacFn(mem, direct_jacobian);
  // The first ladder phase: tolerance 1e-12, 20 iterations, a set-up every 10.
  KINSetFuncNormTol(mem, 1e-12);
  KINSetNumMaxIters(mem, 20);
  KINSetMaxSetupCalls(mem, 10);
  // The scales the library uses at this start: 1/max(nominal, |u|) and the inverse row maxima
  // of the Jacobian.
  for (std::size_t i = 0; i < n; ++i) NV_Ith_S(u, i) = y_old()[i];
  direct_jacobian(u, nullptr, A, nullptr, nullptr, nullptr);
  std::vector<double> r(n, 1e-12);
  const double* v = SUNSparseMatrix_Data(A);
  const sunindextype* idx = SUNSparseMatrix_IndexValues(A);
  for (sunindextype k = 0; k < sunindextype(3 * n - 2); ++k)
    r[idx[k]] = std::max(r[idx[k]], std::fabs(v[k]));
  for (std::size_t i = 0; i < n; ++i) {
    NV_Ith_S(us, i) = 1.0 / std::max(1.0, std::fabs(y_old()[i]));
    NV_Ith_S(fs, i) = 1.0 / r[i];
  }
  bool first = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) NV_Ith_S(u, i) = y_old()[i];
    KINSetNoInitSetup(mem, first ? SUNFALSE : SUNTRUE);
    first = false;
    if (KINSol(mem, u, KIN_LINESEARCH, us, fs) < 0) state.SkipWithError("not solved");
    benchmark::DoNotOptimize(N_VGetArrayPointer(u));
  }
  KINFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(u);
  N_VDestroy(us);
  N_VDestroy(fs);
  SUNContext_Free(&ctx);
}

BENCHMARK(BM_HookedStage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectKinsol)->Unit(benchmark::kMicrosecond);

}  // namespace
