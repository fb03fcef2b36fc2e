// integrate_to against the integrator called directly. Each pair integrates the same problem
// with the same tolerances: once through the integrator core (callbacks, model memory and a
// fake-engine model), once with a hand-written right-hand side or residual on the integrator's
// own arrays. Problems: the 1-D heat equation u_i' = u_{i-1} - 2 u_i + u_{i+1} (zero ends) of
// 100 and 1000 cells, with CVODE and IDA on KLU (the driver differences its Jacobian in three
// colour groups, the direct runs use the exact tridiagonal matrix) and DASKR at 100 cells with
// its own dense Jacobian as the driver runs it; and Robertson's kinetics with the dense
// solvers. The counters give the steps of each run. Goal: the driver within 1.3x of the direct
// run with the same steps.
#include <benchmark/benchmark.h>
#include <nvector/nvector_serial.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daskr/solver.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace sun = quarbel_solvers::sundials;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;

// --- The problems

struct Problem {
  enum class Kind { heat, robertson } kind;
  std::size_t n;
  double end;

  void f(const double* u, double* du) const {
    if (kind == Kind::robertson) {
      du[0] = -0.04 * u[0] + 1.0e4 * u[1] * u[2];
      du[1] = 0.04 * u[0] - 1.0e4 * u[1] * u[2] - 3.0e7 * u[1] * u[1];
      du[2] = 3.0e7 * u[1] * u[1];
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double left = i > 0 ? u[i - 1] : 0.0;
      const double right = i + 1 < n ? u[i + 1] : 0.0;
      du[i] = left - 2.0 * u[i] + right;
    }
  }
  std::vector<double> y0() const {
    if (kind == Kind::robertson) return {1.0, 0.0, 0.0};
    std::vector<double> u(n);
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = std::sin(M_PI * double(i + 1) / double(n + 1)) + (i % 2 == 0 ? 0.5 : -0.5);
    }
    return u;
  }
  // The tridiagonal pattern of the heat equation in three colour groups.
  JacAInfo pattern() const {
    JacAInfo jac;
    jac.size = static_cast<std::uint32_t>(n);
    jac.colour_groups.resize(3);
    for (std::uint32_t j = 0; j < n; ++j) {
      jac.colour_groups[j % 3].push_back(j);
      std::vector<std::uint32_t> rows;
      if (j > 0) rows.push_back(j - 1);
      rows.push_back(j);
      if (j + 1 < n) rows.push_back(j + 1);
      jac.column_rows.push_back(std::move(rows));
    }
    return jac;
  }
};

constexpr double TOLERANCE = 1e-6;

// --- The driver's run: the core over a fake-engine model, one integrate_to call to the end.

struct DriverRun {
  Layout layout;
  FakeEngine engine;
  quarbel_sim_meta::SimMeta meta;
  d::ThreadState state;

  DriverRun(const Problem& p, bool with_pattern)
      : layout(Layout::build(counts(p.n), {})), engine(FakeEngine::options_for_extra(layout, 64)) {
    state.swap();
    meta.layout = layout;
    meta.tolerance = TOLERANCE;
    meta.stop_time = p.end;
    if (with_pattern) meta.jac_a = p.pattern();
    const std::vector<double> y0 = p.y0();
    for (std::uint32_t i = 0; i < p.n; ++i) {
      engine.put_f64(layout.real_off + 8 * i, y0[i]);
      engine.put_f64(layout.state_nominal_off + 8 * i, 1.0);
    }
    const std::uint32_t x = layout.real_off, dx = layout.real_off + 8 * layout.state_count;
    engine.define("functionODE", [p, x, dx](FakeEngine& m) {
      p.f(reinterpret_cast<const double*>(m.host(x)), reinterpret_cast<double*>(m.host(dx)));
      return true;
    });
    engine.define("functionUpdateRelations", [](FakeEngine&) { return true; });
  }
  ~DriverRun() { state.swap(); }
  DriverRun(const DriverRun&) = delete;
  DriverRun& operator=(const DriverRun&) = delete;

  static LayoutCounts counts(std::size_t n) {
    LayoutCounts c;
    c.states = static_cast<std::uint32_t>(n);
    return c;
  }

  // Steps taken, or -1 on failure.
  std::int64_t run(const char* method, double end) {
    (void)engine.call_step(0, 0);
    auto core = d::SolverCore::create(meta, engine, method);
    if (!core) return -1;
    auto samples = d::Samples::load(engine, 0, layout, 0.0);
    auto clocks = quarbel_sim_meta::sync::Sync::create(engine, meta, 0);
    if (!samples || !clocks) return -1;
    d::ResCtx ctx = core->res_ctx(engine, layout);
    d::RES_CTX = &ctx;
    bool progress = false;
    auto r = core->integrate_to(engine, meta, ctx, end, *samples, *clocks, 0, progress);
    d::RES_CTX = nullptr;
    if (!r) return -1;
    quarbel_sim_meta::SolveStats stats;
    core->fill_stats(stats);
    return static_cast<std::int64_t>(stats.steps);
  }
};

// --- The direct runs

int direct_rhs(double, N_Vector y, N_Vector ydot, void* data) {
  static_cast<const Problem*>(data)->f(N_VGetArrayPointer(y), N_VGetArrayPointer(ydot));
  return 0;
}

int direct_res(double, N_Vector y, N_Vector yp, N_Vector r, void* data) {
  const Problem& p = *static_cast<const Problem*>(data);
  double* out = N_VGetArrayPointer(r);
  p.f(N_VGetArrayPointer(y), out);
  const double* dy = N_VGetArrayPointer(yp);
  for (std::size_t i = 0; i < p.n; ++i) out[i] = dy[i] - out[i];
  return 0;
}

// The exact tridiagonal Jacobian (times `scale`, plus `shift` on the diagonal) into a CSC matrix.
void heat_matrix(SUNMatrix J, std::size_t n, double scale, double shift) {
  sunindextype* cols = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rows = SUNSparseMatrix_IndexValues(J);
  double* v = SUNSparseMatrix_Data(J);
  sunindextype k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    cols[j] = k;
    if (j > 0) rows[k] = j - 1, v[k++] = scale;
    rows[k] = j, v[k++] = -2.0 * scale + shift;
    if (j + 1 < n) rows[k] = j + 1, v[k++] = scale;
  }
  cols[n] = k;
}

int direct_cvode_jac(double, N_Vector, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector,
                     N_Vector) {
  heat_matrix(J, static_cast<const Problem*>(data)->n, 1.0, 0.0);
  return 0;
}

int direct_ida_jac(double, double cj, N_Vector, N_Vector, N_Vector, SUNMatrix J, void* data,
                   N_Vector, N_Vector, N_Vector) {
  // dF/dy + cj dF/dy' for F = y' - f(y).
  heat_matrix(J, static_cast<const Problem*>(data)->n, -1.0, cj);
  return 0;
}

std::int64_t nnz(const Problem& p) { return static_cast<std::int64_t>(3 * p.n - 2); }

std::int64_t direct_cvode(Problem& p, bool klu) {
  const std::vector<double> y0 = p.y0(), atol(p.n, TOLERANCE);
  auto c = sun::Cvode::create(y0, atol, 0, 0.0, TOLERANCE, direct_rhs, nullptr, true, true,
                              klu ? nnz(p) : 0, klu ? direct_cvode_jac : nullptr);
  if (!c || !c->set_user_data(&p) || !c->set_stop_time(INFINITY)) return -1;
  double t = 0.0;
  for (;;) {
    const sun::StepOutcome out = c->step_internal(p.end, false, false, t);
    if (out.code == sun::StepCode::reached) break;
    if (out.flag != -1) return -1;  // "too much work" is continued, as the driver does
  }
  return static_cast<std::int64_t>(c->counters().steps);
}

std::int64_t direct_ida(Problem& p, bool klu) {
  const std::vector<double> y0 = p.y0(), atol(p.n, TOLERANCE);
  std::vector<double> yp0(p.n);
  p.f(y0.data(), yp0.data());
  auto c = sun::Ida::create(y0, yp0, atol, 0, 0.0, TOLERANCE, direct_res, nullptr,
                            klu ? sun::IdaLinearSolver::klu : sun::IdaLinearSolver::dense,
                            klu ? nnz(p) : 0, klu ? direct_ida_jac : nullptr, {});
  if (!c || !c->set_user_data(&p) || !c->set_stop_time(INFINITY)) return -1;
  double t = 0.0;
  for (;;) {
    const sun::StepOutcome out = c->step(p.end, false, t);
    if (out.code == sun::StepCode::reached) break;
    if (out.flag != -1) return -1;
  }
  return static_cast<std::int64_t>(c->counters().steps);
}

const Problem* daskr_problem = nullptr;

void daskr_res(const double*, const double* y, const double* yp, const double*, double* delta,
               std::int32_t*, double*, std::int32_t*) {
  daskr_problem->f(y, delta);
  for (std::size_t i = 0; i < daskr_problem->n; ++i) delta[i] = yp[i] - delta[i];
}

// DASKR with the settings the core builds (taken from a core, so that they are the same).
std::int64_t direct_daskr(const Problem& p, const d::DaskrVariant& settings) {
  daskr_problem = &p;
  std::vector<std::int32_t> info = settings.info, iwork = settings.iwork, jroot = {0};
  std::vector<double> rwork = settings.rwork, rtol = settings.rtol, atol = settings.atol;
  std::vector<double> y = p.y0(), yp(p.n);
  p.f(y.data(), yp.data());
  double t = 0.0, tout = p.end;
  std::int32_t idid = 0;
  const auto n = static_cast<std::int32_t>(p.n);
  do {
    daskr::solver::ddaskr(daskr_res, n, &t, y.data(), yp.data(), &tout, info.data(), rtol.data(),
                          atol.data(), &idid, rwork.data(), static_cast<std::int32_t>(rwork.size()),
                          iwork.data(), static_cast<std::int32_t>(iwork.size()), nullptr, nullptr,
                          daskr::solver::dummy_jacd, daskr::solver::dummy_jack,
                          daskr::solver::dummy_psol, daskr::solver::dummy_rt, 0, jroot.data());
    info[7] = 0;
  } while (idid == 1);
  return idid >= 0 ? iwork[10] : -1;
}

// --- The benchmarks: range(0) = cells (heat) or 3 (Robertson)

Problem problem_of(const benchmark::State& state, bool robertson) {
  if (robertson) return Problem{Problem::Kind::robertson, 3, 40.0};
  return Problem{Problem::Kind::heat, static_cast<std::size_t>(state.range(0)), 10.0};
}

void report(benchmark::State& state, std::int64_t steps) {
  if (steps < 0) state.SkipWithError("the run failed");
  state.counters["steps"] = static_cast<double>(steps);
}

// The driver's run with a method; CVODE and IDA on the heat equation use the tridiagonal
// pattern (KLU), DASKR its own dense Jacobian.
void driver(benchmark::State& state, const char* method, bool robertson) {
  const Problem p = problem_of(state, robertson);
  const bool daskr = std::string(method) == "dassl";
  simflags::SimFlags flags;
  flags.idaLS = robertson ? simflags::IdaLs::dense : simflags::IdaLs::klu;
  std::int64_t steps = 0;
  for (auto _ : state) {
    DriverRun run(p, !robertson && !daskr);
    simflags::swap_flags(flags);
    steps = run.run(method, p.end);
    simflags::swap_flags(flags);
  }
  report(state, steps);
}

void direct(benchmark::State& state, const char* method, bool robertson) {
  Problem p = problem_of(state, robertson);
  const std::string m = method;
  std::optional<d::DaskrVariant> settings;
  if (m == "dassl") {
    DriverRun model(p, false);
    auto core = d::SolverCore::create(model.meta, model.engine, "dassl");
    if (!core) {
      state.SkipWithError("no DASKR settings");
      return;
    }
    settings = std::get<d::DaskrVariant>(core->solver);
  }
  std::int64_t steps = 0;
  for (auto _ : state) {
    if (m == "cvode") steps = direct_cvode(p, !robertson);
    if (m == "ida") steps = direct_ida(p, !robertson);
    if (m == "dassl") steps = direct_daskr(p, *settings);
  }
  report(state, steps);
}

BENCHMARK_CAPTURE(driver, HeatCvode, "cvode", false)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, HeatCvode, "cvode", false)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver, HeatIda, "ida", false)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, HeatIda, "ida", false)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver, HeatDaskr, "dassl", false)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, HeatDaskr, "dassl", false)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver, RobertsonCvode, "cvode", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, RobertsonCvode, "cvode", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver, RobertsonIda, "ida", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, RobertsonIda, "ida", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver, RobertsonDaskr, "dassl", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(direct, RobertsonDaskr, "dassl", true)->Unit(benchmark::kMillisecond);

}  // namespace
