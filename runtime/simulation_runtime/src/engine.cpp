// The native engine's model calls: the entry table, the call stages, publish and absorb, the
// Jacobian and matrix evaluations, the clock initialisation and the profiling timers.
//
// Generated code is called either directly (call stages 1 to 4) or inside the bridge's frame.
// The lambdas handed to the call-stage rule own nothing: a jump out of generated code skips
// only frames without destructors.
#include "quarbel_simulation_runtime/engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_string.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/mixed.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/operators.hpp"
#include "quarbel_simulation_runtime/spatial.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace quarbel_simulation_runtime::engine {

namespace {

using quarbel::Status;
namespace driver = quarbel_sim_meta::driver;
namespace rtclock = quarbel_sim_meta::rtclock;

Status fail(std::string_view text) {
  return quarbel::fail(std::string(text));
}

std::uint32_t u32(std::int64_t n) {
  return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
}

}  // namespace

// ---- The entry table, one over the one- and two-argument entry points.

enum class Action : std::uint8_t {
  Ode,
  Dae,
  Algebraics,
  Outputs,
  OutputVars,
  InputVars,
  LocalKnown,
  Initial,
  InitialLambda0,
  RemovedInitial,
  BoundParameters,
  BoundAttributes,
  CheckAsserts,
  ZcEquations,
  UpdateRelations,
  StoreDelayed,
  StoreSpatial,
  InitSpatial,
  InitDelay,
  InitSynchronous,
  InitStartValues,
  Parameters,
  NextTimeEvent,
  ReconInputs,
  ReconSetB,
  ReconSetC,
  StateSetJacobians,
  InitSample,
  ExternalDestructors,
  Jacobian,
  OptJacobian,
  Matrix,
  // Two-argument entry points.
  LattixTask,
  DaeResiduals,
  ZeroCrossings,
  UpdateSynchronous,
  EquationsSynchronous,
};

struct CEngine::Entry {
  std::string_view name;
  std::uint8_t arguments;  // 1 or 2
  Action action;
};

namespace {

using A = Action;
struct Row {
  std::string_view name;
  std::uint8_t arguments;
  Action action;
};

constexpr Row ENTRIES[] = {
    {"functionODE", 1, A::Ode},
    {"functionDAE", 1, A::Dae},
    {"functionAlgebraics", 1, A::Algebraics},
    {"functionOutputs", 1, A::Outputs},
    {"functionOutputVars", 1, A::OutputVars},
    {"functionInputVars", 1, A::InputVars},
    {"functionLocalKnownVars", 1, A::LocalKnown},
    {"functionInitialEquations", 1, A::Initial},
    {"functionInitialEquations_lambda0", 1, A::InitialLambda0},
    {"functionRemovedInitialEquations", 1, A::RemovedInitial},
    {"functionUpdateBoundParameters", 1, A::BoundParameters},
    {"functionUpdateBoundVariableAttributes", 1, A::BoundAttributes},
    {"functionCheckAsserts", 1, A::CheckAsserts},
    {"functionZeroCrossingsEquations", 1, A::ZcEquations},
    {"functionUpdateRelations", 1, A::UpdateRelations},
    {"functionStoreDelayed", 1, A::StoreDelayed},
    {"functionStoreSpatialDistribution", 1, A::StoreSpatial},
    {"functionInitSpatialDistribution", 1, A::InitSpatial},
    {"functionInitDelay", 1, A::InitDelay},
    {"functionInitSynchronous", 1, A::InitSynchronous},
    {"functionInitStartValues", 1, A::InitStartValues},
    {"functionParameters", 1, A::Parameters},
    {"functionNextTimeEvent", 1, A::NextTimeEvent},
    {"functionReconInputs", 1, A::ReconInputs},
    {"functionReconSetB", 1, A::ReconSetB},
    {"functionReconSetC", 1, A::ReconSetC},
    {"functionStateSetJacobians", 1, A::StateSetJacobians},
    {"initSample", 1, A::InitSample},
    {"callExternalObjectDestructors", 1, A::ExternalDestructors},
    {"functionJacA_column", 1, A::Jacobian},
    {"functionJacA_constantEqns", 1, A::Jacobian},
    {"functionJacADJ_column", 1, A::Jacobian},
    {"functionJacADJ_constantEqns", 1, A::Jacobian},
    {"optJacB_column", 1, A::OptJacobian},
    {"optJacC_column", 1, A::OptJacobian},
    {"optJacD_column", 1, A::OptJacobian},
    {"optJacB_constantEqns", 1, A::OptJacobian},
    {"optJacC_constantEqns", 1, A::OptJacobian},
    {"optJacD_constantEqns", 1, A::OptJacobian},
    {"linearJacA", 1, A::Matrix},
    {"linearJacB", 1, A::Matrix},
    {"linearJacC", 1, A::Matrix},
    {"linearJacD", 1, A::Matrix},
    {"reconJacF", 1, A::Matrix},
    {"reconJacH", 1, A::Matrix},
    {"lattixTask", 2, A::LattixTask},
    {"evaluateDAEResiduals", 2, A::DaeResiduals},
    {"functionZeroCrossings", 2, A::ZeroCrossings},
    {"functionUpdateSynchronous", 2, A::UpdateSynchronous},
    {"functionEquationsSynchronous", 2, A::EquationsSynchronous},
};

// The row of that name and argument count, or null.
const Row* find(std::string_view name, std::uint8_t arguments) {
  for (const Row& row : ENTRIES) {
    if (row.arguments == arguments && row.name.size() == name.size() && row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<int> model_fn_clock(std::string_view name) {
  if (rtclock::enabled() == nullptr) return std::nullopt;
  if (name == "functionODE") return rtclock::ODE;
  if (name == "functionAlgebraics") return rtclock::ALGEBRAICS;
  if (name == "functionZeroCrossings") return rtclock::ZERO_CROSSINGS;
  if (name == "functionZeroCrossingsEquations") return rtclock::ZC_EQUATIONS;
  return std::nullopt;
}

// ---- Construction.

CEngine::CEngine(SIM_DATA* data, THREAD_DATA* td, const quarbel_sim_meta::Layout& layout,
                 const data::ExtraSizes& sizes)
    : data_(data), td_(td), layout_(layout), sizes_(sizes) {
  const data::ExtraStarts starts = data::extra(layout_, data_->model, sizes_);
  const std::uint64_t area = (starts[11] + 7) / 8 * 8;
  prof_area_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(area, UINT32_MAX));
  memory_ = std::make_unique<data::RtData>(static_cast<std::size_t>(area) +
                                           40u * profile_entries(data_->model));
  data::build_regions(*memory_, data_, layout_, sizes_);
  zc_tolerance_ = operators::zc_tolerance_slot(data_);
}

CEngine::CEngine(SIM_DATA* data, THREAD_DATA* td, const quarbel_sim_meta::Layout& layout,
                 const data::AssemblyWords& words)
    : CEngine(data, td, layout, words.sizes) {
  sym_mask_ = words.sym_mask;
  optimization_asked_ = words.optimization_asked;
}

CEngine::~CEngine() {
  if (data_->state->evalSelection != nullptr && selection_ &&
      data_->state->evalSelection == &selection_->record) {
    data_->state->evalSelection = nullptr;
  }
}

void CEngine::rebuild_regions() {
  data::build_regions(*memory_, data_, layout_, sizes_);
  words_resolved_ = false;
  discrete_word_ = nullptr;
  stage_word_ = nullptr;
}

// ---- publish and absorb.

void CEngine::resolve_words() {
  discrete_word_ = reinterpret_cast<std::int32_t*>(memory_->fast(layout_.discrete_eval_off, 4));
  stage_word_ = reinterpret_cast<std::int32_t*>(memory_->fast(error_stage_addr(), 4));
  words_resolved_ = true;
}

std::int32_t CEngine::read_word(std::int32_t* cached, std::uint32_t address) {
  std::int32_t value = 0;
  if (cached != nullptr) {
    std::memcpy(&value, cached, 4);
  } else if (!memory_->read_slow(address, std::as_writable_bytes(std::span(&value, 1)))) {
    value = 0;
  }
  return value;
}

void CEngine::publish() {
  if (!words_resolved_) resolve_words();
  const std::int32_t discrete = read_word(discrete_word_, layout_.discrete_eval_off);
  const std::int32_t stage = read_word(stage_word_, error_stage_addr());
  switch (stage) {
    case 1:
      call_stage_ = 2;
      break;
    case 2:
      call_stage_ = 3;
      break;
    case 3:
      call_stage_ = 1;
      break;
    case 4:
      call_stage_ = 5;
      break;
    default:
      call_stage_ = 1;
      break;
  }
  SIM_STATE* s = data_->state;
  const std::uint8_t hold = driver::assert_hold();
  const bool holding = hold == 1 || hold == 2;
  s->holdAssertsFlag = holding ? 1 : 0;
  const std::uint8_t quiet = holding && driver::assert_quiet() ? 1 : 0;
  const std::uint32_t generation = quarbel_solvers::qbxlog::generation();
  // Another instance on this thread may have pushed its own switch since: compare the entry too.
  // The switch is process-wide and instances on other threads write it as well (atomically).
  std::atomic_ref<int> assert_stream(qbx_useStream[2]);
  if (quiet_state_ == 2 || quiet != quiet_state_ || generation != log_generation_ ||
      assert_stream.load(std::memory_order_relaxed) != assert_switch_) {
    quiet_state_ = quiet;
    log_generation_ = generation;
    assert_switch_ = quiet == 0 && quarbel_solvers::qbxlog::active(2) ? 1 : 0;
    assert_stream.store(assert_switch_, std::memory_order_relaxed);
  }
  if (zc_tolerance_ != nullptr) {
    std::atomic_ref<double>(tolZC).store(*zc_tolerance_, std::memory_order_relaxed);
  }
  s->eventEvaluationFlag = discrete != 0 ? 1 : 0;
  s->continuousSolveFlag = discrete == 0 ? 1 : 0;
  if (data_->slots != nullptr && data_->slots[0] != nullptr && data_->slots[1] != nullptr) {
    data_->slots[1]->time = data_->slots[0]->time;
  }
}

Status CEngine::absorb(int rc) {
  SIM_STATE* s = data_->state;
  if (s->assertNoticeFlag != 0) {
    s->assertNoticeFlag = 0;
    if (driver::assert_hold() == 1) driver::stores().noted_while_held = true;
  }
  const bool pending = td_ != nullptr && qbx_error_take(td_) != 0;
  if (rc != -1 && !pending) return {};
  if (!words_resolved_) resolve_words();
  const std::int32_t stage = read_word(stage_word_, error_stage_addr());
  if (stage >= 1 && stage <= 3) {
    const std::int32_t hit = 1;
    (void)memory_->write(error_stage_addr() + 4, std::as_bytes(std::span(&hit, 1)));
    return {};
  }
  return fail(driver::ASSERTION_FAILED);
}

int CEngine::protected_plain(qbx_model_fn fn) {
  if (td_ == nullptr) return fn(data_, nullptr);
  return framed([&] {
    return qbw_protected_call(reinterpret_cast<qbw_fn>(fn), data_, td_,
                              static_cast<std::int32_t>(call_stage_));
  });
}

Status CEngine::call_cb(qbx_model_fn fn) {
  if (fn == nullptr) return {};
  publish();
  return absorb(protected_plain(fn));
}

// ---- Pre values.

void CEngine::store_pre_values() {
  const MODEL_DATA* m = data_->model;
  SIM_STATE* s = data_->state;
  const SIM_SLOT* slot = data_->slots[0];
  auto copy = [](void* to, const void* from, std::int64_t n, std::size_t size) {
    if (to != nullptr && from != nullptr && n > 0) {
      std::memcpy(to, from, static_cast<std::size_t>(n) * size);
    }
  };
  copy(s->realPreValues, slot->realValues, m->realScalarCount, sizeof(double));
  copy(s->integerPreValues, slot->integerValues, m->integerScalarCount, sizeof(int32_t));
  copy(s->booleanPreValues, slot->booleanValues, m->booleanScalarCount, sizeof(int32_t));
  store_pre_strings();
}

// ---- Spatial latches and the parallel state.

void CEngine::clear_spatial_latches() {
  if (auto* state =
          static_cast<quarbel_solvers::spatial::SpatialState*>(data_->state->spatialState)) {
    state->needs_history(true);
  }
}

bool CEngine::parallel_loaded() {
  if (!lattix_state_ && lattix::task_list_loads() != lattix_loads_seen_) load_lattix_state();
  return lattix_state_.has_value();
}

void CEngine::load_lattix_state() {
  lattix_loads_seen_ = lattix::task_list_loads();
  const std::shared_ptr<lattix::ModelRecord> record = lattix::find_model(data_);
  if (!record || !record->name || !record->tasks) return;
  lattix_state_ = quarbel_sim_meta::lattix::make_state(
      *record->name, *record->tasks, quarbel_sim_meta::lattix::Config::from_flags(),
      quarbel_sim_meta::lattix::Mode::SinglePlan, lattix_can_parallel());
}

// ---- Dispatch.

Status CEngine::call1_raw(std::string_view name) {
  const Row* row = find(name, 1);
  if (row == nullptr) return fail(driver::NO_ENTRY_POINT);
  const Entry entry{row->name, row->arguments, row->action};
  return run_entry(entry, 0);
}

Status CEngine::call1_if_present_raw(std::string_view name) {
  Status result = call1_raw(name);
  if (!result && result.error().message == driver::NO_ENTRY_POINT) return {};
  return result;
}

Status CEngine::call2_raw(std::string_view name, std::uint32_t, std::int32_t argument) {
  const Row* row = find(name, 2);
  if (row == nullptr) return fail(NO_TWO_ARGUMENT_ENTRY);
  const Entry entry{row->name, row->arguments, row->action};
  return run_entry(entry, argument);
}

Status CEngine::run_entry(const Entry& entry, std::int32_t argument) {
  const CALLBACKS* cb = data_->callbacks;
  SIM_STATE* s = data_->state;
  const MODEL_DATA* m = data_->model;
  switch (entry.action) {
    case A::Ode:
      return call_cb(cb->functionODE);
    case A::Dae:
      s->discreteUpdateCalls += 1;
      return call_cb(cb->functionDAE);
    case A::Algebraics: {
      Status r = call_cb(cb->functionAlgebraics);
      if (r) store_pre_values();
      return r;
    }
    case A::Outputs: {
      if (Status r = call_cb(cb->functionAlgebraics); !r) return r;
      if (Status r = call_cb(cb->functionOutputVars); !r) return r;
      store_pre_values();
      return {};
    }
    case A::OutputVars:
      return call_cb(cb->functionOutputVars);
    case A::InputVars:
      return call_cb(cb->functionInputVars);
    case A::LocalKnown:
      return call_cb(cb->functionLocalKnownVars);
    case A::Initial:
      return call_cb(cb->functionInitialEquations);
    case A::InitialLambda0:
      return call_cb(cb->functionInitialEquations_lambda0);
    case A::RemovedInitial: {
      qbx_model_fn fn = cb->functionRemovedInitialEquations;
      if (fn == nullptr) return {};
      publish();
      int answer = 0;
      const int rc = staged([&] { answer = fn(data_, td_); });
      if (Status r = absorb(rc); !r) return r;
      if (rc != -1 && answer > 0) return fail(REMOVED_INCONSISTENT);
      return {};
    }
    case A::BoundParameters:
      return call_cb(cb->functionUpdateBoundParameters);
    case A::BoundAttributes: {
      Status r = call_cb(cb->functionUpdateBoundVariableAttributes);
      sync_attributes();
      return r;
    }
    case A::CheckAsserts:
      return call_cb(cb->functionCheckAsserts);
    case A::ZcEquations:
      return call_cb(cb->functionZeroCrossingsEquations);
    case A::UpdateRelations: {
      auto fn = cb->functionUpdateRelations;
      if (fn == nullptr) return {};
      publish();
      int rc;
      if (td_ != nullptr) {
        rc = framed([&] {
          return qbw_protected_call1(
              reinterpret_cast<qbw_fn1>(reinterpret_cast<qbx_generic_fn>(fn)), data_, td_, 0,
              static_cast<std::int32_t>(call_stage_));
        });
      } else {
        rc = fn(data_, nullptr, 0);
      }
      return absorb(rc);
    }
    case A::StoreDelayed:
      return call_cb(cb->functionStoreDelayed);
    case A::StoreSpatial:
      return call_cb(cb->functionStoreSpatialDistribution);
    case A::InitSpatial:
      spatial::init(data_, m->numberOfSpatialDistributions);
      return call_cb(cb->functionInitSpatialDistribution);
    case A::InitDelay: {
      delete static_cast<quarbel_solvers::delay::DelayState*>(s->delayState);
      s->delayState = nullptr;
      quarbel_solvers::delay::set_throw_hook(operators::report);
      const std::int64_t n = std::max<std::int64_t>(0, m->numberOfDelayExpressions);
      s->delayState =
          new quarbel_solvers::delay::DelayState(static_cast<std::size_t>(n), s->startTime);
      return {};
    }
    case A::InitSynchronous:
      return init_synchronous();
    case A::InitStartValues:
      return {};
    case A::Parameters:
      if (params_applied_ == 0) set_all_params_to_start();
      return {};
    case A::NextTimeEvent: {
      auto fn = cb->functionNextTimeEvent;
      if (fn == nullptr) return {};
      publish();
      double value = data_->slots[0]->time;
      int rc;
      if (td_ != nullptr) {
        rc = framed([&] {
          return qbw_protected_call_f64(reinterpret_cast<qbw_fn_f64>(fn), data_, td_, &value,
                                        static_cast<std::int32_t>(call_stage_));
        });
      } else {
        value = fn(data_, nullptr);
        rc = 0;
      }
      if (rc != -1) data_->slots[0]->time = value;
      return absorb(rc);
    }
    case A::ReconInputs:
      return call_cb(cb->functionReconInputs);
    case A::ReconSetB:
      return call_cb(cb->functionReconSetB);
    case A::ReconSetC:
      return call_cb(cb->functionReconSetC);
    case A::StateSetJacobians: {
      publish();
      std::optional<std::string_view> error;
      if (framed([&] {
            error = stateset::eval_jacobians(data_, td_);
            return 0;
          }) == -1) {
        return absorb(-1);
      }
      if (error) return fail(*error);
      return {};
    }
    case A::InitSample:
      return call_cb(cb->initSample);
    case A::ExternalDestructors: {
      auto fn = cb->callExternalObjectDestructors;
      if (fn == nullptr) return {};
      publish();
      return absorb(staged([&] { fn(data_, td_); }));
    }
    case A::Jacobian:
      return jacobian_function(entry.name);
    case A::OptJacobian:
      return jacobian_function(entry.name);
    case A::Matrix:
      return matrix(entry.name);
    case A::LattixTask: {
      const std::shared_ptr<lattix::ModelRecord> record = lattix::find_model(data_);
      if (!record || !record->name || !record->tasks) return {};
      publish();
      return absorb(
          lattix::run_task(data_, static_cast<std::uint32_t>(argument), call_stage_, td_));
    }
    case A::DaeResiduals: {
      const DAE_MODE_DATA* dae = s->daeData;
      if (dae == nullptr || dae->evaluateDAEResiduals == nullptr) return fail(NO_DAE_RESIDUAL);
      publish();
      int rc;
      if (td_ != nullptr) {
        rc = framed([&] {
          return qbw_protected_call1(
              reinterpret_cast<qbw_fn1>(
                  reinterpret_cast<qbx_generic_fn>(dae->evaluateDAEResiduals)),
              data_, td_, static_cast<std::uint64_t>(static_cast<std::int64_t>(argument)),
              static_cast<std::int32_t>(call_stage_));
        });
      } else {
        rc = dae->evaluateDAEResiduals(data_, nullptr, argument);
      }
      Status r = absorb(rc);
      if (r && argument == 2) store_pre_values();
      return r;
    }
    case A::ZeroCrossings:
      if (cb->functionZeroCrossings == nullptr) return {};
      publish();
      return zero_crossings(static_cast<std::uint32_t>(argument));
    case A::UpdateSynchronous: {
      auto fn = reinterpret_cast<int (*)(SIM_DATA*, THREAD_DATA*, std::int64_t)>(
          reinterpret_cast<qbx_generic_fn>(cb->functionUpdateSynchronous));
      if (fn == nullptr) return {};
      publish();
      return absorb(staged([&] { fn(data_, td_, argument); }));
    }
    case A::EquationsSynchronous:
      return equations_synchronous(argument);
  }
  return fail(driver::NO_ENTRY_POINT);
}

// The zero-crossing function into the SIM_STATE array at that model-memory address; publish has
// run.
Status CEngine::zero_crossings(std::uint32_t array) {
  SIM_STATE* s = data_->state;
  double* host;
  if (array == layout_.zc_off) {
    host = s->zeroCrossingValues;
  } else if (array == layout_.zc_spare_off) {
    host = s->zeroCrossingSavedValues;
  } else if (array == layout_.zc_pre_off) {
    host = s->zeroCrossingPreValues;
  } else {
    return fail(ZC_OUTSIDE);
  }
  auto fn = reinterpret_cast<qbw_fn_ptr>(data_->callbacks->functionZeroCrossings);
  int rc;
  if (td_ != nullptr) {
    rc = framed([&] {
      return qbw_protected_call_zc(fn, data_, td_, host, static_cast<std::int32_t>(call_stage_));
    });
  } else {
    rc = fn(data_, nullptr, host);
  }
  return absorb(rc);
}

Status CEngine::equations_synchronous(std::int32_t flat) {
  auto fn = reinterpret_cast<int (*)(SIM_DATA*, THREAD_DATA*, std::int64_t, std::int64_t)>(
      reinterpret_cast<qbx_generic_fn>(data_->callbacks->functionEquationsSynchronous));
  if (fn == nullptr) return {};
  publish();
  // The flat index names the sub-clocks of all base clocks in order. An index beyond them runs
  // nothing (the driver passes only valid ones).
  const SIM_STATE* s = data_->state;
  const std::int64_t n = data_->model->numberOfBaseClocks;
  std::int64_t start = 0;
  std::int64_t base = -1;
  for (std::int64_t i = 0; s->baseClocks != nullptr && i < n; ++i) {
    const std::int64_t count = std::max<std::int64_t>(0, s->baseClocks[i].subClockCount);
    if (flat >= start && flat < start + count) {
      base = i;
      break;
    }
    start += count;
  }
  if (base < 0) return {};
  const std::int64_t sub = flat - start;
  return absorb(staged([&] { fn(data_, td_, base, sub); }));
}

Status CEngine::init_synchronous() {
  bool initialised;
  { initialised = sync::take_initialised(data_); }
  if (initialised) return {};
  publish();
  const int rc = qbx_run_absorbing_jump(
      td_,
      [](void* self) {
        auto* e = static_cast<CEngine*>(self);
        sync::init_clocks(e->data_, e->td_);
      },
      this, static_cast<std::int32_t>(call_stage_));
  rebuild_regions();
  return absorb(rc);
}

// ---- Jacobians.

namespace {

struct JacobianCall {
  SIM_DATA* data;
  THREAD_DATA* td;
  JACOBIAN_DATA* record;
  qbx_jacobian_column_fn fn;
};

JACOBIAN_DATA* jacobian(SIM_DATA* data, std::int32_t index) {
  SIM_STATE* s = data->state;
  if (index < 0 || s->jacobians == nullptr) return nullptr;
  if (index >= std::max<std::int64_t>(data->model->numberOfJacobians, 1)) return nullptr;
  return &s->jacobians[index];
}

}  // namespace

Status CEngine::jacobian_function(std::string_view name) {
  const CALLBACKS* cb = data_->callbacks;
  const bool column = name.ends_with("_column");
  JACOBIAN_DATA* record = nullptr;
  qbx_jacobian_column_fn fn = nullptr;
  if (name.starts_with("functionJacADJ")) {
    record = jacobian(data_, cb->adjointJacobianIndex);
    if (record == nullptr || record->reverseSeeds == nullptr || record->reverseResults == nullptr ||
        record->reverseColumnFunction == nullptr) {
      return {};
    }
    fn = column ? record->reverseColumnFunction : record->reverseConstantFunction;
  } else if (name.starts_with("functionJacA")) {
    record = jacobian(data_, cb->odeJacobianIndex);
    if (record == nullptr) return {};
    fn = column ? record->forwardColumnFunction : record->forwardConstantFunction;
  } else {
    // optJacB, optJacC, optJacD.
    const int which = name[6] - 'B';
    const std::int32_t indices[3] = {cb->optJacobianIndexB, cb->optJacobianIndexC,
                                     cb->optJacobianIndexD};
    record = jacobian(data_, indices[which]);
    if (record == nullptr) return {};
    fn = column ? reinterpret_cast<qbx_jacobian_column_fn>(cb->optJacobianColumns[which])
                : record->forwardConstantFunction;
  }
  if (fn == nullptr) return {};
  publish();
  return absorb(staged([&] { fn(data_, td_, record, nullptr); }));
}

// The matrices: "linearJacA" to "linearJacD" into the linearization area, "reconJacF" and
// "reconJacH" into the data-reconciliation areas. A matrix that does not fit the area the
// layout reserved for it is refused before anything is written.
Status CEngine::matrix(std::string_view name) {
  const CALLBACKS* cb = data_->callbacks;
  const MODEL_DATA* m = data_->model;
  const char which = name.back();
  std::int32_t index = -1;
  qbx_jacobian_column_fn fn = nullptr;
  switch (which) {
    case 'A':
      index = cb->odeJacobianIndex;
      fn = cb->linearJacobianColumnA;
      break;
    case 'B':
      index = cb->optJacobianIndexB;
      fn = reinterpret_cast<qbx_jacobian_column_fn>(cb->optJacobianColumns[0]);
      break;
    case 'C':
      index = cb->optJacobianIndexC;
      fn = reinterpret_cast<qbx_jacobian_column_fn>(cb->optJacobianColumns[1]);
      break;
    case 'D':
      index = cb->optJacobianIndexD;
      fn = reinterpret_cast<qbx_jacobian_column_fn>(cb->optJacobianColumns[2]);
      break;
    case 'F':
      index = cb->reconJacobianIndexF;
      fn = cb->reconJacobianColumnF;
      break;
    default:
      index = cb->reconJacobianIndexH;
      fn = cb->reconJacobianColumnH;
      break;
  }
  JACOBIAN_DATA* record = jacobian(data_, index);
  if (record == nullptr || fn == nullptr) return {};
  const std::uint64_t columns = record->columnCount;
  const std::uint64_t rows = record->rowCount;
  // The destination and the room behind it, in 8-byte values.
  std::uint64_t destination;
  std::uint64_t room;
  const bool linear = name.starts_with("linear");
  if (linear) {
    const std::uint64_t n = u32(m->stateScalarCount);
    const std::uint64_t inputs = u32(m->numberOfInputVariables);
    const std::uint64_t outputs = u32(m->numberOfOutputVariables);
    std::uint64_t before = 0;
    if (which >= 'B') before += n * n;
    if (which >= 'C') before += n * inputs;
    if (which >= 'D') before += outputs * n;
    destination = std::uint64_t{layout_.lin_off} + 8 * before;
    room = layout_.lin_count > before ? layout_.lin_count - before : 0;
  } else {
    const data::ExtraStarts starts = data::extra(layout_, m, sizes_);
    const int area = which == 'F' ? 0 : 1;
    destination = starts[5 + area];
    room = std::uint64_t{sizes_.recon_shape[area][0]} * sizes_.recon_shape[area][1];
  }
  if ((record->forwardSeeds == nullptr && columns > 0) ||
      (record->forwardResults == nullptr && rows > 0) || (columns != 0 && rows > room / columns)) {
    return fail(std::string("the ") + std::string(name) +
                " matrix does not fit the area reserved for it");
  }
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(columns * rows));
  publish();
  struct Work {
    CEngine* engine;
    JACOBIAN_DATA* record;
    qbx_jacobian_column_fn fn;
    bool linear;
    double* out;
  } work{this, record, fn, linear, nullptr};
  values.resize(static_cast<std::size_t>(columns * rows));
  work.out = values.data();
  const auto body = [](void* argument) {
    auto* w = static_cast<Work*>(argument);
    SIM_DATA* data = w->engine->data_;
    THREAD_DATA* td = w->engine->td_;
    JACOBIAN_DATA* j = w->record;
    if (w->linear && j->forwardConstantFunction != nullptr) {
      j->forwardConstantFunction(data, td, j, nullptr);
    }
    for (std::uint64_t i = 0; i < j->columnCount; ++i) {
      j->forwardSeeds[i] = 1.0;
      w->fn(data, td, j, nullptr);
      if (j->rowCount > 0) {
        std::memcpy(w->out + i * j->rowCount, j->forwardResults, j->rowCount * sizeof(double));
      }
      j->forwardSeeds[i] = 0.0;
    }
  };
  // One frame for every jump at every call stage: this frame owns the column buffer, which a
  // jump to an outer frame would skip.
  int rc = qbx_run_absorbing_jump(td_, body, &work, static_cast<std::int32_t>(call_stage_));
  if (rc != -1 && td_ != nullptr && qbx_error_take(td_) != 0) rc = -1;
  if (Status r = absorb(rc); !r) return r;
  if (rc == -1) return {};
  if (destination + 8 * values.size() > UINT32_MAX + std::uint64_t{1}) {
    return fail("SimData write out of range");
  }
  return memory_->write(static_cast<std::uint32_t>(destination), std::as_bytes(std::span(values)));
}

// ---- Timed calls.

Status CEngine::timed(std::string_view name, Status (CEngine::*raw)(std::string_view)) {
  const std::optional<int> clock = model_fn_clock(name);
  if (!clock) return (this->*raw)(name);
  rtclock::start(*clock);
  Status r = (this->*raw)(name);
  if (rtclock::enabled() != nullptr) rtclock::accumulate(*clock);
  return r;
}

Status CEngine::call1(std::string_view name, std::uint32_t base) {
  if (name == "functionODE") {
    clear_spatial_latches();
    if (parallel_loaded()) {
      const std::optional<int> clock = model_fn_clock(name);
      if (clock) rtclock::start(*clock);
      Status r = call_lattix_ode(base);
      if (clock && rtclock::enabled() != nullptr) rtclock::accumulate(*clock);
      return r;
    }
  } else if (name == "functionZeroCrossingsEquations") {
    clear_spatial_latches();
  }
  return timed(name, &CEngine::call1_raw);
}

Status CEngine::call1_if_present(std::string_view name, std::uint32_t base) {
  (void)base;
  return timed(name, &CEngine::call1_if_present_raw);
}

Status CEngine::call2(std::string_view name, std::uint32_t base, std::int32_t argument) {
  if (name == "evaluateDAEResiduals") {
    clear_spatial_latches();
    if (rtclock::enabled() != nullptr) {
      rtclock::start(rtclock::DAE);
      Status r = call2_raw(name, base, argument);
      if (rtclock::enabled() != nullptr) rtclock::accumulate(rtclock::DAE);
      return r;
    }
    return call2_raw(name, base, argument);
  }
  const std::optional<int> clock = model_fn_clock(name);
  if (!clock) return call2_raw(name, base, argument);
  rtclock::start(*clock);
  Status r = call2_raw(name, base, argument);
  if (rtclock::enabled() != nullptr) rtclock::accumulate(*clock);
  return r;
}

Status CEngine::call_lattix_ode(std::uint32_t base) {
  parallel_loaded();
  E exec(*this, base);
  return quarbel_sim_meta::lattix::evaluate_ode(lattix_state_, exec);
}

bool CEngine::lattix_can_parallel() {
  return lattix::can_parallel();
}

namespace {

// The engine as the plan runner sees it.
class PlanSide final : public lattix::PlanEngine {
 public:
  explicit PlanSide(CEngine& engine) : engine_(engine) {}
  std::uint32_t publish() override {
    engine_.publish();
    return engine_.call_stage();
  }
  THREAD_DATA* thread_data() override { return engine_.thread_data(); }
  const void* instance() override { return engine_.instance(); }
  Status absorb(int rc) override { return engine_.absorb(rc); }

 private:
  CEngine& engine_;
};

}  // namespace

Status CEngine::lattix_parallel(const quarbel_sim_meta::lattix::Plan& plan) {
  return lattix_parallel(plan, false);
}

Status CEngine::lattix_parallel(const quarbel_sim_meta::lattix::Plan& plan, bool decided) {
  PlanSide side(*this);
  return lattix::run_plan(side, plan, decided);
}

Status CEngine::E::op(int mode, std::uint32_t index) {
  if (mode == 0) return engine_.call1_raw("functionODE");
  if (mode == 1) return engine_.call1_if_present_raw("functionLocalKnownVars");
  return engine_.call2_raw("lattixTask", base_, static_cast<std::int32_t>(index));
}

bool CEngine::E::can_parallel() {
  return engine_.lattix_can_parallel();
}

Status CEngine::E::parallel(const quarbel_sim_meta::lattix::Plan& plan, bool decided) {
  return engine_.lattix_parallel(plan, decided);
}

Status CEngine::call_step(std::uint8_t tag, std::uint32_t base) {
  static constexpr std::string_view NAMES[4] = {"functionODE", "functionAlgebraics",
                                                "functionZeroCrossingsEquations",
                                                "functionCheckAsserts"};
  if (tag > 3) return fail(driver::NO_ENTRY_POINT);
  if (rtclock::enabled() != nullptr) return call1(NAMES[tag], base);
  const CALLBACKS* cb = data_->callbacks;
  switch (tag) {
    case 0:
      if (parallel_loaded()) return call1(NAMES[0], base);
      clear_spatial_latches();
      return call_cb(cb->functionODE);
    case 1: {
      Status r = call_cb(cb->functionAlgebraics);
      if (r) store_pre_values();
      return r;
    }
    case 2:
      clear_spatial_latches();
      return call_cb(cb->functionZeroCrossingsEquations);
    default:
      return call_cb(cb->functionCheckAsserts);
  }
}

Status CEngine::call_zc(std::uint32_t base, std::uint32_t zc_address) {
  if (rtclock::enabled() != nullptr) {
    return call2("functionZeroCrossings", base, static_cast<std::int32_t>(zc_address));
  }
  return call2_raw("functionZeroCrossings", base, static_cast<std::int32_t>(zc_address));
}

Status CEngine::call_continuous(std::uint32_t base) {
  if (rtclock::enabled() != nullptr || parallel_loaded()) {
    if (Status r = call1("functionODE", base); !r) return r;
    return call1("functionAlgebraics", base);
  }
  clear_spatial_latches();
  const CALLBACKS* cb = data_->callbacks;
  publish();
  for (qbx_model_fn fn : {cb->functionODE, cb->functionAlgebraics}) {
    if (fn == nullptr) continue;
    if (Status r = absorb(protected_plain(fn)); !r) return r;
  }
  store_pre_values();
  return {};
}

Status CEngine::call_roots(std::uint32_t base, std::uint32_t zc_address) {
  if (rtclock::enabled() != nullptr) {
    if (Status r = call1("functionZeroCrossingsEquations", base); !r) return r;
    return call2("functionZeroCrossings", base, static_cast<std::int32_t>(zc_address));
  }
  clear_spatial_latches();
  publish();
  const CALLBACKS* cb = data_->callbacks;
  if (cb->functionZeroCrossingsEquations != nullptr) {
    if (Status r = absorb(protected_plain(cb->functionZeroCrossingsEquations)); !r) return r;
  }
  if (cb->functionZeroCrossings == nullptr) return {};
  return zero_crossings(zc_address);
}

Status CEngine::update_tunable_parameters(std::uint32_t, const std::uint8_t* mask) {
  const CALLBACKS* cb = data_->callbacks;
  if (cb->parameterUpdateFunction == nullptr) return {};
  publish();
  auto fn = reinterpret_cast<qbw_fn_ptr>(cb->parameterUpdateFunction);
  int rc;
  if (td_ != nullptr) {
    rc = framed([&] {
      return qbw_protected_call_mask(fn, data_, td_, const_cast<std::uint8_t*>(mask),
                                     static_cast<std::int32_t>(call_stage_));
    });
  } else {
    rc = fn(data_, nullptr, const_cast<std::uint8_t*>(mask));
  }
  Status r = absorb(rc);
  sync_attributes();
  return r;
}

}  // namespace quarbel_simulation_runtime::engine
