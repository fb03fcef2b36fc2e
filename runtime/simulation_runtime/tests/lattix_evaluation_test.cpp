// The parallel evaluation end to end: the lattice model's right-hand side through the native
// engine, its worker pool and the evaluation driver, under every clustering setting and an
// import of an exported clustering, on 1, 2 and 8 threads, with stage dumps and the task-graph
// export written. Every evaluation must equal the sequential equations bit for bit.
//
// The pool and the engine's answer whether it can run in parallel are fixed per process by the
// thread count of their first use, so every case runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lattice_instance.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace lx = quarbel_simulation_runtime::lattix;
namespace ev = quarbel_sim_meta::lattix;
using lattice_instance::Lattice;
using quarbel_testkit::ScopedFlags;

// Evaluations per case: the trial decides after 200 on more than one thread.
constexpr int EVALUATIONS = 240;
// The model's dependency edges between tasks (root edges aside).
constexpr std::size_t EDGES = 39;

struct Case {
  std::string name;
  const char* clustering;  // null: the setting absent; "import": an exported clustering
  std::int32_t threads;
  std::vector<std::string> stages;  // the dumps, in order
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<ev::Json> read_json(const std::string& path, std::string& fault) {
  std::string text;
  if (!ev::read_whole_file(path, text)) {
    fault = "cannot read " + path;
    return std::nullopt;
  }
  auto doc = ev::Json::parse(text);
  if (!doc) {
    fault = path + ": " + doc.error().message;
    return std::nullopt;
  }
  return std::move(*doc);
}

// The equations of each cluster of a document's "clusters".
std::vector<std::vector<std::int64_t>> clusters_of(const ev::Json& doc) {
  std::vector<std::vector<std::int64_t>> out;
  const ev::Json* list = doc.find("clusters");
  if (list == nullptr || !list->is(ev::Json::Kind::Array)) return out;
  for (const ev::Json& c : list->as_array()) {
    std::vector<std::int64_t> eqs;
    if (const ev::Json* e = c.find("eqs"); e != nullptr && e->is(ev::Json::Kind::Array)) {
      for (const ev::Json& q : e->as_array()) eqs.push_back(q.as_int());
    }
    out.push_back(std::move(eqs));
  }
  return out;
}

// The equations of each cluster of a plan.
std::vector<std::vector<std::int64_t>> clusters_of(const ev::Plan& plan) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& tasks : plan.tasks) {
    std::vector<std::int64_t> eqs;
    for (const std::uint32_t t : tasks) eqs.push_back(t + 1);  // equation k + 1 is task k
    out.push_back(std::move(eqs));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const ev::SinglePlan& single(const Lattice& m) {
  return std::get<ev::SinglePlan>(m.p.engine->lattix_state()->mode);
}

// Evaluates the model EVALUATIONS times with changing states; a fault's text, or "".
std::string evaluate_all(Lattice& m) {
  for (int k = 0; k < EVALUATIONS; ++k) {
    m.set_states(k);
    const auto r = m.p.engine->call_step(0, 0);
    if (!r) return "evaluation " + std::to_string(k) + ": " + r.error().message;
    if (!m.exact()) return "evaluation " + std::to_string(k) + " differs from the equations";
  }
  return "";
}

std::string run_case(const Case& c) {
  testkit::TempDir dir;
  quarbel_solvers::simflags::SimFlags f;
  f.lattixNumThreads = c.threads;
  const std::string imported = dir.path() + "/exported_first.json";
  const bool import = c.clustering != nullptr && std::string(c.clustering) == "import";
  std::vector<std::vector<std::int64_t>> first_clusters;
  if (import) {
    // A first instance exports the default clustering.
    quarbel_solvers::simflags::SimFlags g = f;
    g.lattixExportTaskGraph = imported;
    ScopedFlags flags{g};
    Lattice first;
    if (std::string e = evaluate_all(first); !e.empty()) return "exporting instance: " + e;
    first_clusters = clusters_of(*single(first).plan);
    f.lattixImportClustering = imported;
  } else if (c.clustering != nullptr) {
    f.lattixClustering = c.clustering;
  }
  f.lattixDumpStages = dir.path() + "/dump";
  f.lattixExportTaskGraph = dir.path() + "/graph.json";
  ScopedFlags flags{f};
  Lattice m;
  if (std::string e = evaluate_all(m); !e.empty()) return e;
  if (!m.p.engine->lattix_state()) return "no evaluation state";
  const ev::SinglePlan& s = single(m);
  if (!s.planned || !s.plan) return "not planned";

  // The trial: on one thread it records nothing and never decides; on more it has decided
  // after its 100 parallel and 100 sequential samples.
  if (c.threads < 2) {
    if (!s.trial.disabled || !s.trial.par_times.empty() || !s.trial.seq_times.empty() ||
        s.trial.decision != ev::Decision::Trial) {
      return "one thread: the trial recorded or decided";
    }
    if (lx::pool_workers() != 0) return "one thread: a pool was created";
  } else {
    if (s.trial.disabled || s.trial.decision == ev::Decision::Trial ||
        s.trial.par_times.size() != ev::TRIAL_SAMPLES) {
      return "the trial did not decide on its samples";
    }
    // A plan that the clustering reduced to one task (how far merging goes depends on the
    // measured task costs) runs on the calling thread and never needs the pool.
    const unsigned workers = lx::pool_workers();
    const unsigned full = static_cast<unsigned>(c.threads - 1);
    if (s.plan->tasks.size() >= 2 ? workers != full : workers != 0 && workers != full) {
      return "the pool has " + std::to_string(workers) + " workers for a plan of " +
             std::to_string(s.plan->tasks.size()) + " tasks";
    }
  }

  // The stage dumps, named in order.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.stages.size(); ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    expected.push_back("dump." + number + "." + c.stages[i] + ".json");
  }
  if (files_with_prefix(dir.path(), "dump.") != expected) return "the stage dumps differ";
  std::string fault;
  for (const std::string& name : expected) {
    const auto doc = read_json(dir.path() + "/" + name, fault);
    if (!doc) return fault;
    const ev::Json* tasks = doc->find("tasks");
    if (tasks == nullptr || tasks->as_array().size() != QBX_LATTICE_TASKS) {
      return name + ": not the model's task graph";
    }
  }
  const auto last = read_json(dir.path() + "/" + expected.back(), fault);
  if (!last) return fault;

  // The export: the profiled graph before clustering and the final clusters, which are the
  // plan's and hold every equation once.
  const auto graph = read_json(dir.path() + "/graph.json", fault);
  if (!graph) return fault;
  const ev::Json* tasks = graph->find("tasks");
  const ev::Json* edges = graph->find("dependencies");
  if (tasks == nullptr || tasks->as_array().size() != QBX_LATTICE_TASKS || edges == nullptr ||
      edges->as_array().size() != EDGES) {
    return "the export does not hold the unclustered task graph";
  }
  std::set<std::int64_t> eqs;
  for (const ev::Json& t : tasks->as_array()) {
    const ev::Json* cost = t.find("cost");
    const bool number = cost != nullptr && (cost->is(ev::Json::Kind::Float)
                                                ? cost->as_float() >= 0.0
                                                : cost->is(ev::Json::Kind::Int) && cost->as_int() >= 0);
    if (!number) {
      return "the export holds a task without its profiled cost";
    }
    eqs.insert(t.find("eq")->as_int());
  }
  if (eqs.size() != QBX_LATTICE_TASKS || *eqs.begin() != 1 || *eqs.rbegin() != 21) {
    return "the export's tasks are not the model's equations";
  }
  auto exported = clusters_of(*graph);
  std::vector<std::int64_t> all;
  for (const auto& cl : exported) all.insert(all.end(), cl.begin(), cl.end());
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> one_each(QBX_LATTICE_TASKS);
  for (int k = 0; k < QBX_LATTICE_TASKS; ++k) one_each[static_cast<std::size_t>(k)] = k + 1;
  if (all != one_each) return "the exported clusters do not hold every equation once";
  std::sort(exported.begin(), exported.end());
  if (exported != clusters_of(*s.plan)) return "the exported clusters are not the plan's";
  auto dumped = clusters_of(*last);
  std::sort(dumped.begin(), dumped.end());
  if (dumped != exported) return "the last stage dump is not the final clustering";
  if (import && clusters_of(*s.plan) != first_clusters) {
    return "the imported clustering is not the exported one";
  }
  if (c.clustering != nullptr && std::string(c.clustering) == "none" &&
      s.plan->tasks.size() != QBX_LATTICE_TASKS) {
    return "no clustering merged clusters";
  }
  return "";
}

class Evaluation : public ::testing::TestWithParam<Case> {};

TEST_P(Evaluation, IsTheSequentialRightHandSideBitForBit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string fault = run_case(GetParam());
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        std::exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<Case> cases() {
  const std::vector<std::string> merge_default = {"initial", "cluster_merge_common",
                                                  "cluster_merge_level_for_bins"};
  struct Setting {
    const char* name;
    const char* clustering;
    std::vector<std::string> stages;
  };
  const Setting settings[] = {
      {"Absent", nullptr, merge_default},
      {"Default", "default", merge_default},
      {"DefaultCapitalised", "Default", merge_default},
      {"None", "none", {"initial"}},
      {"MergeAcrossLevels", "merge_across_levels", {"initial", "cluster_merge_across_levels"}},
      {"ClusterMergeAcrossLevels", "cluster_merge_across_levels",
       {"initial", "cluster_merge_across_levels"}},
      {"FixedWidthMinHeight", "fixed_width_min_height",
       {"initial", "cluster_fixed_width_min_height"}},
      {"ClusterFixedWidthMinHeight", "cluster_fixed_width_min_height",
       {"initial", "cluster_fixed_width_min_height"}},
      {"ImportOfAnExport", "import", {"initial", "imported"}},
  };
  std::vector<Case> out;
  for (const std::int32_t threads : {1, 2, 8}) {
    for (const Setting& s : settings) {
      out.push_back(Case{std::string(s.name) + "_" + std::to_string(threads) + "Threads",
                         s.clustering, threads, s.stages});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Engine, Evaluation, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
