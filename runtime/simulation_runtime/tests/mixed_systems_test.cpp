// The mixed systems' flip-pattern search (its order against an independent enumeration of the
// subsets, the kit's ideal switches, exhaustion, relation changes, the pass rule, the mute of the
// first record, the report) and the state sets' set-up, Jacobians and selection request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/mixed.hpp"
#include "quarbel_simulation_runtime/mixed_systems.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace log = quarbel_solvers::qbxlog;
namespace qsr = quarbel_simulation_runtime;
namespace mixed = quarbel_simulation_runtime::mixed;
using Pattern = std::vector<int>;  // the flipped positions

// Lists the positions of the non-zero bytes in ascending order, so a mask of 1, 0, 1 becomes {0,
// 2} and a mask of zeros becomes the empty pattern. The ascending order is what lets the result be
// compared directly with the lists below.
Pattern flipped(const std::vector<uint8_t>& mask) {
  Pattern p;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) p.push_back(static_cast<int>(i));
  }
  return p;
}

// The patterns the search visits, from none until every byte is set.
std::vector<Pattern> visited(std::size_t n) {
  // The search starts from the all-zero mask, whose empty pattern is recorded before the first
  // call of next_mask. With n = 0 the loop condition is met at once, and that single pattern is
  // the whole result.
  std::vector<uint8_t> mask(n, 0);
  std::vector<Pattern> out{flipped(mask)};
  while (!std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 1; })) {
    mixed::next_mask(mask);
    out.push_back(flipped(mask));
    // A complete search yields 2^n patterns. The cap lets the list grow to 2^n + 2 entries, enough
    // for the comparison with the expected list to fail instead of the test hanging.
    if (out.size() > (std::size_t{1} << n) + 1) break;  // a loop would never end
  }
  return out;
}

// Every subset of 0 .. n-1 by increasing size, each size in lexicographic order.
std::vector<Pattern> subsets_in_order(int n) {
  // Built without next_mask, so that the two orders check each other. Each size k starts from the
  // smallest combination 0 .. k-1 and steps to its lexicographic successor until none is left.
  std::vector<Pattern> out;
  for (int k = 0; k <= n; ++k) {
    Pattern c(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) c[i] = i;
    for (;;) {
      out.push_back(c);
      // Position i can hold at most n - k + i, because k - 1 - i larger values must still fit
      // behind it. The scan finds the rightmost position below its limit, raises it and refills
      // the tail with consecutive values. For n = 4, k = 2, {0, 3} has its last position at the
      // limit 3, so position 0 becomes 1 and the tail 2, giving {1, 2}.
      int i = k - 1;
      while (i >= 0 && c[i] == n - k + i) --i;
      // All positions are at their limit, so this size is finished. For k = 0 there is no position
      // at all, and the loop ends after the one empty subset.
      if (i < 0) break;
      ++c[i];
      for (int j = i + 1; j < k; ++j) c[j] = c[j - 1] + 1;
    }
  }
  return out;
}

// The expected lists are written out by hand, so this check does not depend on subsets_in_order.
// For four booleans the first 12 patterns are the empty one, 4 singles, 6 pairs and the first
// triple, which covers each change of size up to three.
TEST(MixedFlipOrder, ThreeAndFourBooleansGoAsListed) {
  EXPECT_EQ(visited(3), (std::vector<Pattern>{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}));
  const std::vector<Pattern> four = visited(4);
  const std::vector<Pattern> start{{},     {0},    {1},    {2},    {3},    {0, 1},
                                   {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {0, 1, 2}};
  ASSERT_GE(four.size(), start.size());
  EXPECT_EQ(std::vector<Pattern>(four.begin(), four.begin() + 12), start);
}

// The parameter is the number of booleans.
class MixedFlipOrderAll : public ::testing::TestWithParam<int> {};

TEST_P(MixedFlipOrderAll, VisitsEverySubsetOnceInOrder) {
  const int n = GetParam();
  EXPECT_EQ(visited(static_cast<std::size_t>(n)), subsets_in_order(n));
}

// Range excludes its end, so n runs from 1 to 10 and the longest list has 1024 patterns.
INSTANTIATE_TEST_SUITE_P(Mixed, MixedFlipOrderAll, ::testing::Range(1, 11),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

// ---- Hand-built records.

struct Model {
  // Eight is the largest system size a test can ask for, since set_up points each boolean of a
  // system at one of these elements.
  int32_t booleans[8] = {};
  int32_t relations[1] = {0};
  int32_t pre_relations[1] = {0};
  // Counts of the callback calls. During a solve call, solves still holds the zero-based index of
  // that pass.
  int solves = 0, updates = 0;
  // The default is far above any number of passes made here, so the status stays 0 unless a test
  // lowers it.
  int status_from = 1 << 30;  // the solve call from which passStatus is -1
  bool toggle = true;         // the update toggles boolean 0 (never consistent)
  // Makes each solve call switch relation 0 between 0 and 1, so it differs from the value the
  // previous pass left.
  bool change_relations = false;
};

// The solve and update callbacks ignore their argument and reach the model and the records through
// these two pointers. SetUp sets the first and set_up the second, so both must have run before a
// system is solved.
Model* MODEL = nullptr;
MIXED_SYSTEM_DATA* SYSTEMS = nullptr;

void model_solve(void*) {
  Model& m = *MODEL;
  if (m.change_relations) m.relations[0] = 1 - m.relations[0];
  // The status goes to record 0 whichever system is being solved, so status_from has its effect in
  // tests that solve system 0. The comparison comes before the increment: status_from = 0 already
  // fails the first pass.
  SYSTEMS[0].passStatus = m.solves >= m.status_from ? -1 : 0;
  ++m.solves;
}

void model_update(void*) {
  Model& m = *MODEL;
  ++m.updates;
  // One toggle per call leaves boolean 0 different from what it was before the update, so no
  // pattern can confirm itself.
  if (m.toggle) m.booleans[0] = 1 - m.booleans[0];
}

class MixedSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    MODEL = &model_;
    slot_.time = 1.5;
    slot_ptr_ = &slot_;
    data_.slots = &slot_ptr_;
    data_.model = &model_data_;
    data_.state = &state_;
    state_.mixedSolverSelector = 1;
    state_.relationValues = model_.relations;
    state_.relationPreValues = model_.pre_relations;
    model_data_.numberOfRelations = 1;
    // calloc gives a zeroed block, which is released with free in TearDown and never constructed
    // or destroyed as a C++ object.
    td_ = static_cast<THREAD_DATA*>(std::calloc(1, sizeof(THREAD_DATA) + 64));
    td_->simData = &data_;
    log::start_capture();
  }
  void TearDown() override {
    log::take_capture();
    // The mask is global to the log and some tests widen it, so it is put back here to keep later
    // tests independent.
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    // Must come while systems_ still holds the records. Tests that free their records per case
    // pass through here a second time, so the function has to accept records that were already
    // freed.
    mixed::free_mixed_systems(&data_);
    std::free(td_);
  }
  // count systems of n booleans each, set up.
  void set_up(int count, int32_t n) {
    // assign overwrites the old records together with whatever initialisation attached to them.
    // Tests that call set_up in a loop therefore call free_mixed_systems at the end of each round.
    // The storage may also move, which is why SYSTEMS and state_.mixedSystems are set again.
    systems_.assign(static_cast<std::size_t>(count), MIXED_SYSTEM_DATA{});
    SYSTEMS = systems_.data();
    state_.mixedSystems = systems_.data();
    model_data_.numberOfMixedSystems = count;
    for (auto& s : systems_) {
      s.size = n;
      s.equationIndex = 7;
      s.solvePass = model_solve;
      s.updatePass = model_update;
    }
    ASSERT_EQ(initializeMixedSystems(&data_, td_), 0);
    for (auto& s : systems_) {
      // The addresses are entered after initializeMixedSystems has run. They point into model_, so
      // a test may later assign a fresh Model to it without setting them again.
      for (int32_t i = 0; i < n; ++i) s.booleanVarPtrs[i] = &model_.booleans[i];
    }
  }
  std::string solve(int32_t number) {
    // Restarting the capture drops earlier output, so the returned text belongs to this call
    // alone. A new capture is left running for the code that follows and for TearDown.
    log::take_capture();
    log::start_capture();
    // The return value is 0 even when no pattern settles the system; the outcome is read from
    // solveSucceeded.
    EXPECT_EQ(solve_mixed_system(&data_, td_, number), 0);
    std::string text = log::take_capture();
    log::start_capture();
    return text;
  }
  Model model_;
  SIM_SLOT slot_{};
  SIM_SLOT* slot_ptr_ = nullptr;
  MODEL_DATA model_data_{};
  SIM_STATE state_{};
  SIM_DATA data_{};
  THREAD_DATA* td_ = nullptr;
  std::vector<MIXED_SYSTEM_DATA> systems_;
};

// With the toggle on, no pattern is consistent, so all are tried. The failure sets
// iterateAgainFlag in both phases, but the warning appears only when initialPhaseFlag is 0.
TEST_F(MixedSolve, ExhaustedSearchWarnsAndAsksForAnotherIteration) {
  struct Case {
    const char* name;
    int32_t initial_phase;
    bool warning;
  };
  for (const Case c : {Case{"simulation", 0, true}, Case{"initialisation", 1, false}}) {
    SCOPED_TRACE(c.name);
    set_up(1, 3);
    // Resets the counters and booleans in place. The object keeps its address, so MODEL and the
    // pointers stored by set_up stay valid.
    model_ = Model{};
    state_.initialPhaseFlag = c.initial_phase;
    state_.iterateAgainFlag = 0;
    const std::string text = solve(0);
    EXPECT_EQ(model_.solves, 8);  // 2^3 patterns
    EXPECT_EQ(systems_[0].solveSucceeded, 0);
    EXPECT_EQ(state_.iterateAgainFlag, 1);
    EXPECT_EQ(text.find("Error solving mixed equation system with index 7 at time 1.500000e+00") !=
                  std::string::npos,
              c.warning)
        << text;
    EXPECT_EQ(check_mixed_solutions(&data_, 0), 1);
    mixed::free_mixed_systems(&data_);
  }
}

// Without booleans only the empty pattern exists, 2^0 = 1 pass, and there is nothing that could be
// inconsistent. The status of that pass alone decides: a threshold of 1 << 30 leaves it at 0, a
// threshold of 0 makes it -1.
TEST_F(MixedSolve, NoBooleansSucceedAfterOnePassUnlessTheStatusFails) {
  for (const int status_from : {1 << 30, 0}) {
    set_up(1, 0);
    model_ = Model{};
    model_.toggle = false;
    model_.status_from = status_from;
    solve(0);
    EXPECT_EQ(model_.solves, 1);
    EXPECT_EQ(systems_[0].solveSucceeded, status_from == 0 ? 0 : 1);
    mixed::free_mixed_systems(&data_);
  }
}

// The solve moves relation 0 from 0 to 1 while its previous value is still 0. The update is
// therefore run a second time within the same pass, and the previous value catches up. Boolean 0
// is left alone, so the first pattern already succeeds.
TEST_F(MixedSolve, RelationChangeRunsTheUpdateOnceMore) {
  set_up(1, 1);
  model_ = Model{};
  model_.toggle = false;
  model_.change_relations = true;
  solve(0);
  EXPECT_EQ(model_.solves, 1);
  EXPECT_EQ(model_.updates, 2);
  EXPECT_EQ(model_.pre_relations[0], model_.relations[0]);
  EXPECT_EQ(systems_[0].solveSucceeded, 1);
}

TEST_F(MixedSolve, FailedStatusCountsOnlyUntilTheRelationChangesPassTwoHundred) {
  // Each pass adds one for the relation change and one for the flip: the relation change of
  // the pass with index 100 raises the counter to 201.
  struct Case {
    int status_from;
    bool fails_there;
  };
  // At index 99 the counter stands at 2 * 99 + 1 = 199, so the failed status still ends the search
  // after 100 solves. At index 100 it is 201, and from there on the status is ignored.
  for (const Case c : {Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(c.status_from);
    // Eight booleans allow 256 passes, enough to go well beyond index 100; six would end after 64.
    set_up(1, 8);
    model_ = Model{};
    model_.change_relations = true;
    model_.status_from = c.status_from;
    solve(0);
    if (c.fails_there) {
      EXPECT_EQ(model_.solves, c.status_from + 1);
    } else {
      EXPECT_EQ(model_.solves, 256);  // every pattern, then exhausted
    }
    EXPECT_EQ(systems_[0].solveSucceeded, 0);
    mixed::free_mixed_systems(&data_);
  }
}

// System 1 is solved in each case, yet it is the switch of record 0 that decides whether its
// messages appear.
TEST_F(MixedSolve, OnlyTheFirstRecordsLoggingSwitchMutes) {
  struct Case {
    const char* name;
    int32_t first, second;
    bool shown;
  };
  for (const Case c : {Case{"both_on", 1, 1, true}, Case{"second_off", 1, 0, true},
                       Case{"first_off", 0, 1, false}}) {
    SCOPED_TRACE(c.name);
    set_up(2, 1);
    model_ = Model{};
    model_.toggle = false;
    systems_[0].logEnabled = c.first;
    systems_[1].logEnabled = c.second;
    // The stream is switched on in the mask, so missing text can be put down to the logEnabled
    // switch.
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_MIXED));
    const std::string text = solve(1);
    EXPECT_EQ(text.find("#### Start solver mixed equation system at time 1.5.") != std::string::npos,
              c.shown)
        << text;
    // The mute must not outlast the call: the stream is active again even in the case where it was
    // silenced.
    EXPECT_TRUE(log::active(quarbel_solvers::LOG_MIXED));
    mixed::free_mixed_systems(&data_);
  }
}

// The failures are entered by hand and nothing is solved. Record 1 stays as set-up left it, so the
// final result of 0 also shows that a system not yet solved does not count as failed.
TEST_F(MixedSolve, ReportNamesEveryFailedSystem) {
  set_up(3, 1);
  systems_[0].solveSucceeded = 0;
  systems_[0].equationIndex = 4;
  systems_[2].solveSucceeded = 0;
  systems_[2].equationIndex = 9;
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_MIXED));
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(check_mixed_solutions(&data_, 1), 1);
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_NE(text.find("mixed system fails: 4 at t=1.5"), std::string::npos) << text;
  EXPECT_NE(text.find("mixed system fails: 9 at t=1.5"), std::string::npos) << text;
  systems_[0].solveSucceeded = systems_[2].solveSucceeded = 1;
  EXPECT_EQ(check_mixed_solutions(&data_, 1), 0);
}

// set_up runs with the accepted selector first, so the records are valid and the selector is the
// only reason for refusal. protected_call turns the raised error into -1, and the zero solve count
// shows that no pass was started.
TEST_F(MixedSolve, UnrecognisedMethodIsRefused) {
  set_up(1, 1);
  state_.mixedSolverSelector = 2;
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(qsr::support::protected_call(td_, 0, [&] { return initializeMixedSystems(&data_, td_); }),
            -1);
  EXPECT_EQ(qsr::support::protected_call(td_, 0, [&] { return solve_mixed_system(&data_, td_, 0); }),
            -1);
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_NE(text.find("unrecognized mixed solver"), std::string::npos) << text;
  EXPECT_EQ(model_.solves, 0);
  state_.mixedSolverSelector = 1;
}

// Two booleans give the patterns {}, {0}, {1}, {0, 1}. Four passes mean that the last one settled
// the system, which agrees with both booleans ending at 1.
TEST(MixedKit, IdealSwitchesSettleAfterFlippingBoth) {
  testkit::TempDir dir;
  auto m = kit::KitInstance::create(qbx_kit_ideal_switches, dir.path());
  ASSERT_TRUE(m) << m.error().message;
  kit::KitInstance& k = **m;
  ASSERT_EQ(initializeMixedSystems(k.data(), k.td()), 0);
  k.enter();
  ASSERT_EQ(k.function("functionAlgebraics")(k.data(), k.td()), 0);
  const double* r = k.reals();
  EXPECT_EQ(r[1], 4.0);  // passes
  EXPECT_EQ((std::vector<double>{r[2], r[3], r[4], r[5]}), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(k.booleans()[0], 1);
  EXPECT_EQ(k.booleans()[1], 1);
  EXPECT_EQ(r[0], 3.0);
  EXPECT_EQ(k.state()->mixedSystems[0].solveSucceeded, 1);
  EXPECT_EQ(check_mixed_solutions(k.data(), 1), 0);
}

// ---- State sets.

int INIT_RESULT = 0;
int STAGE_SEEN = -1;
int COLUMN_CALLS = 0;
bool CONSTANT_RAISES = false;

int set_init(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*) { return INIT_RESULT; }
int set_column(SIM_DATA*, THREAD_DATA* td, JACOBIAN_DATA*, JACOBIAN_DATA*) {
  // Keeps the stage in force during the call, because the caller's stage is restored afterwards
  // and could not be observed from outside.
  STAGE_SEEN = td->error_stage;
  ++COLUMN_CALLS;
  return 0;
}
int set_constant(SIM_DATA*, THREAD_DATA* td, JACOBIAN_DATA*, JACOBIAN_DATA*) {
  // The failure is raised through the error interface and never reported by the return value, so
  // the evaluation has to notice it that way.
  if (CONSTANT_RAISES) qbx_error_set(td, "constant part fails");
  return 0;
}

// One state set choosing 2 states from 3 candidates. Its 2 x 3 selection matrix occupies integers
// 1 to 6; integer 0 belongs to another variable and integer 7 lies behind the matrix.
class StateSets : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_.integerValues = integers_;
    slot_ptr_ = &slot_;
    data_.slots = &slot_ptr_;
    data_.model = &model_;
    data_.state = &state_;
    model_.integerVarInfo = info_;
    model_.numberOfIntegerAlgebraicVariables = 2;
    model_.integerScalarCount = 8;
    offsets_[0] = 0;
    offsets_[1] = 1;  // the selection matrix
    state_.integerScalarOffsets = offsets_;
    model_.numberOfJacobians = 1;
    state_.jacobians = &jacobian_;
    set_.candidateCount = 3;
    set_.stateCount = 2;
    // The matrix is the second integer variable, so its place in the slot comes from offsets_[1].
    set_.selectionMatrixVar = &info_[1];
    set_.jacobianInitCallback = set_init;
    set_.jacobianIndex = 0;
    state_.stateSets = &set_;
    model_.numberOfStateSets = 1;
    td_ = static_cast<THREAD_DATA*>(std::calloc(1, sizeof(THREAD_DATA) + 64));
    td_->simData = &data_;
    // Seven is neither 0 nor 1, the values a selection matrix receives, so any element that was
    // written can be told from one left alone.
    std::fill(std::begin(integers_), std::end(integers_), 7);
    INIT_RESULT = 0;
    log::start_capture();
  }
  void TearDown() override {
    log::take_capture();
    std::free(td_);
  }
  int32_t integers_[8] = {};
  int64_t offsets_[2] = {};
  STATIC_INTEGER_DATA info_[2] = {};
  SIM_SLOT slot_{};
  SIM_SLOT* slot_ptr_ = nullptr;
  MODEL_DATA model_{};
  SIM_STATE state_{};
  SIM_DATA data_{};
  JACOBIAN_DATA jacobian_{};
  STATE_SET_DATA set_{};
  THREAD_DATA* td_ = nullptr;
};

// The matrix is stored row by row, one row per state: {1, 0, 0} and {0, 1, 0} select candidate 0
// for the first state and candidate 1 for the second. The neighbours on both sides must keep their
// 7.
TEST_F(StateSets, SelectionStartsWithTheFirstCandidates) {
  initializeStateSetJacobians(&data_, td_);
  EXPECT_EQ(integers_[0], 7);  // another variable
  EXPECT_EQ((std::vector<int32_t>(integers_ + 1, integers_ + 7)),
            (std::vector<int32_t>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(integers_[7], 7);
}

TEST_F(StateSets, SetUpRefusesASetWithoutUsableJacobian) {
  struct Case {
    const char* name;
    int32_t index;
    bool has_init;
    int result;
  };
  // With one Jacobian, index 0 is the only usable one, so -1 and 1 lie just outside on either
  // side. The initialiser counts as failed when it returns non-zero.
  for (const Case c : {Case{"no_jacobian", -1, true, 0}, Case{"no_initialiser", 0, false, 0},
                       Case{"initialiser_fails", 0, true, 1}, Case{"index_beyond", 1, true, 0}}) {
    SCOPED_TRACE(c.name);
    set_.jacobianIndex = c.index;
    set_.jacobianInitCallback = c.has_init ? set_init : nullptr;
    INIT_RESULT = c.result;
    log::take_capture();
    log::start_capture();
    // The lambda returns 0 if set-up comes back normally, so -1 can only come from a raised error.
    EXPECT_EQ(qsr::support::protected_call(td_, 0, [&] {
                initializeStateSetJacobians(&data_, td_);
                return 0;
              }),
              -1);
    const std::string text = log::take_capture();
    log::start_capture();
    EXPECT_NE(text.find("can not initialze Jacobians for dynamic state selection"),
              std::string::npos)
        << text;
    // The matrix is filled only after the Jacobian has been accepted. This also keeps the cases
    // independent, as each finds the same integers.
    EXPECT_EQ(integers_[1], 7);  // untouched
  }
}

TEST_F(StateSets, JacobiansAreEvaluatedOnceAtStageOne) {
  jacobian_.forwardColumnFunction = set_column;
  jacobian_.forwardConstantFunction = set_constant;
  COLUMN_CALLS = 0;
  CONSTANT_RAISES = false;
  // A value other than 1, so that both the change during the evaluation and the restoration
  // afterwards are visible.
  td_->error_stage = 5;
  EXPECT_EQ(qsr::stateset::eval_jacobians(&data_, td_), std::nullopt);
  EXPECT_EQ(COLUMN_CALLS, 1);
  EXPECT_EQ(STAGE_SEEN, 1);
  EXPECT_EQ(td_->error_stage, 5);
  CONSTANT_RAISES = true;
  EXPECT_EQ(qsr::stateset::eval_jacobians(&data_, td_),
            std::optional<std::string_view>("the model raised an error while evaluating a Jacobian"));
  // Still one call: the constant part runs before the columns, and its error stops the evaluation.
  // The error is handed back as text and must no longer be pending afterwards.
  EXPECT_EQ(COLUMN_CALLS, 1);
  EXPECT_EQ(qbx_error_pending(), nullptr);
  CONSTANT_RAISES = false;
  jacobian_.forwardColumnFunction = nullptr;
  EXPECT_EQ(qsr::stateset::eval_jacobians(&data_, td_),
            std::optional<std::string_view>("a state set's Jacobian has no column evaluation"));
  set_.jacobianIndex = -1;  // skipped
  EXPECT_EQ(qsr::stateset::eval_jacobians(&data_, td_), std::nullopt);
}

class Selection : public qsr::fmi::RuntimeInstance {
 public:
  explicit Selection(SIM_DATA* data) : data_(data) {}
  SIM_DATA* sim_data() const override { return data_; }
  void rebuild_soti_vars() override {}
  void set_time(double) override {}
  quarbel::Status run_initialization_model() override { return {}; }
  bool has_synchronous_clocks() const override { return false; }
  quarbel::Status create_clock_state() override { return {}; }
  bool has_clock_state() const override { return false; }
  quarbel::Result<bool> fire_clocks(double) override { return false; }
  double next_timer_time() const override { return 1e300; }
  quarbel::Result<bool> run_state_selection(bool switch_states) override {
    // Recorded before the error check, so a request that fails is counted too.
    switches.push_back(switch_states);
    if (!error.empty()) return quarbel::fail(error);
    return changed;
  }
  std::vector<bool> switches;
  bool changed = false;
  std::string error;

 private:
  SIM_DATA* data_;
};

// The registry finds the driver by the address of the data. The last argument reaches it as a
// flag, with 5 counting as true, and the driver's answer becomes the return value of 1 or 0.
TEST_F(StateSets, SelectionRequestGoesToTheInstancesDriver) {
  // Data of no instance: nothing runs.
  EXPECT_EQ(stateSelection(&data_, td_, 1, 1), 0);
  auto instance = std::make_shared<Selection>(&data_);
  qsr::fmi::INSTANCES.add(instance);
  state_.relationsFrozenFlag = 1;
  instance->changed = true;
  EXPECT_EQ(stateSelection(&data_, td_, 0, 1), 1);
  EXPECT_EQ(state_.relationsFrozenFlag, 0);
  instance->changed = false;
  EXPECT_EQ(stateSelection(&data_, td_, 1, 0), 0);
  // An error from the driver is logged and reported as no change, so the caller sees 0.
  instance->error = "singular state-set Jacobian";
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(stateSelection(&data_, td_, 1, 5), 0);
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_NE(text.find("singular state-set Jacobian"), std::string::npos) << text;
  EXPECT_EQ(instance->switches, (std::vector<bool>{true, false, true}));
  // Without state sets nothing runs.
  model_.numberOfStateSets = 0;
  EXPECT_EQ(stateSelection(&data_, td_, 1, 1), 0);
  EXPECT_EQ(instance->switches.size(), 3u);
  // data_ belongs to the fixture, so the instance must leave the global registry before the
  // fixture goes; otherwise the registry would keep a pointer to dead data.
  qsr::fmi::INSTANCES.remove(&data_);
}

}  // namespace
