// The parallel evaluation settled, through the native engine: call_step(0) of a synthetic model
// whose equation tasks burn a calibrated time, evaluated by the engine through the evaluation
// driver on the engine's worker pool with 2, 4, 8 and 14 threads, beside the model's plain
// sequential functionODE. A balanced wide graph of 2,000 tasks of 20 us each, and the same graph
// of 0.2 us tasks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_probe.hpp"
#include "lattix_tasks.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_simulation_runtime/lattix.h"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace lx = quarbel_simulation_runtime::lattix;
namespace ev = quarbel_sim_meta::lattix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t LEVELS = 10;
constexpr std::size_t WIDTH = 200;
constexpr std::size_t TASKS = LEVELS * WIDTH;

// The time every task burns, in microseconds.
double TASK_US = 20.0;

void burn(double us) {
  const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<long>(us * 1000.0));
  while (Clock::now() < end) {
  }
}

void burn_task(void*, THREAD_DATA*) { burn(TASK_US); }

int burn_ode(SIM_DATA*, THREAD_DATA*) {
  for (std::size_t i = 0; i < TASKS; ++i) burn(TASK_US);
  return 0;
}

// A balanced wide graph: 10 levels of 200 tasks, each task after two of the previous level.
std::vector<std::vector<std::uint32_t>> wide_graph() {
  std::vector<std::vector<std::uint32_t>> deps(TASKS);
  std::mt19937 rng(3);
  for (std::size_t level = 1; level < LEVELS; ++level) {
    for (std::size_t i = 0; i < WIDTH; ++i) {
      const auto base = static_cast<std::uint32_t>((level - 1) * WIDTH);
      const std::uint32_t a = base + static_cast<std::uint32_t>(rng() % WIDTH);
      std::uint32_t b = base + static_cast<std::uint32_t>(rng() % WIDTH);
      if (b == a) b = base + (a - base + 1) % WIDTH;
      deps[level * WIDTH + i] = {std::min(a, b), std::max(a, b)};
    }
  }
  return deps;
}

// The model's instance: functionODE burns every task in turn; the record holds one task
// function per equation, loaded from the graph's task-dependency file.
struct BurnInstance {
  engine_probe::ProbeInstance p;
  std::vector<LX_task_fn> functions = std::vector<LX_task_fn>(TASKS, burn_task);
  explicit BurnInstance(const std::string& dir) {
    p.cb.functionODE = burn_ode;
    p.cb.functionLocalKnownVars = nullptr;
    const char* tag = LX_Model_create("burn", &p.data, &p.thread.td);
    LX_Model_load_ODE_system(tag, functions.data());
  }
  ~BurnInstance() { lx::forget_model(&p.data); }
};

// The scratch directory holding the graph's task file; -inputPath points at it.
lattix_tasks::TaskDir& task_dir() {
  static lattix_tasks::TaskDir dir;
  static const bool written = [] {
    std::ofstream(dir.path() + "/burn_ode.json") << lattix_tasks::ode_json(wide_graph());
    return true;
  }();
  (void)written;
  return dir;
}

void settled(benchmark::State& st, double us) {
  TASK_US = us;
  quarbel_solvers::simflags::SimFlags f;
  f.lattixNumThreads = static_cast<std::int32_t>(st.range(0));
  const quarbel_testkit::ScopedFlags flags{f};
  lx::release_pool();  // the next plan starts a pool of this many threads
  BurnInstance in(task_dir().path());
  // The first call plans; the trial decides after 200 more.
  for (int i = 0; i < 201; ++i) {
    if (!in.p.engine->call_step(0, 0)) st.SkipWithError("evaluation failed");
  }
  for (auto _ : st) {
    if (!in.p.engine->call_step(0, 0)) st.SkipWithError("evaluation failed");
  }
  const auto& s = std::get<ev::SinglePlan>(in.p.engine->lattix_state()->mode);
  st.counters["parallel"] = s.trial.decision == ev::Decision::Parallel ? 1 : 0;
  st.counters["clusters"] = static_cast<double>(s.plan->tasks.size());
  st.counters["workers"] = lx::pool_workers();
}

void sequential(benchmark::State& st, double us) {
  TASK_US = us;
  for (auto _ : st) burn_ode(nullptr, nullptr);
}

void BM_Sequential_Wide20us(benchmark::State& st) { sequential(st, 20.0); }
void BM_Settled_Wide20us(benchmark::State& st) { settled(st, 20.0); }
void BM_Sequential_Tiny02us(benchmark::State& st) { sequential(st, 0.2); }
void BM_Settled_Tiny02us(benchmark::State& st) { settled(st, 0.2); }

BENCHMARK(BM_Sequential_Wide20us)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Settled_Wide20us)
    ->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sequential_Tiny02us)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Settled_Tiny02us)
    ->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
