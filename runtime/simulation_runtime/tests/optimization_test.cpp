// The optimization description over a small hand-built instance whose optimization entries are
// functions of the test.
#include "quarbel_simulation_runtime/optimization.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "meta_fixture.hpp"

namespace {

namespace opt = quarbel_simulation_runtime::optimization;
namespace qsr = quarbel_simulation_runtime;
namespace qsm = quarbel_sim_meta;
using meta_fixture::MiniModel;
using meta_fixture::Pattern;

// What the test's generated functions do.
struct Script {
  std::vector<std::int32_t> first, second;  // written into the input arrays by word 58
  std::int32_t seen_length = 0;              // entries the arrays had (first array's sentinel)
  std::int32_t param_count = -1;
  std::vector<std::int32_t> param_indices;
  // These three flags select how inputs_58 fails. A raised error and a failed assertion are
  // reported from inside the call, while the pending error is recorded with qbx_error_set and the
  // function then returns normally.
  bool raise_in_58 = false;
  bool assert_in_58 = false;
  bool pending_in_58 = false;
  int calls_58 = 0;
  std::int32_t term_rc = 0;
  std::int64_t term_offset = 0;  // reals from slot 0's values
  std::int16_t term_index = -1;
  bool term_outside = false;
  THREAD_DATA* td = nullptr;
};
// Shared through a global because the entries below are plain function pointers whose arguments
// carry no test state. SetUp replaces it with a fresh Script, so a test fills in its values after
// that and before calling run().
Script SCRIPT;
std::vector<std::string> LOGGED;

// Writes as many entries as the script holds, without checking the arrays' lengths, so a test must
// not script more values than the number of inputs it set in the model.
void inputs_58(SIM_DATA*, std::int32_t* first, std::int32_t* second) {
  ++SCRIPT.calls_58;
  // Has to run before the loops below overwrite the arrays. It yields 1 when the first array
  // starts with 0 and the second with -1, the values expected before the model writes anything,
  // and 0 otherwise.
  SCRIPT.seen_length = first[0] == 0 && second[0] == -1 ? 1 : 0;
  for (std::size_t i = 0; i < SCRIPT.first.size(); ++i) first[i] = SCRIPT.first[i];
  for (std::size_t i = 0; i < SCRIPT.second.size(); ++i) second[i] = SCRIPT.second[i];
  // Printed on each call, ahead of the failures, so that the failing cases have a model message
  // whose absence from the log can be checked.
  infoStreamPrint(1, 0, "a message of the model");
  if (SCRIPT.raise_in_58) throwStreamPrint(SCRIPT.td, "the model failed");
  if (SCRIPT.assert_in_58) {
    FILE_INFO info{};
    qbx_assert_simulation(SCRIPT.td, info, "an assertion of the model");
  }
  if (SCRIPT.pending_in_58) qbx_error_set(SCRIPT.td, "left pending");
}

// Hands out a malloc'ed array through indices and does not release it. The count is scripted
// separately from the number of indices, because the cases need the two to differ.
void params_61(SIM_DATA*, std::int32_t* count, std::int32_t** indices) {
  *count = SCRIPT.param_count;
  // Room for at least one entry keeps the request above zero bytes, for which malloc may return
  // null.
  auto* a = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) *
                                                   std::max<std::size_t>(SCRIPT.param_indices.size(), 1)));
  for (std::size_t i = 0; i < SCRIPT.param_indices.size(); ++i) a[i] = SCRIPT.param_indices[i];
  *indices = a;
}

// Returns a pointer into the reals of slot 0, from which the description has to work out the
// real's index. It dereferences slot 0 without a check, so it can only be called while that slot
// exists.
std::int32_t first_term_56(SIM_DATA* data, double** value, std::int16_t* index) {
  *value = SCRIPT.term_outside ? nullptr : data->slots[0]->realValues + SCRIPT.term_offset;
  *index = SCRIPT.term_index;
  return SCRIPT.term_rc;
}

std::int32_t second_term_57(SIM_DATA* data, double** value, std::int16_t* first,
                            std::int16_t* second) {
  *value = data->slots[0]->realValues + 1;
  *first = 4;
  *second = -1;
  return 0;
}

struct Thread {
  THREAD_DATA td{};
  unsigned char tail[64]{};
};

class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    qsr::support::install_classic_log();
    SCRIPT = Script{};
    SCRIPT.td = &thread.td;
    mm.reals.add("x", "", {});
    mm.reals.add("y", "", {});
    mm.reals.add("z", "", {});
    // Eight elements cover the highest index used by the parameter cases, 7, which lies at byte 7
    // * 8 = 56.
    mm.real_params.add("p", "", {8});
    mm.finish();
  }
  std::optional<qsm::OptInfo> run(const qsr::data::ExtraSizes& sizes = {}) {
    return opt::describe(&mm.data, mm.layout, &thread.td, sizes);
  }
  MiniModel mm;
  Thread thread;
};

// No input count is set here, yet the entry must still receive arrays with one readable element,
// since inputs_58 reads element 0 of both. The seen_length of 1 shows they arrive holding 0 and
// -1.
TEST_F(Describe, WithoutInputsWord58IsStillCalledWithOneEntryArrays) {
  mm.cb.optimizationEntry58 = reinterpret_cast<qbx_generic_fn>(&inputs_58);
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(SCRIPT.calls_58, 1);
  EXPECT_EQ(SCRIPT.seen_length, 1);
  EXPECT_TRUE(info->input_values.empty());
  EXPECT_TRUE(info->input_indices.empty());
  EXPECT_TRUE(info->names.empty());
  EXPECT_FALSE(info->error.has_value());
  EXPECT_EQ(info->reserved, 0u);
}

// Nothing fills the arrays here, so the result shows their starting values: zeros for the inputs,
// and no index pair for any of the three.
TEST_F(Describe, WithoutWord58ThreeInputsGiveZerosAndNoIndices) {
  mm.model.numberOfInputVariables = 3;
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->input_values, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(info->input_indices.empty());
}

// Position 0 has value -3, which becomes 0, and index -1, which gives no pair. Position 1 keeps
// value 2 and gives the pair {1, 5}: the input's own position comes first, then the index, so
// dropping a pair does not renumber the later ones.
TEST_F(Describe, NegativeValuesClampAndNegativeIndicesAreLeftOut) {
  mm.model.numberOfInputVariables = 2;
  mm.cb.optimizationEntry58 = reinterpret_cast<qbx_generic_fn>(&inputs_58);
  SCRIPT.first = {-3, 2};
  SCRIPT.second = {-1, 5};
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->input_values, (std::vector<std::uint32_t>{0, 2}));
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(info->input_indices, (std::vector<Pair>{{1, 5}}));
}

struct ParamCase {
  std::string label;
  friend void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.label; }
  std::int32_t count;
  std::vector<std::int32_t> indices;
  // In bytes: a real takes 8, so parameter index 4 is expected at offset 32.
  std::vector<std::uint32_t> offsets;  // from the real-parameter start
};

class DescribeParams : public Describe, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(DescribeParams, AddressesOfTheNamedParameters) {
  const ParamCase& c = GetParam();
  mm.cb.optimizationEntry61 = reinterpret_cast<qbx_generic_fn>(&params_61);
  SCRIPT.param_count = c.count;
  SCRIPT.param_indices = c.indices;
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t o : c.offsets) expected.push_back(mm.layout.real_param_off + o);
  EXPECT_EQ(info->parameter_addresses, expected);
}

// A positive count names the last position and not the length, so count 3 reads four indices: {4,
// 0, 2, 7} times 8 gives {32, 0, 16, 56}. Count 1 likewise reads two. Zero does not follow that
// pattern: it gives none, as a negative count does, even though an index is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeParams,
    ::testing::Values(ParamCase{"count_three_gives_four", 3, {4, 0, 2, 7}, {32, 0, 16, 56}},
                      ParamCase{"count_zero_gives_none", 0, {4}, {}},
                      ParamCase{"count_negative_gives_none", -1, {4}, {}},
                      ParamCase{"count_one_gives_two", 1, {1, 3}, {8, 24}}),
    [](const auto& info) { return info.param.label; });

struct TermCase {
  std::string label;
  friend void PrintTo(const TermCase& c, std::ostream* os) { *os << c.label; }
  std::int32_t rc;
  std::int64_t offset;
  std::int16_t index;
  bool outside;
  bool present;
  std::optional<std::int32_t> second_index;
};

class DescribeTerms : public Describe, public ::testing::WithParamInterface<TermCase> {};

TEST_P(DescribeTerms, FirstTermFromWord56) {
  const TermCase& c = GetParam();
  // Entry 0 of the array is word 56 and entry 1 is word 57; entry 1 is not set in this test, hence
  // the missing second term below.
  mm.cb.optimizationEntries[0] = reinterpret_cast<qbx_generic_fn>(&first_term_56);
  SCRIPT.term_rc = c.rc;
  SCRIPT.term_offset = c.offset;
  SCRIPT.term_index = c.index;
  SCRIPT.term_outside = c.outside;
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  // An assertion that stops the test on a mismatch, because the checks after the early return
  // dereference the term.
  ASSERT_EQ(info->first_term.has_value(), c.present);
  EXPECT_FALSE(info->second_term.has_value());
  if (!c.present) return;
  // Word 56 delivers a single index, and it is reported as the second one; the first stays empty
  // even when an index is given.
  EXPECT_FALSE(info->first_term->first_index.has_value());
  EXPECT_EQ(info->first_term->second_index, c.second_index);
  EXPECT_EQ(info->first_term->real_index, static_cast<std::uint32_t>(c.offset));
}

// A term needs a result of zero or more and a pointer at or after the first real. Result 1
// therefore still counts, with pointer offset 1 giving real 1 and index 7 kept, while result -1, a
// null pointer and offset -1 each remove the term. Index -1 removes just the index: offset 2 still
// gives real 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeTerms,
    ::testing::Values(TermCase{"third_real_no_index", 0, 2, -1, false, true, std::nullopt},
                      TermCase{"negative_result", -1, 2, -1, false, false, std::nullopt},
                      TermCase{"with_index", 1, 1, 7, false, true, 7},
                      TermCase{"null_pointer", 0, 0, -1, true, false, std::nullopt},
                      TermCase{"before_the_reals", 0, -1, -1, false, false, std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST_F(Describe, SecondTermCarriesBothIndices) {
  mm.cb.optimizationEntries[1] = reinterpret_cast<qbx_generic_fn>(&second_term_57);
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->second_term.has_value());
  EXPECT_EQ(info->second_term->first_index, 4);
  EXPECT_FALSE(info->second_term->second_index.has_value());
  EXPECT_EQ(info->second_term->real_index, 1u);
}

TEST_F(Describe, WithoutSlotZeroNeitherTermIsAskedFor) {
  mm.cb.optimizationEntries[0] = reinterpret_cast<qbx_generic_fn>(&first_term_56);
  mm.cb.optimizationEntries[1] = reinterpret_cast<qbx_generic_fn>(&second_term_57);
  // Both term functions read slot 0's values, so calling either one now would dereference null.
  // The test passes only if the description checks the slot before asking.
  mm.slots[0] = nullptr;
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->first_term.has_value());
  EXPECT_FALSE(info->second_term.has_value());
}

TEST_F(Describe, ConstraintCountsClampAtZero) {
  mm.model.numberOfOptimizeConstraints = 4;
  mm.model.numberOfOptimizeFinalConstraints = -2;
  const auto info = run();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->constraints, 4u);
  EXPECT_EQ(info->final_constraints, 0u);
}

void capture_sink(std::uint8_t, std::uint8_t, std::string_view text) {
  // Copies the text into a string of its own, since the view need not stay valid after the sink
  // returns.
  LOGGED.emplace_back(text);
}

struct FailCase {
  std::string label;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }
  bool raise, assert_, pending;
};

class DescribeFails : public Describe, public ::testing::WithParamInterface<FailCase> {};

// A model error inside the description leaves no description and nothing in the log, also
// under an outer global frame (the FMU set-up's), which the error must not reach.
TEST_P(DescribeFails, ModelErrorLeavesNoDescriptionAndNoLog) {
  const FailCase& c = GetParam();
  mm.model.numberOfInputVariables = 1;
  mm.cb.optimizationEntry58 = reinterpret_cast<qbx_generic_fn>(&inputs_58);
  mm.cb.optimizationEntry61 = reinterpret_cast<qbx_generic_fn>(&params_61);
  SCRIPT.raise_in_58 = c.raise;
  SCRIPT.assert_in_58 = c.assert_;
  SCRIPT.pending_in_58 = c.pending;
  LOGGED.clear();
  quarbel_solvers::set_log_sink(&capture_sink);
  // Starts out holding a value, so that finding it empty afterwards proves run() assigned an empty
  // result.
  std::optional<qsm::OptInfo> info = qsm::OptInfo{};
  bool returned = false;
  // Plays the outer frame. If the error went past the description to this frame, the lambda would
  // be left before setting returned, so that flag and the result 0 together show it was stopped
  // inside run().
  const int outer = qsr::support::protected_global_call(&thread.td, [&] {
    info = run();
    returned = true;
    return 0;
  });
  // The sink is process-wide state, so it is reset before the checks and later tests do not log
  // into LOGGED.
  quarbel_solvers::set_log_sink(nullptr);
  EXPECT_EQ(outer, 0);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(info.has_value());
  EXPECT_TRUE(LOGGED.empty()) << LOGGED.front();
  // Taking the error must find none. This matters most for the pending case, where the model
  // function returned normally and left the error recorded on the thread.
  EXPECT_EQ(qbx_error_take(&thread.td), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescribeFails,
                         ::testing::Values(FailCase{"raised_error", true, false, false},
                                           FailCase{"assertion", false, true, false},
                                           FailCase{"pending_error", false, false, true}),
                         [](const auto& info) { return info.param.label; });

// ---- The Jacobians.

class Jacobians : public ::testing::Test {
 protected:
  // Appends a record whose index is the number of earlier add calls. Seeds and results share one
  // buffer: with 2 columns and 3 rows it has 6 doubles, seeds from 0 and results from 2. The spare
  // element keeps the buffer non-empty for zero sizes. The record points into the caller's
  // Pattern, which must outlive its use.
  void add(std::uint64_t columns, std::uint64_t rows, Pattern* pattern) {
    JACOBIAN_DATA j{};
    j.columnCount = columns;
    j.rowCount = rows;
    j.forwardPattern = pattern != nullptr ? &pattern->record : nullptr;
    vectors.emplace_back(columns + rows + 1);
    j.forwardSeeds = vectors.back().data();
    j.forwardResults = vectors.back().data() + columns;
    mm.jacobians.push_back(j);
  }
  std::deque<std::vector<double>> vectors;
  MiniModel mm;
};

int constant_fn(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*, JACOBIAN_DATA*) { return 0; }

TEST_F(Jacobians, SeedsAndResultsFollowEachOtherInTheArea) {
  // Column 0 touches rows 0 and 2, column 1 touches row 1. Colours count from 1, so colours {1, 2}
  // put column 0 in the first group and column 1 in the second.
  Pattern p({{0, 2}, {1}}, {1, 2}, 2);
  add(2, 3, &p);
  mm.cb.optJacobianIndexC = 0;
  mm.model.numberOfInputVariables = 1;
  mm.finish();
  qsr::data::ExtraSizes sizes;
  sizes.optimization_words = {4, 5, 0};
  // The last argument picks the Jacobian: 1 is C here, and 2 is D in the absent cases below.
  const auto j = opt::jac(&mm.data, mm.layout, sizes, 1);
  ASSERT_TRUE(j.has_value());
  // Inputs (1 word), then the area of B (4 words), then C's.
  const std::uint32_t a = mm.layout.context_off + 16 + 8 * (1 + 4);
  // The two seeds take 16 bytes, so the three results start at a + 16.
  EXPECT_EQ(j->seed_addresses, (std::vector<std::uint32_t>{a, a + 8}));
  EXPECT_EQ(j->result_addresses, (std::vector<std::uint32_t>{a + 16, a + 24, a + 32}));
  EXPECT_EQ(j->colour_groups, (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));
  EXPECT_EQ(j->column_rows, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1}}));
  EXPECT_EQ(j->column_function, "optJacC_column");
  EXPECT_EQ(j->constant_function, "");
  EXPECT_EQ(j->columns, 2u);
  EXPECT_EQ(j->rows, 3u);
}

// With two colours the valid range is 1 to 2. The second pattern has a 0 in the middle and the
// third a 3, so C and D are dropped while B, with colours 1 and 2, survives in the same
// description.
TEST_F(Jacobians, ABadColourDropsOnlyThatJacobian) {
  Pattern good({{0}, {1}}, {1, 2}, 2);
  Pattern bad({{0}, {1}, {0}}, {1, 0, 1}, 2);
  Pattern above({{0}}, {3}, 2);
  add(2, 2, &good);
  add(3, 1, &bad);
  add(1, 1, &above);
  mm.cb.optJacobianIndexB = 0;
  mm.cb.optJacobianIndexC = 1;
  mm.cb.optJacobianIndexD = 2;
  mm.jacobians[0].forwardConstantFunction = &constant_fn;
  mm.finish();
  THREAD_DATA td{};
  const auto info = opt::describe(&mm.data, mm.layout, &td, {});
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->jac_b.has_value());
  EXPECT_EQ(info->jac_b->column_function, "optJacB_column");
  EXPECT_EQ(info->jac_b->constant_function, "optJacB_constantEqns");
  EXPECT_FALSE(info->jac_c.has_value());
  EXPECT_FALSE(info->jac_d.has_value());
}

struct AbsentCase {
  std::string label;
  friend void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.label; }
  int change;
};

class JacobianAbsent : public Jacobians, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(JacobianAbsent, GivesNone) {
  Pattern p({{0}, {1}}, {1, 2}, 2);
  add(2, 2, &p);
  mm.cb.optJacobianIndexD = 0;
  // The record is complete before this switch, so each case removes exactly one requirement. Case
  // 5 goes through the pattern because the record holds a pointer to it, and case 6 asks for index
  // 1 when just record 0 exists.
  switch (GetParam().change) {
    case 0: mm.cb.optJacobianIndexD = -1; break;
    case 1: mm.jacobians[0].columnCount = 0; break;
    case 2: mm.jacobians[0].forwardSeeds = nullptr; break;
    case 3: mm.jacobians[0].forwardResults = nullptr; break;
    case 4: mm.jacobians[0].forwardPattern = nullptr; break;
    case 5: p.record.colorCount = 0; break;
    case 6: mm.cb.optJacobianIndexD = 1; break;
  }
  mm.finish();
  EXPECT_FALSE(opt::jac(&mm.data, mm.layout, {}, 2).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JacobianAbsent,
    ::testing::Values(AbsentCase{"negative_index", 0}, AbsentCase{"no_columns", 1},
                      AbsentCase{"no_seed_vector", 2}, AbsentCase{"no_result_vector", 3},
                      AbsentCase{"no_pattern", 4}, AbsentCase{"no_colours", 5},
                      AbsentCase{"index_beyond_the_records", 6}),
    [](const auto& info) { return info.param.label; });

}  // namespace
