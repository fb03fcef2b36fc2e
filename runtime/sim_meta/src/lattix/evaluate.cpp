/*
 * Runs a set of dependent tasks either sequentially or through a clustered parallel plan, and
 * settles on one of the two by timing both. make_state builds the task graph and wraps it in one
 * of two modes, and evaluate_ode dispatches on that mode. The single-plan mode profiles, clusters
 * and plans before its first timed run; the adaptive mode rebuilds its plan from an untouched base
 * graph when the mean time drifts. Timed runs go through run_step, which follows the decision held
 * in ParTrial and feeds the measured time back, so one evaluation influences how the next one
 * runs.
 */
#include "quarbel_sim_meta/lattix/evaluate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lattix/internal.hpp"
#include "quarbel_sim_meta/lattix/clustering.hpp"
#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"
#include "quarbel_sim_meta/lattix/task_graph_json.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/format.hpp"

namespace quarbel_sim_meta::lattix {

namespace {

double now() {
  return quarbel_solvers::clock::now_ms();
}

std::string g6(double x) {
  return quarbel_solvers::format_g(x, 6);
}

// The median as the trial takes it: the element at n / 2 of the ascending samples. Samples
// that are not a number sort last, so that the order stays a strict weak one.
double median(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  // The caller's vector has been reordered, and it must not be empty, since index 0 would then be
  // out of bounds. Four samples give index 2, the upper of the two middle ones.
  return samples[samples.size() / 2];
}

}  // namespace

// Alternates between a trial, which collects times for both ways of running, and a decided phase,
// which merely counts calls. A disabled trial returns before any of this, so its decision never
// changes here.
void ParTrial::record(bool parallel, unsigned threads, double ms) {
  if (disabled) return;
  if (decision != Decision::Trial) {
    // After DECISION_CALLS decided calls the trial reopens with empty sample lists, so a choice
    // made under an earlier load is tested again. The time of the reopening call itself is
    // dropped.
    if (++decided_calls == DECISION_CALLS) {
      decision = Decision::Trial;
      decided_calls = 0;
      par_times.clear();
      seq_times.clear();
    }
    return;
  }
  (parallel ? par_times : seq_times).push_back(ms);
  // Both lists must be full before a decision, so neither median rests on too few samples.
  if (par_times.size() < TRIAL_SAMPLES || seq_times.size() < TRIAL_SAMPLES) return;
  const double par = median(par_times), seq = median(seq_times);
  // Threads must win by more than 5 percent: against 10 ms sequentially, 9.4 ms keeps the threads
  // and 9.6 ms does not. A tie, or a median that is not a number, falls to the sequential side.
  decision = 0.95 * seq > par ? Decision::Parallel : Decision::Sequential;
  // Later trials that confirm the last reported choice stay silent; a line is logged when the
  // outcome changes.
  if (reported == decision) return;
  reported = decision;
  const bool faster = decision == Decision::Parallel;
  log_info(fmt::format(
      " : Evaluating the task graph on {} threads takes {} ms, {} the {} ms it takes "
      "sequentially; {}\n",
      threads, g6(par), faster ? "faster than" : "no faster than", g6(seq),
      faster ? "keeping the threads" : "continuing sequentially"));
}

// Builds one cluster per task, shifted by one to leave cluster 0 as an empty root. Task 2 with
// deps {0, 1} becomes cluster 3 with predecessors 1 and 2.
TaskSystem task_system_from(std::string name, const std::vector<TaskDeps>& tasks,
                            unsigned num_threads) {
  TaskSystem s;
  s.name = std::move(name);
  s.num_threads = num_threads;
  const std::size_t n = tasks.size() + 1;
  s.clusters.resize(n);
  s.preds.resize(n);
  s.succs.resize(n);
  s.clusters[0] = Cluster{};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto id = static_cast<ClusterId>(i + 1);
    Cluster c;
    c.tasks.push_back(Task{0.0, static_cast<std::uint32_t>(i), tasks[i].eq_index});
    s.clusters[id] = std::move(c);
    for (const std::int32_t d : tasks[i].deps) {
      // Requiring a dependency to have a smaller index than its task keeps the graph free of
      // cycles and self-edges.
      if (d < 0 || static_cast<std::size_t>(d) >= i) {
        internal_error("task dependency outside the earlier tasks");
      }
      s.succs[static_cast<std::size_t>(d) + 1].insert(id);
      s.preds[id].insert(static_cast<ClusterId>(d + 1));
    }
    // Tasks without dependencies hang off the root, so every task cluster has a predecessor.
    if (s.preds[id].empty()) {
      s.preds[id].insert(0);
      s.succs[0].insert(id);
    }
  }
  // No levels are computed here; users of the graph check this flag and call update_node_levels
  // first.
  s.levels_valid = false;
  return s;
}

State make_state(std::string name, const std::vector<TaskDeps>& tasks, Config config, Mode mode,
                 bool can_parallel) {
  // Reads num_threads before config is moved into the state below.
  TaskSystem system = task_system_from(std::move(name), tasks, config.num_threads);
  ParTrial trial;
  trial.disabled = !can_parallel;
  State state{std::move(config), SinglePlan{}};
  if (mode == Mode::SinglePlan) {
    state.mode = SinglePlan{std::move(system), std::move(trial), std::nullopt, false};
  } else {
    Adaptive a;
    // The copy must come before the move. work is what clustering alters, while base keeps one
    // cluster per task for later replanning.
    a.work = system;
    a.base = std::move(system);
    a.trial = std::move(trial);
    state.mode = std::move(a);
  }
  return state;
}

namespace {

// Runs the plan or the sequential function, as the trial chooses, and records the time.
// Returns the evaluation's duration.
quarbel::Result<double> run_step(const Config& config, const std::optional<Plan>& plan,
                                 ParTrial& trial, Exec& exec) {
  const double t0 = now();
  // During a trial the parallel run goes first and the two then alternate: with 0 and 0 samples it
  // runs in parallel, with 1 and 0 sequentially, with 1 and 1 in parallel again.
  bool parallel = plan && trial.decision != Decision::Sequential &&
                  !(trial.decision == Decision::Trial &&
                    trial.par_times.size() > trial.seq_times.size());
  if (parallel && !exec.can_parallel()) parallel = false;
  if (parallel) {
    // This call belongs to the parallel path and lies inside the timed span, so its cost counts
    // against the threads. A failure on either path returns before record, leaving the trial
    // without a sample.
    if (auto r = exec.op(1, 0); !r) return std::unexpected(r.error());
    if (auto r = exec.parallel(*plan, trial.decision == Decision::Parallel); !r) {
      return std::unexpected(r.error());
    }
  } else if (auto r = exec.op(0, 0); !r) {
    return std::unexpected(r.error());
  }
  const double ms = now() - t0;
  trial.record(parallel, config.num_threads, ms);
  return ms;
}

// A clustering pass followed by its stage snapshot.
template <class Pass>
quarbel::Status pass_then_snapshot(TaskSystem& system, StageDumper& dumper, const char* name,
                                   Pass pass) {
  pass(system);
  return dumper.snapshot(system.clusters, name);
}

// The passes the clustering setting names, each followed by its snapshot.
quarbel::Status cluster_by_setting(const Config& config, TaskSystem& system,
                                   StageDumper& dumper) {
  const std::string& c = config.clustering;
  if (c == "none") return {};
  if (c == "merge_across_levels" || c == "cluster_merge_across_levels") {
    return pass_then_snapshot(system, dumper, "cluster_merge_across_levels",
                              cluster_merge_across_levels);
  }
  if (c == "fixed_width_min_height" || c == "cluster_fixed_width_min_height") {
    return pass_then_snapshot(system, dumper, "cluster_fixed_width_min_height",
                              cluster_fixed_width_min_height);
  }
  // Any setting not matched above, including an unknown name, ends up with these two passes. The
  // level merge works on the result of the common merge, so their order matters.
  if (auto r = pass_then_snapshot(system, dumper, "cluster_merge_common", cluster_merge_common);
      !r) {
    return r;
  }
  return pass_then_snapshot(system, dumper, "cluster_merge_level_for_bins",
                            [&](TaskSystem& s) {
                              cluster_merge_level_for_bins(s, config.clusters_per_level);
                            });
}

// Prepares the plan in a fixed order: sequential runs, profiling, levels, clustering, levels
// again, plan. planned is set last, so an error on the way leaves it false and the next evaluation
// enters here again.
quarbel::Status first_call(const Config& config, SinglePlan& m, Exec& exec) {
  now();
  for (int i = 0; i < 2; ++i) {
    if (auto r = exec.op(0, 0); !r) return r;
  }
  TaskSystem& system = m.system;
  if (auto r = system.profile_all(exec); !r) return r;
  if (!system.levels_valid) system.update_node_levels();
  Json document = Json::object();
  // The task graph is collected before clustering changes the system; the clusters join the same
  // document afterwards.
  if (config.export_task_graph) collect_task_graph_json(system, document);
  StageDumper dumper(system, config.dump_stages);
  if (auto r = dumper.snapshot(system.clusters, "initial"); !r) return r;
  // An imported clustering takes the place of the configured passes; the two are not combined.
  if (config.import_clustering) {
    if (auto r = import_clustering_json(system, *config.import_clustering); !r) return r;
    if (auto r = dumper.snapshot(system.clusters, "imported"); !r) return r;
  } else if (auto r = cluster_by_setting(config, system, dumper); !r) {
    return r;
  }
  // Clustering changes the graph the levels were computed from, so they are recomputed before the
  // plan is made.
  system.levels_valid = false;
  system.update_node_levels();
  if (config.export_task_graph) {
    collect_clusters_json(system.clusters, document);
    if (auto r = write_json_file(*config.export_task_graph, document, "task graph"); !r) return r;
  }
  m.plan = system.plan(false);
  m.planned = true;
  return {};
}

quarbel::Status evaluate_single(const Config& config, SinglePlan& m, Exec& exec) {
  if (!m.planned) {
    if (auto r = first_call(config, m, exec); !r) return r;
  }
  if (auto r = run_step(config, m.plan, m.trial, exec); !r) return std::unexpected(r.error());
  return {};
}

// Starts again from base because the clusters in work are already merged. The profiling pass is
// the only execution in such a call, as evaluate_adaptive returns without reaching run_step.
quarbel::Status replan(const Config& config, Adaptive& m, Exec& exec) {
  m.work = m.base;
  m.stable = false;
  const double t0 = now();
  if (auto r = m.work.profile_all(exec); !r) return r;
  ++m.calls;
  log_info(fmt::format("S : {} : {} : {} : {}\n", m.calls, g6(now() - t0), g6(m.mean),
                       g6(m.baseline)));
  TaskSystem& work = m.work;
  if (!work.levels_valid) work.update_node_levels();
  StageDumper dumper(work, config.dump_stages);
  if (auto r = dumper.snapshot(work.clusters, "initial"); !r) return r;
  cluster_merge_common(work);
  if (auto r = dumper.snapshot(work.clusters, "cluster_merge_common"); !r) return r;
  cluster_merge_level_for_bins(work, config.clusters_per_level);
  if (auto r = dumper.snapshot(work.clusters, "cluster_merge_level_for_bins"); !r) return r;
  // Set after the passes and their snapshots have succeeded; an earlier error leaves it false and
  // forces another replan on the next call.
  m.stable = true;
  work.levels_valid = false;
  work.update_node_levels();
  for (std::size_t l = 1; l < work.levels.size(); ++l) work.sort_decreasing(work.levels[l]);
  m.plan = work.plan(true);
  // Makes the drift zero again. The running sum and count are kept, so the mean still covers the
  // evaluations before this replan.
  m.baseline = m.mean;
  return {};
}

quarbel::Status evaluate_adaptive(const Config& config, Adaptive& m, Exec& exec) {
  // With a baseline of 4 ms, a mean above 6 or below 2 triggers a replan. If both values are zero
  // the quotient is NaN, the comparison is false and the plan stays.
  if (!m.stable || std::fabs(m.baseline - m.mean) / m.baseline > 0.5) {
    return replan(config, m, exec);
  }
  auto ms = run_step(config, m.plan, m.trial, exec);
  if (!ms) return std::unexpected(ms.error());
  // Trial runs mix both ways of running and would blur the mean. The check follows record, so the
  // run that completes a trial is counted and the run that reopens one is not.
  if (m.trial.decision != Decision::Trial) {
    m.time_sum += *ms;
    ++m.time_count;
    m.mean = m.time_sum / m.time_count;
    if (!m.baseline_set) {
      m.baseline = m.mean;
      m.baseline_set = true;
    }
  }
  ++m.calls;
  return {};
}

}  // namespace

quarbel::Status evaluate_ode(std::optional<State>& state, Exec& exec) {
  if (!state) return quarbel::fail("lattixauto: no task system loaded");
  State& s = *state;
  if (auto* m = std::get_if<SinglePlan>(&s.mode)) return evaluate_single(s.config, *m, exec);
  return evaluate_adaptive(s.config, std::get<Adaptive>(s.mode), exec);
}

}  // namespace quarbel_sim_meta::lattix
