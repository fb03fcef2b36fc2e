/* Counted strings (see qbx_string.h). */
#include "classic_runtime_support/qbx_string.h"

#include <string.h>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_init.h"

enum { LENGTH_BYTES = sizeof(uint64_t) };

qbx_string_t qbx_string_alloc(size_t n) {
  if (n == 0) return qbx_string_empty;
  if (n > SIZE_MAX - LENGTH_BYTES - 1) kvt_do_out_of_memory();
  char* s = qbx_rc_alloc(LENGTH_BYTES + n + 1);
  uint64_t length = n;
  memcpy(s, &length, sizeof length);
  s[LENGTH_BYTES + n] = '\0';
  return s;
}

qbx_string_t qbx_string_new_len(const void* bytes, size_t n) {
  qbx_string_t s = qbx_string_alloc(n);
  if (n != 0) memcpy((char*)s + LENGTH_BYTES, bytes, n);
  return s;
}

qbx_string_t qbx_string_new(const char* text) {
  if (text == NULL) return qbx_string_empty;
  return qbx_string_new_len(text, strlen(text));
}

qbx_string_t qbx_string_new_persist(const char* text) {
  size_t n = text != NULL ? strlen(text) : 0;
  if (n == 0) return qbx_string_empty;
  if (n > SIZE_MAX - 2 * LENGTH_BYTES - 1) kvt_do_out_of_memory();
  char* block = qbx_alloc_interface.malloc_persistent(2 * LENGTH_BYTES + n + 1);
  if (block == NULL) kvt_do_out_of_memory();
  int64_t count = -1;
  uint64_t length = n;
  memcpy(block, &count, sizeof count);
  memcpy(block + LENGTH_BYTES, &length, sizeof length);
  memcpy(block + 2 * LENGTH_BYTES, text, n + 1);
  return block + LENGTH_BYTES;
}

void qbx_string_slots_store(qbx_string_t* slots, const qbx_string_t* strings, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    qbx_string_t old = slots[i];
    slots[i] = qbx_rc_retain(strings[i]);
    qbx_rc_release(old);
  }
}

void qbx_string_slots_release(qbx_string_t* slots, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    qbx_rc_release(slots[i]);
    slots[i] = NULL;
  }
}
