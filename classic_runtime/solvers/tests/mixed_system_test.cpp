// Mixed systems: set-up and release of the search state, the search through the generated
// passes on hand-worked systems, the method check and the unsolved-system report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classic_equation_solvers/mixedSystem.h"
#include "classic_fixture.hpp"

namespace {

using classic_test::Capture;
using classic_test::Instance;
using classic_test::raised;

// The hand-worked systems (kind), each a solve pass computing x from the booleans and an update
// pass computing the booleans from x:
//   0: x = b0 ? 1 : -1, b0 = x > 0     both values consistent: the entry stays
//   1: x = b0 ? -3 : 3, b0 = x < -5    only b0 = 0 is consistent
//   2: x = b0 ? -1 : 2, b0 = x > 0     no value is consistent
//   3: x = b0 + 2 b1, b0 = 0, b1 = 1   only the pair (0, 1) is consistent
struct Model {
  int32_t b[3] = {0, 0, 0};
  double x = 0.0;
  int solves = 0;
  int updates = 0;
  int fail_solve_when_b0 = 0;  // the solve pass reports -1 while b0 is set
  int kind = 0;
};
Model M;

void solve_pass(void* data) {
  SIM_DATA* d = static_cast<SIM_DATA*>(data);
  ++M.solves;
  switch (M.kind) {
    case 0:
      M.x = M.b[0] ? 1.0 : -1.0;
      break;
    case 1:
      M.x = M.b[0] ? -3.0 : 3.0;
      break;
    case 2:
      M.x = M.b[0] ? -1.0 : 2.0;
      break;
    case 3:
      M.x = (M.b[0] ? 1.0 : 0.0) + (M.b[1] ? 2.0 : 0.0);
      break;
  }
  if (M.fail_solve_when_b0 && M.b[0]) d->state->mixedSystems[0].passStatus = -1;
}

void update_pass(void*) {
  ++M.updates;
  switch (M.kind) {
    case 0:
      M.b[0] = M.x > 0;
      break;
    case 1:
      M.b[0] = M.x < -5;
      break;
    case 2:
      M.b[0] = M.x > 0;
      break;
    // Whatever x is, the relations give b0 = 0 and b1 = 1: only that pair is consistent.
    case 3:
      M.b[0] = 0;
      M.b[1] = 1;
      break;
  }
}

struct MixedInstance : Instance {
  MIXED_SYSTEM_DATA systems[2]{};
  EQUATION_INFO equations[8]{};
  explicit MixedInstance(int count = 1, int size = 1) {
    model.numberOfMixedSystems = count;
    state.mixedSystems = systems;
    for (int i = 0; i < count; ++i) {
      systems[i].size = size;
      systems[i].equationIndex = 3 + i;
      systems[i].solvePass = solve_pass;
      systems[i].updatePass = update_pass;
      systems[i].solveSucceeded = 1;
      systems[i].logEnabled = 1;
    }
    for (int k = 0; k < 8; ++k) equations[k].id = k;
    qbx_model_info_set_equations(equations, 8);
    slot.time = 0.25;
  }
  ~MixedInstance() { qbx_model_info_set_equations(nullptr, 0); }
  void wire() {
    for (int i = 0; i < systems[0].size; ++i) systems[0].booleanVarPtrs[i] = &M.b[i];
  }
};

struct SearchCase {
  const char* name;
  int kind;
  int size;
  std::vector<int32_t> entry;
  int solved;
  std::vector<int32_t> result;
  int solve_passes;  // candidates tried
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

class MixedSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MixedSearch, TakesTheFirstConsistentCombination) {
  const SearchCase& c = GetParam();
  Capture capture;
  MixedInstance inst(1, c.size);
  M = Model{};
  M.kind = c.kind;
  for (int i = 0; i < c.size; ++i) M.b[i] = c.entry[i];
  ASSERT_EQ(initializeMixedSystems(&inst.data, &inst.td), 0);
  inst.wire();
  EXPECT_EQ(solve_mixed_system(&inst.data, &inst.td, 0), 0);
  EXPECT_EQ(inst.systems[0].solveSucceeded, c.solved);
  for (int i = 0; i < c.size; ++i) EXPECT_EQ(M.b[i], c.result[i]) << i;
  EXPECT_EQ(M.solves, c.solve_passes);
  EXPECT_EQ(freeMixedSystems(&inst.data, &inst.td), 0);
  EXPECT_EQ(inst.systems[0].searchState, nullptr);
  EXPECT_EQ(inst.systems[0].booleanVarPtrs, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, MixedSearch,
    ::testing::Values(SearchCase{"EntryConsistentStaysTrue", 0, 1, {1}, 1, {1}, 1},
                      SearchCase{"EntryConsistentStaysFalse", 0, 1, {0}, 1, {0}, 1},
                      SearchCase{"FlipToTheOnlySolution", 1, 1, {1}, 1, {0}, 2},
                      SearchCase{"NoSolutionRestoresEntry", 2, 1, {1}, 0, {1}, 2},
                      SearchCase{"TwoBooleansThirdPattern", 3, 2, {1, 0}, 1, {0, 1}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MixedSystems, SolvePassFailureRejectsTheCandidate) {
  Capture capture;
  MixedInstance inst;
  M = Model{};
  M.kind = 0;
  M.b[0] = 1;
  M.fail_solve_when_b0 = 1;
  initializeMixedSystems(&inst.data, &inst.td);
  inst.wire();
  solve_mixed_system(&inst.data, &inst.td, 0);
  EXPECT_EQ(inst.systems[0].solveSucceeded, 1);
  EXPECT_EQ(M.b[0], 0);
  EXPECT_EQ(M.updates, 1);  // the rejected candidate ran no update pass
  freeMixedSystems(&inst.data, &inst.td);
}

TEST(MixedSystems, SetUpAndReleaseLogTheirBlocks) {
  Capture capture({LOG_MIXED});
  MixedInstance inst(2, 1);
  initializeMixedSystems(&inst.data, &inst.td);
  EXPECT_NE(inst.systems[1].booleanVarPtrs, nullptr);
  EXPECT_NE(inst.systems[1].spareVarPtrs, nullptr);
  EXPECT_NE(inst.systems[1].searchState, nullptr);
  freeMixedSystems(&inst.data, &inst.td);
  EXPECT_EQ(classic_test::texts(LOG_MIXED),
            (std::vector<std::string>{"initialize mixed system solvers", "2 mixed systems",
                                      "<close>", "free mixed system solvers", "<close>"}));
}

struct MethodCase {
  const char* name;
  int which;  // 0 initialise, 1 free, 2 solve
};
void PrintTo(const MethodCase& c, std::ostream* os) {
  *os << c.name;
}
class UnknownMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(UnknownMethod, Raises) {
  Capture capture;
  MixedInstance inst;
  SIM_DATA* data = &inst.data;
  const int which = GetParam().which;
  if (which != 0) initializeMixedSystems(data, nullptr);
  inst.state.mixedSolverSelector = 2;
  const std::string text = raised([&] {
    if (which == 0) initializeMixedSystems(data, nullptr);
    if (which == 1) freeMixedSystems(data, nullptr);
    if (which == 2) solve_mixed_system(data, nullptr, 0);
  });
  EXPECT_EQ(text, "unrecognized mixed solver");
  inst.state.mixedSolverSelector = 1;
  if (which == 1) {
    // The arrays went before the raise; the search state is still there.
    EXPECT_EQ(inst.systems[0].booleanVarPtrs, nullptr);
    ASSERT_NE(inst.systems[0].searchState, nullptr);
  }
  freeMixedSystems(data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Methods, UnknownMethod,
                         ::testing::Values(MethodCase{"Initialize", 0}, MethodCase{"Free", 1},
                                           MethodCase{"Solve", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MixedSystems, QuietSearchSilencesAndRestoresLogging) {
  Capture capture({LOG_MIXED});
  MixedInstance inst;
  M = Model{};
  initializeMixedSystems(&inst.data, &inst.td);
  inst.wire();
  inst.systems[0].logEnabled = 0;
  // The passes log; while the search is quiet nothing reaches the messages.
  inst.systems[0].solvePass = [](void* d) {
    infoStreamPrint(LOG_MIXED, 0, "inside the search");
    solve_pass(d);
  };
  solve_mixed_system(&inst.data, &inst.td, 0);
  EXPECT_EQ(classic_test::count_text("inside the search"), 0);
  EXPECT_EQ(qbx_logging_muted, 0);
  EXPECT_EQ(qbx_useStream[LOG_MIXED], 1);
  inst.systems[0].logEnabled = 1;
  solve_mixed_system(&inst.data, &inst.td, 0);
  EXPECT_EQ(classic_test::count_text("inside the search"), 1);
  freeMixedSystems(&inst.data, &inst.td);
}

TEST(MixedSystems, UnknownMethodInAQuietSolveReportsAndLeavesLoggingOn) {
  Capture capture({LOG_MIXED});
  MixedInstance inst;
  initializeMixedSystems(&inst.data, &inst.td);
  inst.wire();
  inst.systems[0].logEnabled = 0;
  inst.state.mixedSolverSelector = 7;
  SIM_DATA* data = &inst.data;
  EXPECT_EQ(raised([&] { solve_mixed_system(data, nullptr, 0); }), "unrecognized mixed solver");
  EXPECT_EQ(qbx_logging_muted, 0);
  EXPECT_EQ(qbx_useStream[LOG_MIXED], 1);
  // The error's own report was delivered, and later messages are too.
  EXPECT_EQ(classic_test::count_text("unrecognized mixed solver"), 1);
  infoStreamPrint(LOG_MIXED, 0, "later");
  EXPECT_EQ(classic_test::count_text("later"), 1);
  inst.state.mixedSolverSelector = 1;
  freeMixedSystems(&inst.data, &inst.td);
}

struct CheckCase {
  const char* name;
  int count;
  std::vector<int> solved;
  int print;
  int show_all;
  int mixed_stream;
  int result;
  std::vector<std::string> warnings;
};
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}
class CheckSolutions : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckSolutions, ReportsUnsolvedSystems) {
  const CheckCase& c = GetParam();
  Capture capture;
  MixedInstance inst(c.count, 1);
  inst.equations[4].id = 40;  // the look-up's id is the one reported
  for (int i = 0; i < c.count; ++i) inst.systems[i].solveSucceeded = c.solved[i];
  qbx_showAllWarnings = c.show_all;
  qbx_useStream[LOG_MIXED] = c.mixed_stream;
  EXPECT_EQ(check_mixed_solutions(&inst.data, c.print), c.result);
  std::vector<std::string> warnings;
  for (const auto& m : classic_test::messages())
    if (m.type == 2) warnings.push_back(std::to_string(m.stream) + " " + m.text);
  EXPECT_EQ(warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckSolutions,
    ::testing::Values(CheckCase{"NoSystems", 0, {}, 1, 1, 1, 0, {}},
                      CheckCase{"AllSolved", 2, {1, 1}, 1, 1, 1, 0, {}},
                      CheckCase{"UnsolvedSilentWithoutPrint", 2, {1, 0}, 0, 1, 1, 1, {}},
                      CheckCase{"UnsolvedSilentWithoutStreamOrShowAll", 2, {0, 0}, 1, 0, 0, 1, {}},
                      CheckCase{"UnsolvedUnderLogMixed",
                                2,
                                {0, 0},
                                1,
                                0,
                                1,
                                1,
                                {"30 mixed system fails: 3 at t=0.25",
                                 "30 mixed system fails: 40 at t=0.25"}},
                      CheckCase{"UnsolvedUnderShowAllWarnings",
                                2,
                                {1, 0},
                                1,
                                1,
                                0,
                                1,
                                {"30 mixed system fails: 40 at t=0.25"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
