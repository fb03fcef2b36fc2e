/* The C entry points of assertions and termination that generated code calls (see support.h).
 * C, because the forwarders keep a variable argument list and the jumps cross these frames. */
#include "quarbel_simulation_runtime/support.h"

#include <stdarg.h>
#include <stdlib.h>

#include "classic_runtime_support/shim.h"

char* TermMsg = NULL;
FILE_INFO TermInfo = {"", 0, 0, 0, 0, 0};
int32_t terminationTerminate = 0;

void (*qbx_assert_withEquationIndexes)(void* td, FILE_INFO info, const int* equationIndexes,
                                       const char* format,
                                       ...) = qbw_shim_assert_simulation_withEquationIndexes;
void (*qbx_assert_warning_withEquationIndexes)(FILE_INFO info, const int* equationIndexes,
                                               const char* format, ...) =
    qbw_shim_assert_warning_simulation_withEquationIndexes;

void qbx_assert_simulation(THREAD_DATA* td, FILE_INFO info, const char* format, ...) {
  QBW_ASSERT_ENTRY_BODY(td, info, format);
}

void qbx_assert_simulation_withEquationIndexes(THREAD_DATA* td, FILE_INFO info,
                                               const int* equationIndexes, const char* format,
                                               ...) {
  (void)equationIndexes;
  QBW_ASSERT_ENTRY_BODY(td, info, format);
}

void qbx_assert_warning_simulation(FILE_INFO info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qbw_vshim_assert_warning_simulation(info, format, args);
  va_end(args);
}

void qbx_assert_warning_simulation_withEquationIndexes(FILE_INFO info, const int* equationIndexes,
                                                       const char* format, ...) {
  (void)equationIndexes;
  va_list args;
  va_start(args, format);
  qbw_vshim_assert_warning_simulation(info, format, args);
  va_end(args);
}

void qbx_terminate_simulation(FILE_INFO info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qbw_vshim_terminate_simulation(info, format, args);
  va_end(args);
}

void qbx_throw_simulation(THREAD_DATA* td) {
  const FILE_INFO nowhere = {"", 0, 0, 0, 0, 0};
  qbw_terminate_report(&nowhere, "Assertion triggered by external C function");
  qbw_jump(td, 2);
  abort(); /* qbw_jump does not return for kind 2 */
}
