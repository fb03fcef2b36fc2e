/*
 * The equation table of the classic build (see solver_services.h). An object of its own: the
 * runtime has its own modelInfoGetEquation, and a program links one of the two.
 */
#include "classic_runtime/solver_services.h"

static const EQUATION_INFO* table = NULL;
static int64_t table_count = 0;
static const char* const no_names[1] = {""};

void qbx_model_info_set_equations(const EQUATION_INFO* equations, int64_t count) {
  table = count > 0 ? equations : NULL;
  table_count = table != NULL ? count : 0;
}

EQUATION_INFO modelInfoGetEquation(void* modelInfo, uint64_t index) {
  if (modelInfo == NULL || table == NULL || index >= (uint64_t)table_count) {
    EQUATION_INFO none = {-1, 0, 0, 0, 0, (const char**)no_names, 0, (const char**)no_names};
    return none;
  }
  return table[index];
}

const char* modelInfoGetEquationVar(void* modelInfo, int64_t id, int64_t variable) {
  if (id < 0) return "";
  const EQUATION_INFO eq = modelInfoGetEquation(modelInfo, (uint64_t)id);
  if (variable < 0 || variable >= eq.varCount || eq.vars == NULL) return "";
  return eq.vars[variable] != NULL ? eq.vars[variable] : "";
}
