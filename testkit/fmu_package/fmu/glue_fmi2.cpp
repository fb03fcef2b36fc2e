// The part of a kit model's FMI 2 FMU library that generated code holds: the selection of the kit
// model the set-up symbols stand for, fmi2GetTypesPlatform, fmi2GetVersion and the functions
// forwarded to the runtime.
#include "fmi_headers/fmi2_functions.h"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/kit_model.h"

namespace {

const bool SELECTED = (quarbel_testkit::fmu_resources::select(QUARBEL_KIT_MODEL), true);

}  // namespace

extern "C" const char* fmi2GetTypesPlatform(void) {
  (void)SELECTED;
  return "default";
}

extern "C" const char* fmi2GetVersion(void) {
  return "2.0";
}

#define QBX_FMI2_FORWARD(RET, NAME, PARAMS, ARGS) \
  extern "C" RET qbx_##NAME PARAMS;               \
  extern "C" RET NAME PARAMS { return qbx_##NAME ARGS; }
#include "fmi2_forwards.inc"
