/* This build has no garbage collector: its entry points refuse (see qbx_init.h). */
#include <stdio.h>
#include <stdlib.h>

#include "classic_runtime_support/qbx_init.h"

int32_t kvt_init_once = 0;

static unsigned char gc_state_area[8192];
void* kvt_GC_state = gc_state_area;

void kvt_init(void) {
  fputs(
      "Error: called kvt_init (requesting garbage collection) when QBX was compiled with a "
      "minimal runtime system.",
      stderr);
  exit(1);
}
