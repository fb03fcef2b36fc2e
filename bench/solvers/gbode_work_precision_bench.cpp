// Work-precision of the generic Runge-Kutta integrator against SUNDIALS called directly:
// - dopri45, fehlberg45 and fehlberg78 against ERKStep with the same Butcher tables (embedded
//   weights included) on the Arenstorf orbit and the Pleiades problem;
// - esdirk4 against ARKStep with its fourth-order DIRK table and against CVODE's BDF, on
//   Robertson's kinetics and a Brusselator of 500 cells (banded linear solvers for SUNDIALS, the
//   sparse path for ours).
//
// Point/<problem>/<solver>/<tol> times one integration; its counters are the global error
// against a tight CVODE reference (max |y - ref| / (1 + |ref|)), the right-hand-side evaluations
// (finite-difference Jacobian evaluations included) and the steps.
//
// Ratio/<problem>/<ours>/<theirs> runs both tolerance sweeps and compares at equal accuracy: for
// each of our points whose error lies inside the other solver's error range, the other solver's
// work is interpolated (log-log, piecewise linear) at that error. evals_ratio and time_ratio are
// the geometric means of ours / theirs; goal is the ratio both should stay below (time only for
// the implicit comparisons). Times of the sweep are the fastest of repeated runs.
//
// The two-rate mode (-gbratio 0.05) of esdirk4 is compared with single-rate esdirk4 the same
// way, on a stiff chain of 1000 states with ten fast elements (selective evaluation of the fast
// states); its goal is 0.7 of the single-rate time.
#include <benchmark/benchmark.h>

#include <arkode/arkode_arkstep.h>
#include <arkode/arkode_erkstep.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gbode_arkode_tables.hpp"
#include "gbode_problems.hpp"
#include "ode_models.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace simflags = quarbel_solvers::simflags;
using gbode_problems::Problem;
using gbode_problems::Vec;

// The model without any recording: every evaluation goes straight to the problem; the
// selective evaluation computes the selected states only when the problem can.
class LeanOde : public quarbel_solvers::test_support::PlainOde {
 public:
  explicit LeanOde(const Problem& p) : PlainOde(p.n, 1.0, 1e300, -1e300), p_(p) {}
  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override {
    ++calls_;
    p_.f(t, x.data(), xdot.data());
    return {};
  }
  void select_fast_states(std::span<const std::size_t> states) override {
    selected_.assign(states.begin(), states.end());
  }
  quarbel::Status eval_fast(double t, std::span<const double> x, std::span<double> xdot) override {
    if (!p_.f_at) return eval(t, x, xdot);
    ++calls_;
    for (const std::size_t i : selected_) xdot[i] = p_.f_at(t, x.data(), i);
    return {};
  }
  quarbel::Status eval_zc(double, std::span<const double>, std::span<double>) override {
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }
  const quarbel_solvers::IndexLists& jac_colors() const override { return p_.colours; }
  const quarbel_solvers::IndexLists& jac_rows_by_col() const override { return p_.rows; }

 private:
  const Problem& p_;
  std::vector<std::size_t> selected_;
};

struct Run {
  double error = std::numeric_limits<double>::quiet_NaN();
  double evals = 0.0;
  double steps = 0.0;
  double seconds = 0.0;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Problem& problem(const std::string& name) {
  static std::map<std::string, Problem> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    Problem p = name == "arenstorf"   ? gbode_problems::arenstorf()
                : name == "pleiades"  ? gbode_problems::pleiades()
                : name == "robertson" ? gbode_problems::robertson()
                : name == "fast_chain" ? gbode_problems::fast_chain(1000)
                                      : gbode_problems::brusselator(500);
    it = cache.emplace(name, std::move(p)).first;
  }
  return it->second;
}

const Vec& reference(const std::string& name) {
  static std::map<std::string, Vec> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    it = cache.emplace(name, gbode_problems::reference(problem(name), 1e-13, 1e-14)).first;
  }
  return it->second;
}

double error_of(const std::string& name, const Vec& y) {
  const Vec& ref = reference(name);
  if (ref.size() != y.size()) return std::numeric_limits<double>::quiet_NaN();
  return gbode_problems::global_error(y, ref);
}

Run run_ours_with(const std::string& name, std::vector<simflags::NamedText> options,
                  double tol) {
  Problem& p = problem(name);
  simflags::SimFlags flags;
  flags.gb_options = std::move(options);
  simflags::set_flags(std::move(flags));
  Run out;
  const auto start = Clock::now();
  auto made = gb::Gbode::make(p.n, 0, p.colours.size(), false, false, {tol, tol},
                              [](bool) { return std::uint8_t{1}; });
  if (!made) return out;
  gb::Gbode g = std::move(*made);
  g.h_init = p.t_end / 500;
  g.t_stop = p.t_end;
  LeanOde ode(p);
  double time = 0.0;
  Vec y = p.y0;
  const bool ok = g.step(ode, time, y, p.t_end, 1e300).has_value();
  out.seconds = seconds_since(start);
  simflags::set_flags({});
  if (!ok) return out;
  out.error = error_of(name, y);
  out.evals = static_cast<double>(ode.calls());
  out.steps = static_cast<double>(g.stat_steps);
  return out;
}

Run run_ours(const std::string& name, const std::string& method, double tol) {
  return run_ours_with(name, {{"gbm", method}}, tol);
}

Run run_two_rate(const std::string& name, const std::string& method, double tol) {
  return run_ours_with(name, {{"gbm", method}, {"gbratio", "0.05"}}, tol);
}

int sundials_rhs(realtype t, N_Vector y, N_Vector ydot, void* user) {
  static_cast<const Problem*>(user)->f(t, NV_DATA_S(y), NV_DATA_S(ydot));
  return 0;
}

struct Sundials {
  SUNContext ctx = nullptr;
  N_Vector y = nullptr;
  SUNMatrix m = nullptr;
  SUNLinearSolver ls = nullptr;
  ARKodeButcherTable table = nullptr;
  explicit Sundials(const Problem& p) {
    SUNContext_Create(nullptr, &ctx);
    y = N_VNew_Serial(static_cast<sunindextype>(p.n), ctx);
    for (std::size_t i = 0; i < p.n; ++i) NV_Ith_S(y, i) = p.y0[i];
  }
  // A banded or dense direct linear solver for the problem.
  void linear_solver(const Problem& p) {
    const auto n = static_cast<sunindextype>(p.n);
    m = p.band >= 0 ? SUNBandMatrix(n, p.band, p.band, ctx) : SUNDenseMatrix(n, n, ctx);
    ls = p.band >= 0 ? SUNLinSol_Band(y, m, ctx) : SUNLinSol_Dense(y, m, ctx);
  }
  // The run's figures: its error when the integration succeeded.
  Run outcome(const std::string& name, const Problem& p, bool ok, double seconds, long evals,
              long steps) const {
    Run out;
    out.seconds = seconds;
    if (!ok) return out;
    out.error = error_of(name, Vec(NV_DATA_S(y), NV_DATA_S(y) + p.n));
    out.evals = static_cast<double>(evals);
    out.steps = static_cast<double>(steps);
    return out;
  }
  ~Sundials() {
    if (table) ARKodeButcherTable_Free(table);
    if (ls) SUNLinSolFree(ls);
    if (m) SUNMatDestroy(m);
    N_VDestroy(y);
    SUNContext_Free(&ctx);
  }
};

Run run_erkstep(const std::string& name, const std::string& method, double tol) {
  Problem& p = problem(name);
  const gb::GbMethod code = *gb::conf::lookup<gb::GbMethod>("gbm", method);
  const auto tab = gb::tableau::init(code, gb::ErrMethod::default_, p.n).tableau;
  const auto start = Clock::now();
  Sundials s(p);
  void* mem = ERKStepCreate(sundials_rhs, 0.0, s.y, s.ctx);
  ERKStepSetUserData(mem, &p);
  s.table = gbode_arkode::butcher(tab, true);
  ERKStepSetTable(mem, s.table);
  ERKStepSStolerances(mem, tol, tol);
  ERKStepSetMaxNumSteps(mem, 100000000);
  ERKStepSetStopTime(mem, p.t_end);
  realtype t = 0.0;
  const bool ok = ERKStepEvolve(mem, p.t_end, s.y, &t, ARK_NORMAL) >= 0;
  const double seconds = seconds_since(start);
  long nfe = 0, steps = 0;
  ERKStepGetNumRhsEvals(mem, &nfe);
  ERKStepGetNumSteps(mem, &steps);
  ERKStepFree(&mem);
  return s.outcome(name, p, ok, seconds, nfe, steps);
}

Run run_arkstep(const std::string& name, const std::string&, double tol) {
  Problem& p = problem(name);
  const auto start = Clock::now();
  Sundials s(p);
  void* mem = ARKStepCreate(nullptr, sundials_rhs, 0.0, s.y, s.ctx);
  ARKStepSetUserData(mem, &p);
  ARKStepSetOrder(mem, 4);
  ARKStepSStolerances(mem, tol, tol);
  ARKStepSetMaxNumSteps(mem, 100000000);
  s.linear_solver(p);
  ARKStepSetLinearSolver(mem, s.ls, s.m);
  ARKStepSetStopTime(mem, p.t_end);
  realtype t = 0.0;
  const bool ok = ARKStepEvolve(mem, p.t_end, s.y, &t, ARK_NORMAL) >= 0;
  const double seconds = seconds_since(start);
  long fe = 0, fi = 0, fls = 0, steps = 0;
  ARKStepGetNumRhsEvals(mem, &fe, &fi);
  ARKStepGetNumLinRhsEvals(mem, &fls);
  ARKStepGetNumSteps(mem, &steps);
  ARKStepFree(&mem);
  return s.outcome(name, p, ok, seconds, fe + fi + fls, steps);
}

Run run_cvode(const std::string& name, const std::string&, double tol) {
  Problem& p = problem(name);
  const auto start = Clock::now();
  Sundials s(p);
  void* mem = CVodeCreate(CV_BDF, s.ctx);
  CVodeInit(mem, sundials_rhs, 0.0, s.y);
  CVodeSetUserData(mem, &p);
  CVodeSStolerances(mem, tol, tol);
  CVodeSetMaxNumSteps(mem, 100000000);
  s.linear_solver(p);
  CVodeSetLinearSolver(mem, s.ls, s.m);
  CVodeSetStopTime(mem, p.t_end);
  realtype t = 0.0;
  const bool ok = CVode(mem, p.t_end, s.y, &t, CV_NORMAL) >= 0;
  const double seconds = seconds_since(start);
  long nfe = 0, fls = 0, steps = 0;
  CVodeGetNumRhsEvals(mem, &nfe);
  CVodeGetNumLinRhsEvals(mem, &fls);
  CVodeGetNumSteps(mem, &steps);
  CVodeFree(&mem);
  return s.outcome(name, p, ok, seconds, nfe + fls, steps);
}

using Runner = Run (*)(const std::string&, const std::string&, double);

struct Solver {
  std::string name;
  Runner run;
};

const Solver ours{"ours", run_ours};
const Solver erkstep{"erkstep", run_erkstep};
const Solver arkstep{"arkstep", run_arkstep};
const Solver cvode{"cvode_bdf", run_cvode};
const Solver two_rate{"two_rate", run_two_rate};

std::vector<double> tolerances(double loosest, double tightest) {
  std::vector<double> out;
  for (double e = std::log10(loosest); e >= std::log10(tightest) - 1e-9; e -= 1.0) {
    out.push_back(std::pow(10.0, e));
  }
  return out;
}

// The fastest of repeated runs, repeated until 0.2 s are spent (at least three runs).
Run timed(const Solver& solver, const std::string& name, const std::string& method, double tol) {
  Run best = solver.run(name, method, tol);
  double spent = best.seconds;
  for (int k = 1; k < 3 || spent < 0.2; ++k) {
    const Run r = solver.run(name, method, tol);
    spent += r.seconds;
    best.seconds = std::min(best.seconds, r.seconds);
  }
  return best;
}

// Work of `theirs` interpolated log-log at `error`; NaN outside their error range.
double work_at(std::vector<std::pair<double, double>> theirs, double error) {
  std::sort(theirs.begin(), theirs.end());
  for (std::size_t i = 0; i + 1 < theirs.size(); ++i) {
    const auto [e0, w0] = theirs[i];
    const auto [e1, w1] = theirs[i + 1];
    if (error < e0 || error > e1) continue;
    if (e1 == e0) return w0;
    const double s = (std::log(error) - std::log(e0)) / (std::log(e1) - std::log(e0));
    return std::exp(std::log(w0) + s * (std::log(w1) - std::log(w0)));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Geometric mean of ours / theirs at equal accuracy over the comparable points.
double equal_accuracy_ratio(const std::vector<Run>& mine, const std::vector<Run>& other,
                            double Run::*work) {
  std::vector<std::pair<double, double>> theirs;
  for (const Run& r : other) {
    if (std::isfinite(r.error) && r.error > 0.0) theirs.emplace_back(r.error, r.*work);
  }
  double sum = 0.0;
  int count = 0;
  for (const Run& r : mine) {
    if (!std::isfinite(r.error) || r.error <= 0.0) continue;
    const double w = work_at(theirs, r.error);
    if (!std::isfinite(w) || w <= 0.0) continue;
    sum += std::log(r.*work / w);
    ++count;
  }
  return count > 0 ? std::exp(sum / count) : std::numeric_limits<double>::quiet_NaN();
}

void point(benchmark::State& state, const Solver& solver, std::string name, std::string method,
           double tol) {
  reference(name);
  Run r;
  for (auto _ : state) {
    r = solver.run(name, method, tol);
    benchmark::DoNotOptimize(r);
  }
  state.counters["error"] = r.error;
  state.counters["evals"] = r.evals;
  state.counters["steps"] = r.steps;
}

void ratio(benchmark::State& state, const Solver& me, const Solver& other, std::string name,
           std::string method, std::vector<double> tols, double goal, bool evals_goal) {
  reference(name);
  double evals = 0.0, time = 0.0;
  for (auto _ : state) {
    std::vector<Run> mine, theirs;
    for (double tol : tols) {
      mine.push_back(timed(me, name, method, tol));
      theirs.push_back(timed(other, name, method, tol));
    }
    evals = equal_accuracy_ratio(mine, theirs, &Run::evals);
    time = equal_accuracy_ratio(mine, theirs, &Run::seconds);
  }
  state.counters["evals_ratio"] = evals;
  state.counters["time_ratio"] = time;
  state.counters["goal"] = goal;
  state.counters["met"] = (time <= goal && (!evals_goal || evals <= goal)) ? 1.0 : 0.0;
}

struct Comparison {
  std::string problem;
  std::string method;
  const Solver* other;
  std::vector<double> tols;
  double goal;
  bool evals_goal;
  const Solver* mine = &ours;
};

std::vector<Comparison> comparisons() {
  std::vector<Comparison> out;
  for (const char* pr : {"arenstorf", "pleiades"}) {
    for (const char* m : {"dopri45", "fehlberg45", "fehlberg78"}) {
      out.push_back({pr, m, &erkstep, tolerances(1e-4, 1e-10), 1.1, true});
    }
  }
  out.push_back({"robertson", "esdirk4", &arkstep, tolerances(1e-4, 1e-8), 1.25, false});
  out.push_back({"robertson", "esdirk4", &cvode, tolerances(1e-4, 1e-8), 1.25, false});
  out.push_back({"brusselator", "esdirk4", &arkstep, tolerances(1e-4, 1e-7), 1.25, false});
  out.push_back({"brusselator", "esdirk4", &cvode, tolerances(1e-4, 1e-7), 1.25, false});
  out.push_back({"fast_chain", "esdirk4", &ours, tolerances(1e-3, 1e-6), 0.7, false, &two_rate});
  return out;
}

std::string tol_name(double tol) {
  return "1e" + std::to_string(static_cast<int>(std::lround(std::log10(tol))));
}

void register_all() {
  std::vector<std::pair<std::string, std::string>> ours_points;
  for (const Comparison& c : comparisons()) {
    for (double tol : c.tols) {
      const std::string tail = "/" + c.problem + "/" + c.method + "/" + tol_name(tol);
      benchmark::RegisterBenchmark(("Point/" + c.other->name + tail).c_str(), point, *c.other,
                                   c.problem, c.method, tol)
          ->Unit(benchmark::kMillisecond);
      const std::pair<std::string, std::string> key{c.problem + c.method, tail};
      if (std::find(ours_points.begin(), ours_points.end(), key) == ours_points.end()) {
        ours_points.push_back(key);
        benchmark::RegisterBenchmark(("Point/" + c.mine->name + tail).c_str(), point, *c.mine,
                                     c.problem, c.method, tol)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const Comparison& c : comparisons()) {
    benchmark::RegisterBenchmark(
        ("Ratio/" + c.problem + "/" + c.method + "/" + c.mine->name + "/" + c.other->name)
            .c_str(),
        ratio, *c.mine, *c.other, c.problem, c.method, c.tols, c.goal, c.evals_goal)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

const bool registered = (register_all(), true);

}  // namespace
