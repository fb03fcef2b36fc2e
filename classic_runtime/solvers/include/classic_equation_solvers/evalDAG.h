/*
 * Evaluation dependencies: for a list of equations, which earlier equation computes each variable
 * an equation uses; and, from a set of wanted equations, everything they depend on. Positions are
 * positions in the equation list handed to the builder, not equation ids.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_EVAL_DAG_H
#define CLASSIC_EQUATION_SOLVERS_EVAL_DAG_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EVAL_DAG {
  uint64_t nVariables;
  uint64_t nEquations;
  int64_t* varSolvedBy; /* nVariables: position of the solving equation, -1 for none */
  uint64_t* depCount;   /* nEquations */
  int64_t** deps;       /* nEquations lists in one block owned by deps[0]: solver position or -1 */
  int* active;          /* nEquations flags, shared by all selections of the DAG */
} EVAL_DAG;

typedef struct EVAL_SELECTION {
  uint64_t count;
  uint64_t* indices; /* nEquations of the DAG; the first count are the active positions */
  EVAL_DAG* dag;     /* borrowed */
} EVAL_SELECTION;

/* A DAG with every varSolvedBy -1, counts 0, flags 0; without variables varSolvedBy is NULL,
 * without equations the per-equation arrays are. "out of memory" is raised when it cannot be
 * allocated. */
EVAL_DAG* allocEvalDAG(uint64_t nVariables, uint64_t nEquations);
void freeEvalDAG(EVAL_DAG* dag);

/*
 * Builds the DAG of the equations with the given ids over the model's real variables and stores
 * it in the model's ODE DAG (an earlier DAG there is not freed). A variable defined by two
 * equations is reported ("Variable %s is solved in more than one equation.") and the build goes
 * on. Builds on several threads at once are independent.
 */
void buildEvalDAG_ODE(MODEL_DATA* model, uint64_t nEquations, const int* equationIds);
/* The same over rowCount + temporary-variable-count variables, stored in the Jacobian. */
void buildEvalDAG_Jac(JACOBIAN_DATA* jacobian, MODEL_DATA* model, uint64_t nEquations,
                      const int* equationIds);

/* A selection of count 0 over the DAG; a NULL DAG raises "No DAG was given.". */
EVAL_SELECTION* allocEvalSelection(EVAL_DAG* dag);
void freeEvalSelection(EVAL_SELECTION* selection);
/* Clears every active flag of the selection's DAG and the count; NULL raises "selection is
 * NULL.". */
void clearEvalSelection(EVAL_SELECTION* selection);
/* From the active flags set by the caller: one backward pass marks the dependencies of every
 * active position, then indices lists the active positions ascending. NULL raises "selection is
 * NULL.". */
void activateEvalDependencies(EVAL_SELECTION* selection);

#ifdef __cplusplus
}
#endif

#endif
