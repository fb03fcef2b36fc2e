// The compressed-column pattern for the sparse linear solvers, against a dense boolean matrix.
#include "quarbel_sim_meta/solver_setup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
using quarbel_sim_meta::JacAInfo;

// Entry j of rows lists the rows of column j. The size is given separately, so a description can
// have fewer lists than columns or rows beyond the matrix.
JacAInfo pattern_of(std::uint32_t n, std::vector<std::vector<std::uint32_t>> rows) {
  JacAInfo jac;
  jac.size = n;
  jac.column_rows = std::move(rows);
  return jac;
}

// Column 0 lists 2, 0, 2 and becomes rows 0, 2. Column 1 is empty and gets only its diagonal 1.
// Column 2 lists 1 and becomes 1, 2. The column lengths 2, 1, 2 add up to the pointers 0, 2, 3, 5.
TEST(IdaPattern, SortsAndMergesRowsAndAddsTheDiagonal) {
  const JacAInfo jac = pattern_of(3, {{2, 0, 2}, {}, {1}});
  const d::IdaPattern with = d::IdaPattern::create(jac, true);
  EXPECT_EQ(with.col_ptrs, (std::vector<std::int64_t>{0, 2, 3, 5}));
  EXPECT_EQ(with.row_vals, (std::vector<std::int64_t>{0, 2, 1, 1, 2}));
  EXPECT_EQ(with.diag_pos, (std::vector<std::uint64_t>{0, 2, 4}));
  // Positions follow the order of the given lists, not the sorted one: the 2, 0, 2 of column 0 are
  // found at 1, 0, 1, where both repeats share one slot. Row 1 of column 2 is at 3, just before
  // the diagonal at 4.
  EXPECT_EQ(with.entry_pos, (std::vector<std::vector<std::uint64_t>>{{1, 0, 1}, {}, {3}}));

  // Without the diagonal, column 1 stays empty, shown by two equal pointers, and the entry of
  // column 2 moves from position 3 to 2.
  const d::IdaPattern without = d::IdaPattern::create(jac, false);
  EXPECT_EQ(without.col_ptrs, (std::vector<std::int64_t>{0, 2, 2, 3}));
  EXPECT_EQ(without.row_vals, (std::vector<std::int64_t>{0, 2, 1}));
  EXPECT_TRUE(without.diag_pos.empty());
  EXPECT_EQ(without.entry_pos, (std::vector<std::vector<std::uint64_t>>{{1, 0, 1}, {}, {2}}));
}

TEST(IdaPattern, EmptyAndShortDescriptions) {
  const d::IdaPattern none = d::IdaPattern::create(pattern_of(0, {}), true);
  // There is one pointer more than there are columns, so an empty matrix still has the single 0.
  EXPECT_EQ(none.col_ptrs, (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(none.row_vals.empty());
  // Row lists missing for some columns, a row outside the matrix: no out-of-range access.
  const d::IdaPattern shortened = d::IdaPattern::create(pattern_of(2, {{1, 5}}), true);
  // The only list is {1, 5} for a 2 by 2 matrix. Row 5 is dropped, column 0 keeps row 1 and gains
  // its diagonal, and column 1, which has no list, holds its diagonal alone.
  EXPECT_EQ(shortened.col_ptrs, (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(shortened.row_vals, (std::vector<std::int64_t>{0, 1, 1}));
  // A dropped row keeps its place in the list, marked NO_POSITION, so the indices still match the
  // description. A column without a list gets an empty one.
  EXPECT_EQ(shortened.entry_pos,
            (std::vector<std::vector<std::uint64_t>>{{1, d::NO_POSITION}, {}}));
}

// The environment variable sets the number of random patterns, 300 when it is absent. Text that
// does not start with a number reads as 0, and then no pattern is tried.
int sweep_count() {
  const char* v = std::getenv("QUARBEL_IDA_PATTERN_SWEEP");
  return v != nullptr ? std::atoi(v) : 300;
}

// Random patterns with repeats and unsorted lists: the CSC form is that of the dense matrix,
// and every diagonal and listed entry is found at its row.
TEST(IdaPattern, RandomPatternsMatchTheDenseMatrix) {
  // The fixed seed makes the sequence repeatable with the same standard library, so the iteration
  // number in a failure's trace leads back to the same pattern.
  std::mt19937_64 rng(20261226);
  const int count = sweep_count();
  for (int iteration = 0; iteration < count; ++iteration) {
    const std::uint32_t n = std::uniform_int_distribution<std::uint32_t>(1, 30)(rng);
    const double density = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
    std::vector<std::vector<std::uint32_t>> rows(n);
    for (std::uint32_t j = 0; j < n; ++j) {
      for (std::uint32_t r = 0; r < n; ++r) {
        if (std::bernoulli_distribution(density)(rng)) rows[j].push_back(r);
      }
      // Repeats one row in about 30 percent of the non-empty columns. It is added before the
      // shuffle, so the repeat can land anywhere in the list.
      if (!rows[j].empty() && std::bernoulli_distribution(0.3)(rng)) rows[j].push_back(rows[j][0]);
      std::shuffle(rows[j].begin(), rows[j].end(), rng);
    }
    const JacAInfo jac = pattern_of(n, rows);
    for (const bool diagonal : {false, true}) {
      SCOPED_TRACE("iteration " + std::to_string(iteration) + (diagonal ? " diagonal" : ""));
      // The first index is the column. Setting a cell twice changes nothing, which merges repeats,
      // and the scan below in rising row order sorts them; this gives the expected form without
      // the code under test.
      std::vector<std::vector<bool>> dense(n, std::vector<bool>(n, false));
      for (std::uint32_t j = 0; j < n; ++j) {
        for (const std::uint32_t r : rows[j]) dense[j][r] = true;
        if (diagonal) dense[j][j] = true;
      }
      std::vector<std::int64_t> col_ptrs{0}, row_vals;
      for (std::uint32_t j = 0; j < n; ++j) {
        for (std::uint32_t r = 0; r < n; ++r) {
          if (dense[j][r]) row_vals.push_back(r);
        }
        // Pushed after the rows of column j, so the value is both the end of this column and the
        // start of the next.
        col_ptrs.push_back(static_cast<std::int64_t>(row_vals.size()));
      }
      const d::IdaPattern p = d::IdaPattern::create(jac, diagonal);
      ASSERT_EQ(p.col_ptrs, col_ptrs);
      ASSERT_EQ(p.row_vals, row_vals);
      ASSERT_EQ(p.diag_pos.size(), diagonal ? n : 0u);
      for (std::uint32_t j = 0; j < p.diag_pos.size(); ++j) {
        ASSERT_EQ(p.row_vals.at(p.diag_pos[j]), j);
        // The row alone would not be enough, since the same row number occurs in other columns;
        // the position must also lie between the pointers of column j.
        ASSERT_GE(p.diag_pos[j], static_cast<std::uint64_t>(p.col_ptrs[j]));
        ASSERT_LT(p.diag_pos[j], static_cast<std::uint64_t>(p.col_ptrs[j + 1]));
      }
      ASSERT_EQ(p.entry_pos.size(), n);
      for (std::uint32_t j = 0; j < n; ++j) {
        // Repeats keep their own entries here although they were merged in row_vals, so the length
        // is that of the given list.
        ASSERT_EQ(p.entry_pos[j].size(), rows[j].size());
        for (std::size_t k = 0; k < rows[j].size(); ++k) {
          const std::uint64_t at = p.entry_pos[j][k];
          ASSERT_GE(at, static_cast<std::uint64_t>(p.col_ptrs[j]));
          ASSERT_LT(at, static_cast<std::uint64_t>(p.col_ptrs[j + 1]));
          // The two range checks stop the test first, so this unchecked index stays within
          // row_vals, whose size was already compared with the last pointer.
          ASSERT_EQ(p.row_vals[at], rows[j][k]);
        }
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The integrator set-ups

namespace setups {

namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using JM = simflags::JacobianMethod;
using quarbel_sim_meta::DaeInfo;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::ScopedFlags;

// Sets or clears QBX_WASM_NO_ANALYTIC_JAC for a test's lifetime.
class ScopedEnv {
 public:
  // No value removes the variable, while an empty text sets it to empty. The set-ups treat these
  // differently, so the two must not be merged.
  explicit ScopedEnv(std::optional<std::string> value) {
    if (value) {
      setenv(NAME, value->c_str(), 1);
    } else {
      unsetenv(NAME);
    }
  }
  // Removes the variable rather than restoring an earlier value, so each test that depends on it
  // has to create its own object.
  ~ScopedEnv() { unsetenv(NAME); }
  // A copy would clear the variable at its own end while the first object is still meant to hold
  // it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static constexpr const char* NAME = "QBX_WASM_NO_ANALYTIC_JAC";
};

// Each kind includes the one before it: forward adds the symbolic part to the pattern, and adjoint
// adds the adjoint part inside the symbolic one.
enum class Jac { none, pattern, forward, adjoint };

// Three states; column 1 lists no row of its own diagonal.
JacAInfo description(Jac kind) {
  JacAInfo j;
  j.size = 3;
  j.column_rows = {{0, 2}, {0}, {2}};
  // Columns 1 and 2 can share a colour because they have no row in common, 0 against 2. Column 0
  // has both rows and needs a colour of its own.
  j.colour_groups = {{0}, {1, 2}};
  if (kind == Jac::forward || kind == Jac::adjoint) {
    j.sym.emplace();
    if (kind == Jac::adjoint) j.sym->adjoint.emplace();
  }
  return j;
}

// Later checks rely on the fixed counts: two zero crossings give the root words of the DASKR work
// lengths, and six sensitivity values the size of the IDA vector. The description stays at size 3
// whatever number of states is passed.
SimMeta meta_with(Jac kind, std::uint32_t states = 3, std::uint32_t residuals = 0) {
  SimMeta m;
  LayoutCounts c;
  c.states = states;
  c.dae_residuals = residuals;
  c.zero_crossings = 2;
  c.sens_values = 6;
  m.layout = Layout::build(c, {});
  if (kind != Jac::none) m.jac_a = description(kind);
  return m;
}

struct CvodeCase {
  std::string name;
  Jac jac;
  // Has three states: no value leaves the variable unset, an empty text is set as empty, and other
  // text is set as it stands.
  std::optional<std::string> env;
  JM::Code flag = JM::unset;
  simflags::CvodeLmm::Code lmm = simflags::CvodeLmm::unset;
  simflags::CvodeIteration::Code iteration = simflags::CvodeIteration::unset;
  // Expected:
  bool has_jac;
  // 255 goes with a set-up that has no pattern and whose log names the dense internal solver.
  std::uint8_t method;
  bool bdf, newton;
};

std::vector<CvodeCase> cvode_cases() {
  using L = simflags::CvodeLmm;
  using I = simflags::CvodeIteration;
  // With the iteration unset, BDF takes Newton and Adams the fixed point; an explicit iteration
  // overrides that. An environment value, even an empty one, removes the Jacobian and wins over
  // the flag, except for the row whose byte is not UTF-8. InternalNumerical keeps the description
  // but gets method 255, so having a Jacobian does not imply having a pattern.
  return {
      {"Symbolic", Jac::forward, std::nullopt, JM::unset, L::unset, I::unset, true, 2, true, true},
      {"EnvEmptyText", Jac::forward, "", JM::unset, L::unset, I::unset, false, 255, true, true},
      {"EnvAnyText", Jac::adjoint, "1", JM::coloredSymbolicalAdjoint, L::unset, I::unset, false,
       255, true, true},
      {"EnvNotUtf8", Jac::forward, "\xff", JM::unset, L::unset, I::unset, true, 2, true, true},
      {"NumericalWithDescription", Jac::forward, std::nullopt, JM::numerical, L::unset, I::unset,
       true, 0, true, true},
      {"SymbolicalMapsToColoured", Jac::forward, std::nullopt, JM::symbolical, L::unset, I::unset,
       true, 2, true, true},
      {"Bidirectional", Jac::adjoint, std::nullopt, JM::bicoloredSymbolical, L::unset, I::unset,
       true, 6, true, true},
      {"InternalNumerical", Jac::forward, std::nullopt, JM::internalNumerical, L::unset, I::unset,
       true, 255, true, true},
      {"NoDescription", Jac::none, std::nullopt, JM::unset, L::unset, I::unset, false, 255, true,
       true},
      {"AdamsAlone", Jac::pattern, std::nullopt, JM::unset, L::adams, I::unset, true, 0, false,
       false},
      {"BdfFixedPoint", Jac::pattern, std::nullopt, JM::unset, L::bdf, I::fixed_point, true, 0,
       true, false},
      {"AdamsNewton", Jac::pattern, std::nullopt, JM::unset, L::adams, I::newton, true, 0, false,
       true},
  };
}

class CvodeSetupCases : public ::testing::TestWithParam<CvodeCase> {};

TEST_P(CvodeSetupCases, ChoosesJacobianPatternAndIteration) {
  const CvodeCase& c = GetParam();
  // Has to be in place before the set-up is created, as do the flags below, because both decide
  // the result.
  const ScopedEnv env(c.env);
  simflags::SimFlags f;
  f.jacobian = c.flag;
  f.cvodeLinearMultistepMethod = c.lmm;
  f.cvodeNonlinearSolverIteration = c.iteration;
  const ScopedFlags scoped(f);
  const d::CvodeSetup s = d::CvodeSetup::create(meta_with(c.jac));
  EXPECT_EQ(s.jac.has_value(), c.has_jac);
  EXPECT_EQ(s.jac_method, c.method);
  EXPECT_EQ(s.bdf, c.bdf);
  EXPECT_EQ(s.newton, c.newton);
  // A pattern needs both a description and a method other than 255. It is an ASSERT because the
  // checks at the end read through the pattern.
  ASSERT_EQ(s.pattern.has_value(), c.has_jac && c.method != 255);
  // The configuration log names the linear solver the method implies.
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                   (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER));
  qbxlog::start_capture();
  d::log_cvode_configuration(false, s.bdf, s.newton, s.jac_method, 1e-6);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  // Comparing two truth values checks both directions at once: the line must be there for 255 and
  // must be missing for other methods.
  EXPECT_EQ(log.find("CVODE Using dense internal linear solver SUNLinSol_Dense.") !=
                std::string::npos,
            c.method == 255)
      << log;
  EXPECT_EQ(log.find("CVODE Use internal dense numeric jacobian method.") != std::string::npos,
            c.method == 255)
      << log;
  if (!s.pattern) return;
  // Every diagonal entry is present, also that of column 1, which the description lacks.
  ASSERT_EQ(s.pattern->diag_pos.size(), 3u);
  // CVODE's Newton matrix is I - gamma J, so it needs a slot on the diagonal even where J has
  // none. Here the columns become {0, 2}, {0, 1}, {2} with pointers 0, 2, 4, 5, and the diagonals
  // sit at 0, 3 and 4.
  for (std::uint64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(s.pattern->row_vals[s.pattern->diag_pos[j]], static_cast<std::int64_t>(j));
    EXPECT_GE(s.pattern->diag_pos[j], static_cast<std::uint64_t>(s.pattern->col_ptrs[j]));
    EXPECT_LT(s.pattern->diag_pos[j], static_cast<std::uint64_t>(s.pattern->col_ptrs[j + 1]));
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, CvodeSetupCases, ::testing::ValuesIn(cvode_cases()),
                         [](const auto& info) { return info.param.name; });

// Logs one configuration under the given mask and returns the text. The default mask is put back
// before returning, so several calls in one test do not influence each other.
std::string cvode_log(bool root, bool bdf, bool newton, std::uint8_t method, double rtol,
                      std::uint64_t mask) {
  qbxlog::set_mask(mask);
  qbxlog::start_capture();
  d::log_cvode_configuration(root, bdf, newton, method, rtol);
  std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  return log;
}

std::uint64_t solver_mask() {
  return quarbel_solvers::DEFAULT_LOG_MASK | (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER);
}

// The lines in order, each found after the previous one.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  // The search for each line starts behind the end of the previous match, so a line that exists
  // only earlier in the log counts as missing. A failed ASSERT leaves this helper but not the
  // calling test.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << line << "\n" << log;
    at = found + line.size();
  }
}

TEST(CvodeConfigurationLog, AdamsAloneHasNoWarningAndOrderTwelve) {
  const ScopedFlags scoped{simflags::SimFlags{}};
  // With no order given by a flag, Adams is logged with maximum order 12; the BDF test below
  // expects 5. Adams with the fixed point is a recommended pair, hence no warning.
  const std::string log = cvode_log(false, false, false, 0, 1e-6, solver_mask());
  EXPECT_EQ(log.find("not recommended"), std::string::npos) << log;
  expect_in_order(
      log,
      {"CVODE linear multistep method CV_ADAMS", "CV_ITER_FIXED_POINT",
       "CVODE use equidistant time grid YES", "CVODE Using relative error tolerance 1.000000e-06",
       "CVODE Using sparse linear solver SUNLinSol_KLU.",
       "CVODE Use sparse Jacobian method coloredNumerical",
       "CVODE uses internal root finding method NO", "CVODE maximum absolut step size 0",
       "CVODE initial step size is set automatically", "CVODE maximum integration order 12",
       "CVODE maximum number of nonlinear convergence failures permitted during "
       "one step 10",
       "CVODE BDF stability limit detection algorithm OFF"});
}

TEST(CvodeConfigurationLog, BdfWithFixedPointWarnsWithThreeLines) {
  const ScopedFlags scoped{simflags::SimFlags{}};
  const std::string log = cvode_log(true, true, false, 255, 1e-4, solver_mask());
  expect_in_order(
      log, {"Combination of CV_BDF and CV_ITER_FIXED_POINT not recommended.",
            "Use simflags -cvodeLinearMultistepMethod and "
            "-cvodeNonlinearSolverIteration to set.",
            "Use (CV_BDF, CV_ITER_NEWTON) for stiff problems (Default) or",
            "Use (CV_ADAMS, CV_ITER_FIXED_POINT) for nonstiff problems.",
            "CVODE linear multistep method CV_BDF",
            "CVODE Using dense internal linear solver SUNLinSol_Dense.",
            "CVODE Use internal dense numeric jacobian method.",
            "CVODE uses internal root finding method YES", "CVODE maximum integration order 5",
            "CVODE BDF stability limit detection algorithm ON"});
  // The warning alone when every warning is shown but the stream is off.
  const std::string warning_only =
      cvode_log(true, true, false, 255, 1e-4,
                quarbel_solvers::DEFAULT_LOG_MASK | quarbel_solvers::SHOW_ALL_WARNINGS);
  // The same settings run under three masks: with the solver stream on, warning and configuration
  // appear; with all warnings shown, the warning alone; with the default mask, nothing.
  EXPECT_NE(warning_only.find("not recommended"), std::string::npos);
  EXPECT_EQ(warning_only.find("CVODE linear multistep"), std::string::npos);
  EXPECT_EQ(cvode_log(true, true, false, 255, 1e-4, quarbel_solvers::DEFAULT_LOG_MASK), "");
}

TEST(CvodeConfigurationLog, GivenStepAndOrderAndMethodNames) {
  simflags::SimFlags f;
  f.initialStepSize = 0.00125;
  // The given order 3 replaces the BDF default of 5 in the log, and the given step replaces the
  // text about automatic setting.
  f.maxIntegrationOrder = 3;
  const ScopedFlags scoped(f);
  const std::string log = cvode_log(false, true, true, 7, 1e-6, solver_mask());
  expect_in_order(log, {"CVODE Use sparse Jacobian method bicoloredSymbolical",
                        "CVODE initial step size 0.00125", "CVODE maximum integration order 3"});
}

struct IdaCase {
  std::string name;
  Jac jac;
  std::uint32_t states = 3;
  // Kept apart from dae_meta so that a row can have DAE residuals in the layout without the
  // metadata, a combination that must be refused.
  bool dae = false;
  bool dae_meta = false;
  std::optional<std::string> env;
  simflags::IdaLs::Code ls = simflags::IdaLs::unset;
  JM::Code flag = JM::unset;
  // Expected: an error text, or the solver, method and whether a pattern/Jacobian exist.
  std::string error;
  // Rows that expect an error end at the error text and leave the remaining fields at these
  // defaults, which are then not looked at.
  std::uint8_t solver = 0;
  std::uint8_t method = 0;
  bool pattern = false;
};

constexpr std::string_view KLU_TEXT =
    "##IDA## Internal Numerical Jacobians require a sparse pattern for the jacobian but no "
    "sparse pattern is generated.";

std::vector<IdaCase> ida_cases() {
  using Ls = simflags::IdaLs;
  const auto U = JM::unset;
  // KLU is the default once there are states and needs a pattern, so a missing description is an
  // error there but not for dense, spgmr or the empty model. The iterative solvers take method 1
  // whatever the flag says. An internal numerical Jacobian becomes 0 with KLU and stays 1 with
  // dense. The empty environment text removes the description: KLU then refuses, and dense falls
  // back to 1.
  return {
      {"DefaultSymbolic", Jac::forward, 3, false, false, {}, Ls::unset, U, "", Ls::klu, 2, true},
      {"KluWithoutDescription", Jac::none, 3, false, false, {}, Ls::klu, U, std::string(KLU_TEXT)},
      {"DefaultWithoutDescription",
       Jac::none,
       3,
       false,
       false,
       {},
       Ls::unset,
       U,
       std::string(KLU_TEXT)},
      {"SpgmrWithoutDescription",
       Jac::none,
       3,
       false,
       false,
       {},
       Ls::spgmr,
       U,
       "",
       Ls::spgmr,
       1,
       false},
      {"SptfqmrIgnoresTheFlag",
       Jac::forward,
       3,
       false,
       false,
       {},
       Ls::sptfqmr,
       JM::coloredSymbolical,
       "",
       Ls::sptfqmr,
       1,
       false},
      {"NoStatesNoResiduals",
       Jac::none,
       0,
       false,
       false,
       {},
       Ls::unset,
       U,
       "",
       Ls::dense,
       1,
       false},
      {"DenseSymbolic",
       Jac::forward,
       3,
       false,
       false,
       {},
       Ls::dense,
       JM::symbolical,
       "",
       Ls::dense,
       2,
       false},
      {"KluInternalNumerical",
       Jac::pattern,
       3,
       false,
       false,
       {},
       Ls::klu,
       JM::internalNumerical,
       "",
       Ls::klu,
       0,
       true},
      {"DenseInternalNumerical",
       Jac::pattern,
       3,
       false,
       false,
       {},
       Ls::dense,
       JM::internalNumerical,
       "",
       Ls::dense,
       1,
       false},
      {"KluNumerical",
       Jac::forward,
       3,
       false,
       false,
       {},
       Ls::klu,
       JM::numerical,
       "",
       Ls::klu,
       0,
       true},
      {"EnvSwitchesTheJacobianOff", Jac::forward, 3, false, false, "", Ls::klu, U,
       std::string(KLU_TEXT)},
      {"EnvDense", Jac::forward, 3, false, false, "", Ls::dense, U, "", Ls::dense, 1, false},
      {"DaeWithoutMetadata",
       Jac::forward,
       2,
       true,
       false,
       {},
       Ls::unset,
       U,
       "DAE-mode model without DAE metadata"},
      {"DaeKlu", Jac::forward, 2, true, true, {}, Ls::unset, U, "", Ls::klu, 2, true},
  };
}

class IdaSetupCases : public ::testing::TestWithParam<IdaCase> {};

TEST_P(IdaSetupCases, ChoosesSolverJacobianAndPattern) {
  const IdaCase& c = GetParam();
  const ScopedEnv env(c.env);
  simflags::SimFlags f;
  f.idaLS = c.ls;
  f.jacobian = c.flag;
  const ScopedFlags scoped(f);
  // A DAE row has 2 states and 3 residuals, which leaves one algebraic unknown, the address 200
  // given below.
  SimMeta meta = meta_with(c.jac, c.states, c.dae ? 3 : 0);
  if (c.dae_meta) {
    DaeInfo dae;
    dae.algebraic_addresses = {200};
    dae.pattern = description(Jac::pattern);
    dae.pattern->column_rows = {{1}, {0, 2}, {2}};  // its own rows, no diagonal added
    meta.dae = dae;
  }
  const quarbel::Result<d::IdaSetup> s = d::IdaSetup::create(meta);
  if (!c.error.empty()) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    return;
  }
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->linear_solver, c.solver);
  EXPECT_EQ(s->jac_method, c.method);
  ASSERT_EQ(s->pattern.has_value(), c.pattern);
  EXPECT_EQ(s->dae.has_value(), c.dae);
  if (c.dae) {
    ASSERT_TRUE(s->jac);
    // In DAE mode the Jacobian comes from the DAE metadata, not from jac_a, whose columns differ.
    // Its rows are used as given, so no diagonal positions exist.
    EXPECT_EQ(s->jac->column_rows, meta.dae->pattern->column_rows);
    EXPECT_TRUE(s->pattern->diag_pos.empty());
    // IDA's id vector marks differential unknowns with 1 and algebraic ones with 0: two states,
    // then one algebraic.
    EXPECT_EQ(s->dae->ids, (std::vector<double>{1.0, 1.0, 0.0}));
    EXPECT_EQ(s->dae->alg_offsets, (std::vector<std::int32_t>{200}));
  } else if (s->pattern) {
    // Without DAE mode the diagonal is added, so there is a position for each of the three
    // columns, also for column 1, which lists none.
    EXPECT_EQ(s->pattern->diag_pos.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, IdaSetupCases, ::testing::ValuesIn(ida_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(IdaSetupFlags, CopiesTheOptionalSettingsAndTheSensitivities) {
  simflags::SimFlags f;
  f.idaNonLinConvCoef = 0.25;
  f.initialStepSize = 1e-5;
  f.maxIntegrationOrder = 4;
  f.idaMaxErrorTestFails = 11;
  f.idaMaxNonLinIters = 6;
  f.idaMaxConvFails = 12;
  f.idaSensitivity = true;
  // Created outside the inner block and used by both set-ups, so the differences between them come
  // from the flags alone.
  SimMeta meta = meta_with(Jac::forward);
  meta.sens_param_addresses = {64, 72};
  {
    // The block ends these flags before the empty ones are installed, so the two scopes follow
    // each other and do not overlap.
    const ScopedFlags scoped(f);
    const auto s = d::IdaSetup::create(meta);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nonlin_conv_coef, 0.25);
    EXPECT_EQ(s->init_step, 1e-5);
    EXPECT_EQ(s->max_order, 4);
    EXPECT_EQ(s->max_err_test_fails, 11);
    EXPECT_EQ(s->max_nonlin_iters, 6);
    EXPECT_EQ(s->max_conv_fails, 12);
    EXPECT_EQ(s->sens_params, (std::vector<std::int32_t>{64, 72}));
    // The six zeros come from the sensitivity count in meta_with, not from the two parameter
    // addresses.
    EXPECT_EQ(s->sens_values, std::vector<double>(6, 0.0));
    EXPECT_EQ(s->sens_offset, meta.layout.sens_off);
  }
  const ScopedFlags none{simflags::SimFlags{}};
  const auto s = d::IdaSetup::create(meta);
  ASSERT_TRUE(s);
  // Settings that were not given stay without a value instead of becoming zero, so "not set"
  // remains distinguishable from a number.
  EXPECT_FALSE(s->nonlin_conv_coef || s->init_step || s->max_order || s->max_err_test_fails ||
               s->max_nonlin_iters || s->max_conv_fails);
  EXPECT_TRUE(s->sens_params.empty());
  EXPECT_TRUE(s->sens_values.empty());
  // The offset is copied even when sensitivities are off; the empty vectors are what show that
  // they are not in use.
  EXPECT_EQ(s->sens_offset, meta.layout.sens_off);
}

struct DaskrCase {
  std::string name;
  Jac jac;
  std::uint32_t states;
  JM::Code flag;
  std::uint8_t method;
  // DASKR numbers its INFO words from 1, so INFO(5) is info[4]. A 1 announces a supplied Jacobian,
  // and with 0 DASKR forms its own by differences.
  std::int32_t info5;
};

class DaskrSettingsCases : public ::testing::TestWithParam<DaskrCase> {};

TEST_P(DaskrSettingsCases, InfoWordsAndWorkLengths) {
  const DaskrCase& c = GetParam();
  simflags::SimFlags f;
  f.jacobian = c.flag;
  const ScopedFlags scoped(f);
  const SimMeta meta = meta_with(c.jac, c.states);
  const auto s = d::DaskrSettings::create(meta);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->jac_method, c.method);
  std::vector<std::int32_t> info(20, 0);
  info[4] = c.info5;
  // INFO(2) asks for tolerances per component and INFO(3) for a return after each step. Both stay
  // 0 for a model without states, and the comparison of the whole vector also catches other words
  // set by accident.
  if (c.states > 0) info[1] = info[2] = 1;
  EXPECT_EQ(s->info, info);
  const std::size_t n = c.states, nrt = 2;
  // With 3 states and 2 roots this is 9 + 27 + 6 + 124 = 166 reals, and 107 integers below,
  // against the required 102 and 43.
  EXPECT_EQ(s->rwork.size(), n * n + 9 * n + 3 * nrt + 124);
  EXPECT_EQ(s->iwork.size(), n + 104);
  EXPECT_EQ(s->jroot.size(), nrt);
  // At least what the dense integrator asks for with order 5: 60 + 3 NRT + 9 NEQ + NEQ^2 reals
  // and 40 + NEQ integers.
  EXPECT_GE(s->rwork.size(), 60 + 3 * nrt + 9 * n + n * n);
  EXPECT_GE(s->iwork.size(), 40 + n);
}

// Unlike the CVODE set-up, where symbolical becomes 2 and numerical becomes 0, DASKR keeps them as
// 5 and 4. Method 1 is the only one here with INFO(5) = 0.
INSTANTIATE_TEST_SUITE_P(
    Methods, DaskrSettingsCases,
    ::testing::Values(DaskrCase{"Symbolic", Jac::forward, 3, JM::unset, 2, 1},
                      DaskrCase{"SymbolicalUnmapped", Jac::forward, 3, JM::symbolical, 5, 1},
                      DaskrCase{"NumericalUnmapped", Jac::pattern, 3, JM::numerical, 4, 1},
                      DaskrCase{"PatternColoured", Jac::pattern, 3, JM::unset, 0, 1},
                      DaskrCase{"InternalNumerical", Jac::none, 3, JM::unset, 1, 0},
                      DaskrCase{"NoStates", Jac::none, 0, JM::unset, 1, 0}),
    [](const auto& info) { return info.param.name; });

TEST(DaskrSettingsFlags, OptionalInputsAndOneRootWord) {
  simflags::SimFlags f;
  f.maxIntegrationOrder = 3;
  f.noEquidistantOutputTime = 0.5;
  f.initialStepSize = 1e-3;
  const ScopedFlags scoped(f);
  SimMeta meta = meta_with(Jac::forward);
  LayoutCounts c;
  c.states = 3;
  meta.layout = Layout::build(c, {});  // no zero crossings
  const auto s = d::DaskrSettings::create(meta);
  ASSERT_TRUE(s);
  // One root word remains even without zero crossings, but it does not enter the real work length:
  // 9 + 27 + 124 has no root term.
  EXPECT_EQ(s->jroot.size(), 1u);
  EXPECT_EQ(s->rwork.size(), 9u + 27u + 124u);
  // Each optional input is a pair, the INFO word that switches it on and the slot that holds the
  // value: INFO(9) with IWORK(3) for the order, INFO(7) with RWORK(2) for the largest step, and
  // INFO(8) with RWORK(3) for the first step. A value without its word would be ignored by DASKR.
  EXPECT_EQ(s->info[8], 1);
  EXPECT_EQ(s->iwork[2], 3);
  EXPECT_EQ(s->info[6], 1);
  EXPECT_EQ(s->rwork[1], 0.5);
  EXPECT_EQ(s->info[7], 1);
  EXPECT_EQ(s->rwork[2], 1e-3);
}

// The work lengths are passed to DASKR as 32-bit integers. 50000 squared is 2500000000, above the
// largest value 2147483647, so the set-up has to return an error instead of a wrapped length.
TEST(DaskrSettingsFlags, WorkLengthsBeyond32BitsAreRefused) {
  const ScopedFlags scoped{simflags::SimFlags{}};
  SimMeta meta;
  LayoutCounts c;
  c.states = 50000;  // n^2 alone passes 2^31
  meta.layout = Layout::build(c, {});
  const auto s = d::DaskrSettings::create(meta);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, d::DASKR_TOO_LARGE);
}

}  // namespace setups
