// Reporters of assertions, warnings and terminations, the fatal end, and raising runtime errors
// into generated code (see support.h and support.hpp).
#include "quarbel_simulation_runtime/support.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_simulation_runtime {

namespace lattix {
QUARBEL_TLS thread_local THREAD_DATA* CURRENT_TD = nullptr;
std::atomic<Pool*> POOL{nullptr};
std::mutex SOLVER_LOCK;
QUARBEL_TLS thread_local int32_t SOLVER_DEPTH = 0;
}  // namespace lattix

namespace support {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_NLS;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STDOUT;
using quarbel_solvers::MessageType;

FmuAssertReport FMU_ASSERT_REPORT = nullptr;

namespace {

// The instances' own termination records.
std::mutex TERM_LOCK;
std::map<const SIM_DATA*, TermRecord> TERM_RECORDS;

bool names_file(const FILE_INFO& position) {
  return position.sourceFile != nullptr && position.sourceFile[0] != '\0';
}

const FILE_INFO& or_dummy(const FILE_INFO* position) {
  static const FILE_INFO nowhere = {"", 0, 0, 0, 0, 0};
  return position != nullptr ? *position : nowhere;
}

// Kind handed to the FMU assertion hook for an assertion at this thread data's stage.
int32_t hook_kind(const THREAD_DATA* td) {
  if (td == nullptr) return 2;
  switch (td->error_stage) {
    case 2:
      return 0;
    case 3:
      return 1;
    default:
      return 2;
  }
}

int32_t assert_action(const THREAD_DATA* td) {
  if (td == nullptr) return 3;
  const int32_t stage = td->error_stage;
  if (stage >= 1 && stage <= 4) return 3;
  if (stage == 5 || stage == 6) return 2;
  return 1;
}

// Whether an assertion of this stage is written when no hook takes it.
bool assert_logged(const THREAD_DATA* td) {
  if (td == nullptr) return true;
  if (td->error_stage == 2) return log::active(LOG_SOLVER);
  if (td->error_stage == 3) return log::active(LOG_NLS);
  return true;
}

void report_assert(THREAD_DATA* td, int32_t given, const FILE_INFO& position, const char* message) {
  const std::string text = utf8_lossy(message);
  if (FMU_ASSERT_REPORT != nullptr) {
    FMU_ASSERT_REPORT(hook_kind(td), &position, text.data(), text.size(), given);
  } else if (assert_logged(td)) {
    log::error(LOG_ASSERT, false, with_position(position, text));
  }
}

// The logging half of throw_stream; returns before the jump so that its strings are gone.
void log_thrown(const THREAD_DATA* td, std::string_view text) {
  if (!log::active(LOG_ASSERT)) return;
  if (td != nullptr && td->error_stage == 3 && !log::active(LOG_NLS)) return;
  log::message_text_used(MessageType::Debug, LOG_ASSERT, false, text);
}

[[noreturn]] void unreachable_jump() {
  log::error(LOG_STDOUT, false, "internal error: entered unreachable code: qbw_jump returned");
  std::abort();
}

// The classic runtime's message function writing into the log.
int classic_message(int type, int stream, int indent_next, const char* text, int subline,
                    const int* indexes, FILE_INFO info) {
  (void)subline;
  (void)indexes;
  (void)info;
  if (type < 0 || type > 5) type = 0;
  log::message_text_used(static_cast<MessageType>(type), stream, indent_next != 0,
                         utf8_lossy(text));
  return 0;
}

int classic_stream_active(int stream) {
  return log::active(stream) ? 1 : 0;
}

void classic_close(int stream) {
  log::close(stream);
}

void classic_close_warning(int stream) {
  log::close_warning(stream);
}

}  // namespace

std::string utf8_lossy(const char* text) {
  if (text == nullptr) return {};
  return quarbel_sim_meta::driver::utf8_lossy(std::string_view(text));
}

std::string with_position(const FILE_INFO& position, std::string_view text) {
  if (!names_file(position)) return std::string(text);
  return fmt::format("[{}:{}:{}-{}:{}:{}]\n{}", utf8_lossy(position.sourceFile), position.firstLine,
                     position.firstColumn, position.lastLine, position.lastColumn,
                     position.readOnlyFlag != 0 ? "readonly" : "writable", text);
}

void set_term_msg(const FILE_INFO& position, std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) kvt_do_out_of_memory();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  // Instances on other threads may terminate at the same time: replacing and freeing the
  // previous text under a lock keeps that from freeing one text twice.
  static std::mutex term_lock;
  {
    const std::lock_guard lock(term_lock);
    std::free(TermMsg);
    TermMsg = copy;
    TermInfo = position;
    terminationTerminate = 1;
  }
  const THREAD_DATA* td = qbw_thread_data();
  if (td == nullptr || td->simData == nullptr) return;
  const std::lock_guard lock(TERM_LOCK);
  TermRecord& record = TERM_RECORDS[td->simData];
  record.terminate = 1;
  record.message.assign(text);
  record.file = position.sourceFile != nullptr ? utf8_lossy(position.sourceFile) : std::string();
  record.first_line = position.firstLine;
  record.first_column = position.firstColumn;
  record.last_line = position.lastLine;
  record.last_column = position.lastColumn;
  record.read_only = position.readOnlyFlag != 0;
}

int32_t* term_word(const SIM_DATA* data) {
  const std::lock_guard lock(TERM_LOCK);
  // Elements of a std::map keep their places while others come and go.
  return &TERM_RECORDS[data].terminate;
}

std::optional<TermRecord> term_record(const SIM_DATA* data) {
  const std::lock_guard lock(TERM_LOCK);
  const auto found = TERM_RECORDS.find(data);
  if (found == TERM_RECORDS.end()) return std::nullopt;
  return found->second;
}

void forget_term_record(const SIM_DATA* data) {
  const std::lock_guard lock(TERM_LOCK);
  TERM_RECORDS.erase(data);
}

int rethrow_kind(const THREAD_DATA* td) {
  if (td == nullptr) return 1;
  const int32_t stage = td->error_stage;
  return (stage >= 1 && stage <= 4) || stage == 6 ? 1 : 2;
}

bool has_jump_frame(THREAD_DATA* td) {
  if (td == nullptr) return false;
  return td->kvt_jumper != nullptr || td->sim_jumper != nullptr || td->global_jumper != nullptr ||
         qbx_external_jump_buffer(td, 1) != nullptr;
}

void rethrow(THREAD_DATA* td) {
  qbw_jump(td, rethrow_kind(td));
  unreachable_jump();
}

void throw_stream(THREAD_DATA* td, std::string_view text) {
  log_thrown(td, text);
  rethrow(td);
}

void throw_no_static_data(THREAD_DATA* td, int64_t index) {
  char text[96];
  const auto out = fmt::format_to_n(text, sizeof text - 1,
                                    "The init file has no static data of the system {}.", index);
  text[std::min(out.size, sizeof text - 1)] = '\0';
  throw_stream(td, text);
}

namespace {

// The classic stream switches follow the calling thread's mask.
void refresh_stream_switches() {
  static_assert(QBX_LOG_STREAM_COUNT == quarbel_solvers::LOG_STREAM_COUNT);
  for (int stream = 0; stream < QBX_LOG_STREAM_COUNT; ++stream) {
    qbx_useStream[stream] = log::active(stream) ? 1 : 0;
  }
  qbx_showAllWarnings = (log::mask() & quarbel_solvers::SHOW_ALL_WARNINGS) != 0 ? 1 : 0;
}

}  // namespace

void QuietSystem::begin() {
  log::deactivate();
  refresh_stream_switches();
}

void QuietSystem::end() {
  log::reactivate();
  refresh_stream_switches();
}

int (*ASSERT_HOLD_STATE)() = nullptr;
void (*NOTE_HELD_ASSERT)(std::string_view text) = nullptr;
qbx_message_fn MESSAGE_NEXT = nullptr;

int held_assert_message(int code1, int code2, int code3, const char* text, int code5,
                        const int* indexes, FILE_INFO info) {
  if (code1 == 1 && code2 == 2 && ASSERT_HOLD_STATE != nullptr && ASSERT_HOLD_STATE() == 1 &&
      NOTE_HELD_ASSERT != nullptr) {
    try {
      const std::string message = utf8_lossy(text);
      if (names_file(info) && info.firstLine != 0) {
        NOTE_HELD_ASSERT(
            fmt::format("{}:{}: {}", utf8_lossy(info.sourceFile), info.firstLine, message));
      } else {
        NOTE_HELD_ASSERT(message);
      }
    } catch (...) {
      // Out of memory while building the note: the message still goes on.
    }
  }
  if (MESSAGE_NEXT == nullptr) return 0;
  return MESSAGE_NEXT(code1, code2, code3, text, code5, indexes, info);
}

void install_held_assert_message() {
  if (messageFunction == held_assert_message) return;
  MESSAGE_NEXT = messageFunction;
  messageFunction = held_assert_message;
}

void install_classic_log() {
  messageFunction = classic_message;
  qbx_stream_active = classic_stream_active;
  messageClose = classic_close;
  messageCloseWarning = classic_close_warning;
}

}  // namespace support
}  // namespace quarbel_simulation_runtime

namespace support = quarbel_simulation_runtime::support;

extern "C" {

int32_t qbw_assert_report(THREAD_DATA* td, int32_t given, const FILE_INFO* position,
                          const char* message) {
  try {
    support::report_assert(td, given, support::or_dummy(position), message);
  } catch (...) {
    // Out of memory while rendering: the action still follows the table.
  }
  return support::assert_action(td);
}

void qbw_assert_warning_report(const FILE_INFO* position, const char* message) {
  try {
    const std::string text = support::utf8_lossy(message);
    if (support::FMU_ASSERT_REPORT != nullptr) {
      support::FMU_ASSERT_REPORT(3, &support::or_dummy(position), text.data(), text.size(), 1);
    } else if (support::log::warning_shown(support::LOG_ASSERT)) {
      support::log::message_text_used(support::MessageType::Warning, support::LOG_ASSERT, false,
                                      support::with_position(support::or_dummy(position), text));
    }
  } catch (...) {
  }
}

void qbw_terminate_report(const FILE_INFO* position, const char* message) {
  try {
    support::set_term_msg(support::or_dummy(position), support::utf8_lossy(message));
  } catch (...) {
  }
}

void qbw_fatal(const char* message) {
  try {
    const std::string text = support::utf8_lossy(message);
    support::log::error(support::LOG_STDOUT, false, text);
    // Without a sink the log drops its output: the reason for the exit must still be seen.
    if (quarbel_solvers::LOG_SINK.load() == nullptr) std::fprintf(stderr, "%s\n", text.c_str());
  } catch (...) {
  }
  std::exit(1);
}

THREAD_DATA* qbw_thread_data(void) {
  if (quarbel_simulation_runtime::lattix::CURRENT_TD != nullptr) {
    return quarbel_simulation_runtime::lattix::CURRENT_TD;
  }
  kvt_init_nogc();
  return static_cast<THREAD_DATA*>(pthread_getspecific(kvt_thread_data_key));
}

}  // extern "C"
