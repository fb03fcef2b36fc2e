// A shared library holding the runtime and its worker pool, as an FMU's library does: the unload
// test loads it, runs parallel rounds in it and unloads it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "../lattix_tasks.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

std::mutex LOCK;
std::condition_variable JOINED;
std::set<std::thread::id> THREADS;

// Notes the thread that runs a task. A fan task seen by only one thread so far waits (up to two
// seconds) for a second one, so that on a loaded machine the caller cannot run every task before
// a worker wakes.
void note_thread(lattix_tasks::TaskModel&, std::uint32_t task, THREAD_DATA*) {
  std::unique_lock<std::mutex> hold(LOCK);
  THREADS.insert(std::this_thread::get_id());
  if (THREADS.size() >= 2) {
    JOINED.notify_all();
  } else if (task != 0) {
    JOINED.wait_for(hold, std::chrono::seconds(2), [] { return THREADS.size() >= 2; });
  }
}

}  // namespace

// Runs `rounds` rounds of a 64-task fan on a pool of `threads` threads, with the task file in
// `dir`. The number of threads that ran tasks, or -1 when a round failed.
extern "C" __attribute__((visibility("default"))) int lattix_plugin_rounds(const char* dir,
                                                                          int threads,
                                                                          int rounds) {
  namespace simflags = quarbel_solvers::simflags;
  simflags::SimFlags f = simflags::flags();
  f.lattixNumThreads = threads;
  simflags::set_flags(std::move(f));
  lattix_tasks::set_input_path(dir);
  std::vector<std::vector<std::uint32_t>> deps(64);
  for (std::uint32_t i = 1; i < 64; ++i) deps[i] = {0};
  lattix_tasks::Instance in(deps, dir);
  in.model.hook = note_thread;
  in.model.work_us = 20;
  quarbel_sim_meta::lattix::Plan plan;
  for (std::uint32_t i = 0; i < 64; ++i) {
    plan.tasks.push_back({i});
    plan.preds.push_back(i == 0 ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{0});
  }
  plan.id = quarbel_sim_meta::lattix::PLAN_IDS.fetch_add(1);
  auto engine = in.engine();
  for (int r = 0; r < rounds; ++r) {
    in.model.next_round();
    if (!quarbel_simulation_runtime::lattix::run_plan(engine, plan, false)) return -1;
    if (!in.model.all_ran() || in.model.order_faults != 0) return -1;
  }
  lattix_tasks::clear_input_path();
  std::lock_guard<std::mutex> hold(LOCK);
  return static_cast<int>(THREADS.size());
}
