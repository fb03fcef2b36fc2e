/* The accessors compiled as C: the offset each reaches and its width, in the list's order. */
#include <stddef.h>
#include <stdint.h>

#include "accessor_list.h"
#include "classic_equation_solvers/classic_records.h"

typedef struct {
  int64_t offset;
  int64_t width;
} accessor_place;

/* One static record per accessor, so that the address difference is the field's offset. */
#define C_STORAGE(name, record, access, expected) static record storage_##name;
CLASSIC_ACCESSORS(C_STORAGE)

void classic_records_c_places(accessor_place* out) {
  int k = 0;
#define C_PLACE(name, record, access, expected)             \
  {                                                         \
    record* r = &storage_##name;                            \
    out[k].offset = (int64_t)((char*)&(access) - (char*)r); \
    out[k].width = (int64_t)sizeof(access);                 \
    ++k;                                                    \
  }
  CLASSIC_ACCESSORS(C_PLACE)
}
