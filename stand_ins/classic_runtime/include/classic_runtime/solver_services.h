/*
 * What the classic equation-system solvers ask of the classic runtime beyond the basic message
 * streams of classic_runtime.h: tagged and limited messages, switching all logging off and on,
 * equation information, Jacobian evaluation by colour, the mixed-system search, the user-data
 * record of the nonlinear solvers, vector helpers and the Newton tolerances.
 *
 * Stream activity: a stream is active when its qbx_useStream switch is on (the default of
 * qbx_stream_active reads the switches); a warning is also shown on an inactive stream while
 * qbx_showAllWarnings is set. While logging is deactivated nothing is shown at all, not even the
 * report of a raised error.
 */
#ifndef CLASSIC_RUNTIME_SOLVER_SERVICES_H
#define CLASSIC_RUNTIME_SOLVER_SERVICES_H

#include <stdint.h>

#include "classic_runtime/classic_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The log streams by number (the index into qbx_useStream). */
enum {
  LOG_UNKNOWN = 0,
  LOG_STDOUT = 1,
  LOG_ASSERT = 2,
  LOG_DEBUG = 5,
  LOG_JAC = 27,
  LOG_LS = 28,
  LOG_LS_V = 29,
  LOG_MIXED = 30,
  LOG_NLS = 32,
  LOG_NLS_V = 33,
  LOG_NLS_JAC = 35,
  LOG_NLS_JAC_SUMS = 37,
  LOG_NLS_NEWTON_DIAGNOSTICS = 38,
  LOG_NLS_DERIVATIVE_TEST = 39,
  LOG_NLS_SVD = 40,
  LOG_NLS_SVD_V = 41,
  LOG_SOLVER = 47,
  LOG_SUCCESS = 54
};

/* ---- Messages. */

/* An error line on the stream (shown whatever the stream's switch, unless logging is off). */
void errorStreamPrint(int stream, int indentNext, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Info and warning lines tagged with an equation index list {count, id...} and a position; the
 * list and position reach the message function. */
void infoStreamPrintWithEquationIndexes(int stream, int indentNext, const int* indexes,
                                        FILE_INFO info, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void warningStreamPrintWithEquationIndexes(int stream, int indentNext, const int* indexes,
                                           FILE_INFO info, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
/*
 * A repeated warning: the occurrence-th one of its kind is shown while occurrence <= limit (always
 * while all warnings are shown); the occurrence equal to the limit is followed by the info line
 * "Too many warnings, reached display limit of %ld. Suppressing further warnings of this kind.".
 */
void warningStreamPrintWithLimit(int stream, int indentNext, int64_t occurrence, int64_t limit,
                                 const char* format, ...) __attribute__((format(printf, 5, 6)));

/* Silences every stream (their switches saved and cleared) until the matching reactivateLogging;
 * calls nest, the outermost pair saves and restores. */
void deactivateLogging(void);
void reactivateLogging(void);
/* Non-zero while logging is deactivated. */
extern int qbx_logging_muted;

/* ---- Equation information. */

/*
 * The equation table that modelInfoGetEquation reads: count records, entry k answering index k;
 * the records and their texts are borrowed and must outlive their use. NULL or 0 empties it.
 * The table is process-wide; install it before the threads that read it start.
 */
void qbx_model_info_set_equations(const EQUATION_INFO* equations, int64_t count);
/* The equation of the given index; id -1 and empty lists for a NULL modelInfo or an index outside
 * the table. modelInfo is the MODEL_DATA address. */
EQUATION_INFO modelInfoGetEquation(void* modelInfo, uint64_t index);
/* The name of the variable-th variable that equation id solves for; "" when there is none. */
const char* modelInfoGetEquationVar(void* modelInfo, int64_t id, int64_t variable);

/* ---- Nonlinear solvers' user data. */

/* The context handed to a residual function: {SIM_DATA, THREAD_DATA, context word}. */
typedef struct RESIDUAL_USERDATA {
  SIM_DATA* data;
  THREAD_DATA* threadData;
  void* solverData;
} RESIDUAL_USERDATA;

/* The solver user-data record: SIM_DATA, THREAD_DATA, a spare word, the system, its analytic
 * Jacobian (NULL without one) and the residual context. */
typedef struct NLS_USERDATA {
  SIM_DATA* data;
  THREAD_DATA* threadData;
  void* spare;
  NONLINEAR_SYSTEM_DATA* nlsData;
  JACOBIAN_DATA* analyticJacobian;
  RESIDUAL_USERDATA* residualContext;
} NLS_USERDATA;

/* A new record for system sysNumber of the instance (with its analytic Jacobian when the system
 * has one); "out of memory" is raised when it cannot be allocated. */
NLS_USERDATA* initNlsUserData(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber);
/* Frees the record and its residual context; NULL is allowed. */
void freeNlsUserData(NLS_USERDATA* userData);
/* The equation id of residual number residual of the system: the system's own equation id (the
 * classic build keeps no per-residual equation table). */
int nlsResidualEquationIndex(const NONLINEAR_SYSTEM_DATA* system, int residual);

/* ---- Jacobians. */

/*
 * Evaluates the analytic Jacobian by colour: the constant equations once, then per colour the
 * column function with the seeds of that colour's columns set to 1. dense 1 stores the
 * rowCount x columnCount matrix column-major in buffer (zeros outside the pattern), dense 0 the
 * pattern's values in compressed-column order. Returns 0.
 */
int evalJacobian(SIM_DATA* data, THREAD_DATA* threadData, JACOBIAN_DATA* jacobian,
                 JACOBIAN_DATA* parentJacobian, double* buffer, int dense);

/* ---- The mixed-system search. */

/* Allocates the search state of a system of size boolean variables into *state. */
void allocateMixedSearchData(int size, void** state);
/* Frees the contents of *state (not the state record itself). */
void freeMixedSearchData(void** state);
/*
 * Searches the boolean values of mixed system sysNumber: the values at entry first, then every
 * flip pattern in counting order (pattern k flips the variables of k's set bits). Each candidate
 * runs the system's solve pass and update pass; it is consistent when the solve pass left
 * passStatus other than -1 and the update pass left every boolean as the candidate set it. The
 * first consistent candidate stays and 1 is returned; with none the entry values are put back
 * and 0 is returned. Systems of more than 30 booleans try the entry values only.
 */
int solveMixedSearch(SIM_DATA* data, int sysNumber);

/* ---- Vectors. */

typedef struct _QBX_VECTOR {
  int size;
  double* data;
} _QBX_VECTOR;

/* The Euclidean norm, accumulated with scaling (exact for a single non-zero entry); the maximum
 * norm (NaN entries are skipped). Both 0 for n <= 0. */
double _qbx_gen_euclideanVectorNorm(const double* data, int n);
double _qbx_gen_maximumVectorNorm(const double* data, int n);
/* Info block "%s (size %d)" with the lines "[%d] %.15g" (from 1) on the stream. */
void _qbx_printVector(_QBX_VECTOR vector, const char* name, int stream);
/* The same with the equation's variable names: "[%d] %s = %.15g". */
void _qbx_printVectorWithEquationInfo(_QBX_VECTOR vector, const char* name, int stream,
                                      EQUATION_INFO equation);

/* ---- Newton tolerances and step limit: residual tolerance 1e-12, step tolerance 1e-12, largest
 * step 1e12 times the nominal. */
extern double newtonFTol;
extern double newtonXTol;
extern double maxStepFactor;

#ifdef __cplusplus
}
#endif

#endif
