/* The records header compiled as C11: its layout pins are static assertions, so compiling this
 * file checks them; the run checks the exported data against the C compiler's own offsets. */
#include <stddef.h>
#include <stdio.h>

#include "quarbel_simulation_runtime/abi.h"

/* Every field of every record at its worked-out position, checked at compile time. */
#define QBX_RECORD(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " size");
#define QBX_FIELD(type, field, offset) \
  _Static_assert(offsetof(type, field) == (offset), #type "." #field " offset");
#include "../abi_fields.inc"
#undef QBX_FIELD
#undef QBX_RECORD

/* A generated size function returns the system size as an int, the width of varCount. */
static int32_t generated_size(SIM_DATA* data, THREAD_DATA* td) {
  (void)data;
  (void)td;
  return -1;
}
_Static_assert(_Generic(((NONLINEAR_SYSTEM_DATA*)0)->sizeCallback,
                        int32_t (*)(SIM_DATA*, THREAD_DATA*): 1, default: 0),
               "NONLINEAR_SYSTEM_DATA.sizeCallback returns the 32-bit size");
_Static_assert(_Generic(((NONLINEAR_SYSTEM_DESCRIPTOR*)0)->size,
                        int32_t (*)(SIM_DATA*, THREAD_DATA*): 1, default: 0),
               "NONLINEAR_SYSTEM_DESCRIPTOR.size returns the 32-bit size");

static int failures = 0;

static void expect_u64(const char* what, uint64_t got, uint64_t want) {
  if (got != want) {
    fprintf(stderr, "%s: got %llu, want %llu\n", what, (unsigned long long)got,
            (unsigned long long)want);
    ++failures;
  }
}

int main(void) {
  expect_u64("qbw_td_off_kvt_jumper", qbw_td_off_kvt_jumper, offsetof(THREAD_DATA, kvt_jumper));
  expect_u64("qbw_td_off_global_jumper", qbw_td_off_global_jumper, 40);
  expect_u64("qbw_td_off_sim_jumper", qbw_td_off_sim_jumper, 48);
  expect_u64("qbw_td_off_error_stage", qbw_td_off_error_stage, 56);
  expect_u64("SIZERINGBUFFER", (uint64_t)SIZERINGBUFFER, 3);
  expect_u64("sizeof(FILE_INFO)", sizeof(FILE_INFO), 32);
  expect_u64("sizeof(STATIC_REAL_DATA)", sizeof(STATIC_REAL_DATA), 288);
  expect_u64("sizeof(STATIC_INTEGER_DATA)", sizeof(STATIC_INTEGER_DATA), 208);
  expect_u64("sizeof(STATIC_BOOLEAN_DATA)", sizeof(STATIC_BOOLEAN_DATA), 136);
  expect_u64("sizeof(STATIC_STRING_DATA)", sizeof(STATIC_STRING_DATA), 128);
  expect_u64("sizeof(ALIAS_DATA)", sizeof(ALIAS_DATA), 104);
  /* Generated code addresses callback entry k at byte 8k. */
  expect_u64("CALLBACKS.functionODE", offsetof(CALLBACKS, functionODE), 9 * 8);
  expect_u64("CALLBACKS.functionNextTimeEvent", offsetof(CALLBACKS, functionNextTimeEvent), 79 * 8);
  /* Called through the record, a negative size keeps its value (read as 64 bits it would not). */
  NONLINEAR_SYSTEM_DATA system = {0};
  system.sizeCallback = generated_size;
  expect_u64("sizeCallback result", (uint64_t)(int64_t)system.sizeCallback(NULL, NULL),
             (uint64_t)INT64_C(-1));
  return failures == 0 ? 0 : 1;
}
