/* The C entry points of assertions and termination that generated code calls (see support.h).
 * C, because the forwarders keep a variable argument list and the jumps cross these frames. */
#include "quarbel_simulation_runtime/support.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdlib.h>

#include "classic_runtime/classic_runtime.h"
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

static void put_back(THREAD_DATA* td, void* kvt, void* sim, void* global, void* external) {
  td->kvt_jumper = kvt;
  td->sim_jumper = sim;
  td->global_jumper = global;
  if (external != NULL) qbx_set_external_jump_buffer(external);
}

void qbx_run_releasing_on_jump(THREAD_DATA* td, void (*body)(void*), void (*release)(void*),
                               void* argument) {
  if (td == NULL) {
    body(argument);
    return;
  }
  void* const kvt = td->kvt_jumper;
  void* const sim = td->sim_jumper;
  void* const global = td->global_jumper;
  void* const external = qbx_external_jump_buffer(td, 1);
  jmp_buf on_kvt, on_sim, on_global, on_external;
  void* target;
  if (setjmp(on_kvt) != 0) {
    target = kvt;
  } else if (setjmp(on_sim) != 0) {
    target = sim;
  } else if (setjmp(on_global) != 0) {
    target = global;
  } else if (setjmp(on_external) != 0) {
    target = external;
  } else {
    /* Only the frames that exist are stood in for, so that a jump picks the same way as
     * without this call. */
    if (kvt != NULL) td->kvt_jumper = &on_kvt;
    if (sim != NULL) td->sim_jumper = &on_sim;
    if (global != NULL) td->global_jumper = &on_global;
    if (external != NULL) qbx_set_external_jump_buffer(&on_external);
    body(argument);
    put_back(td, kvt, sim, global, external);
    return;
  }
  put_back(td, kvt, sim, global, external);
  release(argument);
  longjmp(*(jmp_buf*)target, 1);
}

int qbx_run_absorbing_jump(THREAD_DATA* td, void (*body)(void*), void* argument, int32_t stage) {
  if (td == NULL) {
    body(argument);
    return 0;
  }
  void* const kvt = td->kvt_jumper;
  void* const sim = td->sim_jumper;
  void* const global = td->global_jumper;
  void* const external = qbx_external_jump_buffer(td, 1);
  const int32_t previous_stage = td->error_stage;
  jmp_buf frame;
  volatile int result = -1;
  if (setjmp(frame) == 0) {
    td->kvt_jumper = &frame;
    td->sim_jumper = &frame;
    td->global_jumper = &frame;
    qbx_set_external_jump_buffer(&frame);
    td->error_stage = stage;
    body(argument);
    result = 0;
  }
  put_back(td, kvt, sim, global, NULL);
  qbx_set_external_jump_buffer(external);
  td->error_stage = previous_stage;
  return result;
}
