// The instance data lifecycle: the set-up order on every kit model, scalar counts and offsets,
// start and pre values, the attribute readers, the system matching, the solver selectors, and
// the classic initialization entry with a stand-in runtime instance.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace qsr = quarbel_simulation_runtime;
namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;
namespace log = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;

std::unique_ptr<kit::KitInstance> set_up(const qbx_kit_model& model, const testkit::TempDir& dir,
                                         std::optional<w::Contents> contents = std::nullopt) {
  auto instance = kit::KitInstance::create(model, dir.path(), std::move(contents));
  EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
  return instance ? std::move(*instance) : nullptr;
}

class EveryKitModel : public ::testing::TestWithParam<const qbx_kit_model*> {};

// Every model sets up, gets its start values and counts, and releases everything (the
// sanitizer's leak check sees what release misses).
TEST_P(EveryKitModel, SetsUpAndReleases) {
  testkit::TempDir dir;
  const qbx_kit_model& model = *GetParam();
  const w::Contents contents = kit::init_contents(model);
  auto instance = set_up(model, dir);
  ASSERT_TRUE(instance);
  const MODEL_DATA* m = instance->model();
  const SIM_STATE* s = instance->state();
  for (int i = 0; i < 3; ++i) {
    const SIM_SLOT* slot = instance->data()->slots[i];
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot->realValues, nullptr);
    EXPECT_NE(slot->integerValues, nullptr);
    EXPECT_NE(slot->booleanValues, nullptr);
    EXPECT_NE(slot->stringValues, nullptr);  // one element even without strings
    EXPECT_EQ(slot->time, 0.0);
  }
  EXPECT_EQ(instance->data()->ringPointer, nullptr);
  EXPECT_EQ(s->stopTime, 1.0);
  EXPECT_EQ(s->stepSize, 0.01);
  EXPECT_EQ(s->linearMethod, 5);
  EXPECT_EQ(s->nonlinearMethod, 5);
  EXPECT_EQ(s->lambda, 1.0);
  EXPECT_EQ(s->spareBufferLength, 1000);
  EXPECT_NE(s->jacobians, nullptr);
  EXPECT_NE(s->daeData, nullptr);
  EXPECT_EQ(s->linearSystems != nullptr, m->numberOfLinearSystems > 0);
  EXPECT_EQ(s->baseClocks != nullptr, m->numberOfBaseClocks > 0);
  // The start values of the init file reach the value arrays.
  int64_t real = 0, integer = 0, param = 0;
  for (const w::Variable& v : contents.variables) {
    const auto start = [&] { return v.start ? (*v.start)[0] : w::Value{0.0}; }();
    switch (v.class_) {
      case w::R_STA:
      case w::R_DER:
      case w::R_ALG:
        if (const double* d = std::get_if<double>(&start)) {
          for (int64_t k = 0; k < m->realVarInfo[real].scalarCount; ++k) {
            EXPECT_EQ(instance->reals()[s->realScalarOffsets[real] + k], *d) << v.name;
          }
        }
        ++real;
        break;
      case w::R_PAR:
        EXPECT_EQ(s->realParamValues[param++], std::get<double>(start)) << v.name;
        break;
      case w::I_ALG:
        EXPECT_EQ(instance->integers()[integer++], std::get<int32_t>(start)) << v.name;
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(real, m->numberOfRealVariables);
}

INSTANTIATE_TEST_SUITE_P(Kit, EveryKitModel, ::testing::ValuesIn(kit::all()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(Lifecycle, ParameterSizedArrayTakesItsSizeFromTheParameter) {
  testkit::TempDir dir;
  auto a = set_up(qbx_kit_sized_array, dir);
  ASSERT_TRUE(a);
  const MODEL_DATA* m = a->model();
  const SIM_STATE* s = a->state();
  EXPECT_EQ(m->realVarInfo[0].scalarCount, 3);
  EXPECT_EQ(m->realVarInfo[1].scalarCount, 3);
  EXPECT_EQ(m->realVarInfo[0].dimensions[0].size, 3);
  EXPECT_EQ(m->realScalarCount, 6);
  EXPECT_EQ(m->stateScalarCount, 3);
  EXPECT_EQ((std::vector<int64_t>(s->realScalarOffsets, s->realScalarOffsets + 3)),
            (std::vector<int64_t>{0, 3, 6}));
  EXPECT_EQ((std::vector<int64_t>(s->realElementMap, s->realElementMap + 12)),
            (std::vector<int64_t>{0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2}));
  // One start element serves the three elements.
  EXPECT_EQ((std::vector<double>(a->reals(), a->reals() + 3)), (std::vector<double>{1, 1, 1}));
  ASSERT_EQ(a->function("functionODE")(a->data(), a->td()), 0);
  EXPECT_EQ((std::vector<double>(a->reals() + 3, a->reals() + 6)),
            (std::vector<double>{-1, -2, -3}));
  EXPECT_EQ(getStartFromScalarIdx(a->state(), a->model(), 0, 0, 2), 1.0);
}

// Records made by allocModelDataVars with dimensions set by hand.
struct HandRecords {
  MODEL_DATA model{};
  HandRecords(int64_t reals, int64_t int_params) {
    model.numberOfRealVariables = reals;
    model.numberOfIntegerParameters = int_params;
    allocModelDataVars(&model, 0);
  }
  ~HandRecords() {
    SIM_DATA data{};
    SIM_STATE state{};
    data.model = &model;
    data.state = &state;
    qsr::data::free_instance_data(&data);
  }
  void dimensions(int64_t r, std::vector<DIMENSION_INFO> dims) {
    auto* copy = static_cast<DIMENSION_INFO*>(std::calloc(dims.size(), sizeof(DIMENSION_INFO)));
    std::memcpy(copy, dims.data(), dims.size() * sizeof(DIMENSION_INFO));
    model.realVarInfo[r].dimensions = copy;
    model.realVarInfo[r].dimensionCount = static_cast<int64_t>(dims.size());
  }
};

TEST(Lifecycle, ScalarCountsOfDimensions) {
  struct Row {
    const char* name;
    std::vector<DIMENSION_INFO> dims;
    bool with_parameter;
    int64_t scalars;
  };
  const Row rows[] = {
      {"scalar", {}, true, 1},
      {"literal 2 x 3", {{0, 2, -1}, {0, 3, -1}}, true, 6},
      {"parameter of start 4", {{1, -1, 2001}}, true, 4},
      {"unknown parameter", {{1, -1, 2002}}, true, 0},
      {"no integer parameters at all", {{1, -1, 2001}}, false, 0},
      {"literal zero", {{0, 0, -1}, {0, 5, -1}}, true, 0},
      {"negative literal", {{0, -2, -1}, {0, 3, -1}}, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandRecords h(1, row.with_parameter ? 1 : 0);
    if (row.with_parameter) {
      h.model.integerParamInfo[0].info.id = 2001;
      simple_alloc_1d_integer_array(&h.model.integerParamInfo[0].start, 1);
      static_cast<int32_t*>(h.model.integerParamInfo[0].start.elements)[0] = 4;
    }
    if (!row.dims.empty()) h.dimensions(0, row.dims);
    calculateAllScalarLength(&h.model);
    EXPECT_EQ(h.model.realVarInfo[0].scalarCount, row.scalars);
  }
}

TEST(Lifecycle, AnEmptyKindHasOneZeroRecordAndOneEntryTables) {
  testkit::TempDir dir;
  auto d = set_up(qbx_kit_decay, dir);
  ASSERT_TRUE(d);
  const SIM_STATE* s = d->state();
  EXPECT_EQ(d->model()->stringScalarCount, 0);
  EXPECT_EQ(s->stringScalarOffsets[0], 0);
  EXPECT_EQ(s->stringElementMap[0], 0);
  EXPECT_EQ(s->stringElementMap[1], 0);
  EXPECT_EQ(d->model()->stringVarInfo[0].scalarCount, 0);
  EXPECT_EQ(s->stringPreValues[0], nullptr);
  EXPECT_EQ(s->zeroCrossingOrder[0], 0);
}

TEST(Lifecycle, CopyStartValuesAndOverwriteOldSimulationData) {
  testkit::TempDir dir;
  auto o = set_up(qbx_kit_oscillator, dir);
  ASSERT_TRUE(o);
  SIM_DATA* data = o->data();
  o->reals()[0] = 7.0;
  o->state()->realParamValues[0] = 9.0;
  copyStartValuestoInitValues(data);
  EXPECT_EQ(o->reals()[0], 1.0);
  EXPECT_EQ(o->state()->realParamValues[0], 2.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(o->state()->realPreValues[i], o->reals()[i]) << i;
  data->slots[0]->time = 0.5;
  o->reals()[1] = -3.0;
  overwriteOldSimulationData(data);
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(data->slots[k]->time, 0.5);
    EXPECT_EQ((std::vector<double>(data->slots[k]->realValues, data->slots[k]->realValues + 4)),
              (std::vector<double>(o->reals(), o->reals() + 4)));
  }
}

TEST(Lifecycle, AttributesOfARealScalarAndTheirDefaults) {
  HandRecords h(2, 0);
  h.model.numberOfRealParameters = 0;
  STATIC_REAL_DATA& x = h.model.realVarInfo[0];
  x.scalarCount = 1;
  simple_alloc_1d_real_array(&x.start, 1);
  static_cast<double*>(x.start.elements)[0] = 4.5;
  simple_alloc_1d_real_array(&x.nominal, 1);
  static_cast<double*>(x.nominal.elements)[0] = 10.0;
  STATIC_REAL_DATA& y = h.model.realVarInfo[1];  // a three-element array with two start values
  y.scalarCount = 3;
  simple_alloc_1d_real_array(&y.start, 2);
  static_cast<double*>(y.start.elements)[0] = 1.0;
  static_cast<double*>(y.start.elements)[1] = 2.0;
  simple_alloc_1d_real_array(&y.min, 1);
  static_cast<double*>(y.min.elements)[0] = -1.0;
  SIM_STATE state{};
  int64_t map[8] = {0, 0, 1, 0, 1, 1, 1, 2};
  state.realElementMap = map;
  EXPECT_EQ(getStartFromScalarIdx(&state, &h.model, 0, 0, 0), 4.5);
  EXPECT_EQ(getPositiveNominalFromScalarIdx(&state, &h.model, 0, 0), 10.0);
  EXPECT_EQ(getMinFromScalarIdx(&state, &h.model, 0, 0, 0), -DBL_MAX);
  EXPECT_EQ(getMaxFromScalarIdx(&state, &h.model, 0, 0, 0), DBL_MAX);
  EXPECT_EQ(getNominalSignFromScalarIdx(&state, &h.model, 0, 0), 1.0);
  EXPECT_EQ(getStartFromScalarIdx(&state, &h.model, 0, 0, 2), 2.0);
  EXPECT_EQ(getStartFromScalarIdx(&state, &h.model, 0, 0, 3), 0.0);  // beyond the start values
  EXPECT_EQ(getMinFromScalarIdx(&state, &h.model, 0, 0, 3), -1.0);   // one value serves all
  EXPECT_EQ(getPositiveNominalFromScalarIdx(&state, &h.model, 0, 3), 1.0);
}

// The log of a set-up that failed, with the continuation prefixes removed.
std::string failed_set_up(const qbx_kit_model& model, w::Contents contents) {
  testkit::TempDir dir;
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_ASSERT));
  log::start_capture();
  auto instance = kit::KitInstance::create(model, dir.path(), std::move(contents));
  std::string out = log::take_capture();
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  if (instance) return "";
  return out + instance.error().message;
}

w::LinearSystem linear(uint32_t index, uint32_t position) {
  w::LinearSystem s;
  s.index = index;
  s.values = {position, 3, 5, static_cast<uint32_t>(-1), 1, 1};
  return s;
}

TEST(Lifecycle, SystemsOfTheInitFileMustFitTheModel) {
  struct Row {
    const char* name;
    std::vector<w::LinearSystem> linear;
    int32_t linear_count;
    std::vector<w::NonlinearSystem> nonlinear;
    int32_t nonlinear_count;
    std::string text;
  };
  w::NonlinearSystem n0;
  n0.index = 12;
  n0.value_a = 0;
  const Row rows[] = {
      {"linear position beyond the count", {linear(7, 1)}, 1, {}, 0,
       "The init file has linear system 7 at position 1 of 1."},
      {"linear position missing", {linear(7, 1)}, 2, {}, 0,
       "The init file has no linear system at position 0."},
      {"nonlinear system of a model without any", {}, 0, {n0}, 0,
       "The init file has nonlinear system 12 at position 0 of 0."},
      {"linear system of a model without any", {linear(3, 0)}, 0, {}, 0,
       "The init file has linear system 3 at position 0 of 0."},
      {"negative linear count", {linear(3, 0)}, -1, {}, 0,
       "The init file has linear system 3 at position 0 of -1."},
      {"negative nonlinear count", {}, 0, {n0}, -2,
       "The init file has nonlinear system 12 at position 0 of -2."},
      {"nonlinear position missing", {}, 0, {}, 1,
       "The init file has no nonlinear system at position 0."},
      {"nonlinear beyond", {}, 0, {[] {
         w::NonlinearSystem s;
         s.index = 40;
         s.value_a = 3;
         return s;
       }()}, 2, "The init file has nonlinear system 40 at position 3 of 2."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w::Contents c = kit::init_contents(qbx_kit_decay);
    c.linear_systems = row.linear;
    c.nonlinear_systems = row.nonlinear;
    c.model.counts[w::LINEAR_SYSTEMS_COUNT] = static_cast<uint32_t>(row.linear_count);
    c.model.counts[w::NONLINEAR_SYSTEMS_COUNT] = static_cast<uint32_t>(row.nonlinear_count);
    const std::string out = failed_set_up(qbx_kit_decay, c);
    if (row.text.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(row.text), std::string::npos) << out;
    }
  }
}

TEST(Lifecycle, MatchedSystemsTakeTheInitFilesValues) {
  testkit::TempDir dir;
  w::Contents c = kit::init_contents(qbx_kit_decay);
  w::NonlinearSystem n;
  n.index = 31;
  n.value_a = 0;
  n.value_b = 1;
  n.value_c = 2;
  n.size = 2;
  n.flags = 3;
  n.index_list = {4, 9};
  c.nonlinear_systems = {n};
  c.linear_systems = {linear(20, 1), linear(10, 0)};
  c.model.counts[w::LINEAR_SYSTEMS_COUNT] = 2;
  c.model.counts[w::NONLINEAR_SYSTEMS_COUNT] = 1;
  auto d = set_up(qbx_kit_decay, dir, c);
  ASSERT_TRUE(d);
  const LINEAR_SYSTEM_DATA* ls = d->state()->linearSystems;
  EXPECT_EQ(ls[0].equationIndex, 10);
  EXPECT_EQ(ls[1].equationIndex, 20);
  EXPECT_EQ(ls[1].size, 3);
  EXPECT_EQ(ls[1].nonZeroCount, 5);
  EXPECT_EQ(ls[1].jacobianIndex, -1);
  EXPECT_EQ(ls[1].tornWithJacobian, 1);
  EXPECT_EQ(ls[1].prefersSparse, 1);
  const NONLINEAR_SYSTEM_DATA& nl = d->state()->nonlinearSystems[0];
  EXPECT_EQ(nl.equationId, 31);
  EXPECT_EQ(nl.varCount, 2);
  EXPECT_EQ(nl.useSparseSolver, 1);
  EXPECT_EQ(nl.analyticJacobianIndex, 2);
  EXPECT_EQ(nl.homotopyCapable, 1);
  EXPECT_EQ(nl.relationFlag, 1);
  ASSERT_EQ(nl.iterationVarCount, 2);
  EXPECT_EQ(nl.iterationVarIndices[0], 4);
  EXPECT_EQ(nl.iterationVarIndices[1], 9);
}

TEST(Lifecycle, SimulationFlagsChooseTheSolvers) {
  using simflags::LsMethod;
  using simflags::Lss;
  using simflags::NlsLsMethod;
  using simflags::NlsMethod;
  struct Row {
    const char* name;
    LsMethod::Code ls;
    NlsMethod::Code nls;
    Lss::Code lss;
    NlsLsMethod::Code nls_ls;
    std::optional<uint32_t> max_warn;
    int32_t linear, nonlinear, sparse, nonlinear_linear;
    int64_t warning_limit;
  };
  const Row rows[] = {
      {"none", 0, 0, 0, 0, std::nullopt, 5, 5, 1, 1, 3},
      {"lapack hybrid default totalpivot", LsMethod::lapack, NlsMethod::hybrid, Lss::default_,
       NlsLsMethod::totalpivot, 7u, 1, 1, 1, 2, 7},
      {"lis kinsol lis lapack", LsMethod::lis, NlsMethod::kinsol, Lss::lis, NlsLsMethod::lapack,
       std::nullopt, 2, 2, 2, 3, 3},
      {"klu experimental klu klu", LsMethod::klu, NlsMethod::experimental_kinsol, Lss::klu,
       NlsLsMethod::klu, std::nullopt, 3, 3, 3, 4, 3},
      {"totalpivot newton sparse-lu sparse-lu", LsMethod::totalpivot, NlsMethod::newton,
       Lss::sparse_lu, NlsLsMethod::sparse_lu, std::nullopt, 4, 4, 3, 4, 3},
      {"default mixed - default", LsMethod::default_, NlsMethod::mixed, 0, NlsLsMethod::default_,
       std::nullopt, 5, 5, 1, 1, 3},
      {"homotopy", 0, NlsMethod::homotopy, 0, 0, std::nullopt, 5, 6, 1, 1, 3},
  };
  const simflags::SimFlags saved = simflags::flags();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    simflags::SimFlags flags = saved;
    flags.ls = row.ls;
    flags.nls = row.nls;
    flags.lss = row.lss;
    flags.nlsLS = row.nls_ls;
    flags.lvMaxWarn = row.max_warn;
    simflags::set_flags(flags);
    testkit::TempDir dir;
    auto d = set_up(qbx_kit_decay, dir);
    simflags::set_flags(saved);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state()->linearMethod, row.linear);
    EXPECT_EQ(d->state()->nonlinearMethod, row.nonlinear);
    EXPECT_EQ(d->state()->sparseLinearMethod, row.sparse);
    EXPECT_EQ(d->state()->nonlinearLinearMethod, row.nonlinear_linear);
    EXPECT_EQ(d->state()->warningLimit, row.warning_limit);
  }
}

struct Published {
  static inline std::string prefix;
  static inline THREAD_DATA* td = nullptr;
  static inline SIM_DATA* data = nullptr;
  static void publish(const std::string& p, THREAD_DATA* t, SIM_DATA* d) {
    prefix = p;
    td = t;
    data = d;
  }
};

TEST(Lifecycle, TheSetUpPublishesTheInstanceToTheNonlinearLayer) {
  qsr::data::PUBLISH_NLS_HOST = Published::publish;
  testkit::TempDir dir;
  auto b = set_up(qbx_kit_bouncing_ball, dir);
  qsr::data::PUBLISH_NLS_HOST = nullptr;
  ASSERT_TRUE(b);
  EXPECT_EQ(Published::prefix, "BouncingBall");
  EXPECT_EQ(Published::td, b->td());
  EXPECT_EQ(Published::data, b->data());
}

// A runtime instance whose driver answers are set by the test.
class StandIn : public qsr::fmi::RuntimeInstance {
 public:
  explicit StandIn(SIM_DATA* data) : data_(data) {}
  SIM_DATA* sim_data() const override { return data_; }
  void rebuild_soti_vars() override { ++soti_rebuilds; }
  void set_time(double t) override { time = t; }
  quarbel::Status run_initialization_model() override {
    ++runs;
    if (!init_error.empty()) return quarbel::fail(init_error);
    return {};
  }
  bool has_synchronous_clocks() const override { return clocks; }
  quarbel::Status create_clock_state() override {
    clock_state = true;
    return {};
  }
  bool has_clock_state() const override { return clock_state; }
  quarbel::Result<bool> fire_clocks(double) override { return false; }
  double next_timer_time() const override { return 1e300; }
  quarbel::Result<bool> run_state_selection(bool) override { return false; }

  SIM_DATA* data_;
  int soti_rebuilds = 0, runs = 0;
  double time = -1;
  std::string init_error;
  bool clocks = false, clock_state = false;
};

struct StandInBinding {
  static inline std::shared_ptr<StandIn> last;
  static inline int made = 0;
  static quarbel::Result<std::shared_ptr<qsr::fmi::RuntimeInstance>> make(SIM_DATA* data, void*) {
    ++made;
    last = std::make_shared<StandIn>(data);
    return last;
  }
  StandInBinding() {
    made = 0;
    qsr::fmi::MAKE_INSTANCE = make;
  }
  ~StandInBinding() {
    qsr::fmi::MAKE_INSTANCE = nullptr;
    last.reset();
  }
};

TEST(Initialization, BuildsTheInstanceOnceAndRunsTheDriver) {
  StandInBinding binding;
  testkit::TempDir dir;
  auto d = set_up(qbx_kit_clocked, dir);
  ASSERT_TRUE(d);
  d->data()->slots[0]->time = 0.25;
  d->state()->relationsFrozenFlag = 1;
  EXPECT_EQ(initialization(d->data(), nullptr), 0);
  ASSERT_TRUE(StandInBinding::last);
  StandInBinding::last->clocks = true;
  EXPECT_EQ(initialization(d->data(), nullptr), 0);
  EXPECT_EQ(StandInBinding::made, 1);
  EXPECT_EQ(StandInBinding::last->runs, 2);
  EXPECT_EQ(StandInBinding::last->soti_rebuilds, 2);
  EXPECT_EQ(StandInBinding::last->time, 0.25);
  EXPECT_TRUE(StandInBinding::last->clock_state);
  EXPECT_EQ(d->state()->relationsFrozenFlag, 0);
  EXPECT_EQ(qsr::fmi::INSTANCES.find(d->data()), StandInBinding::last);
  deInitializeDataStruc(d->data());
  EXPECT_EQ(qsr::fmi::INSTANCES.find(d->data()), nullptr);
}

TEST(Initialization, FailuresAreReportedOnceUnlessAlreadyReported) {
  struct Row {
    const char* text;
    bool recorded;
    bool logged;
  };
  const Row rows[] = {
      {"the initial system has no solution", false, true},
      {"assertion failed", false, false},
      {"the initial system has no solution", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + (row.recorded ? " recorded" : ""));
    StandInBinding binding;
    testkit::TempDir dir;
    auto d = set_up(qbx_kit_decay, dir);
    ASSERT_TRUE(d);
    ASSERT_EQ(initialization(d->data(), nullptr), 0);
    StandInBinding::last->init_error = row.text;
    quarbel_sim_meta::driver::stores().runtime_error = row.recorded;
    d->state()->relationsFrozenFlag = 1;
    log::start_capture();
    EXPECT_EQ(initialization(d->data(), nullptr), -1);
    const std::string out = log::take_capture();
    quarbel_sim_meta::driver::stores().runtime_error = false;
    EXPECT_EQ(out.find(row.text) != std::string::npos, row.logged) << out;
    EXPECT_EQ(d->state()->relationsFrozenFlag, 0);
    deInitializeDataStruc(d->data());
  }
}

TEST(Initialization, WithoutAnEngineBindingTheCallFails) {
  testkit::TempDir dir;
  auto d = set_up(qbx_kit_decay, dir);
  ASSERT_TRUE(d);
  log::start_capture();
  EXPECT_EQ(initialization(d->data(), nullptr), -1);
  log::take_capture();
  EXPECT_EQ(seq_ode_timer_get_elapsed_time(), 0.0);
}

TEST(Instances, RemoveDropsEveryEntryOfTheDataAndKeepsTheOthersInOrder) {
  SIM_DATA a{}, b{};
  qsr::fmi::Instances list;
  auto a1 = std::make_shared<StandIn>(&a), b1 = std::make_shared<StandIn>(&b),
       a2 = std::make_shared<StandIn>(&a);
  list.add(a1);
  list.add(b1);
  list.add(a2);
  EXPECT_EQ(list.find(&a), a1);
  const auto removed = list.remove(&a);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.find(&b), b1);
  EXPECT_EQ(list.find(&a), nullptr);
}

}  // namespace
