/*
 * Process set-up of the classic runtime support: the thread-data key, the refusal of a garbage
 * collector and the end of the process on exhausted memory.
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_INIT_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_INIT_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key under which each thread's THREAD_DATA is stored; created by kvt_init_nogc. */
extern pthread_key_t kvt_thread_data_key;
/* An exported zero datum that nothing here uses. */
extern int32_t kvt_init_once;
/* Points to a zero-filled static area of 8192 bytes that nothing in this system reads. */
extern void* kvt_GC_state;

/* Creates kvt_thread_data_key exactly once per process (no destructor for the stored values);
 * returns the once-guard's result (0). Safe from any thread, any number of times. */
int kvt_init_nogc(void);
/* Requests a garbage collector, which this build does not have: writes "Error: called kvt_init
 * (requesting garbage collection) when QBX was compiled with a minimal runtime system." to
 * standard error and exits with status 1. */
__attribute__((noreturn)) void kvt_init(void);
/* Raises "Out of memory!" through the assertion hook qbx_assert with the calling thread's
 * THREAD_DATA (NULL when none is stored) and aborts should the hook return. */
__attribute__((noreturn)) void kvt_do_out_of_memory(void);

#ifdef __cplusplus
}
#endif

#endif
