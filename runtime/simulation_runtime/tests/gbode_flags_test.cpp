// The generic Runge-Kutta configuration read from argument lists through the flag parser: the
// parser keeps the "-gb…" flags raw, the integrator reads them from the installed record.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/simflags_parser.hpp"
#include "quarbel_solvers/gbode/conf.hpp"

namespace {

namespace sf = quarbel_solvers::simflags;
namespace gb = quarbel_solvers::gbode;

// One case: the flags to parse and the assertions to run on the configuration, or the error, that
// comes out.
struct Row {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  std::function<void(const quarbel::Result<gb::GbConf>&)> expect;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for the
// parameter instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The ASSERT returns from this helper before `error()` could be called on a result that holds a
// value.
void expect_error(const quarbel::Result<gb::GbConf>& conf, const std::string& text) {
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error().message, text);
}

class GbodeFlagsThroughParse : public ::testing::TestWithParam<Row> {};

TEST_P(GbodeFlagsThroughParse, ConfigureTheIntegrator) {
  std::vector<std::string> arguments{"model"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  auto flags = sf::parse(arguments);
  ASSERT_TRUE(flags) << flags.error().message;
  // `from_flags` takes no arguments, so the parsed flags must be installed before it is called.
  sf::set_flags(std::move(*flags));
  GetParam().expect(gb::GbConf::from_flags());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GbodeFlagsThroughParse,
    ::testing::Values(
        Row{"no_flags", {},
            [](const auto& conf) {
              ASSERT_TRUE(conf);
              // Without flags the result must equal a default-constructed configuration as a
              // whole.
              EXPECT_EQ(*conf, gb::GbConf{});
            }},
        Row{"last_gbm_wins_in_either_form", {"-gbm=gauss4", "-gbm", "sdirk3"},
            [](const auto& conf) {
              ASSERT_TRUE(conf);
              // The later `-gbm sdirk3`, given as two arguments, beats the earlier `-gbm=gauss4`.
              EXPECT_EQ(conf->method, gb::GbMethod::sdirk3);
            }},
        Row{"switch_with_value_0", {"-gbctrl_fhr=0", "-gbctrl_evnt_reinit"},
            [](const auto& conf) {
              ASSERT_TRUE(conf);
              // Presence alone turns the switch on: `=0` does not turn it off.
              EXPECT_TRUE(conf->ctrl_fhr);
              EXPECT_TRUE(conf->ctrl_evnt_reinit);
            }},
        Row{"values_in_both_forms", {"-gbratio", "0.5", "-gbctrl_filter=0.75", "-gbint=linear"},
            [](const auto& conf) {
              ASSERT_TRUE(conf);
              // 0.5 and 0.75 are exact in binary, so exact comparison holds.
              EXPECT_EQ(conf->ratio, 0.5);
              EXPECT_EQ(conf->ctrl_filter, 0.75);
              EXPECT_EQ(conf->interpolation, gb::Interpolation::linear);
            }},
        Row{"method_error_before_nls", {"-gbnls=kinsol", "-gbm=rk4"},
            [](const auto& conf) {
              ASSERT_FALSE(conf);
              // `-gbnls` comes first in the arguments, yet the `-gbm` error is the one reported.
              // Only the start of the message is compared, leaving the rest of the accepted list
              // open.
              EXPECT_TRUE(conf.error().message.starts_with(
                  "unrecognized value `rk4` for -gbm (accepted: adams, expl_euler, "));
            }},
        Row{"blank_after_equals_is_kept", {"-gbratio= 0.5"},
            [](const auto& conf) { expect_error(conf, "-gbratio needs a number"); }},
        Row{"ratio_out_of_range", {"-gbratio=1.5"},
            [](const auto& conf) {
              // 1.5 reads as a number, so the range message appears rather than "needs a number".
              expect_error(conf, "Flag -gbratio has to be between 0.0 and 1.0, but 1.5 was given.");
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
