/*
 * Variable information of the classic runtime: the nominal attributes of real variables as the
 * solvers use them, the equation-system error messages and the release of a variable's texts.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_VARINFO_H
#define CLASSIC_EQUATION_SOLVERS_VARINFO_H

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Splits the record's nominal values into magnitudes and signs: the sign array is made as long
 * as the nominal array (re-allocated when its length differs); each sign becomes -1 for a negative
 * nominal, else +1, and each nominal its absolute value. A magnitude that is zero, subnormal,
 * infinite or NaN becomes 1.0; when the record's use-nominal flag is set, the first such value of
 * the call is reported as a warning on LOG_STDOUT naming the variable.
 */
void normalizeNominal(STATIC_REAL_DATA* attributes, const char* name);

/* The names of the variable kinds (4: "unknown", "state", "variable", "parameter") and of the
 * variable types (5: "unknown", "real", "integer", "boolean", "string"). */
extern const char* const var_kind_names[4];
extern const char* const var_type_names[5];

/*
 * Warns on LOG_NLS, tagged with the equation index list {1, equation id}, about an equation
 * system: kind 0 "Error solving nonlinear system %d at time %g", 1 "... not making progress,
 * trying with different starting points (+%g)", 2 "... trying to decrease factor to %g",
 * 3 "improper input parameters ...", any other kind "Unknown equation system error: %d %d %g".
 */
void printErrorEqSyst(int kind, EQUATION_INFO equation, double value);

/* Frees the variable's name, comment and source-file texts (C allocator) and clears them; the
 * record itself stays with the caller. */
void freeVarInfo(VarInfo* info);

#ifdef __cplusplus
}
#endif

#endif
