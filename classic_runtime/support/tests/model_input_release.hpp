// Releases everything the classic model-input reader made in a MODEL_DATA and a SIM_STATE:
// the record arrays with their texts and attribute arrays, the enumerations, the static model
// data, the experiment texts and the sensitivity arrays.
#pragma once

#include <cstdlib>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/simulation_input.h"

namespace model_input {

// Undoes a model-input read by walking the record arrays and giving back what they own, inner
// blocks before the array that holds them. Two kinds of memory are mixed: names, comments,
// dimension lists and the record arrays go to std::free, while units and experiment texts are
// counted and go to qbx_rc_release, so the two calls must not be swapped. release_model_input is
// the entry point and hands arrays with their counts from MODEL_DATA to the helper for their type.
// The record pointers are not cleared, so one read allows one release.
inline void release_info(VarInfo& info) {
  std::free(const_cast<char*>(info.name));
  std::free(const_cast<char*>(info.comment));
  std::free(const_cast<char*>(info.fileInfo.sourceFile));
}

// A template because the record types are separate structs that share the members info and
// dimensions. Alias records have no dimensions to free here, so release_aliases calls release_info
// directly.
template <class R>
void release_head(R& r) {
  release_info(r.info);
  std::free(r.dimensions);
}

inline void release_reals(STATIC_REAL_DATA* records, int64_t n) {
  // The null test lets a count stand beside an array that was not made, as after a refused read:
  // the loop is skipped and std::free(nullptr) does nothing.
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    STATIC_REAL_DATA& r = records[i];
    release_head(r);
    qbx_rc_release(r.unit);
    qbx_rc_release(r.displayUnit);
    // The list holds addresses, so the release acts on the arrays inside the record and not on
    // copies of their descriptors.
    for (base_array_s* a : {&r.min, &r.max, &r.nominal, &r.nominalSign, &r.start}) {
      qbx_array_release(a);
    }
  }
  std::free(records);
}
inline void release_integers(STATIC_INTEGER_DATA* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    release_head(records[i]);
    for (base_array_s* a : {&records[i].min, &records[i].max, &records[i].start}) {
      qbx_array_release(a);
    }
  }
  std::free(records);
}
inline void release_booleans(STATIC_BOOLEAN_DATA* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    release_head(records[i]);
    qbx_array_release(&records[i].start);
  }
  std::free(records);
}
inline void release_strings(STATIC_STRING_DATA* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    release_head(records[i]);
    qbx_string_array_release(&records[i].start);
  }
  std::free(records);
}
inline void release_aliases(ALIAS_DATA* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    release_info(records[i].info);
    qbx_rc_release(records[i].unit);
    qbx_rc_release(records[i].displayUnit);
  }
  std::free(records);
}

inline void release_model_input(MODEL_DATA& md, SIM_STATE& state) {
  release_reals(md.realVarInfo, md.numberOfRealVariables);
  release_reals(md.realParamInfo, md.numberOfRealParameters);
  // Sensitivity records have the same type as real variables, so they need no helper of their own.
  release_reals(md.sensitivityVarInfo, md.numberOfSensitivityVariables);
  release_integers(md.integerVarInfo, md.numberOfIntegerAlgebraicVariables);
  release_integers(md.integerParamInfo, md.numberOfIntegerParameters);
  release_booleans(md.booleanVarInfo, md.numberOfBooleanAlgebraicVariables);
  release_booleans(md.booleanParamInfo, md.numberOfBooleanParameters);
  release_strings(md.stringVarInfo, md.numberOfStringAlgebraicVariables);
  release_strings(md.stringParamInfo, md.numberOfStringParameters);
  release_aliases(md.realAliasInfo, md.numberOfRealAliases);
  release_aliases(md.integerAliasInfo, md.numberOfIntegerAliases);
  release_aliases(md.booleanAliasInfo, md.numberOfBooleanAliases);
  release_aliases(md.stringAliasInfo, md.numberOfStringAliases);
  for (int64_t k = 0; md.enumTypes != nullptr && k < md.enumTypeCount; ++k) {
    std::free(const_cast<char*>(md.enumTypes[k].name));
    // The literal texts go first, then the array that holds them, and the type array after the
    // loop; freeing an outer block earlier would lose the pointers inside it.
    for (int64_t i = 0; i < md.enumTypes[k].literalCount; ++i) {
      std::free(const_cast<char*>(md.enumTypes[k].literals[i]));
    }
    std::free(md.enumTypes[k].literals);
  }
  std::free(md.enumTypes);
  freeStaticModelData(&md);
  // These texts are counted blocks. One that was not set is null, which qbx_rc_release leaves
  // alone.
  for (char* t : {state.solverMethod, state.outputFormat, state.variableFilter,
                  qbx_state_installation_root(&state)}) {
    qbx_rc_release(t);
  }
  std::free(qbx_state_sensitivity_elements(&state));
  std::free(qbx_state_sensitivity_parameters(&state));
}

}  // namespace model_input
