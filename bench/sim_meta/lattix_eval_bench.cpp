// The parallel evaluation settled: evaluate_ode on a synthetic model whose tasks burn a
// calibrated time, on 2, 4, 8 and 14 threads, beside the model's plain sequential function; and
// the time of each clustering pass on 20,000 tasks.
//
// The engine's worker pool is stood in for by a small pool here: it runs a plan's clusters once
// all their predecessors have finished, each cluster's tasks in order on one thread, the calling
// thread taking part.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "quarbel_sim_meta/lattix/clustering.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;
using Clock = std::chrono::steady_clock;

// Spins instead of sleeping, so a task keeps its core busy as real work would. The time is cut to
// whole nanoseconds: 0.2 us becomes 200.
void burn(double us) {
  const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<long>(us * 1000.0));
  while (Clock::now() < end) {
  }
}

// Workers sleep until run() publishes a plan, then share its clusters with the caller through
// drain(). The mutex guards the plan's progress, and a single run() may be active at a time.
class Pool {
 public:
  // Counts from 1 because the calling thread is the remaining one; with one thread there are no
  // workers and run() does everything itself.
  explicit Pool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      // Set under the lock, so a worker cannot check the condition, miss the notification and then
      // sleep for good, which would hang the join.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  template <class Run>
  void run(const Plan& plan, Run task) {
    // Turns the predecessor lists into successor lists, once per plan id while the same plan is
    // repeated. This relies on different plans having different, nonzero ids, since prepared_
    // starts at 0. No lock is needed here: after_ is read only by a thread finishing a cluster,
    // and none is running between runs.
    if (plan.id != prepared_) {
      after_.assign(plan.tasks.size(), {});
      for (std::size_t k = 0; k < plan.tasks.size(); ++k) {
        for (const auto p : plan.preds[k]) after_[static_cast<std::size_t>(p)].push_back(k);
      }
      prepared_ = plan.id;
    }
    {
      std::lock_guard lock(mu_);
      plan_ = &plan;
      task_ = task;
      waiting_.assign(plan.tasks.size(), 0);
      ready_.clear();
      for (std::size_t k = 0; k < plan.tasks.size(); ++k) {
        // Counts entries, not distinct predecessors. A predecessor listed twice also appears twice
        // in after_, so the count still reaches zero. The plan must be free of cycles, or some
        // clusters never become ready and drain() waits forever.
        waiting_[k] = plan.preds[k].size();
        if (waiting_[k] == 0) ready_.push_back(k);
      }
      left_ = plan.tasks.size();
      ++generation_;
    }
    cv_.notify_all();
    // Returns only when left_ is 0, so the wait below finds its condition already met. An empty
    // plan returns at once.
    drain();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return left_ == 0; });
    // A worker that slept through the whole run still sees a new generation; the null plan keeps
    // it asleep until the next one.
    plan_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // Comparing generations stops a worker from entering again a plan it has already drained.
        cv_.wait(lock, [&] { return stop_ || (generation_ != seen && plan_); });
        if (stop_) return;
        seen = generation_;
      }
      drain();
    }
  }

  // Runs ready clusters until none is left for this plan.
  void drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      // An empty ready list does not mean the end: a cluster running on another thread may still
      // release successors, so the thread waits for those or for the last cluster to finish.
      cv_.wait(lock, [&] { return !ready_.empty() || left_ == 0; });
      if (left_ == 0) return;
      const std::size_t k = ready_.back();
      ready_.pop_back();
      // Read under the lock; the plan outlives its use here because run() cannot return while this
      // cluster still counts in left_.
      const Plan& plan = *plan_;
      // The tasks run without the lock, otherwise the clusters would run one after another.
      lock.unlock();
      for (const auto t : plan.tasks[k]) task_(t);
      lock.lock();
      bool woke = false;
      for (const auto k2 : after_[k]) {
        // A cluster with two predecessors starts at 2; the first to finish leaves 1, the second
        // leaves 0 and makes it ready.
        if (--waiting_[k2] == 0) {
          ready_.push_back(k2);
          woke = true;
        }
      }
      // Lowered after the cluster has run, not when it is taken, so 0 means that all work is done.
      // The threads waiting in drain() must be woken too, as no further cluster will wake them.
      if (--left_ == 0) {
        done_cv_.notify_all();
        cv_.notify_all();
        return;
      }
      if (woke) cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  bool stop_ = false;
  std::uint64_t generation_ = 0, prepared_ = 0;
  const Plan* plan_ = nullptr;
  std::function<void(std::uint32_t)> task_;
  std::vector<std::size_t> waiting_;
  std::vector<std::vector<std::size_t>> after_;
  std::vector<std::size_t> ready_;
  std::size_t left_ = 0;
};

class BurnModel : public Exec {
 public:
  BurnModel(std::size_t tasks, double us, unsigned threads)
      : tasks_(tasks), us_(us), threads_(threads), pool_(threads) {}
  // Mode 0 burns the time of all tasks in sequence and mode 2 that of one task; other modes cost
  // nothing and succeed.
  quarbel::Status op(int mode, std::uint32_t) override {
    if (mode == 0) {
      for (std::size_t i = 0; i < tasks_; ++i) burn(us_);
    } else if (mode == 2) {
      burn(us_);
    }
    return {};
  }
  bool can_parallel() override { return threads_ >= 2; }
  quarbel::Status parallel(const Plan& plan, bool) override {
    pool_.run(plan, [this](std::uint32_t) { burn(us_); });
    return {};
  }

 private:
  std::size_t tasks_;
  double us_;
  unsigned threads_;
  Pool pool_;
};

// A balanced wide graph: 10 levels of 200 tasks, each task after two of the previous level.
std::vector<TaskDeps> wide_graph() {
  std::vector<TaskDeps> t;
  std::mt19937 rng(3);
  for (std::size_t level = 0; level < 10; ++level) {
    for (std::size_t i = 0; i < 200; ++i) {
      TaskDeps d;
      d.eq_index = static_cast<std::int32_t>(t.size());
      if (level > 0) {
        const std::int32_t base = static_cast<std::int32_t>((level - 1) * 200);
        const std::int32_t a = base + static_cast<std::int32_t>(rng() % 200);
        std::int32_t b = base + static_cast<std::int32_t>(rng() % 200);
        // Keeps the two predecessors distinct by stepping to the next task of the level, wrapping
        // at the end: offset 5 becomes 6, and 199 becomes 0.
        if (b == a) b = base + (a - base + 1) % 200;
        d.deps = {std::min(a, b), std::max(a, b)};
      }
      t.push_back(d);
    }
  }
  return t;
}

void settled(benchmark::State& st, double us) {
  const unsigned threads = static_cast<unsigned>(st.range(0));
  const auto tasks = wide_graph();
  Config c;
  c.num_threads = threads;
  std::optional<State> s = make_state("bench", tasks, c, Mode::SinglePlan, threads >= 2);
  BurnModel model(tasks.size(), us, threads);
  // Let the trial decide first.
  for (int i = 0; i < 201; ++i) {
    if (!evaluate_ode(s, model)) st.SkipWithError("evaluation failed");
  }
  for (auto _ : st) {
    if (!evaluate_ode(s, model)) st.SkipWithError("evaluation failed");
  }
  // Needs the state made with Mode::SinglePlan above; std::get throws for another mode.
  const auto& trial = std::get<SinglePlan>(s->mode).trial;
  st.counters["parallel"] = trial.decision == Decision::Parallel ? 1 : 0;
  st.counters["clusters"] = static_cast<double>(std::get<SinglePlan>(s->mode).plan->tasks.size());
}

void sequential(benchmark::State& st, double us) {
  // 2000 matches the 10 levels of 200 tasks in wide_graph(), so both sides burn the same work: 40
  // ms per evaluation at 20 us a task.
  BurnModel model(2000, us, 1);
  for (auto _ : st) model.op(0, 0);
}

void BM_Settled_Wide20us(benchmark::State& st) {
  settled(st, 20.0);
}
void BM_Sequential_Wide20us(benchmark::State& st) {
  sequential(st, 20.0);
}
void BM_Settled_Tiny02us(benchmark::State& st) {
  settled(st, 0.2);
}
void BM_Sequential_Tiny02us(benchmark::State& st) {
  sequential(st, 0.2);
}
BENCHMARK(BM_Sequential_Wide20us)->Unit(benchmark::kMillisecond);
// Wall time is what parallel running shortens; the default CPU time would cover the calling thread
// and leave out the pool's workers.
BENCHMARK(BM_Settled_Wide20us)->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sequential_Tiny02us)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Settled_Tiny02us)->Arg(2)->Arg(4)->Arg(8)->Arg(14)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A random profiled graph of 20,000 tasks, each after up to four earlier ones.
TaskSystem big_system() {
  std::mt19937_64 rng(20000);
  std::vector<TaskDeps> tasks(20000);
  // Task 0 has no earlier task, and starting there would make the modulus below zero.
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    std::set<std::int32_t> deps;
    for (std::size_t k = rng() % 5; k > 0; --k) {
      // Reaches back at most 50 tasks: task 100 draws from 50 to 99, task 3 from 0 to 2. The set
      // drops repeated draws and hands the list over in ascending order.
      deps.insert(static_cast<std::int32_t>(i - 1 - rng() % std::min<std::size_t>(i, 50)));
    }
    tasks[i].deps.assign(deps.begin(), deps.end());
  }
  TaskSystem s = task_system_from("bench", tasks, 8);
  std::uniform_real_distribution<double> u(0.0, 0.05);
  // The same draw goes to the cluster and its first task, so the two costs agree before a pass
  // merges anything.
  for (const ClusterId id : s.vertices()) {
    s.clusters[id]->tasks[0].cost = s.clusters[id]->cost = u(rng);
  }
  s.update_node_levels();
  return s;
}

template <class Pass>
void time_pass(benchmark::State& st, Pass pass) {
  const TaskSystem base = big_system();
  for (auto _ : st) {
    st.PauseTiming();
    // A pass changes the system in place, so each iteration needs a fresh copy; without it, later
    // iterations would start from an already clustered graph. The copy is made with the timer
    // paused.
    TaskSystem s = base;
    st.ResumeTiming();
    pass(s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Pass20k_MergeCommon(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_common(s); });
}
void BM_Pass20k_LevelForBins(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_level_for_bins(s, 0); });
}
void BM_Pass20k_FixedWidthMinHeight(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_fixed_width_min_height(s); });
}
void BM_Pass20k_MergeAcrossLevels(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_across_levels(s); });
}
BENCHMARK(BM_Pass20k_MergeCommon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_LevelForBins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_FixedWidthMinHeight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_MergeAcrossLevels)->Unit(benchmark::kMillisecond);

}  // namespace
