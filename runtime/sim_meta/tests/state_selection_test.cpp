// Dynamic state selection over the fake engine. The model's state-set Jacobians are fixed
// matrices (the model answers J * seed); the expected pivots and selections of the small sets
// are worked by hand from the elimination (first maximum wins, exchange only above 1.125 times
// the diagonal, reversed-identity start), each step written out beside its case.
#include "quarbel_sim_meta/state_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver_fixture.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "ref_lapack/ref_lapack.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::StateSetInfo;
using quarbel_solvers::LOG_DSS;
using quarbel_solvers::LOG_DSS_JAC;
using quarbel_solvers::LOG_STDOUT;
using quarbel_solvers::MessageType;
using quarbel_testkit::fake_engine::FakeEngine;
using Index = std::vector<std::uint64_t>;

std::uint64_t bit(int stream) {
  return std::uint64_t{1} << stream;
}

// Sentinels that show whether the selection wrote a word or a state slot.
constexpr std::int32_t UNTOUCHED_WORD = -7;
constexpr double UNTOUCHED_STATE = -99.5;

// A state set of the test model: its Jacobian by rows, and how many state slots it has.
struct SetSpec {
  std::vector<std::vector<double>> jacobian;  // rows x candidates
  std::uint32_t candidates = 0;
  std::uint32_t states = 0;
  std::vector<std::string> names;
};

// A model with state sets: candidate values, state slots, seeds and results in the real block,
// selection words in the integer block. Its "functionStateSetJacobians" writes J * seed into the
// results of every set and counts evaluations whose seeds are not one 1.0 among zeros. The model
// and the test's accessors use their own copy of the sets' addresses (`sound`), so that a test
// may change what the driver is given (`meta`) without changing the model.
class Model {
 public:
  explicit Model(std::vector<SetSpec> specs) : specs_(std::move(specs)), engine_(layout()) {
    std::uint32_t real = 0;
    std::uint32_t word = 0;
    auto next_real = [&] { return 8u + 8u * real++; };
    for (const SetSpec& s : specs_) {
      StateSetInfo set;
      set.candidates = s.candidates;
      set.states = s.states;
      set.rows = static_cast<std::uint32_t>(s.jacobian.size());
      set.candidate_names = s.names;
      for (std::uint32_t c = 0; c < s.candidates; ++c) {
        set.candidate_addresses.push_back(next_real());
        engine_.put_f64(set.candidate_addresses.back(), 10.0 * (meta.state_sets.size() + 1) + c);
        set.seed_addresses.push_back(next_real());
      }
      for (std::uint32_t r = 0; r < set.rows; ++r) set.result_addresses.push_back(next_real());
      for (std::uint32_t n = 0; n < s.states; ++n) {
        set.state_addresses.push_back(next_real());
        engine_.put_f64(set.state_addresses.back(), UNTOUCHED_STATE);
      }
      for (std::uint32_t k = 0; k < s.states * s.candidates; ++k) {
        set.selection_words.push_back(layout_.int_var_off + 4u * word++);
        engine_.put_i32(set.selection_words.back(), UNTOUCHED_WORD);
      }
      meta.state_sets.push_back(set);
      sound_.push_back(std::move(set));
    }
    engine_.define("functionStateSetJacobians", [this](FakeEngine& e) {
      for (std::size_t k = 0; k < specs_.size(); ++k) evaluate(e, k);
      return !fail_model;
    });
    engine_.put_f64(0, 1.25);  // time
  }

  FakeEngine& engine() { return engine_; }
  int evaluations() const { return engine_.calls("functionStateSetJacobians"); }
  std::int32_t word(std::size_t set, std::size_t index) {
    return engine_.get_i32(sound_[set].selection_words[index]);
  }
  double state(std::size_t set, std::size_t slot) {
    return engine_.get_f64(sound_[set].state_addresses[slot]);
  }
  double candidate(std::size_t set, std::size_t c) {
    return engine_.get_f64(sound_[set].candidate_addresses[c]);
  }
  bool seeds_zero(std::size_t set) {
    for (const std::uint32_t a : sound_[set].seed_addresses) {
      if (engine_.get_f64(a) != 0.0) return false;
    }
    return true;
  }
  // The selection words of a set as written; UNTOUCHED_WORD where none was written.
  std::vector<std::int32_t> words(std::size_t set) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < sound_[set].selection_words.size(); ++i) {
      out.push_back(word(set, i));
    }
    return out;
  }
  // The set as the model lays it out.
  const StateSetInfo& sound(std::size_t set) const { return sound_[set]; }

  quarbel_sim_meta::SimMeta meta;
  int bad_seeds = 0;
  bool fail_model = false;

 private:
  Layout layout() {
    LayoutCounts c;
    c.other_reals = 200;
    c.int_vars = 100;
    layout_ = Layout::build(c, {});
    return layout_;
  }
  void evaluate(FakeEngine& e, std::size_t k) {
    const StateSetInfo& set = sound_[k];
    int ones = 0;
    for (std::size_t c = 0; c < set.candidates; ++c) {
      const double s = e.get_f64(set.seed_addresses[c]);
      if (s == 1.0) {
        ++ones;
      } else if (s != 0.0) {
        ones = 2;
      }
    }
    if (ones != 1) ++bad_seeds;
    for (std::size_t r = 0; r < set.rows; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < set.candidates; ++c) {
        const double seed = e.get_f64(set.seed_addresses[c]);
        if (seed != 0.0) sum += specs_[k].jacobian[r][c] * seed;  // keeps a NaN in its column
      }
      e.put_f64(set.result_addresses[r], sum);
    }
  }

  std::vector<SetSpec> specs_;
  std::vector<StateSetInfo> sound_;
  Layout layout_;
  FakeEngine engine_;
};

class StateSelectionTest : public driver_fixture::Captured {};

// ---------------------------------------------------------------------------------------------
// Fresh pivots

TEST_F(StateSelectionTest, FreshPivotsAreReversedColumnsAndIdentityRows) {
  Model m({{{{1, 2}}, 2, 1, {}}, {{{1, 2, 3}, {4, 5, 6}}, 3, 1, {}}, {{}, 4, 4, {}}});
  const d::StateSelection sel = d::StateSelection::create(m.meta);
  ASSERT_EQ(sel.pivots.size(), 3u);
  EXPECT_EQ(sel.pivots[0].columns, (Index{1, 0}));
  EXPECT_EQ(sel.pivots[0].rows, (Index{0}));
  EXPECT_EQ(sel.pivots[1].columns, (Index{2, 1, 0}));
  EXPECT_EQ(sel.pivots[1].rows, (Index{0, 1}));
  EXPECT_EQ(sel.pivots[2].columns, (Index{3, 2, 1, 0}));
  EXPECT_EQ(sel.pivots[2].rows, (Index{}));
  EXPECT_EQ(d::init_state_pivots(m.meta.state_sets).pivots[1].columns, sel.pivots[1].columns);
}

// ---------------------------------------------------------------------------------------------
// One row, two candidates, one state: the exchange rule. Fresh pivots put candidate 1 at the
// dummy position (the diagonal element) and candidate 0 in the state slot; an exchange makes
// candidate 1 the state.

struct ExchangeCase {
  std::string name;
  double entry0;  // Jacobian entry of candidate 0
  double entry1;  // of candidate 1 (the diagonal element)
  bool exchanged;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << c.name;
}

class ExchangeRule : public StateSelectionTest,
                     public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeRule, ExchangesOnlyAboveTheHysteresis) {
  const ExchangeCase& c = GetParam();
  Model m({{{{c.entry0, c.entry1}}, 2, 1, {"a", "b"}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  const quarbel::Result<bool> changed = sel.reselect(m.engine(), 0, m.meta);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(*changed, c.exchanged);
  EXPECT_EQ(m.evaluations(), 2);
  EXPECT_EQ(m.bad_seeds, 0);
  EXPECT_TRUE(m.seeds_zero(0));
  if (c.exchanged) {
    EXPECT_EQ(sel.pivots[0].columns, (Index{0, 1}));
    EXPECT_EQ(m.words(0), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(m.state(0, 0), m.candidate(0, 1));
  } else {
    EXPECT_EQ(sel.pivots[0].columns, (Index{1, 0}));
    EXPECT_EQ(m.words(0), (std::vector<std::int32_t>{UNTOUCHED_WORD, UNTOUCHED_WORD}));
    EXPECT_EQ(m.state(0, 0), UNTOUCHED_STATE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneRow, ExchangeRule,
    ::testing::Values(ExchangeCase{"below_factor_0_55_vs_0_5", 0.55, 0.5, false},
                      ExchangeCase{"above_factor_0_6_vs_0_5", 0.6, 0.5, true},
                      ExchangeCase{"exactly_factor_0_5625_vs_0_5", 0.5625, 0.5, false},
                      ExchangeCase{"one_ulp_above_factor", std::nextafter(0.5625, 1.0), 0.5, true},
                      ExchangeCase{"magnitude_of_negative_entry", -0.6, 0.5, true},
                      ExchangeCase{"negative_diagonal_kept", 0.55, -0.5, false},
                      ExchangeCase{"zero_diagonal", 1e-300, 0.0, true},
                      ExchangeCase{"all_entries_equal", 3.0, 3.0, false},
                      ExchangeCase{"smaller_entry_never", 0.1, 0.5, false},
                      ExchangeCase{"nan_entry_never_chosen", std::nan(""), 0.5, false}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Sets of 2 x 3 and 3 x 4, worked by hand.

struct HandCase {
  std::string name;
  std::vector<std::vector<double>> jacobian;  // rows x candidates
  Index columns;                              // column pivot after an applying run
  Index rows;                                 // row pivot after it
  bool changed;
  std::uint64_t state;  // the candidate selected afterwards (one state slot)
};

void PrintTo(const HandCase& c, std::ostream* os) {
  *os << c.name;
}

class HandWorked : public StateSelectionTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandWorked, PivotsAndSelectionMatchTheElimination) {
  const HandCase& c = GetParam();
  const auto candidates = static_cast<std::uint32_t>(c.jacobian[0].size());
  Model m({{c.jacobian, candidates, 1, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);

  // Without apply: the answer only, nothing written, pivots put back.
  const quarbel::Result<bool> asked = sel.would_change(m.engine(), 0, m.meta);
  ASSERT_TRUE(asked.has_value()) << asked.error().message;
  EXPECT_EQ(*asked, c.changed);
  EXPECT_EQ(sel.pivots[0].columns, d::init_state_pivots(m.meta.state_sets).pivots[0].columns);
  EXPECT_EQ(sel.pivots[0].rows, d::init_state_pivots(m.meta.state_sets).pivots[0].rows);
  EXPECT_EQ(m.words(0), std::vector<std::int32_t>(candidates, UNTOUCHED_WORD));
  EXPECT_EQ(m.state(0, 0), UNTOUCHED_STATE);
  EXPECT_TRUE(m.seeds_zero(0));

  const quarbel::Result<bool> changed = sel.reselect(m.engine(), 0, m.meta);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(*changed, c.changed);
  EXPECT_EQ(sel.pivots[0].columns, c.columns);
  EXPECT_EQ(sel.pivots[0].rows, c.rows);
  EXPECT_EQ(m.evaluations(), 2 * static_cast<int>(candidates));
  EXPECT_EQ(m.bad_seeds, 0);
  if (c.changed) {
    std::vector<std::int32_t> expected(candidates, 0);
    expected[c.state] = 1;
    EXPECT_EQ(m.words(0), expected);
    EXPECT_EQ(m.state(0, 0), m.candidate(0, c.state));
  } else {
    EXPECT_EQ(m.words(0), std::vector<std::int32_t>(candidates, UNTOUCHED_WORD));
    EXPECT_EQ(m.state(0, 0), UNTOUCHED_STATE);
  }

  // The same Jacobian again: the pivots already describe the selection.
  m.engine().put_f64(m.meta.state_sets[0].state_addresses[0], UNTOUCHED_STATE);
  const quarbel::Result<bool> again = sel.reselect(m.engine(), 0, m.meta);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(*again);
  EXPECT_EQ(sel.pivots[0].columns, c.columns);
  EXPECT_EQ(m.state(0, 0), UNTOUCHED_STATE);
}

// Fresh pivots: 2 x 3 columns (c2 c1 c0), rows (r0 r1); 3 x 4 columns (c3 c2 c1 c0), rows
// (r0 r1 r2). "A(r, c)" is the working element; the search runs over rows, then columns, in
// pivot order.
INSTANTIATE_TEST_SUITE_P(
    Sets, HandWorked,
    ::testing::Values(
        // Step 0: the search meets 1, 1, 2 on r0, then 5 = A(r1, c2), then 4 and |-5| on r1,
        // which is not larger: the first 5 wins. 5 > 1.125 * |A(r0, c2)| = 1.125: rows r0 and
        // r1 exchange, columns stay. r0 -= 1/5 r1: A(r0, c1) = 0.2, A(r0, c0) = 3.
        // Step 1 on r0: 0.2 (c1, the diagonal), 3 (c0): 3 > 0.225, columns exchange.
        // Dummies c2, c0; state c1.
        HandCase{"two_by_three_tie_and_two_exchanges",
                 {{2, 1, 1}, {-5, 4, 5}},
                 {2, 0, 1},
                 {1, 0},
                 true,
                 1},
        // As above with r0 = (2.3, 4, 1): step 0 the same; then A(r0, c1) = 3.2 and
        // A(r0, c0) = 3.3. Step 1: 3.3 is not above 1.125 * 3.2 = 3.6: kept. Candidate 0 stays
        // the state, yet the rows keep the order the elimination reached.
        HandCase{"two_by_three_second_step_kept_by_hysteresis",
                 {{2.3, 4, 1}, {-5, 4, 5}},
                 {2, 1, 0},
                 {1, 0},
                 false,
                 0},
        // Step 0: largest 4 = A(r2, c0) against the diagonal A(r0, c3) = 1: rows r0, r2 and
        // columns c3, c0 exchange: columns (c0 c2 c1 c3), rows (r2 r1 r0). r1 has 0 in c0;
        // r0 -= 1/4 r2: A(r0, c2) = 2, A(r0, c1) = -0.25, A(r0, c3) = 0.5.
        // Step 1 over r1 (1, 3, 0) and r0 (2, -0.25, 0.5): 3 = A(r1, c1) against the diagonal
        // A(r1, c2) = 1: columns c2, c1 exchange: (c0 c1 c2 c3). r0 += 1/12 r1:
        // A(r0, c2) = 2 + 1/12, A(r0, c3) = 0.5.
        // Step 2: the diagonal A(r0, c2) is the largest. Dummies c0 c1 c2; state c3.
        HandCase{"three_by_four_two_exchanges",
                 {{1, 0, 2, 1}, {0, 3, 1, 0}, {4, 1, 0, 2}},
                 {0, 1, 2, 3},
                 {2, 1, 0},
                 true,
                 3},
        // As above with A(r0, c3) = 2.7 (still below 4 at step 0): after step 0 it is 2.2, after
        // step 1 still 2.2. Step 2: 2.2 is the largest but not above 1.125 * (2 + 1/12) =
        // 2.34375: kept, state c3.
        HandCase{"three_by_four_third_step_kept_by_hysteresis",
                 {{1, 0, 2, 2.7}, {0, 3, 1, 0}, {4, 1, 0, 2}},
                 {0, 1, 2, 3},
                 {2, 1, 0},
                 true,
                 3},
        // With A(r0, c3) = 2.9 it is 2.4 at step 2, above 2.34375: columns c2, c3 exchange;
        // state c2.
        HandCase{"three_by_four_third_step_exchanged",
                 {{1, 0, 2, 2.9}, {0, 3, 1, 0}, {4, 1, 0, 2}},
                 {0, 1, 3, 2},
                 {2, 1, 0},
                 true,
                 2}),
    [](const ::testing::TestParamInfo<HandCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Singular Jacobians

// Step 0: 8 = A(r1, c0) against the diagonal A(r0, c2) = 1: rows and columns c2, c0 exchange
// (columns c0 c1 c2); r0 -= 1/2 r1 leaves zeros: step 1 finds no pivot. The order reached makes
// c2 the state instead of c0.
const std::vector<std::vector<double>> RANK_ONE = {{4, 0, 1}, {8, 0, 2}};

TEST_F(StateSelectionTest, SingularWithoutReportTakesTheOrderReached) {
  Model m({{RANK_ONE, 3, 1, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  const quarbel::Result<bool> changed = sel.run(m.engine(), 0, m.meta.state_sets, false, true);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_TRUE(*changed);
  EXPECT_EQ(sel.pivots[0].columns, (Index{0, 1, 2}));
  EXPECT_EQ(sel.pivots[0].rows, (Index{1, 0}));
  EXPECT_EQ(m.words(0), (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(m.state(0, 0), m.candidate(0, 2));
  EXPECT_EQ(log(), "");
}

TEST_F(StateSelectionTest, AllZeroJacobianWithoutReportChangesNothing) {
  Model m({{{{0, 0, 0}}, 3, 2, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  const quarbel::Result<bool> changed = sel.run(m.engine(), 0, m.meta.state_sets, false, true);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_FALSE(*changed);
  EXPECT_EQ(sel.pivots[0].columns, (Index{2, 1, 0}));
  EXPECT_EQ(m.words(0), std::vector<std::int32_t>(6, UNTOUCHED_WORD));
}

TEST_F(StateSelectionTest, SingularWithReportFailsAndKeepsThePivotsOfTheWrittenSelection) {
  qbxlog::set_mask(bit(LOG_STDOUT) | bit(LOG_DSS));
  Model m({{RANK_ONE, 3, 1, {"x", "y", "z"}}});
  m.engine().put_f64(0, 0.5);
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  for (const bool apply : {true, false}) {
    SCOPED_TRACE(apply ? "apply" : "no apply");
    const quarbel::Result<bool> r = sel.run(m.engine(), 0, m.meta.state_sets, true, apply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "singular Jacobian for dynamic state selection");
    EXPECT_EQ(sel.pivots[0].columns, (Index{2, 1, 0}));
    EXPECT_EQ(sel.pivots[0].rows, (Index{0, 1}));
    EXPECT_EQ(m.words(0), std::vector<std::int32_t>(3, UNTOUCHED_WORD));
    EXPECT_EQ(m.state(0, 0), UNTOUCHED_STATE);
    // The Jacobian as the elimination left it (rows in their original order), then the names.
    EXPECT_EQ(driver_fixture::joined(log()),
              "jacobian 2x3 [id: 0]\n"
              "0.00000e+00 0.00000e+00 0.00000e+00 \n"
              "8.00000e+00 0.00000e+00 2.00000e+00 \n"
              "x\n"
              "y\n"
              "z\n"
              "Error, singular Jacobian for dynamic state selection at time 0.500000\n"
              "Use -lv LOG_DSS_JAC to get the Jacobian\n");
  }
}

TEST_F(StateSelectionTest, SingularReportWithoutLogStreamsStillWritesTheError) {
  qbxlog::set_mask(0);
  Model m({{{{0, 0}}, 2, 1, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  ASSERT_FALSE(sel.would_change(m.engine(), 0, m.meta).has_value());
  EXPECT_EQ(driver_fixture::joined(log()),
            "Error, singular Jacobian for dynamic state selection at time 1.250000\n"
            "Use -lv LOG_DSS_JAC to get the Jacobian\n");
}

// ---------------------------------------------------------------------------------------------
// Several sets, empty sets, errors

TEST_F(StateSelectionTest, RunsTheFirstSetsThatHavePivotsAndReportsAnyChange) {
  // Set 0 keeps its choice, set 1 changes (0.6 against 0.5), set 2 has no rows.
  Model m({{{{0.55, 0.5}}, 2, 1, {}}, {{{0.6, 0.5}}, 2, 1, {}}, {{}, 2, 2, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  const quarbel::Result<bool> changed = sel.reselect(m.engine(), 0, m.meta);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_TRUE(*changed);
  EXPECT_EQ(m.evaluations(), 4);  // two columns per set with rows
  EXPECT_EQ(m.words(0), (std::vector<std::int32_t>{UNTOUCHED_WORD, UNTOUCHED_WORD}));
  EXPECT_EQ(m.words(1), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(m.words(2), std::vector<std::int32_t>(4, UNTOUCHED_WORD));

  // Pivots for the first set only: the others are not looked at.
  d::StateSelection one = d::init_state_pivots(m.meta.state_sets);
  one.pivots.resize(1);
  const quarbel::Result<bool> first = one.would_change(m.engine(), 0, m.meta);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_EQ(m.evaluations(), 6);

  // More pivots than sets: only the sets are run.
  d::StateSelection many = d::init_state_pivots(m.meta.state_sets);
  many.pivots.push_back({});
  ASSERT_TRUE(many.would_change(m.engine(), 0, m.meta).has_value());

  // A set without rows is skipped, whatever its lists hold.
  d::StateSelection after = sel;
  m.meta.state_sets[2].selection_words.clear();
  after.pivots[2].columns.clear();
  const quarbel::Result<bool> skipped = after.reselect(m.engine(), 0, m.meta);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(m.words(2), std::vector<std::int32_t>(4, UNTOUCHED_WORD));
}

TEST_F(StateSelectionTest, EngineErrorsAreReturnedUnchanged) {
  {
    Model m({{{{0.6, 0.5}}, 2, 1, {}}});
    m.fail_model = true;
    d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
    const quarbel::Result<bool> r = sel.reselect(m.engine(), 0, m.meta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "assertion failed");
    EXPECT_EQ(m.evaluations(), 1);
    EXPECT_EQ(sel.pivots[0].columns, (Index{1, 0}));
  }
  {
    Model m({{{{0.6, 0.5}}, 2, 1, {}}});
    m.meta.state_sets[0].result_addresses[0] = 0xfffffff0u;
    d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
    const quarbel::Result<bool> r = sel.reselect(m.engine(), 0, m.meta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "SimData read out of range");
  }
  {
    // The new selection cannot be written: the pivots stay those of the old one.
    Model m({{{{0.6, 0.5}}, 2, 1, {}}});
    m.meta.state_sets[0].state_addresses[0] = 0xfffffff0u;
    d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
    const quarbel::Result<bool> r = sel.reselect(m.engine(), 0, m.meta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "SimData write out of range");
    EXPECT_EQ(sel.pivots[0].columns, (Index{1, 0}));
  }
  {
    Model m({});
    d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
    const quarbel::Result<bool> r = sel.reselect(m.engine(), 0, m.meta);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(m.evaluations(), 0);
  }
}

TEST_F(StateSelectionTest, AddressesAreOffsetsFromTheTimeAddress) {
  // The driver is given the addresses relative to a time address of 800 (their sums with the
  // base wrap around 2^32).
  Model m({{{{0.6, 0.5}}, 2, 1, {}}});
  StateSetInfo& set = m.meta.state_sets[0];
  for (auto* list : {&set.candidate_addresses, &set.state_addresses, &set.selection_words,
                     &set.seed_addresses, &set.result_addresses}) {
    for (std::uint32_t& a : *list) a -= 800u;
  }
  m.engine().put_f64(800, 2.0);  // time at the base: read by the log line
  qbxlog::set_mask(bit(LOG_DSS));
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  const quarbel::Result<bool> r = sel.run(m.engine(), 800, m.meta.state_sets, true, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(m.bad_seeds, 0);
  EXPECT_TRUE(m.seeds_zero(0));
  EXPECT_EQ(m.words(0), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(m.state(0, 0), m.candidate(0, 1));
  EXPECT_EQ(driver_fixture::texts(log())[0], "StateSelection Set 0 at time = 2.000000");
}

// ---------------------------------------------------------------------------------------------
// Sets that break their size rules

struct BrokenCase {
  std::string name;
  void (*breaks)(StateSetInfo& set, d::StateSetPivot& pivot);
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenSet : public StateSelectionTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenSet, FailsNamingTheSetBeforeTouchingIt) {
  // Set 0 is sound and keeps its choice; set 1 (2 x 3, one state) is broken by the case.
  Model m({{{{0.55, 0.5}}, 2, 1, {}}, {{{2, 1, 1}, {-5, 4, 5}}, 3, 1, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  GetParam().breaks(m.meta.state_sets[1], sel.pivots[1]);
  const d::StateSetPivot pivots_before = sel.pivots[1];
  std::vector<std::byte> before(m.engine().host(0), m.engine().host(0) + m.engine().size());

  for (const bool apply : {false, true}) {
    const quarbel::Result<bool> r = sel.run(m.engine(), 0, m.meta.state_sets, true, apply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "state set 1 does not match its candidate, state and row counts");
  }
  EXPECT_EQ(m.evaluations(), 4);  // set 0 only, twice
  EXPECT_EQ(sel.pivots[1].columns, pivots_before.columns);
  EXPECT_EQ(sel.pivots[1].rows, pivots_before.rows);
  // Set 1's memory is as it was.
  const StateSetInfo& sound = m.sound(1);
  for (const auto* list : {&sound.candidate_addresses, &sound.state_addresses,
                           &sound.seed_addresses, &sound.result_addresses}) {
    for (const std::uint32_t a : *list) {
      EXPECT_EQ(std::memcmp(m.engine().host(a), before.data() + a, 8), 0) << a;
    }
  }
  for (const std::uint32_t a : sound.selection_words)
    EXPECT_EQ(m.engine().get_i32(a), UNTOUCHED_WORD);
}

INSTANTIATE_TEST_SUITE_P(Lists, BrokenSet,
                         ::testing::Values(BrokenCase{"seed_list_short",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.seed_addresses.pop_back();
                                                      }},
                                           BrokenCase{"candidate_addresses_long",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.candidate_addresses.push_back(
                                                            s.candidate_addresses[0]);
                                                      }},
                                           BrokenCase{"result_list_short",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.result_addresses.pop_back();
                                                      }},
                                           BrokenCase{"more_rows_than_candidates",
                                                      [](StateSetInfo& s, d::StateSetPivot& p) {
                                                        s.rows = 4;
                                                        s.result_addresses.resize(
                                                            4, s.result_addresses[0]);
                                                        p.rows = {0, 1, 2, 3};
                                                      }},
                                           BrokenCase{"more_selected_than_state_slots",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.states = 0;
                                                        s.state_addresses.clear();
                                                        s.selection_words.clear();
                                                      }},
                                           BrokenCase{"state_addresses_short",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.state_addresses.clear();
                                                      }},
                                           BrokenCase{"selection_words_short",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.selection_words.pop_back();
                                                      }},
                                           BrokenCase{"state_count_without_words",
                                                      [](StateSetInfo& s, d::StateSetPivot&) {
                                                        s.states = 2;
                                                        s.state_addresses.push_back(
                                                            s.state_addresses[0]);
                                                      }},
                                           BrokenCase{"column_pivot_short",
                                                      [](StateSetInfo&, d::StateSetPivot& p) {
                                                        p.columns.pop_back();
                                                      }},
                                           BrokenCase{"column_pivot_repeats",
                                                      [](StateSetInfo&, d::StateSetPivot& p) {
                                                        p.columns = {0, 0, 1};
                                                      }},
                                           BrokenCase{"column_pivot_outside",
                                                      [](StateSetInfo&, d::StateSetPivot& p) {
                                                        p.columns = {0, 1, 3};
                                                      }},
                                           BrokenCase{"row_pivot_outside",
                                                      [](StateSetInfo&, d::StateSetPivot& p) {
                                                        p.rows = {0, 2};
                                                      }},
                                           BrokenCase{"row_pivot_long",
                                                      [](StateSetInfo&, d::StateSetPivot& p) {
                                                        p.rows = {0, 1, 2};
                                                      }}),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Logging

TEST_F(StateSelectionTest, JacobianLogLayout) {
  StateSetInfo set;
  set.rows = 2;
  set.candidates = 3;
  set.candidate_names = {"p.x", "p.v"};
  // Column-major: (r0, r1) of c0, then c1, then c2.
  const std::vector<double> jac = {1.0, -0.25, 12345.678, 0.0, -1e-300, 6.5};

  qbxlog::set_mask(bit(LOG_DSS_JAC));
  d::log_state_set_jacobian(MessageType::Info, LOG_DSS_JAC, set, jac, 4);
  const std::string info = log();
  EXPECT_EQ(driver_fixture::joined(info),
            "jacobian 2x3 [id: 4]\n"
            "1.00000e+00 1.23457e+04 -1.00000e-300 \n"
            "-2.50000e-01 0.00000e+00 6.50000e+00 \n");
  EXPECT_NE(info.find("LOG_DSS_JAC"), std::string::npos);
  EXPECT_NE(info.find("info"), std::string::npos);

  // As a warning the candidate names follow; shown through "all warnings" too.
  qbxlog::set_mask(quarbel_solvers::SHOW_ALL_WARNINGS);
  d::log_state_set_jacobian(MessageType::Warning, LOG_DSS, set, jac, 0);
  const std::string warning = log();
  EXPECT_EQ(driver_fixture::joined(warning),
            "jacobian 2x3 [id: 0]\n"
            "1.00000e+00 1.23457e+04 -1.00000e-300 \n"
            "-2.50000e-01 0.00000e+00 6.50000e+00 \n"
            "p.x\n"
            "p.v\n");
  EXPECT_NE(warning.find("warning"), std::string::npos);

  // Inactive stream: an info is not written (a warning under "all warnings" is).
  d::log_state_set_jacobian(MessageType::Info, LOG_DSS_JAC, set, jac, 4);
  qbxlog::set_mask(0);
  d::log_state_set_jacobian(MessageType::Warning, LOG_DSS, set, jac, 0);
  EXPECT_EQ(log(), "");

  // A short Jacobian: missing entries are left out, never read.
  qbxlog::set_mask(bit(LOG_DSS_JAC));
  d::log_state_set_jacobian(MessageType::Info, LOG_DSS_JAC, set,
                            std::span<const double>(jac).first(3), 1);
  EXPECT_EQ(driver_fixture::joined(log()),
            "jacobian 2x3 [id: 1]\n"
            "1.00000e+00 1.23457e+04 \n"
            "-2.50000e-01 \n");
}

TEST_F(StateSelectionTest, RunLogsTheJacobianOnLogDssJac) {
  qbxlog::set_mask(bit(LOG_DSS_JAC));
  Model m({{{{0.55, 0.5}}, 2, 1, {}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  ASSERT_TRUE(sel.would_change(m.engine(), 0, m.meta).has_value());
  EXPECT_EQ(driver_fixture::joined(log()), "jacobian 1x2 [id: 0]\n5.50000e-01 5.00000e-01 \n");
}

TEST_F(StateSelectionTest, ChangedSelectionIsLoggedOnLogDss) {
  qbxlog::set_mask(bit(LOG_DSS));
  Model m({{{{0.5, 0.6}}, 2, 1, {}},
           {{{1, 0, 2, 2.9}, {0, 3, 1, 0}, {4, 1, 0, 2}}, 4, 1, {"a", "b", "c"}}});
  d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
  ASSERT_TRUE(sel.reselect(m.engine(), 0, m.meta).has_value());
  EXPECT_EQ(driver_fixture::joined(log()),
            "StateSelection Set 1 at time = 1.250000\n"
            "| Select 1 state from 4 candidates.\n"
            "| State candidates:\n"
            "| | [1] a\n"
            "| | [2] b\n"
            "| | [3] c\n"
            "| | [4] ?\n"
            "| Selected state\n"
            "| | [3] c\n");
  // Nothing when nothing changes.
  ASSERT_TRUE(sel.reselect(m.engine(), 0, m.meta).has_value());
  EXPECT_EQ(log(), "");
}

TEST_F(StateSelectionTest, SelectionInfoReadsTheSelectionWords) {
  qbxlog::set_mask(bit(LOG_DSS));
  Model m({{{{1, 0, 0}}, 3, 2, {"x", "y", "z"}}});
  FakeEngine& e = m.engine();
  const StateSetInfo& set = m.meta.state_sets[0];
  const std::vector<std::int32_t> words = {0, 0, 1, 1, 0, 0};  // slot 0: z, slot 1: x
  for (std::size_t i = 0; i < words.size(); ++i) e.put_i32(set.selection_words[i], words[i]);
  ASSERT_TRUE(d::print_state_selection_info(e, 0, set).has_value());
  EXPECT_EQ(driver_fixture::joined(log()),
            "Select 2 states from 3 candidates.\n"
            "State candidates:\n"
            "| [1] x\n"
            "| [2] y\n"
            "| [3] z\n"
            "Selected states\n"
            "| [3] z\n"
            "| [1] x\n");

  StateSetInfo bad = set;
  bad.selection_words[4] = 0xfffffff0u;
  const quarbel::Status failed = d::print_state_selection_info(e, 0, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "SimData read out of range");

  bad.selection_words.pop_back();
  const quarbel::Status refused = d::print_state_selection_info(e, 0, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "state set does not match its candidate, state and row counts");
}

// ---------------------------------------------------------------------------------------------
// Random sets against reference LAPACK's LU with complete pivoting (dgetc2).
//
// dgetc2 takes the largest magnitude at every step and has no hysteresis; where, at each of the
// first `rows` steps, the largest element of the remaining block is more than 1.25 times every
// other element of it, the exchange rule cannot keep a smaller diagonal element, so both must
// choose the same pivots. The sweep keeps only such matrices (checked by a plain elimination
// along dgetc2's pivots) and compares the pivot rows and columns and the selected states.

using Dgetc2 = void (*)(const int* n, double* a, const int* lda, int* ipiv, int* jpiv, int* info);

struct ReferencePivots {
  Index rows;     // pivot row of step s, s < rows
  Index columns;  // pivot candidate of step s, s < rows
};

// dgetc2 on the set's Jacobian with the columns in the fresh pivot order (candidate c - 1 first)
// and zero rows below it to make it square; the pivots of the first `rows` steps as original row
// and candidate numbers.
ReferencePivots reference_pivots(const std::vector<std::vector<double>>& jac) {
  static const auto dgetc2 = reinterpret_cast<Dgetc2>(ref_lapack::reference_symbol("dgetc2_"));
  const int rows = static_cast<int>(jac.size());
  const int n = static_cast<int>(jac[0].size());
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j) * n + r] = jac[r][n - 1 - j];
  }
  std::vector<int> ipiv(n), jpiv(n);
  int info = 0;
  dgetc2(&n, a.data(), &n, ipiv.data(), jpiv.data(), &info);
  Index row_ids(n), col_ids(n);
  for (int i = 0; i < n; ++i) {
    row_ids[i] = i;
    col_ids[i] = n - 1 - i;
  }
  for (int i = 0; i < rows; ++i) {
    std::swap(row_ids[i], row_ids[ipiv[i] - 1]);
    std::swap(col_ids[i], col_ids[jpiv[i] - 1]);
  }
  return {Index(row_ids.begin(), row_ids.begin() + rows),
          Index(col_ids.begin(), col_ids.begin() + rows)};
}

// Whether, eliminating along the given pivots, each step's pivot is more than 1.25 times as
// large as every other element of its remaining block.
bool clearly_dominant(std::vector<std::vector<double>> jac, const ReferencePivots& p) {
  const std::size_t rows = jac.size();
  const std::size_t n = jac[0].size();
  std::vector<bool> row_done(rows, false), col_done(n, false);
  for (std::size_t s = 0; s < rows; ++s) {
    const std::size_t pr = p.rows[s];
    const std::size_t pc = p.columns[s];
    if (pr >= rows) return false;
    const double pivot = std::fabs(jac[pr][pc]);
    if (!(pivot > 0.0)) return false;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        if (row_done[r] || col_done[c] || (r == pr && c == pc)) continue;
        if (!(pivot > 1.25 * std::fabs(jac[r][c]))) return false;
      }
    }
    row_done[pr] = true;
    col_done[pc] = true;
    for (std::size_t r = 0; r < rows; ++r) {
      if (row_done[r]) continue;
      const double l = jac[r][pc] / jac[pr][pc];
      for (std::size_t c = 0; c < n; ++c) jac[r][c] -= l * jac[pr][c];
      jac[r][pc] = 0.0;
    }
  }
  return true;
}

TEST_F(StateSelectionTest, RandomSetsAgreeWithReferenceCompletePivoting) {
  const char* env = std::getenv("QUARBEL_STATE_SELECTION_SWEEP");
  const long count = env != nullptr ? std::strtol(env, nullptr, 10) : 300;
  std::mt19937_64 rng(20261226);
  std::uniform_int_distribution<int> rows_of(1, 4), extra_of(1, 3), sign(0, 1), zero(0, 9);
  std::uniform_real_distribution<double> exponent(-2.0, 2.0);
  long compared = 0;
  for (long k = 0; k < count; ++k) {
    const int rows = rows_of(rng);
    const int candidates = rows + extra_of(rng);
    std::vector<std::vector<double>> jac(rows, std::vector<double>(candidates));
    for (auto& row : jac) {
      for (double& v : row) {
        v = zero(rng) == 0 ? 0.0 : (sign(rng) ? 1.0 : -1.0) * std::pow(10.0, exponent(rng));
      }
    }
    const ReferencePivots ref = reference_pivots(jac);
    if (!clearly_dominant(jac, ref)) continue;
    ++compared;
    SCOPED_TRACE(::testing::Message() << "case " << k << ": " << rows << " x " << candidates);

    Model m({{jac,
              static_cast<std::uint32_t>(candidates),
              static_cast<std::uint32_t>(candidates - rows),
              {}}});
    d::StateSelection sel = d::init_state_pivots(m.meta.state_sets);
    const quarbel::Result<bool> changed = sel.run(m.engine(), 0, m.meta.state_sets, true, true);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(sel.pivots[0].rows, ref.rows);
    EXPECT_EQ(Index(sel.pivots[0].columns.begin(), sel.pivots[0].columns.begin() + rows),
              ref.columns);

    // The states: the candidates that are no pivot column, in increasing order, one per slot.
    // Fresh pivots make candidates 0 .. candidates - rows - 1 the states.
    std::vector<bool> dummy(candidates, false);
    for (const std::uint64_t c : ref.columns) dummy[c] = true;
    std::vector<std::size_t> states;
    for (int c = 0; c < candidates; ++c) {
      if (!dummy[c]) states.push_back(c);
    }
    bool fresh = true;
    for (std::size_t n = 0; n < states.size(); ++n) fresh = fresh && states[n] == n;
    EXPECT_EQ(*changed, !fresh);
    std::vector<std::int32_t> words(states.size() * candidates, UNTOUCHED_WORD);
    if (!fresh) {
      std::fill(words.begin(), words.end(), 0);
      for (std::size_t n = 0; n < states.size(); ++n) words[n * candidates + states[n]] = 1;
    }
    EXPECT_EQ(m.words(0), words);
    for (std::size_t n = 0; n < states.size(); ++n) {
      EXPECT_EQ(m.state(0, n), fresh ? UNTOUCHED_STATE : m.candidate(0, states[n]));
    }
  }
  // The filter must leave a good share of the cases to compare.
  RecordProperty("compared", static_cast<int>(compared));
  EXPECT_GE(compared, count / 5);
}

}  // namespace
