// The part of a kit model's FMU library that generated code holds: the selection of the kit model
// the set-up symbols stand for, fmi3GetVersion and the functions forwarded to the runtime.
#include "fmi_headers/fmi3_functions.h"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/kit_model.h"

namespace {

const bool SELECTED = (quarbel_testkit::fmu_resources::select(QUARBEL_KIT_MODEL), true);

}  // namespace

extern "C" const char* fmi3GetVersion(void) {
  (void)SELECTED;
  return "3.0";
}

#define QBX_FMI3_FORWARD(RET, NAME, PARAMS, ARGS) \
  extern "C" RET qbx_##NAME PARAMS;               \
  extern "C" RET NAME PARAMS { return qbx_##NAME ARGS; }
#include "fmi3_forwards.inc"
