// The runtime's side of errors raised into generated code: position rendering, the termination
// record, raising a runtime error through the thread's jump frames, the FMU assertion hook, the
// classic message function that writes into the log, and the adapter that runs a C++ function
// object inside a protected call.
//
// A non-local jump must never cross a C++ frame that owns resources. The functions marked
// [[noreturn]] below leave by longjmp: call them with nothing alive in the calling frames that
// needs destruction (build texts in an inner scope or a helper that has returned).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel/tls.hpp"

namespace quarbel_simulation_runtime {

namespace lattix {
// The THREAD_DATA of a worker thread of the parallel evaluation (null on other threads);
// qbw_thread_data prefers it over kvt_thread_data_key.
QUARBEL_TLS extern thread_local THREAD_DATA* CURRENT_TD;

// The worker pool of the parallel evaluation (lattix.hpp), created by the first parallel run;
// null while there is none. The system solves only test whether it exists.
class Pool;
extern std::atomic<Pool*> POOL;

// The process-wide lock of the linear, nonlinear and mixed system solves, taken while
// statistics are recorded and the pool exists, and the calling thread's re-entrancy depth: the
// solve that raises the depth from 0 takes the lock, the one that lowers it back to 0 releases
// it (std::mutex: its waiters sleep on a futex).
extern std::mutex SOLVER_LOCK;
QUARBEL_TLS extern thread_local int32_t SOLVER_DEPTH;

// The system solvers' hold of SOLVER_LOCK. take: while statistics are recorded and the pool
// exists, count one level of the thread's SOLVER_DEPTH and take the lock when the depth was 0;
// release undoes exactly what take did. Plain data without a destructor, so that a non-local
// jump may skip it: the jump's release path calls release.
struct SolverGuard {
  std::mutex* lock = &SOLVER_LOCK;
  bool holds = false;    // took SOLVER_LOCK
  bool counted = false;  // raised SOLVER_DEPTH
  void take();
  void release();
};
}  // namespace lattix

namespace support {

// The FMU layer's assertion hook: (kind, position, text and its length, flag). Kind: 0 stage 2,
// 1 stage 3, 2 an error at any other stage or without thread data, 3 a warning. Flag: 1 when the
// assertion's caller gave thread data (always 1 for warnings). The text is borrowed for the call.
using FmuAssertReport = void (*)(int32_t kind, const FILE_INFO* position, const char* text,
                                 std::size_t length, int32_t flag);

// Process-wide, installed by the FMU layer when an instance is created; null: assertions and
// assertion warnings are logged instead.
extern FmuAssertReport FMU_ASSERT_REPORT;

// The text of a C string, invalid UTF-8 replaced by U+FFFD; null gives "".
std::string utf8_lossy(const char* text);

// The message alone when the position names no file, else
// "[file:firstLine:firstColumn-lastLine:lastColumn:readonly|writable]\n" + message.
std::string with_position(const FILE_INFO& position, std::string_view text);

// Records a termination: TermMsg becomes a copy of the text (the previous one is freed),
// TermInfo the position, terminationTerminate 1. The replacement is serialised by a lock, so
// that instances terminating on two threads at once never free a text twice; that record stays
// process-wide (last writer wins). When the calling thread's thread data (qbw_thread_data) names
// an instance, the instance's own record below is written too.
void set_term_msg(const FILE_INFO& position, std::string_view text);

// The termination record of one instance, kept beside the process-wide one: the terminate word
// (1 once the instance called terminate(); the instance memory maps it) and a copy of the
// message and position.
struct TermRecord {
  int32_t terminate = 0;
  std::string message;
  std::string file;
  int32_t first_line = 0;
  int32_t first_column = 0;
  int32_t last_line = 0;
  int32_t last_column = 0;
  bool read_only = false;
};

// The instance's terminate word in place (a record with word 0 is created when it has none). It
// stays where it is until forget_term_record.
int32_t* term_word(const SIM_DATA* data);
// A copy of the instance's record; none when it has none.
std::optional<TermRecord> term_record(const SIM_DATA* data);
// Drops the instance's record (instance release).
void forget_term_record(const SIM_DATA* data);

// The jump kind by which the runtime leaves a model evaluation at the thread's error stage
// (1 without thread data; stages 1 to 4 and 6 give 1, every other stage 2).
int rethrow_kind(const THREAD_DATA* td);

// Jumps to the frame that the error stage selects; never returns.
[[noreturn]] void rethrow(THREAD_DATA* td);

// Raises a runtime error into the current model evaluation: writes the text as a debug message
// on LOG_ASSERT (only while LOG_ASSERT is active, and at stage 3 only while LOG_NLS is active
// too), then rethrow. Never returns.
[[noreturn]] void throw_stream(THREAD_DATA* td, std::string_view text);

// Raises "The init file has no static data of the system {}." (the system's equation index)
// through throw_stream. Never returns.
[[noreturn]] void throw_no_static_data(THREAD_DATA* td, int64_t index);

// The logging mute under which a system whose logging switch is 0 is solved: only LOG_STDOUT,
// LOG_ASSERT and LOG_SUCCESS stay on for the calling thread (and the show-all-warnings bit as it
// was). begin saves the mask unless a mute is active already; end puts the saved mask back for
// every other stream and ends the mute (nothing when none is active). Both refresh the classic
// stream switches qbx_useStream and qbx_showAllWarnings from the calling thread's mask and raise
// qbxlog::GENERATION. The guard form is for C++ callers; code that calls generated functions
// under the mute must use begin and end, as a jump skips the destructor.
class QuietSystem {
 public:
  static void begin();
  static void end();
  QuietSystem() { begin(); }
  ~QuietSystem() { end(); }
  QuietSystem(const QuietSystem&) = delete;
  QuietSystem& operator=(const QuietSystem&) = delete;
};

// The driver's assertion hold (0 none, 1 and 2 hold states) and its note of one held assertion
// text, which it raises only when no event is found. The driver binds them when it is set up;
// unbound, nothing is held.
extern int (*ASSERT_HOLD_STATE)();
extern void (*NOTE_HELD_ASSERT)(std::string_view text);

// The classic message function that held_assert_message replaced (null: none).
extern qbx_message_fn MESSAGE_NEXT;

// The message hook installed in place of the classic message function: when the first code is
// 1, the second 2 and the driver's hold state is 1, it notes "file:line: message" (the message
// alone when the position names no file or line 0) for the driver; in every case it then calls
// MESSAGE_NEXT with its arguments unchanged and returns that result (0 without one).
int held_assert_message(int code1, int code2, int code3, const char* text, int code5,
                        const int* indexes, FILE_INFO info);

// Installs held_assert_message as the classic message function, keeping the one it replaces in
// MESSAGE_NEXT; does nothing when it is installed already.
void install_held_assert_message();

// Points the classic runtime's message function and stream test at the log: its messages are
// written through qbxlog with their type and stream, and closing a block closes it in the log.
void install_classic_log();

namespace detail {
template <class F>
struct ProtectedCall {
  F* f;
  int result;
  static void trampoline(void* self) {
    auto* call = static_cast<ProtectedCall*>(self);
    call->result = (*call->f)();
  }
};
}  // namespace detail

// Runs f() (returning int) inside qbw_protected at the given error stage: f's result, or -1 when
// generated code jumped out of it. f must hold nothing that needs destruction while it calls
// generated code: a jump skips its destructors.
template <class F>
int protected_call(THREAD_DATA* td, int32_t stage, F&& f) {
  using Fn = std::remove_reference_t<F>;
  detail::ProtectedCall<Fn> call{&f, 0};
  if (qbw_protected(&detail::ProtectedCall<Fn>::trampoline, &call, td, stage) == -1) return -1;
  return call.result;
}

// Whether a jump out of generated code on this thread has a frame to land in: the
// language-runtime, simulation or global jumper, or the registered external frame. Null thread
// data has none.
bool has_jump_frame(THREAD_DATA* td);

// Runs f() (returning int) under qbx_run_absorbing_jump at the given error stage: f's result, or
// -1 when generated code jumped out of it. The stage keeps its meaning (at stages 1 to 4 a raised
// assertion stays pending and is not a jump). f must hold nothing that needs destruction while it
// calls generated code.
template <class F>
int absorbing_call(THREAD_DATA* td, int32_t stage, F&& f) {
  using Fn = std::remove_reference_t<F>;
  detail::ProtectedCall<Fn> call{&f, 0};
  if (qbx_run_absorbing_jump(td, &detail::ProtectedCall<Fn>::trampoline, &call, stage) == -1) {
    return -1;
  }
  return call.result;
}

// The same under the global frame only (qbw_protected_global).
template <class F>
int protected_global_call(THREAD_DATA* td, F&& f) {
  using Fn = std::remove_reference_t<F>;
  detail::ProtectedCall<Fn> call{&f, 0};
  if (qbw_protected_global(&detail::ProtectedCall<Fn>::trampoline, &call, td) == -1) return -1;
  return call.result;
}

}  // namespace support
}  // namespace quarbel_simulation_runtime
