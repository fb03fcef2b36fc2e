// Configuration of the generic Runge-Kutta integrator from the raw "-gb…" flag pairs. The pairs
// are filled the way the flag parser fills them (name without the dash, empty value for a
// switch) and installed on the thread with set_flags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace simflags = quarbel_solvers::simflags;
using gb::CtrlMethod;
using gb::ErrMethod;
using gb::GbConf;
using gb::GbFastConf;
using gb::GbMethod;
using gb::Interpolation;
using gb::NlsMethod;
using Pairs = std::vector<simflags::NamedText>;

void install(const Pairs& pairs) {
  simflags::SimFlags flags;
  flags.gb_options = pairs;
  simflags::set_flags(std::move(flags));
}

// The 62 method names of -gbm in value order, written out here as users read them.
constexpr std::string_view method_names =
    "adams, expl_euler, impl_euler, trapezoid, sdirk2, sdirk3, sdirk4, esdirk2, esdirk3, esdirk4, "
    "esdirk4s7, sirk3l, sirk3, sirk3s5, sirk4lag, sirk4, sirk5, sirk4s6, sirk5s6, sirk5s7, "
    "sirk6s7, sirk6s8, sirk5s7l5, firk7, radauIA2, radauIA3, radauIA4, radauIIA2, radauIIA3, "
    "radauIIA4, radauIIA5, radauIIA6, radauIIA7, lobattoIIIA3, lobattoIIIA4, lobattoIIIB3, "
    "lobattoIIIB4, lobattoIIIC3, lobattoIIIC4, gauss2, gauss3, gauss4, gauss5, gauss6, merson, "
    "mersonSsc1, mersonSsc2, heun, fehlberg12, fehlberg45, fehlberg78, fehlbergSsc1, "
    "fehlbergSsc2, rk810, rk1012, rk1214, dopri45, dopriSsc1, dopriSsc2, tsit5, rungekutta, "
    "rungekuttaSsc";
constexpr std::string_view nls_names = "newton, kinsol, experimental-kinsol, internal";
constexpr std::string_view ctrl_names =
    "i, pi_33, pi_34, pi_42, pid_h312, pid_soederlind, pid_stiff, pc, pc_hybrid, pi_h211, "
    "pi_h0_211, pid_h0_312, pid_h0_321, ppid, const";
constexpr std::string_view int_names =
    "linear, hermite, hermite_a, hermite_b, hermite_errctrl, dense_output, dense_output_errctrl";
constexpr std::string_view err_names =
    "default, richardson, embedded, two_step, contractive_defect, contractive_filter";

std::string unrecognized(std::string_view value, std::string_view flag, std::string_view names) {
  return "unrecognized value `" + std::string(value) + "` for -" + std::string(flag) +
         " (accepted: " + std::string(names) + ")";
}

std::string out_of_range(std::string_view flag, std::string_view text) {
  return "Flag -" + std::string(flag) + " has to be between 0.0 and 1.0, but " +
         std::string(text) + " was given.";
}

GbConf with(void (*edit)(GbConf&)) {
  GbConf conf;
  edit(conf);
  return conf;
}

struct ConfCase {
  const char* name;
  Pairs pairs;
  std::optional<GbConf> expected;  // nullopt: fails with `error`
  std::string error;
};

void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.name; }

ConfCase accepted(const char* name, Pairs pairs, GbConf expected) {
  return ConfCase{name, std::move(pairs), expected, {}};
}

ConfCase refused(const char* name, Pairs pairs, std::string error) {
  return ConfCase{name, std::move(pairs), std::nullopt, std::move(error)};
}

class GbConfFromFlags : public ::testing::TestWithParam<ConfCase> {};

TEST_P(GbConfFromFlags, ReadsTheRawPairs) {
  const ConfCase& c = GetParam();
  install(c.pairs);
  const quarbel::Result<GbConf> conf = GbConf::from_flags();
  if (c.expected) {
    ASSERT_TRUE(conf) << conf.error().message;
    EXPECT_EQ(*conf, *c.expected);
    // Equality of reals would let -0 pass for +0; the sign is kept as given.
    EXPECT_EQ(std::signbit(conf->ratio), std::signbit(c.expected->ratio));
  } else {
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GbConfFromFlags,
    ::testing::Values(
        accepted("no_gb_flags", {},
                 with([](GbConf& c) {
                   c.method = GbMethod::esdirk4;
                   c.nls_method = NlsMethod::internal;
                   c.ctrl = CtrlMethod::pid_h312;
                   c.interpolation = Interpolation::dense_output_errctrl;
                   c.err_method = ErrMethod::default_;
                   c.ctrl_filter = 1.0;
                   c.ratio = 0.0;
                   c.ctrl_fhr = false;
                   c.ctrl_evnt_reinit = false;
                 })),
        accepted("every_field_set",
                 {{"gbm", "radauIIA5"},
                  {"gbnls", "experimental-kinsol"},
                  {"gbctrl", "const"},
                  {"gbint", "hermite_b"},
                  {"gberr", "contractive_filter"},
                  {"gbctrl_filter", "0.25"},
                  {"gbratio", "1e-1"},
                  {"gbctrl_fhr", ""},
                  {"gbctrl_evnt_reinit", ""}},
                 with([](GbConf& c) {
                   c.method = GbMethod::radauIIA5;
                   c.nls_method = NlsMethod::experimental_kinsol;
                   c.ctrl = CtrlMethod::const_;
                   c.interpolation = Interpolation::hermite_b;
                   c.err_method = ErrMethod::contractive_filter;
                   c.ctrl_filter = 0.25;
                   c.ratio = 0.1;
                   c.ctrl_fhr = true;
                   c.ctrl_evnt_reinit = true;
                 })),
        accepted("gbm_last_of_two_wins", {{"gbm", "sdirk3"}, {"gbm", "gauss4"}},
                 with([](GbConf& c) { c.method = GbMethod::gauss4; })),
        accepted("gbm_valid_after_invalid_wins", {{"gbm", "nonsense"}, {"gbm", "adams"}},
                 with([](GbConf& c) { c.method = GbMethod::adams; })),
        accepted("names_differing_in_case_are_other_flags", {{"gbM", "x"}, {"GBM", "y"}},
                 GbConf{}),
        accepted("longer_names_are_other_flags", {{"gbmx", "x"}, {"gbratio2", "7"}}, GbConf{}),
        accepted("gbctrl_fhr_with_value_0_switches_on", {{"gbctrl_fhr", "0"}},
                 with([](GbConf& c) { c.ctrl_fhr = true; })),
        accepted("gbctrl_fhr_with_value_false_switches_on", {{"gbctrl_fhr", "false"}},
                 with([](GbConf& c) { c.ctrl_fhr = true; })),
        accepted("gbctrl_evnt_reinit_alone", {{"gbctrl_evnt_reinit", ""}},
                 with([](GbConf& c) { c.ctrl_evnt_reinit = true; })),
        accepted("gbratio_half", {{"gbratio", "0.5"}}, with([](GbConf& c) { c.ratio = 0.5; })),
        accepted("gbratio_lower_end", {{"gbratio", "0"}}, with([](GbConf& c) { c.ratio = 0.0; })),
        accepted("gbratio_upper_end", {{"gbratio", "1"}}, with([](GbConf& c) { c.ratio = 1.0; })),
        accepted("gbratio_negative_zero", {{"gbratio", "-0"}},
                 with([](GbConf& c) { c.ratio = -0.0; })),
        accepted("gbratio_plus_sign_and_exponent", {{"gbratio", "+25E-2"}},
                 with([](GbConf& c) { c.ratio = 0.25; })),
        accepted("gbctrl_filter_lower_end", {{"gbctrl_filter", "0"}},
                 with([](GbConf& c) { c.ctrl_filter = 0.0; })),
        accepted("gbctrl_filter_upper_end", {{"gbctrl_filter", "1.0"}},
                 with([](GbConf& c) { c.ctrl_filter = 1.0; })),
        accepted("gbctrl_filter_half", {{"gbctrl_filter", ".5"}},
                 with([](GbConf& c) { c.ctrl_filter = 0.5; })),
        refused("gbm_wrong_case", {{"gbm", "ESDIRK4"}},
                unrecognized("ESDIRK4", "gbm", method_names)),
        refused("gbm_empty_value", {{"gbm", ""}}, unrecognized("", "gbm", method_names)),
        refused("gbm_trailing_blank", {{"gbm", "esdirk4 "}},
                unrecognized("esdirk4 ", "gbm", method_names)),
        refused("gbm_prefix_of_a_name", {{"gbm", "esdirk"}},
                unrecognized("esdirk", "gbm", method_names)),
        refused("gbm_invalid_after_valid", {{"gbm", "gauss4"}, {"gbm", "gauss9"}},
                unrecognized("gauss9", "gbm", method_names)),
        refused("gbnls_unknown", {{"gbnls", "Newton"}},
                unrecognized("Newton", "gbnls", nls_names)),
        refused("gbctrl_unknown", {{"gbctrl", "pid"}}, unrecognized("pid", "gbctrl", ctrl_names)),
        refused("gbint_unknown", {{"gbint", "cubic"}}, unrecognized("cubic", "gbint", int_names)),
        refused("gberr_unknown", {{"gberr", "richardson2"}},
                unrecognized("richardson2", "gberr", err_names)),
        refused("method_error_before_nls_choice", {{"gbnls", "kinsol"}, {"gbm", "rk4"}},
                unrecognized("rk4", "gbm", method_names)),
        refused("method_error_before_nls_error", {{"gbnls", "broyden"}, {"gbm", "rk4"}},
                unrecognized("rk4", "gbm", method_names)),
        refused("nls_error_before_ctrl_error", {{"gbctrl", "x"}, {"gbnls", "y"}},
                unrecognized("y", "gbnls", nls_names)),
        refused("ctrl_error_before_int_error", {{"gbint", "x"}, {"gbctrl", "y"}},
                unrecognized("y", "gbctrl", ctrl_names)),
        refused("int_error_before_err_error", {{"gberr", "x"}, {"gbint", "y"}},
                unrecognized("y", "gbint", int_names)),
        refused("err_error_before_filter_error", {{"gbctrl_filter", "2"}, {"gberr", "y"}},
                unrecognized("y", "gberr", err_names)),
        refused("filter_error_before_ratio_error", {{"gbratio", "x"}, {"gbctrl_filter", "2"}},
                out_of_range("gbctrl_filter", "2")),
        refused("gbratio_above_range", {{"gbratio", "1.5"}}, out_of_range("gbratio", "1.5")),
        refused("gbratio_text_kept_as_given", {{"gbratio", "1.50"}},
                out_of_range("gbratio", "1.50")),
        refused("gbratio_below_range", {{"gbratio", "-0.1"}}, out_of_range("gbratio", "-0.1")),
        refused("gbratio_nan", {{"gbratio", "nan"}}, out_of_range("gbratio", "nan")),
        refused("gbratio_infinity", {{"gbratio", "inf"}}, out_of_range("gbratio", "inf")),
        refused("gbratio_not_a_number", {{"gbratio", "abc"}}, "-gbratio needs a number"),
        refused("gbratio_leading_blank", {{"gbratio", " 0.5"}}, "-gbratio needs a number"),
        refused("gbratio_trailing_blank", {{"gbratio", "0.5 "}}, "-gbratio needs a number"),
        refused("gbratio_empty_value", {{"gbratio", ""}}, "-gbratio needs a number"),
        refused("gbctrl_filter_above_range", {{"gbctrl_filter", "1.5"}},
                out_of_range("gbctrl_filter", "1.5")),
        refused("gbctrl_filter_nan", {{"gbctrl_filter", "NaN"}},
                out_of_range("gbctrl_filter", "NaN")),
        refused("gbctrl_filter_not_a_number", {{"gbctrl_filter", "abc"}},
                "-gbctrl_filter needs a number"),
        refused("gbctrl_filter_leading_blank", {{"gbctrl_filter", " 0.5"}},
                "-gbctrl_filter needs a number")),
    [](const auto& info) { return std::string(info.param.name); });

// Every method name looks up to its own value and back.
TEST(GbConfNames, EveryMethodNameRoundTrips) {
  std::vector<std::string> names;
  std::string_view rest = method_names;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  ASSERT_EQ(names.size(), 62u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto method = gb::conf::lookup<GbMethod>("gbfm", names[i]);
    ASSERT_TRUE(method) << method.error().message;
    EXPECT_EQ(static_cast<std::size_t>(*method), i);
    EXPECT_EQ(gb::name_of(*method), names[i]);
  }
  EXPECT_EQ(gb::name_of(static_cast<GbMethod>(62)), "");
  EXPECT_EQ(gb::name_of(static_cast<GbMethod>(255)), "");
}

// The flag name given to lookup appears in the text, so -gbfm and -gberr/-gbferr share tables.
TEST(GbConfNames, LookupNamesTheFlagItWasGiven) {
  const auto err = gb::conf::lookup<ErrMethod>("gbferr", "none");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, unrecognized("none", "gbferr", err_names));
  const auto fast = gb::conf::lookup<ErrMethod>("gbferr", "two_step");
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, ErrMethod::two_step);
}

// The fast-state flags of the two-rate mode: defaults from the slow configuration, the two
// replacements with their messages, and the first unrecognized value.
struct FastCase {
  const char* name;
  Pairs pairs;
  bool slow_fully_implicit = false;
  std::optional<GbFastConf> expected;  // nullopt: fails with `error`
  std::string log = {};                // LOG_SOLVER and LOG_STDOUT lines
  std::string error = {};
};

void PrintTo(const FastCase& c, std::ostream* os) { *os << c.name; }

GbFastConf fast_with(void (*edit)(GbFastConf&)) {
  // The slow side of every case: radauIIA3 or esdirk4 with newton, pi_33 and hermite.
  GbFastConf conf;
  conf.method = GbMethod::esdirk4;
  conf.nls_method = NlsMethod::internal;
  conf.ctrl = CtrlMethod::pi_33;
  conf.interpolation = Interpolation::hermite;
  edit(conf);
  return conf;
}

std::string solver_line(const std::string& text) {
  return "LOG_SOLVER        | info    | " + text + "\n";
}

const std::string const_warning =
    "LOG_STDOUT        | warning | Constant step size not supported for inner integration. "
    "Using IController.\n";

std::vector<FastCase> fast_cases() {
  return {
      {"defaults_follow_the_slow_side", {}, false, fast_with([](GbFastConf&) {}), ""},
      {"fast_nls_defaults_to_the_slow_one",
       {{"gbnls", "newton"}},
       false,
       fast_with([](GbFastConf& c) { c.nls_method = NlsMethod::newton; }),
       ""},
      {"fully_implicit_slow_method_with_internal_nls_stays",
       {{"gbm", "radauIIA3"}},
       true,
       fast_with([](GbFastConf& c) { c.method = GbMethod::radauIIA3; }),
       ""},
      {"fully_implicit_slow_method_with_generic_nls_becomes_esdirk4",
       {{"gbm", "radauIIA3"}, {"gbfnls", "kinsol"}},
       true,
       fast_with([](GbFastConf& c) { c.nls_method = NlsMethod::kinsol; }),
       ""},
      {"given_method_is_logged",
       {{"gbfm", "dopri45"}},
       false,
       fast_with([](GbFastConf& c) { c.method = GbMethod::dopri45; }),
       solver_line("Chosen gbode method: dopri45")},
      {"given_method_with_generic_nls_is_kept",
       {{"gbm", "radauIIA3"}, {"gbfnls", "newton"}, {"gbfm", "gauss2"}},
       true,
       fast_with([](GbFastConf& c) {
         c.method = GbMethod::gauss2;
         c.nls_method = NlsMethod::newton;
       }),
       solver_line("Chosen gbode method: gauss2")},
      {"const_controller_runs_as_i",
       {{"gbfctrl", "const"}},
       false,
       fast_with([](GbFastConf& c) { c.ctrl = CtrlMethod::i; }),
       const_warning},
      {"slow_const_controller_runs_as_i_too",
       {{"gbctrl", "const"}},
       false,
       fast_with([](GbFastConf& c) { c.ctrl = CtrlMethod::i; }),
       const_warning},
      {"hermite_errctrl_runs_as_dense_output",
       {{"gbfint", "hermite_errctrl"}},
       false,
       fast_with([](GbFastConf& c) { c.interpolation = Interpolation::dense_output; }),
       solver_line("Chosen gbode interpolation method hermite_errctrl not supported for fast "
                   "state integration")},
      {"dense_output_errctrl_runs_as_dense_output",
       {{"gbfint", "dense_output_errctrl"}},
       false,
       fast_with([](GbFastConf& c) { c.interpolation = Interpolation::dense_output; }),
       solver_line("Chosen gbode interpolation method dense_output_errctrl not supported for "
                   "fast state integration")},
      {"given_values",
       {{"gbfint", "linear"}, {"gbferr", "two_step"}, {"gbfctrl", "pid_h312"}},
       false,
       fast_with([](GbFastConf& c) {
         c.interpolation = Interpolation::linear;
         c.err_method = ErrMethod::two_step;
         c.ctrl = CtrlMethod::pid_h312;
       }),
       ""},
      {"bad_fast_nls_is_read_first",
       {{"gbfm", "nope"}, {"gbfnls", "Newton"}},
       false,
       std::nullopt,
       "",
       unrecognized("Newton", "gbfnls", nls_names)},
      {"bad_fast_method", {{"gbfm", ""}}, false, std::nullopt, "",
       unrecognized("", "gbfm", method_names)},
      {"bad_fast_controller", {{"gbfctrl", "p"}}, false, std::nullopt, "",
       unrecognized("p", "gbfctrl", ctrl_names)},
      {"bad_fast_interpolation", {{"gbfint", "cubic"}}, false, std::nullopt, "",
       unrecognized("cubic", "gbfint", int_names)},
      {"bad_fast_estimator", {{"gbferr", "none"}}, false, std::nullopt, "",
       unrecognized("none", "gbferr", err_names)},
  };
}

class GbConfFast : public ::testing::TestWithParam<FastCase> {
 protected:
  void TearDown() override {
    simflags::set_flags({});
    quarbel_solvers::qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  }
};

TEST_P(GbConfFast, ReadsTheFastFlags) {
  const FastCase& c = GetParam();
  Pairs pairs = {{"gbctrl", "pi_33"}};
  pairs.insert(pairs.end(), c.pairs.begin(), c.pairs.end());
  install(pairs);
  quarbel_solvers::qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                                    (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER));
  const auto slow = GbConf::from_flags();
  ASSERT_TRUE(slow) << slow.error().message;
  quarbel_solvers::qbxlog::start_capture();
  const auto fast = slow->fast_conf(Interpolation::hermite, c.slow_fully_implicit);
  const std::string log = quarbel_solvers::qbxlog::take_capture();
  if (c.expected) {
    ASSERT_TRUE(fast) << fast.error().message;
    EXPECT_EQ(*fast, *c.expected);
  } else {
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().message, c.error);
  }
  EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, GbConfFast, ::testing::ValuesIn(fast_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GbConfFast, ConstWarningShowsWithTheShowAllWarningsBit) {
  install({{"gbfctrl", "const"}});
  quarbel_solvers::qbxlog::set_mask(quarbel_solvers::SHOW_ALL_WARNINGS);
  quarbel_solvers::qbxlog::start_capture();
  const auto fast = GbConf{}.fast_conf(Interpolation::dense_output, false);
  EXPECT_EQ(quarbel_solvers::qbxlog::take_capture(), const_warning);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->ctrl, CtrlMethod::i);
  quarbel_solvers::qbxlog::set_mask(0);
  quarbel_solvers::qbxlog::start_capture();
  ASSERT_TRUE(GbConf{}.fast_conf(Interpolation::dense_output, false));
  EXPECT_EQ(quarbel_solvers::qbxlog::take_capture(), "");
}

TEST(GbConfRawValue, LastPairWinsAndAnEmptyValueIsPresent) {
  install({{"gbnls", "kinsol"}, {"gbfm", "heun"}, {"gbnls", ""}, {"gbfm", "tsit5"}});
  EXPECT_EQ(gb::raw_value("gbfm"), std::optional<std::string>("tsit5"));
  EXPECT_EQ(gb::raw_value("gbnls"), std::optional<std::string>(""));
  EXPECT_EQ(gb::raw_value("gbf"), std::nullopt);
  EXPECT_EQ(gb::raw_value("gbfmx"), std::nullopt);
  EXPECT_EQ(gb::raw_value(""), std::nullopt);
}

// The flags are the calling thread's: another thread still has its own (default) record.
TEST(GbConfRawValue, ReadsTheCallingThreadsFlags) {
  install({{"gbm", "gauss2"}});
  std::optional<quarbel::Result<GbConf>> other;
  std::thread([&] { other = GbConf::from_flags(); }).join();
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, GbConf{});
  const auto here = GbConf::from_flags();
  ASSERT_TRUE(here);
  EXPECT_EQ(here->method, GbMethod::gauss2);
}

}  // namespace
