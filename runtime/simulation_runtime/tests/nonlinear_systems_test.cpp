// The set-up of the nonlinear systems (Jacobian and pattern checks, sparse choice, solver
// storage, static values, diagnostics registration, refusals), the adapters' rules, the
// statistics files of "-nlsInfo" and the host hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/simulation_options.h"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/host.hpp"
#include "quarbel_nls/newton_diagnostics.hpp"
#include "quarbel_nls/rosters.hpp"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/solverflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;
namespace log = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
namespace solverflags = quarbel_solvers::solverflags;
namespace nls = quarbel_simulation_runtime::nls;
namespace host = quarbel_nls::host;
namespace qsr = quarbel_simulation_runtime;

using u32s = std::vector<uint32_t>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NonlinearSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_flags_ = simflags::flags();
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    log::start_capture();
  }
  void TearDown() override {
    log::take_capture();
    simflags::set_flags(saved_flags_);
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    solverflags::NLS = 0;
    solverflags::NLSS_GIVEN = 0;
    solverflags::NLSS_MAX_DENSITY = 0.1;
    solverflags::NO_SCALING = 0;
    qbx_flag[FLAG_NO_SCALING] = 0;
  }
  // The instance with the data set up and the nonlinear systems not yet.
  std::unique_ptr<kit::KitInstance> prepare(const qbx_kit_model& model,
                                            std::optional<w::Contents> contents = std::nullopt) {
    const uint64_t mask = log::mask();
    auto instance = kit::KitInstance::create(model, dir_.path(), std::move(contents));
    EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
    log::set_mask(mask);  // the instance's set-up applies the (empty) log flags
    return instance ? std::move(*instance) : nullptr;
  }
  static w::Contents pair_with(const u32s& starts, const u32s& rows, const u32s& colours,
                               uint32_t colour_count) {
    w::Contents c = kit::init_contents(qbx_kit_nonlinear_pair);
    c.jacobians[0].column_pointers = starts;
    c.jacobians[0].row_indices = rows;
    c.jacobians[0].colours = colours;
    c.jacobians[0].colour_count = colour_count;
    return c;
  }
  static nls::Scratch& scratch(kit::KitInstance& m) {
    return *static_cast<nls::Scratch*>(m.state()->nonlinearSystems[0].solverScratch);
  }
  testkit::TempDir dir_;
  simflags::SimFlags saved_flags_;
};

// ---- Analytic Jacobian check.

uint64_t JAC_ROWS = 0, JAC_COLUMNS = 0;
int JAC_INIT_RESULT = 0;

int fake_jacobian_init(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac) {
  jac->rowCount = JAC_ROWS;
  jac->columnCount = JAC_COLUMNS;
  return JAC_INIT_RESULT;
}

struct JacobianCase {
  const char* name;
  const qbx_kit_model* model;
  bool has_init;
  int init_result;
  uint64_t rows, columns;
  int32_t index;        // analyticJacobianIndex afterwards
  const char* warning;  // expected on LOG_STDOUT, or null
};

const JacobianCase JACOBIAN_CASES[] = {
    {"fits", &qbx_kit_nonlinear_pair, true, 0, 2, 2, 0, nullptr},
    {"no_initialiser", &qbx_kit_nonlinear_pair, false, 0, 2, 2, -1, nullptr},
    {"initialiser_fails", &qbx_kit_nonlinear_pair, true, 1, 2, 2, -1, nullptr},
    {"too_many_rows", &qbx_kit_nonlinear_pair, true, 0, 3, 2, -1,
     "Analytic Jacobian of non-linear system 0 is 3x2, but the system has 2 iteration variables. "
     "This indicates that something went wrong during Jacobian generation. Using a numeric "
     "Jacobian instead."},
    {"too_few_columns", &qbx_kit_nonlinear_pair, true, 0, 2, 1, -1,
     "Analytic Jacobian of non-linear system 0 is 2x1, but the system has 2 iteration variables. "
     "This indicates that something went wrong during Jacobian generation. Using a numeric "
     "Jacobian instead."},
    // With the homotopy parameter last, the Jacobian has one row less than the system.
    {"homotopy_one_row_less", &qbx_kit_homotopy_cubic, true, 0, 1, 2, 0, nullptr},
    {"homotopy_square", &qbx_kit_homotopy_cubic, true, 0, 2, 2, -1,
     "Analytic Jacobian of non-linear system 0 is 2x2, but the system has 2 iteration variables. "
     "This indicates that something went wrong during Jacobian generation. Using a numeric "
     "Jacobian instead."},
};

class AnalyticJacobian : public NonlinearSetup,
                         public ::testing::WithParamInterface<JacobianCase> {};

TEST_P(AnalyticJacobian, IsKeptOnlyWhenItFits) {
  const JacobianCase& c = GetParam();
  auto m = prepare(*c.model);
  ASSERT_TRUE(m);
  NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  s.analyticJacobianIndex = 0;
  s.jacobianInitCallback = c.has_init ? fake_jacobian_init : nullptr;
  JAC_ROWS = c.rows;
  JAC_COLUMNS = c.columns;
  JAC_INIT_RESULT = c.init_result;
  log::take_capture();
  log::start_capture();
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  const std::string text = log::take_capture();
  EXPECT_EQ(s.analyticJacobianIndex, c.index);
  if (c.warning != nullptr) {
    EXPECT_NE(text.find(c.warning), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find("Analytic Jacobian"), std::string::npos) << text;
  }
  m->state()->jacobians[0] = JACOBIAN_DATA{};
}

INSTANTIATE_TEST_SUITE_P(Setup, AnalyticJacobian, ::testing::ValuesIn(JACOBIAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pattern check and the scratch's copy.

struct PatternCase {
  const char* name;
  u32s starts, rows, colours;
  uint32_t colour_count;
  bool irregular;
  // The scratch afterwards (empty: no pattern).
  u32s scratch_starts, scratch_rows, scratch_colours;
};

const PatternCase PATTERN_CASES[] = {
    {"dense", {0, 2, 4}, {0, 1, 0, 1}, {1, 2}, 2, false, {0, 2, 4}, {0, 1, 0, 1}, {0, 1}},
    {"too_few_entries", {0, 1, 1}, {0}, {1, 1}, 1, true, {}, {}, {}},
    {"empty_first_column", {0, 0, 2}, {0, 1}, {1, 1}, 1, true, {}, {}, {}},
    {"row_never_reached", {0, 1, 2}, {0, 0}, {1, 2}, 2, true, {}, {}, {}},
    // One column short of the system: an empty trailing column with a fresh colour.
    {"column_short", {0, 2}, {0, 1}, {1}, 1, false, {0, 2, 2}, {0, 1}, {0, 1}},
    // A row beyond the system keeps the record's pattern but gives the scratch none.
    {"row_beyond_system", {0, 2, 4}, {0, 2, 1, 0}, {1, 2}, 2, false, {}, {}, {}},
};

class PatternCheck : public NonlinearSetup, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternCheck, RemovesIrregularPatternsAndCopiesTheRest) {
  const PatternCase& c = GetParam();
  auto m = prepare(qbx_kit_nonlinear_pair, pair_with(c.starts, c.rows, c.colours, c.colour_count));
  ASSERT_TRUE(m);
  log::take_capture();
  log::start_capture();
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  const std::string text = log::take_capture();
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  const std::string warning =
      "Sparsity pattern for non-linear system 0 is not regular. This indicates that something "
      "went wrong during sparsity pattern generation. Removing sparsity pattern and disabling "
      "NLS scaling.";
  EXPECT_EQ(text.find(warning) != std::string::npos, c.irregular) << text;
  EXPECT_EQ(s.jacobianPattern == nullptr, c.irregular);
  EXPECT_EQ(qbx_flag[FLAG_NO_SCALING], c.irregular ? 1 : 0);
  EXPECT_EQ(solverflags::NO_SCALING.load(), c.irregular ? 1 : 0);
  const nls::Scratch& sc = scratch(*m);
  EXPECT_EQ(sc.starts, c.scratch_starts);
  EXPECT_EQ(sc.rows, c.scratch_rows);
  u32s pattern = c.scratch_starts;
  pattern.insert(pattern.end(), c.scratch_rows.begin(), c.scratch_rows.end());
  pattern.insert(pattern.end(), c.scratch_colours.begin(), c.scratch_colours.end());
  EXPECT_EQ(sc.pattern, pattern);
  EXPECT_EQ(sc.scaling, std::vector<double>(2, 0.0));
  EXPECT_EQ(sc.dense_built, 0);
  EXPECT_EQ(sc.hybrid_state, 1);
  EXPECT_EQ(sc.call_file, -1);
  EXPECT_EQ(sc.iter_file, -1);
  EXPECT_TRUE(sc.history.empty());
}

INSTANTIATE_TEST_SUITE_P(Setup, PatternCheck, ::testing::ValuesIn(PATTERN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NonlinearSetup, SparseChoiceFollowsTheThresholdsOnlyWhenAsked) {
  struct Case {
    int32_t given;
    double max_density;
    int32_t sparse;
    bool message;
  };
  for (const Case c : {Case{0, 2.0, 0, false}, Case{1, 0.1, 0, false}, Case{1, 2.0, 1, true}}) {
    solverflags::NLSS_GIVEN = c.given;
    solverflags::NLSS_MAX_DENSITY = c.max_density;
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_NLS));
    auto m = prepare(qbx_kit_nonlinear_pair);
    ASSERT_TRUE(m);
    log::take_capture();
    log::start_capture();
    ASSERT_TRUE(m->set_up_nonlinear_systems());
    const std::string text = log::take_capture();
    log::start_capture();
    EXPECT_EQ(m->state()->nonlinearSystems[0].useSparseSolver, c.sparse);
    // The message's two lines.
    EXPECT_EQ(text.find("Using sparse solver kinsol for nonlinear system 0 (40),") !=
                  std::string::npos,
              c.message)
        << text;
    EXPECT_EQ(text.find("because density of 1.00 is under threshold of 2.00 or size of 2 exceeds "
                        "threshold of 1000.") != std::string::npos,
              c.message)
        << text;
    EXPECT_NE(text.find("initialize non-linear system solvers"), std::string::npos) << text;
    EXPECT_NE(text.find("1 non-linear systems"), std::string::npos) << text;
  }
}

TEST_F(NonlinearSetup, StaticValuesComeFromTheInitFile) {
  auto m = prepare(qbx_kit_square_root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  EXPECT_EQ(s.scaleNominals[0], 4.0);
  EXPECT_EQ(s.scaleSigns[0], 1.0);
  EXPECT_EQ(s.lowerBounds[0], 0.0);
  EXPECT_EQ(s.upperBounds[0], 100.0);
  EXPECT_EQ(s.solveSucceeded, 1);
  EXPECT_EQ(s.logEnabled, 1);
  EXPECT_EQ(s.laterSolutionTime, -1.7976931348623157e308);
  EXPECT_EQ(s.methodSelector, m->state()->nonlinearMethod);
  // Without a reference, the defaults.
  auto p = prepare(qbx_kit_asserting_residual);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->set_up_nonlinear_systems());
  const NONLINEAR_SYSTEM_DATA& t = p->state()->nonlinearSystems[0];
  EXPECT_EQ(t.scaleNominals[0], 1.0);
  EXPECT_EQ(t.lowerBounds[0], -1.7976931348623157e308);
  EXPECT_EQ(t.upperBounds[0], 1.7976931348623157e308);
}

TEST_F(NonlinearSetup, RefusesAMissingResidualAndMissingStaticData) {
  {
    auto m = prepare(qbx_kit_nonlinear_pair);
    ASSERT_TRUE(m);
    m->state()->nonlinearSystems[0].residualCallback = nullptr;
    log::take_capture();
    log::start_capture();
    EXPECT_FALSE(m->set_up_nonlinear_systems());
    const std::string text = log::take_capture();
    log::start_capture();
    EXPECT_NE(text.find("residual function pointer is invalid"), std::string::npos) << text;
  }
  {
    auto m = prepare(qbx_kit_nonlinear_pair);
    ASSERT_TRUE(m);
    m->state()->nonlinearSystems[0].equationId = 99;
    log::take_capture();
    log::start_capture();
    EXPECT_FALSE(m->set_up_nonlinear_systems());
    const std::string text = log::take_capture();
    log::start_capture();
    EXPECT_NE(text.find("The init file has no static data of the system 99."), std::string::npos)
        << text;
    // The lock was given back: the next set-up takes it.
    m->state()->nonlinearSystems[0].equationId = 40;
    EXPECT_TRUE(m->set_up_nonlinear_systems());
  }
}

TEST_F(NonlinearSetup, FreeStaticDataTakesThePatternOut) {
  auto m = prepare(qbx_kit_nonlinear_pair);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  ASSERT_NE(s.jacobianPattern, nullptr);
  EXPECT_EQ(s.jacobianPattern->nonZeroCount, 4u);
  freeStaticNLSData(m->data(), m->td(), &s);
  EXPECT_EQ(s.jacobianPattern, nullptr);
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_NLS));
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(freeNonlinearSystems(), 0);
  EXPECT_NE(log::take_capture().find("free non-linear system solvers"), std::string::npos);
  log::start_capture();
}

TEST_F(NonlinearSetup, DiagnosticsDataIsRegisteredWithItsCounts) {
  struct Case {
    const char* name;
    uint32_t kind;  // of the equation in the file
    bool enabled;
  };
  for (const Case c : {Case{"kind_one", 2, true}, Case{"kind_two", 1, true},
                       Case{"other_kind", 3, false}}) {
    SCOPED_TRACE(c.name);
    w::Contents contents = kit::init_contents(qbx_kit_nonlinear_pair);
    contents.jacobians[0].pattern = w::NonlinearPattern{{0, 1, 2}, {0, 2, 3}, {0, 1, 1}, {0, 0, 1}};
    contents.equations[0].kind = c.kind;
    // A file of its own, so that the equation table is read again.
    testkit::TempDir dir;
    auto made = kit::KitInstance::create(qbx_kit_nonlinear_pair, dir.path(), contents);
    ASSERT_TRUE(made);
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    auto& m = *made;
    qsr::equation_info::record_path(dir.path() + "/NonlinearPair_init.bin");
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                  (uint64_t{1} << quarbel_solvers::LOG_NLS_NEWTON_DIAGNOSTICS));
    ASSERT_TRUE(m->set_up_nonlinear_systems());
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    const auto info = quarbel_nls::diag_of(40);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->indices, (u32s{0, 1}));
    EXPECT_EQ(info->equation_count, 2u);
    EXPECT_EQ(info->unknown_count, 2u);
    EXPECT_EQ(info->nonlinear_entries, 3u);
    EXPECT_EQ(info->enabled, c.enabled);
    const auto* coupling =
        static_cast<const nls::CouplingPattern*>(m->state()->nonlinearSystems[0].couplingPattern);
    ASSERT_NE(coupling, nullptr);
    EXPECT_EQ(coupling->items_b, (u32s{0, 0, 1}));
  }
}

TEST_F(NonlinearSetup, KinsolWithoutPatternBuildsADensePatternOnce) {
  for (const uint32_t method : {2u, 6u}) {
    solverflags::NLS = method;
    w::Contents contents = kit::init_contents(qbx_kit_nonlinear_pair);
    contents.jacobians.clear();
    w::set_counts_from_contents(contents);
    auto m = prepare(qbx_kit_nonlinear_pair, contents);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->set_up_nonlinear_systems());
    EXPECT_TRUE(scratch(*m).starts.empty());
    m->enter();
    ASSERT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 0) << log::take_capture();
    EXPECT_EQ(scratch(*m).starts, (u32s{0, 2, 4}));
    EXPECT_EQ(scratch(*m).rows, (u32s{0, 1, 0, 1}));
    EXPECT_EQ(scratch(*m).pattern, (u32s{0, 2, 4, 0, 1, 0, 1}));
    EXPECT_EQ(scratch(*m).dense_built, 1);
    ASSERT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 0);
    EXPECT_EQ(scratch(*m).pattern.size(), 7u);
  }
  // With the homotopy parameter dropped no dense pattern is built.
  solverflags::NLS = 2;
  auto m = prepare(qbx_kit_homotopy_cubic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  m->enter();
  solve_nonlinear_system(m->data(), m->td(), 0);
  EXPECT_TRUE(scratch(*m).starts.empty());
  EXPECT_EQ(scratch(*m).dense_built, 0);
}

TEST_F(NonlinearSetup, MutedSystemReportsNoFailure) {
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_NLS));
  auto m = prepare(qbx_kit_asserting_residual);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  m->state()->nonlinearSystems[0].logEnabled = 0;
  log::take_capture();
  log::start_capture();
  m->enter();
  EXPECT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 1);
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_EQ(text.find("fails: at t="), std::string::npos) << text;
  EXPECT_TRUE(log::active(quarbel_solvers::LOG_NLS));  // given back after the solve
}

// ---- Reports.

TEST_F(NonlinearSetup, CheckReportsOnlyTheFirstFailingSystem) {
  SIM_SLOT slot{};
  slot.time = 1.5;
  SIM_SLOT* slots[] = {&slot};
  MODEL_DATA model{};
  SIM_STATE state{};
  NONLINEAR_SYSTEM_DATA systems[3]{};
  systems[0].solveSucceeded = 1;
  systems[1].solveSucceeded = 0;
  systems[1].equationId = 7;
  systems[2].solveSucceeded = 0;
  systems[2].equationId = 8;
  model.numberOfNonLinearSystems = 3;
  state.nonlinearSystems = systems;
  state.initialPhaseFlag = 1;
  SIM_DATA data{};
  data.slots = slots;
  data.model = &model;
  data.state = &state;
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_NLS) |
                (uint64_t{1} << quarbel_solvers::LOG_INIT));
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(check_nonlinear_solutions(&data, 1), 1);
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_NE(text.find("nonlinear system 7 fails: at t=1.5"), std::string::npos) << text;
  EXPECT_EQ(text.find("nonlinear system 8"), std::string::npos) << text;
  EXPECT_NE(text.find("The system might not be able to initialize because the iteration "
                      "variables listed below have no suitable start values."),
            std::string::npos)
      << text;
  systems[1].solveSucceeded = systems[2].solveSucceeded = 1;
  EXPECT_EQ(check_nonlinear_solutions(&data, 1), 0);
}

// ---- Adapters.

int CONSTRAINT_RESULT = 0;
int constraint_residual(void*, const double*, double* f, const int*) {
  f[0] = 0.0;
  return CONSTRAINT_RESULT;
}
int no_switch(SIM_DATA*, THREAD_DATA*) { return 0; }

TEST_F(NonlinearSetup, ConstraintResidualResultsBecomeViolationsNotJumps) {
  auto m = prepare(qbx_kit_square_root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  s.constraintResidualCallback = reinterpret_cast<qbx_generic_fn>(constraint_residual);
  s.strictSetCallback = reinterpret_cast<qbx_generic_fn>(no_switch);
  m->enter();
  nls::CModel model(m->data(), m->td(), &s, 1, 0, false);
  auto& flags = quarbel_nls::flags();
  struct Case {
    int result;
    int violation, error;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{-1, 1, 0}, Case{5, 1, 0}}) {
    SCOPED_TRACE(c.result);
    CONSTRAINT_RESULT = c.result;
    flags.violation_noted = 0;
    flags.error_noted = 0;
    double x = 1.0, f = 9.0;
    model.residual({&x, 1}, {&f, 1});
    EXPECT_EQ(flags.violation_noted.load(), c.violation);
    EXPECT_EQ(flags.error_noted.load(), c.error);
    EXPECT_EQ(f, 0.0);
  }
  EXPECT_FALSE(model.strict_fallback());
  flags.violation_noted = 0;
}

int row_jacobian(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*, JACOBIAN_DATA*) { return 0; }

TEST_F(NonlinearSetup, JacobianRefusalIsAWarningAndAZeroMatrix) {
  auto m = prepare(qbx_kit_square_root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  m->state()->jacobians[0].reverseColumnFunction = row_jacobian;
  m->enter();
  nls::CModel model(m->data(), m->td(), &s, 1, 0, false);
  auto& flags = quarbel_nls::flags();
  flags.error_noted = 0;
  double x = 3.0, j = 7.0;
  log::take_capture();
  log::start_capture();
  model.jacobian({&x, 1}, {&j, 1});
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_EQ(j, 0.0);
  EXPECT_EQ(flags.error_noted.load(), 0);
  EXPECT_NE(text.find("a row-evaluated Jacobian is not served by this runtime yet"),
            std::string::npos)
      << text;
  EXPECT_EQ(m->reals()[0], 3.0);  // the model was brought to x first
  m->state()->jacobians[0] = JACOBIAN_DATA{};
}

TEST_F(NonlinearSetup, AssertingResidualIsNotedAtEveryStage) {
  auto m = prepare(qbx_kit_asserting_residual);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  m->enter();
  auto& flags = quarbel_nls::flags();
  for (const int32_t stage : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(stage);
    nls::CModel model(m->data(), m->td(), &m->state()->nonlinearSystems[0], 1, stage, false);
    flags.error_noted = 0;
    double x = 2.0, f = 0.0;
    model.residual({&x, 1}, {&f, 1});
    EXPECT_EQ(flags.error_noted.load(), 1);
    EXPECT_EQ(m->td()->error_stage, 0);
    EXPECT_EQ(qbx_error_pending(), nullptr);
  }
  flags.error_noted = 0;
}

TEST_F(NonlinearSetup, StateAdapterMapsTheInstanceFlags) {
  auto m = prepare(qbx_kit_nonlinear_pair);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_up_nonlinear_systems());
  SIM_STATE* st = m->state();
  nls::CState state(m->data(), &st->nonlinearSystems[0]);
  struct Case {
    int32_t frozen, initial, event, mode;
  };
  for (const Case c : {Case{1, 1, 1, 0}, Case{0, 1, 1, 2}, Case{0, 0, 1, 1}, Case{0, 0, 0, 0}}) {
    st->relationsFrozenFlag = c.frozen;
    st->initialPhaseFlag = c.initial;
    st->eventEvaluationFlag = c.event;
    EXPECT_EQ(state.relation_mode(), c.mode);
  }
  st->eventEvaluationFlag = 0;
  state.set_relation_mode(true);
  EXPECT_EQ(st->relationsFrozenFlag, 0);
  EXPECT_EQ(st->eventEvaluationFlag, 1);
  state.set_relation_mode(false);
  EXPECT_EQ(st->relationsFrozenFlag, 1);
  EXPECT_EQ(st->eventEvaluationFlag, 1);
  state.set_lambda(0.25);
  EXPECT_EQ(st->lambda, 0.25);
  EXPECT_EQ(state.lambda(), 0.25);
  EXPECT_EQ(state.relation_count(), 0u);
  int32_t out[2] = {7, 7};
  state.relations(out);  // no relations: nothing copied
  EXPECT_EQ(out[0], 7);
  state.note_failure(40);
  state.note_failure(50);
  EXPECT_EQ(st->nonlinearSystems[0].solveSucceeded, 0);
  EXPECT_EQ(nls::failure_word(m->data()), 41u);
}

TEST(NonlinearBackend, HasSparseNeedsAPatternAndTheSparseChoiceOrAKinsolMethod) {
  const u32s starts = {0, 1}, rows = {0};
  struct Case {
    bool pattern, use_sparse;
    uint32_t method;
    bool answer;
  };
  for (const Case c : {Case{true, true, 0, true}, Case{true, false, 0, false},
                       Case{true, false, 2, true}, Case{true, false, 6, true},
                       Case{true, false, 9, false}, Case{false, true, 6, false}}) {
    solverflags::NLS = c.method;
    const nls::CBackend backend(c.pattern ? std::span<const uint32_t>(starts) : std::span<const uint32_t>(),
                                rows, 0, c.use_sparse);
    EXPECT_EQ(backend.has_sparse(), c.answer) << c.pattern << c.use_sparse << c.method;
    EXPECT_TRUE(backend.has_kinsol());
    EXPECT_TRUE(backend.has_sparse_kinsol());
  }
  solverflags::NLS = 0;
}

// ---- Statistics files.

struct CsvCase {
  const char* name;
  std::vector<std::string> cells;
  const char* line;
};

const CsvCase CSV_CASES[] = {
    {"two_cells", {"x", "y"}, "\"x\",\"y\"\n"},
    {"inner_quote", {"a\"b"}, "\"a\"\"b\"\n"},
    {"empty_cell", {""}, "\"\"\n"},
    {"no_cells", {}, "\n"},
    {"comma_inside", {"1,2", "3"}, "\"1,2\",\"3\"\n"},
};

class CsvLine : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvLine, QuotesEveryCell) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/line.csv";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  nls::csv_line(fd, GetParam().cells);
  ::close(fd);
  EXPECT_EQ(read_file(path), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Stats, CsvLine, ::testing::ValuesIn(CSV_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class StatsFiles : public NonlinearSetup {
 protected:
  std::unique_ptr<kit::KitInstance> make(const std::string& prefix) {
    simflags::SimFlags flags = saved_flags_;
    flags.nlsInfo = true;
    simflags::set_flags(flags);
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    auto m = prepare(qbx_kit_nonlinear_pair);
    if (!m) return nullptr;
    // The set-up records the init file's path; the prefix below names the statistics files.
    qsr::equation_info::record_path(dir_.path() + "/NonlinearPair_init.bin");
    prefix_ = prefix;
    m->model()->filePrefix = prefix_.c_str();
    EXPECT_TRUE(m->set_up_nonlinear_systems());
    return m;
  }
  std::string prefix_;
};

const char* const CALL_HEADER =
    "\"numberOfCall\",\"simulationTime\",\"iterations\",\"numberOfFunctionCall\","
    "\"solvingTime\",\"solvedSystem\"\n";
const char* const ITER_HEADER =
    "\"numberOfCall\",\"iteration\",\"x\",\"y\",\"r1\",\"r2\",\"delta_x\",\"delta_x_scaled\","
    "\"error_f\",\"error_f_scaled\",\"lambda\"\n";

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t end = line.find("\",\"", at);
      cells.push_back(line.substr(at + 1, (end == std::string::npos ? line.size() - 1 : end) - at - 1));
      at = end == std::string::npos ? line.size() : end + 2;
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST_F(StatsFiles, CallRowPerSolveAndIterRowPerNewtonIteration) {
  auto m = make(dir_.path() + "/NP");
  ASSERT_TRUE(m);
  EXPECT_EQ(quarbel_nls::NEWTON_ITER_HOOK.load(), &nls::write_iter_row);
  const std::string call = dir_.path() + "/NP_NLS40StatsCall.csv";
  const std::string iter = dir_.path() + "/NP_NLS40StatsIter.csv";
  EXPECT_EQ(read_file(call), CALL_HEADER);
  EXPECT_EQ(read_file(iter), ITER_HEADER);
  m->enter();
  for (const double t : {0.0, 0.5}) {
    m->data()->slots[0]->time = t;
    m->reals()[0] = 0.8;
    m->reals()[1] = 2.4;
    ASSERT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 0);
  }
  EXPECT_EQ(read_file(call), std::string(CALL_HEADER) +
                                 "\"1\",\"0\",\"0\",\"0\",\"0.000000\",\"TRUE\"\n"
                                 "\"2\",\"0.5\",\"0\",\"0\",\"0.000000\",\"TRUE\"\n");
  const auto rows = csv_rows(read_file(iter));
  ASSERT_GT(rows.size(), 2u);
  int expected_call = 1, expected_iteration = 1;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 11u);
    const int call_number = std::stoi(rows[r][0]);
    const int iteration = std::stoi(rows[r][1]);
    if (call_number != expected_call) {
      EXPECT_EQ(call_number, expected_call + 1);
      expected_call = call_number;
      expected_iteration = 1;
    }
    EXPECT_EQ(iteration, expected_iteration++);
    EXPECT_EQ(rows[r][10], "1");  // lambda
  }
  EXPECT_EQ(expected_call, 2);
  EXPECT_EQ(rows[1][2], "0.8");  // the first iterate is the start
  EXPECT_EQ(rows[1][3], "2.4");
  EXPECT_FALSE(nls::CSV_TARGET.has_value());
}

TEST_F(StatsFiles, SolveWithoutNewtonKeepsTheIterFileAtItsHeader) {
  solverflags::NLS = 1;  // the hybrid method alone
  auto m = make(dir_.path() + "/NP");
  ASSERT_TRUE(m);
  m->enter();
  ASSERT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 0);
  EXPECT_EQ(read_file(dir_.path() + "/NP_NLS40StatsIter.csv"), ITER_HEADER);
  EXPECT_EQ(csv_rows(read_file(dir_.path() + "/NP_NLS40StatsCall.csv")).size(), 2u);
}

TEST_F(StatsFiles, FilesThatCannotBeOpenedLeaveTheSystemWithout) {
  auto m = make(dir_.path() + "/missing-directory/NP");
  ASSERT_TRUE(m);
  EXPECT_EQ(scratch(*m).call_file, -1);
  EXPECT_EQ(scratch(*m).iter_file, -1);
  m->enter();
  EXPECT_EQ(solve_nonlinear_system(m->data(), m->td(), 0), 0);
}

TEST_F(StatsFiles, AnIterFileThatCannotBeOpenedClosesTheCallFile) {
  // A directory of the Iter file's name cannot be opened for writing.
  ASSERT_EQ(::mkdir((dir_.path() + "/NP_NLS40StatsIter.csv").c_str(), 0755), 0);
  auto m = make(dir_.path() + "/NP");
  ASSERT_TRUE(m);
  EXPECT_EQ(scratch(*m).call_file, -1);
  EXPECT_EQ(scratch(*m).iter_file, -1);
}

// ---- Host hooks.

TEST_F(NonlinearSetup, HostHooksActOnTheCallingThreadsInstance) {
  auto a = prepare(qbx_kit_nonlinear_pair);
  auto b = prepare(qbx_kit_square_root);
  ASSERT_TRUE(a && b);
  ASSERT_NE(host::FILE_PREFIX.load(), nullptr);
  ASSERT_NE(host::TRAP.load(), nullptr);
  std::string prefixes[2];
  kit::KitInstance* instances[2] = {a.get(), b.get()};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      instances[i]->enter();
      prefixes[i] = host::file_prefix();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(prefixes[0], "NonlinearPair");
  EXPECT_EQ(prefixes[1], "SquareRoot");
  a->enter();
  EXPECT_EQ(host::file_prefix(), "NonlinearPair");
  std::vector<std::string> names;
  host::VAR_NAMES.load()(40, names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  host::VAR_NAMES.load()(4000, names);
  EXPECT_TRUE(names.empty());
}

TEST_F(NonlinearSetup, HostWriterNotesAndTrap) {
  auto a = prepare(qbx_kit_nonlinear_pair);
  ASSERT_TRUE(a);
  a->enter();
  const std::string path = dir_.path() + "/path.csv";
  EXPECT_TRUE(host::write_file(path, "lambda\n0\n"));
  EXPECT_EQ(read_file(path), "lambda\n0\n");
  EXPECT_TRUE(host::write_file(path, "1"));
  EXPECT_EQ(read_file(path), "1");  // truncated
  log::take_capture();
  log::start_capture();
  const std::string bad = dir_.path() + "/missing-directory/path.csv";
  host::write_file(bad, "x");
  host::NOTE_ERROR.load()("a noted error");
  host::NOTE_ERROR_FLAG.load()();
  const int result = qsr::support::protected_call(a->td(), 0, [] {
    host::TRAP.load()();
    return 0;
  });
  const std::string text = log::take_capture();
  log::start_capture();
  EXPECT_NE(text.find("could not write " + bad + ": No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("a noted error"), std::string::npos) << text;
  EXPECT_EQ(result, -1);
  EXPECT_NE(text.find("a model error was raised where nothing could absorb it"),
            std::string::npos)
      << text;
}

}  // namespace
