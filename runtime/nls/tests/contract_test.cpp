/*
 * Pins down the behaviour of the runtime's value history, evaluation flags, per-system rosters,
 * trace line and size rule. The history tests build a queue ordered newest first and then guess
 * from it or trim it. The flag tests work on state held per thread, which ThreadState exchanges
 * with its own record on swap, so a second swap puts the earlier record back. Flags, name lookups
 * and the log mask outlive a test, so tests that would leave a disturbing value set it back before
 * they end.
 */
#include "quarbel_nls/contract.hpp"

#include <gtest/gtest.h>

#include <quarbel_solvers/qbxlog.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/host.hpp"
#include "quarbel_nls/rosters.hpp"
#include "quarbel_nls/solver_caches.hpp"

namespace {

using namespace quarbel_nls;
namespace qbxlog = quarbel_solvers::qbxlog;

std::vector<double> v(std::initializer_list<double> l) {
  return l;
}

TEST(History, StoreReplacesSameTimeAndKeepsFiveNewestAfterEleven) {
  History h;
  history_store(h, v({1}), 1.0);
  // A time 1e-13 away counts as the same time, so the entry is replaced, its time included, and
  // the queue does not grow.
  history_store(h, v({2}), 1.0 + 1e-13);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.front().values, v({2}));
  EXPECT_EQ(h.front().time, 1.0 + 1e-13);
  History g;
  for (int t = 1; t <= 11; ++t) history_store(g, v({double(t)}), t);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g.front().time, 11);
  EXPECT_EQ(g.back().time, 7);
}

TEST(History, GuessCopiesInterpolatesAndExtrapolates) {
  History h;
  history_store(h, v({10, 5}), 1.0);
  history_store(h, v({20, 5}), 2.0);  // newest: index 0 at t = 2
  std::vector<double> out(2);
  // With no selection the output keeps its -1 values. One index copies that entry whatever t is.
  // Two indices give the line through both entries: at t = 3 the first value is 10 + (20 - 10) *
  // (3 - 1) / (2 - 1) = 30, and at t = 1.5 it is 15. The second value is 5 in both entries, so it
  // stays 5.
  struct Row {
    HistorySelection sel;
    double t;
    std::vector<double> expected;
  } rows[] = {
      {std::nullopt, 3.0, {-1, -1}},
      {std::make_pair(std::size_t{1}, std::optional<std::size_t>{}), 3.0, {10, 5}},
      {std::make_pair(std::size_t{0}, std::optional<std::size_t>{1}), 3.0, {30, 5}},
      {std::make_pair(std::size_t{0}, std::optional<std::size_t>{1}), 1.5, {15, 5}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.t);
    out = {-1, -1};
    history_guess(h, r.sel, out, r.t);
    EXPECT_EQ(out, r.expected);
  }
  History same;
  history_store(same, v({1}), 4.0);
  // Pushed directly because history_store would merge times this close. Dividing by their tiny
  // difference would make the guess at t = 9 useless.
  same.push_front({4.0 + 1e-14, v({2})});
  std::vector<double> one(1);
  history_guess(same, std::make_pair(std::size_t{0}, std::optional<std::size_t>{1}), one, 9.0);
  EXPECT_EQ(one[0], 2.0);  // equal times: the first entry is copied
}

TEST(HistoryDeathTest, GuessBeyondTheQueueStops) {
  History h;
  history_store(h, v({1}), 1.0);
  std::vector<double> out(1);
  EXPECT_DEATH(
      history_guess(h, std::make_pair(std::size_t{3}, std::optional<std::size_t>{}), out, 1.0),
      "Out of bounds access");
  // The index is valid here, but the output has two elements and the stored entry only one, which
  // must also stop the process.
  std::vector<double> longer(2);
  EXPECT_DEATH(
      history_guess(h, std::make_pair(std::size_t{0}, std::optional<std::size_t>{}), longer, 1.0),
      "Out of bounds access");
}

TEST(History, CleanKeepsNewestEntryAtOrBeforeT) {
  History h;
  for (double t : {1.0, 2.0, 3.0}) history_store(h, v({t}), t);
  // Time 3 lies after 2.5 and is dropped; of the two earlier entries only the newer, 2, is kept.
  history_clean(h, 2.5);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.front().time, 2.0);
  // No entry is at or before 0.5, so nothing remains.
  history_clean(h, 0.5);
  EXPECT_TRUE(h.empty());
}

TEST(Flags, LeaveEvalRestoresTheOuterEvaluationsFlag) {
  Flags& f = flags();
  // The value returned by enter_eval must go back to the matching leave_eval, innermost first,
  // since it restores the enclosing evaluation's state.
  const std::int32_t outer = enter_eval();
  const std::int32_t inner = enter_eval();
  note_assert();  // noted in the inner evaluation only
  EXPECT_TRUE(leave_eval(inner));
  EXPECT_EQ(f.attempt_aborted.load(), 1);
  EXPECT_EQ(f.last_eval_error.load(), 1);
  // The inner error does not count against the outer evaluation, so this returns false although
  // solve_error stays set.
  EXPECT_FALSE(leave_eval(outer));
  EXPECT_EQ(f.last_eval_invalid.load(), 0);
  EXPECT_EQ(f.solve_error.load(), 1);  // sticky
  EXPECT_EQ(f.eval_depth.load(), 0);
  note_assert();  // outside any evaluation
  // At depth 0 no leave_eval follows to consume the note, so it stays set until it is cleared by
  // hand below.
  EXPECT_EQ(f.error_noted.load(), 1);
  refuse_eval();
  EXPECT_EQ(f.last_eval_invalid.load(), 1);
  EXPECT_EQ(f.last_eval_error.load(), 0);
  f.error_noted = 0;
  f.attempt_aborted = 0;
  f.solve_error = 0;
  f.last_eval_invalid = 0;
}

TEST(Flags, ThreadStateSwapMovesEveryFieldAndIsPerThread) {
  ThreadState saved;
  saved->flags.iterations = 7;
  saved->flags.error_stage = 2;
  saved->flags.jacobian_depth = 3;
  // Written before the swap, so this value ends up in saved while 7, 2 and 3 become the thread's
  // own.
  flags().residual_evals = 11;
  saved.swap();
  EXPECT_EQ(flags().iterations.load(), 7u);
  EXPECT_EQ(flags().error_stage.load(), 2);
  EXPECT_EQ(flags().jacobian_depth.load(), 3);
  EXPECT_EQ(saved->flags.residual_evals.load(), 11u);
  std::thread([] { EXPECT_EQ(flags().iterations.load(), 0u); }).join();
  saved.swap();
  EXPECT_EQ(flags().residual_evals.load(), 11u);
  EXPECT_EQ(saved->flags.iterations.load(), 7u);
  flags().residual_evals = 0;
}

// The record changes owners whole: what a thread wrote while an instance was in stays with the
// instance, a copy holds the flag values of its source and shares its caches, a moved-from state
// holds a zeroed record, and a thread that ends with an instance's record in place frees it
// (AddressSanitizer's leak check) while the instance's own copy lives on.
TEST(Flags, ThreadStateRecordTravelsWholeAndCopiesHoldTheValues) {
  ThreadState instance;
  instance.swap();
  flags().iterations = 5;
  // Created while the instance's record is in place, so the pointer leaves with the instance on
  // the next swap.
  SolverCaches* caches = &solver_caches();
  instance.swap();
  EXPECT_EQ(flags().iterations.load(), 0u);
  EXPECT_EQ(instance->flags.iterations.load(), 5u);
  EXPECT_EQ(instance->solver_caches.get(), caches);

  ThreadState copy = instance;
  // Flags are copied by value, so this leaves the instance at 5, while both records still point to
  // the same caches.
  copy->flags.iterations = 6;
  EXPECT_EQ(instance->flags.iterations.load(), 5u);
  EXPECT_EQ(copy->solver_caches.get(), caches);
  ThreadState assigned;
  assigned = copy;
  EXPECT_EQ(assigned->flags.iterations.load(), 6u);

  ThreadState moved = std::move(copy);
  EXPECT_EQ(moved->flags.iterations.load(), 6u);
  EXPECT_EQ(copy->flags.iterations.load(), 0u);  // NOLINT: a moved-from state is zeroed
  EXPECT_EQ(copy->solver_caches, nullptr);

  std::thread([&] {
    ThreadState travelling = instance;
    // There is no second swap: the thread ends owning the copied record, and travelling destroys
    // the one the thread started with. The 9 written below therefore never reaches instance.
    travelling.swap();
    EXPECT_EQ(flags().iterations.load(), 5u);
    flags().iterations = 9;
  }).join();
  EXPECT_EQ(instance->flags.iterations.load(), 5u);
  EXPECT_EQ(flags().iterations.load(), 0u);
}

TEST(Flags, EvalContextAndStepSizeBelongToTheCallingThread) {
  set_eval_context(3);
  set_step_size(0.25);
  // The new thread starts from zero, and its writes must not disturb the 3 and 0.25 set by the
  // caller.
  std::thread([] {
    EXPECT_EQ(EVAL_CONTEXT.load(), 0);
    EXPECT_EQ(STEP_SIZE.load(), 0.0);
    set_eval_context(1);
    set_step_size(2.0);
  }).join();
  EXPECT_EQ(EVAL_CONTEXT.load(), 3);
  EXPECT_EQ(STEP_SIZE.load(), 0.25);
  set_eval_context(0);
  set_step_size(0.0);
}

TEST(Flags, ThreadStateSwapCarriesTheInstanceSolverCaches) {
  ThreadState instance;
  instance.swap();
  SolverCaches* mine = &solver_caches();  // created for the instance on first use
  instance.swap();
  ASSERT_EQ(instance->solver_caches.get(), mine);
  EXPECT_NE(&solver_caches(), mine);  // the thread has caches of its own again
  std::thread([&] {
    instance.swap();
    EXPECT_EQ(&solver_caches(), mine);
    // Swapping back before the thread ends returns the record to the instance; otherwise it would
    // be destroyed with the thread.
    instance.swap();
  }).join();
  EXPECT_EQ(instance->solver_caches.get(), mine);
}

// Counts hook calls, so a test can tell a stored answer from a fresh lookup.
int lookups = 0;
void names_hook(std::uint32_t e, std::vector<std::string>& names) {
  ++lookups;
  names = {"a" + std::to_string(e), "b"};
}

TEST(Rosters, VarNamesAsksTheHookOncePerSystem) {
  host::set_var_names_lookup(nullptr);
  EXPECT_TRUE(var_names(900)->empty());
  host::set_var_names_lookup(names_hook);
  lookups = 0;
  EXPECT_EQ(var_name(var_names(901), 0), "a901");
  EXPECT_EQ(var_name(var_names(901), 1), "b");
  // Index 5 is past the two names and yields an empty string instead of failing.
  EXPECT_EQ(var_name(var_names(901), 5), "");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(var_name(var_names(900), 0), "a900");  // nothing was stored without the hook
  // Pushed names replace the stored ones without asking the hook; the two lookups counted are one
  // each for 901 and 900.
  push_var_names(901, {"x"});
  EXPECT_EQ(var_name(var_names(901), 0), "x");
  EXPECT_EQ(lookups, 2);
  host::set_var_names_lookup(nullptr);
}

TEST(Rosters, CountersAreStablePerSystem) {
  // The counters persist per system, so the exact count of 3 relies on 42 not having been counted
  // on earlier in the process.
  SystemCounters& c = counters_of(42);
  c.iterations += 3;
  EXPECT_EQ(&counters_of(42), &c);
  EXPECT_EQ(counters_of(42).iterations.load(), 3u);
  EXPECT_EQ(counters_of(43).iterations.load(), 0u);
}

TEST(DtSolving, WritesTheTraceLineOnLogDt) {
  // The mask holds one bit per log stream, at the position given by the stream's number.
  qbxlog::set_mask(1ull << quarbel_solvers::LOG_DT);
  qbxlog::start_capture();
  // A third argument of -1 would be wrong to read as an index: as the second argument here it
  // selects the strict wording, while 7 below is printed as the strict set's index.
  dt_solving(12, -1, false, 0.5);
  dt_solving(3, 7, true, 1e-7);
  const std::string out = qbxlog::take_capture();
  EXPECT_NE(
      out.find(
          "Solving nonlinear system 12 (STRICT TEARING SET if tearing enabled) at time = 0.5\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Solving linear system 3 (CASUAL TEARING SET, strict: 7) at time = 1e-07\n"),
            std::string::npos)
      << out;
  qbxlog::set_mask(0);
  qbxlog::start_capture();
  // With the mask cleared, the same call must write nothing.
  dt_solving(12, -1, false, 0.5);
  EXPECT_EQ(qbxlog::take_capture(), "");
}

// One is subtracted only when support is on and the mode is 2 or 3, so 3 becomes 2. A size of 1
// stays 1, which keeps the result from reaching zero.
TEST(Contract, EffectiveSizeDropsTheHomotopyVariable) {
  struct Row {
    std::uint32_t mode;
    bool support;
    std::uint64_t n, expected;
  } rows[] = {{2, true, 3, 2}, {3, true, 3, 2}, {3, true, 1, 1}, {0, true, 3, 3}, {2, false, 3, 3}};
  for (const auto& r : rows) {
    NlsParams p;
    p.homotopy_mode = r.mode;
    p.homotopy_support = r.support;
    p.size = r.n;
    EXPECT_EQ(effective_size(p), r.expected);
  }
}

}  // namespace
