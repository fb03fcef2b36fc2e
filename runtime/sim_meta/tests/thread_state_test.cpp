// ThreadState: the instance's driver state, flag set and nonlinear-solver state move between
// the instance and the thread-locals of whichever thread runs it.
#include "quarbel_sim_meta/thread_state.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "quarbel_nls/flags.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
using d::ThreadState;

// A state with every member away from its default.
ThreadState busy_state(double tag) {
  // The tag goes into the deadline, the parameter override, the imported value, solver_fail_at,
  // the rt_sync scale and the step size, so states built with 1.0 and 2.0 can be told apart after
  // a swap. The other members get the same fixed values in every state, which tells them only from
  // the defaults.
  ThreadState s;
  s.stores->deadline = tag;
  s.stores->param_overrides = {{8, quarbel_sim_meta::WTy::Real, tag}};
  s.stores->start_overrides = {{16, quarbel_sim_meta::WTy::Integer, 2},
                               {20, quarbel_sim_meta::WTy::Boolean, 1}};
  s.stores->string_overrides = {{40, "text"}};
  s.stores->imports = d::StartImports{true, 0.0, 1.0, "imports.csv", {{0, tag}}, 0.5};
  s.stores->solver_fail_at = tag;
  s.stores->chatter_abort = true;
  s.stores->terminate_reported = true;
  s.stores->steady_reported = true;
  s.stores->pending_assert = d::AssertInfo{"m", "f.mo", 1, 2, 3, 4, 5, true, "x > 0"};
  s.stores->event_while_held = true;
  s.stores->noted_while_held = true;
  s.stores->held_reason = "reason";
  s.stores->rt_sync.state = 1;
  s.stores->rt_sync.scale = tag;
  s.stores->event_dump.relation_names = {"r"};
  s.stores->event_dump.ranges = {{8, 4}};
  s.stores->event_dump.reals_offset = 8;
  s.stores->profiler = quarbel_sim_meta::profiling::Profiler{{1.0}, {2}, 3, 4};
  s.stores->assert_hold = 1;
  s.stores->assert_quiet = true;
  s.stores->runtime_error = true;
  s.stores->throw_past_step = true;
  s.stores->init_notice_logged = true;
  s.flags->stepSize = tag;
  s.flags->steadyState = true;
  s.nls->flags.iterations = 7;
  s.nls->flags.error_stage = 2;
  return s;
}

// Every member of the record at its default.
void expect_default(const ThreadState& s) {
  EXPECT_EQ(s.stores->deadline, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(s.stores->param_overrides.empty());
  EXPECT_TRUE(s.stores->start_overrides.empty());
  EXPECT_TRUE(s.stores->string_overrides.empty());
  EXPECT_FALSE(s.stores->imports.has_value());
  // NaN compares unequal even to itself, so an equality check could not recognise this default.
  EXPECT_TRUE(std::isnan(s.stores->solver_fail_at));
  EXPECT_FALSE(s.stores->chatter_abort);
  EXPECT_FALSE(s.stores->terminate_reported);
  EXPECT_FALSE(s.stores->steady_reported);
  EXPECT_FALSE(s.stores->pending_assert.has_value());
  EXPECT_FALSE(s.stores->event_while_held);
  EXPECT_FALSE(s.stores->noted_while_held);
  EXPECT_FALSE(s.stores->held_reason.has_value());
  EXPECT_EQ(s.stores->rt_sync.state, 0u);
  EXPECT_TRUE(s.stores->event_dump.relation_names.empty());
  EXPECT_TRUE(s.stores->event_dump.ranges.empty());
  EXPECT_EQ(s.stores->event_dump.reals_offset, 0u);
  EXPECT_FALSE(s.stores->profiler.has_value());
  EXPECT_EQ(s.stores->assert_hold, 0);
  EXPECT_FALSE(s.stores->assert_quiet);
  EXPECT_FALSE(s.stores->runtime_error);
  EXPECT_FALSE(s.stores->throw_past_step);
  EXPECT_FALSE(s.stores->init_notice_logged);
  EXPECT_FALSE(s.flags->stepSize.has_value());
  EXPECT_FALSE(s.flags->steadyState);
  // The nonlinear-solver counters are read through load(), which gives the comparison a plain
  // value.
  EXPECT_EQ(s.nls->flags.iterations.load(), 0u);
  EXPECT_EQ(s.nls->flags.error_stage.load(), 0);
}

// The calling thread's values, collected into a record by swapping a default one in and out.
ThreadState thread_values() {
  ThreadState probe;
  probe.swap();  // probe now holds the thread's values, the thread the defaults
  // The copy has to be taken between the two swaps, while the probe still holds the thread's
  // values. It owns its own record, so the swap that follows does not change it.
  ThreadState copy = probe;
  probe.swap();  // the thread has its values back
  return copy;
}

// A new thread starts with thread-locals that no other test has touched, so both sides can be
// compared with the defaults.
TEST(ThreadState, DefaultSwappedIntoAFreshThreadAndBackLeavesBothAtDefaults) {
  std::thread([] {
    ThreadState s;
    s.swap();
    // thread_values() swaps twice itself and so leaves the thread as it found it; the checks can
    // sit between the swaps under test without disturbing them.
    expect_default(thread_values());
    expect_default(s);
    s.swap();
    expect_default(s);
    expect_default(thread_values());
  }).join();
}

// Three sets of values are in play: the fresh thread's defaults, state 1 and state 2. The swaps
// are undone in reverse order, so each set returns to the object it came from.
TEST(ThreadState, TwoSwapsRestoreBothSides) {
  std::thread([] {
    ThreadState thread_side = busy_state(1.0);
    thread_side.swap();  // the thread holds state 1
    ThreadState instance = busy_state(2.0);
    // State 2 is now on the thread and the instance holds state 1, so the deadline reads 1.0
    // through the instance and 2.0 through stores().
    instance.swap();
    EXPECT_EQ(instance.stores->deadline, 1.0);
    EXPECT_EQ(d::stores().deadline, 2.0);
    EXPECT_EQ(d::stores().param_overrides.at(0).value, 2.0);
    EXPECT_EQ(quarbel_solvers::simflags::flags().stepSize, 2.0);
    instance.swap();
    EXPECT_EQ(instance.stores->deadline, 2.0);
    EXPECT_EQ(instance.flags->stepSize, 2.0);
    EXPECT_EQ(instance.stores->param_overrides.at(0).value, 2.0);
    EXPECT_EQ(instance.stores->imports->values.at(0).second, 2.0);
    EXPECT_EQ(d::stores().deadline, 1.0);
    EXPECT_EQ(d::stores().param_overrides.at(0).value, 1.0);
    EXPECT_EQ(d::stores().rt_sync.scale, 1.0);
    EXPECT_EQ(d::stores().held_reason, "reason");
    EXPECT_EQ(d::stores().assert_hold, 1);
    EXPECT_EQ(quarbel_solvers::simflags::flags().stepSize, 1.0);
    // thread_side has held the thread's original defaults since its first swap. This swap hands
    // them back and takes state 1 out again.
    thread_side.swap();
    EXPECT_EQ(thread_side.stores->deadline, 1.0);
    EXPECT_EQ(thread_side.flags->stepSize, 1.0);
    expect_default(thread_values());
  }).join();
}

TEST(ThreadState, AnOverrideOfOneInstanceIsNotSeenByAnotherOnTheSameThread) {
  ThreadState first, second;
  first.swap();
  // Writes through stores() land in whichever record is swapped in, here that of first, and leave
  // the thread with it at the next swap.
  d::stores().param_overrides.push_back({48, quarbel_sim_meta::WTy::Real, 9.0});
  d::stores().assert_hold = 1;
  d::stores().held_reason = "first's assertion";
  first.swap();
  // first is already out, so second trades places with the thread's own values and not with those
  // of first.
  second.swap();
  EXPECT_TRUE(d::stores().param_overrides.empty());
  EXPECT_EQ(d::stores().assert_hold, 0);
  EXPECT_FALSE(d::stores().held_reason.has_value());
  second.swap();
  EXPECT_EQ(first.stores->param_overrides.size(), 1u);
  EXPECT_EQ(first.stores->assert_hold, 1);
  EXPECT_EQ(first.stores->held_reason, "first's assertion");
  expect_default(second);
}

TEST(ThreadState, FlagSetAndNonlinearStateTravelToAnotherThread) {
  ThreadState instance;
  instance.flags->stepSize = 0.25;
  instance.nls->flags.iterations = 11;
  instance.stores->deadline = 5.0;
  // The lambda works on the instance by reference. Each thread is joined before the next one
  // starts, so only one thread at a time swaps it.
  std::thread([&] {
    instance.swap();
    EXPECT_EQ(quarbel_solvers::simflags::flags().stepSize, 0.25);
    EXPECT_EQ(quarbel_nls::flags().iterations.load(), 11u);
    EXPECT_EQ(d::stores().deadline, 5.0);
    // The count goes from 11 to 12 while the state is on this thread; the second thread must see
    // 12, which shows that changes travel back with the instance.
    quarbel_nls::flags().iterations.fetch_add(1);
    instance.swap();
  }).join();
  std::thread([&] {
    instance.swap();
    EXPECT_EQ(quarbel_nls::flags().iterations.load(), 12u);
    EXPECT_EQ(quarbel_solvers::simflags::flags().stepSize, 0.25);
    instance.swap();
    // With the instance out again, the thread shows its own untouched counter and unset step size.
    EXPECT_EQ(quarbel_nls::flags().iterations.load(), 0u);
    EXPECT_FALSE(quarbel_solvers::simflags::flags().stepSize.has_value());
  }).join();
}

TEST(ThreadState, TheRecordOfListsTravelsWithTheInstanceAndEachThreadKeepsItsOwn) {
  ThreadState instance;
  instance.stores->param_overrides = {{8, quarbel_sim_meta::WTy::Real, 4.0}};
  instance.stores->held_reason = "held";
  // The address is kept to show that a swap exchanges the records themselves and does not copy
  // their contents.
  d::Stores* const record = &*instance.stores;
  std::thread([&] {
    // A thread that has used its own record before the instance comes in gets it back after.
    d::stores().start_overrides = {{12, quarbel_sim_meta::WTy::Integer, 3}};
    // Taken before the swap, because stores() refers to the instance's record afterwards.
    d::Stores* const own = &d::stores();
    instance.swap();
    EXPECT_EQ(&d::stores(), record);
    EXPECT_EQ(d::stores().param_overrides.at(0).value, 4.0);
    EXPECT_EQ(&*instance.stores, own);
    d::stores().param_overrides.push_back({16, quarbel_sim_meta::WTy::Real, 5.0});
    // The swap back must come before the thread ends, so that the record freed with the thread is
    // its own and not the instance's.
    instance.swap();
    EXPECT_EQ(&d::stores(), own);
    EXPECT_EQ(d::stores().start_overrides.size(), 1u);
    EXPECT_TRUE(d::stores().param_overrides.empty());
  }).join();  // the thread frees its own record as it ends
  std::thread([&] {
    // A fresh thread: the instance's record comes in and goes out again whole.
    instance.swap();
    // One override was set before the first thread ran and the other was pushed on that thread,
    // which makes two.
    EXPECT_EQ(d::stores().param_overrides.size(), 2u);
    EXPECT_EQ(d::stores().held_reason, "held");
    expect_default(instance);
    instance.swap();
    EXPECT_TRUE(d::stores().param_overrides.empty());
    EXPECT_FALSE(d::stores().held_reason.has_value());
  }).join();
  EXPECT_EQ(&*instance.stores, record);
  // A copy owns a record of its own; a moved-from state holds a default one.
  ThreadState copy = instance;
  EXPECT_NE(&*copy.stores, record);
  EXPECT_EQ(copy.stores->param_overrides.size(), 2u);
  ThreadState moved = std::move(copy);
  EXPECT_EQ(moved.stores->param_overrides.size(), 2u);
  // Reading through copy.stores is valid here because a moved-from state still has a record to
  // point at, now with an empty list.
  EXPECT_TRUE(copy.stores->param_overrides.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
