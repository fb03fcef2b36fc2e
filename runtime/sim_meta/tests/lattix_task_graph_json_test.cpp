// Export, stage dumps and import of clusterings, on small hand-built task systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarbel_sim_meta/lattix/task_graph_json.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;
namespace qbx = quarbel_solvers;

// Root 0 and one cluster per task: cluster i holds task index i - 1 with equation eqs[i - 1];
// edges between cluster ids; clusters without a predecessor hang from the root.
TaskSystem system_of(std::vector<std::int32_t> eqs,
                     std::vector<std::pair<ClusterId, ClusterId>> edges) {
  TaskSystem s;
  s.name = "Model";
  s.num_threads = 4;
  const std::size_t n = eqs.size() + 1;
  s.clusters.resize(n);
  s.preds.resize(n);
  s.succs.resize(n);
  s.clusters[0] = Cluster{};
  for (std::size_t i = 1; i < n; ++i) {
    Cluster c;
    c.tasks.push_back(
        Task{0.5 * static_cast<double>(i), static_cast<std::uint32_t>(i - 1), eqs[i - 1]});
    c.cost = 0.5 * static_cast<double>(i);
    c.lane = -1;
    s.clusters[i] = c;
  }
  for (auto [a, b] : edges) {
    s.succs[a].insert(b);
    s.preds[b].insert(a);
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (s.preds[i].empty()) {
      s.preds[i].insert(0);
      s.succs[0].insert(static_cast<ClusterId>(i));
    }
  }
  return s;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (const auto& m : o.as_object()) k.push_back(m.key);
  return k;
}

// Clusters as lists of equations, for comparison.
std::vector<std::vector<std::int32_t>> clustering(const TaskSystem& s) {
  std::vector<std::vector<std::int32_t>> out;
  for (ClusterId id : s.vertices()) {
    std::vector<std::int32_t> eqs;
    for (const Task& t : s.clusters[id]->tasks) eqs.push_back(t.eq);
    out.push_back(eqs);
  }
  return out;
}

TEST(TaskGraphJson, TaskGraphDocumentKeysAndKinds) {
  TaskSystem s = system_of({7, 8, 9}, {{1, 3}, {2, 3}});
  s.clusters[2]->cost = 2.0;
  Json doc = Json::object();
  collect_task_graph_json(s, doc);
  collect_clusters_json(s.clusters, doc);
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"clusters", "dependencies", "name", "num_threads", "tasks"}));
  EXPECT_EQ(doc.dump(),
            "{\n"
            "  \"clusters\": [\n"
            "    {\n      \"eqs\": [\n        7\n      ],\n      \"lane\": -1\n    },\n"
            "    {\n      \"eqs\": [\n        8\n      ],\n      \"lane\": -1\n    },\n"
            "    {\n      \"eqs\": [\n        9\n      ],\n      \"lane\": -1\n    }\n"
            "  ],\n"
            "  \"dependencies\": [\n"
            "    [\n      7,\n      9\n    ],\n"
            "    [\n      8,\n      9\n    ]\n"
            "  ],\n"
            "  \"name\": \"Model\",\n"
            "  \"num_threads\": 4,\n"
            "  \"tasks\": [\n"
            "    {\n      \"cost\": 0.5,\n      \"eq\": 7,\n      \"level\": 1,\n      "
            "\"out_degree\": 1\n    },\n"
            "    {\n      \"cost\": 2.0,\n      \"eq\": 8,\n      \"level\": 1,\n      "
            "\"out_degree\": 1\n    },\n"
            "    {\n      \"cost\": 1.5,\n      \"eq\": 9,\n      \"level\": 2,\n      "
            "\"out_degree\": 0\n    }\n"
            "  ]\n"
            "}");
  const Json& task = doc.find("tasks")->as_array()[1];
  EXPECT_TRUE(task.find("cost")->is(Json::Kind::Float));
  for (const char* k : {"eq", "level", "out_degree"})
    EXPECT_TRUE(task.find(k)->is(Json::Kind::Int)) << k;
  EXPECT_TRUE(doc.find("clusters")->as_array()[0].find("lane")->is(Json::Kind::Int));
}

TEST(TaskGraphJson, WriteJsonFileWritesTheTextAndLogs) {
  testkit::TempDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "graph.json").string();
  Json doc = Json::object();
  doc.set("a", Json::integer(1));
  qbx::qbxlog::start_capture();
  ASSERT_TRUE(write_json_file(path, doc, "task graph"));
  EXPECT_EQ(qbx::qbxlog::take_capture(), "Exported lattixauto task graph to " + path + "\n");
  EXPECT_EQ(read(path), "{\n  \"a\": 1\n}\n");

  const std::string bad = (std::filesystem::path(dir.path()) / "missing" / "graph.json").string();
  qbx::qbxlog::start_capture();
  auto r = write_json_file(bad, doc, "task graph");
  EXPECT_EQ(qbx::qbxlog::take_capture(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Fatal : Could not open '" + bad + "' for writing the lattixauto task graph.");
}

TEST(StageDumps, PrefixWithOrWithoutJsonGivesTheSameNames) {
  for (const char* prefix : {"run.json", "run"}) {
    SCOPED_TRACE(prefix);
    testkit::TempDir dir;
    TaskSystem s = system_of({1, 2}, {{1, 2}});
    StageDumper d(s, (std::filesystem::path(dir.path()) / prefix).string());
    qbx::qbxlog::start_capture();
    for (const char* stage : {"initial", "cluster_merge_common", "cluster_merge_level_for_bins"}) {
      ASSERT_TRUE(d.snapshot(s.clusters, stage));
    }
    const std::string log = qbx::qbxlog::take_capture();
    EXPECT_EQ(d.counter(), 3u);
    for (const char* name : {"run.00.initial.json", "run.01.cluster_merge_common.json",
                             "run.02.cluster_merge_level_for_bins.json"}) {
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / name)) << name;
    }
    const std::string second =
        (std::filesystem::path(dir.path()) / "run.01.cluster_merge_common.json").string();
    EXPECT_NE(log.find("Exported lattixauto stage 'cluster_merge_common' to " + second + "\n"),
              std::string::npos)
        << log;
    auto doc = Json::parse(read(second));
    ASSERT_TRUE(doc);
    EXPECT_EQ(keys_of(*doc),
              (std::vector<std::string>{"clusters", "dependencies", "name", "num_threads", "stage",
                                        "stage_name", "tasks"}));
    EXPECT_EQ(doc->find("stage")->as_int(), 1);
    EXPECT_EQ(doc->find("stage_name")->as_string(), "cluster_merge_common");
  }
}

TEST(StageDumps, FinalJsonDroppedOnlyFromPrefixesLongerThanFour) {
  TaskSystem s = system_of({1}, {});
  StageDumper d(s, std::string(".json"));
  EXPECT_EQ(d.file_name("initial"), ".00.initial.json");
  StageDumper e(s, std::string("a.json"));
  EXPECT_EQ(e.file_name("x"), "a.00.x.json");
  StageDumper f(s, std::string("json"));
  EXPECT_EQ(f.file_name("x"), "json.00.x.json");
  StageDumper g(s, std::string("run.json.bak"));
  EXPECT_EQ(g.file_name("x"), "run.json.bak.00.x.json");
}

TEST(StageDumps, EmptyOrAbsentPrefixTurnsDumpsOff) {
  TaskSystem s = system_of({1}, {});
  for (std::optional<std::string> prefix :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    StageDumper d(s, prefix);
    EXPECT_FALSE(d.prefix());
    EXPECT_TRUE(d.base().as_object().empty());
    qbx::qbxlog::start_capture();
    EXPECT_TRUE(d.snapshot(s.clusters, "initial"));
    EXPECT_EQ(qbx::qbxlog::take_capture(), "");
    EXPECT_EQ(d.counter(), 0u);
  }
}

TEST(StageDumps, UnwritableStageKeepsTheCounterAndStops) {
  testkit::TempDir dir;
  TaskSystem s = system_of({1, 2}, {});
  StageDumper d(s, (std::filesystem::path(dir.path()) / "run").string());
  ASSERT_TRUE(d.snapshot(s.clusters, "initial"));
  // A directory where the stage-1 file should go makes it unwritable.
  const auto blocked = std::filesystem::path(dir.path()) / "run.01.cluster_merge_common.json";
  std::filesystem::create_directory(blocked);
  auto r = d.snapshot(s.clusters, "cluster_merge_common");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Fatal : Could not open '" + blocked.string() +
                                   "' for writing the lattixauto stage 'cluster_merge_common'.");
  EXPECT_EQ(d.counter(), 1u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) /
                                       "run.02.cluster_merge_level_for_bins.json"));
  std::filesystem::remove(blocked);
  ASSERT_TRUE(d.snapshot(s.clusters, "cluster_merge_common"));
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
}

TEST(StageDumps, BaseIsTakenWhenTheDumperIsCreated) {
  testkit::TempDir dir;
  TaskSystem s = system_of({1, 2}, {{1, 2}});
  StageDumper d(s, (std::filesystem::path(dir.path()) / "run").string());
  s.concat(1, 2);
  ASSERT_TRUE(d.snapshot(s.clusters, "merged"));
  auto doc = Json::parse(read((std::filesystem::path(dir.path()) / "run.00.merged.json").string()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("tasks")->as_array().size(), 2u);
  EXPECT_EQ(doc->find("clusters")->as_array().size(), 1u);
}

struct ImportRefusal {
  const char* name;
  std::string text;
  std::string message;  // after "Fatal : "; {path} stands for the file's path
};
void PrintTo(const ImportRefusal& c, std::ostream* os) {
  *os << c.name;
}

class ImportRefuses : public ::testing::TestWithParam<ImportRefusal> {};

// Chain 1 -> 2 -> 3 over equations 3, 4, 5, and 6 alone.
TaskSystem chain() {
  return system_of({3, 4, 5, 6}, {{1, 2}, {2, 3}});
}

TEST_P(ImportRefuses, PrefixedOnceAndLeavesTheSystemUnchanged) {
  testkit::TempDir dir;
  const std::string path = dir.file("clusters.json", GetParam().text);
  TaskSystem s = chain();
  s.update_node_levels();
  const auto before = clustering(s);
  const auto succs_before = s.succs;
  auto r = import_clustering_json(s, path);
  ASSERT_FALSE(r);
  std::string expected = GetParam().message;
  if (const auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path);
  EXPECT_EQ(r.error().message, "Fatal : " + expected);
  EXPECT_EQ(clustering(s), before);
  EXPECT_EQ(s.succs, succs_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImportRefuses,
    ::testing::Values(
        ImportRefusal{"unparsable", "{\"clusters\":[",
                      "Could not parse clustering json '{path}': unexpected end of input"},
        ImportRefusal{"root_not_object", "[]", "Clustering json '{path}' has no 'clusters' array."},
        ImportRefusal{"no_clusters_key", "{\"c\":[]}",
                      "Clustering json '{path}' has no 'clusters' array."},
        ImportRefusal{"clusters_not_array", "{\"clusters\":{}}",
                      "Clustering json '{path}' has no 'clusters' array."},
        ImportRefusal{"unknown_equation", "{\"clusters\":[{\"eqs\":[3,99]}]}",
                      "Imported clustering references unknown equation 99."},
        ImportRefusal{"string_entry", "{\"clusters\":[{\"eqs\":[\"3\"]}]}",
                      "Imported clustering references unknown equation -9223372036854775808."},
        ImportRefusal{"fraction_entry", "{\"clusters\":[{\"eqs\":[3.5]}]}",
                      "Imported clustering references unknown equation -9223372036854775808."},
        ImportRefusal{"infinite_entry", "{\"clusters\":[{\"eqs\":[1e400]}]}",
                      "Imported clustering references unknown equation -9223372036854775808."},
        ImportRefusal{"huge_entry_saturates", "{\"clusters\":[{\"eqs\":[1e300]}]}",
                      "Imported clustering references unknown equation 9223372036854775807."},
        ImportRefusal{"huge_negative_entry_saturates", "{\"clusters\":[{\"eqs\":[-1e300]}]}",
                      "Imported clustering references unknown equation -9223372036854775808."},
        ImportRefusal{"equation_in_two_groups", "{\"clusters\":[{\"eqs\":[3,4]},{\"eqs\":[4]}]}",
                      "Imported clustering assigns equation 4 to more than one cluster."},
        ImportRefusal{"equation_twice_in_one_group", "{\"clusters\":[{\"eqs\":[6,6]}]}",
                      "Imported clustering assigns equation 6 to more than one cluster."},
        ImportRefusal{"cycle_through_skipped_successor", "{\"clusters\":[{\"eqs\":[3,5]}]}",
                      "Imported clustering forms a cycle in the cluster graph; aborting."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Import, MissingFile) {
  TaskSystem s = chain();
  auto r = import_clustering_json(s, "/no/such/clusters.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Fatal : Could not open clustering json '/no/such/clusters.json'.");
}

TEST(Import, EmptyArrayMergesNothing) {
  testkit::TempDir dir;
  const std::string path = dir.file("c.json", "{\"clusters\":[]}");
  TaskSystem s = chain();
  qbx::qbxlog::start_capture();
  ASSERT_TRUE(import_clustering_json(s, path));
  EXPECT_EQ(qbx::qbxlog::take_capture(),
            "Imported lattixauto clustering (4 clusters) from " + path + "\n");
  EXPECT_EQ(clustering(s), (std::vector<std::vector<std::int32_t>>{{3}, {4}, {5}, {6}}));
  EXPECT_FALSE(s.levels_valid);
}

TEST(Import, WholeFloatReadAsItsEquationAndOtherElementsIgnored) {
  testkit::TempDir dir;
  const std::string path =
      dir.file("c.json", "{\"x\":1,\"clusters\":[1,{\"eqs\":[]},{\"eqs\":[4.0,3]},{\"lane\":2}]}");
  TaskSystem s = chain();
  qbx::qbxlog::start_capture();
  ASSERT_TRUE(import_clustering_json(s, path));
  EXPECT_EQ(qbx::qbxlog::take_capture(),
            "Imported lattixauto clustering (3 clusters) from " + path + "\n");
  // The group lists 4 before 3; the tasks still run in file order.
  EXPECT_EQ(clustering(s), (std::vector<std::vector<std::int32_t>>{{3, 4}, {5}, {6}}));
}

TEST(Import, GroupOutOfOrderKeepsTheChainsTaskOrder) {
  // a -> b -> c grouped as [a, c, b]: c must not run before b inside the merged cluster.
  testkit::TempDir dir;
  const std::string path = dir.file("c.json", "{\"clusters\":[{\"eqs\":[3,5,4]}]}");
  TaskSystem s = chain();
  ASSERT_TRUE(import_clustering_json(s, path));
  EXPECT_EQ(clustering(s), (std::vector<std::vector<std::int32_t>>{{3, 4, 5}, {6}}));
  const Plan p = s.plan(true);
  EXPECT_EQ(p.tasks, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}, {3}}));
}

TEST(Import, FirstClusterOfLowestLevelAbsorbsItsGroup) {
  // 1 -> 2, and 3, 4 alone: the group [2, 4, 3] is absorbed by 4 (level 1, before 3).
  testkit::TempDir dir;
  const std::string path = dir.file("c.json", "{\"clusters\":[{\"eqs\":[11,13,12]}]}");
  TaskSystem s = system_of({10, 11, 12, 13}, {{1, 2}});
  ASSERT_TRUE(import_clustering_json(s, path));
  EXPECT_EQ(s.vertices(), (std::vector<ClusterId>{1, 4}));
  EXPECT_EQ(clustering(s), (std::vector<std::vector<std::int32_t>>{{10}, {11, 12, 13}}));
  EXPECT_EQ(s.preds[4], (std::set<ClusterId>{0, 1}));
}

TEST(Import, ExportedClusteringImportedAgainGivesTheSameClusters) {
  testkit::TempDir dir;
  TaskSystem s = system_of({1, 2, 3, 4, 5, 6}, {{1, 2}, {2, 3}, {1, 4}, {4, 5}, {3, 6}});
  s.concat(1, 2);
  s.concat(4, 5);
  Json doc = Json::object();
  collect_task_graph_json(s, doc);
  collect_clusters_json(s.clusters, doc);
  const std::string path = (std::filesystem::path(dir.path()) / "export.json").string();
  ASSERT_TRUE(write_json_file(path, doc, "task graph"));
  TaskSystem fresh = system_of({1, 2, 3, 4, 5, 6}, {{1, 2}, {2, 3}, {1, 4}, {4, 5}, {3, 6}});
  ASSERT_TRUE(import_clustering_json(fresh, path));
  EXPECT_EQ(clustering(fresh), clustering(s));
  EXPECT_EQ(fresh.succs, s.succs);
}

}  // namespace
