// Task-graph and clustering documents of the parallel evaluation: the export, the stage dumps
// taken after each clustering stage, and the import of a clustering that replaces the passes.
//
// Documents identify a cluster by the equation index of its first task. Every log line is a
// finished text handed to log_line on LOG_STDOUT as info.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_sim_meta/lattix/task_system.hpp"

namespace quarbel_sim_meta::lattix {

// Sets "name", "num_threads", "tasks" and "dependencies" in `target` (levels recomputed first
// when not valid).
void collect_task_graph_json(TaskSystem& system, Json& target);

// Sets "clusters" in `target`: per live non-root cluster its task equations and lane.
void collect_clusters_json(const std::vector<std::optional<Cluster>>& clusters, Json& target);

// Writes the document and a line feed to `path` and logs "Exported lattixauto {what} to {path}";
// a file that cannot be written gives "Fatal : Could not open '{path}' for writing the
// lattixauto {what}." and logs nothing.
quarbel::Status write_json_file(const std::string& path, const Json& document,
                                std::string_view what);

// One JSON file per clustering stage: "{prefix}.{NN}.{stage}.json" (a final ".json" of the
// prefix dropped). Without a prefix, or with an empty one, dumps are off.
class StageDumper {
 public:
  StageDumper(TaskSystem& system, std::optional<std::string> prefix);

  // Writes the base task graph with "stage", "stage_name" and the current "clusters". On
  // success the counter rises by one; on failure it stays and the error text is returned.
  quarbel::Status snapshot(const std::vector<std::optional<Cluster>>& clusters,
                           std::string_view stage_name);

  // The file of the next stage named `stage_name`.
  std::string file_name(std::string_view stage_name) const;

  const std::optional<std::string>& prefix() const { return prefix_; }
  const Json& base() const { return base_; }
  unsigned counter() const { return counter_; }

 private:
  std::optional<std::string> prefix_;
  Json base_ = Json::object();
  unsigned counter_ = 0;
};

// Reads the clustering at `path` and merges the clusters it groups; refusals are returned as
// "Fatal : " and the message, with the task system unchanged.
quarbel::Status import_clustering_json(TaskSystem& system, const std::string& path);

// The import on the file's bytes (`path` names it in messages and the info line).
quarbel::Status import_clustering_text(TaskSystem& system, std::string_view bytes,
                                       const std::string& path);

}  // namespace quarbel_sim_meta::lattix
