/* The allocation tables and the typed allocators (see qbx_alloc.h). */
#include "classic_runtime_support/qbx_alloc.h"

#include <stdlib.h>

#include "classic_runtime_support/qbx_init.h"

static void init_nothing(void) {}

static int collect_nothing(void) {
  return 0;
}

static void* malloc_uncollectable(size_t size) {
  if (size == 0) return NULL;
  void* p = calloc(1, size);
  if (p == NULL) kvt_do_out_of_memory();
  return p;
}

#define QBX_ALLOC_TABLE                                                                \
  {                                                                                    \
    .init = init_nothing, .alloc = qbx_rc_alloc_zero, .alloc_data = qbx_rc_alloc_zero, \
    .alloc_string = qbx_rc_alloc_zero, .strdup = qbx_rc_strdup,                        \
    .collect_a_little = collect_nothing, .malloc_uncollectable = malloc_uncollectable, \
    .free_uncollectable = free, .malloc_persistent = malloc, .free_persistent = free,  \
  }

const qbx_alloc_interface_t qbx_alloc_interface = QBX_ALLOC_TABLE;
const qbx_alloc_interface_t qbx_alloc_interface_rc = QBX_ALLOC_TABLE;

/* n x element_size in 64 bits; a negative n or an overflow is refused like exhausted memory. */
static size_t checked_bytes(int n, size_t element_size) {
  size_t bytes;
  if (n < 0 || __builtin_mul_overflow((size_t)(int64_t)n, element_size, &bytes)) {
    kvt_do_out_of_memory();
  }
  return bytes;
}

double* real_alloc(int n) {
  return qbx_alloc_interface.alloc_data(checked_bytes(n, 8));
}
int32_t* integer_alloc(int n) {
  return qbx_alloc_interface.alloc_data(checked_bytes(n, 4));
}
int32_t* boolean_alloc(int n) {
  return qbx_alloc_interface.alloc_data(checked_bytes(n, 4));
}
qbx_string_t* string_alloc(int n) {
  return qbx_alloc_interface.alloc(checked_bytes(n, 8));
}
int32_t* size_alloc(int n) {
  return qbx_alloc_interface.alloc(checked_bytes(n, 4));
}
int64_t* index_alloc(int n) {
  return qbx_alloc_interface.alloc(checked_bytes(n, 8));
}

void* generic_alloc(int n, size_t element_size) {
  return qbx_alloc_interface.alloc(checked_bytes(n, element_size));
}
