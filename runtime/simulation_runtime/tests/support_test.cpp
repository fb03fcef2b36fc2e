// The runtime's side of assertions and errors: stage tables, position rendering, the termination
// record, raising runtime errors through the thread's frames, the log filters, the FMU hook, the
// classic message function and the protected-call adapter.
#include "quarbel_simulation_runtime/support.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace support = quarbel_simulation_runtime::support;
namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::DEFAULT_LOG_MASK;
using quarbel_solvers::SHOW_ALL_WARNINGS;

// The one is widened to 64 bits before the shift, so stream numbers up to 63 give a defined
// result. A plain int would overflow from stream 31 on.
constexpr uint64_t bit(int stream) {
  return uint64_t{1} << stream;
}

// Restores the default log mask and removes the FMU hook after each test.
class Support : public ::testing::Test {
 protected:
  void SetUp() override { log::set_mask(DEFAULT_LOG_MASK); }
  // The hook and the mask are shared by all tests in the process, so a value left here would
  // change the results of the next test. The text returned by take_capture is dropped on purpose,
  // so that output from a test that ended early does not show up in a later capture.
  void TearDown() override {
    support::FMU_ASSERT_REPORT = nullptr;
    log::set_mask(DEFAULT_LOG_MASK);
    log::take_capture();
  }
};

// Python's bytes.decode("utf-8", "replace") is the truth for these rows.
TEST_F(Support, Utf8LossyReplacesEachMaximalIllFormedSubpart) {
  struct Row {
    const char* in;
    const char* out;
  };
  // One replacement character stands for each maximal part that could still have begun a valid
  // sequence. In \xe2\x82\x78 the first two bytes are a truncated three-byte sequence and become
  // one replacement, and the x survives. In \xed\xa0\x80 the second byte may not follow \xed, so
  // the sequence breaks at once and each of the three bytes is replaced on its own.
  const Row rows[] = {
      {"\x61\x62\x63", "\x61\x62\x63"},
      {"\xc3\xa9\x74\xc3\xa9", "\xc3\xa9\x74\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x61\xff\x62", "\x61\xef\xbf\xbd\x62"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xe2\x82\x78", "\xef\xbf\xbd\x78"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf5\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(support::utf8_lossy(row.in), row.out);
  }
  // A null pointer counts as empty text instead of being read.
  EXPECT_EQ(support::utf8_lossy(nullptr), "");
}

TEST_F(Support, WithPositionRendering) {
  const FILE_INFO writable = {"pkg/Model.mo", 12, 5, 14, 30, 0};
  // The flag is 7 and not 1 to show that any nonzero value renders as readonly. Only 0 renders as
  // writable.
  const FILE_INFO readonly = {"Lib.mo", 1, 2, 3, 4, 7};
  // Without a file name the whole prefix is left out, even though the line and column numbers are
  // set. The null name below behaves in the same way.
  const FILE_INFO empty = {"", 9, 9, 9, 9, 1};
  const FILE_INFO none = {nullptr, 9, 9, 9, 9, 1};
  // The file name is cleaned as well as rendered: its invalid byte becomes a replacement character
  // in the prefix.
  const FILE_INFO bad_name = {"a\xff.mo", 1, 1, 1, 1, 0};
  EXPECT_EQ(support::with_position(writable, "x < 0"), "[pkg/Model.mo:12:5-14:30:writable]\nx < 0");
  EXPECT_EQ(support::with_position(readonly, "m"), "[Lib.mo:1:2-3:4:readonly]\nm");
  EXPECT_EQ(support::with_position(empty, "bare"), "bare");
  EXPECT_EQ(support::with_position(none, "bare"), "bare");
  EXPECT_EQ(support::with_position(bad_name, "m"), "[a\xef\xbf\xbd.mo:1:1-1:1:writable]\nm");
}

TEST_F(Support, TwoTerminationsKeepTheSecond) {
  const FILE_INFO first = {"a.mo", 1, 1, 1, 1, 0};
  const FILE_INFO second = {"b.mo", 2, 3, 4, 5, 1};
  // Each call replaces both the text and the position, so the record never mixes the text of one
  // termination with the place of another.
  support::set_term_msg(first, "first");
  support::set_term_msg(second, "second");
  ASSERT_NE(TermMsg, nullptr);
  EXPECT_STREQ(TermMsg, "second");
  EXPECT_STREQ(TermInfo.sourceFile, "b.mo");
  EXPECT_EQ(TermInfo.firstColumn, 3);
  EXPECT_EQ(TermInfo.readOnlyFlag, 1);
  EXPECT_EQ(terminationTerminate, 1);
  // The same record is written through the C entry point, which also repairs the text: \xc0
  // followed by a space is one broken byte, so one replacement appears.
  qbw_terminate_report(&first, "bad \xc0 byte");
  EXPECT_STREQ(TermMsg, "bad \xef\xbf\xbd byte");
}

// Holds the arguments of the latest hook call. The fixture does not reset it, so tests read it
// right after the call that fills it.
struct HookCall {
  int32_t kind = -1;
  int32_t flag = -1;
  std::string text;
};
HookCall LAST_HOOK;

// The text arrives with a length and is copied, so it can be compared after the reporting call has
// returned. The position is not kept.
void record_hook(int32_t kind, const FILE_INFO*, const char* text, std::size_t length,
                 int32_t flag) {
  LAST_HOOK = {kind, flag, std::string(text, length)};
}

// Two instances terminating on two threads at once: no text is freed twice (AddressSanitizer)
// and the record holds one of the two texts.
TEST_F(Support, ConcurrentTerminationsKeepOneWholeText) {
  const FILE_INFO at = {"m.mo", 1, 1, 1, 1, 0};
  auto terminate_often = [&](const char* text) {
    for (int i = 0; i < 2000; ++i) qbw_terminate_report(&at, text);
  };
  std::thread a(terminate_often, "from thread a");
  std::thread b(terminate_often, "from thread b");
  a.join();
  b.join();
  // Both threads have been joined before the record is read, so this copy does not race with a
  // writer.
  const std::string last = TermMsg;
  EXPECT_TRUE(last == "from thread a" || last == "from thread b") << last;
}

TEST_F(Support, StageTables) {
  // One error stage with the three answers derived from it: the action returned to the caller, the
  // frame a rethrow uses (1 simulation, 2 global) and the kind passed to the hook.
  struct Row {
    int32_t stage;
    int32_t action;
    int rethrow_kind;
    int32_t hook_kind;
  };
  // Stages below 1 or above 6 share one answer (1, 2, 2), as -3, 0, 7 and 1000 show. Stages 5 and
  // 6 return the same action 2 but rethrow to different frames, so the frame cannot be worked out
  // from the action. Only stages 2 and 3 have hook kinds of their own.
  const Row rows[] = {
      {-3, 1, 2, 2}, {0, 1, 2, 2}, {1, 3, 1, 2}, {2, 3, 1, 0}, {3, 3, 1, 1},
      {4, 3, 1, 2},  {5, 2, 2, 2}, {6, 2, 1, 2}, {7, 1, 2, 2}, {1000, 1, 2, 2},
  };
  support::FMU_ASSERT_REPORT = record_hook;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    THREAD_DATA td{};
    td.error_stage = row.stage;
    const FILE_INFO at = {"m.mo", 1, 1, 1, 1, 0};
    EXPECT_EQ(qbw_assert_report(&td, 1, &at, "a"), row.action);
    EXPECT_EQ(support::rethrow_kind(&td), row.rethrow_kind);
    EXPECT_EQ(LAST_HOOK.kind, row.hook_kind);
  }
  // Without thread data there is no stage to look up. The answers are then those of stages 1 and
  // 4: action 3, rethrow kind 1 and hook kind 2. A null position and a null text are accepted too.
  EXPECT_EQ(qbw_assert_report(nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(LAST_HOOK.kind, 2);
  EXPECT_EQ(support::rethrow_kind(nullptr), 1);
}

// Without the hook, assertions of stages 2 and 3 are logged only while their stream is active;
// every other stage always.
TEST_F(Support, AssertionLogFilters) {
  struct Row {
    int32_t stage;
    uint64_t extra_streams;
    bool logged;
  };
  // The two filters are separate. Stage 3 with only the solver stream added stays silent, since it
  // listens to LOG_NLS, while stage 2 listens to LOG_SOLVER. Stages 0 and 5 need no extra stream.
  const Row rows[] = {
      {0, 0, true},
      {2, 0, false},
      {2, bit(quarbel_solvers::LOG_SOLVER), true},
      {3, 0, false},
      {3, bit(quarbel_solvers::LOG_NLS), true},
      {3, bit(quarbel_solvers::LOG_SOLVER), false},
      {5, 0, true},
  };
  const FILE_INFO at = {"m.mo", 4, 1, 4, 9, 0};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    // The extra streams are added to the default mask, so a row with 0 tests the default
    // behaviour.
    log::set_mask(DEFAULT_LOG_MASK | row.extra_streams);
    THREAD_DATA td{};
    td.error_stage = row.stage;
    log::start_capture();
    qbw_assert_report(&td, 1, &at, "x > 1");
    const std::string out = log::take_capture();
    EXPECT_EQ(out.find("x > 1") != std::string::npos, row.logged) << out;
    if (row.logged) {
      EXPECT_NE(out.find("[m.mo:4:1-4:9:writable]"), std::string::npos);
      EXPECT_NE(out.find("error"), std::string::npos);
      EXPECT_NE(out.find("LOG_ASSERT"), std::string::npos);
    }
  }
}

TEST_F(Support, WarningLogFilter) {
  const FILE_INFO at = {"", 0, 0, 0, 0, 0};
  struct Row {
    uint64_t mask;
    bool logged;
  };
  // The second mask drops the warning because just LOG_STDOUT is active. The third adds
  // SHOW_ALL_WARNINGS to the same mask, and that alone lets the warning through again.
  const Row rows[] = {{DEFAULT_LOG_MASK, true},
                      {bit(quarbel_solvers::LOG_STDOUT), false},
                      {bit(quarbel_solvers::LOG_STDOUT) | SHOW_ALL_WARNINGS, true}};
  for (const auto& row : rows) {
    log::set_mask(row.mask);
    log::start_capture();
    qbw_assert_warning_report(&at, "careful");
    const std::string out = log::take_capture();
    EXPECT_EQ(out.find("careful") != std::string::npos, row.logged) << out;
    if (row.logged) {
      EXPECT_NE(out.find("warning"), std::string::npos);
    }
  }
}

TEST_F(Support, HookTakesAssertionsAndWarningsAndNothingIsLogged) {
  support::FMU_ASSERT_REPORT = record_hook;
  THREAD_DATA td{};
  const FILE_INFO at = {"m.mo", 1, 1, 1, 1, 0};
  log::start_capture();
  // The zeroed thread data means stage 0, hence action 1 and kind 2. The second argument reaches
  // the hook as the flag, while a warning arrives with kind 3 and flag 1.
  EXPECT_EQ(qbw_assert_report(&td, 0, &at, "hooked"), 1);
  EXPECT_EQ(LAST_HOOK.kind, 2);
  EXPECT_EQ(LAST_HOOK.flag, 0);
  EXPECT_EQ(LAST_HOOK.text, "hooked");
  qbw_assert_warning_report(&at, "warned");
  EXPECT_EQ(LAST_HOOK.kind, 3);
  EXPECT_EQ(LAST_HOOK.flag, 1);
  EXPECT_EQ(LAST_HOOK.text, "warned");
  // The capture was started before both reports, so the empty text covers the assertion and the
  // warning together.
  EXPECT_EQ(log::take_capture(), "");
}

// Where a runtime error lands: stage 5 through the global frame (kind 2), stage 6 and stages
// 1 to 4 through the simulation frame (kind 1), other stages through the global frame.
int raise_and_see(THREAD_DATA* td) {
  // Both buffers live in this function's stack frame, so the jump must happen before it returns.
  // Afterwards td still points to them and must not be used to raise again without new frames.
  std::jmp_buf sim, global;
  td->sim_jumper = &sim;
  td->global_jumper = &global;
  if (setjmp(sim) != 0) return 1;
  if (setjmp(global) != 0) return 2;
  // This call does not come back: it ends in one of the two setjmp lines above, which then return
  // nonzero. That is why no return statement follows.
  support::throw_stream(td, "no data for system 7");
}

TEST_F(Support, ThrowStreamJumpsByTheStage) {
  struct Row {
    int32_t stage;
    int landed;
  };
  const Row rows[] = {{0, 2}, {1, 1}, {4, 1}, {5, 2}, {6, 1}, {7, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    // Each row takes new thread data, since raise_and_see leaves pointers to buffers that no
    // longer exist.
    THREAD_DATA td{};
    td.error_stage = row.stage;
    EXPECT_EQ(raise_and_see(&td), row.landed);
  }
}

// The thrown text is a debug message on LOG_ASSERT, at stage 3 only while LOG_NLS is active.
TEST_F(Support, ThrowStreamLogFilters) {
  struct Row {
    int32_t stage;
    uint64_t mask;
    bool logged;
  };
  const Row rows[] = {
      {0, DEFAULT_LOG_MASK, true},
      {0, bit(quarbel_solvers::LOG_STDOUT), false},
      {3, DEFAULT_LOG_MASK, false},
      {3, DEFAULT_LOG_MASK | bit(quarbel_solvers::LOG_NLS), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    log::set_mask(row.mask);
    THREAD_DATA td{};
    td.error_stage = row.stage;
    log::start_capture();
    // The landing place is not of interest here. The jump is caught inside the helper, so control
    // comes back and the capture can be taken.
    raise_and_see(&td);
    const std::string out = log::take_capture();
    EXPECT_EQ(out.find("no data for system 7") != std::string::npos, row.logged) << out;
    if (row.logged) {
      EXPECT_NE(out.find("debug"), std::string::npos);
    }
  }
}

TEST_F(Support, ThrowSimulationRecordsAndJumpsToTheGlobalFrame) {
  THREAD_DATA td{};
  td.error_stage = 1;  // kind 2 whatever the stage
  std::jmp_buf sim, global;
  td.sim_jumper = &sim;
  td.global_jumper = &global;
  // A non-volatile local changed between setjmp and longjmp has an indeterminate value after the
  // jump; volatile rules that out here.
  volatile int landed = 0;
  if (setjmp(sim) != 0) {
    landed = 1;
  } else if (setjmp(global) != 0) {
    landed = 2;
  } else {
    qbx_throw_simulation(&td);
  }
  EXPECT_EQ(landed, 2);
  EXPECT_STREQ(TermMsg, "Assertion triggered by external C function");
  EXPECT_STREQ(TermInfo.sourceFile, "");
  EXPECT_EQ(TermInfo.firstLine, 0);
  EXPECT_EQ(terminationTerminate, 1);
}

// Generated code standing in: jumps out through the bridge.
int model_jumps(void*, void* td) {
  qbw_jump(td, 1);
  // Reached only if the jump came back. The callers expect -1, so a 0 from here would make them
  // fail.
  return 0;
}

TEST_F(Support, ProtectedCallAdapterPassesResultsAndJumps) {
  THREAD_DATA td{};
  EXPECT_EQ(support::protected_call(&td, 0, [] { return 17; }), 17);
  // Two protected calls are nested here. The jump made by the model ends as a plain -1 that passes
  // through the outer call like any other result.
  EXPECT_EQ(support::protected_call(
                &td, 0, [&] { return qbw_protected_call(model_jumps, nullptr, &td, 2); }),
            -1);
  // The stage given to protected_call holds only while the callable runs: it reads 3 inside and is
  // 0 again at the end of the test.
  int seen_stage = -1;
  EXPECT_EQ(support::protected_call(&td, 3,
                                    [&] {
                                      seen_stage = td.error_stage;
                                      return 0;
                                    }),
            0);
  EXPECT_EQ(seen_stage, 3);
  EXPECT_EQ(support::protected_global_call(&td, [&] { return model_jumps(nullptr, &td); }), -1);
  EXPECT_EQ(support::protected_global_call(&td, [] { return 4; }), 4);
  // The frame pointers are null again after normal returns and after jumps alike, so a later jump
  // cannot land in a frame that has already been left.
  EXPECT_EQ(td.sim_jumper, nullptr);
  EXPECT_EQ(td.global_jumper, nullptr);
  EXPECT_EQ(td.error_stage, 0);
}

TEST_F(Support, ClassicMessagesReachTheLog) {
  // The classic functions print through a replaceable function, so this must run before the first
  // message. The arguments are already formatted when the text reaches the log, hence "value 3".
  support::install_classic_log();
  log::start_capture();
  infoStreamPrint(quarbel_solvers::LOG_STDOUT, 0, "value %d", 3);
  infoStreamPrint(quarbel_solvers::LOG_NLS, 0, "hidden %d", 4);  // inactive stream
  warningStreamPrint(quarbel_solvers::LOG_ASSERT, 0, "warn %s", "w");
  const std::string out = log::take_capture();
  EXPECT_NE(out.find("value 3"), std::string::npos);
  EXPECT_EQ(out.find("hidden 4"), std::string::npos);
  EXPECT_NE(out.find("warn w"), std::string::npos);
  EXPECT_NE(out.find("LOG_STDOUT"), std::string::npos);
  EXPECT_NE(out.find("warning"), std::string::npos);
}

// What the next function in the chain received. The indexes are kept as a pointer and compared by
// address, which shows that they are handed on and not copied.
struct NextCall {
  int calls = 0;
  int code1 = 0, code2 = 0, code3 = 0, code5 = 0;
  std::string text;
  const int* indexes = nullptr;
  int first_line = 0;
};
// record_next is a plain function and the lambdas in the test capture nothing, so they report
// through these globals.
NextCall NEXT;
std::vector<std::string> HELD;
int HOLD = 0;

int record_next(int code1, int code2, int code3, const char* text, int code5, const int* indexes,
                FILE_INFO info) {
  // The old count is read while the new value is built, before the assignment replaces it, so
  // calls keeps counting while the other fields are overwritten.
  NEXT = {NEXT.calls + 1, code1, code2, code3, code5, text, indexes, info.firstLine};
  // An otherwise unused number, so finding it at the caller proves that the result came through
  // the chain.
  return 77;
}

TEST_F(Support, HeldAssertMessageNotesForTheDriverAndChains) {
  const qbx_message_fn original = messageFunction;
  // This must be set before the install, which remembers the current function as the next one to
  // call.
  messageFunction = record_next;
  support::install_held_assert_message();
  support::install_held_assert_message();  // once only: the chain does not point at itself
  EXPECT_EQ(support::MESSAGE_NEXT, record_next);
  support::ASSERT_HOLD_STATE = [] { return HOLD; };
  support::NOTE_HELD_ASSERT = [](std::string_view text) { HELD.emplace_back(text); };
  const FILE_INFO at = {"m.mo", 8, 1, 8, 2, 0};
  const FILE_INFO no_line = {"m.mo", 0, 1, 8, 2, 0};
  const int indexes[1] = {4};
  struct Row {
    int hold;
    int code1, code2;
    const FILE_INFO* position;
    const char* held;  // nullptr: nothing held
  };
  const Row rows[] = {
      {1, 1, 2, &at, "m.mo:8: x < 0"},
      {1, 1, 2, &no_line, "x < 0"},
      {1, 1, 2, &qbx_dummyFileInfo, "x < 0"},
      {2, 1, 2, &at, nullptr},
      {0, 1, 2, &at, nullptr},
      {1, 2, 2, &at, nullptr},
      {1, 1, 3, &at, nullptr},
  };
  for (const auto& row : rows) {
    HOLD = row.hold;
    HELD.clear();
    const int calls = NEXT.calls;
    EXPECT_EQ(messageFunction(row.code1, row.code2, 5, "x < 0", 6, indexes, *row.position), 77);
    // The next function runs exactly once for every row, so holding a message adds a note and does
    // not take the message out of the chain.
    EXPECT_EQ(NEXT.calls, calls + 1);
    EXPECT_EQ(NEXT.code1, row.code1);
    EXPECT_EQ(NEXT.code2, row.code2);
    EXPECT_EQ(NEXT.code3, 5);
    EXPECT_EQ(NEXT.code5, 6);
    EXPECT_EQ(NEXT.indexes, indexes);
    EXPECT_EQ(NEXT.text, "x < 0");
    EXPECT_EQ(NEXT.first_line, row.position->firstLine);
    if (row.held == nullptr) {
      EXPECT_TRUE(HELD.empty());
    } else {
      ASSERT_EQ(HELD.size(), 1u);
      EXPECT_EQ(HELD[0], row.held);
    }
  }
  support::MESSAGE_NEXT = nullptr;
  // With no next function the call returns 0 instead of calling through a null pointer.
  EXPECT_EQ(support::held_assert_message(3, 3, 0, "t", 0, nullptr, at), 0);
  support::ASSERT_HOLD_STATE = nullptr;
  support::NOTE_HELD_ASSERT = nullptr;
  messageFunction = original;
}

// The exit tests match the text the child process writes to stderr. The length is passed because a
// string_view need not end in a null character.
void stderr_sink(uint8_t, uint8_t, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

TEST(SupportDeathTest, FatalLogsAndExitsWithStatusOne) {
  // The statement runs in a child process, so neither the exit nor the changed sink affects the
  // tests that follow.
  EXPECT_EXIT(
      {
        quarbel_solvers::set_log_sink(stderr_sink);
        qbw_fatal("the end");
      },
      ::testing::ExitedWithCode(1), "the end");
}

TEST(SupportDeathTest, FatalWithoutSinkStillTellsWhy) {
  EXPECT_EXIT(
      {
        quarbel_solvers::set_log_sink(nullptr);
        qbw_fatal("no sink");
      },
      ::testing::ExitedWithCode(1), "no sink");
}

TEST(SupportDeathTest, ThrowWithoutThreadDataEnds) {
  EXPECT_EXIT(
      {
        quarbel_solvers::set_log_sink(stderr_sink);
        support::throw_stream(nullptr, "lost");
      },
      ::testing::ExitedWithCode(1), "an assertion fired outside a model call");
}

}  // namespace
