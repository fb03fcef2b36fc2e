/*
 * Runs solve_nls against a scripted model, relation state and backend, and checks which solver
 * runs, what request it gets and what the call stores, restores or reports. A Harness owns the
 * inputs and buffers of one call; its run method hands them over, the model logs each evaluated
 * point, and the fake backend records each request before solving it with a small Newton routine.
 * Most checks then compare these records, process counters or captured log lines. Flags and
 * settings outlive a test, so the SolveNls fixture resets them first, and counters are compared as
 * differences.
 */
#include "quarbel_nls/solve_nls.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <quarbel_solvers/counters.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/host.hpp"
#include "quarbel_nls/kinsol.hpp"
#include "quarbel_nls/newton_diagnostics.hpp"
#include "quarbel_nls/rosters.hpp"
#include "solver_testkit.hpp"

namespace {

using namespace quarbel_nls;
using Vec = std::vector<double>;
using Span = std::span<const double>;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace sf = quarbel_solvers::solverflags;
using namespace quarbel_solvers;
using nls_test::counter;

// ---------------------------------------------------------------------------------------------
// Fakes of the caller's side.

struct FakeState;

// A model whose iteration variables are the last point it was evaluated at (what load_guess
// reads back), as a generated model keeps them.
struct FakeModel : NlsModel {
  // Overwritten by each residual evaluation, also by one that raises, so after a run it shows
  // where the last evaluation took place. Tests set it beforehand to choose the start point.
  std::vector<double> current;
  std::function<void(Span x, std::span<double> f)> f;
  std::function<void(Span x, std::span<double> values)> jac;
  std::function<bool(Span x)> raise;  // the evaluation at x raises a model error
  std::function<void()> on_eval;      // runs inside every residual evaluation
  // Points in order of evaluation, including those that raise. Tests use the first to see where a
  // call began and the last to see where it ended.
  std::vector<Vec> points;
  FakeState* state = nullptr;
  bool strict_answer = false;
  int strict_calls = 0;
  int jac_calls = 0;

  // Copies as many values as both sides hold, so a shorter buffer gets the leading variables and a
  // longer one keeps its tail.
  void load_guess(std::span<double> x) override {
    std::copy_n(current.begin(), std::min(current.size(), x.size()), x.begin());
  }
  // Defined after FakeState, because the body uses members of that type and it is still incomplete
  // here.
  void residual(Span x, std::span<double> out) override;
  void jacobian(Span x, std::span<double> values) override {
    ++jac_calls;
    jac(x, values);
  }
  // Gives the scripted answer and counts the question. In the strict set tests, true leads to
  // result 2 and false to result 1.
  bool strict_fallback() override {
    ++strict_calls;
    return strict_answer;
  }
};

// Stands in for the relation and lambda state around a system. Besides answering, it logs each
// switch, lambda and failure, so tests can check the order of the calls and not just the final
// state.
struct FakeState : NlsState {
  // The mode reported while relations are on: 1 is the ordinary case, 2 the initialisation, and 0
  // keeps relations frozen even when they are switched on.
  std::int32_t base_mode = 1;
  bool on = true;
  double lam = 1.0;
  // The relations a point gives while relation evaluation is on.
  std::function<std::vector<std::int32_t>(Span x)> relation_fn;
  std::vector<std::int32_t> rel;
  std::vector<std::uint32_t> failures;
  std::vector<bool> switches;
  std::vector<double> lambdas_set;

  // Switching off hides base_mode without losing it. With base_mode 2 the answer is 2, then 0
  // after set_relation_mode(false), then 2 again once relations are back on.
  std::int32_t relation_mode() override { return on ? base_mode : 0; }
  void set_relation_mode(bool v) override {
    switches.push_back(v);
    on = v;
  }
  void relations(std::span<std::int32_t> out) override {
    std::copy_n(rel.begin(), std::min(rel.size(), out.size()), out.begin());
  }
  std::size_t relation_count() override { return rel.size(); }
  double lambda() override { return lam; }
  void set_lambda(double v) override {
    lambdas_set.push_back(v);
    lam = v;
  }
  void note_failure(std::uint32_t e) override { failures.push_back(e); }
};

// Records the point before anything can fail, so raising evaluations appear in points as well. The
// hook comes next and sees the flags as they stand during the evaluation.
void FakeModel::residual(Span x, std::span<double> out) {
  points.emplace_back(x.begin(), x.end());
  current.assign(x.begin(), x.end());
  if (on_eval) on_eval();
  // With relations off, rel keeps its last value, as frozen relations do. A solve that runs with
  // relations off therefore cannot notice a change until they are switched on and the model is
  // evaluated again.
  if (state && state->on && state->relation_fn) state->rel = state->relation_fn(x);
  if (raise && raise(x)) {
    // This note is the one sign of failure. The zeros written below would otherwise look like a
    // perfect root, so the caller has to look at the flag and not at the residual.
    note_assert();
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  // Without a function the output stays untouched, which suits the system of size zero, where
  // there is nothing to write.
  if (f) f(x, out);
}

// Plain Newton with forward differences, the test's own solver behind the fake backend.
bool newton(std::size_t n, std::span<double> x, const ResidualFn& r) {
  // The Jacobian is stored by columns: entry (i, j) is at i + j * n. The elimination below and the
  // tests' dense Jacobians use the same layout.
  Vec f(n), g(n), jac(n * n), y(n);
  for (int it = 0; it < 60; ++it) {
    r(x, f);
    double norm = 0;
    for (double v : f) norm += v * v;
    // Gives up on NaN, infinity or huge residuals. A refused point comes back filled with 1e60,
    // which for two unknowns gives a norm of about 1.4e60 and so ends the run here.
    if (!std::isfinite(norm) || std::sqrt(norm) > 1e50) return false;
    if (std::sqrt(norm) < 1e-12) return true;
    for (std::size_t j = 0; j < n; ++j) {
      y.assign(x.begin(), x.end());
      // The step grows with the variable but never reaches zero: 1e-7 at x = 0 and 3e-7 at x = 2.
      const double h = 1e-7 * (std::fabs(x[j]) + 1);
      y[j] += h;
      r(y, g);
      for (std::size_t i = 0; i < n; ++i) jac[i + j * n] = (g[i] - f[i]) / h;
    }
    // Gaussian elimination with partial pivoting on [J | -f].
    Vec b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = -f[i];
    for (std::size_t c = 0; c < n; ++c) {
      // Takes the row with the largest entry in this column as pivot. If even that entry is zero,
      // the matrix is singular and the solve fails instead of dividing by zero.
      std::size_t p = c;
      for (std::size_t i = c + 1; i < n; ++i)
        if (std::fabs(jac[i + c * n]) > std::fabs(jac[p + c * n])) p = i;
      if (jac[p + c * n] == 0) return false;
      // Swaps whole rows and the right-hand side together, since a row and its b entry form one
      // equation. With p equal to c this changes nothing.
      for (std::size_t j = 0; j < n; ++j) std::swap(jac[c + j * n], jac[p + j * n]);
      std::swap(b[c], b[p]);
      for (std::size_t i = c + 1; i < n; ++i) {
        const double m = jac[i + c * n] / jac[c + c * n];
        for (std::size_t j = c; j < n; ++j) jac[i + j * n] -= m * jac[c + j * n];
        b[i] -= m * b[c];
      }
    }
    // Back substitution from the last row up. The test c-- > 0 compares before it decrements, so
    // the unsigned index runs from n - 1 to 0 and stops there.
    for (std::size_t c = n; c-- > 0;) {
      double s = b[c];
      for (std::size_t j = c + 1; j < n; ++j) s -= jac[c + j * n] * b[j];
      b[c] = s / jac[c + c * n];
    }
    // Takes the full step without damping. Convergence is tested at the top of the next pass, so a
    // step made in the sixtieth pass is not checked and the function reports failure.
    for (std::size_t i = 0; i < n; ++i) x[i] += b[i];
  }
  return false;
}

// Owned copies of one request. The solver overwrites x in place and the request's views need not
// outlive the call, so tests read these copies afterwards.
struct Seen {
  Vec x, work, start, nominal, guess, max, min;
  std::vector<std::uint32_t> colors;
  std::uint64_t size = 0;
  bool analytic = false;
  double lambda = 0;
  bool dense = false;
};

// A backend whose offers are switches and whose solver is the newton function above. Its two solve
// methods share one body and differ in the dense mark they leave in the record.
struct FakeBackend : NlsBackend {
  bool sparse = false, kinsol = false, sparse_kinsol = false;
  FakeState* state = nullptr;
  // Decides from the request whether the solve may succeed (default: always tried).
  std::function<bool(const NlsSolveRequest&)> accept;
  // Runs with the Jacobian function object before the solve.
  std::function<void(const NlsSolveRequest&, const JacobianFn&)> probe;
  // Mutable because the solve methods are const in the interface, yet they have to leave a trace
  // for the test.
  mutable std::vector<Seen> seen;
  mutable std::uint64_t residual_calls = 0;

  bool has_sparse() const override { return sparse; }
  bool has_kinsol() const override { return kinsol; }
  bool has_sparse_kinsol() const override { return sparse_kinsol; }
  // Works in a fixed order: record the request, run the probe, ask accept, then solve. A refused
  // request is therefore still recorded and probed, and tests can count attempts that failed.
  bool go(NlsSolveRequest& rq, const ResidualFn& r, const JacobianFn& j, bool dense) const {
    Seen s{Vec(rq.x.begin(), rq.x.end()),
           Vec(rq.work.begin(), rq.work.end()),
           Vec(rq.start.begin(), rq.start.end()),
           Vec(rq.nominal.begin(), rq.nominal.end()),
           Vec(rq.guess.begin(), rq.guess.end()),
           Vec(rq.max.begin(), rq.max.end()),
           Vec(rq.min.begin(), rq.min.end()),
           {rq.colors.begin(), rq.colors.end()},
           rq.size,
           rq.analytic,
           state ? state->lam : 0.0,
           dense};
    // Must come before the accept call, since one of the acceptors and the relation functions
    // reason about how many or which solves have been started.
    seen.push_back(s);
    if (probe) probe(rq, j);
    if (accept && !accept(rq)) return false;
    // Counts just the evaluations the solver asks for. The model's own points list is longer,
    // because the dispatcher also evaluates outside the solver.
    const ResidualFn counted = [&](Span x, std::span<double> f) {
      ++residual_calls;
      r(x, f);
    };
    return newton(rq.size, rq.x, counted);
  }
  bool solve_sparse(NlsSolveRequest& rq, const LoadGuessFn&, const ResidualFn& r,
                    const JacobianFn& j) const override {
    return go(rq, r, j, false);
  }
  bool solve_kinsol_dense(NlsSolveRequest& rq, const LoadGuessFn&, const ResidualFn& r,
                          const JacobianFn& j) const override {
    return go(rq, r, j, true);
  }
};

// f0 = x0^3 + x0 - 10 + (x1 - x0 - 1), f1 = x1 - x0 - 1: the only real root is (2, 3).
void cubic(Span x, std::span<double> f) {
  // The bracket is the second equation again, so it vanishes at the root: with (2, 3) the rest is
  // 8 + 2 - 10 = 0.
  f[0] = x[0] * x[0] * x[0] + x[0] - 10 + (x[1] - x[0] - 1);
  f[1] = x[1] - x[0] - 1;
}
void cubic_jac(Span x, std::span<double> j) {
  // The derivative of x0 is 1 and that of the bracket is -1. They cancel and leave just the cubic
  // term.
  j[0] = 3 * x[0] * x[0];  // df0/dx0
  j[1] = -1;               // df1/dx0
  j[2] = 1;                // df0/dx1
  j[3] = 1;                // df1/dx1
}

// Everything a call needs, owned in one place.
struct Harness {
  std::size_t n = 2;
  // Bounds are interleaved, lower then upper for each variable, so a system of n unknowns needs 2
  // * n entries.
  Vec nominal, sign, bounds;
  std::vector<std::uint32_t> pattern;
  NlsParams params;
  History history;
  // Buffers that survive from call to call: kept scales, kept values and the solution kept for a
  // later time. They have one entry per effective unknown, which can be fewer than n.
  Vec scaling, values, later_values;
  // The starting later_time lies before any solve time used here, which means that no later
  // solution is kept and a failure does not retry from one.
  double last_time = 0, later_time = -1e300;
  std::uint8_t hybrid_state = 0;
  FakeModel model;
  FakeState state;
  FakeBackend backend;

  // Builds a system that solves cubic from (1, 1) at time 1 without bounds. A nonzero n_eff
  // shortens the buffers, as the adaptive homotopy needs when the last variable is the homotopy
  // parameter: Harness(2, 1) has two variables and one kept value.
  explicit Harness(std::size_t size = 2, std::size_t n_eff = 0) : n(size) {
    nominal.assign(n, 1.0);
    sign.assign(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) bounds.insert(bounds.end(), {-DBL_MAX, DBL_MAX});
    const std::size_t m = n_eff ? n_eff : n;
    scaling.assign(m, 0.0);
    values.assign(m, 0.0);
    later_values.assign(m, 0.0);
    model.current.assign(n, 1.0);
    model.f = cubic;
    // The model and the backend point to the state inside this same object. Copying or moving a
    // Harness would leave these pointers aimed at the old one, so tests build it in place.
    model.state = &state;
    backend.state = &state;
    params.size = n;
    params.time = 1.0;
    params.equation_index = 7;
    params.system_number = 3;
  }
  // Assigns the vectors to the parameters at each run, so whatever a test changed or resized after
  // construction is what the call gets.
  std::uint32_t run() {
    params.nominal = nominal;
    params.nominal_sign = sign;
    params.bounds = bounds;
    params.pattern = pattern;
    // The call writes through these buffers into the Harness, so tests can read the stored values
    // afterwards and a second run on the same Harness continues from the first.
    NlsBuffers b{history, scaling, values, last_time, later_time, later_values, hybrid_state};
    return solve_nls(params, model, state, b, backend);
  }
};

// Sets the defaults the case tables rely on. Evaluation context 1 is one that stores solutions,
// and the step size of 0.1 makes a last solution count as near when it is less than 0.5 away.
struct SolveNls : ::testing::Test {
  void SetUp() override {
    nls_test::reset_flags();
    sf::NLS = 0;
    sf::HOMOTOPY_ON_FIRST_TRY = 0;
    sf::INIT_LAMBDA_STEPS = 3;
    sf::HOM = {};
    sf::NLSS_MAX_DENSITY = 0.1;
    sf::NLSS_MIN_SIZE = 1000;
    set_eval_context(1);
    set_step_size(0.1);
    qbxlog::set_mask(0);
    host::set_write_file(nullptr);
    host::set_file_prefix(nullptr);
    host::set_var_names_lookup(nullptr);
  }
  // Puts solver choices and host hooks back for whatever test runs next in the process, which may
  // belong to another fixture.
  void TearDown() override {
    sf::NLS = 0;
    sf::HOMOTOPY_ON_FIRST_TRY = 0;
    sf::INIT_LAMBDA_STEPS = 3;
    sf::HOM = {};
    sf::NLSS_MIN_SIZE = 1000;
    host::set_write_file(nullptr);
    host::set_file_prefix(nullptr);
    host::set_var_names_lookup(nullptr);
  }
};

// Removes the nesting marks at the front of log lines, so that a text can be found at any depth:
// "| | done" becomes "done". Works on its own copy of the lines.
std::vector<std::string> strip(std::vector<std::string> lines) {
  for (std::string& l : lines)
    while (l.rfind("| ", 0) == 0) l = l.substr(2);
  return lines;
}

// Compares whole lines, not parts of them, so log text should go through strip first unless its
// nesting is part of the check.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Formats a number as the exported path files do, so expected rows can be built as text. A value
// of 1.0 gives "1".
std::string g16(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.16g", v);
  return b;
}

// Every case table names its cases: the name shows in test names and failure messages.
template <class C>
requires requires(const C& c) {
  c.name;
}
// googletest finds this overload by argument-dependent lookup when it prints a parameter. The
// constraint keeps it away from types without a name member.
void PrintTo(const C& c, std::ostream* os) {
  *os << c.name;
}
// googletest builds test names from this, so the names in a table must be unique and made of
// letters and digits.
constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------------------------
// The ladder of each method code.

enum class First { SparseKinsol, DenseKinsol, MixedNewton, Hybrid, DampedNewton, Homotopy };

// The four booleans say whether the call has a pattern and what the backend offers; first is the
// solver that must run, and solve the system, before any other.
struct LadderCase {
  const char* name;
  std::uint32_t code;
  bool pattern, sparse, kinsol, sparse_kinsol;
  First first;
};

// Shows what each code asks for. Code 2 looks at the sparse KINSOL offer and code 6 at the dense
// one, so Code2NoKinsol still has the dense offer, Code6NoKinsol still has the sparse one, and
// both fall to the hybrid solver. Codes 0 and 9 behave alike, and code 4 ignores a sparse pattern
// that code 0 would use.
const LadderCase ladder_cases[] = {
    {"Code0SparsePattern", 0, true, true, false, false, First::SparseKinsol},
    {"Code0SparseUnavailable", 0, true, false, true, true, First::MixedNewton},
    {"Code0NoPattern", 0, false, true, true, true, First::MixedNewton},
    {"Code1Hybrid", 1, true, true, true, true, First::Hybrid},
    {"Code2SparsePattern", 2, true, true, false, false, First::SparseKinsol},
    {"Code2SparseKinsolOffered", 2, false, false, false, true, First::SparseKinsol},
    {"Code2NoKinsol", 2, false, false, true, false, First::Hybrid},
    {"Code3DampedNewton", 3, true, true, true, true, First::DampedNewton},
    {"Code4MixedDespitePattern", 4, true, true, true, true, First::MixedNewton},
    {"Code5Homotopy", 5, false, false, false, false, First::Homotopy},
    {"Code6SparsePattern", 6, true, true, true, true, First::SparseKinsol},
    {"Code6DenseKinsol", 6, false, false, true, true, First::DenseKinsol},
    {"Code6NoKinsol", 6, false, false, false, true, First::Hybrid},
    {"Code9ReadAsZero", 9, true, true, false, false, First::SparseKinsol},
    {"Code9NoPatternMixed", 9, false, true, false, false, First::MixedNewton},
};

struct Ladder : SolveNls, ::testing::WithParamInterface<LadderCase> {};

TEST_P(Ladder, RunsTheFirstSolverOfTheCodeAndSolves) {
  const LadderCase& c = GetParam();
  sf::NLS = c.code;
  Harness h;
  if (c.pattern) {
    h.pattern = {0, 2, 3, 0, 1, 0};  // column 0: rows 0, 1; column 1: row 0 (nnz 3 of 4)
    h.params.nnz = 3;
    // Three of four entries give a density of 0.75, far above the default limit of 0.1. The raised
    // limit lets this small pattern count as sparse.
    sf::NLSS_MAX_DENSITY = 0.9;
  }
  h.backend.sparse = c.sparse;
  h.backend.kinsol = c.kinsol;
  h.backend.sparse_kinsol = c.sparse_kinsol;
  // Slot 10 counts Newton iterations (mixed and damped), 8 the dispatcher's hybrid runs (and the
  // damped solver's restarts); the mixed Newton solver names itself on LOG_NLS_V, the homotopy
  // writes its lambdas on LOG_NLS_HOMOTOPY.
  const auto c8 = counter(8), c10 = counter(10);
  std::vector<std::string> lines;
  lines = nls_test::log_lines((1ull << LOG_NLS_HOMOTOPY) | (1ull << LOG_NLS_V),
                              [&] { EXPECT_EQ(h.run(), 0u); });
  auto any = [&](const char* part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_NEAR(h.model.current[0], 2.0, 1e-9);
  EXPECT_NEAR(h.model.current[1], 3.0, 1e-9);
  const bool kinsol = c.first == First::SparseKinsol || c.first == First::DenseKinsol;
  // One request, or none, also proves that the first solver succeeded: a failure would have gone
  // on to further solvers.
  ASSERT_EQ(h.backend.seen.size(), kinsol ? 1u : 0u);
  if (kinsol) {
    EXPECT_EQ(h.backend.seen[0].dense, c.first == First::DenseKinsol);
  }
  EXPECT_EQ(any("with Mixed (Newton/Homotopy) Solver"), c.first == First::MixedNewton);
  EXPECT_EQ(counter(10) > c10, c.first == First::MixedNewton || c.first == First::DampedNewton);
  if (c.first != First::DampedNewton) {
    EXPECT_EQ(counter(8) - c8, c.first == First::Hybrid ? 1u : 0u);
  }
  EXPECT_EQ(any("homotopy parameter lambda"), c.first == First::Homotopy);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Ladder, ::testing::ValuesIn(ladder_cases), case_name);

// A system no solver can solve (x^2 + 1 = 0 in each component) walks the whole general ladder:
// each hybrid run and the plain damped Newton solver with the final chain count in slot 8.
struct ChainCase {
  const char* name;
  std::uint32_t code;
  std::uint64_t slot8;   // hybrid runs + damped Newton + final chain
  std::uint64_t slot11;  // failed mixed Newton runs
};
const ChainCase chain_cases[] = {
    {"Mixed", 0, 4, 1},  // hybrid (B2), hybrid (B3), damped Newton, final chain
    {"Hybrid", 1, 3, 0},
    {"MixedCode4", 4, 4, 1},
};
struct Chain : SolveNls, ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chain, AnUnsolvableSystemWalksTheWholeLadderAndFails) {
  sf::NLS = GetParam().code;
  Harness h;
  h.model.f = [](Span x, std::span<double> f) {
    f[0] = x[0] * x[0] + 1;
    f[1] = x[1] * x[1] + 1;
  };
  // The counters belong to the process and keep growing over all tests, so their values before the
  // run are needed to get the share of this call.
  const auto c8 = counter(8), c11 = counter(11), c7 = counter(7);
  EXPECT_EQ(h.run(), 1u);
  EXPECT_EQ(counter(8) - c8, GetParam().slot8);
  // The mixed sequence fails newton_c once per repetition: after each successful homotopy
  // attempt newton_c runs again; no attempt succeeds here.
  EXPECT_EQ(counter(11) - c11, GetParam().slot11);
  EXPECT_EQ(counter(7) - c7, 1u);
  // The failure is reported to the state once, under the equation index 7 that the Harness sets,
  // although several solvers failed on the way.
  EXPECT_EQ(h.state.failures, std::vector<std::uint32_t>{7});
  EXPECT_EQ(flags().error_noted.load(), 1);
  // The model is put back at the start point and the kept scales are cleared.
  EXPECT_EQ(h.model.current, (Vec{1.0, 1.0}));
  EXPECT_EQ(h.scaling, (Vec{0.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Chain, ::testing::ValuesIn(chain_cases), case_name);

// ---------------------------------------------------------------------------------------------
// The sparse test.

struct SparseCase {
  const char* name;
  std::uint32_t nnz;
  bool has_sparse;
  std::int32_t min_size;
  bool sparse_first;
};
// With 20 unknowns the matrix has 400 entries: 100 give a density of 0.25, 30 give 0.075 and 40
// give exactly 0.1, which is not below the limit. In the fourth case the 20 unknowns exceed the
// minimum size 10, so the size alone decides.
const SparseCase sparse_cases[] = {
    {"Density025Dense", 100, true, 1000, false},
    {"Density0075Sparse", 30, true, 1000, true},
    {"Density01NotBelowLimit", 40, true, 1000, false},
    {"Density025AboveMinSize", 100, true, 10, true},
    {"NoSparseBackend", 30, false, 1000, false},
};
struct Sparse : SolveNls, ::testing::WithParamInterface<SparseCase> {};

// A well-formed pattern of n columns with nnz entries: the diagonal first, then further rows.
std::vector<std::uint32_t> pattern_of(std::size_t n, std::size_t nnz) {
  // Needs n <= nnz <= n * n. Fewer entries would make the unsigned difference below wrap around,
  // and more would repeat a row within a column.
  std::vector<std::vector<std::uint32_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j].push_back(static_cast<std::uint32_t>(j));
  std::size_t extra = nnz - n, j = 0, off = 1;
  // Deals the extra entries out in turn, one per column, then starts again with the next offset.
  // For n = 20 and nnz = 30, columns 0 to 9 each get the row after their diagonal. The wrap at n
  // means that rows in a column need not be sorted.
  while (extra > 0) {
    cols[j].push_back(static_cast<std::uint32_t>((j + off) % n));
    --extra;
    if (++j == n) {
      j = 0;
      ++off;
    }
  }
  // Column starts as running sums, n + 1 of them, followed by the row indices. The last start
  // equals nnz.
  std::vector<std::uint32_t> p{0};
  for (auto& c : cols) p.push_back(p.back() + static_cast<std::uint32_t>(c.size()));
  for (auto& c : cols) p.insert(p.end(), c.begin(), c.end());
  return p;
}

TEST_P(Sparse, DensityAndSizeDecideTheSparseSolver) {
  const SparseCase& c = GetParam();
  sf::NLSS_MIN_SIZE = c.min_size;
  const std::size_t n = 20;
  Harness h(n);
  h.model.current.assign(n, 0.0);
  h.model.f = [](Span x, std::span<double> f) {
    for (std::size_t i = 0; i < x.size(); ++i) f[i] = x[i] - static_cast<double>(i + 1);
  };
  h.pattern = pattern_of(n, c.nnz);
  h.params.nnz = c.nnz;
  h.backend.sparse = c.has_sparse;
  EXPECT_EQ(h.run(), 0u);
  // A dense choice is solved by the built-in solvers and never reaches the backend, so the number
  // of requests tells which way the call went.
  EXPECT_EQ(h.backend.seen.size(), c.sparse_first ? 1u : 0u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(h.model.current[i], i + 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Sparse, ::testing::ValuesIn(sparse_cases), case_name);

// The request: x and work hold start, min and max split from the pairs of bounds, colours only
// from a pattern that holds them, the analytic flag, size n_eff; a Jacobian that arrives
// sparse reaches a dense request spread out.
TEST_F(SolveNls, TheKinsolRequestCarriesTheSplitBoundsAndColours) {
  sf::NLS = 2;
  Harness h;
  h.bounds = {-5, 50, -6, 60};
  // Three column starts, three rows, then one colour for each column. The colours are optional,
  // and the longer pattern is what tells that they are there.
  h.pattern = {0, 2, 3, 0, 1, 0, /*colours*/ 0, 1};
  h.params.nnz = 3;
  h.model.current = {1.5, 2.5};
  // Only 0.1 away from the solve time 1.0 and so within the 0.5 window, which makes the call take
  // its guess from the history.
  h.last_time = 0.9;
  // An entry at the solve time itself is used as it is. Its values differ from the start point, so
  // the checks below can tell guess and start apart.
  h.history.push_front({1.0, {1.75, 2.75}});
  h.backend.sparse = true;
  EXPECT_EQ(h.run(), 0u);
  ASSERT_EQ(h.backend.seen.size(), 1u);
  const Seen& s = h.backend.seen[0];
  EXPECT_EQ(s.x, (Vec{1.5, 2.5}));
  EXPECT_EQ(s.work, (Vec{1.5, 2.5}));
  EXPECT_EQ(s.start, (Vec{1.5, 2.5}));
  EXPECT_EQ(s.guess, (Vec{1.75, 2.75}));
  // The lower bounds come from the even places of the pairs and the upper ones from the odd
  // places.
  EXPECT_EQ(s.min, (Vec{-5, -6}));
  EXPECT_EQ(s.max, (Vec{50, 60}));
  EXPECT_EQ(s.colors, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(s.size, 2u);
  EXPECT_FALSE(s.analytic);
}

TEST_F(SolveNls, AMalformedPatternGivesNoColours) {
  sf::NLS = 2;
  Harness h;
  h.pattern = {0, 2, 3, 0, 9, 0, 0, 1};  // row 9 of a 2 x 2 system
  h.params.nnz = 3;
  h.backend.sparse = true;
  // A bad pattern costs the request its colours but not the solve, which still succeeds.
  EXPECT_EQ(h.run(), 0u);
  ASSERT_EQ(h.backend.seen.size(), 1u);
  EXPECT_TRUE(h.backend.seen[0].colors.empty());
}

struct JacCase {
  const char* name;
  bool sparse_backend;  // the sparse solver runs first: values in pattern order
};
const JacCase jac_cases[] = {{"DenseRequestSpreadsSparseValues", false},
                             {"SparseFirstGetsPatternValues", true}};
struct SparseJacobian : SolveNls, ::testing::WithParamInterface<JacCase> {};

TEST_P(SparseJacobian, TheJacobianReachesTheSolverInItsForm) {
  sf::NLS = 2;
  Harness h;
  // All four entries of the 2 x 2 matrix are present, with rows in ascending order, so the pattern
  // order equals the column-major order and both cases expect the same four numbers.
  h.pattern = {0, 2, 4, 0, 1, 0, 1};
  h.params.nnz = 4;
  h.params.analytic_jacobian = true;
  h.params.sparse_jacobian = true;
  h.model.jac = [](Span x, std::span<double> v) {
    v[0] = 3 * x[0] * x[0];  // (0, 0)
    v[1] = -1;               // (1, 0)
    v[2] = 1;                // (0, 1)
    v[3] = 1;                // (1, 1)
  };
  h.backend.sparse = GetParam().sparse_backend;
  h.backend.sparse_kinsol = true;
  Vec got;
  h.backend.probe = [&](const NlsSolveRequest& rq, const JacobianFn& j) {
    // Both sizes are 4 here, so the sizes cannot tell the forms apart. The fill value -7 exposes
    // an entry that the Jacobian function left unwritten.
    got.assign(GetParam().sparse_backend ? 4 : rq.size * rq.size, -7.0);
    j(rq.x, got);
  };
  h.model.current = {0.5, 1.0};
  EXPECT_EQ(h.run(), 0u);
  ASSERT_EQ(h.backend.seen.size(), 1u);
  EXPECT_TRUE(h.backend.seen[0].analytic);
  Vec dense(4);
  cubic_jac(Vec{0.5, 1.0}, dense);  // column-major: the same order as the pattern here
  EXPECT_EQ(got, dense);
  // The single call is the probe's. The fake solver uses differences and never asks for the
  // Jacobian.
  EXPECT_EQ(h.model.jac_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, SparseJacobian, ::testing::ValuesIn(jac_cases), case_name);

TEST_F(SolveNls, ASparseJacobianInAnotherOrderIsSpreadByItsRows) {
  // Column 0 holds rows 1 then 0: the spread matrix must follow the row indices.
  sf::NLS = 2;
  Harness h;
  // Starts 0, 2, 4, then rows 1, 0 for column 0 and 1, 0 for column 1. Copying the values straight
  // through would swap the rows in both columns.
  h.pattern = {0, 2, 4, 1, 0, 1, 0};
  h.params.nnz = 4;
  h.params.analytic_jacobian = true;
  h.params.sparse_jacobian = true;
  h.model.jac = [](Span, std::span<double> v) {
    v[0] = 10;  // (1, 0)
    v[1] = 20;  // (0, 0)
    v[2] = 30;  // (1, 1)
    v[3] = 40;  // (0, 1)
  };
  h.backend.sparse_kinsol = true;
  Vec got(4);
  h.backend.probe = [&](const NlsSolveRequest& rq, const JacobianFn& j) { j(rq.x, got); };
  h.run();
  // Stored by columns: (0, 0) = 20, (1, 0) = 10, (0, 1) = 40, (1, 1) = 30. The outcome of the run
  // is not checked, because these values are not the derivatives of the residual.
  EXPECT_EQ(got, (Vec{20, 10, 40, 30}));
}

// ---------------------------------------------------------------------------------------------
// The guess from the history.

struct HistCase {
  // A guess and a raw point are expected separately: the guess may be extrapolated, while the raw
  // point is a stored entry, or the start when the history is not used.
  const char* name;
  std::vector<std::pair<double, double>> entries;  // (time, value), newest first
  double time;
  double last_time;
  bool strict;
  double guess;  // expected guess (both components)
  double raw;    // expected raw point: the entry the guess came from
  bool slot12;
  bool slot16;
};
// Two older entries extrapolate linearly: 20 + (3 - 2) * (20 - 10) / (2 - 1) = 30. In the seventh
// case the last time is 1.0 away, beyond the 0.5 window, so the guess is the kept value 5 and slot
// 16 counts it; a strict set makes the same times use the history. Slot 12 counts a hit at exactly
// the solve time.
const HistCase hist_cases[] = {
    {"EntryAtSolveTime", {{3, 30}, {2, 20}}, 3, 2.9, false, 30, 30, true, false},
    {"TwoOlderEntriesExtrapolate", {{2, 20}, {1, 10}}, 3, 2.9, false, 30, 20, false, false},
    {"NewerEntriesArePassed", {{4, 40}, {2, 20}, {1, 10}}, 3, 2.9, false, 30, 20, false, false},
    {"OneOlderEntryIsCopied", {{4, 40}, {2, 25}}, 3, 2.9, false, 25, 25, false, false},
    {"OnlyNewerEntriesGiveTheOldest", {{5, 50}, {4, 40}}, 3, 2.9, false, 40, 40, false, false},
    {"EmptyHistoryKeepsTheStart", {}, 3, 2.9, false, 1, 1, false, false},
    {"FarFromLastTimeUsesTheValues", {{2, 20}, {1, 10}}, 3, 2.0, false, 5, 1, false, true},
    {"FarButStrictSetUsesTheHistory", {{2, 20}, {1, 10}}, 3, 2.0, true, 30, 20, false, false},
};
struct Guess : SolveNls, ::testing::WithParamInterface<HistCase> {};

TEST_P(Guess, HistorySelectionAndExtrapolation) {
  const HistCase& c = GetParam();
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.time = c.time;
  h.params.has_strict_set = c.strict;
  h.last_time = c.last_time;  // STEP_SIZE 0.1: within 5 steps means closer than 0.5
  // Different from both the start 1 and all history entries, so a guess of 5 can only have come
  // from here.
  h.values = {5, 5};
  // The front of the history is the newest entry. The cases list their entries in that order, so
  // appending keeps it.
  for (auto [t, v] : c.entries) h.history.push_back({t, {v, v}});
  const auto c12 = counter(12), c16 = counter(16);
  EXPECT_EQ(h.run(), 0u);
  ASSERT_EQ(h.backend.seen.size(), 1u);
  EXPECT_EQ(h.backend.seen[0].guess, (Vec{c.guess, c.guess}));
  // Relation mode 1: the first evaluation is at the raw point.
  ASSERT_FALSE(h.model.points.empty());
  EXPECT_EQ(h.model.points[0], (Vec{c.raw, c.raw}));
  EXPECT_EQ(counter(12) - c12, c.slot12 ? 1u : 0u);
  EXPECT_EQ(counter(16) - c16, c.slot16 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Guess, ::testing::ValuesIn(hist_cases), case_name);

TEST_F(SolveNls, RelationModeZeroStartsFromTheGuessWithRelationsOff) {
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.state.base_mode = 0;
  h.state.on = false;
  h.params.time = 3;
  h.last_time = 2.9;
  // The two entries lie on a line through 10 at time 1 and 20 at time 2, which gives 30 at time 3.
  h.history.push_back({2, {20, 20}});
  h.history.push_back({1, {10, 10}});
  EXPECT_EQ(h.run(), 0u);
  // No evaluation at the raw point before the solver: the first point is the solver's start.
  ASSERT_FALSE(h.model.points.empty());
  EXPECT_EQ(h.model.points[0], (Vec{1, 1}));
  EXPECT_EQ(h.state.switches.front(), false);
  // The kept values hold the extrapolated guess, not the solution (2, 3), which goes to the
  // history instead.
  EXPECT_EQ(h.values, (Vec{30, 30}));
}

// ---------------------------------------------------------------------------------------------
// Storing the solution.

struct StoreCase {
  // Expectations are split in two: stored is about the history, later about the solution kept for
  // a later time, which has its own condition on later_time.
  const char* name;
  std::int32_t context;
  double later_time;
  bool stored;
  bool later;
};
// In the second case a solution for time 9 is already kept, so the one for time 1 must not replace
// it although it does enter the history.
const StoreCase store_cases[] = {
    {"Context1StoresAndKeepsLater", 1, 0.5, true, true},
    {"Context3StoresNotBeforeLater", 3, 9.0, true, false},
    {"Context0StoresNothing", 0, 0.5, false, false},
    {"Context4StoresNothing", 4, 0.5, false, false},
};
struct Store : SolveNls, ::testing::WithParamInterface<StoreCase> {};

TEST_P(Store, TheSolutionIsStoredInEvaluationContexts1To3) {
  const StoreCase& c = GetParam();
  set_eval_context(c.context);
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.later_time = c.later_time;
  h.params.time = 1.0;
  EXPECT_EQ(h.run(), 0u);
  // The time of the last solution moves on in all four contexts, also in those that store nothing.
  EXPECT_EQ(h.last_time, 1.0);
  ASSERT_EQ(h.history.size(), c.stored ? 1u : 0u);
  if (c.stored) {
    EXPECT_EQ(h.history[0].time, 1.0);
    EXPECT_NEAR(h.history[0].values[0], 2, 1e-9);
  }
  EXPECT_EQ(h.later_time, c.later ? 1.0 : c.later_time);
  if (c.later) {
    EXPECT_NEAR(h.later_values[1], 3, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Store, ::testing::ValuesIn(store_cases), case_name);

TEST_F(SolveNls, StoringBehindANewerEntryCountsSlot14) {
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.time = 1.0;
  h.last_time = 0.9;
  // Lies after the solve time 1.0, as happens when the integrator steps back.
  h.history.push_back({1.5, {2, 3}});
  const auto c14 = counter(14);
  EXPECT_EQ(h.run(), 0u);
  EXPECT_EQ(counter(14) - c14, 1u);
  ASSERT_EQ(h.history.size(), 2u);
  // The new solution goes to the front although the entry behind it is newer in time, and that
  // entry stays.
  EXPECT_EQ(h.history[0].time, 1.0);
}

// ---------------------------------------------------------------------------------------------
// The retry from the solution kept for a later time.

struct LaterCase {
  // The field solves counts requests to the backend, the first attempt included, so 2 means
  // exactly one retry.
  const char* name;
  double later_time;
  std::int32_t mode;
  std::uint32_t result;
  std::size_t solves;
  bool later_solvable = true;  // the solver succeeds from the kept solution
};
// A retry needs a solve time clearly before later_time. A difference of 1e-13 counts as the same
// time, and in mode 2, the initialisation, there is no retry at all. In RetriesOnlyOnce the second
// attempt fails too and no third follows.
const LaterCase later_cases[] = {
    {"BeforeLaterTimeRetries", 2.0, 1, 0, 2},     {"RetriesOnlyOnce", 2.0, 1, 1, 2, false},
    {"AtLaterTimeNoRetry", 1.0 + 1e-13, 1, 1, 1}, {"AfterLaterTimeNoRetry", 0.5, 1, 1, 1},
    {"InitialisationNoRetry", 2.0, 2, 1, 1},
};
struct Later : SolveNls, ::testing::WithParamInterface<LaterCase> {};

TEST_P(Later, APlainFailureRetriesOnceFromTheLaterSolution) {
  const LaterCase& c = GetParam();
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.state.base_mode = c.mode;
  h.params.time = 1.0;
  h.later_time = c.later_time;
  h.later_values = {2.25, 3.25};
  // The solver only succeeds from a start near the root.
  h.backend.accept = [&](const NlsSolveRequest& rq) {
    // The kept solution starts at 2.25, which is 0.25 from the root and accepted; the model's own
    // start -9 is 11 away and refused.
    return c.later_solvable && std::fabs(rq.x[0] - 2) < 0.5;
  };
  h.model.current = {-9, -9};
  std::vector<std::string> lines;
  lines = nls_test::log_lines(1ull << LOG_NLS, [&] { EXPECT_EQ(h.run(), c.result); });
  ASSERT_EQ(h.backend.seen.size(), c.solves);
  EXPECT_EQ(contains(strip(lines), "Try again from the solution stored for a later time."),
            c.solves == 2);
  if (c.solves == 2) {
    EXPECT_EQ(h.backend.seen[1].x, (Vec{2.25, 3.25}));
    EXPECT_EQ(h.backend.seen[1].guess, (Vec{2.25, 3.25}));
    // The retry also replaces the kept values, so they now hold the solution it started from.
    EXPECT_EQ(h.values, (Vec{2.25, 3.25}));
  }
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Later, ::testing::ValuesIn(later_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Results 1 and 2 and the strict tearing set.

struct StrictCase {
  // The model's answer to the fallback question decides the result: 2 when it switches to the
  // strict set, 1 when it cannot and the call has failed.
  const char* name;
  std::uint32_t code;
  bool answer;
  std::uint32_t result;
};
const StrictCase strict_cases[] = {
    {"MixedSwitches", 0, true, 2},
    {"MixedCannotSwitch", 0, false, 1},
    {"DampedNewtonSwitches", 3, true, 2},
    {"DampedNewtonCannotSwitch", 3, false, 1},
};
struct Strict : SolveNls, ::testing::WithParamInterface<StrictCase> {};

TEST_P(Strict, AFailingCasualSetFallsBackToTheStrictSet) {
  const StrictCase& c = GetParam();
  sf::NLS = c.code;
  Harness h;
  h.params.has_strict_set = true;
  h.model.strict_answer = c.answer;
  h.model.f = [](Span x, std::span<double> f) {
    f[0] = x[0] * x[0] + 1;
    f[1] = x[1] * x[1] + 1;
  };
  // A single known entry, so the check below can show that a failed casual set adds nothing to the
  // history.
  h.history.push_back({0.5, {1, 1}});
  std::vector<std::string> dt;
  dt = nls_test::log_lines(1ull << LOG_DT, [&] { EXPECT_EQ(h.run(), c.result); });
  EXPECT_EQ(h.model.strict_calls, 1);
  EXPECT_TRUE(contains(
      strip(dt), "Solving the casual tearing set failed! Now the strict tearing set is used."));
  EXPECT_EQ(h.history.size(), 1u);
  // Still at its initial value: the last time moves on with a solution, and neither result 1 nor
  // result 2 has stored one.
  EXPECT_EQ(h.last_time, 0.0);
  // With result 2 the work passes to the strict set, so nothing is noted as a failure yet. With
  // result 1 the failure is reported as usual.
  EXPECT_EQ(h.state.failures.size(), c.result == 1 ? 1u : 0u);
  EXPECT_EQ(flags().error_noted.load(), c.result == 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Strict, ::testing::ValuesIn(strict_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Relations.

struct RelCase {
  const char* name;
  bool check;
  std::int32_t mode;
  int flips;  // how many solutions see other relations than the start point
  std::size_t solves;
  // Every switch of the relation evaluation in order: on and off around the start point (mode
  // 1), on for the check, on after a re-solve, then the remembered mode (not in mode 2).
  std::vector<bool> switches;
};
// The lengths of the switch lists follow from the steps: a relation check adds one switch on, and
// a re-solve adds another. Mode 2 never switches off, and mode 0 ends with relations off as it
// began. The value 99 means relations that differ after all solves, and still just one re-solve
// follows.
const RelCase rel_cases[] = {
    {"UnchangedNoResolve", true, 1, 0, 1, {true, false, true, true}},
    {"ChangedResolvesOnce", true, 1, 1, 2, {true, false, true, true, true}},
    {"AlwaysChangingResolvesOnce", true, 1, 99, 2, {true, false, true, true, true}},
    {"InitialisationResolvesOnce", true, 2, 99, 2, {true, true}},
    {"CheckOffNoResolve", false, 1, 99, 1, {true, false, true}},
    {"FrozenRelationsNoResolve", true, 0, 99, 1, {false, false}},
};
struct Relations : SolveNls, ::testing::WithParamInterface<RelCase> {};

TEST_P(Relations, ChangedRelationsAtTheSolutionCauseOneResolve) {
  const RelCase& c = GetParam();
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.check_relations = c.check;
  h.state.base_mode = c.mode;
  // Mode 0 starts with relations off, so relation_fn is not asked and rel stays {0}.
  h.state.on = c.mode != 0;
  h.state.rel = {0};
  // Relations at the start point are {0}; at the solution {1} until the first `flips` solves
  // have run.
  h.state.relation_fn = [&](Span x) {
    const bool at_root = std::fabs(x[0] - 2) < 1e-9;
    // With flips = 1, the check after the first solve sees one request and gets {1}, which differs
    // from the start. After the re-solve there are two requests, so it gets {0} again. With flips
    // = 0 the root gives {0} from the first check on.
    const bool flip = at_root && h.backend.seen.size() <= static_cast<std::size_t>(c.flips);
    return std::vector<std::int32_t>{flip ? 1 : 0};
  };
  EXPECT_EQ(h.run(), 0u);
  EXPECT_EQ(h.backend.seen.size(), c.solves);
  EXPECT_EQ(h.state.switches, c.switches);
  EXPECT_EQ(h.state.relation_mode(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Relations, ::testing::ValuesIn(rel_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Equidistant homotopy.

struct WrittenFile {
  std::string path, content;
};
// The file hook is a free function with no state of its own, so it collects into this one list. A
// test must clear the list before its run, or it finds files of earlier tests.
std::vector<WrittenFile>& written() {
  static std::vector<WrittenFile> files;
  return files;
}
// Copies both views into strings, since the text they refer to need not live longer than the call.
void record_file(std::string_view path, std::string_view content) {
  written().push_back({std::string(path), std::string(content)});
}
std::string test_prefix() {
  return "run";
}
// Gives the same two names whatever the equation index. A system with one effective unknown shows
// only "a" in its path file.
void two_names(std::uint32_t, std::vector<std::string>& names) {
  names = {"a", "b"};
}

// f = x^3 + x - 10 lambda - (1 - lambda) (2 at lambda 0), x1 = x0 + 1: at lambda 1 the root
// (2, 3).
void lambda_cubic(const FakeState& s, Span x, std::span<double> f) {
  // The same as x0^3 + x0 = 2 + 8 lambda. At lambda 0 the root is 1, and at lambda 1 it is 2,
  // because 8 + 2 = 10. The left side grows steadily in x0, so each lambda has exactly one real
  // root.
  const double l = s.lam;
  f[0] = x[0] * x[0] * x[0] + x[0] - 10 * l - 2 * (1 - l);
  f[1] = x[1] - x[0] - 1;
}

TEST_F(SolveNls, EquidistantHomotopySolvesAtFourLambdasAndExportsThePath) {
  sf::NLS = 2;
  Harness h;
  h.params.equation_index = 8;  // names for this system come from the hook
  h.backend.sparse_kinsol = true;
  h.params.homotopy_support = true;
  h.params.homotopy_mode = 0;
  // Neither an end of the path nor one of its steps, so finding it again after the call proves
  // that the caller's lambda was put back.
  h.state.lam = 0.75;
  h.model.f = [&](Span x, std::span<double> f) { lambda_cubic(h.state, x, f); };
  written().clear();
  host::set_write_file(record_file);
  host::set_file_prefix(test_prefix);
  host::set_var_names_lookup(two_names);
  const auto c24 = counter(24);
  std::vector<std::string> lines;
  lines = strip(nls_test::log_lines(1ull << LOG_INIT_HOMOTOPY, [&] { EXPECT_EQ(h.run(), 0u); }));
  ASSERT_EQ(h.backend.seen.size(), 4u);
  const double lambdas[] = {0.0, 1.0 / 3, 2.0 / 3, 1.0};
  // Three steps divide the range evenly and need four solves, the one at lambda 0 included. Slot
  // 24 below counts the three steps.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(h.backend.seen[k].lambda, lambdas[k]) << k;
  // Each step starts from the previous solution.
  EXPECT_NEAR(h.backend.seen[1].x[0], 1.0, 1e-12);  // x^3 + x - 2 = 0 at lambda 0: x = 1
  EXPECT_EQ(counter(24) - c24, 3u);
  EXPECT_NEAR(h.model.current[0], 2.0, 1e-12);
  EXPECT_EQ(h.state.lam, 0.75);
  EXPECT_TRUE(
      contains(lines, "Local homotopy with equidistant step size started for nonlinear system 3."));
  EXPECT_TRUE(contains(lines, "[system 3] homotopy parameter lambda = 0.333333"));
  EXPECT_TRUE(contains(lines, "[system 3] homotopy parameter lambda = 1 done"));
  EXPECT_TRUE(contains(lines,
                       "The homotopy path of system 3 will be exported to "
                       "run_nonlinsys3_equidistant_local_homotopy.csv."));
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].path, "run_nonlinsys3_equidistant_local_homotopy.csv");
  // Rows: lambda and the solution of each step, 16 significant digits.
  std::string expected = "\"sep=,\"\n\"lambda\",\"a\",\"b\"\n";
  // Row k needs the solution at lambda k / 3. It is read from the start point of solve k + 1,
  // which begins there, and for the last row from the model.
  for (int k = 0; k < 4; ++k) {
    const double l = lambdas[k];
    // The root of x^3 + x - (2 + 8 lambda): the solver's own Newton agrees to rounding, so the
    // row is compared through the recorded solve of the next step (or the final values).
    const Vec sol = k < 3 ? h.backend.seen[k + 1].x : Vec(h.model.current);
    expected += g16(l) + "," + g16(sol[0]) + "," + g16(sol[1]) + "\n";
    EXPECT_NEAR(sol[0] * sol[0] * sol[0] + sol[0], 2 + 8 * l, 1e-9);
  }
  EXPECT_EQ(written()[0].content, expected);
}

TEST_F(SolveNls, AFailedEquidistantStepFailsTheCallAndCountsAllSteps) {
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.homotopy_support = true;
  h.state.lam = 1.0;
  h.model.f = [&](Span x, std::span<double> f) { lambda_cubic(h.state, x, f); };
  // Accepts lambda 0 and refuses 1/3, so the path breaks at its second solve. The later lambdas
  // are not tried, yet slot 24 still grows by the full three steps.
  h.backend.accept = [&](const NlsSolveRequest&) { return h.state.lam < 0.2; };
  const auto c24 = counter(24);
  EXPECT_EQ(h.run(), 1u);
  EXPECT_EQ(h.backend.seen.size(), 2u);  // lambda 0 solved, 1/3 failed
  EXPECT_EQ(counter(24) - c24, 3u);
  EXPECT_EQ(h.state.lam, 1.0);
}

TEST_F(SolveNls, PlainFirstFallsBackToTheEquidistantHomotopy) {
  sf::NLS = 2;
  sf::HOMOTOPY_ON_FIRST_TRY = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.homotopy_support = true;
  h.model.f = [&](Span x, std::span<double> f) { lambda_cubic(h.state, x, f); };
  // Refuses the first request alone, which is the plain solve without homotopy. All later ones are
  // passed on.
  bool first = true;
  h.backend.accept = [&](const NlsSolveRequest&) {
    const bool plain = first;
    first = false;
    return !plain;
  };
  std::vector<std::string> lines;
  lines = strip(nls_test::log_lines(1ull << LOG_ASSERT, [&] { EXPECT_EQ(h.run(), 0u); }));
  EXPECT_EQ(h.backend.seen.size(), 5u);  // plain, then lambda 0, 1/3, 2/3, 1
  EXPECT_TRUE(contains(lines,
                       "Failed to solve the initial system 3 without homotopy method. The "
                       "local homotopy method with equidistant step size is used now."));
}

// ---------------------------------------------------------------------------------------------
// Adaptive homotopy: the homotopy parameter is the last of n = 2 variables and dropped.

// The model's homotopy: lambda (x^3 + x - 10) + (1 - lambda)(x - 1) = 0, root 2 at lambda 1.
void model_homotopy(Span x, std::span<double> f) {
  // The last variable is the parameter itself. At l = 0 what remains is x0 - 1 with the root 1,
  // and at l = 1 it is x0^3 + x0 - 10 with the root 2.
  const double l = x[1];
  f[0] = l * (x[0] * x[0] * x[0] + x[0] - 10) + (1 - l) * (x[0] - 1);
  // The second row belongs to the parameter and carries no equation. The system has one effective
  // unknown.
  f[1] = 0;
}

// Mode 2 follows the path from the start point at once, while mode 3 solves the system at lambda 0
// first. The expected file name shows the kind of path and the direction that succeeded.
struct AdaptiveCase {
  const char* name;
  std::uint32_t mode;
  bool plain_first;
  bool negative_start;
  const char* file;  // the path file written
};
// The last case starts in the negative direction, fails there and turns round. Its file still ends
// in "pos", and it is the only one written, because a failed direction discards its path.
const AdaptiveCase adaptive_cases[] = {
    {"GlobalAtOnce", 2, false, false, "run_nonlinsys3_adaptive_global_homotopy_pos.csv"},
    {"LocalAfterLambda0", 3, false, false, "run_nonlinsys3_adaptive_local_homotopy_pos.csv"},
    {"GlobalAfterPlainFailure", 2, true, false, "run_nonlinsys3_adaptive_global_homotopy_pos.csv"},
    {"LocalAfterPlainFailure", 3, true, false, "run_nonlinsys3_adaptive_local_homotopy_pos.csv"},
    {"NegativeStartThenPositive", 2, false, true,
     "run_nonlinsys3_adaptive_global_homotopy_pos.csv"},
};
struct Adaptive : SolveNls, ::testing::WithParamInterface<AdaptiveCase> {};

TEST_P(Adaptive, PathFollowingSolvesTheSystemAndWritesItsPath) {
  const AdaptiveCase& c = GetParam();
  sf::NLS = 0;
  sf::HOMOTOPY_ON_FIRST_TRY = c.plain_first ? 2 : 0;
  sf::HOM.homNegStartDir = c.negative_start;
  // Two variables but buffers for one: the parameter is dropped from what is kept between calls.
  Harness h(2, 1);
  h.params.homotopy_support = true;
  h.params.homotopy_mode = c.mode;
  h.params.equation_index = 8;
  h.state.base_mode = 2;
  // The raise function below tests for this value with ==. That is reliable because 0.75 is exact
  // in binary and is compared without any arithmetic.
  h.state.lam = 0.75;
  // The second variable repeats the caller's lambda, since the model takes the parameter from its
  // last variable.
  h.model.current = {1.0, 0.75};
  h.model.f = model_homotopy;
  // The plain run fails: every evaluation at the caller's lambda raises an error.
  h.model.raise = [&](Span) { return h.state.lam == 0.75; };
  written().clear();
  host::set_write_file(record_file);
  host::set_file_prefix(test_prefix);
  host::set_var_names_lookup(two_names);
  const auto c24 = counter(24);
  std::vector<std::string> lines;
  lines = strip(nls_test::log_lines((1ull << LOG_INIT_HOMOTOPY) | (1ull << LOG_ASSERT),
                                    [&] { EXPECT_EQ(h.run(), 0u); }));
  EXPECT_NEAR(h.model.current[0], 2.0, 1e-9);
  EXPECT_EQ(h.state.lam, 0.75);
  // The last evaluation is at the solution and the end of the path (lambda 1).
  EXPECT_NEAR(h.model.points.back()[1], 1.0, 1e-9);
  EXPECT_EQ(contains(lines, "Failed to solve the initial system 3 without homotopy method."),
            c.plain_first);
  EXPECT_EQ(contains(lines, "solve lambda0-system"), c.mode == 3);
  if (c.mode == 3) {
    EXPECT_TRUE(contains(lines, "solving lambda0-system done with success"));
  }
  EXPECT_TRUE(contains(lines, "run along the homotopy path and solve the actual system"));
  EXPECT_EQ(contains(lines,
                     "The homotopy algorithm is started again with opposing start "
                     "direction."),
            c.negative_start);
  // The steps: counted in slot 24, named in the debug line, one row each in the file.
  std::uint64_t steps = counter(24) - c24;
  EXPECT_TRUE(contains(
      lines, "Total number of lambda steps for this homotopy loop: " + std::to_string(steps)));
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].path, c.file);
  const std::string& csv = written()[0].content;
  const std::string head = "\"sep=,\"\n\"lambda\",\"a\"\n";
  ASSERT_EQ(csv.rfind(head, 0), 0u);
  const std::string rows = csv.substr(head.size());
  // One row for the start point and one for each step. With 5 steps the file has 6 rows below its
  // header.
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(rows.begin(), rows.end(), '\n')), steps + 1);
  // The start row: "0.0" and the start point (the solution at lambda 0 is x = 1; a global run
  // after a failed plain run starts where that run ended).
  if (!(c.plain_first && c.mode == 2)) {
    EXPECT_EQ(rows.rfind("0.0,1\n", 0), 0u);
  }
  EXPECT_EQ(rows.rfind("0.0,", 0), 0u);
  // The last row is the end of the path: lambda at 1 or beyond, and the solution.
  const std::string last = rows.substr(rows.rfind('\n', rows.size() - 2) + 1);
  // The path may overshoot the end in its last step, so lambda is compared with >= and not for
  // equality.
  EXPECT_GE(std::stod(last.substr(0, last.find(','))), 1.0);
  EXPECT_EQ(last.substr(last.find(',') + 1), g16(h.model.current[0]) + "\n");
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Adaptive, ::testing::ValuesIn(adaptive_cases), case_name);

TEST_F(SolveNls, FailedPathFollowingWarnsWithItsStopReasonInBothDirections) {
  // One step is too few to reach lambda 1, so both directions stop at the limit and give the same
  // reason.
  sf::HOM.homMaxLambdaSteps = 1;
  Harness h(2, 1);
  h.params.homotopy_support = true;
  h.params.homotopy_mode = 2;
  h.state.base_mode = 2;
  h.state.lam = 0.75;
  h.model.current = {1.0, 0.75};
  h.model.f = model_homotopy;
  written().clear();
  host::set_write_file(record_file);
  std::vector<std::string> lines;
  lines = nls_test::log_lines((1ull << LOG_INIT_HOMOTOPY) | (1ull << LOG_ASSERT),
                              [&] { EXPECT_EQ(h.run(), 1u); });
  const std::string text =
      "Homotopy algorithm did not converge.\nThe maximum number of lambda steps is reached (1).";
  int warnings = 0;
  for (const std::string& l : strip(lines))
    if (l == "Homotopy algorithm did not converge.") ++warnings;
  // One warning for each start direction: the opposite one is tried after the first fails, and
  // only when both have failed does the call fail.
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(contains(strip(lines), "The maximum number of lambda steps is reached (1)."));
  EXPECT_TRUE(contains(
      strip(lines), "You can use -lv=LOG_INIT_HOMOTOPY,LOG_NLS_HOMOTOPY to get more information."));
  EXPECT_TRUE(written().empty());  // failed runs discard their paths
  EXPECT_EQ(h.state.failures, std::vector<std::uint32_t>{7});
  (void)text;
}

// ---------------------------------------------------------------------------------------------
// Statistics and traces.

TEST_F(SolveNls, TheStatisticsBlockAndCountersGrowOnlyWithLogNls) {
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.params.equation_index = 4242;
  // Counters are kept by equation index for the whole process. An index that no other test here
  // uses keeps their runs out of the numbers.
  SystemCounters& c = counters_of(4242);
  const std::uint64_t r0 = c.residual_evals.load(), j0 = c.jacobian_evals.load();
  std::vector<std::string> lines;
  lines = nls_test::log_lines(1ull << LOG_NLS, [&] { EXPECT_EQ(h.run(), 0u); });
  // The statistics count the solver's evaluations alone. The evaluation at the raw point before
  // the solver is not among them.
  EXPECT_EQ(c.residual_evals.load() - r0, h.backend.residual_calls);
  EXPECT_EQ(c.jacobian_evals.load(), j0);
  // The name column is 30 characters wide and blank, because no names are registered for this
  // index.
  const std::string name_column = "[ 1] " + std::string(30, ' ') + "  = ";
  const std::string name_column2 = "[ 2] " + std::string(30, ' ') + "  = ";
  const std::string pad(15, ' ');
  const std::vector<std::string> want = {
      "############ Solve nonlinear system 4242 at time 1 ############",
      "| initial variable values:",
      "| | " + name_column + pad + "1\t\t nom = " + pad + "1",
      "| | " + name_column2 + pad + "1\t\t nom = " + pad + "1",
      "| Solution status: SOLVED",
      "| |  number of iterations           : " + std::to_string(c.iterations.load()),
      "| |  number of function evaluations : " + std::to_string(c.residual_evals.load()),
      "| |  number of jacobian evaluations : " + std::to_string(c.jacobian_evals.load()),
      "| | solution values:",
      "| | | " + name_column + pad + "2",
      "| | | " + name_column2 + pad + "3",
  };
  EXPECT_EQ(lines, want);
  const std::uint64_t r1 = c.residual_evals.load();
  // The same system with the log mask back at zero: it solves as before, but the counters must not
  // move.
  Harness quiet;
  quiet.backend.sparse_kinsol = true;
  quiet.params.equation_index = 4242;
  EXPECT_EQ(quiet.run(), 0u);
  EXPECT_EQ(c.residual_evals.load(), r1);
}

TEST_F(SolveNls, ANonFiniteIterationVariableIsRefused) {
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  // The message has to name the second variable. It is the one that gets NaN, and its name is
  // looked up under equation index 7.
  push_var_names(7, {"p", "q"});
  Vec f(2);
  // A backend that hands the residual function object a NaN.
  struct NanBackend : FakeBackend {
    // The solve method is const, but it may write through this pointer into the test's vector,
    // which lets the test see what the residual function returned.
    Vec* out = nullptr;
    bool solve_sparse(NlsSolveRequest&, const LoadGuessFn&, const ResidualFn& r,
                      const JacobianFn&) const override {
      const Vec bad{1.0, NAN};
      r(bad, *out);
      return false;
    }
  } nan_backend;
  nan_backend.sparse_kinsol = true;
  nan_backend.out = &f;
  // Harness::run passes its own backend, so this test puts the buffers and parameters together by
  // hand to use another one.
  NlsBuffers b{h.history,    h.scaling,      h.values,      h.last_time,
               h.later_time, h.later_values, h.hybrid_state};
  h.params.nominal = h.nominal;
  h.params.nominal_sign = h.sign;
  h.params.bounds = h.bounds;
  const std::size_t before = h.model.points.size();
  std::vector<std::string> lines;
  lines = nls_test::log_lines(
      0, [&] { EXPECT_EQ(solve_nls(h.params, h.model, h.state, b, nan_backend), 1u); });
  // The function fills the output with a huge value instead of calling the model, so a solver
  // backs away from the point.
  EXPECT_EQ(f, (Vec{1e60, 1e60}));
  // The model saw the raw point and the restoring evaluation, never the NaN point.
  EXPECT_EQ(h.model.points.size(), before + 2);
  EXPECT_TRUE(contains(lines, "residualFunc7: Iteration variable `q` is NaN."));
}

// ---------------------------------------------------------------------------------------------
// What the call restores, and the empty system.

struct RestoreCase {
  // Each relation mode is tried with a success and a failure, since the two leave the call by
  // different ways and both must restore.
  const char* name;
  bool solvable;
  std::int32_t mode;
};
const RestoreCase restore_cases[] = {
    {"SuccessRelationsOn", true, 1},    {"FailureRelationsOn", false, 1},
    {"SuccessRelationsOff", true, 0},   {"FailureRelationsOff", false, 0},
    {"SuccessInitialisation", true, 2}, {"FailureInitialisation", false, 2},
};
struct Restore : SolveNls, ::testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, EverythingChangedOutsideTheBuffersIsRestored) {
  const RestoreCase& c = GetParam();
  sf::NLS = 2;
  Harness h;
  h.backend.sparse_kinsol = true;
  h.state.base_mode = c.mode;
  h.state.on = c.mode != 0;
  h.state.lam = 0.25;
  h.scaling = {4, 5};
  if (!c.solvable) h.backend.accept = [](const NlsSolveRequest&) { return false; };
  Flags& fl = flags();
  // Values the call does not leave behind by itself: inside the solve the stage is 2, and a new
  // solve would start with the error flags cleared. Finding 5, 1 and 1 afterwards means they were
  // restored.
  fl.error_stage.store(5);
  fl.attempt_aborted.store(1);
  fl.solve_error.store(1);
  std::int32_t stage_inside = -1, inside = -1;
  // Samples the flags during each evaluation and keeps the last one. A refused solve is still
  // evaluated at least once, when the start point is restored.
  h.model.on_eval = [&] {
    stage_inside = fl.error_stage.load();
    inside = fl.inside_solve.load();
  };
  EXPECT_EQ(h.run(), c.solvable ? 0u : 1u);
  EXPECT_EQ(stage_inside, 2);
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(fl.error_stage.load(), 5);
  EXPECT_EQ(fl.attempt_aborted.load(), 1);
  EXPECT_EQ(fl.solve_error.load(), 1);
  EXPECT_EQ(fl.inside_solve.load(), 0);
  EXPECT_EQ(h.state.lam, 0.25);
  EXPECT_EQ(h.state.relation_mode(), c.mode);
  // In the initialisation relations stay on throughout, so the log of switches may not contain a
  // single switch off.
  if (c.mode == 2) {
    EXPECT_TRUE(std::find(h.state.switches.begin(), h.state.switches.end(), false) ==
                h.state.switches.end());
  }
  // A success leaves scales that were already set as they are. A failure clears them, so the next
  // call does not build on them.
  EXPECT_EQ(h.scaling, c.solvable ? (Vec{4, 5}) : (Vec{0, 0}));
  if (!c.solvable) {
    EXPECT_EQ(h.model.current, (Vec{1, 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Restore, ::testing::ValuesIn(restore_cases), case_name);

struct EmptyCase {
  const char* name;
  bool raise;
};
const EmptyCase empty_cases[] = {{"Solved", false}, {"ModelError", true}};
struct Empty : SolveNls, ::testing::WithParamInterface<EmptyCase> {};

TEST_P(Empty, ASystemOfSizeZeroEvaluatesOnce) {
  Harness h(0);
  // A system of size zero has no residual to compute. The one evaluation is still needed, because
  // it can raise a model error, and that decides the result.
  h.model.f = nullptr;
  h.model.raise = [&](Span) { return GetParam().raise; };
  const auto c4 = counter(4), c7 = counter(7);
  EXPECT_EQ(h.run(), GetParam().raise ? 1u : 0u);
  EXPECT_EQ(h.model.points.size(), 1u);
  // Slot 4 stays unchanged, so the empty system returns before the code that counts there. Slot 7
  // still counts the failed call.
  EXPECT_EQ(counter(4), c4);
  EXPECT_EQ(counter(7) - c7, GetParam().raise ? 1u : 0u);
  EXPECT_EQ(h.state.failures.size(), GetParam().raise ? 1u : 0u);
  EXPECT_EQ(flags().inside_solve.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Empty, ::testing::ValuesIn(empty_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Newton diagnostics in the initialisation.

struct DiagCase {
  // A null line marks the cases where the diagnostics run. Otherwise it is the message that
  // explains why they do not.
  const char* name;
  bool analytic;
  bool sparse;  // a diagonal sparse Jacobian with the sparse solver first
  const char* line;
};
const DiagCase diag_cases[] = {
    {"Analytic", true, false, nullptr},
    {"AnalyticSparseFirst", true, true, nullptr},
    {"Numeric", false, false, "NEWTON_DIAGNOSTICS: numeric jacobian not yet supported."},
};
struct Diagnostics : SolveNls, ::testing::WithParamInterface<DiagCase> {};

TEST_P(Diagnostics, RunOnlyWithAnAnalyticJacobianAndLeaveTheCountsAlone) {
  const DiagCase& c = GetParam();
  sf::NLS = 2;
  Harness h;
  h.params.equation_index = 9191;
  h.backend.sparse_kinsol = true;
  h.state.base_mode = 2;
  h.params.analytic_jacobian = c.analytic;
  h.model.jac = cubic_jac;
  if (c.sparse) {
    // Two values for a 2 x 2 system: the diagnostics' dense Jacobian is spread from them.
    h.pattern = {0, 1, 2, 0, 1};
    h.params.nnz = 2;
    h.params.sparse_jacobian = true;
    h.backend.sparse = true;
    // Fills one value per diagonal entry and insists on that size, so a caller that passes a dense
    // buffer of four is caught here.
    h.model.jac = [](Span x, std::span<double> v) {
      ASSERT_EQ(v.size(), 2u);
      v[0] = 3 * x[0] * x[0];
      v[1] = 1;
    };
  }
  newton_diagnostics::DiagInfo info;
  // Describes the system to the diagnostics: two equations in two unknowns, with one nonlinear
  // entry, which is x0.
  info.enabled = true;
  info.equation_count = 2;
  info.unknown_count = 2;
  info.nonlinear_entries = 1;
  push_diag(9191, info);
  Flags& fl = flags();
  std::size_t before = 0;
  int jac_calls = 0;
  std::uint64_t res_before = 0, jac_before = 0;
  // Runs just before the solver starts iterating, so the numbers saved here are those of the raw
  // point and the diagnostics alone.
  h.backend.probe = [&](const NlsSolveRequest&, const JacobianFn&) {
    before = h.model.points.size();
    jac_calls = h.model.jac_calls;
    res_before = fl.residual_evals.load();
    jac_before = fl.jacobian_evals.load();
  };
  std::vector<std::string> lines;
  lines = strip(nls_test::log_lines((1ull << LOG_NLS_NEWTON_DIAGNOSTICS) | (1ull << LOG_ASSERT),
                                    [&] { EXPECT_EQ(h.run(), 0u); }));
  if (c.line) {
    EXPECT_TRUE(contains(lines, c.line));
    EXPECT_EQ(before, 1u);  // only the raw point
  } else {
    // The fake solver itself uses differences, so Jacobian calls made before it must come from the
    // diagnostics.
    EXPECT_GT(jac_calls, 0);  // the diagnostics evaluated the Jacobian
    // ... but their evaluations were taken out of the thread's counts again.
    EXPECT_EQ(res_before, 0u);
    EXPECT_EQ(jac_before, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(SolveNls, Diagnostics, ::testing::ValuesIn(diag_cases), case_name);

// ---------------------------------------------------------------------------------------------
// The sparse rung through the library's KINSOL solver, as the runtime's backend reaches it.

struct KinsolBackend : NlsBackend {
  // The pattern as signed indices, column starts and rows apart. The test has to keep them equal
  // to the unsigned pattern in the parameters, since the solver reads these and the density check
  // reads the others.
  std::vector<std::int32_t> starts, rows;
  mutable int calls = 0;
  bool has_sparse() const override { return true; }
  // Offers no dense solver, so a success with one call shows that the sparse solver did the work.
  bool has_kinsol() const override { return false; }
  bool has_sparse_kinsol() const override { return true; }
  bool solve_sparse(NlsSolveRequest& rq, const LoadGuessFn& load, const ResidualFn& r,
                    const JacobianFn& j) const override {
    ++calls;
    kinsol::KinsolRequest k{starts, rows, rq.colors, rq.max, rq.min, rows.size()};
    return kinsol::solve_selected(rq.equation_index, rq.size, k, rq.nominal, rq.start, rq.time,
                                  rq.guess, rq.x, rq.equation_index, rq.analytic, load, r, j);
  }
  bool solve_kinsol_dense(NlsSolveRequest&, const LoadGuessFn&, const ResidualFn&,
                          const JacobianFn&) const override {
    return false;
  }
};

// Tridiagonal: 3 x_i - x_{i-1} - x_{i+1} + (x_i - i)^3 = 2 i - (i-1) - (i+1) = 0 at x_i = i
// (with x_{-1} = -1 and x_n = n outside), so the solution is x_i = i.
void tridiagonal(Span x, std::span<double> f) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The outside values continue the line x_i = i, so the end rows vanish as well: row 0 gives 0
    // + 1 - 1 = 0, and row 29 of 30 gives 58 - 28 - 30 = 0.
    const double left = i > 0 ? x[i - 1] : -1.0;
    const double right = i + 1 < n ? x[i + 1] : static_cast<double>(n);
    const double d = x[i] - static_cast<double>(i);
    f[i] = 2 * x[i] - left - right + d * d * d;
  }
}

TEST_F(SolveNls, TheSparseRungSolvesThroughTheKinsolSolver) {
  const std::size_t n = 30;
  Harness h(n);
  h.params.equation_index = 5151;
  h.model.current.assign(n, 0.0);
  h.model.f = tridiagonal;
  KinsolBackend backend;
  h.pattern.push_back(0);
  std::vector<std::uint32_t> rows;
  for (std::size_t j = 0; j < n; ++j) {
    // Column j holds rows j - 1 to j + 1, cut at both ends: column 0 has rows 0 and 1. The test j
    // > 0 keeps the unsigned j - 1 from wrapping.
    for (std::size_t i = j > 0 ? j - 1 : 0; i <= std::min(j + 1, n - 1); ++i) {
      rows.push_back(static_cast<std::uint32_t>(i));
      backend.rows.push_back(static_cast<std::int32_t>(i));
    }
    // Closes the column by noting where the next one starts. Thirty columns of three, less the two
    // missing corners, give 88.
    h.pattern.push_back(static_cast<std::uint32_t>(rows.size()));
  }
  h.pattern.insert(h.pattern.end(), rows.begin(), rows.end());
  for (auto v : std::span(h.pattern).first(n + 1))
    backend.starts.push_back(static_cast<std::int32_t>(v));
  h.params.nnz = static_cast<std::uint32_t>(rows.size());  // 88 of 900: below 0.1
  // Set by hand because the backend is not the Harness's own. This has to come after the pattern
  // is complete, since appending to the vector could move its storage.
  h.params.nominal = h.nominal;
  h.params.nominal_sign = h.sign;
  h.params.bounds = h.bounds;
  h.params.pattern = h.pattern;
  NlsBuffers b{h.history,    h.scaling,      h.values,      h.last_time,
               h.later_time, h.later_values, h.hybrid_state};
  const auto c8 = counter(8), c11 = counter(11);
  EXPECT_EQ(solve_nls(h.params, h.model, h.state, b, backend), 0u);
  EXPECT_EQ(backend.calls, 1);
  EXPECT_EQ(counter(8), c8);  // nothing of the general ladder ran
  EXPECT_EQ(counter(11), c11);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(h.model.current[i], double(i), 1e-8) << i;
}

// ---------------------------------------------------------------------------------------------
// Two instances on two threads.

// One solve of the cubic by the mixed sequence with history and the later-time store, at the
// calling thread's evaluation context and step size.
std::vector<Vec> instance_solves(std::int32_t context, double step) {
  // The flags, context and step size belong to the calling thread, so they are set inside this
  // function and not in the test body, whose settings another thread would not see.
  nls_test::reset_flags();
  set_eval_context(context);
  set_step_size(step);
  Harness h;
  std::vector<Vec> out;
  for (int k = 0; k < 4; ++k) {
    // Times are 0.01 apart. With a step size of 0.1 that lies within the 0.5 window, so later
    // solves use the history; with 1e-9 the window is 5e-9 and they do not.
    h.params.time = 1.0 + 0.01 * k;
    h.model.current = {1.0 + k, 1.0};
    // Takes k by value and shifts the first equation by 0.1 * k, so the four solves have different
    // roots and a result mixed up between threads would show.
    h.model.f = [k](Span x, std::span<double> f) {
      cubic(x, f);
      f[0] += 0.1 * k;
    };
    EXPECT_EQ(h.run(), 0u);
    out.push_back(h.model.current);
    // Results alternate: the solution at even places, the newest history entry or an empty vector
    // at odd ones. Index 1 therefore tells whether the first solve stored anything.
    out.push_back(h.history.empty() ? Vec{} : h.history.front().values);
  }
  return out;
}

TEST_F(SolveNls, TwoInstancesOnTwoThreadsGiveTheResultsOfEachAlone) {
  const std::vector<Vec> alone_a = instance_solves(1, 0.1);
  const std::vector<Vec> alone_b = instance_solves(0, 1e-9);
  std::vector<Vec> a, b;
  // Repeats the race a few times, as a clash between threads need not show in a single round. Each
  // thread writes to its own vector, which is read after both have joined.
  for (int round = 0; round < 3; ++round) {
    std::thread ta([&] { a = instance_solves(1, 0.1); });
    std::thread tb([&] { b = instance_solves(0, 1e-9); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, alone_a);  // bit for bit
    EXPECT_EQ(b, alone_b);
  }
  // Context 0 stores no history; a step this small ignores the history it would have had.
  EXPECT_TRUE(alone_b[1].empty());
  EXPECT_FALSE(alone_a[1].empty());
}

}  // namespace
