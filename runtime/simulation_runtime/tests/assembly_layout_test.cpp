// The layout of an instance from its records: the counts (negative ones taken as 0), the
// options, and the 64-bit check that the model's memory fits 32-bit addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_probe.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/rt_data.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "testkit/temp_dir.hpp"
#include "rt_data_fixture.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace sf = quarbel_solvers::simflags;
using engine_probe::ProbeInstance;
using quarbel_sim_meta::Layout;
using quarbel_testkit::ScopedFlags;

// The offsets of two layouts, field by field.
void expect_same_offsets(const Layout& a, const Layout& b) {
  // Member pointers let one loop compare all the listed offsets. A failure prints the index in
  // this table, so 3 means string_var_off. An offset that is not listed here is not compared, so a
  // field added to Layout needs a line here too.
  const std::uint32_t Layout::* fields[] = {
      &Layout::real_param_off, &Layout::int_var_off,      &Layout::bool_var_off,
      &Layout::string_var_off, &Layout::ext_object_off,   &Layout::pre_real_off,
      &Layout::old_real_off,   &Layout::terminate_off,    &Layout::sample_off,
      &Layout::zc_off,         &Layout::relation_off,     &Layout::state_set_jac_off,
      &Layout::jac_a_off,      &Layout::math_event_off,   &Layout::real_start_off,
      &Layout::sens_off,       &Layout::dae_residual_off, &Layout::base_clock_off,
      &Layout::subclock_off,   &Layout::lin_off,          &Layout::bounded_min_off,
      &Layout::attr_value_off, &Layout::context_off};
  for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(a.*fields[i], b.*fields[i]) << i;
}

// Every kit model as the kit sets it up: the assembly's layout is the one the instance memory
// is arranged by.
TEST(AssemblyLayout, KitModels) {
  // instance_layout takes no flags argument, yet its result depends on the flags in force (see
  // LinearizationValuesOnlyWithL), so default ones are put in place before any layout is computed.
  const ScopedFlags flags{sf::SimFlags{}};
  for (const qbx_kit_model* kit : quarbel_testkit::models::all()) {
    SCOPED_TRACE(kit->name);
    // Declared before the instance, so it is destroyed after it and the directory outlives
    // everything created inside it.
    testkit::TempDir dir;
    auto instance = quarbel_testkit::models::KitInstance::create(*kit, dir.path());
    ASSERT_TRUE(instance) << instance.error().message;
    SIM_DATA* d = (*instance)->data();
    // The Jacobian words are an input of the layout, so this call has to come before
    // instance_layout.
    const fmi::InstanceWords words = fmi::init_jacobians(d, (*instance)->td());
    const auto layout = fmi::instance_layout(d, words);
    ASSERT_TRUE(layout) << layout.error().message;
    // The right-hand side is read back from the instance that is already set up, so the assembly's
    // arithmetic is compared with memory in use and not with a second run of the same function.
    expect_same_offsets(*layout, rt_data_fixture::layout_of(d));
    EXPECT_EQ(layout->options.old_real, 1);
    EXPECT_EQ(layout->options.has_operators,
              d->model->numberOfDelayExpressions > 0 || d->model->numberOfSpatialDistributions > 0);
  }
}

// Counts from the init file may be negative: each is taken as 0.
struct NegativeCase {
  std::string name;
  // Runs on a fresh probe before the layout is computed; what it doesn't touch keeps the probe's
  // own values.
  std::function<void(ProbeInstance&)> set;
  // Returns either a count field or the distance between two offsets. That distance is 0 exactly
  // when the area between them is empty.
  std::function<std::uint32_t(const Layout&)> count;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const NegativeCase& c, std::ostream* os) { *os << c.name; }

class NegativeCounts : public ::testing::TestWithParam<NegativeCase> {};

// The layout must succeed as well as give 0: a negative count is not an error, and converted
// unclamped to 32 bits it would turn huge, -1 becoming 4294967295.
TEST_P(NegativeCounts, TakenAsZero) {
  ProbeInstance p;
  const ScopedFlags flags{sf::SimFlags{}};
  GetParam().set(p);
  const auto layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(GetParam().count(*layout), 0u);
}

// INT64_MIN is the extreme case, since it can't even be negated in 64 bits. In
// fewer_reals_than_states no input is negative: the probe has 2 states, which with their
// derivatives take 4 reals, so 3 reals leave 3 - 4 = -1 others, taken as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegativeCounts,
    ::testing::Values(
        NegativeCase{"event_indicators", [](ProbeInstance& p) { p.model.numberOfEventIndicators = -3; },
                     [](const Layout& l) { return l.zc_count; }},
        NegativeCase{"real_parameters", [](ProbeInstance& p) { p.model.realParamScalarCount = -1; },
                     [](const Layout& l) { return l.int_var_off - l.real_param_off; }},
        NegativeCase{"time_events", [](ProbeInstance& p) { p.model.numberOfTimeEvents = -5; },
                     [](const Layout& l) { return l.sample_count; }},
        NegativeCase{"relations", [](ProbeInstance& p) { p.model.numberOfRelations = INT64_MIN; },
                     [](const Layout& l) { return l.relation_count; }},
        NegativeCase{"fewer_reals_than_states",
                     [](ProbeInstance& p) { p.model.realScalarCount = 3; },
                     [](const Layout& l) { return l.other_real_count; }},
        NegativeCase{"sensitivities",
                     [](ProbeInstance& p) {
                       // Neither number is negative here, but the parameters outnumber the
                       // variables and the resulting count must still be 0.
                       p.model.numberOfSensitivityVariables = 2;
                       p.model.numberOfSensitivityParameters = 5;
                     },
                     [](const Layout& l) { return l.sens_count; }},
        NegativeCase{"base_clocks", [](ProbeInstance& p) { p.model.numberOfBaseClocks = -1; },
                     [](const Layout& l) { return l.base_clock_count; }},
        NegativeCase{"math_events", [](ProbeInstance& p) { p.model.numberOfMathEvents = -7; },
                     [](const Layout& l) { return l.zc_tolerance_off - l.math_event_off; }}),
    [](const auto& info) { return info.param.name; });

TEST(AssemblyLayout, NegativeSubClockCountIsZero) {
  ProbeInstance p;
  // The clamp applies to each clock before the sum: -4 and 3 give 0 + 3 = 3, where clamping only
  // the total of -1 would give 0.
  BASECLOCK_DATA clocks[2] = {};
  clocks[0].subClockCount = -4;
  clocks[1].subClockCount = 3;
  p.model.numberOfBaseClocks = 2;
  p.state.baseClocks = clocks;
  const auto layout = fmi::instance_layout(&p.data, {});
  // clocks is declared after p and so dies first. The pointer is cleared before the assertion,
  // which can return early, so p is never destroyed while pointing at a dead array.
  p.state.baseClocks = nullptr;
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->subclock_count, 3u);
}

TEST(AssemblyLayout, NegativeExtraCountsGiveEmptyAreas) {
  ProbeInstance p;
  p.model.numberOfInputVariables = -2;
  p.model.numberOfOutputVariables = -9;
  const auto layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout);
  const auto e = quarbel_simulation_runtime::data::extra(*layout, &p.model, {});
  // The entry sits exactly 16 bytes past the context offset, which leaves no room for a length
  // from the counts -2 and -9. The offset is widened to 64 bits before the addition, so the
  // expected value can't wrap.
  EXPECT_EQ(e[11], std::uint64_t{layout->context_off} + 16);
}

// A model whose memory passes 2^32 bytes is refused, naming the count that makes it too large.
struct FitCase {
  std::string name;
  std::function<void(ProbeInstance&)> set;
  // Sets the l flag for the case, without which the linearization matrices take no space.
  bool linearize;
  // Otherwise the exact text after TOO_LARGE: the count's name, " = " and its unclipped value.
  std::string named;  // empty: it fits
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, CheckedInSixtyFourBits) {
  const FitCase& c = GetParam();
  ProbeInstance p;
  sf::SimFlags f;
  // Setting the flag is what matters; its value has no part in the size.
  if (c.linearize) f.l = 1.0;
  const ScopedFlags flags{f};
  c.set(p);
  const auto layout = fmi::instance_layout(&p.data, {});
  if (c.named.empty()) {
    ASSERT_TRUE(layout) << layout.error().message;
    // No group wrapped: the offsets keep their order up to the context word.
    EXPECT_LT(layout->real_param_off, layout->int_var_off);
    // An offset that had wrapped at 2^32 would come out smaller than the one before it, which
    // these comparisons would show.
    EXPECT_LT(layout->int_var_off, layout->context_off);
    return;
  }
  // The whole message is compared, so both the choice of the count to name and the number printed
  // for it are fixed.
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message, std::string(fmi::TOO_LARGE) + c.named);
}

// At 8 bytes each, 536,000,000 parameters take 4,288,000,000 bytes, just under 2^32 =
// 4,294,967,296, while 600,000,000 reals take 4,800,000,000. The two giant counts guard the
// arithmetic itself: 2^40 cut to 32 bits would be 0, and INT64_MAX times an element size overflows
// 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(
        FitCase{"probe_fits", [](ProbeInstance&) {}, false, ""},
        FitCase{"real_parameters_just_fit",
                [](ProbeInstance& p) { p.model.realParamScalarCount = 536'000'000; }, false, ""},
        FitCase{"real_block_wraps",
                [](ProbeInstance& p) { p.model.realScalarCount = 600'000'000; }, false,
                "realScalarCount = 600000000"},
        FitCase{"states",
                [](ProbeInstance& p) {
                  // All 100,000,000 reals are states and derivatives, so 100,000,000 - 2 *
                  // 50,000,000 = 0 others remain. The state count is therefore the one named,
                  // although realScalarCount is the larger number.
                  p.model.stateScalarCount = 50'000'000;
                  p.model.realScalarCount = 100'000'000;
                },
                false, "stateScalarCount = 50000000"},
        FitCase{"largest_named_of_two",
                [](ProbeInstance& p) {
                  // These parameters alone would fit, as 536,000,000 do above; it is the sum with
                  // the integers that passes the limit. The message names the larger of the two.
                  p.model.realParamScalarCount = 300'000'000;
                  p.model.integerScalarCount = 250'000'000;
                },
                false, "realParamScalarCount = 300000000"},
        FitCase{"event_indicators_past_u32",
                [](ProbeInstance& p) { p.model.numberOfEventIndicators = std::int64_t{1} << 40; },
                false, "numberOfEventIndicators = 1099511627776"},
        FitCase{"largest_i64",
                [](ProbeInstance& p) { p.model.integerScalarCount = INT64_MAX; }, false,
                "integerScalarCount = 9223372036854775807"},
        FitCase{"linearization_matrices",
                [](ProbeInstance& p) {
                  // With no inputs or outputs only the n * n matrix remains: 30,000 * 30,000 =
                  // 900,000,000 values, or 7,200,000,000 bytes. The states themselves are few, so
                  // the derived product is named and not a model field.
                  p.model.stateScalarCount = 30'000;
                  p.model.realScalarCount = 60'000;
                  p.model.numberOfInputVariables = 0;
                  p.model.numberOfOutputVariables = 0;
                },
                true, "the linearization values = 900000000"},
        FitCase{"inputs", [](ProbeInstance& p) { p.model.numberOfInputVariables = 1'000'000'000; },
                false, "numberOfInputVariables = 1000000000"},
        FitCase{"profiling_entries",
                [](ProbeInstance& p) { p.model.numberOfFunctions = 200'000'000; }, false,
                "the profiling entries = 200000000"}),
    [](const auto& info) { return info.param.name; });

TEST(AssemblyLayout, HugeJacobianWordsAreRefused) {
  ProbeInstance p;
  fmi::InstanceWords w;
  w.sizes.adjoint_words = UINT32_MAX;  // a saturated count
  auto layout = fmi::instance_layout(&p.data, w);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message,
            std::string(fmi::TOO_LARGE) + "the words of the adjoint Jacobian = 4294967295");
  // Clears the adjoint words, so the second refusal can only come from the reconciliation shape.
  w = {};
  // The product 4,900,000,000 is itself past 32 bits. Multiplied in 32 bits it would wrap to
  // 605,032,704, and the message would show that number.
  w.sizes.recon_shape[0] = {70'000, 70'000};
  layout = fmi::instance_layout(&p.data, w);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message, std::string(fmi::TOO_LARGE) +
                                        "the words of the reconciliation Jacobian F = 4900000000");
}

// The homotopy mode is the low byte of the callback table's word, 1 when it is 5 or more.
TEST(AssemblyLayout, Options) {
  // 0x103 shows that the byte is cut out before the comparison: it gives 3, where the full word
  // 259 would count as 5 or more and give 1. The word -1 has the low byte 255 and so gives 1.
  const std::pair<std::int32_t, std::uint8_t> modes[] = {{0, 0}, {2, 2}, {4, 4}, {5, 1},
                                                         {255, 1}, {0x103, 3}, {-1, 1}};
  for (const auto& [word, mode] : modes) {
    ProbeInstance p;
    p.cb.homotopyMode = word;
    const auto layout = fmi::instance_layout(&p.data, {});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->options.homotopy_mode, mode) << word;
  }
  ProbeInstance p;
  auto layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->options.has_lambda0, 1);  // the probe has word 26
  EXPECT_EQ(layout->options.has_operators, 0);
  EXPECT_EQ(layout->options.dae_mode, 0);
  EXPECT_EQ(layout->options.left_ode_only, 0);
  EXPECT_EQ(layout->options.has_spatial, 0);
  EXPECT_EQ(layout->removed_init_count, 1u);  // and word 27
  // Clearing the two callbacks must switch off the option and the count that depend on them. One
  // spatial distribution is enough for has_operators, with no delay expression set here.
  p.cb.functionInitialEquations_lambda0 = nullptr;
  p.cb.functionRemovedInitialEquations = nullptr;
  p.model.numberOfSpatialDistributions = 1;
  layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->options.has_lambda0, 0);
  EXPECT_EQ(layout->options.has_operators, 1);
  EXPECT_EQ(layout->removed_init_count, 0u);
}

// Gives DaeMode a non-null residual function. The counts come from the record's words, so it has
// nothing to compute.
int no_residuals(SIM_DATA*, THREAD_DATA*, int32_t) { return 0; }

// DAE mode needs the record, its residual function and the generated flag; its counts are the
// record's first, third and second leading words.
TEST(AssemblyLayout, DaeMode) {
  ProbeInstance p;
  DAE_MODE_DATA dae{};
  // Three different values, so that a mix-up of the words shows: 4 is the residual count, 3 the
  // algebraic count and 2 the extra count.
  dae.reserved0[0] = 4;
  dae.reserved0[1] = 3;
  dae.reserved0[2] = 2;
  dae.evaluateDAEResiduals = no_residuals;
  p.state.daeData = &dae;
  auto layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout);
  // Record and function are present but the flag is still 0, so the mode stays off and the
  // record's 4 residuals are not counted.
  EXPECT_EQ(layout->options.dae_mode, 0);
  EXPECT_EQ(layout->dae_residual_count, 0u);
  // A global, so it is raised for this one call and lowered before any assertion can leave the
  // test; otherwise later tests would run in DAE mode.
  compiledInDAEMode = 1;
  layout = fmi::instance_layout(&p.data, {});
  compiledInDAEMode = 0;
  // dae is destroyed before p, so the probe must not keep its address.
  p.state.daeData = nullptr;
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->options.dae_mode, 1);
  EXPECT_EQ(layout->dae_residual_count, 4u);
  EXPECT_EQ(layout->dae_extra_count, 2u);
  EXPECT_EQ(layout->dae_algebraic_count, 3u);
}

TEST(AssemblyLayout, OptimizationBoundsEveryReal) {
  ProbeInstance p;
  fmi::InstanceWords w;
  auto layout = fmi::instance_layout(&p.data, w);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bounded_count, 0u);
  // Nothing else changes between the two calls, so the rise from 0 to 5 is due to this request
  // alone.
  w.optimization_asked = true;
  layout = fmi::instance_layout(&p.data, w);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bounded_count, 5u);
}

TEST(AssemblyLayout, LinearizationValuesOnlyWithL) {
  ProbeInstance p;  // n = 2, m = 1, p = 1: 2 (2 + 1 + 1) + 1
  for (const bool l : {false, true}) {
    sf::SimFlags f;
    // Zero is a given value like any other: the matrices are laid out because the flag is present,
    // not because it is non-zero.
    if (l) f.l = 0.0;
    const ScopedFlags flags{f};
    const auto layout = fmi::instance_layout(&p.data, {});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->lin_count, l ? 9u : 0u);
  }
}

}  // namespace
