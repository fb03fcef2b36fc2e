// The parallel evaluation settled, through the native engine: call_step(0) of a synthetic model
// whose equation tasks burn a calibrated time, evaluated by the engine through the evaluation
// driver on the engine's worker pool with 2, 4, 8 and 14 threads, beside the model's plain
// sequential functionODE. A balanced wide graph of 2,000 tasks of 20 us each; the same graph of
// 0.2 us tasks, whose 200-wide levels still hold 40 us of work each, so that a few threads pay;
// and a deep narrow graph of 2,000 tasks of 0.2 us, whose levels hold less work than handing a
// cluster to another thread costs, so that the trial should settle on sequential evaluation.
// Beside each settled time the counters give the medians the trial measured.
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

constexpr std::size_t TASKS = 2000;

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

// A layered graph of TASKS tasks in levels of `width`, each task after two of the previous
// level: 10 levels of 200 (wide) or 500 levels of 4 (deep).
std::vector<std::vector<std::uint32_t>> layered_graph(std::size_t width) {
  std::vector<std::vector<std::uint32_t>> deps(TASKS);
  std::mt19937 rng(3);
  for (std::size_t level = 1; level < TASKS / width; ++level) {
    for (std::size_t i = 0; i < width; ++i) {
      const auto base = static_cast<std::uint32_t>((level - 1) * width);
      const std::uint32_t a = base + static_cast<std::uint32_t>(rng() % width);
      std::uint32_t b = base + static_cast<std::uint32_t>(rng() % width);
      if (b == a) b = base + (a - base + 1) % static_cast<std::uint32_t>(width);
      deps[level * width + i] = {std::min(a, b), std::max(a, b)};
    }
  }
  return deps;
}

constexpr std::size_t WIDE = 200;
constexpr std::size_t DEEP = 4;

// The model's instance: functionODE burns every task in turn; the record holds one task
// function per equation, loaded from the task-dependency file of the model `name`.
struct BurnInstance {
  engine_probe::ProbeInstance p;
  std::vector<LX_task_fn> functions = std::vector<LX_task_fn>(TASKS, burn_task);
  explicit BurnInstance(const char* name) {
    p.cb.functionODE = burn_ode;
    p.cb.functionLocalKnownVars = nullptr;
    const char* tag = LX_Model_create(name, &p.data, &p.thread.td);
    LX_Model_load_ODE_system(tag, functions.data());
  }
  ~BurnInstance() { lx::forget_model(&p.data); }
};

// The scratch directory holding the graphs' task files, "wide" and "deep"; -inputPath points at
// it.
lattix_tasks::TaskDir& task_dir() {
  static lattix_tasks::TaskDir dir;
  static const bool written = [] {
    std::ofstream(dir.path() + "/wide_ode.json") << lattix_tasks::ode_json(layered_graph(WIDE));
    std::ofstream(dir.path() + "/deep_ode.json") << lattix_tasks::ode_json(layered_graph(DEEP));
    return true;
  }();
  (void)written;
  return dir;
}

// The median of a trial's samples (sorted when it decided), in microseconds.
double median_us(const std::vector<double>& ms) {
  return ms.empty() ? 0.0 : 1000.0 * ms[ms.size() / 2];
}

void settled(benchmark::State& st, const char* graph, double us) {
  TASK_US = us;
  quarbel_solvers::simflags::SimFlags f;
  f.lattixNumThreads = static_cast<std::int32_t>(st.range(0));
  const quarbel_testkit::ScopedFlags flags{f};
  task_dir();
  lx::release_pool();  // the next plan starts a pool of this many threads
  BurnInstance in(graph);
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
  st.counters["trial_par_us"] = median_us(s.trial.par_times);
  st.counters["trial_seq_us"] = median_us(s.trial.seq_times);
}

void sequential(benchmark::State& st, double us) {
  TASK_US = us;
  for (auto _ : st) burn_ode(nullptr, nullptr);
}

void BM_Sequential_Wide20us(benchmark::State& st) { sequential(st, 20.0); }
void BM_Settled_Wide20us(benchmark::State& st) { settled(st, "wide", 20.0); }
void BM_Sequential_Tiny02us(benchmark::State& st) { sequential(st, 0.2); }
void BM_Settled_Tiny02us(benchmark::State& st) { settled(st, "wide", 0.2); }
void BM_Settled_DeepTiny02us(benchmark::State& st) { settled(st, "deep", 0.2); }

BENCHMARK(BM_Sequential_Wide20us)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Settled_Wide20us)
    ->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sequential_Tiny02us)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Settled_Tiny02us)
    ->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Settled_DeepTiny02us)
    ->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
