/* The classic runtime's services to the equation-system solvers (see solver_services.h). */
#include "classic_runtime/solver_services.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

double newtonFTol = 1e-12;
double newtonXTol = 1e-12;
double maxStepFactor = 1e12;

/* ---- Messages. */

/* Formats into a malloc'd text; NULL when memory is exhausted. */
static char* format_text(const char* format, va_list args) {
  if (format == NULL) format = "";
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (length < 0) return NULL;
  char* text = malloc((size_t)length + 1);
  if (text != NULL) vsnprintf(text, (size_t)length + 1, format, args);
  return text;
}

static void deliver(int type, int stream, int indentNext, const int* indexes, FILE_INFO info,
                    const char* format, va_list args) {
  char* text = format_text(format, args);
  messageFunction(type, stream, indentNext, text != NULL ? text : format, 0, indexes, info);
  free(text);
}

static int warning_shown(int stream) {
  return !qbx_logging_muted && (qbx_stream_active(stream) || qbx_showAllWarnings);
}

void errorStreamPrint(int stream, int indentNext, const char* format, ...) {
  if (qbx_logging_muted) return;
  va_list args;
  va_start(args, format);
  deliver(3, stream, indentNext, NULL, qbx_dummyFileInfo, format, args);
  va_end(args);
}

void infoStreamPrintWithEquationIndexes(int stream, int indentNext, const int* indexes,
                                        FILE_INFO info, const char* format, ...) {
  if (qbx_logging_muted || !qbx_stream_active(stream)) return;
  va_list args;
  va_start(args, format);
  deliver(1, stream, indentNext, indexes, info, format, args);
  va_end(args);
}

void warningStreamPrintWithEquationIndexes(int stream, int indentNext, const int* indexes,
                                           FILE_INFO info, const char* format, ...) {
  if (!warning_shown(stream)) return;
  va_list args;
  va_start(args, format);
  deliver(2, stream, indentNext, indexes, info, format, args);
  va_end(args);
}

void warningStreamPrintWithLimit(int stream, int indentNext, int64_t occurrence, int64_t limit,
                                 const char* format, ...) {
  if (!warning_shown(stream) || (!qbx_showAllWarnings && occurrence > limit)) return;
  va_list args;
  va_start(args, format);
  deliver(2, stream, indentNext, NULL, qbx_dummyFileInfo, format, args);
  va_end(args);
  if (!qbx_showAllWarnings && occurrence == limit) {
    infoStreamPrint(stream, 0,
                    "Too many warnings, reached display limit of %ld. Suppressing further "
                    "warnings of this kind.",
                    (long)limit);
  }
}

static int saved_streams[QBX_LOG_STREAM_COUNT];
static int mute_depth = 0;

void deactivateLogging(void) {
  if (mute_depth++ == 0) {
    memcpy(saved_streams, qbx_useStream, sizeof saved_streams);
    memset(qbx_useStream, 0, sizeof saved_streams);
    qbx_logging_muted = 1;
  }
}

void reactivateLogging(void) {
  if (mute_depth == 0) return;
  if (--mute_depth == 0) {
    memcpy(qbx_useStream, saved_streams, sizeof saved_streams);
    qbx_logging_muted = 0;
  }
}

/* ---- Nonlinear solvers' user data. */

NLS_USERDATA* initNlsUserData(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber) {
  NLS_USERDATA* user = calloc(1, sizeof *user);
  RESIDUAL_USERDATA* context = calloc(1, sizeof *context);
  if (user == NULL || context == NULL) {
    free(user);
    free(context);
    throwStreamPrint(threadData, "out of memory");
  }
  NONLINEAR_SYSTEM_DATA* system = &data->state->nonlinearSystems[sysNumber];
  user->data = data;
  user->threadData = threadData;
  user->nlsData = system;
  if (system->analyticJacobianIndex >= 0)
    user->analyticJacobian = &data->state->jacobians[system->analyticJacobianIndex];
  context->data = data;
  context->threadData = threadData;
  user->residualContext = context;
  return user;
}

void freeNlsUserData(NLS_USERDATA* userData) {
  if (userData == NULL) return;
  free(userData->residualContext);
  free(userData);
}

int nlsResidualEquationIndex(const NONLINEAR_SYSTEM_DATA* system, int residual) {
  (void)residual;
  return system->equationId;
}

/* ---- Jacobians. */

int evalJacobian(SIM_DATA* data, THREAD_DATA* threadData, JACOBIAN_DATA* jacobian,
                 JACOBIAN_DATA* parentJacobian, double* buffer, int dense) {
  const SPARSE_PATTERN_DATA* pattern = jacobian->forwardPattern;
  const uint64_t columns = jacobian->columnCount;
  const uint64_t rows = jacobian->rowCount;
  if (dense) memset(buffer, 0, (size_t)(rows * columns) * sizeof(double));
  if (jacobian->forwardConstantFunction != NULL)
    jacobian->forwardConstantFunction(data, threadData, jacobian, parentJacobian);
  for (int32_t colour = 1; colour <= pattern->colorCount; ++colour) {
    for (uint64_t i = 0; i < columns; ++i)
      if (pattern->columnColors[i] == (uint32_t)colour) jacobian->forwardSeeds[i] = 1.0;
    jacobian->forwardColumnFunction(data, threadData, jacobian, parentJacobian);
    for (uint64_t i = 0; i < columns; ++i) {
      if (pattern->columnColors[i] != (uint32_t)colour) continue;
      for (uint32_t p = pattern->columnStarts[i]; p < pattern->columnStarts[i + 1]; ++p) {
        const uint32_t row = pattern->rowIndices[p];
        const double value = jacobian->forwardResults[row];
        if (dense) {
          buffer[i * rows + row] = value;
        } else {
          buffer[p] = value;
        }
      }
      jacobian->forwardSeeds[i] = 0.0;
    }
  }
  return 0;
}

/* ---- The mixed-system search. */

typedef struct MIXED_SEARCH_STATE {
  int size;
  int32_t* entry;     /* the booleans at entry */
  int32_t* candidate; /* the candidate being tried */
} MIXED_SEARCH_STATE;

void allocateMixedSearchData(int size, void** state) {
  MIXED_SEARCH_STATE* s = calloc(1, sizeof *s);
  const size_t n = size > 0 ? (size_t)size : 1;
  if (s != NULL) {
    s->size = size;
    s->entry = calloc(n, sizeof(int32_t));
    s->candidate = calloc(n, sizeof(int32_t));
  }
  if (s == NULL || s->entry == NULL || s->candidate == NULL) {
    if (s != NULL) {
      free(s->entry);
      free(s->candidate);
    }
    free(s);
    throwStreamPrint(NULL, "out of memory");
  }
  *state = s;
}

void freeMixedSearchData(void** state) {
  MIXED_SEARCH_STATE* s = *state;
  if (s == NULL) return;
  free(s->entry);
  free(s->candidate);
  s->entry = s->candidate = NULL;
}

/* Runs both passes on the candidate; 1 when it is consistent. The state holds every array, so a
 * pass that raises leaves nothing behind. */
static int try_candidate(SIM_DATA* data, MIXED_SYSTEM_DATA* system, MIXED_SEARCH_STATE* s) {
  for (int i = 0; i < s->size; ++i) *system->booleanVarPtrs[i] = s->candidate[i];
  system->passStatus = 0;
  if (system->solvePass != NULL) system->solvePass(data);
  if (system->passStatus == -1) return 0;
  if (system->updatePass != NULL) system->updatePass(data);
  for (int i = 0; i < s->size; ++i)
    if ((*system->booleanVarPtrs[i] != 0) != (s->candidate[i] != 0)) return 0;
  return 1;
}

int solveMixedSearch(SIM_DATA* data, int sysNumber) {
  MIXED_SYSTEM_DATA* system = &data->state->mixedSystems[sysNumber];
  MIXED_SEARCH_STATE* s = system->searchState;
  const int n = s->size;
  for (int i = 0; i < n; ++i) s->entry[i] = *system->booleanVarPtrs[i] != 0;
  const uint64_t patterns = n <= 30 ? (uint64_t)1 << n : 1;
  for (uint64_t k = 0; k < patterns; ++k) {
    for (int i = 0; i < n; ++i) s->candidate[i] = s->entry[i] ^ (int32_t)((k >> i) & 1u);
    if (try_candidate(data, system, s)) {
      for (int i = 0; i < n; ++i) *system->booleanVarPtrs[i] = s->candidate[i];
      return 1;
    }
  }
  for (int i = 0; i < n; ++i) *system->booleanVarPtrs[i] = s->entry[i];
  return 0;
}

/* ---- Vectors. */

double _qbx_gen_euclideanVectorNorm(const double* data, int n) {
  double scale = 0.0, ssq = 1.0;
  for (int i = 0; i < n; ++i) {
    const double a = fabs(data[i]);
    if (isnan(data[i])) return data[i];
    if (a == 0.0) continue;
    if (scale < a) {
      const double r = scale / a;
      ssq = 1.0 + ssq * r * r;
      scale = a;
    } else {
      const double r = a / scale;
      ssq += r * r;
    }
  }
  return scale * sqrt(ssq);
}

double _qbx_gen_maximumVectorNorm(const double* data, int n) {
  double norm = 0.0;
  for (int i = 0; i < n; ++i)
    if (fabs(data[i]) > norm) norm = fabs(data[i]);
  return norm;
}

void _qbx_printVector(_QBX_VECTOR vector, const char* name, int stream) {
  if (!qbx_stream_active(stream) || qbx_logging_muted) return;
  infoStreamPrint(stream, 1, "%s (size %d)", name, vector.size);
  for (int i = 0; i < vector.size; ++i)
    infoStreamPrint(stream, 0, "[%d] %.15g", i + 1, vector.data[i]);
  messageClose(stream);
}

void _qbx_printVectorWithEquationInfo(_QBX_VECTOR vector, const char* name, int stream,
                                      EQUATION_INFO equation) {
  if (!qbx_stream_active(stream) || qbx_logging_muted) return;
  infoStreamPrint(stream, 1, "%s (size %d)", name, vector.size);
  for (int i = 0; i < vector.size; ++i) {
    const char* var = i < equation.varCount && equation.vars != NULL ? equation.vars[i] : "";
    infoStreamPrint(stream, 0, "[%d] %s = %.15g", i + 1, var, vector.data[i]);
  }
  messageClose(stream);
}
