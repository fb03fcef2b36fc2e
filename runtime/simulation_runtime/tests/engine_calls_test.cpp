// The native engine's model calls over the probe model: the entry table, the call stages, the
// failures at each stage, publish and absorb, the matrices, the clocks and the timers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "engine_probe.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace {

using engine_probe::ProbeInstance;
using quarbel_simulation_runtime::engine::CEngine;
namespace driver = quarbel_sim_meta::driver;

// Success becomes the empty string, so one comparison checks the outcome and, on failure, shows
// the error text.
std::string message(const quarbel::Status& s) {
  return s ? std::string() : s.error().message;
}

// ---- The entry table.

struct EntryCase {
  // Both the string handed to call1_raw and the suffix of the test's name, so it has to be unique
  // and a valid identifier.
  const char* name;
  std::vector<std::int32_t> words;  // the probe words called, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class Entry : public ::testing::TestWithParam<EntryCase> {};

// The words are compared as a whole, so an extra call, a missing one or a changed order fails. An
// empty list means that the entry succeeds without reaching a probe function.
TEST_P(Entry, ReachesItsWords) {
  ProbeInstance p;
  const EntryCase& c = GetParam();
  EXPECT_EQ(message(p.engine->call1_raw(c.name)), "");
  EXPECT_EQ(ProbeInstance::words(), c.words);
}

// The matrix entries call their column word once per column. linearJacA has two state columns and
// gives {0, 46, 46}, while linearJacB has a single input column and gives {0, 48}. The leading 0
// is absent for the two recon matrices. functionOutputs is the algebraics word 10 followed by the
// output word 17.
INSTANTIATE_TEST_SUITE_P(
    Engine, Entry,
    ::testing::Values(
        EntryCase{"functionODE", {9}}, EntryCase{"functionDAE", {11}},
        EntryCase{"functionAlgebraics", {10}}, EntryCase{"functionOutputs", {10, 17}},
        EntryCase{"functionOutputVars", {17}}, EntryCase{"functionInputVars", {13}},
        EntryCase{"functionLocalKnownVars", {12}}, EntryCase{"functionInitialEquations", {24}},
        EntryCase{"functionInitialEquations_lambda0", {26}},
        EntryCase{"functionRemovedInitialEquations", {27}},
        EntryCase{"functionUpdateBoundParameters", {28}},
        EntryCase{"functionUpdateBoundVariableAttributes", {23}},
        EntryCase{"functionCheckAsserts", {30}}, EntryCase{"functionZeroCrossingsEquations", {31}},
        EntryCase{"functionUpdateRelations", {33}}, EntryCase{"functionStoreDelayed", {20}},
        EntryCase{"functionStoreSpatialDistribution", {21}},
        EntryCase{"functionInitSpatialDistribution", {22}}, EntryCase{"functionInitDelay", {}},
        EntryCase{"functionInitStartValues", {}}, EntryCase{"functionParameters", {}},
        EntryCase{"functionNextTimeEvent", {79}}, EntryCase{"functionReconInputs", {16}},
        EntryCase{"functionReconSetB", {19}}, EntryCase{"functionReconSetC", {18}},
        EntryCase{"functionStateSetJacobians", {}}, EntryCase{"initSample", {34}},
        EntryCase{"callExternalObjectDestructors", {2}}, EntryCase{"functionJacA_column", {0}},
        EntryCase{"functionJacA_constantEqns", {0}}, EntryCase{"functionJacADJ_column", {}},
        EntryCase{"functionJacADJ_constantEqns", {}}, EntryCase{"optJacB_column", {48}},
        EntryCase{"optJacC_column", {49}}, EntryCase{"optJacD_column", {50}},
        EntryCase{"optJacB_constantEqns", {0}}, EntryCase{"optJacC_constantEqns", {0}},
        EntryCase{"optJacD_constantEqns", {0}}, EntryCase{"linearJacA", {0, 46, 46}},
        EntryCase{"linearJacB", {0, 48}}, EntryCase{"linearJacC", {0, 49, 49}},
        EntryCase{"linearJacD", {0, 50}}, EntryCase{"reconJacF", {51, 51}},
        EntryCase{"reconJacH", {52}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// The two-argument names reach theirs; every name of the other table, and a name with one
// character changed, is refused with the text of its table.
TEST(Engine, TwoArgumentEntriesAndRefusedNames) {
  ProbeInstance p;
  // The second argument is the address of the array to fill, here the start of the current zero
  // crossings.
  EXPECT_EQ(message(p.engine->call2_raw("functionZeroCrossings", 0,
                                        static_cast<std::int32_t>(p.layout.zc_off))),
            "");
  EXPECT_EQ(message(p.engine->call2_raw("functionUpdateSynchronous", 0, 3)), "");
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{32, 63}));
  // The 3 given as the second argument of the raw call arrives as the first argument recorded by
  // the probe.
  EXPECT_EQ(qbx_probe_calls[1].arguments[0], 3);
  ProbeInstance::forget_calls();
  // Near misses of valid names: one character changed, one dropped, one added. "lattixTask" and
  // "functionODE" are valid, but only in the other table, so each table must be searched on its
  // own.
  const struct {
    const char* name;
    bool two;
    std::string_view error;
  } refused[] = {
      {"functionODF", false, driver::NO_ENTRY_POINT},
      {"functionOD", false, driver::NO_ENTRY_POINT},
      {"functionODEx", false, driver::NO_ENTRY_POINT},
      {"lattixTask", false, driver::NO_ENTRY_POINT},
      {"linearJacE", false, driver::NO_ENTRY_POINT},
      {"functionZeroCrossingz", true, quarbel_simulation_runtime::engine::NO_TWO_ARGUMENT_ENTRY},
      {"functionODE", true, quarbel_simulation_runtime::engine::NO_TWO_ARGUMENT_ENTRY},
  };
  for (const auto& r : refused) {
    const auto result = r.two ? p.engine->call2_raw(r.name, 0, 0) : p.engine->call1_raw(r.name);
    EXPECT_EQ(message(result), r.error) << r.name;
  }
  // A refused name must be turned down before anything of the model runs.
  EXPECT_TRUE(ProbeInstance::words().empty());
  // The if-present forms take exactly the missing entry as success.
  EXPECT_TRUE(p.engine->call1_if_present_raw("functionODF"));
  EXPECT_TRUE(p.engine->call1_if_present("functionODF", 0));
  // A nonzero answer from an entry that exists is still an error in the if-present forms. Only the
  // missing entry is forgiven.
  qbx_probe_result = 1;
  EXPECT_EQ(message(p.engine->call1_if_present_raw("functionRemovedInitialEquations")),
            quarbel_simulation_runtime::engine::REMOVED_INCONSISTENT);
  EXPECT_EQ(message(p.engine->call1_if_present("functionRemovedInitialEquations", 0)),
            quarbel_simulation_runtime::engine::REMOVED_INCONSISTENT);
}

// A model without the function: success without a call, for the words the engine reads.
TEST(Engine, NullWordsAreSuccessWithoutCall) {
  ProbeInstance p;
  p.cb = CALLBACKS{};
  // Zero-filled callbacks would leave these indices at 0, which is a valid Jacobian number. The
  // value -1 says that the model has no such matrix.
  p.cb.odeJacobianIndex = p.cb.adjointJacobianIndex = -1;
  p.cb.optJacobianIndexB = p.cb.optJacobianIndexC = p.cb.optJacobianIndexD = -1;
  p.cb.reconJacobianIndexF = p.cb.reconJacobianIndexH = -1;
  for (const char* name :
       {"functionODE", "functionAlgebraics", "functionOutputs", "functionDAE",
        "functionRemovedInitialEquations", "functionUpdateRelations", "functionNextTimeEvent",
        "initSample", "callExternalObjectDestructors", "functionJacA_column", "optJacC_column",
        "linearJacA", "reconJacH", "functionUpdateBoundVariableAttributes"}) {
    EXPECT_TRUE(p.engine->call1_raw(name)) << name;
  }
  // The address is of no consequence here: with no function to call, success comes before any
  // array is needed.
  EXPECT_TRUE(p.engine->call2_raw("functionZeroCrossings", 0, 12345));
  EXPECT_TRUE(p.engine->call2_raw("functionEquationsSynchronous", 0, 0));
  for (std::uint8_t tag = 0; tag < 4; ++tag) EXPECT_TRUE(p.engine->call_step(tag, 0));
  EXPECT_TRUE(p.engine->call_continuous(0));
  EXPECT_TRUE(p.engine->update_tunable_parameters(0, nullptr));
  EXPECT_EQ(qbx_probe_count, 0);
}

TEST(Engine, DaeCountsAndParametersStayApplied) {
  ProbeInstance p;
  // Starts at 4 rather than 0, so the result also shows that the two calls add to the counter (4 +
  // 2 = 6) instead of resetting it.
  p.state.discreteUpdateCalls = 4;
  ASSERT_TRUE(p.engine->call1_raw("functionDAE"));
  ASSERT_TRUE(p.engine->call1_raw("functionDAE"));
  EXPECT_EQ(p.state.discreteUpdateCalls, 6u);
  // The assembly applied the parameters: "functionParameters" leaves them alone.
  STATIC_REAL_DATA info[2]{};
  // These differ from the values already applied, 0.25 and 0.5, so applying the start values a
  // second time would show in real_params.
  double starts[2] = {9.0, 8.0};
  std::int32_t one = 1;
  for (int k = 0; k < 2; ++k) {
    info[k].scalarCount = 1;
    info[k].start = {1, &one, &starts[k], 0};
  }
  p.model.realParamInfo = info;
  ASSERT_TRUE(p.engine->call1_raw("functionParameters"));
  EXPECT_EQ(p.real_params, (std::vector<double>{0.25, 0.5}));
  // The instance was declared before info and outlives it, so the pointer to the local array must
  // go before the scope ends.
  p.model.realParamInfo = nullptr;
}

TEST(Engine, DelayAndSpatialInitialisationReplaceTheStates) {
  ProbeInstance p;
  p.model.numberOfDelayExpressions = 2;
  p.model.numberOfSpatialDistributions = 3;
  p.state.startTime = 1.5;
  ASSERT_TRUE(p.engine->call1_raw("functionInitDelay"));
  void* first = p.state.delayState;
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(p.engine->call1_raw("functionInitSpatialDistribution"));
  auto* spatial = static_cast<quarbel_solvers::spatial::SpatialState*>(p.state.spatialState);
  ASSERT_NE(spatial, nullptr);
  // There is one operator for each spatial distribution of the model. After the second
  // initialisation the size is still 3 and not 6, which shows that the state is replaced and not
  // extended.
  EXPECT_EQ(spatial->operators().size(), 3u);
  ASSERT_TRUE(p.engine->call1_raw("functionInitDelay"));
  // A new delay state may be given the old one's address, so only its presence can be checked, not
  // a difference from the first.
  EXPECT_NE(p.state.delayState, nullptr);
  ASSERT_TRUE(p.engine->call1_raw("functionInitSpatialDistribution"));
  EXPECT_EQ(static_cast<quarbel_solvers::spatial::SpatialState*>(p.state.spatialState)
                ->operators()
                .size(),
            3u);
}

// ---- Call stages.

struct StageCase {
  const char* name;
  // The value the driver writes into its own memory. The field below is what the model should then
  // find in the thread data's error_stage.
  std::int32_t stage_word;
  std::int32_t call_stage;
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.name;
}

class CallStage : public ::testing::TestWithParam<StageCase> {};

// Every way into the model sees the mapped stage in the thread data, which is restored after.
TEST_P(CallStage, IsTheMappedOneDuringTheCall) {
  const StageCase& c = GetParam();
  ProbeInstance p;
  // None of the mapped stages is 42, so finding it again after the calls shows that the caller's
  // stage was put back and not merely left at a mapped value.
  p.thread.td.error_stage = 42;
  p.set_stage_word(c.stage_word);
  // Six different routes into the model: a step call, a Jacobian column, a whole matrix, a
  // two-argument entry, the destructors and the time event.
  ASSERT_TRUE(p.engine->call_step(0, 0));
  ASSERT_TRUE(p.engine->call1_raw("functionJacA_column"));
  ASSERT_TRUE(p.engine->call1_raw("linearJacD"));
  ASSERT_TRUE(p.engine->call2_raw("functionUpdateSynchronous", 0, 0));
  ASSERT_TRUE(p.engine->call1_raw("callExternalObjectDestructors"));
  ASSERT_TRUE(p.engine->call1_raw("functionNextTimeEvent"));
  EXPECT_EQ(p.engine->call_stage(), static_cast<std::uint32_t>(c.call_stage));
  // A route may reach more than one word, as linearJacD does with 0 and 50, so six is a lower
  // limit and the loop checks every recorded call.
  ASSERT_GE(qbx_probe_count, 6);
  for (std::int32_t i = 0; i < qbx_probe_count; ++i) {
    EXPECT_EQ(qbx_probe_calls[i].stage, c.call_stage) << "word " << qbx_probe_calls[i].word;
  }
  EXPECT_EQ(p.thread.td.error_stage, 42);
  EXPECT_EQ(p.thread.td.sim_jumper, nullptr);
}

// Words 1 to 4 map to call stages 2, 3, 1 and 5. The other words tried, 0, 5 and -1, fall back to
// call stage 1.
INSTANTIATE_TEST_SUITE_P(Engine, CallStage,
                         ::testing::Values(StageCase{"Word1", 1, 2}, StageCase{"Word2", 2, 3},
                                           StageCase{"Word3", 3, 1}, StageCase{"Word4", 4, 5},
                                           StageCase{"Word0", 0, 1}, StageCase{"Word5", 5, 1},
                                           StageCase{"WordMinus1", -1, 1}),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, which
                           // is why -1 is spelled out as "WordMinus1".
                           return std::string(info.param.name);
                         });

struct FailureCase {
  const char* name;
  std::int32_t stage_word;
  // One of the QBX_PROBE_ values: the armed function asserts, leaves an error pending or throws.
  std::int32_t how;
  bool succeeds;  // success with the hit word set, else ASSERTION_FAILED
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

// A model function that asserts, leaves an error pending or throws: under stage words 1 to 3
// the driver finds it in the hit word, under the others the call fails; nothing stays pending
// and the thread data is as before.
TEST_P(Failure, IsReportedByTheStageWord) {
  const FailureCase& c = GetParam();
  ProbeInstance p;
  p.set_stage_word(c.stage_word);
  // The same failure is tried through two paths: word 9 by the step call and word 48 by a Jacobian
  // column entry looked up by name.
  for (const std::int32_t word : {9, 48}) {
    qbx_probe_fail_word = word;
    qbx_probe_fail_how = c.how;
    // The hit word sits 4 bytes after the stage word. Both rounds share one instance, so it is
    // cleared to make sure that a 1 comes from this round's call.
    p.write_i32(p.engine->error_stage_addr() + 4, 0);
    const auto result =
        word == 9 ? p.engine->call_step(0, 0) : p.engine->call1_raw("optJacB_column");
    if (c.succeeds) {
      // Under these stage words a successful status does not mean that the function finished. The
      // caller has to read the hit word as well.
      EXPECT_EQ(message(result), "") << word;
      EXPECT_EQ(p.hit_word(), 1) << word;
    } else {
      EXPECT_EQ(message(result), driver::ASSERTION_FAILED) << word;
      // A failure reported by the status leaves the hit word at 0, so it is not reported twice.
      EXPECT_EQ(p.hit_word(), 0) << word;
    }
    EXPECT_EQ(qbx_error_pending(), nullptr);
    // A jumper left behind would point into a frame that has already returned, and the next throw
    // would jump there.
    EXPECT_EQ(p.thread.td.sim_jumper, nullptr);
    EXPECT_EQ(p.thread.td.global_jumper, nullptr);
    EXPECT_EQ(p.thread.td.error_stage, 0);
  }
  // The process goes on: the next call succeeds.
  qbx_probe_fail_word = -1;
  // With the probe disarmed, the same instance must work again without being rebuilt.
  EXPECT_TRUE(p.engine->call_step(0, 0));
}

// Stage word 3 succeeds and stage word 0 fails although both map to call stage 1. The outcome
// therefore depends on the stage word itself and cannot be derived from the mapped call stage.
INSTANTIATE_TEST_SUITE_P(Engine, Failure,
                         ::testing::Values(FailureCase{"AssertWord1", 1, QBX_PROBE_ASSERT, true},
                                           FailureCase{"AssertWord2", 2, QBX_PROBE_ASSERT, true},
                                           FailureCase{"AssertWord3", 3, QBX_PROBE_ASSERT, true},
                                           FailureCase{"AssertWord0", 0, QBX_PROBE_ASSERT, false},
                                           FailureCase{"AssertWord4", 4, QBX_PROBE_ASSERT, false},
                                           FailureCase{"PendingWord1", 1, QBX_PROBE_PENDING, true},
                                           FailureCase{"PendingWord3", 3, QBX_PROBE_PENDING, true},
                                           FailureCase{"PendingWord0", 0, QBX_PROBE_PENDING, false},
                                           FailureCase{"PendingWord4", 4, QBX_PROBE_PENDING, false},
                                           FailureCase{"ThrowWord4", 4, QBX_PROBE_THROW, false},
                                           FailureCase{"ThrowWord1", 1, QBX_PROBE_THROW, true},
                                           FailureCase{"ThrowWord3", 3, QBX_PROBE_THROW, true},
                                           FailureCase{"ThrowWord0", 0, QBX_PROBE_THROW, false}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// At a call stage without a frame of the bridge, a jump out of the model still goes to the
// frame of an outer caller when the thread has one.
TEST(Engine, AThrowAtADirectStageReachesTheOuterFrame) {
  ProbeInstance p;
  // Stage word 0 is one where the bridge sets no frame of its own, so the outer frame set by
  // protected_global_call is the one that the jump finds.
  p.set_stage_word(0);
  qbx_probe_fail_word = 9;
  qbx_probe_fail_how = QBX_PROBE_THROW;
  bool returned = false;
  const int rc = quarbel_simulation_runtime::support::protected_global_call(&p.thread.td, [&] {
    (void)p.engine->call_step(0, 0);
    // Reached only if call_step returns. It does so for the same throw when there is no outer
    // frame, with ASSERTION_FAILED, but here the jump skips this line and the outer call gives -1.
    returned = true;
    return 0;
  });
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(returned);
  EXPECT_EQ(p.thread.td.global_jumper, nullptr);
  (void)qbx_error_take(&p.thread.td);
  // The pending error was taken above and the failing word is now disarmed, so the following call
  // has to succeed normally.
  qbx_probe_fail_word = -1;
  EXPECT_TRUE(p.engine->call_step(0, 0));
}

// The calls that ran outside any frame before report their failure too.
TEST(Engine, SampleInitDestructorsAndGraphBuildersReportFailures) {
  ProbeInstance p;
  // Each entry is paired with the probe word it reaches, so that exactly that function can be made
  // to assert.
  for (const auto& [name, word] :
       {std::pair{"initSample", 34}, std::pair{"callExternalObjectDestructors", 2}}) {
    qbx_probe_fail_word = word;
    qbx_probe_fail_how = QBX_PROBE_ASSERT;
    EXPECT_EQ(message(p.engine->call1_raw(name)), driver::ASSERTION_FAILED) << name;
  }
  // Word 8 is reached when the graphs are built with false and word 53 when they are built with
  // true, so each variant's failure is tested separately.
  qbx_probe_fail_word = 8;
  EXPECT_FALSE(p.engine->build_eval_dags(false));
  qbx_probe_fail_word = 53;
  EXPECT_FALSE(p.engine->build_eval_dags(true));
  qbx_probe_fail_word = -1;
  EXPECT_EQ(qbx_error_pending(), nullptr);
}

// ---- publish and absorb.

TEST(Engine, PublishPushesTheDriverState) {
  ProbeInstance p;
  // The hold and quiet switches are not part of this instance, so the values found here are put
  // back at the end. Otherwise they would leak into later tests on the thread.
  const std::uint8_t hold_before = driver::assert_hold();
  const bool quiet_before = driver::assert_quiet();
  *quarbel_simulation_runtime::operators::zc_tolerance_slot(&p.data) = 3e-7;
  // Cleared first, so that 3e-7 can only have come from the instance's tolerance slot through
  // publish.
  tolZC = 0.0;
  p.slot[0].time = 2.5;
  p.write_i32(p.layout.discrete_eval_off, 1);
  driver::set_assert_hold(1);
  driver::set_assert_quiet(true);
  // Copies the driver's view to where the C side reads it: hold flag, message stream, tolerance,
  // evaluation flags and time. Nothing checked below is expected to change before this call.
  p.engine->publish();
  EXPECT_EQ(p.state.holdAssertsFlag, 1);
  EXPECT_EQ(qbx_useStream[2], 0);  // quiet
  EXPECT_EQ(tolZC, 3e-7);
  // The two flags are opposites taken from the one discrete word: 1 gives event evaluation without
  // continuous solving, and 0 below gives the reverse.
  EXPECT_EQ(p.state.eventEvaluationFlag, 1);
  EXPECT_EQ(p.state.continuousSolveFlag, 0);
  // The time written to slot 0 is carried over to slot 1.
  EXPECT_EQ(p.slot[1].time, 2.5);
  driver::set_assert_hold(0);
  p.write_i32(p.layout.discrete_eval_off, 0);
  p.engine->publish();
  EXPECT_EQ(p.state.holdAssertsFlag, 0);
  // Quiet is still set at this point, but the hold is 0, so the stream follows the log's own
  // setting for stream 2.
  EXPECT_EQ(qbx_useStream[2], quarbel_solvers::qbxlog::active(2) ? 1 : 0);
  EXPECT_EQ(p.state.eventEvaluationFlag, 0);
  EXPECT_EQ(p.state.continuousSolveFlag, 1);
  driver::set_assert_hold(hold_before);
  driver::set_assert_quiet(quiet_before);
}

// Two instances taking turns on one thread each find their own switch in the table.
TEST(Engine, PublishRewritesTheSwitchAnotherEngineChanged) {
  const std::uint8_t hold_before = driver::assert_hold();
  const bool quiet_before = driver::assert_quiet();
  const std::uint64_t mask_before = quarbel_solvers::qbxlog::mask();
  // Turns stream 2 on in addition to what was active, so the expected switch is 1 whatever the log
  // mask was before.
  quarbel_solvers::qbxlog::set_mask(mask_before | (std::uint64_t{1} << 2));
  ProbeInstance a;
  a.engine->publish();
  EXPECT_EQ(qbx_useStream[2], 1);
  qbx_useStream[2] = 0;  // what a quiet instance left behind
  // Nothing in the driver's state differs from the previous publish. Skipping the write because
  // the engine's own settings are unchanged would leave the 0 in place.
  a.engine->publish();
  EXPECT_EQ(qbx_useStream[2], 1);
  quarbel_solvers::qbxlog::set_mask(mask_before);
  driver::set_assert_hold(hold_before);
  driver::set_assert_quiet(quiet_before);
}

TEST(Engine, AbsorbTurnsAHeldAssertionIntoANote) {
  ProbeInstance p;
  const std::uint8_t hold_before = driver::assert_hold();
  // Hold 1 leaves a note for the driver. Hold 2 is the silent one: the notice is cleared as well,
  // but no note is made.
  for (const std::uint8_t hold : {1, 2}) {
    // Reset in each round, because the note from hold 1 would otherwise still be there when hold 2
    // is checked.
    driver::stores().noted_while_held = false;
    driver::set_assert_hold(hold);
    // Raises the notice by hand, in the way the C side would report an assertion that was held
    // back.
    p.state.assertNoticeFlag = 1;
    EXPECT_TRUE(p.engine->absorb(0));
    EXPECT_EQ(p.state.assertNoticeFlag, 0);
    EXPECT_EQ(driver::stores().noted_while_held, hold == 1) << int{hold};
  }
  driver::stores().noted_while_held = false;
  driver::set_assert_hold(hold_before);
}

// ---- The Part's single cases.

TEST(Engine, RemovedInitialEquationsAnswer) {
  ProbeInstance p;
  // A nonzero answer from the model means that the removed equations do not hold. It becomes an
  // error text, while 0 below is plain success.
  qbx_probe_result = 1;
  EXPECT_EQ(message(p.engine->call1_raw("functionRemovedInitialEquations")),
            quarbel_simulation_runtime::engine::REMOVED_INCONSISTENT);
  qbx_probe_result = 0;
  EXPECT_TRUE(p.engine->call1_raw("functionRemovedInitialEquations"));
}

TEST(Engine, ZeroCrossingsReachTheirArrays) {
  ProbeInstance p;
  // Only the start of a zero-crossing array is accepted. An address 8 bytes further on is refused,
  // even though it is just one double away.
  EXPECT_EQ(message(p.engine->call_zc(0, p.layout.zc_off + 8)),
            quarbel_simulation_runtime::engine::ZC_OUTSIDE);
  EXPECT_EQ(message(p.engine->call_roots(0, 4)), quarbel_simulation_runtime::engine::ZC_OUTSIDE);
  // The single 31 comes from call_roots, which evaluates the zero-crossing equations before it
  // finds that address 4 is no array. The refused call_zc runs nothing.
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{31}));
  ProbeInstance::forget_calls();
  ASSERT_TRUE(p.engine->call_zc(0, p.layout.zc_off));
  ASSERT_TRUE(p.engine->call_zc(0, p.layout.zc_pre_off));
  ASSERT_TRUE(p.engine->call_roots(0, p.layout.zc_spare_off));
  ASSERT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{32, 32, 31, 32}));
  // Each driver address must be translated to the matching C array: current, previous and spare.
  // Record 2 is skipped because it is the equations call of call_roots, which takes no array.
  EXPECT_EQ(qbx_probe_calls[0].pointer, p.zc[0].data());
  EXPECT_EQ(qbx_probe_calls[1].pointer, p.zc[1].data());
  EXPECT_EQ(qbx_probe_calls[3].pointer, p.zc[2].data());
}

TEST(Engine, NextTimeEventLandsInSlotZero) {
  ProbeInstance p;
  qbx_probe_next_time = 7.25;
  ASSERT_TRUE(p.engine->call1_raw("functionNextTimeEvent"));
  // The same value is read twice, once through the C struct and once at driver address 0, which
  // shows that both name the same memory.
  EXPECT_EQ(p.slot[0].time, 7.25);
  EXPECT_EQ(p.read_f64(0), 7.25);
}

TEST(Engine, BoundAttributesAreRefreshedEvenAfterAFailure) {
  ProbeInstance p;
  STATIC_REAL_DATA info[5]{};
  double nominal = 6.0;
  std::int32_t one = 1;
  for (auto& v : info) v.scalarCount = 1;
  // Only variable 1 has a nominal of its own. Its value belongs one double after the start of the
  // nominals, hence the offset of 8 in the checks.
  info[1].nominal = {1, &one, &nominal, 0};
  p.model.realVarInfo = info;
  qbx_probe_fail_word = 23;
  qbx_probe_fail_how = QBX_PROBE_ASSERT;
  EXPECT_EQ(message(p.engine->call1_raw("functionUpdateBoundVariableAttributes")),
            driver::ASSERTION_FAILED);
  // The copy to the driver's memory has to happen although the model function failed. The second
  // check shows that the state nominals are refreshed along with the variable nominals.
  EXPECT_EQ(p.read_f64(p.layout.real_nominal_off + 8), 6.0);
  EXPECT_EQ(p.read_f64(p.layout.state_nominal_off + 8), 6.0);
  p.model.realVarInfo = nullptr;
}

// "linearJacB" (n = 2 states, m = 1 input) writes its 2 values 32 bytes into the area; every
// matrix is the column function's results column by column.
TEST(Engine, MatricesAreTheColumnsInTheirAreas) {
  ProbeInstance p;
  const std::uint32_t lin = p.layout.lin_off;
  const quarbel_simulation_runtime::data::ExtraStarts starts =
      quarbel_simulation_runtime::data::extra(p.layout, &p.model, p.sizes);
  // The four linear matrices lie back to back. A has 2 x 2 values or 32 bytes, so B starts at 32.
  // B and C take 16 bytes each, which puts C at 48 and D at 64. D's one value ends the area at 72
  // bytes, or 9 doubles.
  const struct {
    const char* name;
    std::size_t jacobian;
    std::uint64_t address;
  } rows[] = {{"linearJacA", 0, lin},      {"linearJacB", 2, lin + 32},
              {"linearJacC", 3, lin + 48}, {"linearJacD", 4, lin + 64},
              {"reconJacF", 5, starts[5]}, {"reconJacH", 6, starts[6]}};
  EXPECT_EQ(starts[6], starts[5] + 16);
  for (const auto& r : rows) {
    // A shape holds the number of columns first and the number of rows second. Swapping them would
    // go unnoticed for the square A but not for B or C.
    const std::uint64_t columns = engine_probe::SHAPES[r.jacobian][0];
    const std::uint64_t n = engine_probe::SHAPES[r.jacobian][1];
    ASSERT_TRUE(p.engine->call1_raw(r.name)) << r.name;
    for (std::uint64_t c = 0; c < columns; ++c) {
      for (std::uint64_t k = 0; k < n; ++k) {
        // Storage is by column: value k of column c is at index c * n + k. In A, column 1 row 0 is
        // at index 2, 16 bytes in, and must read 100 * 2 + 0 = 200.
        EXPECT_EQ(p.read_f64(static_cast<std::uint32_t>(r.address + 8 * (c * n + k))),
                  100.0 * static_cast<double>(c + 1) + static_cast<double>(k))
            << r.name << " column " << c << " row " << k;
      }
    }
    // Each column is computed with its seed set, and the seeds must be zero again afterwards. A
    // seed left over would mix one column into the next evaluation.
    EXPECT_EQ(p.seeds[r.jacobian], std::vector<double>(columns, 0.0)) << r.name;
  }
  // Nothing follows D in the area.
  EXPECT_EQ(p.layout.lin_count, 9u);
}

TEST(Engine, MatrixThatDoesNotFitIsRefused) {
  ProbeInstance p;
  const double marker = -1.0;
  // Fills the whole area with -1 so that a partial write by a refused matrix would be visible.
  for (std::uint32_t i = 0; i < p.layout.lin_count; ++i) {
    ASSERT_TRUE(
        p.engine->write_bytes(p.layout.lin_off + 8 * i, std::as_bytes(std::span(&marker, 1))));
  }
  p.jacobians[4].columnCount = 2;  // D as 2 x 1 needs two values, one is reserved
  p.seeds[4].assign(2, 0.0);
  // Resizing the vector may move its storage, so the pointer in the Jacobian has to be taken
  // again.
  p.jacobians[4].forwardSeeds = p.seeds[4].data();
  EXPECT_EQ(message(p.engine->call1_raw("linearJacD")),
            "the linearJacD matrix does not fit the area reserved for it");
  p.jacobians[6].rowCount = 2;  // H as 1 x 2 in a 1 x 1 area
  p.results[6].assign(2, 0.0);
  p.jacobians[6].forwardResults = p.results[6].data();
  EXPECT_EQ(message(p.engine->call1_raw("reconJacH")),
            "the reconJacH matrix does not fit the area reserved for it");
  // The size is checked before any model function runs, including the constant equations of word
  // 0.
  EXPECT_EQ(qbx_probe_count, 0);
  for (std::uint32_t i = 0; i < p.layout.lin_count; ++i) {
    EXPECT_EQ(p.read_f64(p.layout.lin_off + 8 * i), -1.0);
  }
}

// A column function that fails, even by a jump at a stage without a frame of its own, stores
// nothing: under stage word 1 the failure is in the hit word.
TEST(Engine, FailingMatrixStoresNothing) {
  ProbeInstance p;
  const double marker = -1.0;
  for (std::uint32_t i = 0; i < p.layout.lin_count; ++i) {
    ASSERT_TRUE(
        p.engine->write_bytes(p.layout.lin_off + 8 * i, std::as_bytes(std::span(&marker, 1))));
  }
  // Each kind of failure is tried under stage word 1, where the status is success and only the hit
  // word tells, and then under 0, where the status itself fails.
  for (const std::int32_t how : {QBX_PROBE_THROW, QBX_PROBE_ASSERT, QBX_PROBE_PENDING}) {
    p.set_stage_word(1);
    p.write_i32(p.engine->error_stage_addr() + 4, 0);
    qbx_probe_fail_word = 48;
    qbx_probe_fail_how = how;
    EXPECT_EQ(message(p.engine->call1_raw("linearJacB")), "") << how;
    EXPECT_EQ(p.hit_word(), 1) << how;
    p.set_stage_word(0);
    // The throw is caught here as well, since this test has no outer frame that could receive the
    // jump.
    EXPECT_EQ(message(p.engine->call1_raw("linearJacB")), driver::ASSERTION_FAILED) << how;
    EXPECT_EQ(qbx_error_pending(), nullptr);
    EXPECT_EQ(p.thread.td.sim_jumper, nullptr);
  }
  // After six failed attempts the markers are intact, so a caller that overlooks the hit word
  // still reads the old matrix and not half of a new one.
  for (std::uint32_t i = 0; i < p.layout.lin_count; ++i) {
    EXPECT_EQ(p.read_f64(p.layout.lin_off + 8 * i), -1.0);
  }
}

TEST(Engine, FrameTextsOnlyFromTheWordsWithoutArguments) {
  ProbeInstance p;
  // The byte 0xFF cannot occur in UTF-8. It must come out as the replacement character U+FFFD,
  // encoded as EF BF BD, so that the driver receives valid text.
  qbx_probe_frame_text = "frame \xff text";
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Index i corresponds to word 54 + i, so these four give 54, 55, 59 and 60. The remaining
    // indices answer with an empty text and make no call.
    const bool frame = i == 0 || i == 1 || i == 5 || i == 6;
    EXPECT_EQ(p.engine->lin_frame(i), frame ? "frame \xEF\xBF\xBD text" : "") << i;
  }
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{54, 55, 59, 60}));
  qbx_probe_frame_text = nullptr;
  // A null text from the model is turned into an empty one.
  EXPECT_EQ(p.engine->lin_frame(0), "");
}

TEST(Engine, ExecAdapterReachesTheEngine) {
  ProbeInstance p;
  CEngine::E exec(*p.engine, 0);
  // The first argument selects the kind of work: 0 leads to the ODE function and 1 to the local
  // known variables.
  EXPECT_TRUE(exec.op(0, 0));
  EXPECT_TRUE(exec.op(2, 5));  // the parallel record is not loaded: no call
  // With the function gone, the operation below must succeed without a call, as the direct entries
  // do.
  p.cb.functionLocalKnownVars = nullptr;
  EXPECT_TRUE(exec.op(1, 0));
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{9}));
  // The worker pool's answer.
  EXPECT_EQ(exec.can_parallel(), quarbel_simulation_runtime::lattix::can_parallel());
  EXPECT_EQ(p.engine->lattix_can_parallel(), quarbel_simulation_runtime::lattix::can_parallel());
  EXPECT_TRUE(p.engine->call2_raw("lattixTask", 0, 1));
  // Without a task system functionODE is called directly.
  EXPECT_TRUE(p.engine->call1("functionODE", 0));
  // The one added 9 is from functionODE. The task call before it succeeded without running any
  // model function.
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{9, 9}));
  // False tells the caller that no task system took the work, which is why functionODE had to go
  // to the model directly.
  EXPECT_FALSE(p.engine->call_lattix_ode(0));
}

TEST(Engine, SpatialLatchesAreClearedBeforeTheRightCalls) {
  ProbeInstance p;
  p.model.numberOfSpatialDistributions = 1;
  ASSERT_TRUE(p.engine->call1_raw("functionInitSpatialDistribution"));
  auto* state = static_cast<quarbel_solvers::spatial::SpatialState*>(p.state.spatialState);
  const double points[2] = {0.0, 1.0};
  const double values[2] = {1.0, 2.0};
  state->init_profile(0, points, values);
  (void)state->value(0, true, 1, 0.0, 0.0);  // the start position
  // Sets the latch again and returns whether it is set, so each use checks its own precondition.
  const auto latch = [&] {
    (void)state->value(0, true, 1, 0.0, 2.0);  // beyond the profile: sets the latch
    return state->needs_history(false);
  };
  ASSERT_TRUE(latch());
  // The first six rows discard the latch before evaluating and the last two, both algebraics, keep
  // it. The std::function member lets lambdas of different types share one table.
  const struct {
    const char* what;
    bool clears;
    std::function<quarbel::Status()> call;
  } rows[] = {
      {"call1 ODE", true, [&] { return p.engine->call1("functionODE", 0); }},
      {"call1 zero-crossing equations", true,
       [&] { return p.engine->call1("functionZeroCrossingsEquations", 0); }},
      {"call_step 0", true, [&] { return p.engine->call_step(0, 0); }},
      {"call_step 2", true, [&] { return p.engine->call_step(2, 0); }},
      {"call_continuous", true, [&] { return p.engine->call_continuous(0); }},
      {"call_roots", true, [&] { return p.engine->call_roots(0, p.layout.zc_off); }},
      {"call_step 1", false, [&] { return p.engine->call_step(1, 0); }},
      {"call1 algebraics", false, [&] { return p.engine->call1("functionAlgebraics", 0); }},
  };
  for (const auto& r : rows) {
    // A row that clears the latch would leave nothing for the next one to observe, so it is set
    // anew each time.
    ASSERT_TRUE(latch());
    EXPECT_TRUE(r.call()) << r.what;
    EXPECT_EQ(state->needs_history(false), !r.clears) << r.what;
  }
}

TEST(Engine, TimersCountTheModelCalls) {
  namespace rtclock = quarbel_sim_meta::rtclock;
  ProbeInstance p;
  // Without enabled timers there is no clock for any name, so this has to be checked before
  // enable(true).
  EXPECT_EQ(quarbel_simulation_runtime::engine::model_fn_clock("functionODE"), std::nullopt);
  rtclock::enable(true);
  EXPECT_EQ(quarbel_simulation_runtime::engine::model_fn_clock("functionODE"), 8);
  // This entry has no clock by name even with the timers on. The DAE clock is counted through
  // evaluateDAEResiduals instead.
  EXPECT_EQ(quarbel_simulation_runtime::engine::model_fn_clock("functionDAE"), std::nullopt);
  ASSERT_TRUE(p.engine->call_step(0, 0));
  ASSERT_TRUE(p.engine->call1("functionODE", 0));
  ASSERT_TRUE(p.engine->call_step(1, 0));
  ASSERT_TRUE(p.engine->call_roots(0, p.layout.zc_off));
  ASSERT_TRUE(p.engine->call_zc(0, p.layout.zc_off));
  // The call is refused because the model has no residual function, yet it still counts as one on
  // the DAE clock.
  ASSERT_TRUE(p.engine->call2("evaluateDAEResiduals", 0, 0).error().message ==
              quarbel_simulation_runtime::engine::NO_DAE_RESIDUAL);
  const rtclock::Clocks* clocks = rtclock::enabled();
  ASSERT_NE(clocks, nullptr);
  // The two ODE counts come from call_step 0 and call1. call_roots counts once for the equations
  // and once for the crossings, and call_zc adds the second crossing.
  EXPECT_EQ(clocks->count[rtclock::ODE], 2u);
  EXPECT_EQ(clocks->count[rtclock::ALGEBRAICS], 1u);
  EXPECT_EQ(clocks->count[rtclock::ZC_EQUATIONS], 1u);
  EXPECT_EQ(clocks->count[rtclock::ZERO_CROSSINGS], 2u);
  EXPECT_EQ(clocks->count[rtclock::DAE], 1u);
  // The timers are global to the process or thread and not owned by the instance, so leaving them
  // on would affect later tests.
  rtclock::enable(false);
}

// The clock initialisation of the assembly is not repeated; a later one runs the generated
// initialisation again and maps the new clock records.
double clock_value = 0.0;
// Plays the generated initialisation: it puts a new zeroed record in place and fills in the
// current clock_value, so the number read later tells which run made the record. The memory comes
// from calloc and must be released with free.
int allocate_clocks(SIM_DATA* data, THREAD_DATA*) {
  auto* clock = static_cast<BASECLOCK_DATA*>(calloc(1, sizeof(BASECLOCK_DATA)));
  clock->clockReal0 = clock_value;
  data->state->baseClocks = clock;
  return 0;
}

TEST(Engine, ClockInitialisationRunsOnceAfterAssembly) {
  ProbeInstance p;
  p.model.numberOfBaseClocks = 1;
  p.cb.functionInitSynchronous = allocate_clocks;
  // The layout is made from these counts, so they have to agree with the model's number of base
  // clocks for the record to get a place.
  p.counts.base_clocks = 1;
  clock_value = 1.5;
  // Has to come before rebuild, which maps the clock record that exists at that moment.
  allocate_clocks(&p.data, nullptr);
  p.rebuild();
  EXPECT_EQ(p.read_f64(p.layout.base_clock_off), 1.5);
  // Marks the initialisation as already done. The next request uses up this mark and leaves 1.5 in
  // place, although clock_value is 2.5 by then, and the one after it really runs.
  quarbel_simulation_runtime::sync::set_initialised(&p.data);
  clock_value = 2.5;
  ASSERT_TRUE(p.engine->call1_raw("functionInitSynchronous"));
  EXPECT_EQ(p.read_f64(p.layout.base_clock_off), 1.5);
  ASSERT_TRUE(p.engine->call1_raw("functionInitSynchronous"));
  EXPECT_EQ(p.read_f64(p.layout.base_clock_off), 2.5);
  // The engine maps the clock record, so it is destroyed before the record is freed. The mark kept
  // for this data address is dropped last, or another instance at the same address could inherit
  // it.
  p.engine.reset();
  free(p.state.baseClocks);
  p.state.baseClocks = nullptr;
  quarbel_simulation_runtime::sync::forget(&p.data);
}

TEST(Engine, EquationsSynchronousSplitsTheFlatIndex) {
  ProbeInstance p;
  BASECLOCK_DATA clocks[3]{};
  // The sub-clocks are numbered through all base clocks: 0 and 1 belong to clock 0, clock 1 has
  // none and is passed over, and 2 to 4 belong to clock 2. Flat index 4 is therefore 4 - 2 = 2
  // within clock 2.
  clocks[0].subClockCount = 2;
  clocks[1].subClockCount = 0;
  clocks[2].subClockCount = 3;
  p.model.numberOfBaseClocks = 3;
  p.state.baseClocks = clocks;
  for (const std::int32_t flat : {0, 1, 2, 4, 5}) {
    // An index past the last sub-clock is also a success. It simply calls nothing.
    ASSERT_TRUE(p.engine->call2_raw("functionEquationsSynchronous", 0, flat));
  }
  ASSERT_EQ(qbx_probe_count, 4);  // 5 is beyond the sub-clocks: nothing runs
  const std::int64_t expected[4][2] = {{0, 0}, {0, 1}, {2, 0}, {2, 2}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(qbx_probe_calls[i].arguments[0], expected[i][0]);
    EXPECT_EQ(qbx_probe_calls[i].arguments[1], expected[i][1]);
  }
  p.state.baseClocks = nullptr;
}

// The static-data functions of the nonlinear systems run under the call-stage rule and the
// first failure stops the others.
int static_data_calls = 0;
// Counts its runs and asserts for the system with equationId 2, so the counter shows how far the
// loop over the systems came.
void static_data(SIM_DATA*, THREAD_DATA* td, NONLINEAR_SYSTEM_DATA* system, void*, void*) {
  ++static_data_calls;
  if (system->equationId == 2) qbx_assert_simulation(td, qbx_dummyFileInfo, "bad system");
}

TEST(Engine, StaticSystemDataStopsAtTheFirstFailure) {
  ProbeInstance p;
  NONLINEAR_SYSTEM_DATA systems[3]{};
  for (int i = 0; i < 3; ++i) {
    systems[i].equationId = i + 1;
    // The field has a generic function type. The engine must call it with exactly the parameters
    // of static_data, as calling through another type is undefined.
    systems[i].staticDataCallback = reinterpret_cast<qbx_generic_fn>(static_data);
  }
  p.model.numberOfNonLinearSystems = 3;
  p.state.nonlinearSystems = systems;
  static_data_calls = 0;
  p.engine->update_static_system_data(false);
  // The first system succeeds, the second asserts and the third is not reached.
  EXPECT_EQ(static_data_calls, 2);
  // The failure is consumed inside the update, so it cannot surface in some later, unrelated call.
  EXPECT_EQ(qbx_error_pending(), nullptr);
  p.state.nonlinearSystems = nullptr;
}

// A null thread data: the calls run directly and nothing is taken.
TEST(Engine, WithoutThreadData) {
  ProbeInstance p(false);
  EXPECT_TRUE(p.engine->call_step(0, 0));
  EXPECT_TRUE(p.engine->call1_raw("linearJacA"));
  // The probe records stage -1 when it is given no thread data from which to read one.
  EXPECT_EQ(qbx_probe_calls[0].stage, -1);
}

}  // namespace
