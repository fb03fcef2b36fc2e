// Helpers shared by the two stages of the metadata builder and the optimization description.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/meta.hpp"
#include "quarbel_simulation_runtime/rt_data.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::meta::detail {

// A C count as a size; a negative count is 0.
inline std::size_t count_of(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0u; }

// The first scalar position of each of count records: the instance's table when it has one,
// else the running sums of the records' scalar lengths (negative lengths counting 0).
template <class Record>
std::vector<std::int64_t> first_positions(const std::int64_t* table, const Record* records,
                                          std::size_t count) {
  std::vector<std::int64_t> out(records != nullptr ? count : 0);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = table != nullptr ? table[i] : sum;
    sum += records[i].scalarCount > 0 ? records[i].scalarCount : 0;
  }
  return out;
}

// Calls f(record, scalar name, k) for each scalar k of each of count records.
template <class Record, class F>
void each_scalar(const Record* records, std::size_t count, F&& f) {
  if (records == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const Record& r = records[i];
    auto names = scalar_names(support::utf8_lossy(r.info.name), shape_of(r), false);
    for (std::size_t k = 0; k < names.size(); ++k) {
      f(r, std::move(names[k]), static_cast<std::int64_t>(k));
    }
  }
}

// The experiment's number of intervals (the i32 in the word after the stop time); 0 when
// negative.
std::uint32_t interval_count(const SIM_STATE& state);

// Element k of a string start attribute as text.
std::string string_text(const AttributeArray& start, std::int64_t k);

// Marks the scalars of the variable records [first, end) of one kind: both ends mapped through
// the first positions (end = the record count maps to the list's length). A range that does not
// map, or whose scalars do not fit start <= end <= the list's length, marks nothing.
void mark_range(std::vector<bool>& marks, const std::vector<std::int64_t>& firsts,
                std::int64_t first, std::int64_t end);

// The colour groups of the first s columns of a pattern: group g holds the columns of colour
// g + 1 in ascending order; none when the pattern has no colours or a column's colour is 0 or
// above the colour count.
std::optional<std::vector<std::vector<std::uint32_t>>> colour_groups(
    const SPARSE_PATTERN_DATA* pattern, std::uint32_t s);

// The row lists of the first s columns of a pattern, in pattern order.
std::vector<std::vector<std::uint32_t>> column_rows(const SPARSE_PATTERN_DATA* pattern,
                                                    std::uint32_t s);

// The Jacobian record at index idx of the instance; null for a negative index, no state or
// Jacobian array, or an index at or beyond max(numberOfJacobians, 1) (the array's length).
inline const JACOBIAN_DATA* jacobian(const SIM_DATA* data, std::int64_t idx) {
  if (idx < 0 || data->state == nullptr || data->state->jacobians == nullptr) return nullptr;
  const std::int64_t length = std::max<std::int64_t>(data->model->numberOfJacobians, 1);
  return idx < length ? &data->state->jacobians[idx] : nullptr;
}

// The second stage: Jacobians, state sets, samples, DAE mode, clocks, linearization, the task
// list, inputs, optimization, data reconciliation and profiling.
void second_stage(quarbel_sim_meta::SimMeta& out, SIM_DATA* data, THREAD_DATA* td,
                  const quarbel_sim_meta::Layout& layout, const data::AssemblyWords& words,
                  std::vector<std::string> name_table, const std::string& version);

}  // namespace quarbel_simulation_runtime::meta::detail
