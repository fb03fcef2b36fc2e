// Initialization over the fake engine with a model whose initial solution is known: x = p and
// y = 2 p lambda (at lambda = 1: y = 2 p), the simplified problem x = p, y = 0. The generated
// nonlinear systems follow the homotopy path themselves when the continuation flag is set, so
// the fake model then solves at lambda = 1.
#include "quarbel_sim_meta/initialization.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/start_values.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "recording_engine.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_sim_meta::SimMeta;
using quarbel_sim_meta::StateSetInfo;
using quarbel_sim_meta::WTy;
using quarbel_testkit::fake_engine::FakeEngine;
using recording_engine::RecordingEngine;
using HomotopyCode = simflags::HomotopyOnFirstTry::Code;
using Texts = std::vector<std::string>;

std::uint64_t bit(int stream) {
  return std::uint64_t{1} << stream;
}

constexpr double P = 3.0;  // the parameter's start

Layout model_layout(LayoutOptions o = {}, std::uint32_t samples = 0) {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.real_params = 1;
  c.int_vars = 1;
  c.int_params = 1;
  c.bool_vars = 1;
  c.bool_params = 1;
  c.string_vars = 1;
  c.string_params = 1;
  c.relations = 1;
  c.zero_crossings = 1;
  c.samples = samples;
  c.state_set_jac = 4;
  c.removed_init = 1;
  return Layout::build(c, o);
}

SimMeta model_meta(const Layout& l) {
  SimMeta m;
  m.layout = l;
  m.model_prefix = "M";
  m.soti.reals = {"x", "der(x)", "y"};
  m.soti.ints = {{"i", 4}};
  m.soti.bools = {{"b", 1}};
  m.soti.strings = {{"s", "hi"}};
  m.params.reals = {{"p", P, true}};
  m.params.ints = {{"k", 7, false}};
  m.params.bools = {{"c", 0, true}};
  m.params.strings = {{"t", "txt"}};
  return m;
}

// The fake model. Every evaluation of the initial equations is written down as
// "<function> lambda=<g> cont=<flag>".
class Model : public RecordingEngine {
 public:
  explicit Model(const Layout& l) : RecordingEngine(l) {
    define_ok({"functionParameters", "functionUpdateBoundParameters",
               "functionUpdateBoundVariableAttributes", "functionRemovedInitialEquations",
               "functionUpdateRelations", "functionDAE", "initSample"});
    define("functionInitStartValues", [](FakeEngine& e) {
      const Layout& l = e.layout();
      e.put_f64(l.real_param_off, P);
      e.put_f64(l.real_start_off, 1.0);  // x's start
      return true;
    });
    define("functionInitialEquations",
           [this](FakeEngine& e) { return solve(e, "functionInitialEquations", false); });
    define("functionInitialEquations_lambda0",
           [this](FakeEngine& e) { return solve(e, "functionInitialEquations_lambda0", true); });
  }

  Texts evaluations;
  // The evaluation (counted from 1) after which the failed-system word is left at 1; 0 never.
  int fail_system_at = 0;
  // The evaluation that throws; 0 never.
  int throw_at = 0;

 private:
  bool solve(FakeEngine& e, std::string_view name, bool simplified) {
    const Layout& l = e.layout();
    const double lambda = e.get_f64(l.lambda_off);
    const std::int32_t cont = e.get_i32(l.homotopy_cont_off);
    std::ostringstream entry;
    entry << name << " lambda=" << lambda << " cont=" << cont;
    evaluations.push_back(entry.str());
    const int n = static_cast<int>(evaluations.size());
    if (n == throw_at) return false;
    const double p = e.get_f64(l.real_param_off);
    e.put_f64(l.real_off, p);
    e.put_f64(l.real_off + 8, -p);
    e.put_f64(l.real_off + 16, simplified ? 0.0 : 2.0 * p * (cont != 0 ? 1.0 : lambda));
    if (n == fail_system_at) e.put_i32(l.failed_nls_off, 1);
    return true;
  }
};

class Init : public driver_fixture::Captured {
 protected:
  void use_flags(const simflags::SimFlags& f) { simflags::set_flags(f); }
  static std::string joined() { return driver_fixture::joined(log()); }
};

// ---------------------------------------------------------------------------------------------
// Strategies

struct StrategyCase {
  std::string name;
  LayoutOptions options;
  std::optional<std::int32_t> ils;
  HomotopyCode first_try = simflags::HomotopyOnFirstTry::unset;
  int fail_system_at = 0;
  Texts evaluations;
  std::string homotopy_log;  // the texts on LOG_INIT_HOMOTOPY and LOG_ASSERT
  int seedings = 1;          // runs of functionParameters
};

std::ostream& operator<<(std::ostream& os, const StrategyCase& c) {
  return os << c.name;
}

LayoutOptions homotopy(std::uint8_t mode, bool lambda0 = true) {
  LayoutOptions o;
  o.has_homotopy = 1;
  o.homotopy_mode = mode;
  o.has_lambda0 = lambda0 ? 1 : 0;
  return o;
}

const std::string kNotice =
    "Model contains homotopy operator: Use adaptive homotopy method to solve initialization "
    "problem. To disable initialization with homotopy operator use \"-noHomotopyOnFirstTry\".\n";
const std::string kRule = "---------------------------\n";
const std::string kNoLambda0 =
    "No initialEquation_lambda0 was generated. Using normal initial equation system with "
    "lambda=0 instead.\n";

std::string equidistant_log(const std::vector<std::string>& lambdas, bool lambda0 = true) {
  std::string out =
      "Global homotopy with equidistant step size started.\nhomotopy process\n" + kRule;
  for (std::size_t i = 0; i < lambdas.size(); ++i) {
    out += "homotopy parameter lambda = " + lambdas[i] + "\n";
    if (i == 0 && !lambda0) out += kNoLambda0;
    out += "homotopy parameter lambda = " + lambdas[i] + " done\n" + kRule;
  }
  return out;
}

std::string adaptive_log(bool lambda0 = true) {
  return "Global homotopy with adaptive step size started.\nhomotopy process\n" + kRule +
         "solve simplified lambda0-DAE\n" + (lambda0 ? "" : kNoLambda0) +
         "solving simplified lambda0-DAE done\n" + kRule;
}

const std::string kIE = "functionInitialEquations";
const std::string kIE0 = "functionInitialEquations_lambda0";

std::vector<StrategyCase> strategy_cases() {
  using H = simflags::HomotopyOnFirstTry;
  const Texts direct = {kIE + " lambda=1 cont=0"};
  const Texts thirds = {kIE0 + " lambda=0 cont=0", kIE + " lambda=0.333333 cont=1",
                        kIE + " lambda=0.666667 cont=1", kIE + " lambda=1 cont=1"};
  const Texts adaptive = {kIE0 + " lambda=0 cont=0", kIE + " lambda=0 cont=1"};
  const std::string thirds_log = equidistant_log({"0", "0.333333", "0.666667", "1"});
  std::vector<StrategyCase> c;
  c.push_back({"NoHomotopyOperator", homotopy(1), {}, H::unset, 0, direct, "", 1});
  c.back().options.has_homotopy = 0;
  c.push_back({"EquidistantWithZeroSteps", homotopy(1), 0, H::unset, 0, direct, kNotice, 1});
  c.push_back({"EquidistantWithNegativeSteps", homotopy(1), -2, H::yes, 0, direct, "", 1});
  c.push_back(
      {"EquidistantDefaults", homotopy(1), {}, H::unset, 0, thirds, kNotice + thirds_log, 1});
  c.push_back({"EquidistantTwoSteps",
               homotopy(1),
               2,
               H::yes,
               0,
               {kIE0 + " lambda=0 cont=0", kIE + " lambda=0.5 cont=1", kIE + " lambda=1 cont=1"},
               equidistant_log({"0", "0.5", "1"}),
               1});
  c.push_back({"EquidistantWithoutLambda0",
               homotopy(1, false),
               1,
               H::yes,
               0,
               {kIE + " lambda=0 cont=0", kIE + " lambda=1 cont=1"},
               equidistant_log({"0", "1"}, false),
               1});
  c.push_back({"Adaptive", homotopy(2), {}, H::unset, 0, adaptive, kNotice + adaptive_log(), 1});
  c.push_back({"AdaptiveWithoutLambda0",
               homotopy(2, false),
               -1,
               H::yes,
               0,
               {kIE + " lambda=0 cont=0", kIE + " lambda=0 cont=1"},
               adaptive_log(false),
               1});
  c.push_back({"ModeZeroIsDirect", homotopy(0), {}, H::unset, 0, direct, kNotice, 1});
  c.push_back({"UnknownModeIsDirect", homotopy(7), {}, H::yes, 0, direct, "", 1});
  const std::string try_first = "Try to solve the initialization problem without homotopy first.\n";
  c.push_back({"WithoutHomotopyFirstSolves", homotopy(2), {}, H::no, 0, direct, try_first, 1});
  c.push_back(
      {"WithoutHomotopyFirstFails",
       homotopy(1),
       {},
       H::no,
       1,
       {kIE + " lambda=1 cont=0", kIE0 + " lambda=0 cont=0", kIE + " lambda=0.333333 cont=1",
        kIE + " lambda=0.666667 cont=1", kIE + " lambda=1 cont=1"},
       try_first +
           "Solving non-linear system 0 failed at time=0.\nFor more information please "
           "use -lv LOG_NLS.\n"
           "Failed to solve the initialization problem without homotopy method. If "
           "homotopy is available the homotopy method is used now.\n" +
           thirds_log,
       2});
  c.push_back({"WithoutHomotopyFirstOnADirectModel", homotopy(1), 0, H::no, 0, direct, "", 1});
  return c;
}

class Strategies : public Init, public testing::WithParamInterface<StrategyCase> {};

TEST_P(Strategies, SolveAlongTheChosenPath) {
  const StrategyCase& c = GetParam();
  simflags::SimFlags flags;
  flags.ils = c.ils;
  flags.homotopyOnFirstTry = c.first_try;
  use_flags(flags);
  const Layout l = model_layout(c.options);
  Model model(l);
  model.fail_system_at = c.fail_system_at;
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY) | bit(quarbel_solvers::LOG_ASSERT));
  const auto selection = d::init_model(model, 0, l, {}, 0.0, {}, nullptr);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(model.evaluations, c.evaluations);
  EXPECT_EQ(joined(), c.homotopy_log);
  EXPECT_EQ(model.calls("functionParameters"), c.seedings);
  EXPECT_EQ(model.get_f64(l.real_off), P);
  EXPECT_EQ(model.get_f64(l.real_off + 16), 2.0 * P);
  EXPECT_EQ(model.get_i32(l.homotopy_cont_off), 0);
  EXPECT_EQ(model.get_i32(l.initial_off), 0);
  EXPECT_EQ(model.get_i32(l.discrete_eval_off), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, Strategies, testing::ValuesIn(strategy_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The homotopy path file

std::string g16(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.16g", x);
  return buffer;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PathFile : public Init {
 protected:
  testkit::TempDir dir;
  Layout l = model_layout(homotopy(1));
  SimMeta meta = [this] {
    SimMeta m = model_meta(l);
    m.model_prefix = dir.path() + "/M";
    return m;
  }();
  std::string path = dir.path() + "/M_equidistant_global_homotopy.csv";
};

TEST_F(PathFile, HeaderAndOneRowPerStep) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY));
  Model model(l);
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, &meta));
  std::string expected = "\"lambda\",\"x\",\"der(x)\",\"y\"\n";
  for (int i = 0; i <= 3; ++i) {
    const double lambda = i / 3.0;
    const double y = i == 0 ? 0.0 : 2.0 * P;  // past lambda = 0 the systems follow the path
    expected += g16(lambda) + "," + g16(P) + "," + g16(-P) + "," + g16(y) + "\n";
  }
  EXPECT_EQ(file_text(path), expected);
  EXPECT_NE(joined().find("The homotopy path will be exported to " + path + ".\n"),
            std::string::npos);
}

TEST_F(PathFile, ReplacesAnOlderFile) {
  (void)dir.file("M_equidistant_global_homotopy.csv", std::string(4096, 'z'));
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY));
  Model model(l);
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, &meta));
  const auto text = file_text(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('z'), std::string::npos);
  EXPECT_EQ(text->rfind("1,3,-3,6\n"), text->size() - 9);
}

TEST_F(PathFile, NotWrittenWithoutTheStreamOrWithoutMetadata) {
  Model quiet(l);
  ASSERT_TRUE(d::init_model(quiet, 0, l, {}, 0.0, {}, &meta));
  EXPECT_FALSE(file_text(path));
  qbxlog::set_mask(~std::uint64_t{0});
  Model bare(l);
  ASSERT_TRUE(d::run_initialization(bare, 0, l, {}, 0.0, {}));
  EXPECT_FALSE(file_text(path));
  EXPECT_FALSE(file_text("M_equidistant_global_homotopy.csv"));
}

TEST_F(PathFile, AnUnwritablePlaceIsNoError) {
  meta.model_prefix = dir.path() + "/missing/M";
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY));
  Model model(l);
  EXPECT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, &meta));
}

TEST_F(PathFile, AFailingStepEndsTheRowsAndTheHomotopy) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY) | bit(quarbel_solvers::LOG_ASSERT));
  Model model(l);
  model.throw_at = 3;  // lambda = 2/3
  const auto selection = d::init_model(model, 0, l, {}, 0.0, {}, &meta);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().message, d::ASSERTION_FAILED);
  const auto text = file_text(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);  // header and two rows
  const std::string out = joined();
  EXPECT_NE(out.find("homotopy parameter lambda = 0.666667\nFailed to solve the initialization "
                     "problem with global homotopy with equidistant step size.\nUnable to solve "
                     "initialization problem.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("simulation terminated by an assertion"), std::string::npos);
  EXPECT_EQ(model.get_i32(l.homotopy_cont_off), 0);
  EXPECT_EQ(model.get_i32(l.initial_off), 1);
}

// In text layout the homotopy's ruled title opens no block, so none may be closed either: later
// blocks of the stream keep their indentation.
TEST_F(Init, HomotopyLeavesTheStreamsBlocksAsTheyWere) {
  for (std::uint8_t mode : {1, 2}) {
    const Layout l = model_layout(homotopy(mode));
    Model model(l);
    qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_HOMOTOPY));
    ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, nullptr));
    (void)log();
    qbxlog::info(quarbel_solvers::LOG_INIT_HOMOTOPY, true, "outer");
    qbxlog::info(quarbel_solvers::LOG_INIT_HOMOTOPY, false, "inner");
    qbxlog::close(quarbel_solvers::LOG_INIT_HOMOTOPY);
    const std::string raw = log();
    EXPECT_NE(raw.find("| | inner\n"), std::string::npos) << int{mode} << "\n" << raw;
  }
}

// A system left failed at the end of the equidistant homotopy.
TEST_F(Init, EquidistantHomotopyEndingWithAFailedSystem) {
  const Layout l = model_layout(homotopy(1));
  qbxlog::set_mask(bit(quarbel_solvers::LOG_ASSERT));
  Model model(l);
  model.fail_system_at = 4;
  model.put_f64(0, 0.0);
  const auto first = d::init_model(model, 0, l, {}, 0.25, {}, nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, d::ASSERTION_FAILED);
  const std::string expected =
      "Solving non-linear system 0 failed at time=0.25.\nFor more information please use -lv "
      "LOG_NLS.\n"
      "Failed to solve the initialization problem with global homotopy with equidistant step "
      "size.\nUnable to solve initialization problem.\n"
      "simulation terminated by an assertion at initialization\n";
  EXPECT_EQ(joined(), expected);
  EXPECT_EQ(model.get_f64(l.lambda_off), 1.0);
  // The notice is logged once per initialization.
  d::log_init_notice();
  EXPECT_EQ(joined(), "");
  Model again(l);
  again.fail_system_at = 4;
  ASSERT_FALSE(d::init_model(again, 0, l, {}, 0.25, {}, nullptr));
  EXPECT_EQ(joined(), expected);
}

TEST_F(Init, DirectSolveReportsTheFailedSystem) {
  const Layout l = model_layout();
  qbxlog::set_mask(bit(quarbel_solvers::LOG_ASSERT));
  Model model(l);
  model.fail_system_at = 1;
  model.put_f64(l.lambda_off, 0.5);
  model.put_i32(l.failed_nls_off, 9);
  const auto status = d::direct_initial_solve(model, 0, l.lambda_off, l.failed_nls_off);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(model.evaluations, (Texts{kIE + " lambda=1 cont=0"}));
  EXPECT_EQ(joined(),
            "Solving non-linear system 0 failed at time=0.\nFor more information please use -lv "
            "LOG_NLS.\n");
  Model thrown(l);
  thrown.throw_at = 1;
  EXPECT_EQ(d::direct_initial_solve(thrown, 0, l.lambda_off, l.failed_nls_off).error().message,
            d::ASSERTION_FAILED);
  EXPECT_EQ(joined(), "");
}

// ---------------------------------------------------------------------------------------------
// After the solve: the removed initial equations

struct RemovedCase {
  std::string name;
  std::optional<std::string> call_error;  // functionRemovedInitialEquations fails with it
  std::int32_t index;
  double residual;
  Texts equations;
  std::string error;  // empty: success
  std::string log;
};

std::ostream& operator<<(std::ostream& os, const RemovedCase& c) {
  return os << c.name;
}

const std::string kStoring =
    "Error in initialization. Storing results and exiting.\nUse -lv=LOG_INIT -w for more "
    "information.\n";

class Removed : public Init, public testing::WithParamInterface<RemovedCase> {};

TEST_P(Removed, Consistency) {
  const RemovedCase& c = GetParam();
  const Layout l = model_layout();
  SimMeta meta = model_meta(l);
  meta.spare_lists[1] = c.equations;
  Model model(l);
  if (c.call_error) model.failures["functionRemovedInitialEquations"] = *c.call_error;
  model.define("functionRemovedInitialEquations", [&c](FakeEngine& e) {
    e.put_i32(e.layout().removed_init_index_off, c.index);
    e.put_f64(e.layout().removed_init_value_off, c.residual);
    return true;
  });
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT));
  const auto selection = d::init_model(model, 0, l, {}, 0.0, {}, &meta);
  const std::string out = joined();
  if (c.error.empty()) {
    EXPECT_TRUE(selection);
  } else {
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().message, c.error);
  }
  const std::size_t from = out.find("initialization method");
  const std::size_t to = out.find("### END");
  ASSERT_NE(from, std::string::npos) << out;
  const std::size_t start = out.find('\n', from) + 1;
  EXPECT_EQ(out.substr(start, to == std::string::npos ? std::string::npos : to - start), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Removed,
    testing::Values(
        RemovedCase{"Consistent", std::nullopt, 0, 5.0, {"a = b"}, "", ""},
        RemovedCase{"Inconsistent",
                    "the removed initial equations are inconsistent",
                    0,
                    0.0,
                    {},
                    "initialization failed",
                    kStoring},
        RemovedCase{
            "OtherErrorPassesThrough", "division by zero", 0, 0.0, {}, "division by zero", ""},
        RemovedCase{"ResidualOfTheFirst",
                    std::nullopt,
                    1,
                    0.125,
                    {"x = 1", "y = 2"},
                    "initialization failed",
                    "The initialization problem is inconsistent due to the following equation: 0 "
                    "!= 0.125 = x = 1\n" +
                        kStoring},
        RemovedCase{"IndexPastTheTexts",
                    std::nullopt,
                    2,
                    -1e-7,
                    {"x = 1"},
                    "initialization failed",
                    "The initialization problem is inconsistent due to the following equation: 0 "
                    "!= -1e-07 = \n" +
                        kStoring},
        RemovedCase{"NegativeIndex",
                    std::nullopt,
                    -1,
                    2.0,
                    {"x = 1"},
                    "initialization failed",
                    "The initialization problem is inconsistent due to the following equation: 0 "
                    "!= 2 = \n" +
                        kStoring}),
    [](const auto& info) { return info.param.name; });

TEST_F(Init, RemovedEquationTextNeedsMetadata) {
  const Layout l = model_layout();
  Model model(l);
  model.define("functionRemovedInitialEquations", [](FakeEngine& e) {
    e.put_i32(e.layout().removed_init_index_off, 1);
    return true;
  });
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT));
  EXPECT_EQ(d::run_initialization(model, 0, l, {}, 0.0, {}).error().message,
            d::INITIALIZATION_FAILED);
  EXPECT_NE(joined().find("following equation: 0 != 0 = \n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Printouts

class Printouts : public Init {
 protected:
  Layout l = model_layout();
  SimMeta meta = model_meta(l);
  Model model{l};
  void fill() {
    const double reals[] = {3.0, -3.0, 6.0};
    for (std::uint32_t q = 0; q < 3; ++q) {
      model.put_f64(l.real_off + 8 * q, reals[q]);
      model.put_f64(l.pre_real_off + 8 * q, reals[q] / 2);
      model.put_f64(l.real_start_off + 8 * q, q + 0.5);
      model.put_f64(l.real_nominal_off + 8 * q, q == 2 ? 0.001 : 1.0);
    }
    model.put_i32(l.int_var_off, 12);
    model.put_i32(l.pre_int_off, 11);
    model.put_i32(l.bool_var_off, 1);
    model.put_i32(l.pre_bool_off, 0);
    model.strings[l.string_var_off] = "now";
    model.put_f64(l.real_param_off, 2.5);
    model.put_i32(l.int_param_off, -8);
    model.put_i32(l.bool_param_off, 1);
    model.strings[l.string_param_off] = "value";
  }
};

TEST_F(Printouts, ParameterValues) {
  fill();
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_V));
  d::log_parameter_values(model, 0, meta);
  EXPECT_EQ(joined(),
            "parameter values\n"
            "| real parameters\n"
            "| | [1] parameter Real p(start=3, fixed=true) = 2.5\n"
            "| integer parameters\n"
            "| | [1] parameter Integer k(start=7, fixed=false) = -8\n"
            "| boolean parameters\n"
            "| | [1] parameter Boolean c(start=false, fixed=true) = true\n"
            "| string parameters\n"
            "| | [1] parameter String t(start=\"txt\") = \"value\"\n");
}

TEST_F(Printouts, ParameterStartsFromOverridesThenImports) {
  meta.params.reals.push_back({"q", 1.0, false});
  meta.params.ints.push_back({"m", 1, true});
  meta.params.bools.push_back({"e", 1, true});
  // Imports (running index): p 5, q 6, k 7, m 8, c 9, e 10.
  d::stores().imports =
      d::StartImports{false, 0, 1, "f", {{5, 9.5}, {6, 4.0}, {7, 1e12}, {9, 0.5}, {10, 0.0}}, 0};
  d::set_param_overrides({{l.real_param_off, WTy::Real, -1.0}}, {}, {});
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_V));
  d::log_parameter_values(model, 0, meta);
  const std::string out = joined();
  for (std::string_view line : {"[1] parameter Real p(start=-1, fixed=true) = 0\n",
                                "[2] parameter Real q(start=4, fixed=false) = 0\n",
                                "[1] parameter Integer k(start=2147483647, fixed=false) = 0\n",
                                "[2] parameter Integer m(start=1, fixed=true) = 0\n",
                                "[1] parameter Boolean c(start=true, fixed=true) = false\n",
                                "[2] parameter Boolean e(start=false, fixed=true) = false\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST_F(Printouts, EmptyKindsHaveNoBlock) {
  meta.params = {};
  meta.params.ints = {{"k", 7, true}};
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_V));
  d::log_parameter_values(model, 0, meta);
  EXPECT_EQ(joined(),
            "parameter values\n| integer parameters\n| | [1] parameter Integer k(start=7, "
            "fixed=true) = 0\n");
}

TEST_F(Printouts, SolutionOfTheInitialization) {
  fill();
  meta.soti.real_flags = {false, false, true};
  d::stores().imports = d::StartImports{false, 0, 1, "f", {{3, 9.0}}, 0};  // i
  qbxlog::set_mask(bit(quarbel_solvers::LOG_SOTI));
  d::log_initial_solution(model, 0, meta);
  EXPECT_EQ(joined(),
            "### SOLUTION OF THE INITIALIZATION ###\n"
            "| states variables\n"
            "| | [1] Real x(start=0.5, nominal=1) = 3 (pre: 1.5)\n"
            "| derivatives variables\n"
            "| | [2] Real der(x) = -3 (pre: -1.5)\n"
            "| other real variables\n"
            "| | [3] Real y(nominal=0.001) = 6 (pre: 3)\n"
            "| integer variables\n"
            "| | [1] Integer i(start=9) = 12 (pre: 11)\n"
            "| boolean variables\n"
            "| | [1] Boolean b(start=true) = true (pre: false)\n"
            "| string variables\n"
            "| | [1] String s(start=\"hi\") = \"now\" (pre: \"now\")\n");
}

TEST_F(Printouts, SolutionWithoutStatesOrWithTooFewNames) {
  fill();
  meta.soti.ints.clear();
  meta.soti.bools.clear();
  meta.soti.strings.clear();
  meta.soti.int_flags = {true};
  meta.soti.reals = {"x", "der(x)"};
  qbxlog::set_mask(bit(quarbel_solvers::LOG_SOTI));
  d::log_initial_solution(model, 0, meta);
  EXPECT_EQ(joined(),
            "### SOLUTION OF THE INITIALIZATION ###\n| states variables\n"
            "| | [1] Real x(start=0.5, nominal=1) = 3 (pre: 1.5)\n| derivatives variables\n"
            "| | [2] Real der(x) = -3 (pre: -1.5)\n");
  meta.soti.reals = {"x"};
  d::log_initial_solution(model, 0, meta);
  EXPECT_EQ(joined(), "### SOLUTION OF THE INITIALIZATION ###\n");
  LayoutCounts c;
  c.other_reals = 2;
  const Layout flat = Layout::build(c, {});
  SimMeta m;
  m.layout = flat;
  m.soti.reals = {"a", "b"};
  m.soti.ints = {{"n", 3}};
  m.soti.int_flags = {true};
  RecordingEngine e(flat);
  e.put_f64(flat.real_off + 8, 2.0);
  d::log_initial_solution(e, 0, m);
  EXPECT_EQ(joined(),
            "### SOLUTION OF THE INITIALIZATION ###\n| other real variables\n"
            "| | [1] Real a(start=0, nominal=0) = 0 (pre: 0)\n"
            "| | [2] Real b(start=0, nominal=0) = 2 (pre: 0)\n"
            "| integer variables\n"
            "| | [1] Integer n = 0 (pre: 0)\n");
}

TEST_F(Printouts, WrittenByInitializationOnlyWithMetadata) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT_V) | bit(quarbel_solvers::LOG_SOTI) |
                   bit(quarbel_solvers::LOG_STDOUT));
  meta.spare_lists[0] = {"first warning", "second warning"};
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, &meta));
  const std::string out = joined();
  EXPECT_EQ(out.find("first warning\nsecond warning\n"), 0u) << out;
  EXPECT_NE(out.find("| | [1] parameter Real p(start=3, fixed=true) = 3\n"), std::string::npos);
  EXPECT_NE(out.find("| | [3] Real y(start=0, nominal=0) = 6 (pre: 0)\n"), std::string::npos)
      << out;
  Model bare(l);
  ASSERT_TRUE(d::run_initialization(bare, 0, l, {}, 0.0, {}));
  const std::string without = joined();
  EXPECT_EQ(without.find("parameter values"), std::string::npos);
  EXPECT_EQ(without.find("SOLUTION"), std::string::npos);
  EXPECT_EQ(without.find("warning"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// -iim none, the state selection and the discrete part

StateSetInfo one_state_of_two(const Layout& l) {
  StateSetInfo s;
  const std::uint32_t j = l.state_set_jac_off;
  s.candidate_addresses = {l.real_off, l.real_off + 16};  // x and y
  s.state_addresses = {l.real_param_off};
  s.selection_words = {l.int_param_off, l.bool_param_off};
  s.seed_addresses = {j, j + 8};
  s.result_addresses = {j + 16};
  s.candidate_names = {"x", "y"};
  s.candidates = 2;
  s.states = 1;
  s.rows = 1;
  return s;
}

// The state sets' Jacobian: the result of seeding candidate c is column[c] of the current run.
void define_jacobian(FakeEngine& e, std::vector<std::vector<double>> runs) {
  e.define("functionStateSetJacobians", [runs, n = 0](FakeEngine& m) mutable {
    const std::uint32_t j = m.layout().state_set_jac_off;
    const std::size_t run = std::min<std::size_t>(n++ / 2, runs.size() - 1);
    const double result = m.get_f64(j) == 1.0 ? runs[run][0] : runs[run][1];
    m.put_f64(j + 16, result);
    return true;
  });
}

TEST_F(Init, WithoutInitializationEverythingElseRuns) {
  simflags::SimFlags flags;
  flags.iim = simflags::InitMethod::none;
  use_flags(flags);
  const Layout l = model_layout({}, 1);
  const SimMeta meta = model_meta(l);
  const std::vector<StateSetInfo> sets = {one_state_of_two(l)};
  Model model(l);
  define_jacobian(model, {{1.0, 1.0}});
  model.put_i32(l.failed_nls_off, 7);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_INIT) | bit(quarbel_solvers::LOG_INIT_V) |
                   bit(quarbel_solvers::LOG_SOTI));
  const auto selection = d::init_model(model, 0, l, {}, 0.0, sets, &meta);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_TRUE(model.evaluations.empty());
  EXPECT_EQ(model.calls("functionRemovedInitialEquations"), 0);
  EXPECT_EQ(model.get_i32(l.failed_nls_off), 0);
  const std::string out = joined();
  EXPECT_NE(out.find("initialization method: none            [sets all variables to their start "
                     "values and skips the initialization process]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("parameter values\n"), std::string::npos);
  EXPECT_NE(out.find("### SOLUTION OF THE INITIALIZATION ###\n"), std::string::npos);
  EXPECT_EQ(model.calls("functionStateSetJacobians"), 2);
  ASSERT_EQ(selection->pivots.size(), 1u);
  EXPECT_EQ(model.calls("functionDAE"), 1);
  EXPECT_EQ(model.calls("initSample"), 1);
  EXPECT_EQ(model.get_i32(l.initial_off), 0);
  EXPECT_EQ(model.get_i32(l.discrete_eval_off), 0);
}

struct SelectionCase {
  std::string name;
  std::vector<std::vector<double>> runs;  // Jacobian entries for x and y, per run
  int jacobian_calls;
  bool warned;
  double state;  // the state slot afterwards
};

std::ostream& operator<<(std::ostream& os, const SelectionCase& c) {
  return os << c.name;
}

class Selection : public Init, public testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, RunTwiceWhenTheFirstRunChanges) {
  const SelectionCase& c = GetParam();
  const Layout l = model_layout();
  const std::vector<StateSetInfo> sets = {one_state_of_two(l)};
  Model model(l);
  define_jacobian(model, c.runs);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  const auto selection = d::init_model(model, 0, l, {}, 0.0, sets, nullptr);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(model.calls("functionStateSetJacobians"), c.jacobian_calls);
  EXPECT_EQ(joined().find("Cannot initialize the dynamic state selection in an unique way. Use "
                          "-lv LOG_DSS to see the switching state set.\n") != std::string::npos,
            c.warned);
  EXPECT_EQ(model.get_f64(l.real_param_off), c.state);
}

// Fresh pivots hold y at the dummy position and x as the state; the state slot is the real
// parameter (3 after the parameters are set).
INSTANTIATE_TEST_SUITE_P(
    Runs, Selection,
    testing::Values(SelectionCase{"Unchanged", {{1.0, 1.0}}, 2, false, P},
                    SelectionCase{"ChangedOnce", {{1.0, 0.5}}, 4, false, 2.0 * P},
                    SelectionCase{"ChangedTwice", {{1.0, 0.5}, {0.5, 1.0}}, 4, true, P},
                    SelectionCase{"SingularIsTolerated", {{0.0, 0.0}}, 2, false, P}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Re-initialization and the wrappers

TEST_F(Init, ASecondRunStartsFromClearedState) {
  const Layout l = model_layout();
  Model model(l);
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, nullptr));
  model.put_i32(l.relation_off, 1);
  model.put_i32(l.relation_marked_off, 1);
  d::stores().init_notice_logged = true;
  d::stores().terminate_reported = true;
  d::stores().steady_reported = true;
  model.queue_warning(d::RawWarning{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});  // an error-level record
  ASSERT_TRUE(*d::drain_asserts(model, 0, 1, false));
  ASSERT_TRUE(d::stores().pending_assert);
  d::stores().event_while_held = true;
  d::stores().noted_while_held = true;
  d::set_assert_hold(1);
  model.define("functionDAE", [](FakeEngine& e) {
    // The relations were reset before the discrete part saw them.
    return e.get_i32(e.layout().relation_marked_off) == -1;
  });
  model.define("functionParameters",
               [](FakeEngine& e) { return e.get_i32(e.layout().relation_off) == -1; });
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, nullptr));
  EXPECT_FALSE(d::stores().init_notice_logged);
  EXPECT_FALSE(d::stores().terminate_reported);
  EXPECT_FALSE(d::stores().steady_reported);
  EXPECT_FALSE(d::stores().pending_assert);
  EXPECT_FALSE(d::stores().event_while_held);
  EXPECT_FALSE(d::stores().noted_while_held);
  EXPECT_EQ(d::assert_hold(), 0);
}

double ticks = 0.0;
double tick_clock() {
  return ticks += 1.0;
}

TEST_F(Init, InitializationTimers) {
  ticks = 0.0;
  quarbel_sim_meta::rtclock::TIMER.store(&tick_clock);
  quarbel_sim_meta::rtclock::enable(true);
  const Layout l = model_layout();
  Model model(l);
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, nullptr));
  const auto* c = quarbel_sim_meta::rtclock::enabled();
  ASSERT_NE(c, nullptr);
  // The time before initialization (slot 6 from 0 to the first tick) is taken once.
  EXPECT_EQ(c->accumulated[quarbel_sim_meta::rtclock::PRE_INIT], 1.0);
  EXPECT_EQ(c->start[quarbel_sim_meta::rtclock::INIT], 2.0);
  EXPECT_EQ(c->count[quarbel_sim_meta::rtclock::INIT], 1u);
  const double first = c->accumulated[quarbel_sim_meta::rtclock::INIT];
  EXPECT_GT(first, 0.0);
  EXPECT_EQ(first, ticks - 2.0);
  ASSERT_TRUE(d::init_model(model, 0, l, {}, 0.0, {}, nullptr));
  EXPECT_EQ(c->accumulated[quarbel_sim_meta::rtclock::PRE_INIT], 1.0);
  EXPECT_EQ(c->count[quarbel_sim_meta::rtclock::INIT], 2u);
  EXPECT_GT(c->accumulated[quarbel_sim_meta::rtclock::INIT], first);
  quarbel_sim_meta::rtclock::enable(false);
  quarbel_sim_meta::rtclock::TIMER.store(nullptr);
}

TEST_F(Init, TerminateAtInitializationIsReported) {
  const Layout l = model_layout();
  Model model(l);
  model.define("functionDAE", [](FakeEngine& e) {
    e.put_i32(e.layout().terminate_off, 1);
    return true;
  });
  model.terminate_record = d::TerminateRecord{"done early", "", 0, 0, 0, 0, false};
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  ASSERT_TRUE(d::run_initialization(model, 0, l, {}, 1.5, {}));
  EXPECT_EQ(joined(),
            "Simulation call terminate() at initialization (time 1.500000)\nMessage : done "
            "early\n");
  EXPECT_TRUE(d::stores().terminate_reported);
  // Without terminate() nothing is reported.
  Model quiet(l);
  ASSERT_TRUE(d::run_initialization(quiet, 0, l, {}, 1.5, {}));
  EXPECT_EQ(joined(), "");
}

TEST_F(Init, TheCEntryUsesTheMetadataAndLogsTheEventStatus) {
  const Layout l = model_layout();
  SimMeta meta = model_meta(l);
  meta.start_time = 2.0;
  meta.relation_names = {"x > 0"};
  meta.state_sets = {one_state_of_two(l)};
  Model model(l);
  define_jacobian(model, {{1.0, 1.0}});
  qbxlog::set_mask(bit(quarbel_solvers::LOG_EVENTS));
  const auto selection = d::run_initialization_model(model, 0, meta);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->pivots.size(), 1u);
  EXPECT_EQ(model.get_f64(0), 2.0);
  EXPECT_NE(joined().find("x > 0"), std::string::npos);
}

TEST_F(Init, ModelErrorsEndInitialization) {
  struct Row {
    std::string failing;
    std::int32_t initial;  // the initial flag left behind
  };
  for (const Row& row : {Row{"functionParameters", 0}, Row{"functionInitialEquations", 1},
                         Row{"functionUpdateRelations", 1}, Row{"functionDAE", 1}}) {
    const Layout l = model_layout();
    Model model(l);
    model.failures[row.failing] = "model error in " + row.failing;
    const auto selection = d::init_model(model, 0, l, {}, 0.0, {}, nullptr);
    ASSERT_FALSE(selection) << row.failing;
    EXPECT_EQ(selection.error().message, "model error in " + row.failing);
    EXPECT_EQ(model.get_i32(l.initial_off), row.initial) << row.failing;
  }
}

// ---------------------------------------------------------------------------------------------
// The order of work over a table of flag sets

struct OrderCase {
  std::string name;
  LayoutOptions options;
  // Sets flags, stores and metadata; `csv` names a readable input file.
  std::function<void(simflags::SimFlags&, SimMeta&, const std::string& csv)> setup;
  int fail_system_at;
  Texts expected;
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
  return os << c.name;
}

Texts operator+(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<OrderCase> order_cases() {
  const Texts head = {"write time", "functionInitDelay (absent)", "write relations",
                      "write marked relations", "write relation mark"};
  const auto seeding = [](bool old_real) {
    const Texts starts = {"write int vars", "write bool vars", "string string vars", "write reals"};
    Texts set = Texts{"functionParameters", "functionInitStartValues"} + starts + Texts{"seed pre"};
    if (old_real) set.push_back("copy reals -> old reals");
    return set + starts +
           Texts{"functionUpdateBoundParameters", "functionUpdateBoundVariableAttributes",
                 "functionInitSpatialDistribution (absent)", "write discrete eval"};
  };
  // The seeding after functionParameters and functionInitStartValues.
  const Texts plain = seeding(false);
  const Texts seeding_after_starts(plain.begin() + 2, plain.end());
  const Texts statics = {"static data linear", "static data nonlinear", "write initial"};
  const Texts direct = {"write lambda", "write failed nls", "functionInitialEquations"};
  const Texts removed = {"functionRemovedInitialEquations"};
  const auto discrete = [](bool old_real) {
    Texts d = {"seed pre"};
    if (old_real) d.push_back("write old reals");
    return d + Texts{"functionUpdateRelations",
                     "write pre relations",
                     "write stored relations",
                     "write pre relations",
                     "functionDAE",
                     "initSample",
                     "write stored relations",
                     "write pre relations",
                     "write discrete eval",
                     "write relation mark",
                     "write settled relations",
                     "write pre zero crossings",
                     "write marked relations",
                     "write relation mark",
                     "zero-crossing functions",
                     "write relation mark",
                     "write initial",
                     "step 3"};
  };
  LayoutOptions adaptive = homotopy(2);
  adaptive.old_real = 1;
  using H = simflags::HomotopyOnFirstTry;
  return {
      {"Symbolic",
       {},
       [](auto&, auto&, auto&) {},
       0,
       head + seeding(false) + statics + Texts{"seed pre"} + direct + removed + discrete(false)},
      {"Overrides",
       {},
       [](auto&, SimMeta& m, auto&) {
         const Layout& l = m.layout;
         d::set_param_overrides({{l.real_param_off, WTy::Real, 7.0}},
                                {{l.int_var_off, WTy::Integer, 2.0}}, {{l.string_var_off, "over"}});
       },
       0,
       head +
           Texts{"functionParameters", "write real params", "string string vars",
                 "functionInitStartValues", "write int vars", "write bool vars",
                 "string string vars", "write int vars", "string string vars", "write reals",
                 "seed pre",
                 // The start override, then the metadata starts and the overrides again.
                 "write int vars", "write bool vars", "string string vars", "write int vars",
                 "string string vars", "write reals", "functionUpdateBoundParameters",
                 "functionUpdateBoundVariableAttributes",
                 "functionInitSpatialDistribution (absent)", "write discrete eval"} +
           statics + Texts{"seed pre"} + direct + removed + discrete(false)},
      {"CsvInput",
       {},
       [](simflags::SimFlags& f, SimMeta& m, const std::string& csv) {
         f.csvInput = csv;
         m.input_vars = {{"u", 0, m.layout.real_start_off + 16, true}};
       },
       0,
       head + Texts{"functionParameters", "functionInitStartValues", "write real starts"} +
           seeding_after_starts + statics + Texts{"seed pre"} + direct + removed + discrete(false)},
      {"None",
       {},
       [](simflags::SimFlags& f, auto&, auto&) { f.iim = simflags::InitMethod::none; },
       0,
       head + seeding(false) + statics + Texts{"write failed nls"} + discrete(false)},
      {"AdaptiveWithSecondRealBlock", adaptive, [](auto&, auto&, auto&) {}, 0,
       head + seeding(true) + statics +
           Texts{"seed pre", "copy reals -> old reals", "write lambda", "write failed nls",
                 "functionInitialEquations_lambda0", "write failed nls",
                 "write homotopy continuation", "functionInitialEquations",
                 "write homotopy continuation"} +
           removed + discrete(true)},
      {"WithoutHomotopyFirstFails", homotopy(1),
       [](simflags::SimFlags& f, auto&, auto&) {
         f.homotopyOnFirstTry = H::no;
         f.ils = 1;
       },
       1,
       head + seeding(false) + statics + Texts{"seed pre"} + direct + seeding(false) +
           Texts{"write lambda", "write failed nls", "functionInitialEquations_lambda0",
                 "write homotopy continuation", "write lambda", "write failed nls",
                 "functionInitialEquations", "write homotopy continuation", "write lambda"} +
           removed + discrete(false)},
  };
}

class Order : public Init, public testing::WithParamInterface<OrderCase> {};

TEST_P(Order, StepsInOrderAndDiscreteWordCleared) {
  const OrderCase& c = GetParam();
  const Layout l = model_layout(c.options, 1);
  SimMeta meta = model_meta(l);
  const testkit::TempDir dir;
  simflags::SimFlags flags;
  c.setup(flags, meta, dir.file("input.csv", "time,u\n0,1\n1,3\n"));
  use_flags(flags);
  Model model(l);
  model.fail_system_at = c.fail_system_at;
  // The seeding's 2 stays in the discrete-evaluation word until the discrete part is done.
  model.define("functionDAE", [&l](FakeEngine& e) { return e.get_i32(l.discrete_eval_off) == 2; });
  const auto selection = d::init_model(model, 0, l, meta.input_vars, 0.5, {}, &meta);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(model.take(), c.expected);
  EXPECT_EQ(model.get_i32(l.discrete_eval_off), 0);
  EXPECT_EQ(model.get_i32(l.initial_off), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, Order, testing::ValuesIn(order_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
