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

#include "quarbel_nls/gbode.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/ode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
using quarbel_solvers::IndexLists;

constexpr std::size_t n = 1000;
constexpr double coupling = 100.0;
constexpr double gamma_h = 0.01;

// f_i = c (x_{i-1} - 2 x_i + x_{i+1}) - x_i^3, zero outside.
void rhs(const double* x, double* f) {
  for (std::size_t i = 0; i < n; ++i) {
    const double left = i > 0 ? x[i - 1] : 0.0, right = i + 1 < n ? x[i + 1] : 0.0;
    f[i] = coupling * (left - 2 * x[i] + right) - x[i] * x[i] * x[i];
  }
}

class BandOde final : public quarbel_solvers::Ode {
 public:
  BandOde() : ones_(n, 1.0), maxs_(n, 1e300), mins_(n, -1e300) {
    rows_.resize(n);
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t r = c > 0 ? c - 1 : 0; r <= std::min(n - 1, c + 1); ++r)
        rows_[c].push_back(static_cast<std::uint32_t>(r));
    colours_.resize(3);
    for (std::size_t c = 0; c < n; ++c) colours_[c % 3].push_back(static_cast<std::uint32_t>(c));
  }
  quarbel::Status eval(double, std::span<const double> x, std::span<double> f) override {
    rhs(x.data(), f.data());
    return {};
  }
  quarbel::Status eval_zc(double, std::span<const double>, std::span<double>) override {
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }
  std::span<const double> nominals() const override { return ones_; }
  double nominal_factor() const override { return 1.0; }
  std::span<const double> maxs() const override { return maxs_; }
  std::span<const double> mins() const override { return mins_; }
  const IndexLists& jac_colors() const override { return colours_; }
  const IndexLists& jac_rows_by_col() const override { return rows_; }
  bool jacobian_vector(double, std::span<const double> x, std::span<const double> s,
                       std::span<double> out) override {
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i > 0 ? s[i - 1] : 0.0, right = i + 1 < n ? s[i + 1] : 0.0;
      out[i] = coupling * (left - 2 * s[i] + right) - 3 * x[i] * x[i] * s[i];
    }
    return true;
  }
  bool has_jacobian_vector() const override { return true; }
  bool jacobian_matrix(double, std::span<const double>, quarbel_solvers::JacobianMethodCode,
                       std::span<double>) override {
    return false;
  }
  void set_context_jacobian() override {}
  void set_context_algebraic() override {}
  void select_fast_states(std::span<const std::size_t>) override {}
  quarbel::Status eval_fast(double t, std::span<const double> x, std::span<double> f) override {
    return eval(t, x, f);
  }
  void restore_zc(std::span<const double>) override {}
  quarbel_solvers::ErrorStageToken catch_begin() override { return {}; }
  bool catch_end(quarbel_solvers::ErrorStageToken) override { return false; }
  std::uint64_t calls() const override { return 0; }

 private:
  std::vector<double> ones_, maxs_, mins_;
  IndexLists rows_, colours_;
};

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
  BandOde model;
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
  rhs(x, f);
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
      v[k] = r == c ? gamma_h * (-2 * coupling - 3 * x[c] * x[c]) - 1.0 : gamma_h * coupling;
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
