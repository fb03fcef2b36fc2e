/* Reference-counted blocks (see qbx_rc.h). */
#include "classic_runtime_support/qbx_rc.h"

#include <stdlib.h>
#include <string.h>

#include "classic_runtime_support/qbx_init.h"

enum { COUNT_BYTES = sizeof(int64_t), PERSISTENT = -1 };

static int64_t* count_of(const void* p) {
  return (int64_t*)((char*)p - COUNT_BYTES);
}

static void* block_alloc(size_t size, int zero) {
  if (size > SIZE_MAX - COUNT_BYTES) kvt_do_out_of_memory();
  int64_t* block = zero ? calloc(1, size + COUNT_BYTES) : malloc(size + COUNT_BYTES);
  if (block == NULL) kvt_do_out_of_memory();
  *block = 1;
  return block + 1;
}

void* qbx_rc_alloc(size_t size) {
  return block_alloc(size, 0);
}

void* qbx_rc_alloc_zero(size_t size) {
  return block_alloc(size, 1);
}

char* qbx_rc_strdup(const char* text) {
  if (text == NULL) text = "";
  size_t length = strlen(text);
  char* copy = block_alloc(length + 1, 0);
  memcpy(copy, text, length + 1);
  return copy;
}

void* qbx_rc_retain(void* p) {
  if (p != NULL && *count_of(p) != PERSISTENT) ++*count_of(p);
  return p;
}

void qbx_rc_release(void* p) {
  if (p == NULL) return;
  int64_t* count = count_of(p);
  if (*count == PERSISTENT) return;
  if (--*count == 0) free(count);
}

int qbx_rc_is_last(const void* p) {
  return p != NULL && *count_of(p) == 1;
}
