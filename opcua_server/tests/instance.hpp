// A hand-made model instance for the plug-in's tests, as the classic runtime would lay it out:
//   reals: state x, der(x), y[3] (an array), input u       (scalars 0, 1, 2..4, 5)
//   integers: k (input 1), n                                (scalars 0, 1)
//   booleans: b, bi (input 2)                               (scalars 0, 1)
//   parameters: p (real), ip (integer), bp (boolean)
//   aliases: real ya of y, real time alias t (not published), boolean nbi negating bi,
//            integer ipa of the parameter ip
// The file prefix is "M". The update callback and the tunable-parameter callback record their
// calls.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "qbopcua/qbopcua.h"

namespace qbopcua::testing {

// The record at the top points into the other members, so an Instance has to stay at its address
// and outlive the plug-in started on it.
struct Instance {
  qbopcua_instance record{};
  MODEL_DATA model{};
  SIM_STATE state{};
  SIM_SLOT slot{};
  // All three entries lead to the same slot, so whichever one the plug-in reads, it sees the same
  // values.
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  CALLBACKS callbacks{};

  STATIC_REAL_DATA reals[4]{};
  STATIC_INTEGER_DATA integers[2]{};
  STATIC_BOOLEAN_DATA booleans[2]{};
  STATIC_REAL_DATA real_params[1]{};
  STATIC_INTEGER_DATA integer_params[1]{};
  STATIC_BOOLEAN_DATA boolean_params[1]{};
  ALIAS_DATA real_aliases[2]{};
  ALIAS_DATA integer_aliases[1]{};
  ALIAS_DATA boolean_aliases[1]{};
  DIMENSION_INFO y_dims[1] = {{0, 3, -1}};

  double real_values[6] = {1.0, -1.0, 0.5, 0.25, 0.125, 2.0};
  std::int32_t integer_values[2] = {7, 8};
  std::int32_t boolean_values[2] = {0, 1};
  double real_param_values[1] = {1.5};
  std::int32_t integer_param_values[1] = {4};
  std::int32_t boolean_param_values[1] = {1};
  // Indexed by inputIndex, not by scalar, and kept as doubles for every type: u is 2.0, k is 7.0
  // and bi is 1.0, equal to their start values in the arrays above.
  double input_values[3] = {2.0, 7.0, 1.0};
  // Maps a record to its first scalar. y starts at 2 and takes three scalars, so u starts at 5.
  std::int64_t real_offsets[4] = {0, 1, 2, 5};
  std::int64_t integer_offsets[2] = {0, 1};
  std::int64_t boolean_offsets[2] = {0, 1};
  std::int64_t one_offset[1] = {0};

  // What the callbacks saw.
  static inline std::mutex seen_mutex;
  // Static because the callbacks are plain functions without access to the object. The mutex
  // guards the lists, as the callbacks may run on another thread than the one checking them.
  static inline std::vector<double> factors;
  static inline std::vector<std::vector<std::uint8_t>> selections;
  // Not reset by the constructor, unlike the two lists; a test that compares selections sets it
  // first.
  static inline std::size_t selection_length = 0;

  Instance() {
    record.data.slots = slots;
    record.data.model = &model;
    record.data.state = &state;
    record.data.callbacks = &callbacks;
    record.realTimeScalingFactor = 1.0;
    slot.realValues = real_values;
    slot.integerValues = integer_values;
    slot.booleanValues = boolean_values;
    // Stored as a generic function pointer; it has to be converted back to the type of tunable
    // before it is called.
    callbacks.parameterUpdateFunction = reinterpret_cast<qbx_generic_fn>(&tunable);

    auto name = [](auto& rec, const char* n, const char* comment, int input, std::int64_t count = 1) {
      rec.info.name = n;
      rec.info.comment = comment;
      rec.info.inputIndex = input;
      rec.scalarCount = count;
    };
    name(reals[0], "x", "the state", -1);
    // Carries the name of its state and no comment. Its place right after the one state makes it
    // the derivative, which is published as der(x).
    name(reals[1], "x", "", -1);
    name(reals[2], "y", "an array", -1, 3);
    reals[2].dimensionCount = 1;
    reals[2].dimensions = y_dims;
    name(reals[3], "u", "an input", 0);
    name(integers[0], "k", "", 1);
    name(integers[1], "n", "", -1);
    name(booleans[0], "b", "", -1);
    name(booleans[1], "bi", "", 2);
    name(real_params[0], "p", "", -1);
    name(integer_params[0], "ip", "", -1);
    name(boolean_params[0], "bp", "", -1);
    // The index names a record, not a scalar: ya gives 2 for y. The kind is 0 for a variable, 1
    // for a parameter and 2 for the time.
    auto alias = [](ALIAS_DATA& a, const char* n, int negated, int index, int kind) {
      a.info.name = n;
      a.info.comment = "";
      a.negated = negated;
      a.targetIndex = index;
      a.targetKind = kind;
    };
    alias(real_aliases[0], "ya", 0, 2, 0);
    alias(real_aliases[1], "t", 0, 0, 2);
    alias(boolean_aliases[0], "nbi", 1, 1, 0);
    alias(integer_aliases[0], "ipa", 0, 0, 1);

    model.realVarInfo = reals;
    model.integerVarInfo = integers;
    model.booleanVarInfo = booleans;
    model.realParamInfo = real_params;
    model.integerParamInfo = integer_params;
    model.booleanParamInfo = boolean_params;
    model.realAliasInfo = real_aliases;
    model.integerAliasInfo = integer_aliases;
    model.booleanAliasInfo = boolean_aliases;
    model.filePrefix = "M";
    model.numberOfContinuousStates = 1;
    model.stateScalarCount = 1;
    // Counts records, while realScalarCount counts scalars: 4 records, one of them with three
    // elements, make 6 scalars.
    model.numberOfRealVariables = 4;
    model.numberOfIntegerAlgebraicVariables = 2;
    model.numberOfBooleanAlgebraicVariables = 2;
    model.numberOfRealParameters = model.numberOfIntegerParameters = model.numberOfBooleanParameters = 1;
    model.numberOfRealAliases = 2;
    model.numberOfIntegerAliases = model.numberOfBooleanAliases = 1;
    model.realScalarCount = 6;
    model.integerScalarCount = model.booleanScalarCount = 2;
    model.realParamScalarCount = model.integerParamScalarCount = model.booleanParamScalarCount = 1;
    model.numberOfInputVariables = 3;

    state.realScalarOffsets = real_offsets;
    state.integerScalarOffsets = integer_offsets;
    state.booleanScalarOffsets = boolean_offsets;
    state.realParamScalarOffsets = state.integerParamScalarOffsets = state.booleanParamScalarOffsets = one_offset;
    state.realParamValues = real_param_values;
    state.integerParamValues = integer_param_values;
    state.booleanParamValues = boolean_param_values;
    state.inputValues = input_values;
    // The lists outlive each object, so every new instance empties them and a test sees only its
    // own calls.
    std::lock_guard lock(seen_mutex);
    factors.clear();
    selections.clear();
  }
  // A copy would keep pointers into the original's arrays.
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  static void update(qbopcua_instance*, double factor) {
    std::lock_guard lock(seen_mutex);
    factors.push_back(factor);
  }
  static void tunable(SIM_DATA*, THREAD_DATA*, const std::uint8_t* selection) {
    std::lock_guard lock(seen_mutex);
    // Copies the bytes, so the record stays valid whatever the caller does with its buffer
    // afterwards.
    selections.emplace_back(selection, selection + selection_length);
  }
  // Returns a copy made under the lock, so a test can compare it while further calls arrive.
  static std::vector<double> seen_factors() {
    std::lock_guard lock(seen_mutex);
    return factors;
  }
};

}  // namespace qbopcua::testing
