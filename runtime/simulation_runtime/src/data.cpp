// Allocation, start values and release of an instance's records, and the classic entries that
// run its initialization (see model_interface.h and data.hpp).
//
// initializeDataStruc raises the system-matching errors by a non-local jump: the work that needs
// destructors (the static-data lock, texts) is done in helpers that have returned before the
// raise; the raise itself sees only plain values.
#include "quarbel_simulation_runtime/data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/eval_dag.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/mixed.hpp"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_simulation_runtime/operators.hpp"
#include "quarbel_simulation_runtime/spatial.hpp"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace quarbel_simulation_runtime {

namespace support {

StaticData STATIC_DATA;

void replace_static_data(const quarbel_init_file::InitFile& file) {
  auto jacobians = file.jacobians;
  auto nonlinear = file.nonlinear_systems;
  auto linear = file.linear_systems;
  std::stable_sort(jacobians.begin(), jacobians.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::stable_sort(nonlinear.begin(), nonlinear.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::stable_sort(linear.begin(), linear.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  auto zero_crossings = file.zero_crossings;
  auto names = file.names;
  const std::lock_guard guard(STATIC_DATA.lock);
  STATIC_DATA.jacobians = std::move(jacobians);
  STATIC_DATA.nonlinear_systems = std::move(nonlinear);
  STATIC_DATA.linear_systems = std::move(linear);
  STATIC_DATA.zero_crossings = std::move(zero_crossings);
  STATIC_DATA.names = std::move(names);
}

}  // namespace support

namespace data {

namespace {
// The hooks act on the calling thread's instance, so nothing of the instance is kept here.
void publish_host_hooks(const std::string&, THREAD_DATA*, SIM_DATA*) {
  nls::install_host_hooks();
}
}  // namespace

PublishNlsHost PUBLISH_NLS_HOST = publish_host_hooks;
qbx_generic_fn NLS_STATIC_DATA_INIT = reinterpret_cast<qbx_generic_fn>(&initializeStaticNLSData);
qbx_generic_fn NLS_STATIC_DATA_RELEASE = reinterpret_cast<qbx_generic_fn>(&freeStaticNLSData);

namespace {

namespace log = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;

int64_t count(int64_t n) {
  return n > 0 ? n : 0;
}

std::size_t at_least_one(int64_t n) {
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// max(n, 1) zero-filled elements from the C allocator.
template <class T>
T* zeroed(int64_t n) {
  void* block = std::calloc(at_least_one(n), sizeof(T));
  if (block == nullptr) kvt_do_out_of_memory();
  return static_cast<T*>(block);
}

// max(n, 1) zeroed string references from the uncollectable allocator.
qbx_string_t* string_array(int64_t n) {
  if (qbx_alloc_interface.malloc_uncollectable == nullptr) qbw_fatal("qbx_alloc_interface");
  void* block = qbx_alloc_interface.malloc_uncollectable(at_least_one(n) * sizeof(qbx_string_t));
  if (block == nullptr) qbw_fatal("out of memory allocating String variables");
  std::memset(block, 0, at_least_one(n) * sizeof(qbx_string_t));
  return static_cast<qbx_string_t*>(block);
}

void free_strings(qbx_string_t*& strings, int64_t n) {
  if (strings == nullptr) return;
  qbx_string_slots_release(strings, static_cast<int64_t>(at_least_one(n)));
  qbx_alloc_interface.free_uncollectable(strings);
  strings = nullptr;
}

template <class T>
void release(T*& block) {
  std::free(block);
  block = nullptr;
}

// The element count of an array value: the product of max(size, 0), saturated.
int64_t element_count(const base_array_s& a) {
  if (a.elements == nullptr || a.dimSizes == nullptr || a.dimCount < 1) return 0;
  int64_t n = 1;
  for (int32_t i = 0; i < a.dimCount; ++i) {
    const int64_t size = a.dimSizes[i] > 0 ? a.dimSizes[i] : 0;
    if (size != 0 && n > std::numeric_limits<int64_t>::max() / size) return std::numeric_limits<int64_t>::max();
    n *= size;
  }
  return n;
}

// Element k of an attribute: a one-element value serves every element; absent or short values
// give the default.
template <class T>
T element(const base_array_s& a, int64_t k, T fallback) {
  const int64_t n = element_count(a);
  if (n == 0) return fallback;
  if (n == 1) return static_cast<const T*>(a.elements)[0];
  if (k < n) return static_cast<const T*>(a.elements)[k];
  return fallback;
}

}  // namespace

double real_attribute(const AttributeArray& attribute, int64_t k, double fallback) {
  return element<double>(attribute, k, fallback);
}

int32_t integer_attribute(const AttributeArray& attribute, int64_t k, int32_t fallback) {
  return element<int32_t>(attribute, k, fallback);
}

qbx_string_t string_attribute(const AttributeArray& attribute, int64_t k) {
  return element<qbx_string_t>(attribute, k, nullptr);
}

namespace {

// The eight kinds of information records.
template <class F>
void each_kind(MODEL_DATA* m, F&& f) {
  f(m->realVarInfo, m->numberOfRealVariables);
  f(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables);
  f(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables);
  f(m->stringVarInfo, m->numberOfStringAlgebraicVariables);
  f(m->realParamInfo, m->numberOfRealParameters);
  f(m->integerParamInfo, m->numberOfIntegerParameters);
  f(m->booleanParamInfo, m->numberOfBooleanParameters);
  f(m->stringParamInfo, m->numberOfStringParameters);
}

// The size that integer parameter `id` gives a dimension: its first start element.
int32_t parameter_size(const MODEL_DATA* m, int32_t id) {
  if (m->integerParamInfo == nullptr) return 0;
  for (int64_t i = 0; i < m->numberOfIntegerParameters; ++i) {
    const STATIC_INTEGER_DATA& p = m->integerParamInfo[i];
    if (p.info.id != id) continue;
    if (element_count(p.start) < 1) return 0;
    return static_cast<const int32_t*>(p.start.elements)[0];
  }
  return 0;
}

template <class Record>
void scalar_counts(MODEL_DATA* m, Record* records, int64_t n) {
  if (records == nullptr) return;
  const bool has_int_params = m->numberOfIntegerParameters > 0;
  for (int64_t r = 0; r < n; ++r) {
    Record& record = records[r];
    if (record.dimensionCount == 0 || record.dimensions == nullptr) {
      record.scalarCount = 1;
      continue;
    }
    int64_t product = 1;
    for (int64_t d = 0; d < record.dimensionCount; ++d) {
      DIMENSION_INFO& dimension = record.dimensions[d];
      if (dimension.kind == 1) {
        dimension.size = has_int_params ? parameter_size(m, dimension.parameterId) : 0;
      }
      if (__builtin_mul_overflow(product, int64_t{dimension.size}, &product)) {
        product = std::numeric_limits<int32_t>::max();  // beyond any memory: allocation fails
      }
    }
    // A negative size leaves the variable without scalars: a negative count would place the
    // variables after it before it in the value arrays.
    record.scalarCount = product < 0 ? 0 : product;
  }
}

// Offsets (n + 1 entries) and the element map (one (variable, element) pair per scalar).
template <class Record>
void offsets_and_map(const Record* records, int64_t n, int64_t*& offsets, int64_t*& map) {
  const int64_t records_n = records != nullptr ? count(n) : 0;
  offsets = zeroed<int64_t>(records_n + 1);
  for (int64_t r = 0; r < records_n; ++r) offsets[r + 1] = offsets[r] + records[r].scalarCount;
  const int64_t scalars = offsets[records_n];
  map = zeroed<int64_t>(2 * std::max<int64_t>(scalars, 1));  // at least one pair
  for (int64_t r = 0; r < records_n; ++r) {
    for (int64_t k = 0; k < records[r].scalarCount; ++k) {
      map[2 * (offsets[r] + k)] = r;
      map[2 * (offsets[r] + k) + 1] = k;
    }
  }
}

void alias_offsets_and_map(int64_t n, int64_t*& offsets, int64_t*& map) {
  const int64_t aliases = count(n);
  offsets = zeroed<int64_t>(aliases + 1);
  for (int64_t k = 0; k <= aliases; ++k) offsets[k] = k;
  map = zeroed<int64_t>(2 * std::max<int64_t>(aliases, 1));
  for (int64_t k = 0; k < aliases; ++k) map[2 * k] = k;
}

void allocate_slot(SIM_SLOT*& slot, const MODEL_DATA* m, double start) {
  slot = zeroed<SIM_SLOT>(1);
  slot->time = start;
  slot->realValues = zeroed<double>(m->realScalarCount);
  slot->integerValues = zeroed<int32_t>(m->integerScalarCount);
  slot->booleanValues = zeroed<int32_t>(m->booleanScalarCount);
  slot->stringValues = string_array(m->stringScalarCount);
}

void free_slot(SIM_SLOT*& slot, const MODEL_DATA* m) {
  if (slot == nullptr) return;
  std::free(slot->realValues);
  std::free(slot->integerValues);
  std::free(slot->booleanValues);
  free_strings(slot->stringValues, m->stringScalarCount);
  release(slot);
}

// The solver selectors that the flags of the calling thread choose.
void apply_flags(SIM_STATE* s) {
  using quarbel_solvers::simflags::LsMethod;
  using quarbel_solvers::simflags::Lss;
  using quarbel_solvers::simflags::NlsLsMethod;
  using quarbel_solvers::simflags::NlsMethod;
  const simflags::SimFlags flags = simflags::flags();
  s->warningLimit = flags.lvMaxWarn ? static_cast<int64_t>(*flags.lvMaxWarn) : 3;
  switch (flags.ls) {
    case LsMethod::lapack: s->linearMethod = 1; break;
    case LsMethod::lis: s->linearMethod = 2; break;
    case LsMethod::klu: s->linearMethod = 3; break;
    case LsMethod::totalpivot: s->linearMethod = 4; break;
    case LsMethod::default_: s->linearMethod = 5; break;
    default: break;
  }
  switch (flags.nls) {
    case NlsMethod::hybrid: s->nonlinearMethod = 1; break;
    case NlsMethod::kinsol: s->nonlinearMethod = 2; break;
    case NlsMethod::experimental_kinsol: s->nonlinearMethod = 3; break;
    case NlsMethod::newton: s->nonlinearMethod = 4; break;
    case NlsMethod::mixed: s->nonlinearMethod = 5; break;
    case NlsMethod::homotopy: s->nonlinearMethod = 6; break;
    default: break;
  }
  switch (flags.lss) {
    case Lss::default_: s->sparseLinearMethod = 1; break;
    case Lss::lis: s->sparseLinearMethod = 2; break;
    case Lss::klu:
    case Lss::sparse_lu: s->sparseLinearMethod = 3; break;
    default: break;
  }
  if (flags.nlsLS >= 1 && flags.nlsLS <= 3) s->nonlinearLinearMethod = flags.nlsLS;
  if (flags.nlsLS == 4 || flags.nlsLS == 5) s->nonlinearLinearMethod = 4;
}

// A system-matching error, formatted before the raise.
struct MatchError {
  bool failed = false;
  char text[256] = {};
};

template <class... Args>
MatchError match_error(fmt::format_string<Args...> format, Args&&... args) {
  MatchError e;
  e.failed = true;
  const auto out = fmt::format_to_n(e.text, sizeof e.text - 1, format, std::forward<Args>(args)...);
  e.text[std::min(out.size, sizeof e.text - 1)] = '\0';
  return e;
}

MatchError first_unmarked(const std::vector<bool>& marked, const char* kind) {
  for (std::size_t p = 0; p < marked.size(); ++p) {
    if (!marked[p]) return match_error("The init file has no {} system at position {}.", kind, p);
  }
  return {};
}

MatchError match_linear(SIM_DATA* data) {
  // A negative count from the init file counts as none: every system of the file is refused.
  const int64_t n = count(data->model->numberOfLinearSystems);
  LINEAR_SYSTEM_DATA* records = data->state->linearSystems;
  std::vector<bool> marked(static_cast<std::size_t>(n), false);
  {
    const std::lock_guard guard(support::STATIC_DATA.lock);
    const auto& systems = support::STATIC_DATA.linear_systems;
    for (const auto& s : systems) {
      if (support::position(s) >= static_cast<uint64_t>(n)) {
        return match_error("The init file has linear system {} at position {} of {}.", s.index,
                           support::position(s), data->model->numberOfLinearSystems);
      }
    }
    const LINEAR_SYSTEM_DESCRIPTOR* table =
        data->callbacks != nullptr ? data->callbacks->linearTable : nullptr;
    for (const auto& s : systems) {
      const uint32_t p = support::position(s);
      LINEAR_SYSTEM_DATA& r = records[p];
      r.equationIndex = static_cast<int32_t>(s.index);
      r.size = support::size(s);
      r.nonZeroCount = support::non_zero_count(s);
      r.prefersSparse = support::prefers_sparse(s);
      r.tornWithJacobian = support::torn_with_jacobian(s);
      r.jacobianIndex = support::jacobian_index(s);
      if (table != nullptr) {
        const LINEAR_SYSTEM_DESCRIPTOR& d = table[p];
        r.fillMatrix = d.fillMatrix;
        r.fillRhs = d.fillRhs;
        r.tableEntry3 = d.tableEntry3;
        r.jacobianInitCallback = d.jacobianInit;
        r.residual = d.residual;
        r.switchToStrictSet = d.switchToStrictSet;
        r.tableEntry7 = d.tableEntry7;
      }
      marked[p] = true;
    }
  }
  return first_unmarked(marked, "linear");
}

MatchError match_nonlinear(SIM_DATA* data) {
  const int64_t n = count(data->model->numberOfNonLinearSystems);
  NONLINEAR_SYSTEM_DATA* records = data->state->nonlinearSystems;
  std::vector<bool> marked(static_cast<std::size_t>(n), false);
  {
    const std::lock_guard guard(support::STATIC_DATA.lock);
    const auto& systems = support::STATIC_DATA.nonlinear_systems;
    for (const auto& s : systems) {
      if (support::position(s) >= static_cast<uint64_t>(n)) {
        return match_error("The init file has nonlinear system {} at position {} of {}.", s.index,
                           support::position(s), data->model->numberOfNonLinearSystems);
      }
    }
    const NONLINEAR_SYSTEM_DESCRIPTOR* table =
        data->callbacks != nullptr ? data->callbacks->nonlinearTable : nullptr;
    for (const auto& s : systems) {
      const uint32_t p = support::position(s);
      NONLINEAR_SYSTEM_DATA& r = records[p];
      r.equationId = static_cast<int32_t>(s.index);
      r.varCount = static_cast<int32_t>(s.size);
      r.useSparseSolver = support::use_sparse_solver(s);
      r.homotopyCapable = (s.flags & 1u) != 0;
      r.relationFlag = (s.flags & 2u) != 0;
      r.analyticJacobianIndex = support::analytic_jacobian_index(s);
      if (table != nullptr) {
        const NONLINEAR_SYSTEM_DESCRIPTOR& d = table[p];
        r.residualCallback = d.residual;
        r.constraintResidualCallback = d.constraintResidual;
        r.jacobianColumnCallback = d.jacobianColumn;
        r.jacobianInitCallback = d.jacobianInit;
        r.staticDataCallback = d.staticDataInit != nullptr ? d.staticDataInit : NLS_STATIC_DATA_INIT;
        r.staticDataReleaseCallback =
            d.staticDataRelease != nullptr ? d.staticDataRelease : NLS_STATIC_DATA_RELEASE;
        r.strictSetCallback = d.strictSet;
        r.iterationValuesCallback = d.iterationValues;
        r.spareCallback = d.spare;
        r.sizeCallback = d.size;
      } else {
        r.staticDataCallback = NLS_STATIC_DATA_INIT;
        r.staticDataReleaseCallback = NLS_STATIC_DATA_RELEASE;
      }
      std::free(r.iterationVarIndices);
      r.iterationVarIndices = zeroed<int32_t>(static_cast<int64_t>(s.index_list.size()) + 1);
      for (std::size_t k = 0; k < s.index_list.size(); ++k) {
        r.iterationVarIndices[k] = static_cast<int32_t>(s.index_list[k]);
      }
      r.iterationVarCount = static_cast<int32_t>(s.index_list.size());
      marked[p] = true;
    }
  }
  return first_unmarked(marked, "nonlinear");
}

void publish_nls_host(SIM_DATA* data, THREAD_DATA* td) {
  if (PUBLISH_NLS_HOST == nullptr) return;
  PUBLISH_NLS_HOST(fmi::model_prefix(data->model), td, data);
}

// Steps up to the system matching (everything but the raise).
void allocate_instance(SIM_DATA* data) {
  MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  calculate_all_scalar_length(m);
  offsets_and_map(m->realVarInfo, m->numberOfRealVariables, s->realScalarOffsets, s->realElementMap);
  offsets_and_map(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables, s->integerScalarOffsets,
                  s->integerElementMap);
  offsets_and_map(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables,
                  s->booleanScalarOffsets, s->booleanElementMap);
  offsets_and_map(m->stringVarInfo, m->numberOfStringAlgebraicVariables, s->stringScalarOffsets,
                  s->stringElementMap);
  s->reserved62 = 0;
  offsets_and_map(m->realParamInfo, m->numberOfRealParameters, s->realParamScalarOffsets,
                  s->realParamElementMap);
  offsets_and_map(m->integerParamInfo, m->numberOfIntegerParameters, s->integerParamScalarOffsets,
                  s->integerParamElementMap);
  offsets_and_map(m->booleanParamInfo, m->numberOfBooleanParameters, s->booleanParamScalarOffsets,
                  s->booleanParamElementMap);
  offsets_and_map(m->stringParamInfo, m->numberOfStringParameters, s->stringParamScalarOffsets,
                  s->stringParamElementMap);
  alias_offsets_and_map(m->numberOfRealAliases, s->realAliasScalarOffsets, s->realAliasElementMap);
  alias_offsets_and_map(m->numberOfIntegerAliases, s->integerAliasScalarOffsets,
                        s->integerAliasElementMap);
  alias_offsets_and_map(m->numberOfBooleanAliases, s->booleanAliasScalarOffsets,
                        s->booleanAliasElementMap);
  alias_offsets_and_map(m->numberOfStringAliases, s->stringAliasScalarOffsets,
                        s->stringAliasElementMap);

  const int64_t states = std::min(count(m->numberOfContinuousStates),
                                  m->realVarInfo != nullptr ? count(m->numberOfRealVariables) : 0);
  m->stateScalarCount = s->realScalarOffsets[states];
  m->realScalarCount = s->realScalarOffsets[m->realVarInfo ? count(m->numberOfRealVariables) : 0];
  m->integerScalarCount = s->integerScalarOffsets[m->integerVarInfo ? count(m->numberOfIntegerAlgebraicVariables) : 0];
  m->booleanScalarCount = s->booleanScalarOffsets[m->booleanVarInfo ? count(m->numberOfBooleanAlgebraicVariables) : 0];
  m->stringScalarCount = s->stringScalarOffsets[m->stringVarInfo ? count(m->numberOfStringAlgebraicVariables) : 0];
  m->realParamScalarCount = s->realParamScalarOffsets[m->realParamInfo ? count(m->numberOfRealParameters) : 0];
  m->integerParamScalarCount = s->integerParamScalarOffsets[m->integerParamInfo ? count(m->numberOfIntegerParameters) : 0];
  m->booleanParamScalarCount = s->booleanParamScalarOffsets[m->booleanParamInfo ? count(m->numberOfBooleanParameters) : 0];
  m->stringParamScalarCount = s->stringParamScalarOffsets[m->stringParamInfo ? count(m->numberOfStringParameters) : 0];
  m->realAliasScalarCount = count(m->numberOfRealAliases);
  m->integerAliasScalarCount = count(m->numberOfIntegerAliases);
  m->booleanAliasScalarCount = count(m->numberOfBooleanAliases);
  m->stringAliasScalarCount = count(m->numberOfStringAliases);
  m->evalDag = nullptr;

  SIM_SLOT** slots = zeroed<SIM_SLOT*>(SIZERINGBUFFER);
  for (int64_t i = 0; i < SIZERINGBUFFER; ++i) allocate_slot(slots[i], m, s->startTime);
  data->slots = slots;
  data->ringPointer = nullptr;

  m->sampleSpecs = zeroed<SAMPLE_INFO>(m->numberOfTimeEvents);
  s->nextSampleEventTime = s->startTime;
  s->sampleNextTimes = zeroed<double>(m->numberOfTimeEvents);
  s->sampleDueFlags = zeroed<int32_t>(m->numberOfTimeEvents);
  s->baseClocks = m->numberOfBaseClocks > 0 ? zeroed<BASECLOCK_DATA>(m->numberOfBaseClocks) : nullptr;
  s->evalSelection = nullptr;
  s->spatialState = nullptr;

  s->linearMethod = 5;
  s->sparseLinearMethod = 1;
  s->mixedSolverSelector = 1;
  s->nonlinearMethod = 5;
  s->reserved18[0] = 2;
  s->reserved18[1] = 0;
  s->nonlinearLinearMethod = 1;
  s->evalContext = 2;
  s->stateScalarCountCopy = static_cast<int32_t>(m->stateScalarCount);

  const int64_t indicators = m->numberOfEventIndicators;
  const int64_t relations = m->numberOfRelations;
  s->zeroCrossingValues = zeroed<double>(indicators);
  s->zeroCrossingPreValues = zeroed<double>(indicators);
  s->zeroCrossingSavedValues = zeroed<double>(indicators);
  s->relationValues = zeroed<int32_t>(relations);
  s->relationPreValues = zeroed<int32_t>(relations);
  s->relationSavedValues = zeroed<int32_t>(relations);
  s->fourthRelationArray = zeroed<int32_t>(relations);
  s->fifthRelationArray = zeroed<int32_t>(relations);
  for (int64_t i = 0; i < count(relations); ++i) {
    s->fourthRelationArray[i] = -1;
    s->fifthRelationArray[i] = -1;
  }
  s->thirdDriverFlag = 0;
  s->eventOperandValues = zeroed<double>(m->numberOfMathEvents);
  s->zeroCrossingOrder = zeroed<int64_t>(indicators);
  for (int64_t i = 0; i < count(indicators); ++i) s->zeroCrossingOrder[i] = i;
  s->stateWorkFirst = zeroed<double>(m->stateScalarCount);
  s->stateWorkSecond = zeroed<double>(m->stateScalarCount);

  s->realWorkValues = zeroed<double>(m->realScalarCount);
  s->integerWorkValues = zeroed<int32_t>(m->integerScalarCount);
  s->booleanWorkValues = zeroed<int32_t>(m->booleanScalarCount);
  s->stringWorkValues = string_array(m->stringScalarCount);
  s->realPreValues = zeroed<double>(m->realScalarCount);
  s->integerPreValues = zeroed<int32_t>(m->integerScalarCount);
  s->booleanPreValues = zeroed<int32_t>(m->booleanScalarCount);
  s->stringPreValues = string_array(m->stringScalarCount);
  s->realParamValues = zeroed<double>(m->realParamScalarCount);
  s->integerParamValues = zeroed<int32_t>(m->integerParamScalarCount);
  s->booleanParamValues = zeroed<int32_t>(m->booleanParamScalarCount);
  s->stringParamValues = string_array(m->stringParamScalarCount);

  s->inputValues = zeroed<double>(m->numberOfInputVariables);
  s->outputValues = zeroed<double>(m->numberOfOutputVariables);
  s->setcValues = zeroed<double>(m->numberOfSetcVariables);
  s->dataReconciliationValues = zeroed<double>(m->numberOfDataReconciliationVariables);
  s->setbValues = zeroed<double>(m->numberOfSetbVariables);

  if (m->numberOfMixedSystems > 0) {
    s->mixedSystems = zeroed<MIXED_SYSTEM_DATA>(m->numberOfMixedSystems);
    if (data->callbacks != nullptr && data->callbacks->initMixedSystems != nullptr) {
      data->callbacks->initMixedSystems(static_cast<int32_t>(m->numberOfMixedSystems),
                                        s->mixedSystems);
    }
  }
  if (m->numberOfLinearSystems > 0) {
    s->linearSystems = zeroed<LINEAR_SYSTEM_DATA>(m->numberOfLinearSystems);
  }
  if (m->numberOfNonLinearSystems > 0) {
    s->nonlinearSystems = zeroed<NONLINEAR_SYSTEM_DATA>(m->numberOfNonLinearSystems);
  }
}

// Steps after the system matching.
void finish_instance(SIM_DATA* data, THREAD_DATA* td) {
  MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  const CALLBACKS* cb = data->callbacks;
  if (m->numberOfStateSets > 0) {
    s->stateSets = zeroed<STATE_SET_DATA>(m->numberOfStateSets);
    if (cb != nullptr && cb->initStateSets != nullptr) {
      cb->initStateSets(static_cast<int32_t>(m->numberOfStateSets), s->stateSets, data);
    }
  }
  s->daeData = zeroed<DAE_MODE_DATA>(1);
  if (cb != nullptr && cb->initDaeData != nullptr) cb->initDaeData(data, s->daeData);
  s->jacobians = zeroed<JACOBIAN_DATA>(m->numberOfJacobians);
  m->clearedAtSetup[0] = m->clearedAtSetup[1] = 0;
  s->externalObjects = zeroed<void*>(m->numberOfExternalObjects);

  s->spareBufferLength = 1000;
  s->spareBuffer = zeroed<double>(1000);
  std::fill(std::begin(s->reserved120), std::end(s->reserved120), 0);
  s->discreteUpdateCalls = 0;
  s->secondDriverFlag = s->initialPhaseFlag = s->firstDriverFlag = s->eventEvaluationFlag = 0;
  s->iterateAgainFlag = s->eventIteratingFlag = s->continuousSolveFlag = s->samplesDueFlag = 0;
  s->relationsFrozenFlag = s->nonlinearSolvingFlag = s->holdAssertsFlag = 0;
  s->assertNoticeFlag = 0;
  s->lambda = 1.0;

  s->matrixReuseCount = 0;
  s->reserved23 = 0;
  s->evalContextAtSetup = s->evalContext;
  s->setupTime = s->startTime;
  std::fill(std::begin(s->reserved101), std::end(s->reserved101), 0);
  apply_flags(s);

  publish_nls_host(data, td);
}

void free_system_records(SIM_DATA* data) {
  SIM_STATE* s = data->state;
  systems::free_linear_systems(data);
  nls::free_nonlinear_systems(data, qbw_thread_data());
  mixed::free_mixed_systems(data);
  if (s->nonlinearSystems != nullptr) {
    for (int64_t i = 0; i < data->model->numberOfNonLinearSystems; ++i) {
      std::free(s->nonlinearSystems[i].iterationVarIndices);
    }
  }
  release(s->nonlinearSystems);
  release(s->linearSystems);
  release(s->mixedSystems);
  release(s->stateSets);
}

// The name, file name and dimensions that the readers allocated for each record.
template <class Record>
void free_identity(Record* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) {
    std::free(const_cast<char*>(records[i].info.name));
    std::free(const_cast<char*>(records[i].info.fileInfo.sourceFile));
    std::free(records[i].dimensions);
    records[i].info.name = records[i].info.fileInfo.sourceFile = nullptr;
    records[i].dimensions = nullptr;
  }
}

template <class Record>
void release_common(Record& r) {
  qbx_array_release(&r.start);
}

}  // namespace

void calculate_all_scalar_length(MODEL_DATA* model) {
  each_kind(model, [&](auto* records, int64_t n) { scalar_counts(model, records, n); });
}

void release_var_attributes(STATIC_REAL_DATA& record) {
  qbx_array_release(&record.min);
  qbx_array_release(&record.max);
  qbx_array_release(&record.nominal);
  qbx_array_release(&record.nominalSign);
  qbx_array_release(&record.start);
  qbx_rc_release(record.unit);
  qbx_rc_release(record.displayUnit);
  record.unit = nullptr;
  record.displayUnit = nullptr;
}

void free_instance_data(SIM_DATA* data) {
  if (data == nullptr || data->model == nullptr || data->state == nullptr) return;
  MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  sync::forget(data);
  operators::forget_zc_tolerance(data);
  support::forget_term_record(data);
  nls::forget_failure_word(data);
  delete static_cast<quarbel_solvers::delay::DelayState*>(s->delayState);
  s->delayState = nullptr;
  delete static_cast<quarbel_solvers::spatial::SpatialState*>(s->spatialState);
  s->spatialState = nullptr;
  if (data->slots != nullptr) {
    for (int64_t i = 0; i < SIZERINGBUFFER; ++i) free_slot(data->slots[i], m);
    release(data->slots);
  }
  support::free_eval_dag(m->evalDag);
  m->evalDag = nullptr;
  release(m->sampleSpecs);
  release(s->sampleNextTimes);
  release(s->sampleDueFlags);
  if (s->baseClocks != nullptr) {
    for (int64_t i = 0; i < m->numberOfBaseClocks; ++i) std::free(s->baseClocks[i].subClocks);
  }
  release(s->baseClocks);
  for (double** p : {&s->zeroCrossingValues, &s->zeroCrossingPreValues,
                     &s->zeroCrossingSavedValues, &s->eventOperandValues, &s->stateWorkFirst,
                     &s->stateWorkSecond, &s->realWorkValues, &s->realPreValues,
                     &s->realParamValues, &s->inputValues, &s->outputValues, &s->setcValues,
                     &s->dataReconciliationValues, &s->setbValues, &s->spareBuffer}) {
    release(*p);
  }
  for (int32_t** p : {&s->relationValues, &s->relationPreValues, &s->relationSavedValues,
                      &s->fourthRelationArray, &s->fifthRelationArray, &s->integerWorkValues,
                      &s->booleanWorkValues, &s->integerPreValues, &s->booleanPreValues,
                      &s->integerParamValues, &s->booleanParamValues}) {
    release(*p);
  }
  for (int64_t** p : {&s->zeroCrossingOrder, &s->realScalarOffsets, &s->integerScalarOffsets,
                      &s->booleanScalarOffsets, &s->stringScalarOffsets, &s->realParamScalarOffsets,
                      &s->integerParamScalarOffsets, &s->booleanParamScalarOffsets,
                      &s->stringParamScalarOffsets, &s->realAliasScalarOffsets,
                      &s->integerAliasScalarOffsets, &s->booleanAliasScalarOffsets,
                      &s->stringAliasScalarOffsets, &s->realElementMap, &s->integerElementMap,
                      &s->booleanElementMap, &s->stringElementMap, &s->realParamElementMap,
                      &s->integerParamElementMap, &s->booleanParamElementMap,
                      &s->stringParamElementMap, &s->realAliasElementMap,
                      &s->integerAliasElementMap, &s->booleanAliasElementMap,
                      &s->stringAliasElementMap}) {
    release(*p);
  }
  free_strings(s->stringWorkValues, m->stringScalarCount);
  free_strings(s->stringPreValues, m->stringScalarCount);
  free_strings(s->stringParamValues, m->stringParamScalarCount);
  free_system_records(data);
  release(s->daeData);
  release(s->jacobians);
  release(s->externalObjects);

  each_kind(m, [](auto* records, int64_t n) { free_identity(records, n); });
  free_identity(m->sensitivityVarInfo, m->numberOfSensitivityVariables);
  each(m->realVarInfo, count(m->numberOfRealVariables), release_var_attributes);
  each(m->realParamInfo, count(m->numberOfRealParameters), release_var_attributes);
  each(m->sensitivityVarInfo, count(m->numberOfSensitivityVariables), release_var_attributes);
  for (auto* records : {m->integerVarInfo, m->integerParamInfo}) {
    const int64_t n = records == m->integerVarInfo ? m->numberOfIntegerAlgebraicVariables
                                                   : m->numberOfIntegerParameters;
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      qbx_array_release(&records[i].min);
      qbx_array_release(&records[i].max);
      qbx_array_release(&records[i].start);
    }
  }
  for (auto* records : {m->booleanVarInfo, m->booleanParamInfo}) {
    const int64_t n = records == m->booleanVarInfo ? m->numberOfBooleanAlgebraicVariables
                                                   : m->numberOfBooleanParameters;
    for (int64_t i = 0; records != nullptr && i < n; ++i) release_common(records[i]);
  }
  for (auto* records : {m->stringVarInfo, m->stringParamInfo}) {
    const int64_t n = records == m->stringVarInfo ? m->numberOfStringAlgebraicVariables
                                                  : m->numberOfStringParameters;
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      qbx_string_array_release(&records[i].start);
    }
  }
  release(m->realVarInfo);
  release(m->integerVarInfo);
  release(m->booleanVarInfo);
  release(m->stringVarInfo);
  release(m->realParamInfo);
  release(m->integerParamInfo);
  release(m->booleanParamInfo);
  release(m->stringParamInfo);
  release(m->realAliasInfo);
  release(m->integerAliasInfo);
  release(m->booleanAliasInfo);
  release(m->stringAliasInfo);
  release(m->sensitivityVarInfo);
}

}  // namespace data

namespace fmi {

Instances INSTANCES;
MakeInstance MAKE_INSTANCE = nullptr;
ModelPrefix MODEL_PREFIX = nullptr;

void Instances::add(std::shared_ptr<RuntimeInstance> instance) {
  const std::lock_guard guard(lock_);
  list_.push_back(std::move(instance));
}

std::shared_ptr<RuntimeInstance> Instances::find(const SIM_DATA* data) const {
  const std::lock_guard guard(lock_);
  for (const auto& instance : list_) {
    if (instance->sim_data() == data) return instance;
  }
  return nullptr;
}

std::vector<std::shared_ptr<RuntimeInstance>> Instances::remove(const SIM_DATA* data) {
  std::vector<std::shared_ptr<RuntimeInstance>> removed;
  const std::lock_guard guard(lock_);
  std::erase_if(list_, [&](std::shared_ptr<RuntimeInstance>& instance) {
    if (instance->sim_data() != data) return false;
    removed.push_back(std::move(instance));
    return true;
  });
  return removed;
}

std::size_t Instances::size() const {
  const std::lock_guard guard(lock_);
  return list_.size();
}

std::string model_prefix(const MODEL_DATA* model) {
  if (MODEL_PREFIX != nullptr) return MODEL_PREFIX(model);
  return support::utf8_lossy(model->filePrefix);
}

}  // namespace fmi

}  // namespace quarbel_simulation_runtime

namespace qsr = quarbel_simulation_runtime;
namespace dt = quarbel_simulation_runtime::data;

namespace {

// The start values of one kind into a value array.
template <class Record, class T>
void starts(const Record* records, int64_t n, T* values, T fallback) {
  if (records == nullptr || values == nullptr) return;
  int64_t offset = 0;
  for (int64_t r = 0; r < n; ++r) {
    const Record& record = records[r];
    for (int64_t k = 0; k < record.scalarCount; ++k) {
      values[offset + k] = dt::element<T>(record.start, k, fallback);
    }
    offset += record.scalarCount;
  }
}

void string_starts(const STATIC_STRING_DATA* records, int64_t n, qbx_string_t* values) {
  if (records == nullptr || values == nullptr) return;
  int64_t offset = 0;
  for (int64_t r = 0; r < n; ++r) {
    const STATIC_STRING_DATA& record = records[r];
    for (int64_t k = 0; k < record.scalarCount; ++k) {
      const qbx_string_t start = dt::element<qbx_string_t>(record.start, k, nullptr);
      qbx_string_slots_store(values + offset + k, &start, 1);
    }
    offset += record.scalarCount;
  }
}

// The record and element of a real scalar.
const STATIC_REAL_DATA& real_record(const SIM_STATE* state, const MODEL_DATA* model, int32_t kind,
                                    uint64_t scalar, int64_t* element) {
  const bool parameter = kind == 3;
  const int64_t* map = parameter ? state->realParamElementMap : state->realElementMap;
  const STATIC_REAL_DATA* records = parameter ? model->realParamInfo : model->realVarInfo;
  *element = map[2 * scalar + 1];
  return records[map[2 * scalar]];
}

template <class T>
void copy_array(T* to, const T* from, int64_t n) {
  if (to == nullptr || from == nullptr || n <= 0) return;
  std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(T));
}

void copy_slot(SIM_SLOT* to, const SIM_SLOT* from, const MODEL_DATA* m) {
  to->time = from->time;
  copy_array(to->realValues, from->realValues, m->realScalarCount);
  copy_array(to->integerValues, from->integerValues, m->integerScalarCount);
  copy_array(to->booleanValues, from->booleanValues, m->booleanScalarCount);
  if (to->stringValues != nullptr && from->stringValues != nullptr && m->stringScalarCount > 0) {
    qbx_string_slots_store(to->stringValues, from->stringValues, m->stringScalarCount);
  }
}

// The body of initialization: 0 on success, -1 on failure (reported unless already reported).
int64_t run_initialization(SIM_DATA* data, void* argument) {
  namespace log = quarbel_solvers::qbxlog;
  using quarbel_solvers::LOG_ASSERT;
  using quarbel_solvers::LOG_INIT;
  std::shared_ptr<qsr::fmi::RuntimeInstance> instance = qsr::fmi::INSTANCES.find(data);
  if (!instance) {
    if (qsr::fmi::MAKE_INSTANCE == nullptr) {
      log::error(LOG_ASSERT, false, "no engine binding is installed to initialize the model");
      return -1;
    }
    auto made = qsr::fmi::MAKE_INSTANCE(data, argument);
    if (!made) {
      log::error(LOG_ASSERT, false, made.error().message);
      return -1;
    }
    instance = *made;
    qsr::fmi::INSTANCES.add(instance);
  }
  instance->rebuild_soti_vars();
  instance->set_time(data->slots[0]->time);
  data->state->reserved23 = 0;
  if (log::active(LOG_INIT)) log::info(LOG_INIT, false, "### START INITIALIZATION ###");
  quarbel::Status status = instance->run_initialization_model();
  if (log::active(LOG_INIT)) log::info(LOG_INIT, false, "### END INITIALIZATION ###");
  if (status && instance->has_synchronous_clocks()) status = instance->create_clock_state();
  data->state->relationsFrozenFlag = 0;
  if (status) return 0;
  const std::string& text = status.error().message;
  if (text != "assertion failed" && !quarbel_sim_meta::driver::stores().runtime_error) {
    log::error(LOG_ASSERT, false, text);
  }
  return -1;
}

}  // namespace

extern "C" {

int64_t allocModelDataVars(MODEL_DATA* model, int32_t withAliases) {
  model->realVarInfo = dt::zeroed<STATIC_REAL_DATA>(model->numberOfRealVariables);
  model->integerVarInfo = dt::zeroed<STATIC_INTEGER_DATA>(model->numberOfIntegerAlgebraicVariables);
  model->booleanVarInfo = dt::zeroed<STATIC_BOOLEAN_DATA>(model->numberOfBooleanAlgebraicVariables);
  model->stringVarInfo = dt::zeroed<STATIC_STRING_DATA>(model->numberOfStringAlgebraicVariables);
  model->realParamInfo = dt::zeroed<STATIC_REAL_DATA>(model->numberOfRealParameters);
  model->integerParamInfo = dt::zeroed<STATIC_INTEGER_DATA>(model->numberOfIntegerParameters);
  model->booleanParamInfo = dt::zeroed<STATIC_BOOLEAN_DATA>(model->numberOfBooleanParameters);
  model->stringParamInfo = dt::zeroed<STATIC_STRING_DATA>(model->numberOfStringParameters);
  model->sensitivityVarInfo = dt::zeroed<STATIC_REAL_DATA>(model->numberOfSensitivityVariables);
  if (withAliases != 0) {
    model->realAliasInfo = dt::zeroed<ALIAS_DATA>(model->numberOfRealAliases);
    model->integerAliasInfo = dt::zeroed<ALIAS_DATA>(model->numberOfIntegerAliases);
    model->booleanAliasInfo = dt::zeroed<ALIAS_DATA>(model->numberOfBooleanAliases);
    model->stringAliasInfo = dt::zeroed<ALIAS_DATA>(model->numberOfStringAliases);
  } else {
    model->realAliasInfo = model->integerAliasInfo = nullptr;
    model->booleanAliasInfo = model->stringAliasInfo = nullptr;
  }
  return 0;
}

void calculateAllScalarLength(MODEL_DATA* model) {
  dt::calculate_all_scalar_length(model);
}

void scalarAllocArrayAttributes(MODEL_DATA* model) {
  for (auto [records, n] : {std::pair{model->realVarInfo, model->numberOfRealVariables},
                            std::pair{model->realParamInfo, model->numberOfRealParameters}}) {
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      for (base_array_s* a : {&records[i].min, &records[i].max, &records[i].nominal,
                              &records[i].nominalSign, &records[i].start}) {
        simple_alloc_1d_real_array(a, 1);
      }
    }
  }
  for (auto [records, n] : {std::pair{model->integerVarInfo, model->numberOfIntegerAlgebraicVariables},
                            std::pair{model->integerParamInfo, model->numberOfIntegerParameters}}) {
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      for (base_array_s* a : {&records[i].min, &records[i].max, &records[i].start}) {
        simple_alloc_1d_integer_array(a, 1);
      }
    }
  }
  for (auto [records, n] : {std::pair{model->booleanVarInfo, model->numberOfBooleanAlgebraicVariables},
                            std::pair{model->booleanParamInfo, model->numberOfBooleanParameters}}) {
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      simple_alloc_1d_boolean_array(&records[i].start, 1);
    }
  }
  for (auto [records, n] : {std::pair{model->stringVarInfo, model->numberOfStringAlgebraicVariables},
                            std::pair{model->stringParamInfo, model->numberOfStringParameters}}) {
    for (int64_t i = 0; records != nullptr && i < n; ++i) {
      simple_alloc_1d_string_array(&records[i].start, 1);
    }
  }
}

void initializeDataStruc(SIM_DATA* data, THREAD_DATA* td) {
  if (data->callbacks != nullptr && data->callbacks->initData != nullptr) {
    data->callbacks->initData(data, td);
  }
  dt::allocate_instance(data);
  // Matched also when the model has no systems of a kind: a system of the init file is then
  // one the model does not have.
  const dt::MatchError linear = dt::match_linear(data);
  if (linear.failed) qsr::support::throw_stream(td, linear.text);
  const dt::MatchError nonlinear = dt::match_nonlinear(data);
  if (nonlinear.failed) qsr::support::throw_stream(td, nonlinear.text);
  dt::finish_instance(data, td);
}

void setAllParamsToStart(SIM_STATE* state, MODEL_DATA* model) {
  starts(model->realParamInfo, model->numberOfRealParameters, state->realParamValues, 0.0);
  starts(model->integerParamInfo, model->numberOfIntegerParameters, state->integerParamValues, 0);
  starts(model->booleanParamInfo, model->numberOfBooleanParameters, state->booleanParamValues, 0);
  string_starts(model->stringParamInfo, model->numberOfStringParameters, state->stringParamValues);
}

void setAllVarsToStart(SIM_SLOT* slot, SIM_STATE* state, MODEL_DATA* model) {
  (void)state;
  starts(model->realVarInfo, model->numberOfRealVariables, slot->realValues, 0.0);
  starts(model->integerVarInfo, model->numberOfIntegerAlgebraicVariables, slot->integerValues, 0);
  starts(model->booleanVarInfo, model->numberOfBooleanAlgebraicVariables, slot->booleanValues, 0);
  string_starts(model->stringVarInfo, model->numberOfStringAlgebraicVariables, slot->stringValues);
}

void copyStartValuestoInitValues(SIM_DATA* data) {
  setAllParamsToStart(data->state, data->model);
  setAllVarsToStart(data->slots[0], data->state, data->model);
  storePreValues(data);
}

void overwriteOldSimulationData(SIM_DATA* data) {
  copy_slot(data->slots[1], data->slots[0], data->model);
  copy_slot(data->slots[2], data->slots[1], data->model);
}

double getStartFromScalarIdx(SIM_STATE* state, MODEL_DATA* model, int64_t, int32_t kind,
                             uint64_t scalar) {
  int64_t e = 0;
  const STATIC_REAL_DATA& record = real_record(state, model, kind, scalar, &e);
  return dt::element(record.start, e, 0.0);
}

double getMinFromScalarIdx(SIM_STATE* state, MODEL_DATA* model, int64_t, int32_t kind,
                           uint64_t scalar) {
  int64_t e = 0;
  const STATIC_REAL_DATA& record = real_record(state, model, kind, scalar, &e);
  return dt::element(record.min, e, -DBL_MAX);
}

double getMaxFromScalarIdx(SIM_STATE* state, MODEL_DATA* model, int64_t, int32_t kind,
                           uint64_t scalar) {
  int64_t e = 0;
  const STATIC_REAL_DATA& record = real_record(state, model, kind, scalar, &e);
  return dt::element(record.max, e, DBL_MAX);
}

double getNominalSignFromScalarIdx(SIM_STATE* state, MODEL_DATA* model, int32_t kind,
                                   uint64_t scalar) {
  int64_t e = 0;
  const STATIC_REAL_DATA& record = real_record(state, model, kind, scalar, &e);
  return dt::element(record.nominalSign, e, 1.0);
}

double getPositiveNominalFromScalarIdx(SIM_STATE* state, MODEL_DATA* model, int32_t kind,
                                       uint64_t scalar) {
  int64_t e = 0;
  const STATIC_REAL_DATA& record = real_record(state, model, kind, scalar, &e);
  return dt::element(record.nominal, e, 1.0);
}

int64_t initialization(SIM_DATA* data, void* argument) {
  try {
    return run_initialization(data, argument);
  } catch (...) {
    data->state->relationsFrozenFlag = 0;
    return -1;
  }
}

void deInitializeDataStruc(SIM_DATA* data) {
  auto removed = qsr::fmi::INSTANCES.remove(data);
  removed.clear();  // the instances are dropped here, outside the list's lock
}

double seq_ode_timer_get_elapsed_time(void) {
  return 0.0;
}

void seq_ode_timer_stop(void) {}

}  // extern "C"
