/*
 * The classic solvers' view of the shared records: each accessor names a field by the meaning the
 * solvers give it and yields an lvalue of the field of quarbel_simulation_runtime/abi.h that holds
 * it. Words the classic build owns (spare words of the nonlinear-system record, the reserved pair
 * of the simulation state, the low half of the thread record's second word) are named here too;
 * the runtime's own solvers never share a binary with these.
 *
 * The static assertions below pin the offsets that these accessors rely on, in C and C++ alike.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_CLASSIC_RECORDS_H
#define CLASSIC_EQUATION_SOLVERS_CLASSIC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
/* C++ has static_assert as a keyword, so this header needs no assert include. A false condition
   stops the build with the given text, which costs nothing at run time. */
#define CLASSIC_RECORD_ASSERT(cond, text) static_assert(cond, text)
#else
/* In C the keyword form _Static_assert is used because the lower-case spelling is, before C23,
   only a macro from assert.h, which is not included here. */
#define CLASSIC_RECORD_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Views of a word as another type; may_alias keeps such accesses defined. */
typedef void* __attribute__((may_alias)) classic_word_ptr;
/* Used to reach four bytes inside a wider word. Without may_alias the compiler could assume that
   such an access never touches the enclosing field, and reorder or drop loads and stores. */
typedef int32_t __attribute__((may_alias)) classic_word_i32;
/* Lets a field declared with another type hold a Jacobian pointer. The macro dereferences a
   pointer to this type, so the result can be assigned as well as read. */
typedef JACOBIAN_DATA* __attribute__((may_alias)) classic_word_jacobian;

/* ---- NONLINEAR_SYSTEM_DATA */
#define NLS_SIZE(s) ((s)->varCount)
#define NLS_EQUATION_INDEX(s) ((s)->equationId)
#define NLS_X_TAIL_FLAG(s) ((s)->homotopyCapable)
#define NLS_MIN(s) ((s)->lowerBounds)
#define NLS_MAX(s) ((s)->upperBounds)
#define NLS_NOMINAL(s) ((s)->scaleNominals)
#define NLS_NOMINAL_SIGN(s) ((s)->scaleSigns)
#define NLS_EVAL_JACOBIAN_COLUMN(s) ((s)->jacobianColumnCallback)
#define NLS_JACOBIAN_INDEX(s) ((s)->analyticJacobianIndex)
#define NLS_SPARSE_PATTERN(s) ((s)->jacobianPattern)
#define NLS_NONLINEAR_PATTERN(s) ((s)->couplingPattern)
#define NLS_RESIDUAL_FUNC(s) ((s)->residualCallback)
#define NLS_STRICT_TEARING_CALLBACK(s) ((s)->strictSetCallback)
/* Holds whichever record the chosen solver allocated, and nothing in the word tells which. Both
   KINSOL records begin with KINSOL_COMMON_DATA, so only that common part can be read without
   knowing the solver. */
#define NLS_SOLVER_DATA(s) ((s)->solverScratch)
/* For the KINSOL solvers this takes the NLS_LS_* codes 1 to 4 of kinsolSolver.h, where 1 and 2
   select the same dense LU. */
#define NLS_LINEAR_SOLVER(s) ((s)->linearSolverSelector)
#define NLS_X(s) ((s)->currentValues)
#define NLS_X_OLD(s) ((s)->spareValuesFirst)
#define NLS_X_EXTRAPOLATION(s) ((s)->spareValuesSecond)
#define NLS_RESIDUAL_VALUES(s) ((s)->readBackValues)
#define NLS_RESIDUAL_EVALUATIONS(s) (*(int64_t*)&(s)->reserved41[0])
#define NLS_JACOBIAN_EVALUATIONS(s) (*(int64_t*)&(s)->reserved41[1])
#define NLS_ITERATIONS(s) (*(int64_t*)&(s)->reserved41[2])
/* The fourth spare word stores a pointer, where the three before it are read as 64-bit counters.
   Going through the may_alias view keeps the store visible to code that accesses the word by its
   declared type. */
#define NLS_RESIZABLE_ARRAYS(s) (*(classic_word_ptr*)&(s)->reserved41[3])

/* The generated residual function: context {SIM_DATA, THREAD_DATA, context word}, x (size + 1
 * values), residuals (size values), address of an int flag. */
typedef void (*classic_nls_residual_fn)(void* context, const double* x, double* residual,
                                        const int* flag);

/* ---- SIM_STATE */
#define SIM_WARNING_LIMIT(st) ((st)->warningLimit)
#define SIM_EVALUATION_CONTEXT(st) ((st)->evalContext)
#define SIM_EVALUATION_COUNTER(st) ((st)->matrixReuseCount)
#define SIM_INITIAL_PHASE(st) ((st)->initialPhaseFlag)
#define SIM_RELATIONS_PRE(st) ((st)->relationPreValues)
/* Only the value 1 is accepted by the mixed-system functions; any other raises "unrecognized mixed
   solver". */
#define SIM_MIXED_METHOD(st) ((st)->mixedSolverSelector)
#define SIM_NEWTON_STRATEGY(st) ((st)->reserved18[0])
#define SIM_START_FROM_NLSX(st) ((st)->reserved18[1])

/* ---- MODEL_DATA (the look-ups' model information is the MODEL_DATA address itself) */
#define MODEL_REAL_VAR_COUNT(m) ((m)->numberOfRealVariables)
#define MODEL_RELATION_COUNT(m) ((m)->numberOfRelations)
#define MODEL_MIXED_SYSTEM_COUNT(m) ((m)->numberOfMixedSystems)
/* buildEvalDAG_ODE overwrites this pointer without freeing the DAG it held, so a caller that
   rebuilds must release the old one with freeEvalDAG first. */
#define MODEL_ODE_EVAL_DAG(m) ((m)->evalDag)
/* Unlike the other accessors this is a cast and not an lvalue: it can be passed on but not
   assigned to. */
#define MODEL_INFO(m) ((void*)(m))

/* ---- THREAD_DATA */
#define TD_JUMP_FRAME(td) ((td)->sim_jumper)
/* Covers the four bytes at offsets 8 to 11, which are the low half of the word on a little-endian
   target. Writing the flag leaves bytes 12 to 15 as they were, so the other half may carry
   separate data. */
#define TD_EVAL_FAILED(td) (*(classic_word_i32*)&(td)->reserved1)

/* ---- EQUATION_INFO */
#define EQ_DEFINED_COUNT(e) ((e).varCount)
/* The EQ_ accessors use the dot operator, so e must be the record itself; a caller holding a
   pointer p passes *p. */
#define EQ_DEFINED_NAMES(e) ((e).vars)
#define EQ_USED_COUNT(e) ((e).secondCount)
#define EQ_USED_NAMES(e) ((e).secondTexts)

/* ---- JACOBIAN_DATA (the forward set-up) */
#define JAC_TEMP_VAR_COUNT(j) ((j)->forwardTmpCount)
#define JAC_PATTERN(j) ((j)->forwardPattern)
#define JAC_SEED(j) ((j)->forwardSeeds)
#define JAC_RESULT(j) ((j)->forwardResults)
#define JAC_EVAL_COLUMN(j) ((j)->forwardColumnFunction)
#define JAC_EVAL_CONSTANT_EQUATIONS(j) ((j)->forwardConstantFunction)
#define JAC_EVAL_DAG(j) ((j)->dependencyGraph)

/* ---- SPARSE_PATTERN_DATA */
#define SP_NNZ(p) ((p)->nonZeroCount)
/* Entries of column j lie at positions start[j] up to but not including start[j + 1]. With starts
   0, 2, 3, column 0 owns entries 0 and 1 and column 1 owns entry 2. The last start must therefore
   equal the stored-entry count. */
#define SP_LEAD_INDEX(p) ((p)->columnStarts)
/* Rows count from 0, so each index must be below the row count; classicCheckSparsePattern raises
   an error otherwise. */
#define SP_ROW_INDEX(p) ((p)->rowIndices)
#define SP_COLOURS(p) ((p)->columnColors)
#define SP_COLOUR_COUNT(p) ((p)->colorCount)

/* ---- LINEAR_SYSTEM_DATA */
#define LS_USE_JACOBIAN(s) ((s)->tornWithJacobian)
#define LS_SOLVER_DATA(s) ((s)->solverStorage)
/* Reads the extra-argument word at offset 160 as a Jacobian pointer. It is a different field from
   the system's own jacobian, which follows at offset 168. */
#define LS_PARENT_JACOBIAN(s) (*(classic_word_jacobian*)&(s)->jacobianExtraArg)
#define LS_FAILURE_COUNT(s) ((s)->failedSolveCount)
#define LS_RESIDUAL_FUNC(s) ((s)->residual)

/* ---- MIXED_SYSTEM_DATA */
#define MS_VAR_REFS(s) ((s)->booleanVarPtrs)
#define MS_PRE_VAR_REFS(s) ((s)->spareVarPtrs)
#define MS_SOLVER_DATA(s) ((s)->searchState)
/* Written by solve_mixed_system with the outcome of the search and read later by
   check_mixed_solutions, so the check reflects the latest solve of each system. */
#define MS_SOLVED(s) ((s)->solveSucceeded)
/* The solve consults this switch on the first system only, whichever system number it is solving. */
#define MS_LOG_SEARCH(s) ((s)->logEnabled)

/* ---- STATIC_REAL_DATA */
#define REAL_NOMINAL_GIVEN(r) ((r)->useNominal)

/* The offsets the classic solvers read and write through the accessors above. */
CLASSIC_RECORD_ASSERT(sizeof(NONLINEAR_SYSTEM_DATA) == 352, "nonlinear-system record size");
/* The texts give the solvers' meaning of a field, not its name in abi.h, so a failing assertion
   points to the accessor affected. Only positions are checked here; a field that changes type at
   the same offset passes. */
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, homotopyCapable) == 8, "xTailFlag");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, scaleSigns) == 48, "nominal signs");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, analyticJacobianIndex) == 72, "jac index");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, residualCallback) == 112, "residual");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, solverScratch) == 176, "solver data");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, readBackValues) == 192, "residual values");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, spareValuesFirst) == 200, "nlsxOld");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, currentValues) == 208, "nlsx");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, spareValuesSecond) == 224, "extrapolation");
CLASSIC_RECORD_ASSERT(offsetof(NONLINEAR_SYSTEM_DATA, reserved41) == 296, "statistics words");
/* sizeof does not evaluate its operand, so the null pointer is never dereferenced. The four spare
   words take 32 bytes from offset 296 and end at 328, inside the 352-byte record. */
CLASSIC_RECORD_ASSERT(sizeof(((NONLINEAR_SYSTEM_DATA*)0)->reserved41) >= 4 * 8, "four words");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, warningLimit) == 96, "warning limit");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, mixedSolverSelector) == 112, "mixed method");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, reserved18) == 120, "newton strategy pair");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, evalContext) == 132, "evaluation context");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, matrixReuseCount) == 144, "evaluation counter");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, initialPhaseFlag) == 164, "initial phase");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, relationPreValues) == 304, "relations pre");
/* The system arrays have no accessor above and are used under their own names, yet their offsets
   are pinned in the same way. */
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, jacobians) == 776, "jacobians");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, nonlinearSystems) == 792, "nonlinear systems");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, linearSystems) == 800, "linear systems");
CLASSIC_RECORD_ASSERT(offsetof(SIM_STATE, mixedSystems) == 808, "mixed systems");
CLASSIC_RECORD_ASSERT(offsetof(MODEL_DATA, numberOfRealVariables) == 272, "real variables");
CLASSIC_RECORD_ASSERT(offsetof(MODEL_DATA, evalDag) == 496, "ODE evaluation DAG");
CLASSIC_RECORD_ASSERT(offsetof(MODEL_DATA, numberOfRelations) == 512, "relations");
CLASSIC_RECORD_ASSERT(offsetof(MODEL_DATA, numberOfMixedSystems) == 552, "mixed systems");
CLASSIC_RECORD_ASSERT(offsetof(THREAD_DATA, reserved1) == 8, "evalFailed word");
CLASSIC_RECORD_ASSERT(offsetof(THREAD_DATA, sim_jumper) == 48, "jump frame");
CLASSIC_RECORD_ASSERT(offsetof(EQUATION_INFO, varCount) == 16, "defined count");
CLASSIC_RECORD_ASSERT(offsetof(EQUATION_INFO, vars) == 24, "defined names");
CLASSIC_RECORD_ASSERT(offsetof(EQUATION_INFO, secondCount) == 32, "used count");
CLASSIC_RECORD_ASSERT(offsetof(EQUATION_INFO, secondTexts) == 40, "used names");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardTmpCount) == 16, "temp var count");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardPattern) == 32, "pattern");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardSeeds) == 48, "seed");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardResults) == 64, "result");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, dependencyGraph) == 104, "evaluation DAG");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardColumnFunction) == 120, "column function");
CLASSIC_RECORD_ASSERT(offsetof(JACOBIAN_DATA, forwardConstantFunction) == 128, "constants");
CLASSIC_RECORD_ASSERT(offsetof(SPARSE_PATTERN_DATA, columnStarts) == 8, "lead index");
CLASSIC_RECORD_ASSERT(offsetof(SPARSE_PATTERN_DATA, colorCount) == 32, "colour count");
/* Pinned although no accessor names it: this is the hook where the runtime installs a solver's
   element setter, such as setMatrixElementKlu. */
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, setMatrixElement) == 16, "setter");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, residual) == 48, "linear residual");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, size) == 100, "linear size");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, jacobianIndex) == 108, "linear jac index");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, tornWithJacobian) == 112, "useJacobian");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, solverStorage) == 128, "linear solver data");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, rhs) == 152, "rhs");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, jacobianExtraArg) == 160, "parent jacobian");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, jacobian) == 168, "linear jacobian");
CLASSIC_RECORD_ASSERT(offsetof(LINEAR_SYSTEM_DATA, failedSolveCount) == 200, "failure count");
CLASSIC_RECORD_ASSERT(offsetof(MIXED_SYSTEM_DATA, booleanVarPtrs) == 32, "varRefs");
CLASSIC_RECORD_ASSERT(offsetof(MIXED_SYSTEM_DATA, spareVarPtrs) == 40, "preVarRefs");
CLASSIC_RECORD_ASSERT(offsetof(MIXED_SYSTEM_DATA, searchState) == 48, "search data");
CLASSIC_RECORD_ASSERT(offsetof(MIXED_SYSTEM_DATA, solveSucceeded) == 60, "solved");
CLASSIC_RECORD_ASSERT(offsetof(MIXED_SYSTEM_DATA, logEnabled) == 64, "logSearch");
CLASSIC_RECORD_ASSERT(offsetof(STATIC_REAL_DATA, useNominal) == 172, "nominalGiven");

#endif
