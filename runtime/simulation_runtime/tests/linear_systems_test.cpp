// The linear systems of an instance through their C entries: set-up (solver choice, static
// values, torn-system refusals, qbx_ls_inline), the solve's ladder of solvers with its messages,
// reuse, the logging mute, the solver lock, and the release of everything on a jump out of a
// solve.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <csetjmp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sysstat.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;
namespace log = quarbel_solvers::qbxlog;
namespace qsr = quarbel_simulation_runtime;
namespace simflags = quarbel_solvers::simflags;
namespace sysstat = quarbel_solvers::sysstat;
using quarbel_solvers::LOG_DT;
using quarbel_solvers::LOG_LS;
using quarbel_solvers::LOG_LS_V;
using quarbel_solvers::LOG_STDOUT;

constexpr uint64_t bit(int stream) { return uint64_t{1} << stream; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LinearSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    simflags::set_flags({});
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | bit(LOG_LS));
    log::start_capture();
  }
  void TearDown() override {
    log::take_capture();
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    simflags::set_flags({});
  }
  // A kit instance up to its data structures; its linear systems not yet set up.
  std::unique_ptr<kit::KitInstance> prepare(const qbx_kit_model& model,
                                            std::optional<w::Contents> contents = std::nullopt) {
    auto instance = kit::KitInstance::create(model, dir_.path(), std::move(contents));
    EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
    return instance ? std::move(*instance) : nullptr;
  }
  // A kit instance with its linear systems set up.
  std::unique_ptr<kit::KitInstance> make(const qbx_kit_model& model,
                                         std::optional<w::Contents> contents = std::nullopt) {
    auto instance = prepare(model, std::move(contents));
    if (instance == nullptr) return nullptr;
    const auto done = instance->set_up_linear_systems();
    EXPECT_TRUE(done) << log::take_capture();
    log::start_capture();
    return done ? std::move(instance) : nullptr;
  }
  // Installs the flags, then the test's log mask again (the flags install their own).
  void flags(simflags::SimFlags f) {
    simflags::set_flags(std::move(f));
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | bit(LOG_LS));
    log::start_capture();
  }
  std::string take() {
    std::string out = log::take_capture();
    log::start_capture();
    return out;
  }
  testkit::TempDir dir_;
};

simflags::SimFlags with_methods(simflags::LsMethod::Code ls, simflags::Lss::Code lss) {
  simflags::SimFlags f;
  f.ls = ls;
  f.lss = lss;
  return f;
}

// ---- Set-up.

struct Choice {
  const char* name;
  simflags::LsMethod::Code ls;
  simflags::Lss::Code lss;
  uint32_t prefers_sparse;
  int32_t use_sparse;
};

TEST_F(LinearSystems, SolverChoiceByFlagsAndInitFileAndBothSolversAgree) {
  using simflags::LsMethod;
  using simflags::Lss;
  const Choice rows[] = {
      {"no flags, dense preferred", LsMethod::unset, Lss::unset, 0, 0},
      {"no flags, sparse preferred", LsMethod::unset, Lss::unset, 1, 1},
      {"-ls alone overrides the file", LsMethod::lapack, Lss::unset, 1, 0},
      {"-lss default alone", LsMethod::unset, Lss::default_, 0, 1},
      {"-lss klu with -ls", LsMethod::totalpivot, Lss::klu, 0, 1},
  };
  for (const Choice& row : rows) {
    SCOPED_TRACE(row.name);
    flags(with_methods(row.ls, row.lss));
    w::Contents c = kit::init_contents(qbx_kit_dense_linear);
    c.linear_systems[0].values[5] = row.prefers_sparse;
    auto m = make(qbx_kit_dense_linear, c);
    ASSERT_TRUE(m);
    const LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
    EXPECT_EQ(s.useSparse, row.use_sparse);
    EXPECT_EQ(s.matrix != nullptr, row.use_sparse == 0);
    EXPECT_EQ(s.setMatrixElement,
              row.use_sparse ? qsr::systems::set_a_element_klu : qsr::systems::set_a_element);
    EXPECT_EQ(s.logEnabled, 1);
    EXPECT_EQ(m->state()->sparseLinearMethod, 3);  // the default (1) becomes klu
    m->data()->slots[0]->time = 0.5;
    ASSERT_EQ(m->function("functionAlgebraics")(m->data(), m->td()), 0) << take();
    const double want[3] = {3.0, 4.5, -1.5};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m->reals()[i], want[i], 1e-13) << i;
    EXPECT_EQ(s.solveStatus, 1);
    EXPECT_EQ(s.solveCount, 1u);
  }
}

TEST_F(LinearSystems, StaticValuesFromTheInitFile) {
  w::Contents c = kit::init_contents(qbx_kit_dense_linear);
  w::Variable p = w::variable("p", w::R_PAR);
  p.nominal = {{7.0}};
  p.min = {{-1.0}};
  p.variability = 2;
  c.variables.push_back(p);
  c.linear_systems[0].tuples = {
      {0, 0, 0, 0, 1},   // no elements: writes nothing
      {1, 1, 0, 1, 0},   // kind 0: the neutral values
      {2, 0, 0, 1, 2},   // real parameter 0 (p)
      {0, 2, 0, 1, 1},   // real variable x3 at position 0
      {3, 0, 0, 4, 1},   // positions 3 ... 6 lie outside the system: skipped
      {1, 99, 0, 1, 1},  // no variable 99: skipped
      {1, 0, 7, 1, 1},   // element 7 of x1 lies beyond the real scalars: skipped
  };
  w::set_counts_from_contents(c);
  auto m = make(qbx_kit_dense_linear, c);
  ASSERT_TRUE(m);
  const LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
  const double nominal[3] = {30.0, 1.0, 7.0}, min[3] = {-300.0, -DBL_MAX, -1.0},
               max[3] = {300.0, DBL_MAX, DBL_MAX};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.nominalValues[i], nominal[i]) << i;
    EXPECT_EQ(s.minValues[i], min[i]) << i;
    EXPECT_EQ(s.maxValues[i], max[i]) << i;
  }
  // One nominal value serves every element of an array; absent bounds are the extremes.
  auto t = make(qbx_kit_tridiagonal, kit::tridiagonal_contents(5));
  ASSERT_TRUE(t);
  const LINEAR_SYSTEM_DATA& ts = t->state()->linearSystems[0];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ts.nominalValues[i], 2.0);
    EXPECT_EQ(ts.minValues[i], -DBL_MAX);
    EXPECT_EQ(ts.maxValues[i], DBL_MAX);
  }
}

TEST_F(LinearSystems, StaticValuesOfASystemTheInitFileLacksRaise) {
  auto m = make(qbx_kit_dense_linear);
  ASSERT_TRUE(m);
  LINEAR_SYSTEM_DATA* s = &m->state()->linearSystems[0];
  s->equationIndex = 99;
  SIM_DATA* data = m->data();
  THREAD_DATA* td = m->td();
  const int r = qsr::support::protected_global_call(td, [&] {
    qsr::support::initialize_static_ls_data(data->model, data->state, td, s);
    return 0;
  });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(take(), "The init file has no static data of the system 99.")) << r;
}

int fail_jacobian_init(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*) { return 1; }
int small_jacobian_init(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac) {
  jac->rowCount = 3;
  jac->columnCount = 3;
  return 0;
}
int wide_jacobian_init(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac) {
  jac->rowCount = 4;
  jac->columnCount = 5;
  return 0;
}

struct Refusal {
  const char* name;
  int (*init)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*);
  uint32_t jacobian_index;
  const char* text;
};

TEST_F(LinearSystems, TornSetUpRefusals) {
  const Refusal rows[] = {
      {"initialiser fails", fail_jacobian_init, 0,
       "Failed to initialize the jacobian for torn linear system 30."},
      {"no initialiser", nullptr, 0, "Failed to initialize the jacobian for torn linear system 30."},
      {"index beyond the records", small_jacobian_init, 5,
       "Failed to initialize the jacobian for torn linear system 30."},
      {"3x3 for size 4", small_jacobian_init, 0,
       "Jacobian of torn linear system 30 is 3x3, but the system has size 4."},
      {"not square", wide_jacobian_init, 0,
       "Jacobian of torn linear system 30 is 4x5, but the system has size 4."},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    w::Contents c = kit::init_contents(qbx_kit_torn_linear);
    c.linear_systems[0].values[3] = row.jacobian_index;
    auto m = prepare(qbx_kit_torn_linear, c);
    ASSERT_TRUE(m);
    m->state()->linearSystems[0].jacobianInitCallback = row.init;
    take();
    EXPECT_FALSE(m->set_up_linear_systems());
    EXPECT_TRUE(contains(take(), row.text));
    EXPECT_EQ(m->state()->linearSystems[0].jacobianIndex, -1);
  }
}

struct Inline {
  const char* name;
  uint64_t mask;
  bool statistics;
  int32_t want;
};

TEST_F(LinearSystems, InlineFlagOnlyWithoutLogsAndStatistics) {
  const uint64_t base = quarbel_solvers::DEFAULT_LOG_MASK;
  const Inline rows[] = {
      {"quiet", base, false, 1},
      {"LOG_LS", base | bit(LOG_LS), false, 0},
      {"LOG_LS_V", base | bit(LOG_LS_V), false, 0},
      {"statistics", base, true, 0},
  };
  for (const Inline& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = prepare(qbx_kit_dense_linear);
    ASSERT_TRUE(m);
    log::set_mask(row.mask);
    log::start_capture();
    sysstat::reset_for_testing(row.statistics);
    qbx_ls_inline = -1;
    EXPECT_TRUE(m->set_up_linear_systems());
    sysstat::reset_for_testing(false);
    EXPECT_EQ(qbx_ls_inline, row.want);
  }
  qbx_ls_inline = 0;
}

// ---- The ladder of the dense path.

double M[3][3];
double RHS[3];
int MATRIX_FILLS = 0;
int STRICT_CALLS = 0;
int STRICT_ANSWER = 0;

void fill_m(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* s) {
  ++MATRIX_FILLS;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) s->setMatrixElement(r, c, 3 * r + c, M[r][c], s);
  }
}
void fill_b(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* s) {
  for (int r = 0; r < 3; ++r) s->setRhsElement(r, RHS[r], s);
}
int strict_set(SIM_DATA*, THREAD_DATA*) {
  ++STRICT_CALLS;
  return STRICT_ANSWER;
}

// Row 2 is twice row 0 exactly, and so is its right-hand side: LU meets an exactly zero pivot,
// total pivoting finds one of the solutions.
void singular_consistent() {
  const double m[3][3] = {{1, 2, 3}, {0, 1, 4}, {2, 4, 6}};
  const double b[3] = {1, 2, 2};
  for (int r = 0; r < 3; ++r) {
    RHS[r] = b[r];
    for (int c = 0; c < 3; ++c) M[r][c] = m[r][c];
  }
}
void regular() {
  const double m[3][3] = {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}};
  const double b[3] = {8, -11, -3};
  for (int r = 0; r < 3; ++r) {
    RHS[r] = b[r];
    for (int c = 0; c < 3; ++c) M[r][c] = m[r][c];
  }
}

enum class Strict { none, switches, declines };

struct Ladder {
  const char* name;
  int32_t method;
  bool singular;
  Strict strict;
  int32_t result, status, fallback;
  int strict_calls;
  std::vector<const char*> texts, absent;
};

TEST_F(LinearSystems, DenseLadderByLinearMethod) {
  const char* fails = "Solving linear system 12 fails at time 0.5. For more information use -lv "
                      "LOG_LS.";
  const char* fallback = "The default linear solver fails, the fallback solver with total pivoting "
                         "is started at time 0.500000. That might raise performance issues, for "
                         "more information use -lv LOG_LS.";
  const char* strict = "Solving the casual tearing set failed! Now the strict tearing set is used.";
  const Ladder rows[] = {
      {"default solves by LU", 5, false, Strict::switches, 0, 1, 0, 0, {"with Lapack Solver"},
       {fallback}},
      {"lapack never falls back", 1, true, Strict::none, 1, 0, 0, 0,
       {"system is singular for U[4, 4].", fails}, {fallback, "Total Pivot"}},
      {"total pivot alone", 4, true, Strict::switches, 0, 1, 0, 0, {"with Total Pivot Solver"},
       {"Lapack"}},
      {"strict set switched in", 5, true, Strict::switches, 0, 2, 0, 1, {strict}, {fallback, fails}},
      {"strict set declined", 5, true, Strict::declines, 1, 0, 1, 1, {strict, fails},
       {fallback, "Total Pivot"}},
      {"total pivot fallback", 5, true, Strict::none, 0, 1, 1, 0,
       {"LOG_STDOUT        | warning | The default linear solver fails", fallback,
        "with Total Pivot Solver"},
       {fails}},
  };
  for (const Ladder& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = make(qbx_kit_dense_linear);
    ASSERT_TRUE(m);
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | bit(LOG_LS) | bit(LOG_DT));
    log::start_capture();
    LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
    s.fillMatrix = fill_m;
    s.fillRhs = fill_b;
    s.switchToStrictSet = row.strict == Strict::none ? nullptr : strict_set;
    STRICT_ANSWER = row.strict == Strict::switches ? 1 : 0;
    STRICT_CALLS = MATRIX_FILLS = 0;
    row.singular ? singular_consistent() : regular();
    m->state()->linearMethod = row.method;
    m->data()->slots[0]->time = 0.5;
    double x[3] = {};
    EXPECT_EQ(solve_linear_system(m->data(), m->td(), 0, x), row.result);
    const std::string out = take();
    EXPECT_EQ(s.solveStatus, row.status);
    EXPECT_EQ(s.fallbackActive, row.fallback);
    EXPECT_EQ(STRICT_CALLS, row.strict_calls);
    for (const char* text : row.texts) EXPECT_TRUE(contains(out, text)) << text << "\n" << out;
    for (const char* text : row.absent) EXPECT_FALSE(contains(out, text)) << text << "\n" << out;
    if (row.status == 1) {  // a solution of the system, whichever solver found it
      for (int r = 0; r < 3; ++r) {
        const double lhs = M[r][0] * x[0] + M[r][1] * x[1] + M[r][2] * x[2];
        EXPECT_NEAR(lhs, RHS[r], 1e-12) << r;
      }
    }
    // A strict-set switch does not solve the system again within the call.
    if (row.strict_calls > 0) {
      EXPECT_EQ(MATRIX_FILLS, 1);
    }
  }
}

TEST_F(LinearSystems, FallbackWarningMovesToLogLsWhileTheFallbackStaysActive) {
  auto m = make(qbx_kit_dense_linear);
  ASSERT_TRUE(m);
  LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
  s.fillMatrix = fill_m;
  s.fillRhs = fill_b;
  singular_consistent();
  double x[3] = {};
  const std::string head = "| warning | The default linear solver fails";
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  EXPECT_TRUE(contains(take(), "LOG_STDOUT        " + head));
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  const std::string second = take();
  EXPECT_TRUE(contains(second, "LOG_LS            " + head)) << second;
  EXPECT_FALSE(contains(second, "LOG_STDOUT        " + head)) << second;
  regular();  // a successful LU solve ends the fallback
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  EXPECT_EQ(s.fallbackActive, 0);
  EXPECT_EQ(s.solveCount, 3u);
}

TEST_F(LinearSystems, UnservedMethodsAreNoticedOncePerProcess) {
  qsr::systems::warn_once_unsupported_ls::WARNED = false;
  qsr::systems::warn_once_unsupported_lss::WARNED = false;
  auto dense = make(qbx_kit_dense_linear);
  ASSERT_TRUE(dense);
  dense->state()->linearMethod = 3;
  double x[3] = {};
  ASSERT_EQ(solve_linear_system(dense->data(), dense->td(), 0, x), 0);
  ASSERT_EQ(solve_linear_system(dense->data(), dense->td(), 0, x), 0);
  const std::string out = take();
  const std::string notice = "-ls: klu linear solver is not served by this runtime; using the "
                             "default.";
  ASSERT_TRUE(contains(out, notice)) << out;
  EXPECT_EQ(out.find(notice), out.rfind(notice));
  // The sparse default becomes klu at set-up: no notice; lis is noticed once.
  flags(with_methods(simflags::LsMethod::unset, simflags::Lss::default_));
  auto sparse = make(qbx_kit_dense_linear);
  ASSERT_TRUE(sparse);
  ASSERT_EQ(solve_linear_system(sparse->data(), sparse->td(), 0, x), 0);
  EXPECT_FALSE(contains(take(), "-lss:"));
  sparse->state()->sparseLinearMethod = 2;
  ASSERT_EQ(solve_linear_system(sparse->data(), sparse->td(), 0, x), 0);
  ASSERT_EQ(solve_linear_system(sparse->data(), sparse->td(), 0, x), 0);
  const std::string lss = take();
  const std::string lss_notice = "-lss: lis sparse linear solver is not served by this runtime; "
                                 "using klu.";
  ASSERT_TRUE(contains(lss, lss_notice)) << lss;
  EXPECT_EQ(lss.find(lss_notice), lss.rfind(lss_notice));
}

// ---- Reuse.

qbx_generic_fn KIT_FILL = nullptr;
int KIT_FILLS = 0;
void counting_fill(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  ++KIT_FILLS;
  reinterpret_cast<void (*)(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA*)>(KIT_FILL)(data, td, s);
}

TEST_F(LinearSystems, ReuseSkipsTheMatrixOnBothPaths) {
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "klu" : "lapack");
    flags(sparse ? with_methods(simflags::LsMethod::unset, simflags::Lss::klu)
                 : simflags::SimFlags{});
    auto m = make(qbx_kit_dense_linear);
    ASSERT_TRUE(m);
    LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
    KIT_FILL = reinterpret_cast<qbx_generic_fn>(s.fillMatrix);
    s.fillMatrix = counting_fill;
    KIT_FILLS = 0;
    const qbx_model_fn solve = m->function("functionAlgebraics");
    ASSERT_EQ(solve(m->data(), m->td()), 0);
    m->state()->evalContext = 5;
    m->state()->matrixReuseCount = 1;
    m->data()->slots[0]->time = 1.0;  // a new right-hand side, the same matrix
    ASSERT_EQ(solve(m->data(), m->td()), 0);
    EXPECT_EQ(KIT_FILLS, 1);
    const double want[3] = {4.0, 6.0, -2.0};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m->reals()[i], want[i], 1e-13) << i;
    m->state()->matrixReuseCount = 0;
    ASSERT_EQ(solve(m->data(), m->td()), 0);
    EXPECT_EQ(KIT_FILLS, 2);
  }
}

// ---- Mute, lock and the way out by a jump.

struct Seen {
  bool ls_active = false;
  int use_ls = -1, use_stdout = -1, show_all = -1;
  int32_t depth = -1;
  bool lock_free = false;
};
Seen SEEN;
kit::KitInstance* NESTED = nullptr;  // solved from inside the outer solve when set
Seen NESTED_SEEN;

bool lock_is_free() {
  return std::async(std::launch::async, [] {
           if (!qsr::lattix::SOLVER_LOCK.try_lock()) return false;
           qsr::lattix::SOLVER_LOCK.unlock();
           return true;
         })
      .get();
}

Seen look() {
  Seen s;
  s.ls_active = log::active(LOG_LS);
  s.use_ls = qbx_useStream[LOG_LS];
  s.use_stdout = qbx_useStream[LOG_STDOUT];
  s.show_all = qbx_showAllWarnings;
  s.depth = qsr::lattix::SOLVER_DEPTH;
  s.lock_free = lock_is_free();
  return s;
}

void watching_fill(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s) {
  SEEN = look();
  if (NESTED != nullptr) {
    kit::KitInstance* inner = NESTED;
    NESTED = nullptr;
    double x[3] = {};
    inner->state()->linearSystems[0].fillMatrix = [](SIM_DATA* d, THREAD_DATA* t,
                                                     LINEAR_SYSTEM_DATA* ls) {
      NESTED_SEEN = look();
      fill_m(d, t, ls);
    };
    EXPECT_EQ(solve_linear_system(inner->data(), inner->td(), 0, x), 0);
  }
  fill_m(data, td, s);
}

TEST_F(LinearSystems, MuteKeepsOnlyTheDefaultStreamsAndRestores) {
  auto m = make(qbx_kit_dense_linear);
  ASSERT_TRUE(m);
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | bit(LOG_LS) | quarbel_solvers::SHOW_ALL_WARNINGS);
  log::start_capture();
  LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
  s.fillMatrix = watching_fill;
  s.fillRhs = fill_b;
  s.logEnabled = 0;
  regular();
  double x[3] = {};
  const uint32_t generation = log::generation();
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  EXPECT_GE(log::generation(), generation + 2);
  EXPECT_FALSE(SEEN.ls_active);
  EXPECT_EQ(SEEN.use_ls, 0);
  EXPECT_EQ(SEEN.use_stdout, 1);
  EXPECT_EQ(SEEN.show_all, 1);
  EXPECT_FALSE(contains(take(), "Start solving"));
  EXPECT_TRUE(log::active(LOG_LS));
  EXPECT_EQ(qbx_useStream[LOG_LS], 1);
  // A muted solve that fails still warns on LOG_STDOUT; LOG_LS warnings only while all
  // warnings are shown.
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | bit(LOG_LS));
  log::start_capture();
  singular_consistent();
  m->state()->linearMethod = 1;
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 1);
  const std::string out = take();
  EXPECT_TRUE(contains(out, "Solving linear system 12 fails")) << out;
  EXPECT_FALSE(contains(out, "singular")) << out;
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  qsr::support::QuietSystem::end();  // the classic switches back to the default mask
}

alignas(16) unsigned char STAND_IN_POOL[16];

TEST_F(LinearSystems, LockIsTakenOnceWithStatisticsAndAPoolOnly) {
  auto outer = make(qbx_kit_dense_linear);
  auto inner = make(qbx_kit_dense_linear);
  ASSERT_TRUE(outer && inner);
  LINEAR_SYSTEM_DATA& s = outer->state()->linearSystems[0];
  s.fillMatrix = watching_fill;
  s.fillRhs = fill_b;
  inner->state()->linearSystems[0].fillRhs = fill_b;
  regular();
  struct Case {
    const char* name;
    bool statistics, pool;
    int32_t depth, nested_depth;
    bool free;
  };
  const Case rows[] = {
      {"statistics and pool", true, true, 1, 2, false},
      {"statistics alone", true, false, 0, 0, true},
      {"pool alone", false, true, 0, 0, true},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    sysstat::reset_for_testing(row.statistics);
    qsr::lattix::POOL = row.pool ? reinterpret_cast<qsr::lattix::Pool*>(STAND_IN_POOL) : nullptr;
    NESTED = inner.get();
    double x[3] = {};
    const int32_t result = solve_linear_system(outer->data(), outer->td(), 0, x);
    qsr::lattix::POOL = nullptr;
    const auto record = sysstat::find(sysstat::kind_linear, 12);
    sysstat::reset_for_testing(false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SEEN.depth, row.depth);
    EXPECT_EQ(NESTED_SEEN.depth, row.nested_depth);
    EXPECT_EQ(SEEN.lock_free, row.free);
    EXPECT_EQ(NESTED_SEEN.lock_free, row.free);
    EXPECT_EQ(qsr::lattix::SOLVER_DEPTH, 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(record.has_value(), row.statistics);
    if (record) {
      EXPECT_EQ(record->calls, 2u);  // the outer and the nested solve
    }
  }
}

void raise_runtime_error(SIM_DATA*, THREAD_DATA* td, LINEAR_SYSTEM_DATA*) {
  qsr::support::throw_stream(td, "the right-hand side failed");
}
void raise_classic_error(SIM_DATA*, THREAD_DATA* td, LINEAR_SYSTEM_DATA*) {
  throwStreamPrint(td, "the right-hand side failed in %s", "C");
}
void fail_assertion(SIM_DATA*, THREAD_DATA* td, LINEAR_SYSTEM_DATA*) {
  qbx_assert_simulation(td, qbx_dummyFileInfo, "x > %d", 0);
}

struct Jump {
  const char* name;
  void (*raise)(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA*);
  int frame;  // 0: global frame, 1: simulation frame at stage 0, 2: language-runtime frame
};

TEST_F(LinearSystems, JumpOutOfASolveReleasesLockDepthMuteAndTiming) {
  const Jump rows[] = {
      {"runtime error, global frame", raise_runtime_error, 0},
      {"runtime error, simulation frame", raise_runtime_error, 1},
      {"classic error, global frame", raise_classic_error, 0},
      {"classic error, language-runtime frame", raise_classic_error, 2},
      {"assertion, simulation frame", fail_assertion, 1},
  };
  for (const Jump& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = make(qbx_kit_dense_linear);
    ASSERT_TRUE(m);
    LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
    s.fillRhs = row.raise;
    s.logEnabled = 0;
    sysstat::reset_for_testing(true);
    qsr::lattix::POOL = reinterpret_cast<qsr::lattix::Pool*>(STAND_IN_POOL);
    SIM_DATA* data = m->data();
    THREAD_DATA* td = m->td();
    double x[3] = {};
    int result = 0;
    if (row.frame == 2) {
      std::jmp_buf frame;
      td->kvt_jumper = &frame;
      if (setjmp(frame) == 0) {
        solve_linear_system(data, td, 0, x);
        result = 0;
      } else {
        result = -1;
      }
      td->kvt_jumper = nullptr;
    } else {
      const auto solve = [&] { return solve_linear_system(data, td, 0, x); };
      result = row.frame == 0 ? qsr::support::protected_global_call(td, solve)
                              : qsr::support::protected_call(td, 0, solve);
    }
    qsr::lattix::POOL = nullptr;
    const bool timing_closed = sysstat::TABLE.open.empty();
    sysstat::reset_for_testing(false);
    qbx_error_take(td);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(timing_closed);
    EXPECT_EQ(qsr::lattix::SOLVER_DEPTH, 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(log::active(LOG_LS));  // the mute ended
    EXPECT_EQ(qbx_useStream[LOG_LS], 1);
    EXPECT_EQ(td->sim_jumper, nullptr);
    EXPECT_EQ(td->global_jumper, nullptr);
    EXPECT_EQ(s.solveCount, 0u);
    take();
  }
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  qsr::support::QuietSystem::end();
}

}  // namespace
