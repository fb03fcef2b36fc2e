// Runs the C bridge cases of bridge_cases.c, one gtest case per row, and the process exits as
// death tests (exit status 1 and the message on the log).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_cases.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace support = quarbel_simulation_runtime::support;
namespace log = quarbel_solvers::qbxlog;

struct HookRecord {
  int calls = 0;
  int kind = -1;
  int flag = -1;
  std::string text;
};
HookRecord HOOK;

void record_hook(int32_t kind, const FILE_INFO*, const char* text, std::size_t length,
                 int32_t flag) {
  ++HOOK.calls;
  HOOK.kind = kind;
  HOOK.flag = flag;
  HOOK.text.assign(text, length);
}

// Death tests match standard error: the child's log goes there.
void stderr_sink(uint8_t, uint8_t, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

class BridgeCase : public ::testing::TestWithParam<int> {};

TEST_P(BridgeCase, Passes) {
  const bridge_case& c = BRIDGE_CASES[GetParam()];
  SCOPED_TRACE(c.name);
  EXPECT_EQ(run_bridge_case(&c), 0) << "failed checks are listed on standard error";
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeCase, ::testing::Range(0, BRIDGE_CASE_COUNT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(BRIDGE_CASES[info.param].name);
                         });

// Protected calls on several threads at once, each thread on its own thread data.
TEST(BridgeThreads, JumpsStayOnTheirOwnThread) {
  std::vector<std::thread> threads;
  std::vector<int> bad(4, -1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bad, t] { bad[t] = run_jumping_calls_on_own_thread_data(2000); });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

struct DeathRow {
  const char* name;
  void (*run)();
  const char* message;
};

void PrintTo(const DeathRow& row, std::ostream* os) {
  *os << row.name;
}

class BridgeDeath : public ::testing::TestWithParam<DeathRow> {};

TEST_P(BridgeDeath, ExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathRow& row = GetParam();
  EXPECT_EXIT(
      {
        quarbel_solvers::set_log_sink(stderr_sink);
        row.run();
      },
      ::testing::ExitedWithCode(1), row.message);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeDeath,
    ::testing::Values(
        DeathRow{"JumpWithoutThreadData", death_jump_without_thread_data,
                 "an assertion fired outside a model call"},
        DeathRow{"JumpWithoutFrame", death_jump_without_frame,
                 "an assertion fired with no jump buffer installed"},
        // No thread data at all: the assertion is reported, then raising it finds no frame.
        DeathRow{"AssertionOutsideModelCall", death_assertion_outside_model_call, "assert 1"},
        DeathRow{"ThrowWithoutFrame", death_throw_without_frame,
                 "an assertion fired with no jump buffer installed"},
        DeathRow{"ProtectedCallWithoutThreadData", death_protected_call_without_thread_data,
                 "a protected call was made without thread data"}),
    [](const ::testing::TestParamInfo<DeathRow>& info) { return std::string(info.param.name); });

}  // namespace

extern "C" {
void test_hook_install(void) {
  support::FMU_ASSERT_REPORT = record_hook;
}
void test_hook_remove(void) {
  support::FMU_ASSERT_REPORT = nullptr;
}
void test_hook_reset(void) {
  HOOK = HookRecord{};
}
int test_hook_calls(void) {
  return HOOK.calls;
}
int test_hook_kind(void) {
  return HOOK.kind;
}
int test_hook_flag(void) {
  return HOOK.flag;
}
const char* test_hook_text(void) {
  return HOOK.text.c_str();
}
void test_capture_start(void) {
  log::start_capture();
}
char* test_capture_take(void) {
  const std::string text = log::take_capture();
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
}
