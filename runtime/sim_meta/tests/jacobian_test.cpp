// The driver's Jacobian method choice, the symbolic Jacobian evaluations and the ODE adapter over
// the fake engine, against a model with a hand-derived df/dx.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarbel_sim_meta/engine_ode.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::JacAdjoint;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::JacSym;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_solvers::JacobianMethodCode;
using quarbel_testkit::fake_engine::FakeEngine;
using JM = simflags::JacobianMethod;

// The 1 is widened to 64 bits before the shift, so a stream number of 31 or more cannot overflow
// an int; the shift is defined for 0 to 63.
std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

using quarbel_testkit::ScopedFlags;

// ---------------------------------------------------------------------------------------------
// The method choice

enum class Description { none, pattern_only, forward, forward_and_adjoint };

// One row of the table below: for a model with this description and this flag, set_jacobian_method
// must return `method` and log `warning` ahead of the method line.
struct MethodCase {
  Description description;
  JM::Code flag;
  JM::Code method;
  std::string_view warning;  // empty: none
};

// The messages are looked up in the captured log as exact substrings, so a change of wording in
// the driver has to be made here as well.
constexpr std::string_view ADJ =
    "No adjoint symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=symbolicAdjoint or =bidirectional). Switching to the forward "
    "symbolic Jacobian.";
constexpr std::string_view BI =
    "No bidirectional symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=bidirectional). Switching to the forward symbolic Jacobian.";
constexpr std::string_view INTERNAL =
    "Jacobian not available, switching to internal numerical Jacobian.";
constexpr std::string_view TO_COLOURED =
    "Symbolic Jacobian not available, only sparsity pattern. Switching to colored numerical "
    "Jacobian.";
constexpr std::string_view TO_NUMERICAL =
    "Symbolic Jacobian not available, only sparsity pattern. Switching to numerical Jacobian.";

// Pairs each of the four descriptions with each of the eight flag states, the unset flag and codes
// 0 to 6, which makes 32 rows. A choice the description cannot support falls back: {forward, 6, 2,
// BI} asks for code 6 without an adjoint part, gets code 2 and the BI message. An unset flag takes
// a default without a warning: 1 with no description, 0 with a pattern only, 2 once a forward
// Jacobian exists.
std::vector<MethodCase> method_cases() {
  using D = Description;
  const JM::Code U = JM::unset;
  return {
      {D::none, U, 1, ""},           {D::none, 0, 1, INTERNAL},   {D::none, 1, 1, ""},
      {D::none, 2, 1, INTERNAL},     {D::none, 3, 1, ADJ},        {D::none, 4, 1, INTERNAL},
      {D::none, 5, 1, INTERNAL},     {D::none, 6, 1, BI},

      {D::pattern_only, U, 0, ""},   {D::pattern_only, 0, 0, ""}, {D::pattern_only, 1, 1, ""},
      {D::pattern_only, 2, 0, TO_COLOURED}, {D::pattern_only, 3, 0, ADJ},
      {D::pattern_only, 4, 4, ""},   {D::pattern_only, 5, 4, TO_NUMERICAL},
      {D::pattern_only, 6, 0, BI},

      {D::forward, U, 2, ""},        {D::forward, 0, 0, ""},      {D::forward, 1, 1, ""},
      {D::forward, 2, 2, ""},        {D::forward, 3, 2, ADJ},     {D::forward, 4, 4, ""},
      {D::forward, 5, 5, ""},        {D::forward, 6, 2, BI},

      {D::forward_and_adjoint, U, 2, ""}, {D::forward_and_adjoint, 0, 0, ""},
      {D::forward_and_adjoint, 1, 1, ""}, {D::forward_and_adjoint, 2, 2, ""},
      {D::forward_and_adjoint, 3, 3, ""}, {D::forward_and_adjoint, 4, 4, ""},
      {D::forward_and_adjoint, 5, 5, ""}, {D::forward_and_adjoint, 6, 6, ""},
  };
}

std::string method_case_name(const ::testing::TestParamInfo<MethodCase>& info) {
  // Indexed by the numeric value of Description, so the order here must follow the enumerators.
  static constexpr const char* kinds[] = {"NoDescription", "PatternOnly", "Forward",
                                          "ForwardAndAdjoint"};
  const MethodCase& c = info.param;
  // JM::name gives the same text for code 6 and for unset. Without the separate "FlagAbsent" the
  // two rows would get the same test name, and gtest requires the names within a suite to be
  // unique.
  const std::string flag =
      c.flag == JM::unset ? std::string("FlagAbsent") : std::string(JM::name(c.flag));
  return std::string(kinds[static_cast<int>(c.description)]) + "_" + flag;
}

class JacobianMethodChoice : public ::testing::TestWithParam<MethodCase> {};

TEST_P(JacobianMethodChoice, GivesTheCodeTheWarningAndTheMethodLine) {
  const MethodCase& c = GetParam();
  // Stays empty for Description::none, which is later passed to the driver as a null pointer.
  std::optional<JacAInfo> jac;
  if (c.description != Description::none) {
    jac.emplace();
    jac->size = 1;
    // The smallest usable pattern: one state, one colour holding column 0, and that column holding
    // row 0.
    jac->colour_groups = {{0}};
    jac->column_rows = {{0}};
    // The three remaining descriptions differ only in how deep the optionals are filled: a pattern
    // alone leaves sym empty, and the adjoint part sits inside sym, so sym has to exist first.
    if (c.description != Description::pattern_only) {
      jac->sym.emplace();
      if (c.description == Description::forward_and_adjoint) jac->sym->adjoint.emplace();
    }
  }
  simflags::SimFlags f;
  f.jacobian = c.flag;
  // set_jacobian_method has no flag parameter; the flag reaches it through these scoped flags,
  // which must therefore live until both calls are done.
  const ScopedFlags scoped(f);
  // Both streams are enabled so that the warning and the LOG_JAC method line can show up in the
  // capture.
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_JAC));
  qbxlog::start_capture();
  // Without logging nothing is written and the code is the same.
  EXPECT_EQ(d::set_jacobian_method(jac ? &*jac : nullptr, false), c.method);
  EXPECT_EQ(qbxlog::take_capture(), "");
  qbxlog::start_capture();
  EXPECT_EQ(d::set_jacobian_method(jac ? &*jac : nullptr, true), c.method);
  const std::string log = qbxlog::take_capture();
  // Put back before the first ASSERT, because a failing ASSERT leaves the test body at once and
  // the widened mask would stay on for the tests that follow.
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);

  const std::string line = "Using Jacobian method: " + std::string(JM::name(c.method)) + ".";
  const std::size_t at_line = log.find(line);
  ASSERT_NE(at_line, std::string::npos) << log;
  // Starts the search at the beginning of the method line. If that is the first line, rfind gives
  // npos and adding 1 wraps to 0, the start of the log.
  EXPECT_NE(log.find("LOG_JAC", log.rfind('\n', at_line) + 1), std::string::npos) << log;
  if (c.warning.empty()) {
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  } else {
    const std::size_t at_warning = log.find(c.warning);
    ASSERT_NE(at_warning, std::string::npos) << log;
    // The reason for the switch has to be logged before the method that results from it.
    EXPECT_LT(at_warning, at_line);
  }
  // One warning at most, one method line.
  EXPECT_EQ(log.find(line, at_line + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllDescriptionsAndFlags, JacobianMethodChoice,
                         ::testing::ValuesIn(method_cases()), method_case_name);

TEST(JacobianMethodName, CodesAboveFivePrintBicolored) {
  EXPECT_EQ(JM::name(6), "bicoloredSymbolical");
  EXPECT_EQ(JM::name(JM::unset), "bicoloredSymbolical");
}

// ---------------------------------------------------------------------------------------------
// A model with a known df/dx
//
//   f0 = 2 x0 + 3 x1          J = | 2  3     0  0 |
//   f1 = x1^2                     | 0  2 x1  0  0 |
//   f2 = 4 x2 + x3 x3             | 0  0     4  2 x3 |
//   f3 = 0                        | 0  0     0  0 |   (row 3 has no result variable)
//
// Columns 0 and 2 share no row, nor do 1 and 3: two forward colours. The seeds, results and the
// adjoint's variables live in the engine's extra area; the column functions record the context
// word they ran in.

constexpr std::size_t N = 4;

// Entry (r, c) of J at the point x; both indices must be below N. At the fixture's x0 = {1, -1.5,
// 0.25, 3} the two entries that depend on the state are J[1][1] = -3 and J[2][3] = 6.
double analytic(std::size_t r, std::size_t c, const std::vector<double>& x) {
  const double J[N][N] = {{2, 3, 0, 0}, {0, 2 * x[1], 0, 0}, {0, 0, 4, 2 * x[3]}, {0, 0, 0, 0}};
  return J[r][c];
}

// The two zero crossings match the two-element z vectors used further down. The derivatives follow
// the states in the real area, so derivative i is at real_off + 8 * (N + i).
Layout model_layout() {
  LayoutCounts c;
  c.states = N;
  c.other_reals = 1;
  c.zero_crossings = 2;
  return Layout::build(c, {});
}

// Plays the generated model inside the fake engine. The column functions multiply the analytic J
// by whatever seeds they find in engine memory, so a seed that was not set, or not cleared after
// the previous colour, shows up as a wrong value. They also count their calls, record the context
// and can be told to fail, which lets the tests check the sweep order and the cleanup as well as
// the numbers.
class JacobianModel : public ::testing::Test {
 protected:
  JacobianModel() : engine(FakeEngine::options_for_extra(layout, 512)) {
    // Exchanges the driver's thread state with this fixture's own; the second swap, in the
    // destructor, undoes it, so that one test's state does not leak into the next.
    instance_.swap();
    const std::uint32_t e = engine.extra_address();
    // Four blocks of N doubles, 32 bytes each, lie back to back: seeds at e, results at e + 32,
    // adjoint seeds at e + 64, adjoint results at e + 96. The clear variable follows at e + 128.
    // The block offsets are written for N = 4 and would overlap for a larger N.
    for (std::uint32_t i = 0; i < N; ++i) {
      seed[i] = e + 8 * i;
      result[i] = e + 32 + 8 * i;
      adj_seed[i] = e + 64 + 8 * i;
      adj_result[i] = e + 96 + 8 * i;
    }
    clear = e + 128;
    engine.define("functionODE", [this](FakeEngine& m) {
      const auto x = states(m);
      const double f[N] = {2 * x[0] + 3 * x[1], x[1] * x[1], 4 * x[2] + x[3] * x[3], 0.0};
      for (std::uint32_t i = 0; i < N; ++i) m.put_f64(layout.real_off + 8 * (N + i), f[i]);
      // The derivatives are written even when the call is about to report a failure.
      return !fail_ode;
    });
    engine.define("functionJacA_constantEqns", [](FakeEngine&) { return true; });
    engine.define("functionJacA_column", [this](FakeEngine& m) {
      contexts.push_back(m.get_i32(layout.context_off));
      const auto x = states(m);
      // Stops before the last row, which has no result variable to write to. With seeds 0 and 2 at
      // 1 and the others at 0, result 0 becomes 2 and result 2 becomes 4: two columns from one
      // call.
      for (std::uint32_t r = 0; r + 1 < N; ++r) {
        double sum = 0.0;
        for (std::uint32_t c = 0; c < N; ++c) sum += analytic(r, c, x) * m.get_f64(seed[c]);
        m.put_f64(result[r], sum);
      }
      // The failing call is counted too, so fail_at_call is 1-based and its default of -1 never
      // matches. The adjoint function shares the counter, which numbers the calls of a
      // bidirectional evaluation straight through both sweeps.
      return ++column_calls != fail_at_call;
    });
    engine.define("functionJacADJ_constantEqns", [](FakeEngine&) { return true; });
    // The transposed product: the seeds select rows and each result gathers one column. Row 3 can
    // be seeded here, unlike in the forward function where it has no result.
    engine.define("functionJacADJ_column", [this](FakeEngine& m) {
      contexts.push_back(m.get_i32(layout.context_off));
      const auto x = states(m);
      for (std::uint32_t c = 0; c < N; ++c) {
        double sum = 0.0;
        for (std::uint32_t r = 0; r < N; ++r) sum += analytic(r, c, x) * m.get_f64(adj_seed[r]);
        m.put_f64(adj_result[c], sum);
      }
      // Written on every call, so the variable is 0.0 afterwards only if the evaluation cleared
      // it.
      m.put_f64(clear, 99.0);  // a temporary of the adjoint code
      return ++column_calls != fail_at_call;
    });
    jac.size = N;
    jac.colour_groups = {{0, 2}, {1, 3}};
    // Lists the rows of each column; a row's position in its list is its entry number. Column 1
    // holds rows 0 and 1, so (1,1) has entry number 1, while (2,3) is the first in its column and
    // has number 0.
    jac.column_rows = {{0}, {0, 1}, {2}, {2}};
    JacSym sym;
    sym.seeds = {o(seed[0]), o(seed[1]), o(seed[2]), o(seed[3])};
    // -1 marks a row without a result variable. The list still needs one element per state, as the
    // count is checked against the states.
    sym.results = {o(result[0]), o(result[1]), o(result[2]), -1};
    JacAdjoint adj;
    adj.seeds = {o(adj_seed[0]), o(adj_seed[1]), o(adj_seed[2]), o(adj_seed[3])};
    adj.results = {o(adj_result[0]), o(adj_result[1]), o(adj_result[2]), o(adj_result[3])};
    adj.clear = {o(clear)};
    // Rows 0 and 2 share no column; row 1 shares column 1 with row 0; row 3 is empty.
    adj.colour_groups = {{0, 2}, {1}, {3}};
    sym.adjoint = adj;
    jac.sym = sym;
    // eval_sym_jacobian and eval_ode_jacobian take no state vector, so the point to evaluate at
    // has to be in engine memory beforehand.
    for (std::uint32_t i = 0; i < N; ++i) engine.put_f64(layout.real_off + 8 * i, x0[i]);
    // 7 is none of the values the driver writes in these tests (2 to 5), so a 2 found later must
    // have been written by the evaluation.
    engine.put_i32(layout.context_off, 7);
  }
  ~JacobianModel() override { instance_.swap(); }

  static std::int32_t o(std::uint32_t address) { return static_cast<std::int32_t>(address); }
  std::vector<double> states(FakeEngine& m) const {
    std::vector<double> x(N);
    for (std::uint32_t i = 0; i < N; ++i) x[i] = m.get_f64(layout.real_off + 8 * i);
    return x;
  }

  struct Entry {
    std::uint64_t row, column, entry;
    double value;
  };
  // The sink keeps a reference to `out`, so the vector must outlive it.
  d::EntrySink collect(std::vector<Entry>& out) {
    return [&out](std::uint64_t r, std::uint64_t c, std::uint64_t k, double v) {
      out.push_back({r, c, k, v});
    };
  }

  // The seeds, the adjoint seeds and the clear variable are 0.0, the context word 2.
  void expect_left_clean() {
    for (std::uint32_t i = 0; i < N; ++i) {
      EXPECT_EQ(engine.get_f64(seed[i]), 0.0) << "seed " << i;
      EXPECT_EQ(engine.get_f64(adj_seed[i]), 0.0) << "adjoint seed " << i;
    }
    EXPECT_EQ(engine.get_f64(clear), 0.0);
    EXPECT_EQ(engine.get_i32(layout.context_off), 2);
  }

  // Every listed entry exactly once, with its entry number and the analytic value.
  void expect_listed_entries(const std::vector<Entry>& got) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> seen;
    for (const Entry& e : got) {
      ASSERT_LT(e.column, N);
      const auto& rows = jac.column_rows[e.column];
      ASSERT_LT(e.entry, rows.size()) << e.row << "," << e.column;
      EXPECT_EQ(rows[e.entry], e.row);
      EXPECT_EQ(e.value, analytic(e.row, e.column, x0)) << e.row << "," << e.column;
      ++seen[{e.row, e.column}];
    }
    std::size_t listed = 0;
    for (const auto& rows : jac.column_rows) listed += rows.size();
    // As many distinct positions as listed ones, here 1 + 2 + 1 + 1 = 5, together with a count of
    // 1 for each, rules out both gaps and repeats.
    EXPECT_EQ(seen.size(), listed);
    for (const auto& [at, count] : seen) EXPECT_EQ(count, 1) << at.first << "," << at.second;
  }

  // Must stay declared before the engine, whose initialiser reads it; members are initialised in
  // declaration order.
  Layout layout = model_layout();
  FakeEngine engine;
  JacAInfo jac;
  std::uint32_t seed[N], result[N], adj_seed[N], adj_result[N], clear = 0;
  std::vector<double> x0 = {1.0, -1.5, 0.25, 3.0};
  std::vector<std::int32_t> contexts;
  int column_calls = 0;
  int fail_at_call = -1;
  bool fail_ode = false;

 private:
  d::ThreadState instance_;
};

TEST_F(JacobianModel, ForwardColouredGivesEveryListedEntryWithOneCallPerColour) {
  std::vector<Entry> got;
  ASSERT_TRUE(d::eval_sym_jacobian(engine, 0, jac, layout.context_off, true, collect(got)));
  expect_listed_entries(got);
  EXPECT_EQ(column_calls, 2);
  // The column functions run in context 5, once for each of the two colours.
  EXPECT_EQ(contexts, (std::vector<std::int32_t>{5, 5}));
  EXPECT_EQ(engine.calls("functionJacA_constantEqns"), 0);
  expect_left_clean();
}

// Without colouring each column is seeded on its own, and the sink gets the full N by N matrix,
// zeros included. Row 3 has no result variable and is passed as 0.
TEST_F(JacobianModel, ForwardNotColouredPassesEveryRowWithoutEntryNumber) {
  jac.sym->constant_eqns = true;
  std::vector<Entry> got;
  ASSERT_TRUE(d::eval_sym_jacobian(engine, 0, jac, layout.context_off, false, collect(got)));
  ASSERT_EQ(got.size(), N * N);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The entries arrive column by column: number 6 is column 6 / 4 = 1, row 6 % 4 = 2.
    EXPECT_EQ(got[i].column, i / N);
    EXPECT_EQ(got[i].row, i % N);
    EXPECT_EQ(got[i].entry, d::NO_ENTRY);
    EXPECT_EQ(got[i].value, analytic(got[i].row, got[i].column, x0));
  }
  EXPECT_EQ(column_calls, static_cast<int>(N));
  // The constant equations run once for the whole evaluation, not once per column, and only when
  // the flag is set; the coloured test above leaves it off and expects no call.
  EXPECT_EQ(engine.calls("functionJacA_constantEqns"), 1);
  expect_left_clean();
}

TEST_F(JacobianModel, AdjointGivesEveryListedEntryWithOneCallPerRowColour) {
  jac.sym->adjoint->constant_eqns = true;
  std::vector<Entry> got;
  ASSERT_TRUE(d::eval_ode_jacobian(engine, 0, jac, layout.context_off, JM::coloredSymbolicalAdjoint,
                                   true, collect(got)));
  expect_listed_entries(got);
  // One call for each row colour {0, 2}, {1} and {3}; the empty row 3 still costs its call. The
  // forward functions stay unused.
  EXPECT_EQ(column_calls, 3);
  EXPECT_EQ(engine.calls("functionJacA_column"), 0);
  EXPECT_EQ(engine.calls("functionJacADJ_constantEqns"), 1);
  EXPECT_EQ(engine.calls("functionJacA_constantEqns"), 0);
  expect_left_clean();
}

// Columns 0 and 1 get one forward colour although both hold row 0: the forward sweep cannot
// separate (0,0) and (0,1) (it would see 2 + 3), so those come from the adjoint sweep.
TEST_F(JacobianModel, BidirectionalTakesTheSharedEntriesFromTheAdjointSweep) {
  jac.colour_groups = {{0, 1, 2}, {3}};
  // The adjoint sweep covers only the row the forward sweep cannot separate.
  jac.sym->adjoint->colour_groups = {{0}};
  jac.sym->constant_eqns = true;
  std::vector<Entry> got;
  ASSERT_TRUE(d::eval_ode_jacobian(engine, 0, jac, layout.context_off, JM::bicoloredSymbolical,
                                   true, collect(got)));
  // Each entry exactly once, correct; the unseparable ones in the adjoint part (after the two
  // forward calls).
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> values;
  for (const Entry& e : got) {
    // emplace reports false if the position is already there, so a value delivered by both sweeps
    // fails here.
    EXPECT_TRUE(values.emplace(std::pair{e.row, e.column}, e.value).second);
    EXPECT_EQ(e.value, analytic(e.row, e.column, x0)) << e.row << "," << e.column;
  }
  EXPECT_EQ(values.size(), 5u);
  EXPECT_EQ(engine.calls("functionJacA_column"), 2);
  EXPECT_EQ(engine.calls("functionJacADJ_column"), 1);
  EXPECT_EQ(engine.calls("functionJacA_constantEqns"), 1);
  // Forward-sweep entries come first: (1,1), (2,2), (2,3); the shared row 0 comes later.
  ASSERT_EQ(got.size(), 5u);
  // Only the row is checked, because the two sweeps are what matters: three separable entries come
  // from the forward calls, then row 0 fills places 3 and 4 from the adjoint call.
  EXPECT_EQ(got[0].row, 1u);
  EXPECT_EQ(got[3].row, 0u);
  EXPECT_EQ(got[4].row, 0u);
  expect_left_clean();
}

// An engine error ends the evaluation and is the result; the context word is back at 2.
TEST_F(JacobianModel, AnEngineErrorIsTheResultAndTheContextIsRestored) {
  struct Case {
    JM::Code method;
    int fail_at;
  };
  // The failing call differs by method: the last of two forward calls, the first adjoint call, and
  // for the bidirectional method call 3, which is the first adjoint call after two forward ones.
  for (const Case c : {Case{JM::coloredSymbolical, 2}, Case{JM::coloredSymbolicalAdjoint, 1},
                       Case{JM::bicoloredSymbolical, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.method));
    column_calls = 0;
    fail_at_call = c.fail_at;
    // Set again for each case, because the previous one left a 2 that would hide a missing
    // restore.
    engine.put_i32(layout.context_off, 7);
    std::vector<Entry> got;
    const quarbel::Status s =
        d::eval_ode_jacobian(engine, 0, jac, layout.context_off, c.method, true, collect(got));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, d::ASSERTION_FAILED);
    // Equality shows that no further column was evaluated after the failure.
    EXPECT_EQ(column_calls, c.fail_at);
    EXPECT_EQ(engine.get_i32(layout.context_off), 2);
  }
}

TEST_F(JacobianModel, MissingPartsAndMismatchedSizesAreRefused) {
  std::vector<Entry> got;
  struct Case {
    std::string name;
    JacAInfo jac;
    JM::Code method;
    std::string error;
  };
  // Each case copies the good description and damages one thing, so the message can be traced to
  // that part alone.
  std::vector<Case> cases;
  JacAInfo no_sym = jac;
  no_sym.sym.reset();
  cases.push_back({"NoForward", no_sym, JM::coloredSymbolical, "no symbolic Jacobian to evaluate"});
  cases.push_back(
      {"NoForwardAdjoint", no_sym, JM::coloredSymbolicalAdjoint, "no symbolic Jacobian to evaluate"});
  JacAInfo no_adj = jac;
  no_adj.sym->adjoint.reset();
  cases.push_back({"NoAdjoint", no_adj, JM::bicoloredSymbolical, "no adjoint Jacobian to evaluate"});
  JacAInfo short_seeds = jac;
  short_seeds.sym->seeds.pop_back();
  cases.push_back({"FewSeeds", short_seeds, JM::coloredSymbolical,
                   "symbolic Jacobian seed/result count does not match the states"});
  JacAInfo long_results = jac;
  long_results.sym->results.push_back(-1);
  // The count error is expected for JM::numerical as well, so the check does not depend on a
  // symbolic method being chosen.
  cases.push_back({"ManyResults", long_results, JM::numerical,
                   "symbolic Jacobian seed/result count does not match the states"});
  JacAInfo bad_row = jac;
  // With four states the valid rows are 0 to 3; 4 is the first one outside.
  bad_row.column_rows[1] = {0, 4};
  cases.push_back({"RowOutside", bad_row, JM::coloredSymbolical,
                   "the Jacobian's sparsity pattern refers to a row or column outside the states"});
  JacAInfo bad_group = jac;
  // The numbers in the adjoint groups are rows, and 9 is no row of this model.
  bad_group.sym->adjoint->colour_groups = {{0, 9}};
  cases.push_back({"AdjointRowOutside", bad_group, JM::coloredSymbolicalAdjoint,
                   "the Jacobian's sparsity pattern refers to a row or column outside the states"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quarbel::Status s =
        d::eval_ode_jacobian(engine, 0, c.jac, layout.context_off, c.method, true, collect(got));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
  }
  // The cases share `got` and the call counter, so these two checks cover all of them: a refusal
  // comes before any column call and before any entry is passed on.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(column_calls, 0);
}

TEST_F(JacobianModel, ContextWritesAndAddressZero) {
  d::set_context_events(engine, layout.context_off);
  EXPECT_EQ(engine.get_i32(layout.context_off), 3);
  d::set_context(engine, layout.context_off);
  EXPECT_EQ(engine.get_i32(layout.context_off), 2);
  // Address 0 stands for "no context word". The counters are compared because an unchanged value
  // alone would not reveal a write of the same value.
  const int writes = engine.write_calls, maps = engine.map_calls;
  d::set_context(engine, 0);
  d::set_context_events(engine, 0);
  EXPECT_EQ(engine.write_calls, writes);
  EXPECT_EQ(engine.map_calls, maps);
  EXPECT_EQ(engine.get_i32(0), 0);
}

TEST_F(JacobianModel, StateNominalsAreUsableMagnitudes) {
  // A nominal is used by magnitude, so -2.5 gives 2.5. Zero, NaN and the subnormal denorm_min
  // cannot serve as a scale and become 1.0.
  const double values[N] = {-2.5, 0.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min()};
  for (std::uint32_t i = 0; i < N; ++i) engine.put_f64(layout.state_nominal_off + 8 * i, values[i]);
  const auto nominals = d::state_nominals(engine, 0, layout);
  ASSERT_TRUE(nominals);
  EXPECT_EQ(*nominals, (std::vector<double>{2.5, 1.0, 1.0, 1.0}));
  engine.put_f64(layout.state_nominal_off, -std::numeric_limits<double>::infinity());
  // Tiny but still a normal double, whose smallest magnitude is about 2.2e-308, so it is kept; the
  // infinity written beside it is replaced by 1.0.
  engine.put_f64(layout.state_nominal_off + 8, 1e-300);
  EXPECT_EQ(d::state_nominals(engine, 0, layout)->at(0), 1.0);
  EXPECT_EQ(d::state_nominals(engine, 0, layout)->at(1), 1e-300);
}

TEST_F(JacobianModel, StateNominalsReportAFailedRead) {
  Layout far = layout;
  // The first offset past the end of engine memory, so the read has to fail and the error must be
  // passed on, not replaced by default nominals.
  far.state_nominal_off = static_cast<std::uint32_t>(engine.size());
  const auto nominals = d::state_nominals(engine, 0, far);
  ASSERT_FALSE(nominals);
  EXPECT_EQ(nominals.error().message, "SimData read out of range");
}

// ---------------------------------------------------------------------------------------------
// The ODE adapter

class EngineOdeTest : public JacobianModel {
 protected:
  d::EngineOdeAddresses addresses() const {
    d::EngineOdeAddresses a;
    // Time sits at address 0, which is why the tests read it back with get_f64(0).
    a.time = 0;
    a.states = layout.real_off;
    a.derivatives = layout.real_off + 8 * N;
    a.failed_nls_off = layout.failed_nls_off;
    a.context = layout.context_off;
    a.zc_off = layout.zc_off;
    return a;
  }
  // `j` may be null, which gives an adapter without pattern or Jacobian. No Layout is passed here,
  // so accept has nothing to commit with; EngineOdeAccept attaches one.
  d::EngineOde make(const JacAInfo* j) {
    return d::EngineOde(engine, nominal_list, max_list, min_list, j, 1.5, addresses());
  }
  std::vector<double> nominal_list = {1, 2, 3, 4};
  std::vector<double> max_list = {10, 20, 30, 40};
  std::vector<double> min_list = {-1, -2, -3, -4};
};

TEST_F(EngineOdeTest, EvalWritesTimeAndStatesAndReadsTheDerivatives) {
  d::EngineOde ode = make(&jac);
  const std::vector<double> x = {1.0, 2.0, 3.0, -1.0};
  // -7.0 is no expected result in these tests, so an element the adapter failed to write stands
  // out.
  std::vector<double> dx(N, -7.0);
  ASSERT_TRUE(ode.eval(0.75, x, dx));
  EXPECT_EQ(engine.get_f64(0), 0.75);
  // From x = {1, 2, 3, -1}: 2*1 + 3*2 = 8, 2*2 = 4, 4*3 + (-1)*(-1) = 13, and 0.
  EXPECT_EQ(dx, (std::vector<double>{8.0, 4.0, 13.0, 0.0}));
  EXPECT_EQ(ode.calls(), 1u);
  // A shorter output takes the leading derivatives.
  std::vector<double> two(2, -7.0);
  ASSERT_TRUE(ode.eval(1.0, x, two));
  EXPECT_EQ(two, (std::vector<double>{8.0, 4.0}));
  EXPECT_EQ(ode.calls(), 2u);
  EXPECT_EQ(engine.calls("functionODE"), 2);
  // A model error is the result and is not counted.
  fail_ode = true;
  const quarbel::Status s = ode.eval(1.0, x, dx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(ode.calls(), 2u);
}

TEST_F(EngineOdeTest, AttributesAndPatternAreHandedThrough) {
  d::EngineOde ode = make(&jac);
  EXPECT_EQ(std::vector<double>(ode.nominals().begin(), ode.nominals().end()), nominal_list);
  EXPECT_EQ(std::vector<double>(ode.maxs().begin(), ode.maxs().end()), max_list);
  EXPECT_EQ(std::vector<double>(ode.mins().begin(), ode.mins().end()), min_list);
  EXPECT_EQ(ode.nominal_factor(), 1.5);
  EXPECT_EQ(ode.jac_colors(), jac.colour_groups);
  EXPECT_EQ(ode.jac_rows_by_col(), jac.column_rows);
  EXPECT_TRUE(ode.has_jacobian_vector());
  EXPECT_FALSE(ode.take_discard());
  d::EngineOde bare = make(nullptr);
  EXPECT_TRUE(bare.jac_colors().empty());
  EXPECT_TRUE(bare.jac_rows_by_col().empty());
  EXPECT_FALSE(bare.has_jacobian_vector());
  JacAInfo pattern = jac;
  pattern.sym.reset();
  // A sparsity pattern alone is not enough for a Jacobian-vector product; it needs the symbolic
  // part.
  EXPECT_FALSE(make(&pattern).has_jacobian_vector());
}

TEST_F(EngineOdeTest, ZeroCrossingsUseTheEventContextAndAnEmptyOutputTouchesNothing) {
  engine.define("functionZeroCrossings", [this](FakeEngine& m) {
    contexts.push_back(m.get_i32(layout.context_off));
    // zc_target is asked for inside the call, so the function writes wherever the driver wants the
    // crossings at that moment.
    m.put_f64(m.zc_target(), m.get_f64(layout.real_off) - 0.5);
    m.put_f64(m.zc_target() + 8, m.get_f64(0));
    return true;
  });
  engine.define("functionZeroCrossingsEquations", [](FakeEngine&) { return true; });
  // A nonzero start value serves both halves: the empty call must leave the 3 alone, the real one
  // must clear it to 0.
  engine.put_i32(layout.failed_nls_off, 3);
  d::EngineOde ode = make(&jac);
  const int reads = engine.read_calls, writes = engine.write_calls, maps = engine.map_calls;
  ASSERT_TRUE(ode.eval_zc(2.0, x0, {}));
  EXPECT_EQ(engine.read_calls + engine.write_calls + engine.map_calls, reads + writes + maps);
  EXPECT_EQ(engine.calls("functionZeroCrossings"), 0);
  EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 3);

  std::vector<double> z(2);
  ASSERT_TRUE(ode.eval_zc(2.0, x0, z));
  // x0[0] - 0.5 = 0.5, and the second crossing is the time, 2.0.
  EXPECT_EQ(z, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(contexts, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(engine.get_i32(layout.context_off), 2);
  EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 0);
  // Only derivative evaluations are counted; crossings are not.
  EXPECT_EQ(ode.calls(), 0u);
  EXPECT_EQ(engine.calls("functionZeroCrossingsEquations"), 1);

  // An error still restores the context.
  engine.define("functionZeroCrossingsEquations", [](FakeEngine&) { return false; });
  ASSERT_FALSE(ode.eval_zc(2.0, x0, z));
  EXPECT_EQ(engine.get_i32(layout.context_off), 2);

  ode.restore_zc(std::vector<double>{-4.0, 8.0});
  EXPECT_EQ(engine.get_f64(layout.zc_off), -4.0);
  EXPECT_EQ(engine.get_f64(layout.zc_off + 8), 8.0);
}

TEST_F(EngineOdeTest, AcceptWithoutALayoutDoesNothing) {
  d::EngineOde ode = make(&jac);
  std::vector<double> dx(N, -7.0), z(2, -7.0);
  const int writes = engine.write_calls, maps = engine.map_calls;
  const auto accepted = ode.accept(1.0, x0, dx, z);
  ASSERT_TRUE(accepted);
  // The result has two levels: the call succeeded, but the value false says that nothing was
  // committed, so the caller still has to evaluate dx and z itself.
  EXPECT_FALSE(*accepted);
  EXPECT_EQ(engine.write_calls, writes);
  EXPECT_EQ(engine.map_calls, maps);
  EXPECT_EQ(dx, std::vector<double>(N, -7.0));
  EXPECT_EQ(ode.calls(), 0u);
}

// accept with a Layout attached commits the step: continuous evaluation, the operator
// histories, derivatives and zero crossings (in the event context, the failed-system word kept
// across them), and the last-row time unless every step is examined (has_spatial).
class EngineOdeAccept : public EngineOdeTest {
 protected:
  EngineOdeAccept() {
    engine.define("functionAlgebraics", [this](FakeEngine&) {
      order.push_back("algebraics");
      return !fail_algebraics;
    });
    engine.define("functionStoreDelayed", [this](FakeEngine&) {
      order.push_back("store");
      return true;
    });
    engine.define("functionZeroCrossings", [this](FakeEngine& m) {
      order.push_back("zc");
      contexts.push_back(m.get_i32(layout.context_off));
      // A 4 left here would be mistaken for a failure of the step; the test expects the word's
      // earlier value back after the crossings.
      m.put_i32(layout.failed_nls_off, 4);  // the crossings' own systems may fail
      m.put_f64(m.zc_target(), m.get_f64(0) - 1.0);
      m.put_f64(m.zc_target() + 8, m.get_f64(layout.real_off + 8));
      return true;
    });
    // A copy with the same offsets, so tests can switch its options without touching the layout
    // the fake model reads.
    attached = layout;
    attached.options.has_operators = 1;
  }
  d::EngineOde make_attached(double* row_time) {
    // accept writes the row time through this pointer, so its target must outlive the adapter.
    return d::EngineOde(engine, nominal_list, max_list, min_list, &jac, 1.5, addresses(),
                        &attached, row_time);
  }
  Layout attached;
  std::vector<std::string> order;
  bool fail_algebraics = false;
};

TEST_F(EngineOdeAccept, CommitsTheStepAndStoresTheLastRowTime) {
  struct Case {
    const char* name;
    bool spatial;
    std::vector<std::string> order;
    bool row_time_stored;
  };
  const Case cases[] = {
      {"histories", false, {"algebraics", "store", "zc"}, true},
      {"every step examined", true, {"algebraics", "store", "zc"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    contexts.clear();
    attached.options.has_spatial = c.spatial ? 1 : 0;
    engine.put_i32(layout.failed_nls_off, 6);
    engine.put_i32(layout.discrete_eval_off, 1);
    // NaN differs from every time, so an untouched variable can be told from a stored one.
    double row_time = std::numeric_limits<double>::quiet_NaN();
    d::EngineOde ode = make_attached(&row_time);
    std::vector<double> dx(N, -7.0), z(2, -7.0);
    const auto accepted = ode.accept(2.5, x0, dx, z);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_TRUE(*accepted);
    EXPECT_EQ(order, c.order);
    // At x0: 2*1 + 3*(-1.5) = -2.5, (-1.5)^2 = 2.25, 4*0.25 + 3*3 = 10, and 0. The crossings are
    // 2.5 - 1 = 1.5 and x0[1] = -1.5.
    EXPECT_EQ(dx, (std::vector<double>{-2.5, 2.25, 10.0, 0.0}));
    EXPECT_EQ(z, (std::vector<double>{1.5, -1.5}));
    EXPECT_EQ(contexts, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(engine.get_i32(layout.context_off), 2);
    // Cleared before the evaluation, and the value seen before the crossings put back.
    EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 0);
    EXPECT_EQ(engine.get_i32(layout.discrete_eval_off), 0);
    EXPECT_EQ(ode.calls(), 1u);
    if (c.row_time_stored) {
      EXPECT_EQ(row_time, 2.5);
    } else {
      EXPECT_TRUE(std::isnan(row_time));
    }
  }
}

TEST_F(EngineOdeAccept, AnswersFalseWithoutHistoriesOrCrossings) {
  double row_time = -1.0;
  std::vector<double> dx(N, -7.0), z(2, -7.0);
  {
    d::EngineOde ode = make_attached(&row_time);
    // An empty z means there are no crossings to commit, so accept answers false although a Layout
    // with operators is attached.
    const auto accepted = ode.accept(1.0, x0, dx, {});
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted);
  }
  attached.options.has_operators = 0;
  d::EngineOde ode = make_attached(&row_time);
  const auto accepted = ode.accept(1.0, x0, dx, z);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted);
  // False must come before any model function runs; otherwise the caller's own evaluation would
  // follow a half-committed step.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(dx, std::vector<double>(N, -7.0));
  EXPECT_EQ(row_time, -1.0);
  EXPECT_EQ(ode.calls(), 0u);
}

TEST_F(EngineOdeAccept, AModelErrorIsTheResult) {
  fail_algebraics = true;
  double row_time = -1.0;
  d::EngineOde ode = make_attached(&row_time);
  std::vector<double> dx(N, -7.0), z(2, -7.0);
  const auto accepted = ode.accept(1.0, x0, dx, z);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message, d::ASSERTION_FAILED);
  // The failure stops the sequence at once: nothing goes into the histories, and neither the
  // crossings nor the row time are written.
  EXPECT_EQ(order, (std::vector<std::string>{"algebraics"}));
  EXPECT_EQ(row_time, -1.0);
  EXPECT_EQ(z, std::vector<double>(2, -7.0));
}

TEST_F(EngineOdeTest, JacobianVectorIsJTimesV) {
  d::EngineOde ode = make(&jac);
  // Set after the adapter was built, yet the constant equations are expected to run: the adapter
  // looks at the caller's description at the time of the call.
  jac.sym->constant_eqns = true;
  const std::vector<double> x = {0.5, 2.0, -1.0, 1.5};
  const std::vector<double> v = {1.0, -2.0, 0.5, 4.0};
  std::vector<double> out(N, -7.0);
  ASSERT_TRUE(ode.jacobian_vector(3.0, x, v, out));
  EXPECT_EQ(engine.get_f64(0), 3.0);
  // For these vectors the product is 2 - 6 = -4, 4 * (-2) = -8, 2 + 3 * 4 = 14 and 0.
  for (std::size_t r = 0; r < N; ++r) {
    double expected = 0.0;
    for (std::size_t c = 0; c < N; ++c) expected += analytic(r, c, x) * v[c];
    EXPECT_EQ(out[r], expected) << r;
  }
  // The whole of v is seeded at once, so one column call gives the product however many colours
  // there are.
  EXPECT_EQ(contexts, (std::vector<std::int32_t>{5}));
  EXPECT_EQ(engine.calls("functionJacA_constantEqns"), 1);
  expect_left_clean();

  // The first product used call 1, so the next one fails; the seeds and the context must be
  // restored even then.
  fail_at_call = 2;
  EXPECT_FALSE(ode.jacobian_vector(3.0, x, v, out));
  expect_left_clean();

  JacAInfo mismatched = jac;
  mismatched.sym->results.pop_back();
  EXPECT_FALSE(make(&mismatched).jacobian_vector(3.0, x, v, out));
  EXPECT_FALSE(make(nullptr).jacobian_vector(3.0, x, v, out));
  // Still 2: the description with too few results and the missing one are both refused before the
  // column function is called.
  EXPECT_EQ(column_calls, 2);
}

TEST_F(EngineOdeTest, JacobianMatrixGivesTheEntriesInColumnOrder) {
  d::EngineOde ode = make(&jac);
  const std::vector<double> x = {0.5, 2.0, -1.0, 1.5};
  // Entries (0,0) (0,1) (1,1) (2,2) (2,3).
  const std::vector<double> expected = {2.0, 3.0, 4.0, 4.0, 3.0};
  for (const JacobianMethodCode m :
       {JacobianMethodCode::colored_symbolical, JacobianMethodCode::colored_symbolical_adjoint,
        JacobianMethodCode::bicolored_symbolical}) {
    SCOPED_TRACE(static_cast<int>(m));
    std::vector<double> values(5, -7.0);
    ASSERT_TRUE(ode.jacobian_matrix(1.0, x, m, values));
    EXPECT_EQ(values, expected);
    expect_left_clean();
  }
  // The pattern lists five entries, so an output of four is refused.
  std::vector<double> too_short(4);
  EXPECT_FALSE(ode.jacobian_matrix(1.0, x, JacobianMethodCode::colored_symbolical, too_short));
  std::vector<double> values(5);
  EXPECT_FALSE(make(nullptr).jacobian_matrix(1.0, x, JacobianMethodCode::colored_symbolical,
                                             values));
  // Relative to the calls already made, so the very next column call fails whatever the loop above
  // used.
  fail_at_call = column_calls + 1;
  EXPECT_FALSE(ode.jacobian_matrix(1.0, x, JacobianMethodCode::colored_symbolical, values));
}

TEST_F(EngineOdeTest, ContextsAndFastStates) {
  d::EngineOde ode = make(&jac);
  ode.set_context_jacobian();
  EXPECT_EQ(engine.get_i32(layout.context_off), 4);
  ode.set_context_algebraic();
  EXPECT_EQ(engine.get_i32(layout.context_off), 2);

  std::vector<bool> selective;
  // Replaces the fixture's functionODE by one that only notes whether the engine is restricted to
  // the selected states; dx therefore carries no meaning here.
  engine.define("functionODE", [&](FakeEngine& m) {
    selective.push_back(m.selective());
    return true;
  });
  const std::vector<std::size_t> fast = {1, 3};
  ode.select_fast_states(fast);
  EXPECT_EQ(engine.fast_states(), (std::vector<std::uint32_t>{1, 3}));
  std::vector<double> dx(N);
  ASSERT_TRUE(ode.eval_fast(0.0, x0, dx));
  ASSERT_TRUE(ode.eval(0.0, x0, dx));
  // The restriction holds for eval_fast only; it must be off again before the following full eval,
  // or that one would skip states.
  EXPECT_EQ(selective, (std::vector<bool>{true, false}));
  EXPECT_FALSE(engine.selective());
  // A failing fast evaluation switches the selection off again.
  engine.define("functionODE", [](FakeEngine&) { return false; });
  ASSERT_FALSE(ode.eval_fast(0.0, x0, dx));
  EXPECT_FALSE(engine.selective());
  // The fast and the full evaluation both count, the failed one does not.
  EXPECT_EQ(ode.calls(), 2u);
}

// catch_begin keeps the stage, clears the hit and the failed-system word; catch_end tells
// whether the model threw inside the window and puts the outer pair back.
TEST_F(EngineOdeTest, CatchWindowAroundAThrowingAndAQuietModel) {
  const std::uint32_t stage = engine.error_stage_addr();
  engine.define("throws", [](FakeEngine&) { return false; });
  engine.define("quiet", [](FakeEngine&) { return true; });
  engine.define("fails_system", [this](FakeEngine& m) {
    m.put_i32(layout.failed_nls_off, 2);
    return true;
  });
  struct Case {
    const char* function;
    bool threw;
  };
  // In the third case the function itself succeeds but leaves the failed-system word nonzero,
  // which must count as a throw too.
  for (const Case c : {Case{"throws", true}, Case{"quiet", false}, Case{"fails_system", true}}) {
    SCOPED_TRACE(c.function);
    engine.put_i32(stage, 2);
    // The hit word follows the stage word. 9 and the 5 below are leftovers from before the window:
    // they must neither be taken for a throw inside it nor, for the hit, be lost afterwards.
    engine.put_i32(stage + 4, 9);
    engine.put_i32(layout.failed_nls_off, 5);
    d::EngineOde ode = make(&jac);
    const quarbel_solvers::ErrorStageToken token = ode.catch_begin();
    EXPECT_EQ(token.stage, 2);
    EXPECT_EQ(token.hit, 9);
    EXPECT_EQ(engine.get_i32(stage), 2);
    EXPECT_EQ(engine.get_i32(stage + 4), 0);
    EXPECT_EQ(engine.get_i32(layout.failed_nls_off), 0);
    ASSERT_TRUE(engine.call1(c.function, 0));  // stage 2: a throw is reported through the hit
    EXPECT_EQ(ode.catch_end(token), c.threw);
    EXPECT_EQ(engine.get_i32(stage), 2);
    EXPECT_EQ(engine.get_i32(stage + 4), 9);
  }
}

}  // namespace
