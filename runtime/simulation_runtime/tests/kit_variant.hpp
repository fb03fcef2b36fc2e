// Kit models with one callback of their table replaced, for tests that make a model fail at a
// chosen place.
#pragma once

#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_testkit/models.hpp"

namespace kit_variant {

// The callback that the last variant set up replaced.
inline qbx_model_fn REPLACED = nullptr;

// The set-up of kit model `Name` with the callback `Member` replaced by `Function`.
template <const char* Name, auto Member, auto Function>
void replaced_setup(SIM_DATA* data, THREAD_DATA* td) {
  static CALLBACKS callbacks;
  quarbel_testkit::models::find(Name).setup(data, td);
  callbacks = *data->callbacks;
  REPLACED = callbacks.*Member;
  callbacks.*Member = Function;
  data->callbacks = &callbacks;
}

// Kit model `Name` with that set-up.
template <const char* Name, auto Member, auto Function>
qbx_kit_model variant() {
  const qbx_kit_model& model = quarbel_testkit::models::find(Name);
  return {Name, model.guid, replaced_setup<Name, Member, Function>, model.threadDataSize,
          model.lookup};
}

}  // namespace kit_variant
