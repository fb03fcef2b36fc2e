// The parallel evaluation driver: evaluates the model's ODE right-hand side either as the
// model's own sequential function or as a plan of clustered tasks on the engine's worker pool,
// and learns at run time which of the two is faster.
//
// The state belongs to one model instance: the engine owns an optional `State` and passes it to
// every call; without one the engine calls functionODE directly. Only one thread at a time may
// evaluate one state; states of different instances are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "quarbel_sim_meta/lattix/task_system.hpp"

namespace quarbel_sim_meta::lattix {

enum class Decision { Sequential, Parallel, Trial };

// Samples per kind before a trial decides.
inline constexpr std::size_t TRIAL_SAMPLES = 100;
// Evaluations under a decision before a new trial starts.
inline constexpr std::uint32_t DECISION_CALLS = 20000;

// The run-time trial: alternates parallel and sequential evaluations until each kind has
// TRIAL_SAMPLES samples, keeps the faster (parallel only when below 0.95 times the sequential
// median) for DECISION_CALLS evaluations, then measures again.
struct ParTrial {
  std::vector<double> par_times, seq_times;  // ms, during the current trial only
  std::uint32_t decided_calls = 0;
  bool disabled = false;  // set when the engine cannot run in parallel: nothing is recorded
  Decision decision = Decision::Trial;
  std::optional<Decision> reported;  // the decision last written to the log

  // Records one evaluation of `ms` milliseconds; `threads` names the thread count in the
  // decision's log line.
  void record(bool parallel, unsigned threads, double ms);
};

// Clusters once, at the first evaluation, as the settings choose; the plan never changes.
struct SinglePlan {
  TaskSystem system;
  ParTrial trial;
  std::optional<Plan> plan;
  bool planned = false;
};

// Re-plans from the unclustered graph whenever the mean evaluation time drifts more than half
// the baseline away from it. Always runs the default passes; the clustering, import and export
// settings play no part.
struct Adaptive {
  TaskSystem base;  // never changed
  TaskSystem work;  // the profiled and clustered copy the plan was made from
  ParTrial trial;
  std::optional<Plan> plan;
  bool stable = false;
  double baseline = 0.0;  // ms
  double mean = 0.0;      // ms, over every evaluation made under a decision
  double time_sum = 0.0;
  std::uint32_t time_count = 0;
  bool baseline_set = false;
  std::uint32_t calls = 0;
};

struct State {
  Config config;
  std::variant<SinglePlan, Adaptive> mode;
};

enum class Mode { SinglePlan, Adaptive };

// The task graph of a task list: the root as cluster 0, then one single-task cluster per entry
// in list order (task index = position, eq = equation index, cost 0), edges from the
// dependencies and root edges for entries without any. A dependency that is not an earlier
// entry is an internal error.
TaskSystem task_system_from(std::string name, const std::vector<TaskDeps>& tasks,
                            unsigned num_threads);

// The evaluation state of one instance. `can_parallel` is whether the engine can run in
// parallel at all; without it every evaluation is sequential and nothing is recorded.
State make_state(std::string name, const std::vector<TaskDeps>& tasks, Config config, Mode mode,
                 bool can_parallel);

// One evaluation of the right-hand side through `exec`. Without a state: "lattixauto: no task
// system loaded" and no model call. The errors of `exec`, the dumps, the export and the import
// are returned as they come.
quarbel::Status evaluate_ode(std::optional<State>& state, Exec& exec);

}  // namespace quarbel_sim_meta::lattix
