// Error stages, model errors, assertion texts, held assertions, nonlinear failures and
// termination, over the fake engine.
#include "quarbel_sim_meta/asserts.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_STDOUT;

// The one is 64 bits wide before the shift, because the masks are 64-bit and shifting a plain int
// by 31 or more would not give the wanted bit.
constexpr std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

// Two relations and two integer variables let a test change or dump the second of them, which
// shows that offsets past the first word are covered too.
Layout test_layout() {
  LayoutCounts c;
  c.states = 2;
  c.other_reals = 1;
  c.int_vars = 2;
  c.bool_vars = 1;
  c.zero_crossings = 1;
  c.relations = 2;
  return Layout::build(c, {});
}

// Each test runs on a fresh ThreadState (the instance's), with a log capture and the given mask.
class Driver : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the engine already exists when the fixture's
  // stores are swapped in. The swap comes first so that what a test does to d::stores() lands in
  // this fixture's state and not in what an earlier test left on the thread.
  Driver() {
    instance_.swap();
    qbxlog::set_mask(bit(LOG_STDOUT) | bit(LOG_ASSERT));
    qbxlog::start_capture();
  }
  // Undoes the constructor in reverse. The reporters and the hook are cleared here because a
  // function left registered would be called by a later test, and the last swap hands the thread
  // its former state back.
  ~Driver() override {
    (void)qbxlog::take_capture();
    // The mask goes back to the default, not to a saved value, so a test may change it freely
    // without restoring it.
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    d::set_terminate_reporter(nullptr);
    d::set_held_assert_reporter(nullptr);
    d::ASSERT_HOLD_HOOK.store(nullptr);
    instance_.swap();
  }
  // What was logged since the last call; the capture goes on.
  std::string log() {
    std::string out = qbxlog::take_capture();
    qbxlog::start_capture();
    return out;
  }
  std::uint32_t stage_at() { return engine.error_stage_addr(); }
  // Two adjacent 32-bit words make the pair: the stage at the address and the hit word four bytes
  // after it.
  d::StagePair pair() {
    return {engine.get_i32(stage_at()), engine.get_i32(stage_at() + 4)};
  }
  // Writes a runtime string into the extra area and returns its handle.
  std::int32_t text(std::string_view s) {
    const std::uint32_t handle = next_;
    // Rounds the end of the string up to the next multiple of 8, so the next handle is aligned: an
    // end of 43 gives (43 + 7) & ~7 = 48. next_ never goes back, so all texts of one test together
    // have to fit the extra bytes given to the engine.
    next_ = (engine.put_rt_string(handle, s) + 7u) & ~7u;
    return static_cast<std::int32_t>(handle);
  }
  d::RawAssert raw_assert(std::string_view message, std::string_view file,
                          std::string_view condition, bool during_init = false,
                          std::int32_t equation = 0) {
    d::RawAssert r;
    r.message = text(message);
    // Handle 0 stands for "no text", so an empty file or condition is never written to memory. The
    // fixed position below is what the Trap tests expect as "10:3-10:25:readonly".
    r.file = file.empty() ? 0 : text(file);
    r.start_line = 10;
    r.start_column = 3;
    r.end_line = 10;
    r.end_column = 25;
    r.read_only = 1;
    r.condition = condition.empty() ? 0 : text(condition);
    r.during_init = during_init ? 1 : 0;
    r.equation = equation;
    return r;
  }
  d::RawWarning raw_warning(std::int32_t kind, std::string_view message,
                            std::string_view condition) {
    d::RawWarning w;
    // The Drain tests show the two kinds in use: 1 is an assertion error that gets held, 0 is a
    // warning that is at most logged.
    w.kind = kind;
    w.message = text(message);
    w.file = text("Model.mo");
    w.start_line = 4;
    w.start_column = 1;
    w.end_line = 4;
    w.end_column = 9;
    w.condition = condition.empty() ? 0 : text(condition);
    return w;
  }

  // Has to stay declared before engine and next_: members are initialized in declaration order,
  // and both of those read it.
  Layout layout = test_layout();
  FakeEngine engine{FakeEngine::options_for_extra(layout, 2048)};

 private:
  // Holds the fresh state until the constructor's swap, the thread's former state while the test
  // runs, and the used state after the destructor's swap.
  d::ThreadState instance_;
  // The next free address for text(), starting 16 bytes after context_off.
  std::uint32_t next_ = layout.context_off + 16u;
};

// ---------------------------------------------------------------------------------------------
// Error stages

TEST_F(Driver, StageAddressZeroDoesNothing) {
  // Address 0 means there are no stage words. Each helper must then answer as if nothing was hit
  // without touching memory, which the engine's access counters confirm at the end.
  EXPECT_EQ(d::set_error_stage(engine, 0, 3), (d::StagePair{0, 0}));
  EXPECT_FALSE(d::took_error_stage(engine, 0, {4, 1}));
  d::mark_stage_hit(engine, 0);
  d::clear_stage_hit(engine, 0);
  EXPECT_FALSE(d::stage_hit(engine, 0));
  EXPECT_EQ(engine.map_calls + engine.read_calls + engine.write_calls, 0);
}

// set_error_stage returns the old pair and writes the new stage with a cleared hit;
// took_error_stage returns whether the hit was set and writes the given pair back. The words go
// (5,1), (3,0), then (3,1) after the failing call, stage 4 for the inner bracket, (3,1) again and
// finally (5,1). The inner bracket had no failure of its own, so the outer hit must survive it
// without being reported as the inner one's.
TEST_F(Driver, NestedBracketsRestoreTheOuterStageAndHit) {
  engine.put_i32(stage_at(), 5);
  engine.put_i32(stage_at() + 4, 1);
  engine.define("fails", [](FakeEngine&) { return false; });
  const d::StagePair outer = d::set_error_stage(engine, stage_at(), 3);
  EXPECT_EQ(outer, (d::StagePair{5, 1}));
  EXPECT_EQ(pair(), (d::StagePair{3, 0}));
  ASSERT_TRUE(engine.call1("fails", 0));  // at stage 3 a failure is reported through the hit
  const d::StagePair inner = d::set_error_stage(engine, stage_at(), 4);
  EXPECT_EQ(inner, (d::StagePair{3, 1}));
  EXPECT_FALSE(d::took_error_stage(engine, stage_at(), inner));
  EXPECT_EQ(pair(), (d::StagePair{3, 1}));
  EXPECT_TRUE(d::took_error_stage(engine, stage_at(), outer));
  EXPECT_EQ(pair(), (d::StagePair{5, 1}));
}

TEST_F(Driver, UnreadableStageWordsCountAsZero) {
  // The engine's size is the first address past its memory, so reads there fail. The helpers turn
  // that into a zero pair and "not hit" instead of an error.
  const auto beyond = static_cast<std::uint32_t>(engine.size());
  EXPECT_EQ(d::set_error_stage(engine, beyond, 3), (d::StagePair{0, 0}));
  EXPECT_FALSE(d::took_error_stage(engine, beyond, {1, 1}));
  EXPECT_FALSE(d::stage_hit(engine, beyond));
}

TEST_F(Driver, HitWordHelpersAndTheFmiCallRegion) {
  d::mark_stage_hit(engine, stage_at());
  EXPECT_TRUE(d::stage_hit(engine, stage_at()));
  d::clear_stage_hit(engine, stage_at());
  EXPECT_FALSE(d::stage_hit(engine, stage_at()));
  // The FMI region is a bracket at stage 5. Closing it answers whether the hit word was set inside
  // and restores the pair that was there before.
  const d::StagePair previous = d::open_fmi_call_region(engine);
  EXPECT_EQ(pair().stage, 5);
  d::mark_stage_hit(engine, stage_at());
  EXPECT_TRUE(d::close_fmi_call_region(engine, previous));
  EXPECT_EQ(pair(), previous);
}

struct FailureCase {
  const char* name;
  std::int32_t stage;
  // Whether the call succeeds despite the failure. Where it does, the failure must be visible in
  // the hit word instead, so one flag gives both expectations.
  bool ok;
};

class ModelFailure : public Driver, public ::testing::WithParamInterface<FailureCase> {};

// The fake engine answers a failing model function as the native engine does.
TEST_P(ModelFailure, HitWordInStagesOneToThreeElseAssertionFailed) {
  // Returning false is how a function defined on the fake engine fails.
  engine.define("fails", [](FakeEngine&) { return false; });
  engine.put_i32(stage_at(), GetParam().stage);
  const quarbel::Status s = engine.call1("fails", 0);
  EXPECT_EQ(s.has_value(), GetParam().ok);
  if (!s) {
    EXPECT_EQ(s.error().message, "assertion failed");
  }
  // The hit word and the error exclude each other: stage 2 gives success with hit 1, stage 4 gives
  // the error with hit 0. A caller that checks just one of them would miss failures.
  EXPECT_EQ(engine.get_i32(stage_at() + 4), GetParam().ok ? 1 : 0);
}

// GoogleTest takes just letters, digits and underscores in case names and wants them unique, so
// the name fields of the tables have to follow that.
INSTANTIATE_TEST_SUITE_P(Stages, ModelFailure,
                         ::testing::Values(FailureCase{"stage_0", 0, false},
                                           FailureCase{"stage_1", 1, true},
                                           FailureCase{"stage_2", 2, true},
                                           FailureCase{"stage_3", 3, true},
                                           FailureCase{"stage_4", 4, false},
                                           FailureCase{"stage_5", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// call1 treats an absent function as an error, while call1_if_present treats it as success. Once
// the function exists, a failure in it is reported by call1_if_present as well, so the optional
// form forgives absence and nothing else.
TEST_F(Driver, MissingEntryPoints) {
  const quarbel::Status missing = engine.call1("functionInitDelay", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the C model has no such entry point");
  EXPECT_TRUE(engine.call1_if_present("functionInitDelay", 0));
  engine.define("functionInitDelay", [](FakeEngine&) { return false; });
  const quarbel::Status failed = engine.call1_if_present("functionInitDelay", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "assertion failed");
}

// ---------------------------------------------------------------------------------------------
// Model errors

struct TrapCase {
  const char* name;
  const char* text;
  // Queues an assertion record in the engine before the call, as if the model had raised one.
  bool pending;
  // Start value of the runtime_error store; set, it marks the trap as a model throw whatever its
  // text says.
  bool runtime_error;
  bool at_init;
  bool log;
  // Results.
  const char* enriched;
  // Whether the text of the queued record is logged, which takes a pending record in the first
  // place.
  bool block_logged;
  const char* block_time;  // the time in the logged block
  // Whether the notice about termination at initialization appears. In the table it does when
  // at_init is set and the enriched text is "assertion failed".
  bool notice;
  const char* plain;       // enrich_trap
  bool caught;             // caught_model_throw with log true
};

// A pending record or the runtime_error flag turns "solver failed" into "assertion failed";
// without either, the text passes through. The log argument decides about the block outside
// initialization, but pending_at_init has log off and still expects the block, since at
// initialization it is logged regardless.
constexpr TrapCase kTraps[] = {
    {"other_text", "solver failed", false, false, false, true, "solver failed", false, "", false,
     "solver failed", false},
    {"other_text_at_init", "solver failed", false, false, true, true, "solver failed", false, "",
     false, "solver failed", false},
    {"assertion_without_pending", "assertion failed", false, false, false, true,
     "assertion failed", false, "", false, "assertion failed", true},
    {"assertion_without_pending_at_init", "assertion failed", false, false, true, true,
     "assertion failed", false, "", true, "assertion failed", true},
    {"pending_logged", "solver failed", true, false, false, true, "assertion failed", true,
     "2.500000", false, "assertion failed", true},
    {"pending_not_logged", "solver failed", true, false, false, false, "assertion failed", false,
     "", false, "assertion failed", true},
    {"pending_at_init", "solver failed", true, false, true, false, "assertion failed", true,
     "0.125000", true, "assertion failed", true},
    {"runtime_error", "solver failed", false, true, false, true, "assertion failed", false, "",
     false, "assertion failed", true},
    {"runtime_error_at_init", "solver failed", false, true, true, true, "assertion failed", false,
     "", true, "assertion failed", true},
};

class Trap : public Driver, public ::testing::WithParamInterface<TrapCase> {
 protected:
  // Puts both the engine and the thread's stores into the state of the case. throw_past_step
  // starts as true so that a test can see whether the call cleared it, and the notice flag starts
  // as false so that the notice is not held back.
  void arm() {
    const TrapCase& c = GetParam();
    engine.pending_asserts.clear();
    if (c.pending) engine.pending_asserts.push_back(raw_assert("x too large", "M.mo", "x < 1"));
    d::stores().runtime_error = c.runtime_error;
    d::stores().throw_past_step = true;
    d::stores().init_notice_logged = false;
  }
};

TEST_P(Trap, EnrichTrapImpl) {
  const TrapCase& c = GetParam();
  arm();
  // Two different times tell the branches apart: a block at initialization must show 0.125 and one
  // during the run 2.5.
  EXPECT_EQ(d::enrich_trap_impl(engine, c.text, c.at_init, c.log, 0.125, 2.5), c.enriched);
  // The flags and the queue are emptied in each case, also when the text comes back unchanged, so
  // nothing of this trap can colour the next one.
  EXPECT_FALSE(d::stores().runtime_error);
  EXPECT_FALSE(d::stores().throw_past_step);
  EXPECT_TRUE(engine.pending_asserts.empty());
  const std::string out = log();
  // Compares "was found" with the expected flag, so a block that appears where none belongs fails
  // the test just as a missing one does.
  EXPECT_EQ(out.find("The following assertion has been violated at time ") != std::string::npos,
            c.block_logged)
      << out;
  if (c.block_logged) {
    EXPECT_NE(out.find(std::string("at time ") + c.block_time), std::string::npos) << out;
    EXPECT_NE(out.find("[M.mo:10:3-10:25:readonly]"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("simulation terminated by an assertion at initialization") !=
                std::string::npos,
            c.notice)
      << out;
}

// The form without logging has to give the same text and clear the same flags, yet leave the log
// empty even with a record pending.
TEST_P(Trap, EnrichTrapWithoutLogging) {
  const TrapCase& c = GetParam();
  arm();
  EXPECT_EQ(d::enrich_trap(engine, c.text, 1.0), c.plain);
  EXPECT_FALSE(d::stores().runtime_error);
  EXPECT_FALSE(d::stores().throw_past_step);
  EXPECT_EQ(log(), "");
}

TEST_P(Trap, CaughtModelThrow) {
  const TrapCase& c = GetParam();
  arm();
  // Has to run before caught_model_throw, which clears the runtime_error flag this answer depends
  // on. A pending record does not count here: for pending_logged is_model_throw is false, while
  // caught_model_throw just below is true.
  EXPECT_EQ(d::is_model_throw(c.text), c.runtime_error || std::string_view(c.text) == "assertion failed");
  EXPECT_EQ(d::caught_model_throw(engine, c.text, true, 3.0), c.caught);
  if (c.caught) {
    EXPECT_FALSE(d::stores().runtime_error);
    EXPECT_FALSE(d::stores().throw_past_step);
  } else {
    // A trap that is not the model's is left alone, so the flag set by arm() is still there for
    // whoever handles it.
    EXPECT_TRUE(d::stores().throw_past_step);
  }
  // The block carries the time passed in, 3.0, and appears just for the cases with a record,
  // because the other caught ones have nothing to print.
  EXPECT_EQ(log().find("at time 3.000000") != std::string::npos, c.pending);
}

INSTANTIATE_TEST_SUITE_P(Cases, Trap, ::testing::ValuesIn(kTraps),
                         [](const auto& info) { return std::string(info.param.name); });

// init_notice_logged remembers across calls that the notice was given. It has to be reset when a
// new initialization starts, or that one would end without its notice.
TEST_F(Driver, InitializationNoticeOnlyOncePerInitialization) {
  d::stores().init_notice_logged = false;
  (void)d::enrich_trap_impl(engine, "assertion failed", true, true, 0, 0);
  (void)d::enrich_trap_impl(engine, "assertion failed", true, true, 0, 0);
  const std::string out = log();
  const std::string notice = "simulation terminated by an assertion at initialization";
  ASSERT_NE(out.find(notice), std::string::npos);
  // Searches again from one character after the first hit, so any second copy of the notice is
  // found.
  EXPECT_EQ(out.find(notice, out.find(notice) + 1), std::string::npos) << out;
  d::stores().init_notice_logged = false;  // the next initialization starts
  (void)d::enrich_trap_impl(engine, "assertion failed", true, true, 0, 0);
  EXPECT_NE(log().find(notice), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Assertion texts

d::AssertInfo info(std::string file, std::int32_t line, bool read_only) {
  d::AssertInfo i;
  i.message = "x must stay positive";
  i.file = std::move(file);
  i.start_line = line;
  i.start_column = 5;
  i.end_line = line + 1;
  i.end_column = 17;
  i.read_only = read_only;
  return i;
}

// One assertion in three renderings: the bare text, the block with the bracketed source range
// above it, and the logger form with a "file:line: " prefix.
struct TextCase {
  const char* name;
  d::AssertInfo info;
  const char* condition;
  bool during_init;
  double time;
  const char* text;
  const char* block;
  const char* logger;
};

// Without a condition the text is the message alone, with neither time nor quotes. file_line_zero
// separates the two source forms: the block prints the range as soon as a file is known, while the
// logger form drops its prefix when the line is 0. Times have six decimals, so 0.0000005 prints as
// 0.000000.
const TextCase kTexts[] = {
    {"no_condition", info("", 3, false), "", false, 1.5, "x must stay positive",
     "x must stay positive", "x must stay positive"},
    {"condition", info("", 3, false), "x > 0", false, 1.5,
     "The following assertion has been violated at time 1.500000\n(x > 0) --> \"x must stay "
     "positive\"",
     "The following assertion has been violated at time 1.500000\n(x > 0) --> \"x must stay "
     "positive\"",
     "The following assertion has been violated at time 1.500000\n(x > 0) --> \"x must stay "
     "positive\""},
    {"during_initialization", info("A.mo", 3, true), "x > 0", true, 0.0,
     "The following assertion has been violated during initialization at time 0.000000\n(x > 0) "
     "--> \"x must stay positive\"",
     "[A.mo:3:5-4:17:readonly]\nThe following assertion has been violated during initialization "
     "at time 0.000000\n(x > 0) --> \"x must stay positive\"",
     "A.mo:3: The following assertion has been violated during initialization at time "
     "0.000000\n(x > 0) --> \"x must stay positive\""},
    {"file_writable_no_condition", info("B.mo", 12, false), "", false, 2.0,
     "x must stay positive", "[B.mo:12:5-13:17:writable]\nx must stay positive",
     "B.mo:12: x must stay positive"},
    {"file_line_zero", info("C.mo", 0, false), "", false, 2.0, "x must stay positive",
     "[C.mo:0:5-1:17:writable]\nx must stay positive", "x must stay positive"},
    {"time_rounds_to_six_decimals", info("", 1, false), "c", false, 0.0000005,
     "The following assertion has been violated at time 0.000000\n(c) --> \"x must stay "
     "positive\"",
     "The following assertion has been violated at time 0.000000\n(c) --> \"x must stay "
     "positive\"",
     "The following assertion has been violated at time 0.000000\n(c) --> \"x must stay "
     "positive\""},
};

// Needs no Driver fixture: the three functions get the assertion, condition, phase and time as
// arguments, with no engine involved.
class AssertTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AssertTexts, ExactTexts) {
  const TextCase& c = GetParam();
  EXPECT_EQ(d::assert_text(c.info, c.condition, c.during_init, c.time), c.text);
  EXPECT_EQ(d::assert_block(c.info, c.condition, c.during_init, c.time), c.block);
  EXPECT_EQ(d::assert_logger_text(c.info, c.condition, c.during_init, c.time), c.logger);
}

INSTANTIATE_TEST_SUITE_P(Cases, AssertTexts, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtAssertMessage, NamesFileAndLineOnlyWhenBothAreKnown) {
  EXPECT_EQ(d::ext_assert_message("lib.c", 42, "boom"), "lib.c:42: boom");
  EXPECT_EQ(d::ext_assert_message("lib.c", 0, "boom"), "boom");
  EXPECT_EQ(d::ext_assert_message("", 42, "boom"), "boom");
  // Only 0 means "unknown line"; a negative number is printed as it is.
  EXPECT_EQ(d::ext_assert_message("lib.c", -1, "boom"), "lib.c:-1: boom");
}

// With a condition and no file the block is a warning; a missing condition or a known file makes
// it an error. The first three calls walk through these combinations.
TEST_F(Driver, LogAssertBlockIsAnErrorOrAShownWarning) {
  d::log_assert_block(info("", 1, false), "", false, 0);
  EXPECT_NE(log().find("| error   | x must stay positive"), std::string::npos);
  d::log_assert_block(info("F.mo", 1, false), "y", false, 0);
  EXPECT_NE(log().find("| error   | [F.mo:1:5-2:17:writable]"), std::string::npos);
  d::log_assert_block(info("", 1, false), "y", false, 0);
  EXPECT_NE(log().find("| warning | The following assertion"), std::string::npos);
  // LOG_STDOUT alone does not show the warning, since it belongs to LOG_ASSERT. The
  // SHOW_ALL_WARNINGS mask used next brings it back without that stream.
  qbxlog::set_mask(bit(LOG_STDOUT));
  d::log_assert_block(info("", 1, false), "y", false, 0);
  EXPECT_EQ(log(), "");
  qbxlog::set_mask(quarbel_solvers::SHOW_ALL_WARNINGS);
  d::log_assert_block(info("", 1, false), "y", false, 0);
  EXPECT_NE(log().find("| warning |"), std::string::npos);
  // The equation index is the message's used index (shown in XML layout).
  qbxlog::set_xml(true);
  d::AssertInfo with_eq = info("", 1, false);
  with_eq.equation = 17;
  d::log_assert_block(with_eq, "", false, 0);
  // Equation 0 means that no equation is known, so no used index may be written for it.
  with_eq.equation = 0;
  d::log_assert_block(with_eq, "", false, 0);
  // The fixture's destructor does not call set_xml, so the test has to return to the text layout
  // itself.
  qbxlog::set_xml(false);
  const std::string xml = log();
  EXPECT_NE(xml.find("<used index=\"17\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<used index=\"0\""), std::string::npos) << xml;
}

// ---------------------------------------------------------------------------------------------
// Held assertions

std::vector<std::uint8_t> g_hook_values;
// A plain function cannot capture the test's locals, so it leaves the values in a global that the
// tests clear before they use it.
void record_hook(std::uint8_t v) { g_hook_values.push_back(v); }
std::vector<std::string> g_reported;
// Copies the text, because the view need not stay valid after the call. As with the hook, tests
// clear the list first.
void record_report(std::string_view t) { g_reported.emplace_back(t); }

// Hold 0 means an assertion is not suppressed, so note_no_throw_assert answers false. At 1 it
// answers true and sets noted_while_held; at 2 it answers true but leaves that flag alone. The
// hook runs for changes made through the functions.
TEST_F(Driver, HoldStateAndItsHook) {
  g_hook_values.clear();
  d::ASSERT_HOLD_HOOK.store(record_hook);
  EXPECT_EQ(d::assert_hold(), 0);
  EXPECT_FALSE(d::note_no_throw_assert());
  d::open_assert_window();
  EXPECT_EQ(d::assert_hold(), 1);
  EXPECT_TRUE(d::note_no_throw_assert());
  EXPECT_TRUE(d::stores().noted_while_held);
  d::stores().noted_while_held = false;
  d::set_assert_hold(2);
  EXPECT_TRUE(d::note_no_throw_assert());
  EXPECT_FALSE(d::stores().noted_while_held);
  // Writes the store directly with a value outside 0 to 2. It must read back as 0, and since the
  // setter is bypassed the hook sees nothing: the recorded values stay 1 and 2.
  d::stores().assert_hold = 7;
  EXPECT_EQ(d::assert_hold(), 0);
  EXPECT_EQ(g_hook_values, (std::vector<std::uint8_t>{1, 2}));
  d::set_assert_quiet(true);
  EXPECT_TRUE(d::assert_quiet());
}

TEST_F(Driver, HoldStateBelongsToTheCallingThread) {
  d::open_assert_window();
  // Starts at 9, which the hold never is, so the 0 checked below must come from the other thread's
  // own state.
  std::uint8_t other = 9;
  std::thread([&] { other = d::assert_hold(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(d::assert_hold(), 1);
}

// The first assertion is usually the cause and later ones its consequences, so a held text is not
// overwritten until it has been taken out.
TEST_F(Driver, NoteHeldAssertKeepsTheFirstText) {
  d::note_held_assert("first");
  d::note_held_assert("second");
  EXPECT_EQ(d::stores().held_reason, "first");
}

struct DrainCase {
  const char* name;
  // At level 1 a shown warning with a condition is logged as info, at level 2 as a warning.
  std::int32_t level;
  // Whether held errors are also logged. It has no bearing on the holding itself, which the test
  // expects in each case.
  bool log_held;
  std::uint64_t mask;
  // Which texts appear, and as what.
  bool error_block_as_info;
  const char* conditioned_warning_type;  // "info", "warning" or "" (not shown)
  const char* plain_warning_type;
};

// A warning without a condition is a warning at both levels. SHOW_ALL_WARNINGS lets warnings
// through but not info messages, so at level 1 the conditioned one, being info there, disappears,
// while at level 2 it is shown. The held error is logged as info and so disappears under that mask
// too.
constexpr DrainCase kDrains[] = {
    {"level_1", 1, true, bit(LOG_ASSERT), true, "info", "warning"},
    {"level_2", 2, true, bit(LOG_ASSERT), true, "warning", "warning"},
    {"level_1_held_not_logged", 1, false, bit(LOG_ASSERT), false, "info", "warning"},
    {"level_1_stream_off", 1, true, 0, false, "", ""},
    {"level_1_all_warnings", 1, true, quarbel_solvers::SHOW_ALL_WARNINGS, false, "", "warning"},
    {"level_2_all_warnings", 2, true, quarbel_solvers::SHOW_ALL_WARNINGS, false, "warning",
     "warning"},
};

class Drain : public Driver, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Drain, LogsHoldsAndNotesTheQueuedRecords) {
  const DrainCase& c = GetParam();
  // Address 0 is passed as the time address below, so this is the 4.000000 in the held text.
  engine.put_f64(0, 4.0);
  // Two errors with two warnings between them: draining must go on after the first error, empty
  // the queue, and still keep the first error as the pending assertion and held reason.
  engine.queue_warning(raw_warning(1, "held one", "a > b"));
  engine.queue_warning(raw_warning(0, "conditioned", "c < d"));
  engine.queue_warning(raw_warning(0, "plain", ""));
  engine.queue_warning(raw_warning(1, "held two", ""));
  qbxlog::set_mask(c.mask);
  const quarbel::Result<bool> held = d::drain_asserts(engine, 0, c.level, c.log_held);
  ASSERT_TRUE(held);
  // Held whatever the mask or log_held says, because logging must not decide whether the step is
  // rejected.
  EXPECT_TRUE(*held);
  EXPECT_TRUE(engine.pending_warnings.empty());
  ASSERT_TRUE(d::stores().pending_assert.has_value());
  EXPECT_EQ(d::stores().pending_assert->message, "held one");
  // The held reason uses the logger form, with the "file:line: " prefix instead of the bracketed
  // range.
  EXPECT_EQ(d::stores().held_reason,
            "Model.mo:4: The following assertion has been violated at time 4.000000\n(a > b) --> "
            "\"held one\"");
  const std::string out = log();
  // The type column of the message whose text holds `what` ("" when it is not shown).
  const auto shown_as = [&](const char* what) {
    // Finds the text, goes back to the stream name that heads its message, and reads the word that
    // starts 20 characters after that name's beginning, up to the next space. A text without such
    // a head gives "?", which matches no expected type.
    const std::size_t at = out.find(what);
    if (at == std::string::npos) return std::string();
    const std::size_t head = out.rfind("LOG_ASSERT", at);
    if (head == std::string::npos) return std::string("?");
    const std::size_t end = out.find(' ', head + 20);
    return out.substr(head + 20, end - head - 20);
  };
  EXPECT_EQ(out.find("\"held one\"") != std::string::npos, c.error_block_as_info) << out;
  if (c.error_block_as_info) {
    EXPECT_EQ(shown_as("\"held one\""), "info") << out;
  }
  // Searched with quotes, because a text with a condition ends in --> "message". The next check
  // has none, because without a condition the message stands alone.
  EXPECT_EQ(shown_as("\"conditioned\""), c.conditioned_warning_type) << out;
  EXPECT_EQ(shown_as("plain"), c.plain_warning_type) << out;
}

INSTANTIATE_TEST_SUITE_P(Levels, Drain, ::testing::ValuesIn(kDrains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, DrainWithNothingQueuedHoldsNothingAndReadErrorsEndIt) {
  const quarbel::Result<bool> none = d::drain_asserts(engine, 0, 1, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  d::RawWarning bad = raw_warning(1, "x", "");
  // A message handle past the end of memory makes reading the text fail, and that error must come
  // out of the drain instead of being taken for "nothing held".
  bad.message = static_cast<std::int32_t>(engine.size() + 64);
  engine.queue_warning(bad);
  const quarbel::Result<bool> failed = d::drain_asserts(engine, 0, 1, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "SimData read out of range");
}

// The time is read only for a record: with nothing queued an unreadable time is no error.
TEST_F(Driver, DrainReadsTheTimeOnlyForARecord) {
  const std::uint32_t outside = static_cast<std::uint32_t>(engine.size() + 64);
  ASSERT_TRUE(engine.pending_warnings.empty()) << engine.pending_warnings.size();
  const quarbel::Result<bool> none = d::drain_asserts(engine, outside, 1, true);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // The same unreadable time address now matters, because there is a record to be stamped with it.
  engine.queue_warning(raw_warning(1, "x", ""));
  const quarbel::Result<bool> failed = d::drain_asserts(engine, outside, 1, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "SimData read out of range");
}

TEST_F(Driver, CheckAssertsRunsTheModelCheckFirst) {
  // The sole record is queued by the model function itself, so a true answer proves that the
  // function ran before the queue was drained.
  engine.define("functionCheckAsserts", [this](FakeEngine& e) {
    e.queue_warning(raw_warning(1, "checked", ""));
    return true;
  });
  const quarbel::Result<bool> held = d::check_asserts(engine, 0, 1);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(engine.calls("functionCheckAsserts"), 1);
}

// Closing sets the hold back to 0 through the hook, hence 1 then 0, whether or not anything was
// suppressed. The answer is true when the flags were set, and also for a pending record alone, as
// the last step shows without a window open. What caused the answer is cleared, so it is given
// once.
TEST_F(Driver, TakeSuppressedAssertClosesTheWindow) {
  g_hook_values.clear();
  d::ASSERT_HOLD_HOOK.store(record_hook);
  d::open_assert_window();
  EXPECT_FALSE(*d::take_suppressed_assert(engine, 0, true));
  EXPECT_EQ(d::assert_hold(), 0);
  EXPECT_EQ(g_hook_values, (std::vector<std::uint8_t>{1, 0}));
  d::open_assert_window();
  d::stores().noted_while_held = true;
  d::stores().event_while_held = true;
  EXPECT_TRUE(*d::take_suppressed_assert(engine, 0, true));
  EXPECT_FALSE(d::stores().noted_while_held);
  EXPECT_FALSE(d::stores().event_while_held);
  d::stores().pending_assert = d::AssertInfo{};
  EXPECT_TRUE(*d::take_suppressed_assert(engine, 0, true));
  EXPECT_FALSE(d::stores().pending_assert.has_value());
}

// With nothing held the answer is false, so a caller can tell "no assertion" from "assertion
// ignored because of an event", which is true.
TEST_F(Driver, SettleWithoutHeldAssertionAnswersFalse) {
  const std::vector<std::byte> snap = *d::discrete_snapshot(engine, 0, layout);
  const quarbel::Result<bool> r = d::settle_event_asserts(engine, 0, layout, snap, false, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(Driver, SettleAfterAnEventThatChangedARelationIgnoresTheAssertion) {
  g_reported.clear();
  d::set_held_assert_reporter(record_report);
  // Must be taken before the relation is changed below. Taken afterwards it would equal the
  // current values, and the assertion would be thrown instead of ignored.
  const std::vector<std::byte> snap = *d::discrete_snapshot(engine, 0, layout);
  d::open_assert_window();
  ASSERT_TRUE(d::note_no_throw_assert());
  d::note_held_assert("held text");
  engine.put_i32(layout.relation_off + 4, 1);  // the event flipped the second relation
  const quarbel::Result<bool> r = d::settle_event_asserts(engine, 0, layout, snap, false, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_NE(log().find("Found event, previous asserts are ignored."), std::string::npos);
  EXPECT_FALSE(d::stores().held_reason.has_value());
  // An ignored assertion must not reach the reporter, and its held text is dropped so that it
  // cannot turn up at a later step.
  EXPECT_TRUE(g_reported.empty());
}

// Same setup as before but without a changed relation: equal snapshots mean that no event explains
// the assertion, so it becomes an error. The reporter gets the first held text, once, and the
// store is emptied.
TEST_F(Driver, SettleWithoutChangeThrowsTheFirstHeldAssertion) {
  g_reported.clear();
  d::set_held_assert_reporter(record_report);
  const std::vector<std::byte> snap = *d::discrete_snapshot(engine, 0, layout);
  d::open_assert_window();
  ASSERT_TRUE(d::note_no_throw_assert());
  d::note_held_assert("first held");
  d::note_held_assert("second held");
  const quarbel::Result<bool> r = d::settle_event_asserts(engine, 0, layout, snap, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assertion failed");
  EXPECT_NE(log().find("| error   | No event found, but assert was triggered. Throwing now!"),
            std::string::npos);
  EXPECT_EQ(g_reported, (std::vector<std::string>{"first held"}));
  EXPECT_FALSE(d::stores().held_reason.has_value());
}

TEST_F(Driver, SettleWithAFoundEventIgnoresTheAssertion) {
  g_reported.clear();
  d::set_held_assert_reporter(record_report);
  d::open_assert_window();
  // A pending record is enough to count as held, even without a noted assertion or held text. The
  // event argument is true here, so the assertion is ignored without any relation having been
  // flipped.
  d::stores().pending_assert = d::AssertInfo{};
  const quarbel::Result<bool> r = d::settle_event_asserts(engine, 0, layout, {}, true, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(g_reported.empty());
}

TEST_F(Driver, DiscreteSnapshotTakesRelationsThenTheDumpRanges) {
  engine.put_i32(layout.relation_off, 1);
  engine.put_i32(layout.relation_off + 4, 0);
  engine.put_i32(layout.int_var_off + 4, 42);
  engine.put_f64(8, 1.5);  // a discrete real in the real block
  // Each range is a start address and a length in bytes: the second integer variable and one
  // double.
  d::stores().event_dump.ranges = {{layout.int_var_off + 4, 4}, {8, 8}};
  const quarbel::Result<std::vector<std::byte>> snap = d::discrete_snapshot(engine, 0, layout);
  ASSERT_TRUE(snap);
  // Two relations of 4 bytes each come first, then the ranges in their listed order. The integer
  // therefore starts at byte 8 and the double at byte 12, as the comparisons below use them.
  ASSERT_EQ(snap->size(), 8u + 4u + 8u);
  EXPECT_EQ(std::memcmp(snap->data(), engine.host(layout.relation_off), 8), 0);
  EXPECT_EQ(std::memcmp(snap->data() + 8, engine.host(layout.int_var_off + 4), 4), 0);
  EXPECT_EQ(std::memcmp(snap->data() + 12, engine.host(8), 8), 0);
  // A range that begins at the end of memory must make the whole snapshot fail, since a shortened
  // one could be compared wrongly later.
  d::stores().event_dump.ranges = {{static_cast<std::uint32_t>(engine.size()), 4}};
  EXPECT_FALSE(d::discrete_snapshot(engine, 0, layout));
}

// ---------------------------------------------------------------------------------------------
// Nonlinear-solver failures

TEST_F(Driver, FailureWordOneNamesSystemZero) {
  qbxlog::set_mask(bit(LOG_ASSERT) | bit(LOG_STDOUT));
  // One third has no short decimal form, so the expected text pins the time to 15 digits.
  engine.put_f64(0, 1.0 / 3.0);
  engine.put_i32(layout.failed_nls_off, 1);
  const quarbel::Status s = d::check_nls(engine, 0, layout.failed_nls_off);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "assertion failed");
  EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 1);
  const std::string expected =
      "Solving non-linear system 0 failed at time=0.333333333333333.";
  EXPECT_NE(log().find("| debug   | " + expected), std::string::npos);
  EXPECT_TRUE(d::take_nls_failure(engine, 0, layout));
  EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 0);
  EXPECT_NE(log().find("For more information please use -lv LOG_NLS."), std::string::npos);
  EXPECT_FALSE(d::take_nls_failure(engine, 0, layout));
  EXPECT_TRUE(d::check_nls(engine, 0, layout.failed_nls_off));
  engine.put_i32(layout.failed_nls_off, 3);
  d::report_nls_failure_at(engine, 0, layout.failed_nls_off);
  EXPECT_NE(log().find("system 2 failed"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Termination

d::TerminateRecord g_record;
// Counts across the whole program run, so a test that checks it sets it to 0 first.
int g_terminate_reports = 0;
void record_terminate(const d::TerminateRecord& r) {
  g_record = r;
  ++g_terminate_reports;
}

TEST_F(Driver, ASecondTerminateIsNotReportedButStillTerminates) {
  engine.put_f64(0, 1.25);
  engine.put_i32(layout.terminate_off, 1);
  const std::uint32_t rec = layout.terminate_info_off;
  engine.put_i32(rec, text("stop now"));
  engine.put_i32(rec + 4, text("Stop.mo"));
  // Writes 1 to 4 into the words at offsets 8 to 20: start line, start column, end line, end
  // column. With the message at 0, the file at 4 and the read-only word at 24, this gives
  // "1:2-3:4:writable".
  for (std::uint32_t k = 0; k < 4; ++k) engine.put_i32(rec + 8 + 4 * k, static_cast<std::int32_t>(k + 1));
  engine.put_i32(rec + 24, 0);
  EXPECT_TRUE(*d::terminated(engine, 0, layout));
  const std::string first = log();
  EXPECT_NE(first.find("[Stop.mo:1:2-3:4:writable]\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Simulation call terminate() at time 1.250000"), std::string::npos) << first;
  EXPECT_NE(first.find("Message : stop now"), std::string::npos) << first;
  // The terminate word is still 1, so the answer stays true; just the report is left out the
  // second time.
  EXPECT_TRUE(*d::terminated(engine, 0, layout));
  EXPECT_EQ(log(), "");
}

TEST_F(Driver, TerminateReporterReceivesTheRecordAndNothingIsLogged) {
  g_terminate_reports = 0;
  d::set_terminate_reporter(record_terminate);
  // The engine supplies the record itself here, so nothing has to be written at
  // terminate_info_off. The six values after the first all differ, so swapped fields would show.
  engine.terminate_record = d::TerminateRecord{"from engine", "E.mo", 5, 6, 7, 8, true};
  ASSERT_TRUE(d::report_terminate(engine, 0, layout.terminate_info_off, true));
  EXPECT_EQ(g_terminate_reports, 1);
  EXPECT_EQ(g_record.message, "from engine");
  EXPECT_EQ(g_record.end_column, 8);
  EXPECT_TRUE(g_record.read_only);
  EXPECT_EQ(log(), "");
}

TEST_F(Driver, TheSourceLineReachesTheSinkWhateverTheStreams) {
  // No stream is on, so the message disappears, but the source line is written straight to the
  // sink and remains as the whole output.
  qbxlog::set_mask(0);
  engine.terminate_record = d::TerminateRecord{"quiet", "Q.mo", 1, 1, 2, 2, true};
  ASSERT_TRUE(d::report_terminate(engine, 0, layout.terminate_info_off, true));
  const std::string out = log();
  EXPECT_EQ(out, "[Q.mo:1:1-2:2:readonly]\n");
}

TEST_F(Driver, TerminateAtInitializationNamesIt) {
  engine.put_f64(0, 0.0);
  // With an empty file name the source line is left out altogether; otherwise it would begin with
  // "[:", which the last check looks for.
  engine.terminate_record = d::TerminateRecord{"init stop", "", 0, 0, 0, 0, false};
  ASSERT_TRUE(d::report_terminate(engine, 0, layout.terminate_info_off, true));
  const std::string out = log();
  EXPECT_NE(out.find("Simulation call terminate() at initialization (time 0.000000)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[:"), std::string::npos) << out;
}

TEST_F(Driver, TerminateRecordReadErrorsAreReturned) {
  engine.put_i32(layout.terminate_off, 1);
  // The message handle points outside memory, so the record cannot be read. terminated must return
  // that error and not answer true with a partial record.
  engine.put_i32(layout.terminate_info_off, static_cast<std::int32_t>(engine.size() + 16));
  const quarbel::Result<bool> r = d::terminated(engine, 0, layout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SimData read out of range");
}

struct SteadyCase {
  const char* name;
  std::uint32_t states;
  double der0, der1;
  // Without a value the default tolerance applies, which is logged as 0.001.
  std::optional<double> tolerance;
  std::optional<bool> result;  // none: the error
  // The largest ratio of |derivative| to nominal as it is logged; empty when no steady state is
  // reported.
  const char* measure;
};

const SteadyCase kSteady[] = {
    {"all_derivatives_zero", 2, 0.0, 0.0, std::nullopt, true, "0"},
    {"below_default_tolerance", 2, 0.0005, -0.0002, std::nullopt, true, "0.00025"},
    {"above_default_tolerance", 2, 0.0005, -0.004, std::nullopt, false, ""},
    {"nan_ratio_does_not_count", 2, std::numeric_limits<double>::quiet_NaN(), 0.0, std::nullopt,
     true, "0"},
    {"nan_tolerance_counts_as_reached", 2, 5.0, 5.0, std::numeric_limits<double>::quiet_NaN(),
     true, "2.5"},
    {"given_tolerance", 2, 0.5, 0.0, 0.3, true, "0.25"},
    {"no_states", 0, 0.0, 0.0, std::nullopt, std::nullopt, ""},
};

class Steady : public Driver, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(Steady, SteadyStateCheck) {
  const SteadyCase& c = GetParam();
  LayoutCounts counts;
  counts.states = c.states;
  counts.other_reals = 1;
  const Layout l = Layout::build(counts, {});
  // The number of states differs between cases, so each builds its own layout and engine instead
  // of using the fixture's.
  FakeEngine e(l);
  e.put_f64(0, 7.0);
  if (c.states == 2) {
    // The two states take the first 16 bytes of the real block, so their derivatives start at
    // offset 16, with 8 bytes each.
    e.put_f64(l.real_off + 16, c.der0);
    e.put_f64(l.real_off + 24, c.der1);
    e.put_f64(l.state_nominal_off, 2.0);
    e.put_f64(l.state_nominal_off + 8, 2.0);
  }
  simflags::SimFlags f;
  f.steadyState = true;
  f.steadyStateTol = c.tolerance;
  // Installs the flags for this one call. The second swap follows at once, before any check can
  // leave the test early, so the flags do not stay on the thread.
  simflags::swap_flags(f);
  const quarbel::Result<bool> r = d::terminated(e, 0, l);
  simflags::swap_flags(f);
  if (!c.result) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "No states in model. Flag -steadyState can only be used if states are present.");
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, *c.result);
  // The store records that the steady state was reported, and must stay false when it was not
  // reached.
  EXPECT_EQ(d::stores().steady_reported, *c.result);
  const std::string out = log();
  if (*c.result) {
    const std::string tol = c.tolerance ? (std::isnan(*c.tolerance) ? "NaN" : "0.3") : "0.001";
    EXPECT_NE(out.find("steady state reached at time = 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("* max(|d(x_i)/dt|/nominal(x_i)) = ") + c.measure + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("* relative tolerance = " + tol), std::string::npos) << out;
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Steady, ::testing::ValuesIn(kSteady),
                         [](const auto& info) { return std::string(info.param.name); });

// Baseline for the tests above: with the terminate word untouched and no steadyState flag set, the
// run goes on and nothing is logged.
TEST_F(Driver, WithoutTerminateOrSteadyStateNothingEnds) {
  EXPECT_FALSE(*d::terminated(engine, 0, layout));
  EXPECT_EQ(log(), "");
}

}  // namespace
