/* Boxed values (see qbx_box.h). */
#include "classic_runtime_support/qbx_box.h"

#include <stdarg.h>
#include <string.h>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_rc.h"

uint64_t* qbx_box_new_n(int n, int32_t header, ...) {
  if (n < 0) n = 0;
  uint64_t* box = qbx_rc_alloc(((size_t)n + 1) * sizeof(uint64_t));
  box[0] = (uint64_t)(int64_t)header;
  va_list args;
  va_start(args, header);
  for (int i = 1; i <= n; ++i) box[i] = va_arg(args, uint64_t);
  va_end(args);
  return box;
}

double* qbx_mk_rcon(double value) {
  double* box = qbx_rc_alloc(sizeof value);
  *box = value;
  return box;
}

int32_t* qbx_mk_icon(int32_t value) {
  int32_t* box = qbx_rc_alloc(sizeof value);
  *box = value;
  return box;
}

base_array_s* qbx_box_array(const base_array_s* array) {
  base_array_s* box = qbx_rc_alloc(sizeof *box);
  memcpy(box, array, sizeof *box);
  qbx_array_retain(box);
  return box;
}
