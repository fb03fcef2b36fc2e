/* The C bridge cases and the few helpers that the C++ runner gives them. */
#ifndef CLASSIC_SUPPORT_TESTS_BRIDGE_CASES_H
#define CLASSIC_SUPPORT_TESTS_BRIDGE_CASES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bridge_case {
  const char* name;
  int (*run)(void); /* number of failed checks */
} bridge_case;

extern const bridge_case BRIDGE_CASES[];
extern const int BRIDGE_CASE_COUNT;
int run_bridge_case(const bridge_case* c);

/* Nested protected calls with jumps, rounds times, on the calling thread's own thread data;
 * the number of wrong results or changed thread data. */
int run_jumping_calls_on_own_thread_data(int rounds);

/* Each ends the process (exit status 1) when the bridge works. */
void death_jump_without_thread_data(void);
void death_jump_without_frame(void);
void death_assertion_outside_model_call(void);
void death_throw_without_frame(void);
void death_protected_call_without_thread_data(void);

/* Given by the runner: an FMU assertion hook that records its last call, and the log capture. */
void test_hook_install(void);
void test_hook_remove(void);
void test_hook_reset(void);
int test_hook_calls(void);
int test_hook_kind(void);
int test_hook_flag(void);
const char* test_hook_text(void);
void test_capture_start(void);
char* test_capture_take(void); /* malloc'd, free it */

#ifdef __cplusplus
}
#endif

#endif
