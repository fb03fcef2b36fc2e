// The instance data lifecycle beside its C entries (model_interface.h): scalar counts, the
// release of what the set-up allocated, and the set-up's seams towards the nonlinear layer.
#pragma once

#include <cstdint>
#include <string>

#include "quarbel_simulation_runtime/abi.h"

namespace quarbel_simulation_runtime::data {

// The body of calculateAllScalarLength: resolves parameter-sized dimensions (from the first
// start element of the integer parameter whose id the entry names; 0 when there is none, or when
// the model has no integer parameters) and sets every scalarCount of the eight kinds.
void calculate_all_scalar_length(MODEL_DATA* model);

// Applies f to each record of a real information array (nothing for null or count < 1).
template <class F>
void each(STATIC_REAL_DATA* records, int64_t count, F&& f) {
  if (records == nullptr) return;
  for (int64_t i = 0; i < count; ++i) f(records[i]);
}

// Element k of a real attribute array: a one-element array serves every element; an absent or
// shorter array gives the fallback.
double real_attribute(const AttributeArray& attribute, int64_t k, double fallback);
// The same for the 32-bit integer attributes.
int32_t integer_attribute(const AttributeArray& attribute, int64_t k, int32_t fallback);

// The same for string attributes: the counted string, null (the empty text) as the fallback.
qbx_string_t string_attribute(const AttributeArray& attribute, int64_t k);

// Releases the five attribute arrays and the unit texts of a real information record.
void release_var_attributes(STATIC_REAL_DATA& record);

// Frees everything allocModelDataVars, scalarAllocArrayAttributes and initializeDataStruc
// allocated for the instance, with its delay and spatial states, clock flags and tolerance copy,
// and the names, file names and dimension arrays that the variable readers allocated for the
// information records (C allocator); the fields are cleared. The records SIM_DATA, MODEL_DATA,
// SIM_STATE themselves stay.
void free_instance_data(SIM_DATA* data);

// The nonlinear layer's host hooks for the instance being set up (prefix, thread data, data):
// called as the last step of initializeDataStruc. Set by the nonlinear-system set-up; unset,
// nothing is published.
using PublishNlsHost = void (*)(const std::string& prefix, THREAD_DATA* td, SIM_DATA* data);
extern PublishNlsHost PUBLISH_NLS_HOST;

// The static-data functions a nonlinear system gets when its generated descriptor has none.
// Set by the nonlinear-system set-up.
extern qbx_generic_fn NLS_STATIC_DATA_INIT;
extern qbx_generic_fn NLS_STATIC_DATA_RELEASE;

}  // namespace quarbel_simulation_runtime::data
