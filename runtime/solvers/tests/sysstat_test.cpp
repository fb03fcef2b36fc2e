/*
 * Exercises the solver statistics table through its open and close calls: begin opens a timing,
 * end closes the innermost open one and adds it to a record found by kind and index. The table and
 * the clock are shared by the whole process, so the fixture resets both around each of its tests.
 * Time is moved by hand in milliseconds, while the records report seconds. Solves may nest, and
 * the tests pin down which values an enclosing solve keeps for itself.
 */
#include "quarbel_solvers/sysstat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarbel_solvers/clock.hpp"

namespace {

using namespace quarbel_solvers;
using sysstat::kind_linear;
using sysstat::kind_nonlinear;

// A clock the test moves by hand, in milliseconds.
double fake_now = 0.0;
double fake_clock() {
  return fake_now;
}

// Collection on, an empty table and the hand-moved clock; everything back off afterwards.
class SysStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000.0;
    clock::set_clock(fake_clock);
    sysstat::reset_for_testing(true);
  }
  // GoogleTest runs this even when an ASSERT has left the test body early, so the hand-moved clock
  // and the enabled table don't leak into later tests.
  void TearDown() override {
    sysstat::reset_for_testing(false);
    clock::set_clock(nullptr);
  }
};

// Runs without the fixture, so it has to switch collection off itself. Both the open timings and
// the stored slots must stay empty, not just the list that records() returns.
TEST(SysStatDisabled, OperationsLeaveTheTableEmpty) {
  sysstat::reset_for_testing(false);
  sysstat::begin(3, kind_nonlinear, 4, 16);
  sysstat::mark_assembly_done();
  sysstat::add_assembly_ms(5.0);
  sysstat::end({1, 2, 3});
  EXPECT_TRUE(sysstat::records().empty());
  EXPECT_TRUE(sysstat::TABLE.open.empty());
  EXPECT_TRUE(sysstat::TABLE.slots.empty());
  EXPECT_FALSE(sysstat::find(kind_nonlinear, 3).has_value());
}

TEST_F(SysStatTest, RepeatedSolvesShareOneRecordAndKeepTheFirstSize) {
  sysstat::begin(7, kind_linear, 10, 30);
  fake_now += 250.0;
  sysstat::end({0, 0, 0});
  // The second solve passes another size and nonzero count, which the record must ignore. Only
  // calls and time accumulate: 250 ms + 750 ms gives 1.0 s.
  sysstat::begin(7, kind_linear, 99, 999);
  fake_now += 750.0;
  sysstat::end({0, 0, 0});

  const auto records = sysstat::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].calls, 2u);
  EXPECT_EQ(records[0].size, 10u);
  EXPECT_EQ(records[0].nonzeros, 30u);
  EXPECT_EQ(records[0].index, 7);
  EXPECT_DOUBLE_EQ(records[0].total_time, 1.0);
}

TEST_F(SysStatTest, KindsOfOneIndexAreSeparateRecordsInOrderOfAppearance) {
  sysstat::begin(2, kind_nonlinear, 3, 9);
  sysstat::end({4, 5, 6});
  sysstat::begin(2, kind_linear, 3, 5);
  sysstat::end({0, 0, 0});
  sysstat::begin(1, kind_linear, 1, 1);
  sysstat::end({0, 0, 0});

  const auto records = sysstat::records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, kind_nonlinear);
  EXPECT_EQ(records[1].kind, kind_linear);
  EXPECT_EQ(records[2].index, 1);
  // The argument order differs between the calls: find takes the kind first, begin the index
  // first.
  const auto nonlinear = sysstat::find(kind_nonlinear, 2);
  ASSERT_TRUE(nonlinear.has_value());
  EXPECT_EQ(nonlinear->iterations, 4u);
  EXPECT_EQ(nonlinear->function_evaluations, 5u);
  EXPECT_EQ(nonlinear->jacobian_evaluations, 6u);
  EXPECT_EQ(sysstat::find(kind_linear, 2)->nonzeros, 5u);
  EXPECT_FALSE(sysstat::find(kind_nonlinear, 1).has_value());
}

TEST_F(SysStatTest, EndWithoutOpenTimingDoesNothing) {
  sysstat::end({1, 1, 1});
  EXPECT_TRUE(sysstat::records().empty());
  sysstat::begin(0, kind_linear, 2, 2);
  sysstat::end({0, 0, 0});
  // The first end has already closed the timing, so this one must not add a call or its counts to
  // the finished record.
  sysstat::end({1, 1, 1});
  ASSERT_EQ(sysstat::records().size(), 1u);
  EXPECT_EQ(sysstat::records()[0].calls, 1u);
  EXPECT_EQ(sysstat::records()[0].iterations, 0u);
}

// Counts are exclusive of nested solves, times inclusive.
TEST_F(SysStatTest, NestedSolveCountsAreSubtractedFromTheEnclosingOne) {
  sysstat::begin(1, kind_nonlinear, 5, 25);  // outer at 1000 ms
  fake_now += 100.0;
  sysstat::begin(2, kind_nonlinear, 3, 9);  // inner at 1100 ms
  fake_now += 300.0;
  sysstat::end({10, 20, 5});  // inner ends at 1400 ms
  fake_now += 600.0;
  sysstat::end({15, 30, 8});  // outer ends at 2000 ms

  const auto outer = sysstat::find(kind_nonlinear, 1);
  const auto inner = sysstat::find(kind_nonlinear, 2);
  ASSERT_TRUE(outer && inner);
  EXPECT_EQ(inner->iterations, 10u);
  EXPECT_EQ(inner->function_evaluations, 20u);
  EXPECT_EQ(inner->jacobian_evaluations, 5u);
  // The outer solve reported 15, 30 and 8, and the inner 10, 20 and 5 are taken off, leaving 5, 10
  // and 3. Its time still includes the inner 300 ms: 2000 - 1000 ms is 1.0 s.
  EXPECT_EQ(outer->iterations, 5u);
  EXPECT_EQ(outer->function_evaluations, 10u);
  EXPECT_EQ(outer->jacobian_evaluations, 3u);
  EXPECT_DOUBLE_EQ(inner->total_time, 0.3);
  EXPECT_DOUBLE_EQ(outer->total_time, 1.0);
  EXPECT_TRUE(sysstat::TABLE.open.empty());
}

// A nested solve that reports more than its enclosing one wraps around in unsigned arithmetic.
TEST_F(SysStatTest, CountsWrapWhenANestedSolveReportsMore) {
  sysstat::begin(1, kind_nonlinear, 1, 1);
  sysstat::begin(2, kind_nonlinear, 1, 1);
  sysstat::end({3, 0, 0});
  sysstat::end({1, 0, 0});
  // 1 - 3 in 64-bit unsigned arithmetic is 2^64 - 2, one below the maximum.
  EXPECT_EQ(sysstat::find(kind_nonlinear, 1)->iterations,
            std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST_F(SysStatTest, FirstAssemblyMarkOfALinearTimingWins) {
  sysstat::begin(4, kind_linear, 8, 20);
  fake_now += 40.0;
  sysstat::mark_assembly_done();
  fake_now += 60.0;
  sysstat::mark_assembly_done();
  fake_now += 100.0;
  sysstat::end({0, 0, 0});
  const auto record = sysstat::find(kind_linear, 4);
  ASSERT_TRUE(record);
  // The first mark falls 40 ms after begin; the second, at 100 ms, must not replace it. The total
  // runs on to 200 ms.
  EXPECT_DOUBLE_EQ(record->assembly_time, 0.04);
  EXPECT_DOUBLE_EQ(record->total_time, 0.2);
}

TEST_F(SysStatTest, AssemblyMarkIgnoresNonlinearTimings) {
  sysstat::begin(4, kind_nonlinear, 8, 20);
  fake_now += 40.0;
  sysstat::mark_assembly_done();
  sysstat::end({0, 0, 0});
  EXPECT_EQ(sysstat::find(kind_nonlinear, 4)->assembly_time, 0.0);
}

TEST_F(SysStatTest, JacobianTimeAddsToTheInnermostTiming) {
  sysstat::begin(1, kind_nonlinear, 2, 4);
  sysstat::begin(2, kind_linear, 2, 4);
  sysstat::add_assembly_ms(7.0);
  sysstat::end({0, 0, 0});
  // The inner timing is closed, so these 3 + 2 ms go to the outer one. The inner 7 ms are not
  // passed up, unlike total time, which includes nested solves.
  sysstat::add_assembly_ms(3.0);
  sysstat::add_assembly_ms(2.0);
  sysstat::end({0, 0, 0});
  EXPECT_DOUBLE_EQ(sysstat::find(kind_linear, 2)->assembly_time, 0.007);
  EXPECT_DOUBLE_EQ(sysstat::find(kind_nonlinear, 1)->assembly_time, 0.005);
}

// With a NaN assembly time the timing counts as already marked.
TEST_F(SysStatTest, NaNAssemblyTimeCountsAsMarked) {
  sysstat::begin(1, kind_linear, 2, 4);
  // Written straight into the open timing, after begin. A mark that overwrote it would leave a
  // number here, and the isnan check would fail.
  sysstat::TABLE.open.back().assembly_ms = std::nan("");
  fake_now += 5.0;
  sysstat::mark_assembly_done();
  EXPECT_TRUE(std::isnan(sysstat::TABLE.open.back().assembly_ms));
  sysstat::end({0, 0, 0});
}

TEST(SysStatDensity, UsesOneForTinySystems) {
  struct Row {
    std::uint32_t size, nonzeros;
    // The percentage is 100 * nonzeros / size², with a size of 0 counted as 1: 25 nonzeros at size
    // 10 give 25, and 3 at size 0 give 300, so the result isn't capped at 100.
    double percent;
  } rows[] = {{0, 0, 0.0}, {1, 1, 100.0}, {10, 25, 25.0}, {4, 16, 100.0}, {0, 3, 300.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    sysstat::SysStat record;
    record.size = row.size;
    record.nonzeros = row.nonzeros;
    EXPECT_DOUBLE_EQ(sysstat::density_percent(record), row.percent);
  }
}

}  // namespace
