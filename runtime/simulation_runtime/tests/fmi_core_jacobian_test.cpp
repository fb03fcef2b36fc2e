// Directional derivatives of the instance core, over the core compiled for the fake engine: a
// linear model x' = A x whose symbolic ODE Jacobian column function computes A times the seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarbel_fmi3_wasm/instance.hpp"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace w3 = quarbel_fmi3_wasm;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::JacSym;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::fake_engine::FakeEngine;
using Core = w3::Instance<FakeEngine>;
using V = std::vector<std::uint32_t>;

// Runs a three-state linear system on a fake engine and checks the directional derivatives that
// the instance core computes from a symbolic Jacobian column function. Linear registers the engine
// functions by name, and its column function counts its calls, so a test can tell a fresh
// evaluation of the matrix from a reused one. Seeds and results live in the engine's extra memory,
// at addresses shared by the column function and the metadata. A failed creation leaves core
// empty, so each test asserts it before asking for derivatives.
constexpr std::uint32_t N = 3;
constexpr double A[N][N] = {{-1.0, 2.0, 0.5}, {0.0, -3.0, 4.0}, {7.0, 0.0, -2.0}};

// Value references: 0..2 the states, 3..5 their derivatives, 6 the algebraic y.
struct Linear {
  quarbel_sim_meta::driver::ThreadState thread;
  Layout layout;
  std::optional<Core> core;
  // Engine addresses, not values: the column function reads its seeds at seed[c] and writes its
  // rows at result[r].
  std::uint32_t seed[N] = {}, result[N] = {};
  int columns = 0;

  explicit Linear(bool symbolic = true) {
    // Swapped in before the core exists and swapped back in the destructor, so the core is
    // created, used and destroyed under this thread state.
    thread.swap();
    w3::logger().mask = 0x7FF;
    // Log text that reaches the hook fails the running test, so the refusals must come back as a
    // status alone.
    w3::LOG_HOOK.store([](std::uint8_t, std::string_view, std::string_view text) {
      ADD_FAILURE() << "sent to the host: " << text;
    });
    LayoutCounts counts;
    counts.states = N;
    counts.other_reals = 1;
    layout = Layout::build(counts, {});
    auto engine = std::make_unique<FakeEngine>(FakeEngine::options_for_extra(layout, 128));
    const std::uint32_t e = engine->extra_address();
    for (std::uint32_t i = 0; i < N; ++i) {
      // For N = 3 the seeds start at bytes 0, 8 and 16 and the results at 32, 40 and 48, so the
      // ranges do not overlap and end below the 128 requested.
      seed[i] = e + 8 * i;
      result[i] = e + 32 + 8 * i;
    }
    for (const char* name : {"functionParameters", "functionInitStartValues", "functionInitDelay",
                             "functionUpdateBoundParameters",
                             "functionUpdateBoundVariableAttributes", "functionOutputs"}) {
      engine->define(name, [](FakeEngine&) { return true; });
    }
    engine->define("functionODE", [this](FakeEngine& m) {
      for (std::uint32_t r = 0; r < N; ++r) {
        double sum = 0.0;
        for (std::uint32_t c = 0; c < N; ++c) sum += A[r][c] * m.get_f64(layout.real_off + 8 * c);
        // The derivatives follow the states: row 0 goes to byte 24 from real_off, which is value
        // reference 3.
        m.put_f64(layout.real_off + 8 * (N + r), sum);
      }
      return true;
    });
    engine->define("functionJacA_column", [this](FakeEngine& m) {
      ++columns;
      for (std::uint32_t r = 0; r < N; ++r) {
        double sum = 0.0;
        for (std::uint32_t c = 0; c < N; ++c) sum += A[r][c] * m.get_f64(seed[c]);
        m.put_f64(result[r], sum);
      }
      return true;
    });
    SimMeta meta;
    meta.layout = layout;
    for (std::uint32_t v = 0; v < 2 * N + 1; ++v) {
      FmiVr vr;
      vr.value_reference = v;
      vr.address = layout.real_off + 8 * v;
      vr.real = 1;
      meta.value_refs.push_back(vr);
    }
    if (symbolic) {
      JacAInfo jac;
      jac.size = N;
      JacSym sym;
      for (std::uint32_t i = 0; i < N; ++i) {
        sym.seeds.push_back(static_cast<std::int32_t>(seed[i]));
        sym.results.push_back(static_cast<std::int32_t>(result[i]));
      }
      jac.sym = sym;
      meta.jac_a = jac;
    }
    auto made = Core::create(std::move(engine), std::move(meta), {}, nullptr);
    // A constructor cannot return the failure, so core simply stays empty.
    if (!made) return;
    core.emplace(std::move(*made));
    // Initialized and evaluated.
    w3::MeState<FakeEngine>& s = core->state_for_setup();
    s.phase = w3::Phase::Running;
    s.stale = 0;
  }
  ~Linear() {
    // Members are destroyed only after this body, so without the explicit reset the core would die
    // after the thread state was swapped back.
    core.reset();
    thread.swap();
  }
};

TEST(FmiCoreJacobian, UnitSeedsGiveTheColumnsOfA) {
  Linear m;
  ASSERT_TRUE(m.core);
  for (std::uint32_t c = 0; c < N; ++c) {
    SCOPED_TRACE(c);
    auto d = m.core->get_directional_derivative(V{3, 4, 5}, V{c}, std::vector<double>{1.0});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value, (std::vector<double>{A[0][c], A[1][c], A[2][c]}));
  }
  // The Jacobian is evaluated once (one column call per column) and then reused.
  EXPECT_EQ(m.columns, static_cast<int>(N));
  // A combination of seeds, rows in the order asked.
  auto d = m.core->get_directional_derivative(V{5, 3}, V{0, 2}, std::vector<double>{2.0, -1.0});
  ASSERT_TRUE(d.ok());
  // Unknown 5 is row 2 and unknown 3 is row 0: 2 * 7 - (-2) = 16, then 2 * (-1) - 0.5 = -2.5.
  EXPECT_EQ(d.value, (std::vector<double>{2.0 * A[2][0] - A[2][2], 2.0 * A[0][0] - A[0][2]}));
  // A stale instance re-evaluates it.
  m.core->state_for_setup().stale = 1;
  ASSERT_TRUE(m.core->get_directional_derivative(V{3}, V{0}, std::vector<double>{1.0}).ok());
  EXPECT_EQ(m.columns, static_cast<int>(2 * N));
}

TEST(FmiCoreJacobian, NoKnownsGiveNegativeZero) {
  Linear m;
  ASSERT_TRUE(m.core);
  auto d = m.core->get_directional_derivative(V{3, 4}, V{}, std::vector<double>{});
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.value.size(), 2u);
  for (const double v : d.value) {
    EXPECT_EQ(v, 0.0);
    // The comparison with 0.0 accepts both signs of zero, so only the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(v));
  }
}

TEST(FmiCoreJacobian, Refusals) {
  struct Row {
    const char* name;
    bool symbolic;
    V unknowns, knowns;
    std::vector<double> seed;
  };
  const Row rows[] = {
      {"algebraic_unknown", true, {6}, {0}, {1.0}},
      {"state_unknown", true, {0}, {0}, {1.0}},
      {"derivative_known", true, {3}, {4}, {1.0}},
      {"unknown_outside_the_table", true, {99}, {0}, {1.0}},
      {"fewer_seeds", true, {3}, {0, 1}, {1.0}},
      {"more_seeds", true, {3}, {0}, {1.0, 2.0}},
      {"no_symbolic_jacobian", false, {3}, {0}, {1.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Linear m(row.symbolic);
    ASSERT_TRUE(m.core);
    auto d = m.core->get_directional_derivative(row.unknowns, row.knowns, row.seed);
    EXPECT_EQ(d.status, w3::fmi_types::Error);
    // The request is turned down before the Jacobian is evaluated. A new Linear for each row keeps
    // the count to this one call.
    EXPECT_EQ(m.columns, 0);
  }
}

}  // namespace
