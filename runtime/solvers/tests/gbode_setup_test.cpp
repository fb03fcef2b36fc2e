// Set-up of the integration record: the decisions and log lines for flag sets and model
// capabilities, the sizes and start values of the record, restart and set_nominals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STDOUT;
using Jac = simflags::JacobianMethod;

struct Flags {
  std::vector<simflags::NamedText> gb;
  Jac::Code jacobian = Jac::unset;
  std::optional<double> max_step = std::nullopt, initial_step = std::nullopt;
  bool no_restart = false;
};

void install(const Flags& f) {
  simflags::SimFlags flags;
  flags.gb_options = f.gb;
  flags.jacobian = f.jacobian;
  flags.maxStepSize = f.max_step;
  flags.initialStepSize = f.initial_step;
  flags.noRestart = f.no_restart;
  flags.log_mask = quarbel_solvers::DEFAULT_LOG_MASK | (std::uint64_t{1} << LOG_SOLVER);
  simflags::set_flags(std::move(flags));
}

struct Fixture : ::testing::Test {
  void SetUp() override { install({}); }
  void TearDown() override {
    simflags::set_flags({});
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  }
};

// One captured line: the stream name padded to 17 columns, the message type padded to 7.
std::string solver(const std::string& text) {
  return "LOG_SOLVER        | info    | " + text + "\n";
}
std::string warn(const std::string& text) {
  return "LOG_STDOUT        | warning | " + text + "\n";
}

const std::string warning_n =
    "Numerical Jacobians without coloring are currently not supported by GBODE. Colored "
    "numerical Jacobian will be used.";
const std::string warning_s =
    "Symbolic Jacobians without coloring are currently not supported by GBODE. Colored "
    "symbolical Jacobian will be used.";
std::string warning_r(const std::string& name) {
  return "Jacobian method " + name +
         " requires the internal non-linear solver of GBODE. Use `-gbnls=internal` / "
         "`-gbfnls=internal`. Switching to the forward symbolic Jacobian.";
}
const std::string warning_a =
    "No adjoint symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=symbolicAdjoint or =bidirectional). Switching to the forward "
    "symbolic Jacobian.";
const std::string warning_b =
    "No bidirectional symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=bidirectional). Switching to the forward symbolic Jacobian.";

enum class Solver { none, internal, generic };

struct Expected {
  std::string method = "esdirk4";
  std::string kind = "Chosen RK method diagonally implicit";
  std::string nls = "internal";  // empty: no NLS line
  std::string ctrl = "pid_h312";
  std::string max_step = "maximum step size not set";
  std::string initial_step = "initial step size not set";
  std::string restart = "YES";
  std::vector<std::string> warnings;
  std::string interpolation = "dense_output_errctrl";
  std::string emitting = "Dense output is used for emitting results ";
  bool richardson = false;
};

std::string log_of(const Expected& e) {
  std::string out = solver("Chosen gbode method: " + e.method);
  if (e.richardson) out += solver("Richardson extrapolation is used for step size control");
  out += solver(e.kind);
  if (!e.nls.empty()) out += solver("Chosen gbode NLS method: " + e.nls);
  out += solver("Chosen gbode step size control: " + e.ctrl);
  out += solver(e.max_step) + solver(e.initial_step);
  out += solver("gbode performs a restart after an event occurs " + e.restart);
  for (const std::string& w : e.warnings) out += warn(w);
  out += solver("Chosen gbode interpolation method: " + e.interpolation);
  out += solver(e.emitting);
  return out;
}

struct Case {
  std::string name;
  Flags flags;
  bool sym = false, adj = false;
  std::size_t colors = 0;
  Expected expected;
  Solver solver = Solver::internal;
  bool use_symbolic = false;
  std::uint8_t jac_mode = 255;
  gb::Interpolation effective = gb::Interpolation::dense_output_errctrl;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The lines of an explicit method: no stage solver, so no NLS line.
Expected explicit_expected(const std::string& method) {
  Expected e;
  e.method = method;
  e.kind = "Chosen RK method is explicit";
  e.nls = "";
  return e;
}

Expected with_warnings(std::vector<std::string> w) {
  Expected e;
  e.warnings = std::move(w);
  return e;
}

std::vector<Case> cases() {
  using I = gb::Interpolation;
  std::vector<Case> v;
  v.push_back({"defaults_symbolic", {}, true, false, 0, {}, Solver::internal, true});
  v.push_back({"defaults_no_symbolic", {}, false, false, 0, with_warnings({warning_n})});
  v.push_back({"colored_numerical", {{}, Jac::coloredNumerical}, true, true, 3,
               with_warnings({warning_n})});
  v.push_back({"internal_numerical", {{}, Jac::internalNumerical}, true, true, 3,
               with_warnings({warning_n})});
  v.push_back({"numerical", {{}, Jac::numerical}, true, true, 3, with_warnings({warning_n})});
  v.push_back({"colored_symbolical", {{}, Jac::coloredSymbolical}, true, false, 0, {},
               Solver::internal, true});
  v.push_back({"symbolical_with_symbolic", {{}, Jac::symbolical}, true, false, 0,
               with_warnings({warning_s}), Solver::internal, true});
  v.push_back({"symbolical_without_symbolic", {{}, Jac::symbolical}, false, false, 0,
               with_warnings({warning_n})});
  {
    Case c{"adjoint_with_newton", {{{"gbnls", "newton"}}, Jac::coloredSymbolicalAdjoint},
           true, true, 2, with_warnings({warning_r("coloredSymbolicalAdjoint")}),
           Solver::generic, true};
    c.expected.nls = "newton";
    v.push_back(c);
  }
  v.push_back({"adjoint_missing_symbolic", {{}, Jac::coloredSymbolicalAdjoint}, true, false, 2,
               with_warnings({warning_a}), Solver::internal, true});
  v.push_back({"adjoint_missing_no_forward", {{}, Jac::coloredSymbolicalAdjoint}, false, false,
               2, with_warnings({warning_a, warning_n})});
  v.push_back({"adjoint_symbolic", {{}, Jac::coloredSymbolicalAdjoint}, true, true, 0, {},
               Solver::internal, true, 3});
  v.push_back({"adjoint_colours_only", {{}, Jac::coloredSymbolicalAdjoint}, false, true, 4, {},
               Solver::internal, false, 3});
  v.push_back({"adjoint_nothing", {{}, Jac::coloredSymbolicalAdjoint}, false, true, 0,
               with_warnings({warning_n})});
  {
    Case c{"bicolored_with_kinsol", {{{"gbnls", "kinsol"}}, Jac::bicoloredSymbolical}, false,
           true, 2, with_warnings({warning_r("bicoloredSymbolical"), warning_n}),
           Solver::generic};
    c.expected.nls = "kinsol";
    v.push_back(c);
  }
  v.push_back({"bicolored_missing", {{}, Jac::bicoloredSymbolical}, true, false, 2,
               with_warnings({warning_b}), Solver::internal, true});
  v.push_back({"bicolored_symbolic", {{}, Jac::bicoloredSymbolical}, true, true, 2, {},
               Solver::internal, true, 6});
  v.push_back({"bicolored_no_forward", {{}, Jac::bicoloredSymbolical}, false, true, 2,
               with_warnings({warning_n})});
  {
    Case c{"dopri45_explicit", {{{"gbm", "dopri45"}}, Jac::numerical}, false, false, 0, {},
           Solver::none};
    c.expected = explicit_expected("dopri45");
    v.push_back(c);
  }
  {
    Case c{"adams_multistep", {{{"gbm", "adams"}}}, true, false, 0, {}, Solver::internal, true};
    c.expected.method = "adams";
    c.expected.kind = "Chosen RK method is fully implicit";
    c.expected.interpolation = "dense_output_errctrl";
    c.expected.emitting = "Hermite interpolation is used for emitting results ";
    c.effective = I::hermite_errctrl;
    v.push_back(c);
  }
  {
    Case c{"radau_with_kinsol", {{{"gbm", "radauIIA3"}, {"gbnls", "kinsol"}}}, true, false, 0,
           {}, Solver::generic, true};
    c.expected.method = "radauIIA3";
    c.expected.kind = "Chosen RK method is fully implicit";
    c.expected.nls = "kinsol";
    v.push_back(c);
  }
  {
    Case c{"richardson", {{{"gbm", "dopri45"}, {"gberr", "richardson"}}}, false, false, 0, {},
           Solver::none};
    c.expected = explicit_expected("dopri45");
    c.expected.richardson = true;
    v.push_back(c);
  }
  {
    Case c{"step_limits", {{}, Jac::unset, 0.25, 1e-3, true}, true, false, 0, {},
           Solver::internal, true};
    c.expected.max_step = "maximum step size 0.25";
    c.expected.initial_step = "initial step size 0.001";
    c.expected.restart = "NO";
    v.push_back(c);
  }
  {
    Case c{"zero_max_step", {{}, Jac::unset, 0.0, 0.0}, true, false, 0, {}, Solver::internal,
           true};
    v.push_back(c);
  }
  {
    Case c{"linear_interpolation", {{{"gbint", "linear"}, {"gbctrl", "const"}}}, true, false, 0,
           {}, Solver::internal, true};
    c.expected.ctrl = "const";
    c.expected.interpolation = "linear";
    c.expected.emitting = "Linear interpolation is used for emitting results ";
    c.effective = I::linear;
    v.push_back(c);
  }
  {
    Case c{"no_dense_formula_default", {{{"gbm", "heun"}}}, false, false, 0, {}, Solver::none};
    c.expected = explicit_expected("heun");
    c.expected.emitting = "Hermite interpolation is used for emitting results ";
    c.effective = I::hermite_errctrl;
    v.push_back(c);
  }
  {
    Case c{"no_dense_formula_dense_output", {{{"gbm", "heun"}, {"gbint", "dense_output"}}},
           false, false, 0, {}, Solver::none};
    c.expected = explicit_expected("heun");
    c.expected.interpolation = "dense_output";
    c.expected.emitting = "Hermite interpolation is used for emitting results ";
    c.effective = I::hermite;
    v.push_back(c);
  }
  {
    Case c{"hermite_b", {{{"gbint", "hermite_b"}}}, true, false, 0, {}, Solver::internal, true};
    c.expected.interpolation = "hermite_b";
    c.expected.emitting = "Hermite interpolation is used for emitting results ";
    c.effective = I::hermite_b;
    v.push_back(c);
  }
  {
    Case c{"ratio_one_single_rate", {{{"gbratio", "1"}}}, true, false, 0, {}, Solver::internal,
           true};
    v.push_back(c);
  }
  return v;
}

class SetUpCases : public Fixture, public ::testing::WithParamInterface<Case> {};

TEST_P(SetUpCases, LogsDecisionsAndBuildsSolver) {
  const Case& c = GetParam();
  install(c.flags);
  qbxlog::start_capture();
  auto g = gb::Gbode::make(3, 1, c.colors, c.sym, c.adj, {1e-5, 1e-5}, {});
  const std::string log = qbxlog::take_capture();
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(log, log_of(c.expected));
  EXPECT_EQ(g->interpolation, c.effective);
  EXPECT_EQ(g->nls.has_value(), c.solver == Solver::internal);
  EXPECT_EQ(g->generic_nls.has_value(), c.solver == Solver::generic);
  EXPECT_EQ(g->explicit_method, c.solver == Solver::none);
  EXPECT_FALSE(g->birate);
  EXPECT_EQ(g->fast, nullptr);
  if (g->nls) {
    EXPECT_EQ(g->nls->use_model_jacobian, c.use_symbolic);
    EXPECT_EQ(g->nls->jacobian_mode, c.jac_mode);
    EXPECT_EQ(g->nls->tol, 1e-5);
  }
  if (g->generic_nls) {
    EXPECT_EQ(g->generic_nls->use_model_jacobian, c.use_symbolic);
    EXPECT_EQ(g->generic_nls->n, 3u);
    const bool fully = g->tableau.kind == gb::tableau::MethodKind::FullyImplicit;
    EXPECT_EQ(g->generic_nls->n_unknowns, fully ? 3 * g->tableau.stages : 3u);
  }
  EXPECT_EQ(g->no_restart, c.flags.no_restart);
  EXPECT_EQ(g->max_step, c.flags.max_step.value_or(-1.0));
  EXPECT_EQ(g->initial_step, c.flags.initial_step.value_or(-1.0));
}

INSTANTIATE_TEST_SUITE_P(Flags, SetUpCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Fixture, SolverStreamOffWritesOnlyTheWarnings) {
  install({{}, Jac::symbolical});
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  qbxlog::start_capture();
  ASSERT_TRUE(gb::Gbode::make(2, 0, 0, false, false, {1e-6, 1e-6}, {}).has_value());
  EXPECT_EQ(qbxlog::take_capture(), warn(warning_n));
}

TEST_F(Fixture, FlagAndEstimatorErrorsAreReturnedUnchanged) {
  install({{{"gbm", "nope"}}});
  auto bad_method = gb::Gbode::make(2, 0, 0, false, false, {1e-6, 1e-6}, {});
  ASSERT_FALSE(bad_method.has_value());
  EXPECT_EQ(bad_method.error().message, gb::GbConf::from_flags().error().message);
  EXPECT_TRUE(bad_method.error().message.starts_with("unrecognized value `nope` for -gbm (accepted: "));

  install({{{"gbnls", "newton"}, {"gberr", "contractive_defect"}}});
  auto bad_estimator = gb::Gbode::make(2, 0, 0, false, false, {1e-6, 1e-6}, {});
  ASSERT_FALSE(bad_estimator.has_value());
  auto tab = gb::tableau::init(gb::GbMethod::esdirk4, gb::ErrMethod::contractive_defect, 2);
  EXPECT_EQ(bad_estimator.error().message,
            gb::tableau::finalize_error(tab.tableau, false).error().message);
}

TEST_F(Fixture, RatioInsideTheUnitIntervalBuildsTheFastIntegrator) {
  for (const char* ratio : {"0.5", "1e-3"}) {
    install({{{"gbratio", ratio}}});
    auto g = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, [](bool) { return 1; });
    ASSERT_TRUE(g.has_value()) << ratio << ": " << g.error().message;
    EXPECT_TRUE(g->birate);
    EXPECT_NE(g->fast, nullptr);
  }
  install({{{"gbratio", "0"}}});
  auto g = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->birate);
}

TEST_F(Fixture, MethodWithoutCoefficientsIsRefused) {
  for (const auto& choice : gb::conf::Names<gb::GbMethod>::choices) {
    if (gb::tableau_data::builder_of(choice.code) != nullptr) continue;
    install({{{"gbm", std::string(choice.text)}}});
    auto g = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message,
              "gbode method " + std::string(choice.text) + " is not available");
  }
}

TEST_F(Fixture, NonPositiveToleranceActsAsDefault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double tol : {0.0, -1e-3, -0.0, nan}) {
    auto g = gb::Gbode::make(2, 0, 0, true, false, {tol, 1e-2}, {});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->tol, 1e-6) << tol;
    EXPECT_EQ(g->nls->tol, 1e-6) << tol;
  }
  auto g = gb::Gbode::make(2, 0, 0, true, false, {3e-4, 1e-2}, {});
  EXPECT_EQ(g->tol, 3e-4);
}

TEST_F(Fixture, RecordSizesAndStartValues) {
  install({{{"gbm", "radauIIA3"}, {"gbctrl", "pi_34"}, {"gbctrl_filter", "0.5"}}});
  auto made = gb::Gbode::make(5, 3, 0, true, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(made.has_value());
  const gb::Gbode& g = *made;
  const std::size_t n = 5, s = g.tableau.stages;
  ASSERT_EQ(s, 3u);
  for (const std::vector<double>* v :
       {&g.y, &g.yt, &g.y_cmp, &g.y_cmp2, &g.y_left, &g.k_left, &g.y_right, &g.k_right,
        &g.y_old, &g.f_start, &g.y_prev, &g.stage_known, &g.err, &g.err_scale, &g.err_scaled,
        &g.y_event}) {
    EXPECT_EQ(*v, std::vector<double>(n, 0.0));
  }
  for (const std::vector<double>* v : {&g.k_prev, &g.k, &g.stage_y}) {
    EXPECT_EQ(*v, std::vector<double>(n * s, 0.0));
  }
  EXPECT_EQ(g.y_hist.size(), 4 * n);
  EXPECT_EQ(g.k_hist.size(), 4 * n);
  EXPECT_EQ(g.t_hist.size(), 4u);
  EXPECT_EQ(g.y_hist_save.size(), 2 * n);
  EXPECT_EQ(g.k_hist_save.size(), 2 * n);
  EXPECT_EQ(g.t_hist_save.size(), 2u);
  EXPECT_EQ(g.err_hist, std::vector<double>(4, 0.0));
  EXPECT_EQ(g.h_hist, std::vector<double>(4, 0.0));
  EXPECT_EQ(g.nominal, std::vector<double>(n, 1.0));
  EXPECT_EQ(g.dense_weights.size(), s);
  EXPECT_EQ(g.zc.size(), 3u);
  EXPECT_EQ(g.zc_left.size(), 3u);
  EXPECT_EQ(g.zc_right.size(), 3u);
  EXPECT_TRUE(g.crossed.empty());
  const std::vector<std::size_t> identity{0, 1, 2, 3, 4};
  EXPECT_EQ(g.fast_states, identity);
  EXPECT_EQ(g.slow_states, identity);
  EXPECT_EQ(g.sort_index, identity);
  EXPECT_EQ(g.n, n);
  EXPECT_EQ(g.hist_len, 4u);
  EXPECT_EQ(g.ctrl, gb::CtrlMethod::pi_34);
  EXPECT_EQ(g.ctrl_filter, 0.5);
  EXPECT_EQ(g.ctrl_order, g.tableau.ctrl_order);
  EXPECT_EQ(g.t_prev, std::numeric_limits<double>::infinity());
  EXPECT_EQ(g.t_stop, std::numeric_limits<double>::max());
  EXPECT_EQ(g.t_next, std::numeric_limits<double>::max());
  EXPECT_EQ(g.call_count, -1);
  EXPECT_TRUE(g.init_pending);
  EXPECT_FALSE(g.restart_pending);
  EXPECT_FALSE(g.fresh_start);
  EXPECT_EQ(g.n_fast, 0u);
  EXPECT_EQ(g.n_slow, n);
  EXPECT_EQ(g.stat_steps + g.stat_calls + g.stat_jacobians + g.stat_err_fails +
                g.stat_conv_fails + g.stat_inner_calls,
            0u);
}

TEST_F(Fixture, FallbackEstimatorOfTwoStep) {
  // esdirk4 resolves the default estimator to the two-step estimate; its fallback is the
  // estimator finalize_error returns.
  auto made = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(made.has_value());
  auto tab = gb::tableau::init(gb::GbMethod::esdirk4, gb::ErrMethod::default_, 2);
  auto fallback = gb::tableau::finalize_error(tab.tableau, true);
  ASSERT_TRUE(fallback.has_value());
  if (*fallback) {
    EXPECT_EQ(made->err_order, (*fallback)->order);
    EXPECT_EQ(made->err_estimator, static_cast<std::uint8_t>((*fallback)->method));
  } else {
    EXPECT_EQ(made->err_estimator, gb::no_estimator);
  }
  install({{{"gbm", "dopri45"}}});
  auto explicit_record = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
  EXPECT_EQ(explicit_record->err_estimator, gb::no_estimator);
}

TEST_F(Fixture, RestartWithoutSolverOnlySetsThePendingFlag) {
  install({{{"gbm", "dopri45"}}});
  auto g = gb::Gbode::make(2, 1, 0, false, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(g.has_value());
  g->t = 0.5;
  g->h = 0.01;
  g->y_old = {1.0, 2.0};
  g->init_pending = false;
  g->restart();
  EXPECT_TRUE(g->restart_pending);
  EXPECT_FALSE(g->init_pending);
  EXPECT_EQ(g->t, 0.5);
  EXPECT_EQ(g->h, 0.01);
  EXPECT_EQ(g->y_old, (std::vector<double>{1.0, 2.0}));
  EXPECT_FALSE(g->nls.has_value());
  EXPECT_FALSE(g->generic_nls.has_value());
}

TEST_F(Fixture, RestartRefreshesTheInternalSolverOnly) {
  auto g = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->nls.has_value());
  ASSERT_FALSE(g->nls->rates.empty());
  g->nls->jacobian_stale = false;
  std::fill(g->nls->rates.begin(), g->nls->rates.end(), 0.25);
  g->restart();
  EXPECT_TRUE(g->restart_pending);
  EXPECT_TRUE(g->nls->jacobian_stale);
  for (double r : g->nls->rates) EXPECT_EQ(r, std::numeric_limits<double>::max());

  install({{{"gbnls", "newton"}}});
  auto generic = gb::Gbode::make(2, 0, 0, true, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(generic->generic_nls.has_value());
  generic->generic_nls->jacobian_evaluations = 7;
  generic->generic_nls->lu = gb::GbLu::from_csc(1, std::vector<std::int32_t>{0, 1},
                                                std::vector<std::int32_t>{0},
                                                std::vector<double>{2.0});
  generic->restart();
  EXPECT_TRUE(generic->restart_pending);
  EXPECT_EQ(generic->generic_nls->jacobian_evaluations, 7u);
  EXPECT_TRUE(generic->generic_nls->lu.has_value());
}

TEST_F(Fixture, SetNominalsWritesOnlyTheRecordsEntries) {
  install({{{"gbm", "dopri45"}}});
  auto g = gb::Gbode::make(3, 0, 0, false, false, {1e-6, 1e-6}, {});
  ASSERT_TRUE(g.has_value());
  const double* data = g->nominal.data();
  g->set_nominals(std::vector<double>{2.0});
  EXPECT_EQ(g->nominal, (std::vector<double>{2.0, 1.0, 1.0}));
  g->set_nominals(std::vector<double>{5.0, 6.0, 7.0, 8.0, 9.0});
  EXPECT_EQ(g->nominal, (std::vector<double>{5.0, 6.0, 7.0}));
  EXPECT_EQ(g->nominal.data(), data);
  g->set_nominals({});
  EXPECT_EQ(g->nominal, (std::vector<double>{5.0, 6.0, 7.0}));
}

}  // namespace
