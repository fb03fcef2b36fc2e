// Parallel execution of the ODE equations: the per-instance parallel model records that
// generated parallel code fills through the LX_* entry points (lattix.h), the process-wide
// worker pool that runs a plan's clusters in rounds, the plan runner behind the engine's
// `lattix_parallel`, and the guard of the system solvers' lock.
//
// Threads: the thread that runs a plan (the FMU call's thread) joins every round beside the
// n - 1 workers of the pool. Workers touch model memory only through the task functions, each
// with its own zeroed thread-data block. One round runs at a time in the process: a second
// thread that runs a plan waits until the current round has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "quarbel_sim_meta/lattix/task_system.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::lattix {

// A per-equation function of generated parallel code.
using TaskFn = void (*)(void* data, THREAD_DATA* td);

// The parallel model record of one instance, keyed by the data pointer that generated code hands
// to LX_Model_create (the instance's SIM_DATA). The engine finds its instance's record by that
// pointer (find_model); LX_Model_create returns the address of `tag`, an empty C string, by
// which the two other entry points find the record again.
struct ModelRecord {
  char tag[1] = {'\0'};
  std::optional<std::string> name;  // absent: not created
  std::optional<std::vector<quarbel_sim_meta::lattix::TaskDeps>> tasks;  // absent: not loaded
  void* data = nullptr;
  THREAD_DATA* td = nullptr;
  const TaskFn* functions = nullptr;  // null until LX_Model_load_ODE_system
};

// The record of the instance whose data pointer is `instance`; null when it has none.
std::shared_ptr<ModelRecord> find_model(const void* instance);

// A copy of the loaded task list of the instance's record; none when the record is absent, has
// no name or is not loaded.
std::optional<std::vector<quarbel_sim_meta::lattix::TaskDeps>> loaded_tasks(const void* instance);

// How many task lists the records of the process have loaded so far: changes whenever a record
// gets a new task list, so that an engine can tell without a lookup that it may have one.
std::uint64_t task_list_loads();

// Drops the instance's record (instance release). Pointers that LX_Model_create returned for it
// no longer name a record.
void forget_model(const void* instance);

// Runs task `index` of the instance's record on the calling thread with `td` under call stage
// `stage` (1 to 4: a direct call with td's error stage set, then qbx_error_take; else inside
// qbw_protected): 0, or -1 when it failed. A record that is absent or not loaded is 0 without a
// call; an index outside the task list is -1 without a call.
int run_task(const void* instance, std::uint32_t index, std::uint32_t stage, THREAD_DATA* td);

// What the plan runner needs of the engine whose plan it runs.
class PlanEngine {
 public:
  virtual ~PlanEngine() = default;
  // Prepares the C records for a model call; returns the call stage.
  virtual std::uint32_t publish() = 0;
  // The engine's thread data (may be null).
  virtual THREAD_DATA* thread_data() = 0;
  // The key of the engine's parallel model record (its SIM_DATA).
  virtual const void* instance() = 0;
  // Takes the outcome of the model call: rc 0, or -1 when a task failed.
  virtual quarbel::Status absorb(int rc) = 0;
};

// Runs a plan (the engine's `lattix_parallel`): plans of fewer than two clusters, or whose
// predecessor lists are not one per cluster naming earlier clusters only, run sequentially on the
// calling thread (the latter after a warning on LOG_STDOUT, once per process); the others on the
// pool, created on first use. `decided` (the trial has settled on parallel evaluation) changes
// nothing in how the pool runs: its idle workers spin the same 20,000 pauses before they sleep
// either way, so that the trial's parallel evaluations are measured on the pool as a settled
// evaluation finds it. A failing task stops nothing; the result is absorb(-1) then, else
// absorb(0).
quarbel::Status run_plan(PlanEngine& engine, const quarbel_sim_meta::lattix::Plan& plan,
                         bool decided);

// Whether the parallel evaluation may use worker threads: num_threads() >= 2 on the first call's
// thread, computed once.
bool can_parallel();

// The pool's worker threads (0 while there is none) and how many of them sleep at this moment;
// a round runs on the workers and the calling thread.
unsigned pool_workers();
unsigned pool_sleepers();

// Stops the pool: waits for the round in progress, wakes the workers, lets them leave their loop,
// joins them and releases the pool (the next parallel run creates a new one, sized by the flags
// of its thread). Runs by itself when the library is unloaded or the process ends.
void release_pool();

}  // namespace quarbel_simulation_runtime::lattix
