/* Evaluation dependencies (see evalDAG.h). */
#include "classic_equation_solvers/evalDAG.h"

#include <stdlib.h>
#include <string.h>

#include "classic_equation_solvers/classic_records.h"
#include "classic_runtime/solver_services.h"

/* A failed allocation inside uthash sets the failed flag of the table being filled (the variable
 * current_table in scope), which frees the table before raising. */
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(obj) (current_table->failed = 1)
#include <uthash.h>

/* The variable-name table of one build. */
typedef struct VAR_NAME_ENTRY {
  const char* name; /* borrowed from the model's variable records */
  int64_t index;    /* VAR_INFO id - 1000, -1 for an id below 1000 */
  int64_t solvedBy; /* list position, -1 for none */
  UT_hash_handle hh;
} VAR_NAME_ENTRY;

typedef struct NAME_TABLE {
  VAR_NAME_ENTRY* head;
  int failed;
} NAME_TABLE;

/* ---- The name table. */

static void clearHashTable(NAME_TABLE* table) {
  VAR_NAME_ENTRY *entry, *next;
  HASH_ITER(hh, table->head, entry, next) {
    HASH_DEL(table->head, entry);
    free(entry);
  }
  table->head = NULL;
}

__attribute__((noreturn)) static void out_of_memory(NAME_TABLE* table) {
  clearHashTable(table);
  throwStreamPrint(NULL, "out of memory");
}

static VAR_NAME_ENTRY* find_name(NAME_TABLE* table, const char* name) {
  VAR_NAME_ENTRY* entry = NULL;
  if (name == NULL) return NULL;
  HASH_FIND_STR(table->head, name, entry);
  return entry;
}

static void buildVarNameHashTable(NAME_TABLE* table, const MODEL_DATA* model) {
  NAME_TABLE* current_table = table;
  for (int64_t i = 0; i < MODEL_REAL_VAR_COUNT(model); ++i) {
    const VarInfo* info = &model->realVarInfo[i].info;
    const char* name = info->name != NULL ? info->name : "";
    if (find_name(table, name) != NULL) continue;
    VAR_NAME_ENTRY* entry = calloc(1, sizeof *entry);
    if (entry == NULL) out_of_memory(table);
    entry->name = name;
    entry->index = info->id < 1000 ? -1 : (int64_t)info->id - 1000;
    entry->solvedBy = -1;
    HASH_ADD_KEYPTR(hh, table->head, entry->name, strlen(entry->name), entry);
    if (current_table->failed) {
      free(entry);
      out_of_memory(table);
    }
  }
}

/* Marks the variable solved by the position; a second solver is reported and the first kept. */
static void addVarToHashTable(NAME_TABLE* table, const char* name, uint64_t position) {
  VAR_NAME_ENTRY* entry = find_name(table, name);
  if (entry == NULL) {
    clearHashTable(table);
    throwStreamPrint(NULL, "Variable %s was not initialized in the DAG hash table.", name);
  }
  if (entry->solvedBy != -1 && entry->solvedBy != (int64_t)position) {
    errorStreamPrint(LOG_STDOUT, 1, "Variable %s is solved in more than one equation.", name);
    errorStreamPrint(LOG_STDOUT, 0, "originally solved in %zu, now in %zu", (size_t)entry->solvedBy,
                     (size_t)position);
    messageClose(LOG_STDOUT);
    return;
  }
  entry->solvedBy = (int64_t)position;
}

static int64_t varIndexFromName(NAME_TABLE* table, const char* name) {
  const VAR_NAME_ENTRY* entry = find_name(table, name);
  return entry != NULL ? entry->index : -1;
}

/* ---- DAG and selections. */

EVAL_DAG* allocEvalDAG(uint64_t nVariables, uint64_t nEquations) {
  EVAL_DAG* dag = calloc(1, sizeof *dag);
  if (dag == NULL) throwStreamPrint(NULL, "out of memory");
  dag->nVariables = nVariables;
  dag->nEquations = nEquations;
  int failed = 0;
  if (nVariables > 0) {
    dag->varSolvedBy = nVariables <= SIZE_MAX / sizeof(int64_t)
                           ? malloc((size_t)nVariables * sizeof(int64_t))
                           : NULL;
    if (dag->varSolvedBy == NULL) {
      failed = 1;
    } else {
      for (uint64_t i = 0; i < nVariables; ++i) dag->varSolvedBy[i] = -1;
    }
  }
  if (nEquations > 0 && !failed) {
    const int fits = nEquations <= SIZE_MAX / sizeof(int64_t*);
    dag->depCount = fits ? calloc((size_t)nEquations, sizeof(uint64_t)) : NULL;
    dag->deps = fits ? calloc((size_t)nEquations, sizeof(int64_t*)) : NULL;
    dag->active = fits ? calloc((size_t)nEquations, sizeof(int)) : NULL;
    failed = dag->depCount == NULL || dag->deps == NULL || dag->active == NULL;
  }
  if (failed) {
    freeEvalDAG(dag);
    throwStreamPrint(NULL, "out of memory");
  }
  return dag;
}

void freeEvalDAG(EVAL_DAG* dag) {
  if (dag == NULL) return;
  if (dag->deps != NULL) free(dag->deps[0]);
  free(dag->deps);
  free(dag->varSolvedBy);
  free(dag->depCount);
  free(dag->active);
  free(dag);
}

static void build(EVAL_DAG* dag, MODEL_DATA* model, uint64_t n, const int* equationIds) {
  NAME_TABLE table = {NULL, 0};
  void* modelInfo = MODEL_INFO(model);
  buildVarNameHashTable(&table, model);
  uint64_t total = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const EQUATION_INFO eq = modelInfoGetEquation(modelInfo, (uint64_t)(int64_t)equationIds[j]);
    for (int32_t k = 0; k < EQ_DEFINED_COUNT(eq); ++k) {
      const char* name = EQ_DEFINED_NAMES(eq)[k];
      if (name == NULL) continue;
      const int64_t index = varIndexFromName(&table, name);
      if (index == -1) continue;
      addVarToHashTable(&table, name, j);
      if ((uint64_t)index < dag->nVariables) dag->varSolvedBy[index] = (int64_t)j;
    }
    dag->depCount[j] = EQ_USED_COUNT(eq) > 0 ? (uint64_t)EQ_USED_COUNT(eq) : 0;
    total += dag->depCount[j];
  }
  if (n > 0) {
    int64_t* block = malloc((total > 0 ? (size_t)total : 1) * sizeof(int64_t));
    if (block == NULL) out_of_memory(&table);
    uint64_t at = 0;
    for (uint64_t j = 0; j < n; ++j) {
      dag->deps[j] = block + at;
      at += dag->depCount[j];
    }
  }
  for (uint64_t j = 0; j < n; ++j) {
    const EQUATION_INFO eq = modelInfoGetEquation(modelInfo, (uint64_t)(int64_t)equationIds[j]);
    for (uint64_t k = 0; k < dag->depCount[j]; ++k) {
      const VAR_NAME_ENTRY* entry = find_name(&table, EQ_USED_NAMES(eq)[k]);
      dag->deps[j][k] = entry != NULL ? entry->solvedBy : -1;
    }
  }
  clearHashTable(&table);
}

void buildEvalDAG_ODE(MODEL_DATA* model, uint64_t nEquations, const int* equationIds) {
  EVAL_DAG* dag = allocEvalDAG((uint64_t)MODEL_REAL_VAR_COUNT(model), nEquations);
  MODEL_ODE_EVAL_DAG(model) = dag;
  build(dag, model, nEquations, equationIds);
}

void buildEvalDAG_Jac(JACOBIAN_DATA* jacobian, MODEL_DATA* model, uint64_t nEquations,
                      const int* equationIds) {
  EVAL_DAG* dag = allocEvalDAG(jacobian->rowCount + JAC_TEMP_VAR_COUNT(jacobian), nEquations);
  JAC_EVAL_DAG(jacobian) = dag;
  build(dag, model, nEquations, equationIds);
}

EVAL_SELECTION* allocEvalSelection(EVAL_DAG* dag) {
  if (dag == NULL) throwStreamPrint(NULL, "No DAG was given.");
  EVAL_SELECTION* selection = calloc(1, sizeof *selection);
  if (selection == NULL) throwStreamPrint(NULL, "out of memory");
  if (dag->nEquations > 0) {
    selection->indices = dag->nEquations <= SIZE_MAX / sizeof(uint64_t)
                             ? calloc((size_t)dag->nEquations, sizeof(uint64_t))
                             : NULL;
    if (selection->indices == NULL) {
      free(selection);
      throwStreamPrint(NULL, "out of memory");
    }
  }
  selection->dag = dag;
  return selection;
}

void freeEvalSelection(EVAL_SELECTION* selection) {
  if (selection == NULL) return;
  free(selection->indices);
  free(selection);
}

void clearEvalSelection(EVAL_SELECTION* selection) {
  if (selection == NULL) throwStreamPrint(NULL, "selection is NULL.");
  EVAL_DAG* dag = selection->dag;
  if (dag->nEquations > 0) memset(dag->active, 0, (size_t)dag->nEquations * sizeof(int));
  selection->count = 0;
}

void activateEvalDependencies(EVAL_SELECTION* selection) {
  if (selection == NULL) throwStreamPrint(NULL, "selection is NULL.");
  EVAL_DAG* dag = selection->dag;
  for (uint64_t j = dag->nEquations; j-- > 0;) {
    if (!dag->active[j]) continue;
    for (uint64_t k = 0; k < dag->depCount[j]; ++k) {
      const int64_t dep = dag->deps[j][k];
      if (dep >= 0 && (uint64_t)dep < dag->nEquations) dag->active[dep] = 1;
    }
  }
  uint64_t count = 0;
  for (uint64_t j = 0; j < dag->nEquations; ++j)
    if (dag->active[j]) selection->indices[count++] = j;
  selection->count = count;
}
