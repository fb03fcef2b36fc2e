/* Mixed systems (see mixedSystem.h). */
#include "classic_equation_solvers/mixedSystem.h"

#include <stdlib.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_runtime/solver_services.h"

static void check_method(SIM_DATA* data, THREAD_DATA* threadData) {
  if (SIM_MIXED_METHOD(data->state) != 1) throwStreamPrint(threadData, "unrecognized mixed solver");
}

int initializeMixedSystems(SIM_DATA* data, THREAD_DATA* threadData) {
  const int64_t count = MODEL_MIXED_SYSTEM_COUNT(data->model);
  MIXED_SYSTEM_DATA* systems = data->state->mixedSystems;
  infoStreamPrint(LOG_MIXED, 1, "initialize mixed system solvers");
  infoStreamPrint(LOG_MIXED, 0, "%ld mixed systems", (long)count);
  for (int64_t i = 0; i < count; ++i) {
    const size_t n = systems[i].size > 0 ? (size_t)systems[i].size : 1;
    MS_VAR_REFS(&systems[i]) = calloc(n, sizeof(int32_t*));
    MS_PRE_VAR_REFS(&systems[i]) = calloc(n, sizeof(void*));
    if (MS_VAR_REFS(&systems[i]) == NULL || MS_PRE_VAR_REFS(&systems[i]) == NULL)
      throwStreamPrint(threadData, "out of memory");
    check_method(data, threadData);
    allocateMixedSearchData(systems[i].size, &MS_SOLVER_DATA(&systems[i]));
  }
  messageClose(LOG_MIXED);
  return 0;
}

int freeMixedSystems(SIM_DATA* data, THREAD_DATA* threadData) {
  const int64_t count = MODEL_MIXED_SYSTEM_COUNT(data->model);
  MIXED_SYSTEM_DATA* systems = data->state->mixedSystems;
  infoStreamPrint(LOG_MIXED, 1, "free mixed system solvers");
  for (int64_t i = 0; i < count; ++i) {
    free(MS_VAR_REFS(&systems[i]));
    free(MS_PRE_VAR_REFS(&systems[i]));
    MS_VAR_REFS(&systems[i]) = NULL;
    MS_PRE_VAR_REFS(&systems[i]) = NULL;
    check_method(data, threadData);
    freeMixedSearchData(&MS_SOLVER_DATA(&systems[i]));
    free(MS_SOLVER_DATA(&systems[i]));
    MS_SOLVER_DATA(&systems[i]) = NULL;
  }
  messageClose(LOG_MIXED);
  return 0;
}

int solve_mixed_system(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber) {
  MIXED_SYSTEM_DATA* systems = data->state->mixedSystems;
  const int quiet = MS_LOG_SEARCH(&systems[0]) == 0;
  if (quiet) deactivateLogging();
  if (SIM_MIXED_METHOD(data->state) != 1) {
    /* Logging comes back before the error is raised, so that its report is seen. */
    if (quiet) reactivateLogging();
    throwStreamPrint(threadData, "unrecognized mixed solver");
  }
  MS_SOLVED(&systems[sysNumber]) = solveMixedSearch(data, sysNumber);
  if (quiet) reactivateLogging();
  return 0;
}

int check_mixed_solutions(SIM_DATA* data, int print) {
  const int64_t count = MODEL_MIXED_SYSTEM_COUNT(data->model);
  const MIXED_SYSTEM_DATA* systems = data->state->mixedSystems;
  int unsolved = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (MS_SOLVED(&systems[i]) != 0) continue;
    unsolved = 1;
    if (!print) break;
    if (qbx_showAllWarnings || qbx_stream_active(LOG_MIXED)) {
      const EQUATION_INFO eq =
          modelInfoGetEquation(MODEL_INFO(data->model), (uint64_t)systems[i].equationIndex);
      warningStreamPrint(LOG_MIXED, 0, "mixed system fails: %d at t=%g", eq.id,
                         data->slots[0]->time);
    }
  }
  return unsolved;
}
