// The model metadata builder: the driver's description of one model instance (SimMeta), built
// from the instance's C records, its model description and its Layout.
//
// build runs once per instance, inside the engine assembly, after the generated code has filled
// the instance records, the C records are allocated and initialised and the Layout is computed.
// It reads the records and writes nothing into them or into model memory. It has two stages in
// one call: the variables (the MetaVar list, the real scalar name table, sensitivity parameter
// addresses, the initialization-report and parameter lists, zero crossings, relations, the
// experiment) and then the Jacobians, state sets, samples, DAE mode, clocks, linearization, the
// task list, inputs, the optimization description, data reconciliation and profiling.
//
// The words the assembly fixed for this instance (AssemblyWords: the sizes of the areas behind
// the Layout, the linearization mask, whether the optimization description is wanted) come in
// as an argument: they belong to the instance, never to the process.
//
// Texts read from the C records are converted by lossy UTF-8 decoding; a null pointer is the
// empty text; negative C counts are taken as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_simulation_runtime/rt_data.hpp"

namespace quarbel_simulation_runtime::meta {

// The metadata of one instance. data must carry its model, state and callback records; td may
// be null (then the model functions the build calls run without a protected frame's error
// query). description is borrowed: its lookups give units, display units, discrete and
// relative-quantity flags, enumeration types and the compiler version ("generationTool"); an
// empty description gives empty texts and false flags. model_prefix is copied into the result.
// Never fails; an exhausted allocator ends the process.
quarbel_sim_meta::SimMeta build(SIM_DATA* data, THREAD_DATA* td,
                                const model_data::InitXml& description,
                                const quarbel_sim_meta::Layout& layout,
                                std::string_view model_prefix,
                                const data::AssemblyWords& words);

// The dimensions of an information record: its dimension list and scalar length.
struct Shape {
  std::int64_t dimension_count = 0;
  const DIMENSION_INFO* dimensions = nullptr;
  std::int64_t scalar_count = 1;
};

// The shape of any of the four information records.
template <class Record>
Shape shape_of(const Record& record) {
  return {record.dimensionCount, record.dimensions, record.scalarCount};
}

// The scalar names of one variable: the name alone without dimensions; otherwise one name per
// scalar in row-major order, "x[1,1]", "x[1,2]", ... (negative sizes count 0); with derivative
// set and a name ending in ")", the index goes inside it: "der(y[1])".
std::vector<std::string> scalar_names(std::string_view name, const Shape& shape,
                                      bool derivative);

// The description's unit attributes of variable index of group tag ("rSta", "iAli", ...).
struct Units {
  std::string unit;
  std::string display_unit;
  bool discrete = false;

  // "unit", "displayUnit" and whether "isDiscrete" is exactly "true"; all empty or false when
  // the group has no entry at index.
  static Units meta(const model_data::InitXml& description, std::string_view tag,
                    std::size_t index);
  // Whether "relativeQuantity" is exactly "true".
  static bool relative(const model_data::InitXml& description, std::string_view tag,
                       std::size_t index);
};

// The lists of the initialization report: every real, integer, boolean and string variable
// scalar with its start value, the marks of the model's discrete-variable ranges (a range that
// does not fit its list marks nothing outside it) and the records' third flags.
quarbel_sim_meta::SotiVars soti_vars(const MODEL_DATA* model, const SIM_STATE* state);

// The model inputs among count input names (a null pointer is the empty name): for each name
// found in the real scalar name table, its value address 8 + 8p and start address
// real_start_off + 8p, p the first equal entry. Names not found are skipped.
std::vector<quarbel_sim_meta::InputVar> input_vars(const char* const* names, std::size_t count,
                                                   const std::vector<std::string>& name_table,
                                                   const quarbel_sim_meta::Layout& layout);

// The colour groups and row lists of a sparsity pattern of size s (sym absent, size s); none
// without a pattern, when its column count is not s, it has no colours, a column's colour is 0
// or above the colour count, or a row index is s or more.
std::optional<quarbel_sim_meta::JacAInfo> sparsity_info(const SPARSE_PATTERN_DATA* pattern,
                                                        std::uint32_t s);

}  // namespace quarbel_simulation_runtime::meta
