// A small hand-built model instance for the metadata builder's tests: information records of
// every kind added one by one, the offset tables and counts filled by finish(), and a Layout
// built from the counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/abi.h"

namespace meta_fixture {

// One information record with its dimension list.
template <class Record>
struct Records {
  // Grows with add(), so its address is final only once the last record is in; MiniModel::finish()
  // takes the pointer then.
  std::vector<Record> list;
  // A deque leaves its existing elements in place when it grows at the end, so the dimension
  // pointers held by earlier records stay valid.
  std::deque<std::vector<DIMENSION_INFO>> dims;
  std::vector<std::int64_t> offsets;

  // Appends a record and returns it for further editing. The reference points into a vector, so
  // the next add() may invalidate it: finish with one record before adding another.
  Record& add(const char* name, const char* comment, std::initializer_list<std::int32_t> sizes) {
    Record r{};
    r.info.name = name;
    r.info.comment = comment;
    // An empty size list means a scalar, which has one element and no dimensions.
    r.scalarCount = 1;
    if (sizes.size() != 0) {
      auto& d = dims.emplace_back();
      std::int64_t n = 1;
      for (const std::int32_t s : sizes) {
        d.push_back({0, s, -1});
        // The element count is the product of the sizes, with negative sizes counted as 0: {2, 3}
        // gives 6, {2, 0} and {-1} give 0. The dimension entry itself keeps the size as given.
        n *= std::max(s, 0);
      }
      r.dimensionCount = static_cast<std::int64_t>(d.size());
      // Taken only after the loop, since the pushes may move the buffer.
      r.dimensions = d.data();
      r.scalarCount = n;
    }
    list.push_back(r);
    return list.back();
  }

  // The running sums of the scalar lengths; the total.
  std::int64_t finish() {
    // Starting afresh lets finish() be called again after more records are added.
    offsets.clear();
    std::int64_t sum = 0;
    for (const Record& r : list) {
      // Each offset is the sum before its own record is added: counts 1, 6, 0, 2 give offsets 0,
      // 1, 7, 7 and the total 9. A record without elements shares its offset with the next one.
      offsets.push_back(sum);
      sum += r.scalarCount;
    }
    return sum;
  }
  // An empty vector's data() need not be null, so the empty case is spelled out.
  Record* data() { return list.empty() ? nullptr : list.data(); }
  // Valid only after finish(), which fills the offsets and may move them.
  std::int64_t* table() { return offsets.empty() ? nullptr : offsets.data(); }
};

// Alias records carry a target kind and index in place of dimensions, so they need no element
// counts or running sums.
struct Aliases {
  std::vector<ALIAS_DATA> list;
  std::vector<std::int64_t> offsets;
  // As with Records, the returned reference lasts only until the next add().
  ALIAS_DATA& add(const char* name, std::int32_t kind, std::int32_t target, bool negated) {
    ALIAS_DATA a{};
    a.info.name = name;
    a.targetKind = kind;
    a.targetIndex = target;
    a.negated = negated ? 1 : 0;
    list.push_back(a);
    return list.back();
  }
  ALIAS_DATA* data() { return list.empty() ? nullptr : list.data(); }
};

// Owns the records and the runtime structures that point at them. A test adds records, sets the
// public counts and options, then calls finish(); anything added or changed later needs another
// finish() before the pointers, counts and layout agree again.
struct MiniModel {
  CALLBACKS cb{};
  MODEL_DATA model{};
  SIM_STATE state{};
  std::array<SIM_SLOT, 3> slot{};
  std::array<SIM_SLOT*, 3> slots{};
  SIM_DATA data{};
  // Counts records, not elements, so an array state counts once. The real list must hold the
  // states first and then their derivatives, with matching sizes.
  std::int64_t states = 0;  // the first 2 * states real records are states and derivatives
  Records<STATIC_REAL_DATA> reals, real_params, sens;
  Records<STATIC_INTEGER_DATA> ints, int_params;
  Records<STATIC_BOOLEAN_DATA> bools, bool_params;
  Records<STATIC_STRING_DATA> strings, string_params;
  Aliases real_aliases, int_aliases, bool_aliases, string_aliases;
  std::vector<JACOBIAN_DATA> jacobians;
  std::vector<double> real_values;
  quarbel_sim_meta::Layout layout;
  // Layout counts that the records do not give.
  std::uint32_t dae_residuals = 0, dae_algebraic = 0, state_set_jac = 0, jac_a_words = 0;

  MiniModel() {
    // Zero would be a valid index into the Jacobian list, so the indices start at -1 and a test
    // sets the ones it needs.
    cb.odeJacobianIndex = -1;
    cb.adjointJacobianIndex = -1;
    cb.optJacobianIndexB = cb.optJacobianIndexC = cb.optJacobianIndexD = -1;
    cb.reconJacobianIndexF = cb.reconJacobianIndexH = -1;
  }
  // The structures hold pointers into this very object, and a copy would still point at the
  // original.
  MiniModel(const MiniModel&) = delete;
  MiniModel& operator=(const MiniModel&) = delete;

  // Points the records at the lists and fills the counts, offsets and Layout.
  void finish() {
    MODEL_DATA& m = model;
    m.realVarInfo = reals.data();
    m.integerVarInfo = ints.data();
    m.booleanVarInfo = bools.data();
    m.stringVarInfo = strings.data();
    m.realParamInfo = real_params.data();
    m.integerParamInfo = int_params.data();
    m.booleanParamInfo = bool_params.data();
    m.stringParamInfo = string_params.data();
    m.sensitivityVarInfo = sens.data();
    m.realAliasInfo = real_aliases.data();
    m.integerAliasInfo = int_aliases.data();
    m.booleanAliasInfo = bool_aliases.data();
    m.stringAliasInfo = string_aliases.data();
    m.numberOfContinuousStates = states;
    // The numberOf fields count records, while the ScalarCount fields below count elements: one
    // real array of size 3 adds 1 here and 3 there.
    m.numberOfRealVariables = static_cast<std::int64_t>(reals.list.size());
    m.numberOfIntegerAlgebraicVariables = static_cast<std::int64_t>(ints.list.size());
    m.numberOfBooleanAlgebraicVariables = static_cast<std::int64_t>(bools.list.size());
    m.numberOfStringAlgebraicVariables = static_cast<std::int64_t>(strings.list.size());
    m.numberOfRealParameters = static_cast<std::int64_t>(real_params.list.size());
    m.numberOfIntegerParameters = static_cast<std::int64_t>(int_params.list.size());
    m.numberOfBooleanParameters = static_cast<std::int64_t>(bool_params.list.size());
    m.numberOfStringParameters = static_cast<std::int64_t>(string_params.list.size());
    m.numberOfRealAliases = static_cast<std::int64_t>(real_aliases.list.size());
    m.numberOfIntegerAliases = static_cast<std::int64_t>(int_aliases.list.size());
    m.numberOfBooleanAliases = static_cast<std::int64_t>(bool_aliases.list.size());
    m.numberOfStringAliases = static_cast<std::int64_t>(string_aliases.list.size());
    m.realScalarCount = reals.finish();
    m.integerScalarCount = ints.finish();
    m.booleanScalarCount = bools.finish();
    m.stringScalarCount = strings.finish();
    m.realParamScalarCount = real_params.finish();
    m.integerParamScalarCount = int_params.finish();
    m.booleanParamScalarCount = bool_params.finish();
    m.stringParamScalarCount = string_params.finish();
    std::int64_t state_scalars = 0;
    // Only the first half of the state and derivative block is summed, so the derivatives are not
    // counted as states.
    for (std::int64_t i = 0; i < states; ++i) state_scalars += reals.list[i].scalarCount;
    m.stateScalarCount = state_scalars;
    // The tables are fetched after the finish() calls above, because those rebuild the offset
    // vectors and may move them.
    state.realScalarOffsets = reals.table();
    state.integerScalarOffsets = ints.table();
    state.booleanScalarOffsets = bools.table();
    state.stringScalarOffsets = strings.table();
    state.realParamScalarOffsets = real_params.table();
    state.integerParamScalarOffsets = int_params.table();
    state.booleanParamScalarOffsets = bool_params.table();
    state.stringParamScalarOffsets = string_params.table();
    m.numberOfJacobians = static_cast<std::int64_t>(jacobians.size());
    state.jacobians = jacobians.empty() ? nullptr : jacobians.data();
    // At least one value is allocated, so the buffer pointer is usable even in a model without
    // reals.
    real_values.assign(static_cast<std::size_t>(std::max<std::int64_t>(m.realScalarCount, 1)), 0.0);
    // Only the first slot receives a value buffer.
    slot[0].realValues = real_values.data();
    for (std::size_t i = 0; i < 3; ++i) slots[i] = &slot[i];
    data.slots = slots.data();
    data.model = &model;
    data.state = &state;
    data.callbacks = &cb;
    quarbel_sim_meta::LayoutCounts c;
    c.states = static_cast<std::uint32_t>(state_scalars);
    // States and derivatives take up 2 * state_scalars of the reals. With two states of 1 and 3
    // elements, their derivatives and one further array of 2, that is 10 - 2 * 4 = 2.
    c.other_reals = static_cast<std::uint32_t>(m.realScalarCount - 2 * state_scalars);
    c.real_params = static_cast<std::uint32_t>(m.realParamScalarCount);
    c.int_vars = static_cast<std::uint32_t>(m.integerScalarCount);
    c.int_params = static_cast<std::uint32_t>(m.integerParamScalarCount);
    c.bool_vars = static_cast<std::uint32_t>(m.booleanScalarCount);
    c.bool_params = static_cast<std::uint32_t>(m.booleanParamScalarCount);
    c.string_vars = static_cast<std::uint32_t>(m.stringScalarCount);
    c.string_params = static_cast<std::uint32_t>(m.stringParamScalarCount);
    c.dae_residuals = dae_residuals;
    c.dae_algebraic = dae_algebraic;
    c.state_set_jac = state_set_jac;
    c.jac_a = jac_a_words;
    // The sensitivity counts are read from the model and not derived from the records, so a test
    // sets them before finish(); a negative difference becomes 0.
    c.sens_values = static_cast<std::uint32_t>(
        std::max<std::int64_t>(m.numberOfSensitivityVariables - m.numberOfSensitivityParameters, 0));
    layout = quarbel_sim_meta::Layout::build(c, counts_options);
  }

  // Passed unchanged to Layout::build, so changes must be made before finish().
  quarbel_sim_meta::LayoutOptions counts_options{};
};

// A compressed-column pattern owned by the test.
struct Pattern {
  std::vector<std::uint32_t> starts, rows, colours;
  SPARSE_PATTERN_DATA record{};

  // Takes the row indices column by column. Columns {0, 2}, {1} and {} give rows 0, 2, 1 and
  // starts 0, 2, 3, 3: column i occupies starts[i] up to starts[i + 1], and an empty column
  // repeats its start.
  Pattern(std::vector<std::vector<std::uint32_t>> columns, std::vector<std::uint32_t> colour_of,
          std::int32_t colour_count) {
    starts.push_back(0);
    for (const auto& c : columns) {
      rows.insert(rows.end(), c.begin(), c.end());
      starts.push_back(static_cast<std::uint32_t>(rows.size()));
    }
    // Keeps the row pointer non-null for a pattern without entries. The count is read from the
    // last start, so this filler is not included in it.
    if (rows.empty()) rows.push_back(0);
    colours = std::move(colour_of);
    record.nonZeroCount = starts.back();
    // The pointers are taken once all the vectors are complete, as further growth could move their
    // buffers.
    record.columnStarts = starts.data();
    record.rowIndices = rows.data();
    record.columnColors = colours.data();
    // The number of colours comes from the caller and is not worked out from colour_of, so the two
    // have to agree.
    record.colorCount = colour_count;
    record.columnCount = static_cast<std::uint32_t>(columns.size());
  }
  // The record points into this object's vectors, so a copied record would refer to the original's
  // storage.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
};

}  // namespace meta_fixture
