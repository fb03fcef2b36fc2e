// The Jacobian and clock initialisation of the instance assembly over the probe model's records:
// the adjoint words, the linearization mask, the optimization words, each instance with its own
// words, and generated code that fails inside the assembly's calls.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "classic_runtime_support/shim.h"
#include "engine_probe.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/rt_data.hpp"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace sf = quarbel_solvers::simflags;
using engine_probe::ProbeInstance;
using quarbel_testkit::ScopedFlags;

int returns_one(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*) { return 1; }

// The probe with an adjoint Jacobian of 3 columns, 2 rows and 4 temporaries that has its adjoint
// vectors and column function, and a reverse pattern to colour.
struct Adjoint {
  ProbeInstance p;
  std::vector<double> seeds = std::vector<double>(2), results = std::vector<double>(3),
                      tmps = std::vector<double>(4);
  SPARSE_PATTERN_DATA* pattern = nullptr;

  Adjoint() {
    JACOBIAN_DATA& adj = p.jacobians[1];
    adj.columnCount = 3;
    adj.rowCount = 2;
    adj.reverseTmpCount = 4;
    adj.reverseSeeds = seeds.data();
    adj.reverseResults = results.data();
    adj.reverseTmps = tmps.data();
    adj.reverseColumnFunction = qbx_probe_column(0);
    // Pattern over the 2 rows as columns: row 0 touches columns 0, 1; row 1 touches column 1.
    pattern = allocSparsePattern(2, 3, 0);
    pattern->columnStarts[0] = 0;
    pattern->columnStarts[1] = 2;
    pattern->columnStarts[2] = 3;
    pattern->rowIndices[0] = 0;
    pattern->rowIndices[1] = 1;
    pattern->rowIndices[2] = 1;
    pattern->columnCount = 2;
    adj.reversePattern = pattern;
  }
  ~Adjoint() { freeSparsePattern(pattern); }
};

sf::SimFlags with_jacobian(sf::JacobianMethod::Code code) {
  sf::SimFlags f;
  f.jacobian = code;
  return f;
}

TEST(AssemblyJacobians, AdjointWordsFromTheRecord) {
  Adjoint a;
  const ScopedFlags flags{sf::SimFlags{}};
  const fmi::InstanceWords w = fmi::init_jacobians(&a.p.data, &a.p.thread.td);
  EXPECT_EQ(w.sizes.adjoint_words, 9u);  // 3 + 2 + 4
  EXPECT_FALSE(w.jacobian_a_failed);
  // Without the adjoint flag only A's initialisation runs.
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{39}));
  EXPECT_EQ(a.pattern->columnColors[0], 0u);
}

TEST(AssemblyJacobians, AdjointInitialisedAndColouredUnderTheFlag) {
  for (auto code : {sf::JacobianMethod::coloredSymbolicalAdjoint,
                    sf::JacobianMethod::bicoloredSymbolical}) {
    SCOPED_TRACE(static_cast<int>(code));
    Adjoint a;
    const ScopedFlags flags{with_jacobian(code)};
    const fmi::InstanceWords w = fmi::init_jacobians(&a.p.data, &a.p.thread.td);
    EXPECT_EQ(w.sizes.adjoint_words, 9u);
    EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{39, 40}));
    // Rows 0 and 1 share column 1: two colours.
    EXPECT_EQ(a.pattern->colorCount, 2);
    EXPECT_EQ(a.pattern->columnColors[0], 1u);
    EXPECT_EQ(a.pattern->columnColors[1], 2u);
    EXPECT_NE(a.p.jacobians[1].reverseColumnFunction, nullptr);
  }
}

// An adjoint initialisation that fails in any way clears the adjoint column function.
struct FailCase {
  std::string name;
  int (*init)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*);  // null: the probe's, failing by how
  std::int32_t how;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class AdjointFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(AdjointFails, ClearsTheColumnFunctionAndTheWords) {
  Adjoint a;
  const ScopedFlags flags{with_jacobian(sf::JacobianMethod::coloredSymbolicalAdjoint)};
  if (GetParam().init != nullptr) {
    a.p.cb.jacobianInitAdjoint = GetParam().init;
  } else {
    qbx_probe_fail_word = 40;
    qbx_probe_fail_how = GetParam().how;
  }
  const fmi::InstanceWords w = fmi::init_jacobians(&a.p.data, &a.p.thread.td);
  EXPECT_EQ(a.p.jacobians[1].reverseColumnFunction, nullptr);
  EXPECT_EQ(w.sizes.adjoint_words, 0u);
  EXPECT_EQ(a.pattern->colorCount, 0);
  EXPECT_EQ(qbx_error_take(&a.p.thread.td), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdjointFails,
    ::testing::Values(FailCase{"returns_one", returns_one, 0},
                      FailCase{"asserts", nullptr, QBX_PROBE_ASSERT},
                      FailCase{"leaves_an_error", nullptr, QBX_PROBE_PENDING},
                      FailCase{"throws", nullptr, QBX_PROBE_THROW}),
    [](const auto& info) { return info.param.name; });

TEST(AssemblyJacobians, AbsentAdjointInitialisationCountsAsFailure) {
  Adjoint a;
  a.p.cb.jacobianInitAdjoint = nullptr;
  const ScopedFlags flags{with_jacobian(sf::JacobianMethod::bicoloredSymbolical)};
  EXPECT_EQ(fmi::init_jacobians(&a.p.data, &a.p.thread.td).sizes.adjoint_words, 0u);
  EXPECT_EQ(a.p.jacobians[1].reverseColumnFunction, nullptr);
}

TEST(AssemblyJacobians, NoAdjointWordsWithoutJacobianAOrAdjoint) {
  const ScopedFlags flags{sf::SimFlags{}};
  {
    Adjoint a;
    a.p.cb.odeJacobianIndex = -1;
    const fmi::InstanceWords w = fmi::init_jacobians(&a.p.data, &a.p.thread.td);
    EXPECT_EQ(w.sizes.adjoint_words, 0u);
    EXPECT_TRUE(ProbeInstance::words().empty());
  }
  {
    Adjoint a;
    a.p.cb.adjointJacobianIndex = -1;
    EXPECT_EQ(fmi::init_jacobians(&a.p.data, &a.p.thread.td).sizes.adjoint_words, 0u);
  }
  {
    Adjoint a;  // an index past the Jacobian array
    a.p.cb.adjointJacobianIndex = 7;
    EXPECT_EQ(fmi::init_jacobians(&a.p.data, &a.p.thread.td).sizes.adjoint_words, 0u);
  }
}

// Two instances assembled one after the other keep their own words, and their engines their own
// areas: the adjoint area of the first does not carry over to the second.
TEST(AssemblyJacobians, EachInstanceKeepsItsOwnWords) {
  const ScopedFlags flags{sf::SimFlags{}};
  Adjoint with;
  const fmi::InstanceWords first = fmi::init_jacobians(&with.p.data, &with.p.thread.td);
  ProbeInstance without;
  without.cb.odeJacobianIndex = -1;
  const fmi::InstanceWords second = fmi::init_jacobians(&without.data, &without.thread.td);
  EXPECT_EQ(first.sizes.adjoint_words, 9u);
  EXPECT_EQ(second.sizes.adjoint_words, 0u);

  const auto area = [](ProbeInstance& p, const fmi::InstanceWords& w) {
    const auto layout = fmi::instance_layout(&p.data, w);
    EXPECT_TRUE(layout) << layout.error().message;
    p.engine.reset();
    p.layout = *layout;
    p.sizes = w.sizes;
    p.engine = std::make_unique<engine_probe::CEngine>(&p.data, &p.thread.td, p.layout, p.sizes);
    const auto e = quarbel_simulation_runtime::data::extra(p.layout, &p.model, p.sizes);
    return std::pair{e[11] - e[10], p.engine->prof_area() - (p.layout.context_off + 16)};
  };
  const auto [adjoint_with, extra_with] = area(with.p, first);
  const auto [adjoint_without, extra_without] = area(without, second);
  EXPECT_EQ(adjoint_with, 8u * 9);
  EXPECT_EQ(adjoint_without, 0u);
  EXPECT_EQ(extra_with - extra_without, 8u * 9);
  // The adjoint seeds of the first lie in its engine's memory right after the other areas.
  const auto e = quarbel_simulation_runtime::data::extra(with.p.layout, &with.p.model, first.sizes);
  with.seeds[1] = 2.5;
  EXPECT_EQ(with.p.read_f64(static_cast<std::uint32_t>(e[10] + 8)), 2.5);
}

// -l: bit 0 for Jacobian A with its column function, bits 1 to 3 for B, C, D initialised.
struct MaskCase {
  std::string name;
  bool linearize;
  std::int32_t failing_word;  // -1: none
  bool a_column;
  std::int64_t states;
  std::uint8_t mask;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class LinearizationMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LinearizationMask, Table) {
  const MaskCase& c = GetParam();
  ProbeInstance p;
  sf::SimFlags f;
  if (c.linearize) f.l = 1.0;
  const ScopedFlags flags{f};
  if (!c.a_column) p.jacobians[0].forwardColumnFunction = nullptr;
  p.model.stateScalarCount = c.states;
  p.model.numberOfInputVariables = c.states == 0 ? 0 : 1;
  p.model.numberOfOutputVariables = c.states == 0 ? 0 : 1;
  if (c.failing_word >= 0) {
    qbx_probe_fail_word = c.failing_word;
    qbx_probe_fail_how = QBX_PROBE_ASSERT;
  }
  p.cb.jacobianInitC = c.failing_word == 42 ? returns_one : p.cb.jacobianInitC;
  EXPECT_EQ(fmi::init_jacobians(&p.data, &p.thread.td).sym_mask, c.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearizationMask,
    ::testing::Values(MaskCase{"without_l", false, -1, true, 2, 0},
                      MaskCase{"all_initialised", true, -1, true, 2, 15},
                      MaskCase{"c_returns_one", true, 42, true, 2, 11},
                      MaskCase{"d_asserts", true, 43, true, 2, 7},
                      MaskCase{"a_without_column_function", true, -1, false, 2, 0},
                      MaskCase{"a_init_asserts", true, 39, true, 2, 0},
                      MaskCase{"nothing_to_linearize", true, -1, true, 0, 0}),
    [](const auto& info) { return info.param.name; });

// The optimization method: from -s, else from the experiment's method text.
struct AskCase {
  std::string name;
  sf::SolverKind::Code solver;
  const char* method;
  bool asked;
};

void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }

class OptimizationAsked : public ::testing::TestWithParam<AskCase> {};

TEST_P(OptimizationAsked, Table) {
  const AskCase& c = GetParam();
  ProbeInstance p;
  sf::SimFlags f;
  f.s = c.solver;
  const ScopedFlags flags{f};
  std::string method = c.method != nullptr ? c.method : "";
  p.state.solverMethod = c.method != nullptr ? method.data() : nullptr;
  fmi::InstanceWords w = fmi::init_jacobians(&p.data, &p.thread.td);
  ProbeInstance::forget_calls();
  fmi::init_optimization(&p.data, &p.thread.td, w);
  EXPECT_EQ(w.optimization_asked, c.asked);
  if (c.asked) {
    // B is 1 x 2, C 2 x 1, D 1 x 1.
    EXPECT_EQ(w.sizes.optimization_words, (std::array<std::uint32_t, 3>{3, 3, 2}));
    EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{41, 42, 43}));
  } else {
    EXPECT_EQ(w.sizes.optimization_words, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_TRUE(ProbeInstance::words().empty());
  }
  p.state.solverMethod = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizationAsked,
    ::testing::Values(AskCase{"method_text_without_s", sf::SolverKind::unset, "optimization", true},
                      AskCase{"s_optimization", sf::SolverKind::optimization, "dassl", true},
                      AskCase{"s_cvode_overrides_the_text", sf::SolverKind::cvode, "optimization",
                              false},
                      AskCase{"other_text", sf::SolverKind::unset, "dassl", false},
                      AskCase{"no_text", sf::SolverKind::unset, nullptr, false}),
    [](const auto& info) { return info.param.name; });

// With -l and the optimization method, B, C and D are initialised once (a second initialisation
// would drop the vectors of the first).
TEST(AssemblyJacobians, LinearizationAndOptimizationInitialiseOnce) {
  ProbeInstance p;
  sf::SimFlags f;
  f.l = 0.5;
  f.s = sf::SolverKind::optimization;
  const ScopedFlags flags{f};
  fmi::InstanceWords w = fmi::init_jacobians(&p.data, &p.thread.td);
  fmi::init_optimization(&p.data, &p.thread.td, w);
  EXPECT_EQ(ProbeInstance::words(), (std::vector<std::int32_t>{39, 41, 42, 43}));
  EXPECT_EQ(w.sym_mask, 15);
  EXPECT_EQ(w.sizes.optimization_words, (std::array<std::uint32_t, 3>{3, 3, 2}));
}

TEST(AssemblyJacobians, FailingOptimizationJacobianHasNoArea) {
  ProbeInstance p;
  sf::SimFlags f;
  f.s = sf::SolverKind::optimization;
  const ScopedFlags flags{f};
  qbx_probe_fail_word = 42;
  qbx_probe_fail_how = QBX_PROBE_THROW;
  fmi::InstanceWords w;
  fmi::init_optimization(&p.data, &p.thread.td, w);
  EXPECT_EQ(w.sizes.optimization_words, (std::array<std::uint32_t, 3>{3, 0, 2}));
  EXPECT_TRUE(w.optimization_asked);
}

// -reconcile: F and H take their shapes (columns, rows) after their initialisation.
TEST(AssemblyJacobians, ReconciliationShapes) {
  for (const bool reconcile : {false, true}) {
    ProbeInstance p;
    sf::SimFlags f;
    f.reconcileState = reconcile;
    const ScopedFlags flags{f};
    const fmi::InstanceWords w = fmi::init_jacobians(&p.data, &p.thread.td);
    using Shape = std::array<std::array<std::uint32_t, 2>, 2>;
    EXPECT_EQ(w.sizes.recon_shape, reconcile ? (Shape{{{2, 1}, {1, 1}}}) : Shape{});
  }
  ProbeInstance p;
  sf::SimFlags f;
  f.reconcile = true;
  const ScopedFlags flags{f};
  qbx_probe_fail_word = 44;
  qbx_probe_fail_how = QBX_PROBE_ASSERT;
  p.jacobians[6].forwardSeeds = nullptr;  // H without seeds
  const fmi::InstanceWords w = fmi::init_jacobians(&p.data, &p.thread.td);
  EXPECT_EQ(w.sizes.recon_shape, (std::array<std::array<std::uint32_t, 2>, 2>{}));
}

// The assembly's calls run at error stage 6 under their own frame, also when the caller has a
// global frame installed (as the FMU set-up does): a failing Jacobian A is out of use, and the
// caller's frame is never reached.
TEST(AssemblyJacobians, FailuresStayInsideUnderAnOuterGlobalFrame) {
  for (const std::int32_t how : {QBX_PROBE_ASSERT, QBX_PROBE_PENDING, QBX_PROBE_THROW}) {
    SCOPED_TRACE(how);
    ProbeInstance p;
    const ScopedFlags flags{sf::SimFlags{}};
    qbx_probe_fail_word = 39;
    qbx_probe_fail_how = how;
    struct Outer {
      ProbeInstance* p;
      fmi::InstanceWords words;
      bool returned = false;
    } outer{&p, {}, false};
    const int rc = qbw_protected_global(
        [](void* arg) {
          auto* o = static_cast<Outer*>(arg);
          o->words = fmi::init_jacobians(&o->p->data, &o->p->thread.td);
          o->returned = true;
        },
        &outer, &p.thread.td);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(outer.returned);
    EXPECT_TRUE(outer.words.jacobian_a_failed);
    ASSERT_GE(qbx_probe_count, 1);
    EXPECT_EQ(qbx_probe_calls[0].stage, 6);
    EXPECT_EQ(p.thread.td.global_jumper, nullptr);
    EXPECT_EQ(p.thread.td.error_stage, 0);
    // A out of use: no words of Jacobian A in the layout.
    const auto layout = fmi::instance_layout(&p.data, outer.words);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->math_event_off, layout->jac_a_off);
  }
}

TEST(AssemblyJacobians, JacobianAResultIsNotUsed) {
  ProbeInstance p;
  p.cb.jacobianInitA = returns_one;
  const ScopedFlags flags{sf::SimFlags{}};
  const fmi::InstanceWords w = fmi::init_jacobians(&p.data, &p.thread.td);
  EXPECT_FALSE(w.jacobian_a_failed);
  const auto layout = fmi::instance_layout(&p.data, w);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->math_event_off - layout->jac_a_off, 8u * 4);
}

// ---- Clocks.

int allocate_two_clocks(SIM_DATA* data, THREAD_DATA*) {
  data->state->baseClocks = static_cast<BASECLOCK_DATA*>(calloc(2, sizeof(BASECLOCK_DATA)));
  data->state->baseClocks[1].subClockCount = 1;
  data->state->baseClocks[1].subClocks = static_cast<SUBCLOCK_DATA*>(calloc(1, sizeof(SUBCLOCK_DATA)));
  return 0;
}

int asserting_clocks(SIM_DATA* data, THREAD_DATA* td) {
  allocate_two_clocks(data, td);
  qbx_assert_simulation(td, FILE_INFO{}, "the clocks assert");
  return 0;
}

void free_clocks(ProbeInstance& p) {
  if (p.state.baseClocks != nullptr) {
    for (int i = 0; i < 2; ++i) free(p.state.baseClocks[i].subClocks);
    free(p.state.baseClocks);
    p.state.baseClocks = nullptr;
  }
  quarbel_simulation_runtime::sync::forget(&p.data);
}

TEST(AssemblyClocks, InitialisedAndMarked) {
  ProbeInstance p;
  p.model.numberOfBaseClocks = 2;
  p.cb.functionInitSynchronous = allocate_two_clocks;
  p.state.baseClocks = static_cast<BASECLOCK_DATA*>(calloc(2, sizeof(BASECLOCK_DATA)));  // released
  ASSERT_TRUE(fmi::init_clocks(&p.data, &p.thread.td));
  ASSERT_NE(p.state.baseClocks, nullptr);
  EXPECT_EQ(p.state.baseClocks[1].subClockCount, 1);
  EXPECT_NE(quarbel_simulation_runtime::sync::fire_flags(&p.data), nullptr);
  EXPECT_TRUE(quarbel_simulation_runtime::sync::take_initialised(&p.data));
  // The sub-clocks count in the layout.
  const auto layout = fmi::instance_layout(&p.data, {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->subclock_count, 1u);
  EXPECT_EQ(layout->base_clock_count, 2u);
  free_clocks(p);
}

TEST(AssemblyClocks, RaisingInitialisationIsAnError) {
  ProbeInstance p;
  p.model.numberOfBaseClocks = 2;
  p.cb.functionInitSynchronous = asserting_clocks;
  struct Outer {
    ProbeInstance* p;
    quarbel::Status status;
  } outer{&p, {}};
  ASSERT_EQ(qbw_protected_global(
                [](void* arg) {
                  auto* o = static_cast<Outer*>(arg);
                  o->status = fmi::init_clocks(&o->p->data, &o->p->thread.td);
                },
                &outer, &p.thread.td),
            0);
  ASSERT_FALSE(outer.status);
  EXPECT_EQ(outer.status.error().message, "the synchronous clocks could not be initialised");
  free_clocks(p);
}

TEST(AssemblyClocks, WithoutClocksNothingIsCalled) {
  ProbeInstance p;
  ASSERT_TRUE(fmi::init_clocks(&p.data, &p.thread.td));
  EXPECT_TRUE(ProbeInstance::words().empty());
  EXPECT_EQ(quarbel_simulation_runtime::sync::fire_flags(&p.data), nullptr);
}

}  // namespace
