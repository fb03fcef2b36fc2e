/*
 * Pins down the simulation flag table, the name lists for solver and Jacobian methods, and the
 * flag record that belongs to each thread. Store tests put a record in place with set_flags or
 * swap_flags and read it back through with, which lends it to a reader, or flags, which returns a
 * copy. set_flags also resets the thread's logging in qbxlog, while swap_flags only exchanges
 * records; the mask and the generation counter tell the two apart. Outside the death tests,
 * records are replaced only on short-lived threads, so nothing stays behind on the thread that
 * runs the tests.
 */
#include "quarbel_solvers/simflags.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "quarbel_solvers/qbxlog.hpp"

namespace sf = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;

namespace {

// The one is widened to 64 bits before the shift because the masks use positions up to 63;
// shifting a plain int that far would be undefined. n has to lie in 0 to 63.
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

// Runs `body` on a thread of its own, so that it sees a record nobody has touched yet.
template <class Body>
void on_fresh_thread(Body body) {
  std::thread worker(body);
  // Joining before the return keeps anything the body captured by reference alive and lets its
  // failures count for the test that is still running.
  worker.join();
}

TEST(FlagTable, HoldsTheKnownNamesOnceEach) {
  std::set<std::string_view> names;
  int switches = 0;
  for (const sf::FlagSpec& row : sf::FLAG_TABLE) {
    // A repeated name fails to enter the set and is reported by name. With no repeats the set size
    // equals the row count, and 30 switches among 158 rows leave 128 flags that take a value.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.name.starts_with("-")) << row.name;
    switches += row.takes_value ? 0 : 1;
  }
  EXPECT_EQ(names.size(), 158u);
  EXPECT_EQ(switches, 30);
  EXPECT_FALSE(sf::find_flag("solver"));  // an alias of "s", not a row
}

// Row r is classic flag number r + 1 before "listVariables" (row 65) and r after it; the
// classic numbers below are those of the classic runtime's flag table.
TEST(FlagTable, FollowsTheClassicFlagNumbers) {
  struct Pin {
    int classic_number;
    std::string_view name;
    bool takes_value;
  };
  const Pin pins[] = {
      {1, "abortSlowSimulation", false}, {2, "alarm", true},
      {18, "help", true},                {26, "homotopyOnFirstTry", false},
      {27, "noHomotopyOnFirstTry", false}, {40, "idaScaling", false},
      {53, "ipopt_jac", true},           {59, "l_datarec", false},
      {60, "logFormat", true},           {65, "lssMinSize", true},
      {66, "lv", true},                  {68, "lv_time", true},
      {69, "lv_system", true},           {77, "tzo", false},
      {85, "newtonJacUpdates", true},    {109, "override", true},
      {110, "overrideFile", true},       {116, "gbm", true},
      {118, "gbctrl_evnt_reinit", false}, {120, "gbctrl_fhr", false},
      {133, "s", true},                  {147, "tolerance", true},
      {150, "w", false},                 {157, "lattixDumpStages", true},
  };
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.name);
    // Classic numbers start at 1 and rows at 0, and the extra row 65 cancels that shift from there
    // on: 65 (lssMinSize) lands in row 64, 66 (lv) in row 66, and 157 in row 157, the last one.
    const std::size_t row = pin.classic_number <= 65 ? pin.classic_number - 1 : pin.classic_number;
    EXPECT_EQ(sf::FLAG_TABLE[row].name, pin.name);
    EXPECT_EQ(sf::FLAG_TABLE[row].takes_value, pin.takes_value);
    // The lookup must lead to the same row as the arithmetic, so its result can be used directly
    // as an index into FLAG_TABLE.
    EXPECT_EQ(sf::find_flag(pin.name), row);
  }
  EXPECT_EQ(sf::FLAG_TABLE[65].name, "listVariables");
  EXPECT_FALSE(sf::FLAG_TABLE[65].takes_value);
}

TEST(SolverMethods, MapFifteenNamesToKinds) {
  // A wrong size ends the test here, because the loop below indexes SOLVER_METHODS by the length
  // of its own list and could run past the end.
  ASSERT_EQ(sf::SOLVER_METHODS.size(), 15u);
  struct Row {
    std::string_view name;
    sf::SolverKind::Code kind;
  };
  // Several names share a kind: dassl and dasslrt both give 1, and the seven from rungekutta to
  // rungekuttassc give 6, so a kind cannot be turned back into a name. Positions are compared too,
  // so reordering SOLVER_METHODS fails the test.
  const Row rows[] = {
      {"auto", 0},      {"dassl", 1},     {"dasslrt", 1},       {"euler", 5},
      {"rungekutta", 6}, {"heun", 6},      {"impeuler", 6},      {"trapezoid", 6},
      {"imprungekutta", 6}, {"irksco", 6}, {"rungekuttassc", 6}, {"gbode", 4},
      {"ida", 2},       {"cvode", 3},     {"optimization", 7},
  };
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(sf::SOLVER_METHODS[k].text, rows[k].name);
    EXPECT_EQ(sf::SOLVER_METHODS[k].code, rows[k].kind) << rows[k].name;
  }
}

TEST(JacobianMethod, NamesEveryCode) {
  const std::string_view names[] = {"coloredNumerical",  "internalNumerical",
                                    "coloredSymbolical", "coloredSymbolicalAdjoint",
                                    "numerical",         "symbolical",
                                    "bicoloredSymbolical"};
  for (std::uint8_t code = 0; code < 7; ++code) {
    EXPECT_EQ(sf::JacobianMethod::name(code), names[code]);
  }
  // Codes above 6 yield the last name instead of an error, so a printed bicoloredSymbolical can
  // mean code 6, a stray code such as 9, or a method that was not set.
  EXPECT_EQ(sf::JacobianMethod::name(9), "bicoloredSymbolical");
  EXPECT_EQ(sf::JacobianMethod::name(sf::JacobianMethod::unset), "bicoloredSymbolical");
}

TEST(FlagStore, AFreshThreadReadsTheDefaultRecord) {
  on_fresh_thread([] {
    sf::with([](const sf::SimFlags& f) {
      // The codes do not share one starting value: s, idaLS and jacobian begin at 255, nls, ls,
      // nlsLS, lss and newton at 0, and the two cvode fields at 2. Zero is therefore no general
      // sign of an untouched field.
      EXPECT_EQ(f.s, 255);
      EXPECT_EQ(f.iim, sf::InitMethod::symbolic);
      EXPECT_EQ(f.homotopyOnFirstTry, 2);
      EXPECT_EQ(f.log_mask, 0u);
      EXPECT_EQ(f.nls, 0);
      EXPECT_EQ(f.ls, 0);
      EXPECT_EQ(f.nlsLS, 0);
      EXPECT_EQ(f.lss, 0);
      EXPECT_EQ(f.newton, 0);
      EXPECT_EQ(f.idaLS, 255);
      EXPECT_EQ(f.jacobian, 255);
      EXPECT_EQ(f.cvodeLinearMultistepMethod, 2);
      EXPECT_EQ(f.cvodeNonlinearSolverIteration, 2);
      EXPECT_EQ(f.homBacktraceStrategy, sf::HomBacktrace::fix);
      EXPECT_FALSE(f.log_xml);
      EXPECT_FALSE(f.log_tcp);
      // This asks whether a tolerance is present, not whether it is zero; a stored 0.0 would count
      // as given.
      EXPECT_FALSE(f.tolerance);
      EXPECT_FALSE(f.w);
      EXPECT_TRUE(f.arguments.empty());
      EXPECT_TRUE(f.gb_options.empty());
    });
  });
}

TEST(FlagStore, WithReturnsTheReadersResultAndAllowsNestedReads) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.initialStepSize = 1e-3;
    mine.maxIntegrationOrder = 3;
    sf::set_flags(mine);
    const double h0 = sf::with([](const sf::SimFlags& f) { return *f.initialStepSize; });
    EXPECT_EQ(h0, 1e-3);
    // Two readers are active on this thread during the inner calls. The store has to accept that,
    // although it refuses to replace the record while a reader runs.
    const int order = sf::with([](const sf::SimFlags&) {
      // A reader may read again, and copy.
      EXPECT_EQ(sf::flags().maxIntegrationOrder, 3);
      return sf::with([](const sf::SimFlags& f) { return *f.maxIntegrationOrder; });
    });
    EXPECT_EQ(order, 3);
  });
}

TEST(FlagStore, FlagsIsAnIndependentCopy) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.override_pairs = {{"x", "1"}};
    sf::set_flags(mine);
    sf::SimFlags copy = sf::flags();
    // The pairs in the copy are its own, so replacing them must not show through in the thread's
    // record, which still has "1" for x.
    copy.override_pairs = {{"x", "2"}};
    copy.tolerance = 1e-9;
    sf::with([](const sf::SimFlags& f) {
      EXPECT_EQ(f.override_pairs.at(0).second, "1");
      EXPECT_FALSE(f.tolerance);
    });
  });
}

TEST(FlagStore, SwapTwiceRestoresBothSides) {
  on_fresh_thread([] {
    sf::SimFlags instance_a;
    instance_a.tolerance = 1e-4;
    instance_a.r = "a.mat";
    sf::SimFlags thread_own;
    thread_own.tolerance = 1e-8;
    sf::set_flags(thread_own);

    // The exchange goes both ways: the thread gets 1e-4, and instance_a holds the thread's own
    // 1e-8 until the second call. Writing to instance_a in between would change what the thread
    // gets back.
    sf::swap_flags(instance_a);  // entering instance A
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.tolerance; }), 1e-4);
    EXPECT_EQ(instance_a.tolerance, 1e-8);
    // The whole record moves, not single fields: r was never set in thread_own, so it is empty
    // here.
    EXPECT_FALSE(instance_a.r);

    sf::swap_flags(instance_a);  // leaving it
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.tolerance; }), 1e-8);
    EXPECT_EQ(instance_a.tolerance, 1e-4);
    EXPECT_EQ(instance_a.r, "a.mat");
  });
}

// The boxed record changes hands the same way; the box the thread gave away is the one it gets
// back, and a box copied or moved from keeps its record apart from the copy.
TEST(FlagStore, BoxedSwapTwiceRestoresBothSides) {
  on_fresh_thread([] {
    sf::FlagsBox instance;
    instance->tolerance = 1e-4;
    instance->r = "a.mat";
    sf::SimFlags thread_own;
    thread_own.tolerance = 1e-8;
    sf::set_flags(thread_own);

    sf::swap_flags(instance);  // entering
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.tolerance; }), 1e-4);
    EXPECT_EQ(sf::flags().r, "a.mat");
    EXPECT_EQ(instance->tolerance, 1e-8);
    EXPECT_FALSE(instance->r);
    // A reader gets the record as const, so a change means taking a copy, editing it and handing
    // it to set_flags. The thread holds the instance's record at this point, so the stop time ends
    // up in the box after the next swap.
    sf::SimFlags changed = sf::flags();
    changed.stopTime = 3.0;
    sf::set_flags(changed);  // the instance changes its own record while entered

    sf::swap_flags(instance);  // leaving
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.tolerance; }), 1e-8);
    EXPECT_FALSE(sf::flags().stopTime);
    EXPECT_EQ(instance->tolerance, 1e-4);
    EXPECT_EQ(instance->stopTime, 3.0);
    EXPECT_EQ(instance->r, "a.mat");

    sf::FlagsBox copy = instance;
    copy->stopTime = 4.0;
    EXPECT_EQ(instance->stopTime, 3.0);
    sf::FlagsBox moved = std::move(copy);
    EXPECT_EQ(moved->stopTime, 4.0);
    // A moved-from box holds the default record.
    EXPECT_FALSE(copy->stopTime);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(copy->tolerance);
  });
}

// Two instances, each keeping its own record between calls, entered from two threads that
// change places every round: each entry sees the instance's record, and each exit gives the
// thread its own record back.
TEST(FlagStore, InstancesKeepTheirRecordsAcrossThreads) {
  sf::SimFlags first;
  first.stopTime = 1.0;
  sf::SimFlags second;
  second.stopTime = 2.0;
  second.log_mask = bit(12);
  // Makes one entry and one exit on the calling thread. Between the two swaps the instance holds
  // the thread's empty record, so its stop time can be checked only after the second one.
  const auto call = [](sf::SimFlags& instance, double expected) {
    sf::swap_flags(instance);  // entry
    // An absent stop time reads as -1, which matches neither 1.0 nor 2.0, so the check fails
    // cleanly instead of dereferencing an empty value.
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return f.stopTime.value_or(-1); }), expected);
    sf::swap_flags(instance);  // exit
    EXPECT_EQ(instance.stopTime, expected);
    EXPECT_FALSE(sf::with([](const sf::SimFlags& f) { return f.stopTime.has_value(); }));
  };
  for (int round = 0; round < 4; ++round) {
    sf::SimFlags& on_a = round % 2 == 0 ? first : second;
    sf::SimFlags& on_b = round % 2 == 0 ? second : first;
    std::thread a([&] { call(on_a, on_a.stopTime.value()); });
    std::thread b([&] { call(on_b, on_b.stopTime.value()); });
    // Both threads end before the next round hands the instances over, so no instance is swapped
    // by two threads at once.
    a.join();
    b.join();
  }
  EXPECT_EQ(first.stopTime, 1.0);
  EXPECT_EQ(second.stopTime, 2.0);
  EXPECT_EQ(second.log_mask, bit(12));
  EXPECT_FALSE(sf::with([](const sf::SimFlags& f) { return f.stopTime.has_value(); }));
}

// A worker thread of the parallel evaluation starts with a copy of the creating thread's record.
TEST(FlagStore, AWorkerGetsACopyOfTheCreatorsFlags) {
  on_fresh_thread([] {
    sf::SimFlags creator;
    creator.lattixNumThreads = 4;
    creator.gb_options = {{"gbm", "esdirk2"}};
    creator.log_mask = bit(1) | bit(47);
    sf::set_flags(creator);
    // flags reads the record of the calling thread, so the copy has to be taken here; taken inside
    // the worker it would be the default record.
    sf::SimFlags for_worker = sf::flags();
    // Without mutable the captured record would be const, and std::move would copy it instead of
    // moving it.
    std::thread worker([copy = std::move(for_worker)]() mutable {
      sf::set_flags(std::move(copy));
      EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.lattixNumThreads; }), 4);
      // Setting the record also sets the worker's own logging mask, so both streams are on there
      // without a further call.
      EXPECT_EQ(qbxlog::mask(), bit(1) | bit(47));
      sf::SimFlags changed = sf::flags();
      changed.lattixNumThreads = 1;
      sf::set_flags(changed);
    });
    worker.join();
    EXPECT_EQ(sf::with([](const sf::SimFlags& f) { return *f.lattixNumThreads; }), 4);
    EXPECT_EQ(sf::flags().gb_options.at(0).second, "esdirk2");
  });
}

TEST(SetFlags, ResetsTheThreadsLogging) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.log_mask = bit(1) | bit(32) | bit(63);
    mine.log_xml = true;
    // The counter is unsigned, so the difference taken below stays right even if it wraps from its
    // maximum to 0.
    const std::uint32_t before = qbxlog::generation();
    sf::set_flags(mine);
    EXPECT_EQ(qbxlog::mask(), bit(1) | bit(32) | bit(63));
    EXPECT_TRUE(qbxlog::xml());
    EXPECT_TRUE(qbxlog::store::imp::STATE.logging_on);
    // Without lv_time the requested mask is active at once, and nothing is held back for later.
    EXPECT_EQ(qbxlog::store::imp::STATE.saved_mask, 0u);
    // Other threads may raise the counter too; ours raised it at least once.
    EXPECT_GE(qbxlog::generation() - before, 1u);

    mine.log_xml = false;
    sf::set_flags(mine);
    EXPECT_FALSE(qbxlog::xml());
  });
}

TEST(SetFlags, WithALogWindowStartsDeactivated) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.log_mask = bit(1) | bit(2) | bit(32) | bit(47) | bit(54) | bit(63);
    mine.lv_time = std::pair{1.0, 2.0};
    const std::uint32_t before = qbxlog::generation();
    sf::set_flags(mine);
    // Bits 32 and 47 are off until the window opens. 1, 2 and 54 stay on as default streams, and
    // 63 stays because it was requested.
    EXPECT_EQ(qbxlog::mask(), bit(1) | bit(2) | bit(54) | bit(63));
    EXPECT_FALSE(qbxlog::store::imp::STATE.logging_on);
    // The full request is kept aside, since the reduced mask alone could not tell reactivate which
    // streams to bring back.
    EXPECT_EQ(qbxlog::store::imp::STATE.saved_mask, mine.log_mask);
    EXPECT_GE(qbxlog::generation() - before, 2u);
    // Entering the window brings the requested streams back.
    qbxlog::reactivate();
    EXPECT_EQ(qbxlog::mask(), mine.log_mask);
  });
}

// Nothing else changes logging settings while this test runs, so the counter moves by exactly
// the increments of set_flags: one for the new mask, one more for the deactivation.
TEST(SetFlags, RaisesTheGenerationOnceAndTwiceWithALogWindow) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.log_mask = bit(1) | bit(12);
    mine.log_xml = true;
    std::uint32_t before = qbxlog::generation();
    sf::set_flags(mine);
    EXPECT_EQ(qbxlog::generation() - before, 1u);
    mine.lv_time = std::pair{0.0, 1.0};
    before = qbxlog::generation();
    sf::set_flags(mine);
    EXPECT_EQ(qbxlog::generation() - before, 2u);
    // swap_flags leaves logging alone: the deactivated mask stays.
    sf::SimFlags other;
    before = qbxlog::generation();
    // The thread now has a default record with log_mask 0, yet the active mask is still the one
    // from the last set_flags. After a swap, record and logging can disagree.
    sf::swap_flags(other);
    EXPECT_EQ(qbxlog::generation(), before);
    EXPECT_EQ(qbxlog::mask(), bit(1) | bit(2) | bit(54));
  });
}

TEST(SetFlags, WithoutBit63TheDeactivatedMaskKeepsOnlyTheDefaultStreams) {
  on_fresh_thread([] {
    sf::SimFlags mine;
    mine.log_mask = bit(32);
    // The presence of lv_time decides, not its length: a window from 0 to 0 still deactivates.
    // Bits 1, 2 and 54 then come on although only bit 32 was requested.
    mine.lv_time = std::pair{0.0, 0.0};
    sf::set_flags(mine);
    EXPECT_EQ(qbxlog::mask(), bit(1) | bit(2) | bit(54));
  });
}

using FlagStoreDeathTest = ::testing::Test;

TEST_F(FlagStoreDeathTest, ReplacingTheRecordInsideAReaderIsRefused) {
  // This style runs the test binary afresh for the child process instead of continuing in a plain
  // fork, which matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement dies in a child process, so the parent's record is untouched; the text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(sf::with([](const sf::SimFlags&) { sf::set_flags(sf::SimFlags{}); }),
               "set_flags called while a reader");
  EXPECT_DEATH(sf::with([](const sf::SimFlags&) {
                 sf::SimFlags other;
                 sf::swap_flags(other);
               }),
               "swap_flags called while a reader");
}

TEST(ProcessSwitches, StartWithCvodeLinkedAndNoExecutableMode) {
  // Both checks hold only while nothing earlier in the process has changed these switches.
  EXPECT_TRUE(sf::cvode_linked());
  EXPECT_FALSE(sf::executable_served());
}

}  // namespace
