/* The thread-data key and the end of the process on exhausted memory (see qbx_init.h). */
#include "classic_runtime_support/qbx_init.h"

#include <stdlib.h>

#include "classic_runtime/classic_runtime.h"

pthread_key_t kvt_thread_data_key;

static pthread_once_t key_once = PTHREAD_ONCE_INIT;

static void create_key(void) {
  pthread_key_create(&kvt_thread_data_key, NULL);
}

int kvt_init_nogc(void) {
  return pthread_once(&key_once, create_key);
}

void kvt_do_out_of_memory(void) {
  kvt_init_nogc();
  THREAD_DATA* td = pthread_getspecific(kvt_thread_data_key);
  qbx_assert(td, qbx_dummyFileInfo, "Out of memory!");
  abort();
}
