// The metadata builder's second stage over small hand-built instances: the ODE Jacobian and its
// adjoint, state sets, base clocks, linearization, inputs, the optimization check, data
// reconciliation, DAE mode and profiling.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/meta.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "meta_fixture.hpp"

namespace {

namespace meta = quarbel_simulation_runtime::meta;
namespace qsr = quarbel_simulation_runtime;
namespace qsm = quarbel_sim_meta;
namespace log = quarbel_solvers::qbxlog;
using meta_fixture::MiniModel;
using meta_fixture::Pattern;
using U32s = std::vector<std::uint32_t>;
using I32s = std::vector<std::int32_t>;

struct Thread {
  THREAD_DATA td{};
  unsigned char tail[64]{};
};

// Computes nothing. The tests compare addresses and flags, never Jacobian values, so a non-null
// pointer of the right type is enough.
int column_fn(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*, JACOBIAN_DATA*) { return 0; }

// The calling thread's flags changed for one test and put back afterwards.
class FlagsScope {
 public:
  // The change works on a copy of the current flags, so a flag it does not touch keeps its value.
  template <class F>
  explicit FlagsScope(F&& change) : saved_(quarbel_solvers::simflags::flags()) {
    auto f = saved_;
    change(f);
    quarbel_solvers::simflags::set_flags(f);
  }
  // As a destructor this also runs when a failed ASSERT leaves the test early, so later tests do
  // not inherit the change.
  ~FlagsScope() { quarbel_solvers::simflags::set_flags(saved_); }

 private:
  quarbel_solvers::simflags::SimFlags saved_;
};

// Each test gets a fresh fixture. It adds its records to mm, calls mm.finish() and then build(),
// which reads mm.data and the offsets in mm.layout that the expected addresses are computed from.
class SecondStage : public ::testing::Test {
 protected:
  // A Jacobian record of that shape with its own forward (and reverse) vectors.
  JACOBIAN_DATA& add_jacobian(std::uint64_t columns, std::uint64_t rows, Pattern* forward,
                              Pattern* reverse = nullptr, std::uint64_t reverse_tmps = 0) {
    JACOBIAN_DATA j{};
    j.columnCount = columns;
    j.rowCount = rows;
    j.forwardPattern = forward != nullptr ? &forward->record : nullptr;
    j.reversePattern = reverse != nullptr ? &reverse->record : nullptr;
    j.reverseTmpCount = reverse_tmps;
    // One buffer holds four vectors in a row: forward seeds, forward results, reverse seeds and
    // reverse results. For 2 columns and 3 rows they start at 0, 2, 5 and 8 and end at 10. The
    // extra element keeps the buffer non-empty when both counts are 0.
    auto& v = vectors.emplace_back(2 * (columns + rows) + 1);
    j.forwardSeeds = v.data();
    j.forwardResults = v.data() + columns;
    // Without a reverse pattern the reverse pointers stay null from the zeroed record.
    if (reverse != nullptr) {
      j.reverseSeeds = v.data() + columns + rows;
      j.reverseResults = v.data() + columns + 2 * rows;
      j.reverseColumnFunction = &column_fn;
    }
    // The position in this list is the Jacobian index that the callbacks and state sets refer to,
    // so the order of the calls matters.
    mm.jacobians.push_back(j);
    // Callers use the reference at once, before they add another record.
    return mm.jacobians.back();
  }
  void two_states() {
    // The reals are laid out as all states first, then their derivatives in the same order. These
    // four scalars take positions 0 to 3, so a real added afterwards starts at position 4.
    mm.states = 2;
    for (const char* n : {"x1", "x2", "der(x1)", "der(x2)"}) mm.reals.add(n, "", {});
  }
  qsm::SimMeta build(const qsr::data::AssemblyWords& words = {}, bool with_td = false) {
    // The thread record is passed only on request; the tests whose name functions raise an error
    // need it, because the error travels through it.
    return meta::build(&mm.data, with_td ? &thread.td : nullptr, {}, mm.layout, "m", words);
  }

  // The Jacobian records hold raw pointers into these buffers, so the buffers live as long as the
  // fixture.
  std::deque<std::vector<double>> vectors;
  MiniModel mm;
  Thread thread;
};

// ---- Jacobian A.

TEST_F(SecondStage, JacobianAWithoutColumnFunctionHasNoSymbolicPart) {
  two_states();
  // The arguments are the rows of each column, the colour of each column counted from 1, and the
  // number of colours. Here the pattern is diagonal and each column has a colour of its own.
  Pattern p({{0}, {1}}, {1, 2}, 2);
  add_jacobian(2, 2, &p);
  mm.cb.odeJacobianIndex = 0;
  // Two seeds and two results make four words.
  mm.jac_a_words = 4;
  mm.finish();
  const auto meta = build();
  // The sparsity description does not depend on the column function: it stays, and only the
  // symbolic part is absent.
  ASSERT_TRUE(meta.jac_a.has_value());
  EXPECT_EQ(meta.jac_a->size, 2u);
  EXPECT_FALSE(meta.jac_a->sym.has_value());
}

TEST_F(SecondStage, JacobianAColumnFunctionGivesSeedsAndResults) {
  two_states();
  Pattern p({{0, 1}, {1}}, {1, 2}, 2);
  add_jacobian(2, 2, &p).forwardColumnFunction = &column_fn;
  // This second function is what turns constant_eqns on in the description.
  mm.jacobians[0].forwardConstantFunction = &column_fn;
  mm.cb.odeJacobianIndex = 0;
  mm.jac_a_words = 4;
  mm.finish();
  const auto meta = build();
  ASSERT_TRUE(meta.jac_a && meta.jac_a->sym);
  const auto j = static_cast<std::int32_t>(mm.layout.jac_a_off);
  // The addresses count from the layout's Jacobian area and not from the record's own vectors. Two
  // seeds of 8 bytes come first, so the results start at offset 16.
  EXPECT_EQ(meta.jac_a->sym->seeds, (I32s{j, j + 8}));
  EXPECT_EQ(meta.jac_a->sym->results, (I32s{j + 16, j + 24}));
  EXPECT_TRUE(meta.jac_a->sym->constant_eqns);
  EXPECT_FALSE(meta.jac_a->sym->adjoint.has_value());
}

TEST_F(SecondStage, JacobianAOfAnotherShapeHasNoSymbolicPart) {
  two_states();
  Pattern p({{0}, {1}}, {1, 2}, 2);
  // The record has 3 rows where the model has 2 states. The column function is set, so the shape
  // alone is the reason for the missing symbolic part.
  add_jacobian(2, 3, &p).forwardColumnFunction = &column_fn;
  mm.cb.odeJacobianIndex = 0;
  mm.finish();
  const auto meta = build();
  ASSERT_TRUE(meta.jac_a.has_value());
  EXPECT_FALSE(meta.jac_a->sym.has_value());
}

TEST_F(SecondStage, NoColoursGiveNoJacobianAfterTheLogBlock) {
  two_states();
  // With a colour count of 0 no column can belong to a group, yet the record still has a shape and
  // two non-zero entries to report in the log.
  Pattern p({{0}, {1}}, {1, 1}, 0);
  add_jacobian(2, 2, &p);
  mm.cb.odeJacobianIndex = 0;
  mm.finish();
  const std::uint64_t before = log::mask();
  // The log stream is added to the mask already in force, so the block is written whatever the
  // test run had switched on.
  log::set_mask(before | (std::uint64_t{1} << quarbel_solvers::LOG_SIMULATION));
  log::start_capture();
  const auto meta = build();
  const std::string logged = log::take_capture();
  // The mask is global to the log, so it goes back to its earlier value as soon as the text has
  // been taken.
  log::set_mask(before);
  EXPECT_FALSE(meta.jac_a.has_value());
  EXPECT_NE(logged.find("Initialized Jacobian:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("columns: 2 rows: 2"), std::string::npos) << logged;
  EXPECT_NE(logged.find("NNZ: 2 colors: 0"), std::string::npos) << logged;
}

TEST_F(SecondStage, NoJacobianIndexGivesNone) {
  two_states();
  Pattern p({{0}, {1}}, {1, 2}, 2);
  // The record is complete and its pattern is usable; only the callbacks do not name it as the
  // Jacobian of the ODE.
  add_jacobian(2, 2, &p);
  mm.finish();
  EXPECT_FALSE(build().jac_a.has_value());
}

// Inputs 1, outputs 1, n = 2, t = 1: the adjoint part starts at word 2 of the extra area.
TEST_F(SecondStage, AdjointAddressesFollowTheExtraAreas) {
  two_states();
  Pattern forward({{0}, {1}}, {1, 2}, 2);
  Pattern reverse({{0}, {1}}, {1, 1}, 1);
  add_jacobian(2, 2, &forward).forwardColumnFunction = &column_fn;
  // This record gets index 1 and carries one temporary besides its two reverse seeds and two
  // reverse results.
  add_jacobian(2, 2, &forward, &reverse, 1);
  mm.cb.odeJacobianIndex = 0;
  mm.cb.adjointJacobianIndex = 1;
  mm.model.numberOfInputVariables = 1;
  mm.model.numberOfOutputVariables = 1;
  mm.finish();
  qsr::data::AssemblyWords words;
  // Two seeds, two results and one temporary make the five words.
  words.sizes.adjoint_words = 5;
  const auto meta = build(words);
  ASSERT_TRUE(meta.jac_a && meta.jac_a->sym && meta.jac_a->sym->adjoint);
  const auto& adj = *meta.jac_a->sym->adjoint;
  const auto c = static_cast<std::int32_t>(mm.layout.context_off);
  // The extra area starts 16 bytes after context_off. One input and one output take its first 16
  // bytes, so the seeds begin at c + 32 and the results, after two seeds, at c + 48.
  EXPECT_EQ(adj.seeds, (I32s{c + 32, c + 40}));
  EXPECT_EQ(adj.results, (I32s{c + 48, c + 56}));
  // The words to clear are the results and the temporary behind them at c + 64, but not the seeds.
  EXPECT_EQ(adj.clear, (I32s{c + 48, c + 56, c + 64}));
  // Both columns have colour 1, so they share a single group.
  EXPECT_EQ(adj.colour_groups, (std::vector<U32s>{{0, 1}}));
  EXPECT_FALSE(adj.constant_eqns);
}

TEST_F(SecondStage, AdjointColourZeroDropsOnlyTheAdjointPart) {
  two_states();
  Pattern forward({{0}, {1}}, {1, 2}, 2);
  // Colours count from 1, so the 0 of the second column makes the reverse pattern unusable.
  Pattern reverse({{0}, {1}}, {1, 0}, 1);
  add_jacobian(2, 2, &forward).forwardColumnFunction = &column_fn;
  add_jacobian(2, 2, &forward, &reverse, 0);
  mm.cb.odeJacobianIndex = 0;
  mm.cb.adjointJacobianIndex = 1;
  mm.finish();
  const auto meta = build();
  ASSERT_TRUE(meta.jac_a && meta.jac_a->sym);
  // The forward part is judged by its own pattern and survives the rejected reverse one.
  EXPECT_EQ(meta.jac_a->sym->seeds.size(), 2u);
  EXPECT_FALSE(meta.jac_a->sym->adjoint.has_value());
}

// ---- State sets.

// The two pointer arrays and the row count of a state set, in the words the generated code
// fills.
void fill_set(STATE_SET_DATA& set, std::int32_t rows, const VarInfo* const* states,
              const VarInfo* const* candidates) {
  // The fields are plain words, so the row count is copied in as bytes and the arrays are stored
  // as integers. Only the array addresses are kept, so both arrays must outlive the call to
  // build().
  std::memcpy(&set.generated2, &rows, sizeof rows);
  set.generated4[0] = reinterpret_cast<std::uintptr_t>(states);
  set.generated4[1] = reinterpret_cast<std::uintptr_t>(candidates);
}

TEST_F(SecondStage, StateSetsTakeTheirJacobianAreasInTurn) {
  mm.states = 3;
  for (const char* n : {"a", "b", "c", "der(a)", "der(b)", "der(c)"}) mm.reals.add(n, "", {});
  mm.ints.add("i0", "", {});
  // The single i0 in front shifts the selection matrices: sel takes integer positions 1 to 3 and
  // sel2 positions 4 and 5. A builder that confused record index and scalar position would be
  // caught here.
  mm.ints.add("sel", "", {3});
  mm.ints.add("sel2", "", {2});
  Pattern p({{0}, {1}, {0}}, {1, 2, 1}, 2);
  add_jacobian(3, 2, &p);
  add_jacobian(2, 1, &p);
  // The first Jacobian needs 3 + 2 words and the second 2 + 1, which gives 8.
  mm.state_set_jac = 8;
  mm.finish();
  const VarInfo* candidates[3] = {&mm.reals.list[0].info, &mm.reals.list[1].info,
                                  &mm.reals.list[2].info};
  const VarInfo* states[1] = {&mm.reals.list[1].info};
  std::vector<STATE_SET_DATA> sets(3);
  sets[0].candidateCount = 3;
  sets[0].stateCount = 1;
  sets[0].selectionMatrixVar = &mm.ints.list[1];
  sets[0].jacobianIndex = 0;
  fill_set(sets[0], 2, states, candidates);
  sets[1].candidateCount = 2;
  sets[1].stateCount = 1;
  sets[1].selectionMatrixVar = &mm.ints.list[2];
  // An index of -1 means that the set has no Jacobian. It gets no seed or result addresses and
  // uses up no words of the shared area.
  sets[1].jacobianIndex = -1;
  fill_set(sets[1], 1, states, candidates);
  // This set names no selection matrix, so its selection words must come out empty while its
  // Jacobian is still described.
  sets[2].candidateCount = 2;
  sets[2].stateCount = 1;
  sets[2].jacobianIndex = 1;
  fill_set(sets[2], 1, states, candidates);
  mm.state.stateSets = sets.data();
  mm.model.numberOfStateSets = 3;
  const auto meta = build();
  ASSERT_EQ(meta.state_sets.size(), 3u);
  const std::uint32_t w = mm.layout.state_set_jac_off;
  const std::uint32_t iv = mm.layout.int_var_off;
  const qsm::StateSetInfo& first = meta.state_sets[0];
  EXPECT_EQ(first.candidates, 3u);
  EXPECT_EQ(first.states, 1u);
  EXPECT_EQ(first.rows, 2u);
  // A real at position p has the address 8 + 8p, so a, b and c are at 8, 16 and 24, and the chosen
  // state b is at 16.
  EXPECT_EQ(first.candidate_addresses, (U32s{8, 16, 24}));
  EXPECT_EQ(first.state_addresses, (U32s{16}));
  // Integers are 4 bytes wide and sel starts behind i0, hence the offsets 4, 8 and 12.
  EXPECT_EQ(first.selection_words, (U32s{iv + 4, iv + 8, iv + 12}));
  // Three seeds for the candidates come first, then two results for the rows, which fills 40
  // bytes.
  EXPECT_EQ(first.seed_addresses, (U32s{w, w + 8, w + 16}));
  EXPECT_EQ(first.result_addresses, (U32s{w + 24, w + 32}));
  EXPECT_EQ(first.candidate_names, (std::vector<std::string>{"a", "b", "c"}));
  const qsm::StateSetInfo& second = meta.state_sets[1];
  // i0 and the three elements of sel come before sel2, so it starts at 4 * 4 = 16.
  EXPECT_EQ(second.selection_words, (U32s{iv + 16, iv + 20}));
  EXPECT_TRUE(second.seed_addresses.empty());
  EXPECT_TRUE(second.result_addresses.empty());
  const qsm::StateSetInfo& third = meta.state_sets[2];
  EXPECT_TRUE(third.selection_words.empty());
  // The second set took nothing, so the third continues at offset 40, directly behind the first.
  EXPECT_EQ(third.seed_addresses, (U32s{w + 40, w + 48}));
  EXPECT_EQ(third.result_addresses, (U32s{w + 56}));
}

// ---- Samples and clocks.

TEST_F(SecondStage, SampleIndicesInRecordOrder) {
  // The indices are deliberately unsorted: a builder that sorted them would return 0, 2, 4 instead
  // of the record order 4, 0, 2.
  SAMPLE_INFO samples[3] = {{4, 0.0, 1.0}, {0, 0.5, 2.0}, {2, 0.0, 3.0}};
  mm.model.sampleSpecs = samples;
  mm.model.numberOfTimeEvents = 3;
  mm.model.numberOfLinearSystems = 5;
  mm.finish();
  const auto meta = build();
  EXPECT_EQ(meta.sample_indices, (U32s{4, 0, 2}));
  EXPECT_EQ(meta.linear_system_count, 5u);
}

void fill_sub(SUBCLOCK_DATA& sub, std::int64_t sn, std::int64_t sd, std::int64_t fn,
              std::int64_t fd, const char* solver, std::int32_t hold) {
  // The record is filled as raw words: four 64-bit fractions parts, then the address of the solver
  // name, then a 32-bit hold flag at the start of the sixth word. The name is stored by address
  // only, so callers pass string literals or null.
  const std::int64_t words[4] = {sn, sd, fn, fd};
  std::memcpy(sub.generated, words, sizeof words);
  sub.generated[4] = reinterpret_cast<std::uintptr_t>(solver);
  std::memcpy(&sub.generated[5], &hold, sizeof hold);
}

TEST_F(SecondStage, BaseClocksCountTheirSubClocks) {
  std::vector<SUBCLOCK_DATA> a(2), c(3);
  // Only the exact spelling with a capital letter counts as the external solver; the lower-case
  // name in the next record must not match.
  fill_sub(a[0], 1, 2, 3, 4, "External", 1);
  fill_sub(a[1], 0, 1, 1, 1, "external", 0);
  // A null solver name must be accepted and count as not external. The negative shift shows that
  // the sign survives the copy.
  fill_sub(c[2], -5, 7, 9, 11, nullptr, 0);
  std::vector<BASECLOCK_DATA> clocks(3);
  clocks[0].subClocks = a.data();
  clocks[0].subClockCount = 2;
  clocks[1].subClocks = a.data();
  // A negative count is treated as zero, even though the pointer refers to existing sub-clocks.
  clocks[1].subClockCount = -1;
  clocks[2].subClocks = c.data();
  clocks[2].subClockCount = 3;
  // The event-clock word: any non-zero value marks an event clock.
  clocks[1].eventClock = -1;
  clocks[2].eventClock = 7;
  mm.state.baseClocks = clocks.data();
  mm.model.numberOfBaseClocks = 3;
  mm.finish();
  const auto meta = build();
  ASSERT_EQ(meta.base_clocks.size(), 3u);
  // first_subclock is the running total of the sub-clocks before the clock: 0, then 0 + 2 = 2,
  // then 2 + 0 = 2 because the second clock adds none.
  EXPECT_EQ(meta.base_clocks[0].first_subclock, 0);
  EXPECT_EQ(meta.base_clocks[1].first_subclock, 2);
  EXPECT_EQ(meta.base_clocks[2].first_subclock, 2);
  EXPECT_TRUE(meta.base_clocks[1].subclocks.empty());
  ASSERT_EQ(meta.base_clocks[0].subclocks.size(), 2u);
  const qsm::SubClockMeta& s0 = meta.base_clocks[0].subclocks[0];
  EXPECT_EQ(s0.shift_numerator, 1);
  EXPECT_EQ(s0.shift_denominator, 2);
  EXPECT_EQ(s0.factor_numerator, 3);
  EXPECT_EQ(s0.factor_denominator, 4);
  EXPECT_TRUE(s0.hold_events);
  EXPECT_TRUE(s0.external_solver);
  EXPECT_FALSE(meta.base_clocks[0].subclocks[1].external_solver);
  EXPECT_FALSE(meta.base_clocks[0].subclocks[1].hold_events);
  ASSERT_EQ(meta.base_clocks[2].subclocks.size(), 3u);
  EXPECT_EQ(meta.base_clocks[2].subclocks[2].shift_numerator, -5);
  EXPECT_EQ(meta.base_clocks[2].subclocks[2].factor_denominator, 11);
  EXPECT_FALSE(meta.base_clocks[2].subclocks[2].external_solver);
  EXPECT_FALSE(meta.base_clocks[2].inferred);
  EXPECT_FALSE(meta.base_clocks[0].event_clock);
  EXPECT_TRUE(meta.base_clocks[1].event_clock);
  EXPECT_TRUE(meta.base_clocks[2].event_clock);
}

// ---- Linearization.

TEST_F(SecondStage, LinearizationOnlyWithALinearizationTime) {
  two_states();
  mm.model.numberOfInputVariables = 1;
  mm.model.numberOfOutputVariables = 3;
  mm.finish();
  // The input and output counts alone do not ask for a linearization.
  EXPECT_FALSE(build().lin.has_value());
  // The time stays set until the end of the test, so it is in force for the second build().
  FlagsScope scope([](auto& f) { f.l = 0.5; });
  qsr::data::AssemblyWords words;
  words.sym_mask = 11;
  const auto meta = build(words);
  ASSERT_TRUE(meta.lin.has_value());
  EXPECT_EQ((U32s(std::begin(meta.lin->sizes), std::end(meta.lin->sizes))),
            (U32s{2, 2, 3, 3, 2, 1, 2, 1}));
  // The extra area starts with the one input, and the three outputs follow it at 8, 16 and 24.
  const std::uint32_t c = mm.layout.context_off + 16;
  using Flagged = std::vector<std::pair<std::uint32_t, bool>>;
  EXPECT_EQ(meta.lin->inputs, (Flagged{{c, false}}));
  EXPECT_EQ(meta.lin->outputs, (Flagged{{c + 8, false}, {c + 16, false}, {c + 24, false}}));
  EXPECT_EQ(meta.lin->sym_mask, 11);
}

// ---- Inputs.

std::vector<const char*> INPUT_NAMES;
// The name callback is a plain function pointer and cannot capture anything, so the tests steer it
// through these globals and set them before each build.
bool INPUTS_RAISE = false;
THREAD_DATA* INPUTS_TD = nullptr;

// The names are written before the error is raised, so a failing call leaves a filled array
// behind. That lets a test show that such names are discarded.
void input_names_65(SIM_DATA*, const char** names) {
  for (std::size_t i = 0; i < INPUT_NAMES.size(); ++i) names[i] = INPUT_NAMES[i];
  if (INPUTS_RAISE) throwStreamPrint(INPUTS_TD, "no names");
}

TEST_F(SecondStage, InputsAreTheNamedRealScalars) {
  two_states();
  mm.reals.add("u", "", {2});
  mm.finish();
  mm.model.numberOfInputVariables = 3;
  mm.cb.metadataEntry65 = reinterpret_cast<qbx_generic_fn>(&input_names_65);
  // The list mixes an element of an array, a name the model does not have and a state. The unknown
  // name is dropped without leaving a gap, so two inputs remain.
  INPUT_NAMES = {"u[2]", "missing", "x2"};
  INPUTS_RAISE = false;
  const auto meta = build({}, true);
  ASSERT_EQ(meta.input_vars.size(), 2u);
  EXPECT_EQ(meta.input_vars[0].name, "u[2]");
  // The element u[2] is real position 5, behind four scalars and u[1].
  EXPECT_EQ(meta.input_vars[0].value_address, 8u + 8u * 5);
  // The start values have no time word in front, so the offset is 40 here and not 48.
  EXPECT_EQ(meta.input_vars[0].start_address, mm.layout.real_start_off + 8u * 5);
  EXPECT_EQ(meta.input_vars[1].name, "x2");
  EXPECT_EQ(meta.input_vars[1].value_address, 16u);
  EXPECT_TRUE(meta.input_vars[1].is_real);
}

// A name function that raises counts as absent, also under an outer global frame.
TEST_F(SecondStage, AFailingInputNameFunctionGivesNoInputs) {
  two_states();
  mm.finish();
  mm.model.numberOfInputVariables = 1;
  mm.cb.metadataEntry65 = reinterpret_cast<qbx_generic_fn>(&input_names_65);
  INPUT_NAMES = {"x1"};
  INPUTS_RAISE = true;
  // The error has to be raised on the same thread record that build() receives, or its handler
  // would not be the one reached.
  INPUTS_TD = &thread.td;
  qsm::SimMeta meta;
  // The outer frame would catch an error that escaped from build(). A result of 0 shows that the
  // jump ended inside it.
  const int outer = qsr::support::protected_global_call(&thread.td, [&] {
    meta = build({}, true);
    return 0;
  });
  INPUTS_RAISE = false;
  EXPECT_EQ(outer, 0);
  EXPECT_TRUE(meta.input_vars.empty());
  // The time and four reals: the build carried on after the failure and described everything else.
  EXPECT_EQ(meta.vars.size(), 5u);
  // No error may stay pending on the thread record, where a later call could take it for its own.
  EXPECT_EQ(qbx_error_take(&thread.td), 0);
}

// ---- Optimization.

int WORD58_CALLS = 0;
// Counts its calls and writes nothing, so a test can tell whether the builder got as far as asking
// for the inputs.
void inputs_58(SIM_DATA*, std::int32_t*, std::int32_t*) { ++WORD58_CALLS; }

struct ArrayCase {
  std::string label;
  int kind;  // 0 real variable, 1 boolean variable, 2 string parameter, 3 none
  std::string error;
  friend void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.label; }
};

// SecondStage is already a test class, so the parameter comes in through the interface class,
// which avoids a second test base.
class OptimizationCheck : public SecondStage, public ::testing::WithParamInterface<ArrayCase> {};

// The arrays are looked for before the model is asked for its inputs. When one is found, the
// description keeps the real names and the message, and the rest stays empty.
TEST_P(OptimizationCheck, ArrayVariablesStopTheDescription) {
  const ArrayCase& c = GetParam();
  mm.reals.add("y", "", {});
  if (c.kind == 0) mm.reals.add("x", "", {2});
  // One element is enough: a variable with a dimension is an array even when it holds a single
  // scalar.
  if (c.kind == 1) mm.bools.add("b", "", {1});
  if (c.kind == 2) mm.string_params.add("s", "", {3});
  mm.finish();
  mm.cb.optimizationEntry58 = reinterpret_cast<qbx_generic_fn>(&inputs_58);
  WORD58_CALLS = 0;
  qsr::data::AssemblyWords words;
  words.optimization_asked = true;
  const auto meta = build(words);
  ASSERT_TRUE(meta.opt.has_value());
  const std::vector<std::string> names =
      c.kind == 0 ? std::vector<std::string>{"y", "x[1]", "x[2]"} : std::vector<std::string>{"y"};
  // The names list real scalars only, so x appears element by element while the boolean and the
  // string parameter do not appear at all.
  EXPECT_EQ(meta.opt->names, names);
  if (c.kind == 3) {
    EXPECT_EQ(WORD58_CALLS, 1);
    EXPECT_FALSE(meta.opt->error.has_value());
    return;
  }
  // The callback must not run once an array has been found.
  EXPECT_EQ(WORD58_CALLS, 0);
  EXPECT_EQ(meta.opt->error, c.error);
  EXPECT_TRUE(meta.opt->input_values.empty());
  EXPECT_FALSE(meta.opt->jac_b || meta.opt->jac_c || meta.opt->jac_d);
  EXPECT_FALSE(meta.opt->first_term || meta.opt->second_term);
  EXPECT_EQ(meta.opt->constraints, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizationCheck,
    ::testing::Values(
        ArrayCase{"real_variable", 0,
                  "Optimization does not support array variables, but x is an array. Use "
                  "--simCodeScalarize=true."},
        ArrayCase{"boolean_variable", 1,
                  "Optimization does not support array variables, but b is an array. Use "
                  "--simCodeScalarize=true."},
        ArrayCase{"string_parameter", 2,
                  "Optimization does not support array variables, but s is an array. Use "
                  "--simCodeScalarize=true."},
        ArrayCase{"scalars_only", 3, ""}),
    [](const auto& info) { return info.param.label; });

TEST_F(SecondStage, NoOptimizationUnlessAsked) {
  mm.finish();
  mm.cb.optimizationEntry58 = reinterpret_cast<qbx_generic_fn>(&inputs_58);
  // The callback is installed, so a count of 0 afterwards shows that its presence alone does not
  // start the description.
  WORD58_CALLS = 0;
  EXPECT_FALSE(build().opt.has_value());
  EXPECT_EQ(WORD58_CALLS, 0);
}

// ---- Data reconciliation.

const char* const RECON[2] = {"x1", "nothing"};
// The first name is a state of the model and the second matches no variable, so both outcomes of
// the lookup are covered.
void recon_names_66(SIM_DATA*, const char** names) {
  names[0] = RECON[0];
  names[1] = RECON[1];
}

TEST_F(SecondStage, ReconciliationOnlyWithItsFlags) {
  two_states();
  mm.model.numberOfDataReconciliationVariables = 2;
  mm.finish();
  // Variables to reconcile are present, but neither reconciliation flag is set.
  EXPECT_FALSE(build().recon.has_value());
}

struct ReconCase {
  std::string label;
  std::array<std::array<std::uint32_t, 2>, 2> shape;  // (columns, rows) of F, then H
  bool f, h;
  // H follows F, which starts at word 7. A 3 by 2 matrix F moves H to 7 + 6 = 13, and an empty F
  // leaves it at 7.
  std::uint32_t h_word;  // H's word in the extra area
  friend void PrintTo(const ReconCase& c, std::ostream* os) { *os << c.label; }
};

class Reconciliation : public SecondStage, public ::testing::WithParamInterface<ReconCase> {};

// Inputs 1, outputs 1, reconciliation variables 2, setc 1, setb 2: F starts at word 7.
TEST_P(Reconciliation, AddressesInTheExtraArea) {
  const ReconCase& c = GetParam();
  two_states();
  mm.reals.list[0].info.comment = "first state";
  mm.finish();
  MODEL_DATA& m = mm.model;
  m.numberOfInputVariables = 1;
  m.numberOfOutputVariables = 1;
  m.numberOfDataReconciliationVariables = 2;
  m.numberOfSetcVariables = 1;
  m.numberOfSetbVariables = 2;
  m.numberOfRelatedBoundaryConditions = 4;
  // Only the reconciliation variables get a name function; the setc and setb variables have none.
  mm.cb.reconNames = &recon_names_66;
  FlagsScope scope([](auto& f) { f.reconcileState = true; });
  qsr::data::AssemblyWords words;
  words.sizes.recon_shape = c.shape;
  const auto meta = build(words);
  ASSERT_TRUE(meta.recon.has_value());
  // Counted in words from w, the input is 0, the output 1, the reconciliation variables 2 and 3,
  // the setc variable 4, the setb variables 5 and 6, and F starts at 7.
  const std::uint32_t w = mm.layout.context_off + 16;
  ASSERT_EQ(meta.recon->vars.size(), 2u);
  EXPECT_EQ(meta.recon->vars[0].name, "x1");
  EXPECT_EQ(meta.recon->vars[0].second_text, "first state");
  EXPECT_EQ(meta.recon->vars[0].address, w + 16);
  // An unknown name is kept here, unlike in the list of inputs, because each entry stands for a
  // fixed word of the area.
  EXPECT_EQ(meta.recon->vars[1].name, "nothing");
  EXPECT_EQ(meta.recon->vars[1].address, w + 24);
  ASSERT_EQ(meta.recon->setc.size(), 1u);
  EXPECT_EQ(meta.recon->setc[0].address, w + 32);
  EXPECT_EQ(meta.recon->setc[0].name, "");
  ASSERT_EQ(meta.recon->setb.size(), 2u);  // no name function: empty names, same addresses
  EXPECT_EQ(meta.recon->setb[0].name, "");
  EXPECT_EQ(meta.recon->setb[1].address, w + 48);
  EXPECT_EQ(meta.recon->boundary_conditions, 4u);
  // A matrix whose shape is 0 by 0 is left out. The assertion also protects the reads below it,
  // which need a value.
  ASSERT_EQ(meta.recon->f.has_value(), c.f);
  if (c.f) {
    EXPECT_EQ(meta.recon->f->columns, c.shape[0][0]);
    EXPECT_EQ(meta.recon->f->rows, c.shape[0][1]);
    EXPECT_EQ(meta.recon->f->address, w + 8 * 7);
  }
  ASSERT_EQ(meta.recon->h.has_value(), c.h);
  if (c.h) {
    EXPECT_EQ(meta.recon->h->columns, c.shape[1][0]);
    EXPECT_EQ(meta.recon->h->rows, c.shape[1][1]);
    EXPECT_EQ(meta.recon->h->address, w + 8 * c.h_word);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reconciliation,
                         ::testing::Values(ReconCase{"both", {{{3, 2}, {1, 4}}}, true, true, 13},
                                           ReconCase{"no_f", {{{0, 0}, {1, 4}}}, false, true, 7},
                                           ReconCase{"neither", {{{0, 0}, {0, 0}}}, false, false, 0}),
                         [](const auto& info) { return info.param.label; });

THREAD_DATA* RECON_TD = nullptr;
// Fills in a valid name and then asserts, so a name that survived the failure would show up in the
// result.
void raising_names(SIM_DATA*, const char** names) {
  names[0] = "x1";
  FILE_INFO info{};
  qbx_assert_simulation(RECON_TD, info, "no names today");
}

// A name function that asserts (a jump to the global frame at stage 6) gives empty names and
// keeps the addresses; the outer global frame of the set-up is never reached.
TEST_F(SecondStage, FailingReconciliationNamesAreEmpty) {
  two_states();
  mm.finish();
  mm.model.numberOfDataReconciliationVariables = 1;
  mm.model.numberOfSetbVariables = 1;
  // Both lists use the failing function, which shows that the builder recovers from a first
  // failure and can meet another.
  mm.cb.reconNames = &raising_names;
  mm.cb.setbNames = &raising_names;
  RECON_TD = &thread.td;
  FlagsScope scope([](auto& f) { f.reconcile = true; });
  qsm::SimMeta meta;
  bool returned = false;
  // Two signs show that no jump passed through this frame: the result is 0, and the line after
  // build() was reached.
  const int outer = qsr::support::protected_global_call(&thread.td, [&] {
    meta = build({}, true);
    returned = true;
    return 0;
  });
  EXPECT_EQ(outer, 0);
  EXPECT_TRUE(returned);
  ASSERT_TRUE(meta.recon.has_value());
  ASSERT_EQ(meta.recon->vars.size(), 1u);
  EXPECT_EQ(meta.recon->vars[0].name, "");
  // There are no inputs or outputs, so the reconciliation variable takes the first word of the
  // extra area and the setb variable the next.
  EXPECT_EQ(meta.recon->vars[0].address, mm.layout.context_off + 16);
  ASSERT_EQ(meta.recon->setb.size(), 1u);
  EXPECT_EQ(meta.recon->setb[0].name, "");
  EXPECT_EQ(meta.recon->setb[0].address, mm.layout.context_off + 24);
  EXPECT_EQ(qbx_error_take(&thread.td), 0);
}

TEST_F(SecondStage, ReconciliationKeepsTheCompilerVersion) {
  mm.finish();
  quarbel_simulation_runtime::model_data::InitXml xml;
  // The tool name stands twice at the front and once more behind the number. Only the leading
  // repeats are removed; the later one and the final space stay in the expected text.
  xml.modelAttributes["generationTool"] = "Quarbel Compiler Quarbel Compiler 1.2 Quarbel Compiler ";
  FlagsScope scope([](auto& f) { f.reconcile = true; });
  // The fixture's build() passes an empty description, so this test calls the builder itself to
  // hand over its own.
  const auto meta = meta::build(&mm.data, nullptr, xml, mm.layout, "m", {});
  ASSERT_TRUE(meta.recon.has_value());
  EXPECT_EQ(meta.recon->compiler_version, "1.2 Quarbel Compiler ");
  EXPECT_TRUE(meta.recon->vars.empty());
  EXPECT_FALSE(meta.recon->f || meta.recon->h);
}

// ---- DAE mode.

TEST_F(SecondStage, DaeModeDescribesItsAlgebraicVariablesAndPattern) {
  mm.reals.add("a", "", {3});
  mm.dae_residuals = 2;
  mm.dae_algebraic = 2;
  mm.finish();
  // The indices are real positions in descending order: position 2 is at 8 + 16 = 24 and position
  // 0 at 8. The result must follow this table and not the order of the variables.
  const std::int32_t indices[2] = {2, 0};
  Pattern p({{0, 1}, {1}}, {1, 2}, 2);
  DAE_MODE_DATA record{};
  record.algebraicIndices = indices;
  // The record keeps the address of the pattern as an integer in the first of its plain words, so
  // the pattern must live until build() has returned.
  record.reserved7[0] = reinterpret_cast<std::uintptr_t>(&p.record);
  mm.state.daeData = &record;
  const auto meta = build();
  ASSERT_TRUE(meta.dae.has_value());
  EXPECT_EQ(meta.dae->algebraic_addresses, (U32s{24, 8}));
  ASSERT_TRUE(meta.dae->pattern.has_value());
  EXPECT_EQ(meta.dae->pattern->size, 2u);
  EXPECT_EQ(meta.dae->pattern->colour_groups, (std::vector<U32s>{{0}, {1}}));
}

TEST_F(SecondStage, NoDaeResidualsNoDae) {
  mm.reals.add("a", "", {});
  mm.finish();
  DAE_MODE_DATA record{};
  // A DAE record is present, but with no residuals there is nothing to describe.
  mm.state.daeData = &record;
  EXPECT_FALSE(build().dae.has_value());
}

// ---- Profiling.

TEST_F(SecondStage, ProfilingOnlyWithMeasureTime) {
  mm.finish();
  measure_time_flag = 0;
  EXPECT_FALSE(build().profile.has_value());
}

TEST_F(SecondStage, ProfileBlocksNameTheirFirstEquation) {
  mm.reals.add("a", "comment of a", {});
  mm.real_params.add("p", "", {});
  mm.finish();
  auto& table = qsr::equation_info::TABLE;
  {
    // The table is shared by the whole process, so it is changed under its lock. The block ends
    // before build(), so the lock is not held while the builder runs.
    const std::lock_guard guard(table.lock);
    table.path = "loaded";
    std::vector<qsr::equation_info::Entry> entries(4);
    // An index of -1 puts this equation in no profile block.
    entries[0].profileBlockIndex = -1;
    entries[1].profileBlockIndex = 2;
    entries[1].var_texts = {"a", "b"};
    entries[2].profileBlockIndex = 0;
    // This is the second equation of block 2; the block must keep the earlier one, at position 1.
    entries[3].profileBlockIndex = 2;
    table.entries = std::move(entries);
    table.secondList = {"f1", "f2"};
    table.profileBlockCount = 3;
  }
  // The flag is global, so it is on for this one build and off again before anything is checked.
  measure_time_flag = 1;
  const auto meta = build();
  measure_time_flag = 0;
  ASSERT_TRUE(meta.profile.has_value());
  EXPECT_EQ(meta.profile->flag, 1);
  // Block 0 is named by equation 2 and block 2 by equation 1. No equation belongs to block 1, so
  // its entry is 0.
  EXPECT_EQ(meta.profile->block_equations, (I32s{2, 0, 1}));
  ASSERT_EQ(meta.profile->eqs.size(), 4u);
  EXPECT_EQ(meta.profile->eqs[1].variables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(meta.profile->eqs[3].position, 3u);
  ASSERT_EQ(meta.profile->fns.size(), 2u);
  EXPECT_EQ(meta.profile->fns[1].name, "f2");
  EXPECT_EQ(meta.profile->fns[1].text, "");
  ASSERT_EQ(meta.profile->vars.size(), 2u);
  // The variables come before the parameters in this list.
  EXPECT_EQ(meta.profile->vars[0].name, "a");
  EXPECT_EQ(meta.profile->vars[0].comment, "comment of a");
  EXPECT_EQ(meta.profile->vars[1].name, "p");
  const std::lock_guard guard(table.lock);
  // Later tests in the process would otherwise find these entries in the shared table.
  table.entries.reset();
  table.path.reset();
  table.secondList.clear();
  table.profileBlockCount = 0;
}

}  // namespace
