// The host logger of an FMU instance: the two callback forms, the calling thread's current
// logger and the hook that reaches it, the assertion report, SetDebugLogging's effect on the
// category and stream masks, and the once-per-process installation of the log routes.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;
namespace wasm = quarbel_fmi3_wasm;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace support = quarbel_simulation_runtime::support;

// One callback call as a recorder saw it. The FMI 3 recorder leaves instance and format empty, so
// the defaulted comparison serves both callback forms.
struct Message {
  int status;
  std::string category;
  std::string text;
  std::string instance;  // FMI 2 only
  std::string format;    // FMI 2 only
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "{" << m.status << ", " << m.category << ", \"" << m.text << "\", " << m.instance
            << ", " << m.format << "}";
}

// env is the vector address that was handed to Logger::fmi3, so that vector must outlive every log
// call made through the logger. The C strings are copied into the Message, which therefore stays
// valid after the callback returns.
void record_fmi3(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
                 fmi3String message) {
  static_cast<std::vector<Message>*>(env)->push_back(
      Message{static_cast<int>(status), category, message, "", ""});
}

// Expands the variable arguments as a real FMI 2 host would, and keeps the raw format beside the
// result so that a test can check both. Texts of 512 bytes or more are cut to 511 by vsnprintf.
void record_fmi2(void* env, const char* instance, int status, const char* category,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  static_cast<std::vector<Message>*>(env)->push_back(
      Message{status, category, text, instance, format});
}

// Builds an expected message in the FMI 3 form, with instance and format empty as record_fmi3
// leaves them.
Message host(int status, std::string category, std::string text) {
  return Message{status, std::move(category), std::move(text), "", ""};
}

constexpr std::uint32_t ALL_CATEGORIES = ~std::uint32_t{0};

// Makes a recording FMI 3 logger current on the calling thread, with the log hook installed.
class HostLog : public testing::Test {
 protected:
  // The logging state is saved before the mask is overwritten, otherwise TearDown would restore
  // the test's own mask. The hook itself is not put back afterwards.
  void SetUp() override {
    wasm::LOG_HOOK.store(&native::log_hook);
    previous_ = native::set_current(&logger_);
    saved_ = wasm::save_logging();
    wasm::logger().mask = ALL_CATEGORIES;
  }
  // logger_ is a member and dies with the fixture, so the thread must stop pointing at it here.
  void TearDown() override {
    native::set_current(previous_);
    wasm::restore_logging(saved_);
  }
  std::vector<Message> sent_;
  native::Logger logger_ = native::Logger::fmi3(&record_fmi3, &sent_);

 private:
  const native::Logger* previous_ = nullptr;
  wasm::SavedLogging saved_;
};

TEST(Logger, Fmi2FormSendsTheInstanceNameAndThePercentSFormat) {
  std::vector<Message> sent;
  const auto logger = native::Logger::fmi2("inst", &record_fmi2, &sent);
  EXPECT_FALSE(logger.is_fmi3());
  // The percent signs check that the text travels as an argument of "%s". Used as the format
  // itself, "%d" would read an argument that was never passed.
  logger.log(3, "logStatusError", "100% done %d");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Message{3, "logStatusError", "100% done %d", "inst", "%s"}));
}

TEST(Logger, Fmi3FormSendsStatusCategoryAndMessage) {
  std::vector<Message> sent;
  const auto logger = native::Logger::fmi3(&record_fmi3, &sent);
  EXPECT_TRUE(logger.is_fmi3());
  logger.log(1, "logEvents", "x");
  EXPECT_EQ(sent, (std::vector<Message>{host(1, "logEvents", "x")}));
}

TEST(Logger, TextsWithAZeroByteAreNotSent) {
  std::vector<Message> sent2;
  std::vector<Message> sent3;
  const auto fmi2 = native::Logger::fmi2("inst", &record_fmi2, &sent2);
  const auto fmi3 = native::Logger::fmi3(&record_fmi3, &sent3);
  using namespace std::string_view_literals;
  // Each form gets a zero byte once in the text and once in the category. The sv literals keep the
  // full length, where a plain C string would end at the zero byte.
  for (const native::Logger* logger : {&fmi2, &fmi3}) {
    logger->log(3, "logStatusError", "a\0b"sv);
    logger->log(3, "log\0StatusError"sv, "ab");
  }
  EXPECT_TRUE(sent2.empty());
  EXPECT_TRUE(sent3.empty());
}

// There is no expectation here: the test passes if neither call jumps through the null callback.
TEST(Logger, WithoutCallbackNothingIsSent) {
  native::Logger::fmi2("inst", nullptr, nullptr).log(3, "logStatusError", "x");
  native::Logger::fmi3(nullptr, nullptr).log(3, "logStatusError", "x");
}

TEST(CurrentLogger, TheHookReachesTheCallingThreadsLoggerOnly) {
  std::vector<Message> sent;
  const auto logger = native::Logger::fmi3(&record_fmi3, &sent);
  // set_current returns the logger it replaces, so null here also shows that no earlier test left
  // one behind on this thread.
  EXPECT_EQ(native::set_current(&logger), nullptr);
  native::log_hook(3, "logStatusError", "here");
  std::thread other([] {
    EXPECT_EQ(native::current(), nullptr);
    native::log_hook(3, "logStatusError", "there");
  });
  // The join comes before sent is read, so a message wrongly sent by the other thread would
  // already be in it.
  other.join();
  EXPECT_EQ(native::set_current(nullptr), &logger);
  native::log_hook(3, "logStatusError", "after");
  EXPECT_EQ(sent, (std::vector<Message>{host(3, "logStatusError", "here")}));
}

// Each vector is written by one thread and read only after the joins, so no lock is needed. A
// logger shared between threads would show up as a wrong count or a foreign text.
TEST(CurrentLogger, TwoThreadsKeepTheirOwnLoggers) {
  std::vector<Message> a;
  std::vector<Message> b;
  auto run = [](std::vector<Message>* sent, const char* text) {
    const auto logger = native::Logger::fmi3(&record_fmi3, sent);
    native::set_current(&logger);
    for (int i = 0; i < 200; ++i) native::log_hook(3, "logStatusError", text);
    // logger is local to the lambda, so the thread's pointer to it is cleared before it goes out
    // of scope.
    native::set_current(nullptr);
  };
  std::thread ta(run, &a, "a");
  std::thread tb(run, &b, "b");
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::vector<Message>(200, host(3, "logStatusError", "a")));
  EXPECT_EQ(b, std::vector<Message>(200, host(3, "logStatusError", "b")));
}

struct AssertCase {
  const char* name;
  // Selects category and status: 0 gives logAll and 1 logNonlinearSystems, both with status 0; 2
  // gives logStatusError with status 3; 3 gives logStatusWarning with status 1.
  int32_t kind;
  // Zero means no position: the message then goes out without the "file:line: " prefix.
  int32_t line;
  // Passed as the last argument of report_assert; 0 stands for a call without a thread record.
  int32_t given;
  std::uint32_t categories;
  std::vector<Message> sent;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AssertCase& c, std::ostream* os) { *os << c.name; }

class ReportAssert : public HostLog, public testing::WithParamInterface<AssertCase> {};

TEST_P(ReportAssert, ReachesItsCategory) {
  const AssertCase& c = GetParam();
  // Replaces the full mask that HostLog::SetUp has set; TearDown restores the saved logging.
  wasm::logger().mask = c.categories;
  const FILE_INFO info = {"m.mo", c.line, 3, c.line, 20, 0};
  const std::string text = "x > 0 failed";
  native::report_assert(c.kind, &info, text.data(), text.size(), c.given);
  EXPECT_EQ(sent_, c.sent);
}

// The CAT_ constants are bit positions, not masks. The category must be below 32, since a wider
// shift is undefined.
std::uint32_t bit(std::uint32_t category) { return std::uint32_t{1} << category; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportAssert,
    testing::Values(
        AssertCase{"line_0_sends_the_bare_message", 2, 0, 1, ALL_CATEGORIES,
                   {host(3, "logStatusError", "x > 0 failed")}},
        AssertCase{"line_12_sends_file_and_line", 2, 12, 1, ALL_CATEGORIES,
                   {host(3, "logStatusError", "m.mo:12: x > 0 failed")}},
        AssertCase{"integrator_under_logAll", 0, 12, 1, bit(wasm::CAT_ALL),
                   {host(0, "logAll", "m.mo:12: x > 0 failed")}},
        AssertCase{"integrator_needs_logAll", 0, 12, 1, ALL_CATEGORIES & ~bit(wasm::CAT_ALL), {}},
        AssertCase{"nonlinear_solver", 1, 12, 1, bit(wasm::CAT_NONLINEAR_SYSTEMS),
                   {host(0, "logNonlinearSystems", "m.mo:12: x > 0 failed")}},
        AssertCase{"nonlinear_solver_masked", 1, 12, 1, bit(wasm::CAT_STATUS_ERROR), {}},
        AssertCase{"error_masked", 2, 12, 1, bit(wasm::CAT_STATUS_WARNING), {}},
        AssertCase{"warning", 3, 12, 1, bit(wasm::CAT_STATUS_WARNING),
                   {host(1, "logStatusWarning", "m.mo:12: x > 0 failed")}},
        AssertCase{"warning_masked", 3, 12, 1, bit(wasm::CAT_STATUS_ERROR), {}},
        AssertCase{"integrator_without_thread_record_is_sent", 0, 0, 0, ALL_CATEGORIES,
                   {host(0, "logAll", "x > 0 failed")}}),
    [](const testing::TestParamInfo<AssertCase>& info) { return std::string(info.param.name); });

TEST_F(HostLog, AnErrorWithoutThreadRecordGoesToStandardError) {
  for (const int32_t read_only : {0, 1}) {
    const FILE_INFO info = {"m.mo", 12, 3, 12, 20, read_only};
    const std::string text = "x > 0 failed";
    testing::internal::CaptureStderr();
    native::report_assert(2, &info, text.data(), text.size(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[m.mo:12:3-12:20:") + (read_only ? "readonly" : "writable") +
                  "]Modelica Assert: x > 0 failed!\n");
  }
  EXPECT_TRUE(sent_.empty());
}

// The byte 0xFF can't occur in UTF-8, so it comes out as the three bytes EF BF BD, the replacement
// character U+FFFD. The rest of the name and the line prefix stay intact.
TEST_F(HostLog, AFileNameThatIsNotUtf8IsReplaced) {
  const FILE_INFO info = {"m\xff.mo", 4, 1, 4, 2, 0};
  native::report_assert(2, &info, "t", 1, 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, "m\xef\xbf\xbd.mo:4: t");
}

TEST_F(HostLog, AMessageWithAZeroByteIsNotSent) {
  const FILE_INFO info = {"m.mo", 0, 0, 0, 0, 0};
  // The explicit length 3 carries the zero byte into report_assert; a length taken with strlen
  // would be 1.
  native::report_assert(2, &info, "a\0b", 3, 1);
  EXPECT_TRUE(sent_.empty());
}

// SetDebugLogging: (categories before, streams switched on before, logging_on, names) ->
// (categories after, streams switched on after, warnings).
struct DebugCase {
  const char* name;
  std::uint32_t categories_before;
  // Stream numbers, turned into a bit mask by streams().
  std::vector<int> streams_before;
  bool logging_on;
  std::vector<std::string> names;
  std::uint32_t categories_after;
  std::vector<int> streams_after;
  // Names that must each draw one warning, in this order.
  std::vector<std::string> unsupported;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

// Sets one bit per listed stream, so {1, 3} gives 10. Duplicates do no harm, and each number must
// be below 64.
std::uint64_t streams(const std::vector<int>& list) {
  std::uint64_t m = 0;
  for (const int s : list) m |= std::uint64_t{1} << s;
  return m;
}

class SetDebugLogging : public HostLog, public testing::WithParamInterface<DebugCase> {};

TEST_P(SetDebugLogging, ChangesTheMasks) {
  const DebugCase& c = GetParam();
  using namespace quarbel_solvers;
  qbxlog::set_mask(streams(c.streams_before));
  wasm::logger().mask = c.categories_before;
  // The returned state must equal the masks now in force, which the four expectations below check
  // from both sides.
  const wasm::SavedLogging after = native::apply_debug_logging(c.logging_on, c.names);
  EXPECT_EQ(wasm::logger().mask, c.categories_after);
  EXPECT_EQ(qbxlog::mask(), streams(c.streams_after));
  EXPECT_EQ(after.categories, c.categories_after);
  EXPECT_EQ(after.streams, streams(c.streams_after));
  // The warnings have status 1 but category logStatusError. They are expected even where that
  // category is off before and after the call, as in only_unsupported_names, so the mask doesn't
  // hold them back.
  std::vector<Message> warnings;
  for (const std::string& name : c.unsupported) {
    warnings.push_back(
        host(1, "logStatusError", "logging category '" + name + "' is not supported by model"));
  }
  EXPECT_EQ(sent_, warnings);
}

using namespace quarbel_solvers;
const std::vector<int> BASE = {LOG_STDOUT, LOG_ASSERT};
// Neither empty nor full, so a kept mask can be told from a cleared one and from one with
// everything on.
const std::uint32_t SOME = bit(wasm::CAT_EVENTS) | bit(wasm::CAT_STATUS_WARNING);

// Category names replace the whole mask: switching logEvents off from SOME gives 0, not the
// remaining warning bit. Stream names change just their own bits, and a list holding one keeps the
// categories unless it also names a category. Without either kind, unsupported names clear the
// categories. An empty list sets all categories or none and leaves the streams alone. Names are
// case-sensitive, and LOG_UNKNOWN is accepted without a warning or an effect.
INSTANTIATE_TEST_SUITE_P(
    Requests, SetDebugLogging,
    testing::Values(
        DebugCase{"stream_alone_on", SOME, BASE, true, {"LOG_NLS"}, SOME,
                  {LOG_STDOUT, LOG_ASSERT, LOG_NLS}, {}},
        DebugCase{"stream_alone_off", SOME, {LOG_STDOUT, LOG_ASSERT, LOG_NLS}, false, {"LOG_NLS"},
                  SOME, BASE, {}},
        DebugCase{"empty_list_on", SOME, {LOG_STDOUT, LOG_NLS}, true, {}, ALL_CATEGORIES,
                  {LOG_STDOUT, LOG_NLS}, {}},
        DebugCase{"empty_list_off", SOME, {LOG_STDOUT, LOG_NLS}, false, {}, 0,
                  {LOG_STDOUT, LOG_NLS}, {}},
        DebugCase{"stdout_stays_on", SOME, BASE, false, {"LOG_STDOUT"}, SOME, BASE, {}},
        DebugCase{"assert_and_success_never_change", SOME, {LOG_STDOUT}, true,
                  {"LOG_ASSERT", "LOG_SUCCESS"}, SOME, {LOG_STDOUT}, {}},
        DebugCase{"only_unsupported_names", SOME, BASE, true, {"logFoo", "log_nls"}, 0, BASE,
                  {"logFoo", "log_nls"}},
        DebugCase{"category_off_clears_all", SOME, BASE, false, {"logEvents"}, 0, BASE, {}},
        DebugCase{"categories_replace_the_mask", SOME, BASE, true,
                  {"logStatusError", "logFmi3Call"},
                  bit(wasm::CAT_STATUS_ERROR) | bit(wasm::CAT_FMI3_CALL), BASE, {}},
        DebugCase{"log_all_is_no_stream_name", SOME, BASE, true, {"LOG_ALL"}, 0, BASE,
                  {"LOG_ALL"}},
        DebugCase{"category_and_stream", SOME, BASE, true, {"LOG_NLS", "logEvents"},
                  bit(wasm::CAT_EVENTS), {LOG_STDOUT, LOG_ASSERT, LOG_NLS}, {}},
        DebugCase{"stream_and_unsupported_keep_the_categories", SOME, BASE, true,
                  {"LOG_NLS", "bogus"}, SOME, {LOG_STDOUT, LOG_ASSERT, LOG_NLS}, {"bogus"}},
        DebugCase{"unknown_stream_keeps_the_streams", SOME, {LOG_STDOUT, LOG_NLS}, true,
                  {"LOG_UNKNOWN"}, SOME, {LOG_STDOUT, LOG_NLS}, {}}),
    [](const testing::TestParamInfo<DebugCase>& info) { return std::string(info.param.name); });

// The second flag counts only when the first is set: {0, 1} gives 0 like {0, 0}, while {1, 1}
// gives 2.
TEST(EventPolicy, FollowsEventModeAndEarlyReturn) {
  EXPECT_EQ(native::event_policy({0, 0}), 0);
  EXPECT_EQ(native::event_policy({0, 1}), 0);
  EXPECT_EQ(native::event_policy({1, 0}), 1);
  EXPECT_EQ(native::event_policy({1, 1}), 2);
}

TEST(MirrorStreamSwitches, FollowTheMask) {
  // SHOW_ALL_WARNINGS shares the mask with the stream bits but is mirrored into a variable of its
  // own.
  native::mirror_stream_switches(streams({LOG_STDOUT, LOG_NLS}) | SHOW_ALL_WARNINGS);
  for (int s = 0; s < QBX_LOG_STREAM_COUNT; ++s) {
    EXPECT_EQ(qbx_useStream[s], s == LOG_STDOUT || s == LOG_NLS ? 1 : 0) << s;
  }
  EXPECT_EQ(qbx_showAllWarnings, 1);
  // The second call shows that switches are cleared too, not just set.
  native::mirror_stream_switches(streams({LOG_STDOUT, LOG_ASSERT}));
  EXPECT_EQ(qbx_useStream[LOG_NLS], 0);
  EXPECT_EQ(qbx_showAllWarnings, 0);
}

// Every switch against its own bit of the mask, for masks that give each neighbouring pair of
// switches all four combinations, the last (unpaired) stream on and off, and a mask that only
// the warnings bit tells from zero.
TEST(MirrorStreamSwitches, EverySwitchIsItsOwnBit) {
  const std::uint64_t last = std::uint64_t{1} << (QBX_LOG_STREAM_COUNT - 1);
  // Sets the bits of all streams and none above: with 5 streams, last is 16 and this is 31.
  const std::uint64_t all = (last << 1) - 1;
  // For streams 0 and 1 the first four masks give on/off, off/on, on/on and off/off. The switches
  // are not reset between masks, so each call has to clear what the one before it set.
  for (const std::uint64_t mask :
       {std::uint64_t{0x5555555555555555}, std::uint64_t{0xAAAAAAAAAAAAAAAA},
        std::uint64_t{0x3333333333333333}, std::uint64_t{0xCCCCCCCCCCCCCCCC}, all, last,
        std::uint64_t{0x0123456789ABCDEF}, SHOW_ALL_WARNINGS, std::uint64_t{0}}) {
    native::mirror_stream_switches(mask);
    for (int s = 0; s < QBX_LOG_STREAM_COUNT; ++s) {
      EXPECT_EQ(qbx_useStream[s], static_cast<int>((mask >> s) & 1)) << mask << " stream " << s;
    }
    EXPECT_EQ(qbx_showAllWarnings, (mask & SHOW_ALL_WARNINGS) != 0 ? 1 : 0) << mask;
  }
  // The switches are global, so they are left with just these two streams on for whatever test
  // runs next.
  native::mirror_stream_switches(streams({LOG_STDOUT, LOG_ASSERT}));
}

TEST(InstallRoutes, FourThreadsAtOnceInstallEverythingOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { native::install_routes(); });
  for (auto& t : threads) t.join();
  // A late call, after the racing ones have finished, must also change nothing.
  native::install_routes();
  EXPECT_EQ(wasm::LOG_HOOK.load(), &native::log_hook);
  EXPECT_NE(support::FMU_ASSERT_REPORT, nullptr);
  EXPECT_EQ(messageFunction, &support::held_assert_message);
  EXPECT_NE(support::MESSAGE_NEXT, nullptr);
  // A second installation that saved the already replaced messageFunction would store
  // held_assert_message as its own successor, and the chain would lead back to itself.
  EXPECT_NE(support::MESSAGE_NEXT, &support::held_assert_message);
  EXPECT_EQ(qbx_assert, &qbx_assert_simulation);
  EXPECT_EQ(qbx_assert_warning, &qbx_assert_warning_simulation);
  EXPECT_EQ(qbx_terminate, &qbx_terminate_simulation);
  EXPECT_NE(support::ASSERT_HOLD_STATE, nullptr);
  // A classic message passes the chain once and lands in the log once.
  qbxlog::start_capture();
  infoStreamPrint(LOG_STDOUT, 0, "classic %d", 7);
  const std::string captured = qbxlog::take_capture();
  // Equal first and last positions mean at most one occurrence. They are also equal when the text
  // is absent, as both are npos, so the next expectation is needed to prove exactly one.
  EXPECT_EQ(captured.find("classic 7"), captured.rfind("classic 7")) << captured;
  EXPECT_NE(captured.find("classic 7"), std::string::npos) << captured;
}

}  // namespace
