// The instance memory of a set-up instance, arranged the way the engine assembly arranges it:
// the Layout built from the records' counts, a flat store covering the Layout, the areas behind
// it and a profiling area, and the region table built over the records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/rt_data.hpp"

namespace rt_data_fixture {

using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_simulation_runtime::data::ExtraSizes;
using quarbel_simulation_runtime::data::RtData;

inline std::uint32_t u32(std::int64_t n) { return n > 0 ? static_cast<std::uint32_t>(n) : 0u; }

// Columns + rows of a Jacobian record, 0 without one.
inline std::uint32_t jacobian_words(const SIM_DATA* d, std::int64_t index, bool need_vectors) {
  const SIM_STATE* s = d->state;
  if (index < 0 || s->jacobians == nullptr || index >= std::max<std::int64_t>(d->model->numberOfJacobians, 1)) {
    return 0;
  }
  const JACOBIAN_DATA& j = s->jacobians[index];
  if (need_vectors && (j.forwardSeeds == nullptr || j.forwardResults == nullptr)) return 0;
  return static_cast<std::uint32_t>(j.columnCount + j.rowCount);
}

// The counts of the records as the engine assembly takes them.
inline LayoutCounts layout_counts(const SIM_DATA* d) {
  const MODEL_DATA* m = d->model;
  const SIM_STATE* s = d->state;
  LayoutCounts c;
  c.states = u32(m->stateScalarCount);
  c.other_reals = u32(m->realScalarCount - 2 * m->stateScalarCount);
  c.real_params = u32(m->realParamScalarCount);
  c.int_vars = u32(m->integerScalarCount);
  c.int_params = u32(m->integerParamScalarCount);
  c.bool_vars = u32(m->booleanScalarCount);
  c.bool_params = u32(m->booleanParamScalarCount);
  c.string_vars = u32(m->stringScalarCount);
  c.string_params = u32(m->stringParamScalarCount);
  c.ext_objects = u32(m->numberOfExternalObjects);
  c.samples = u32(m->numberOfTimeEvents);
  c.zero_crossings = u32(m->numberOfEventIndicators);
  c.relations = u32(m->numberOfRelations);
  if (s->stateSets != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfStateSets; ++i) {
      c.state_set_jac += jacobian_words(d, s->stateSets[i].jacobianIndex, false);
    }
  }
  if (d->callbacks != nullptr) c.jac_a = jacobian_words(d, d->callbacks->odeJacobianIndex, true);
  c.math_events = u32(m->numberOfMathEvents);
  c.sens_values = u32(m->numberOfSensitivityVariables - m->numberOfSensitivityParameters);
  const bool dae = compiledInDAEMode != 0 && s->daeData != nullptr &&
                   s->daeData->evaluateDAEResiduals != nullptr;
  if (dae) {
    c.dae_residuals = static_cast<std::uint32_t>(s->daeData->reserved0[0]);
    c.dae_extra = static_cast<std::uint32_t>(s->daeData->reserved0[2]);
    c.dae_algebraic = static_cast<std::uint32_t>(s->daeData->reserved0[1]);
  }
  c.base_clocks = u32(m->numberOfBaseClocks);
  if (s->baseClocks != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfBaseClocks; ++i) {
      c.subclocks += u32(s->baseClocks[i].subClockCount);
    }
  }
  c.removed_init = d->callbacks != nullptr && d->callbacks->functionRemovedInitialEquations != nullptr;
  return c;
}

inline Layout layout_of(const SIM_DATA* d) {
  LayoutOptions o;
  o.old_real = 1;
  o.dae_mode = compiledInDAEMode != 0 && d->state->daeData != nullptr &&
               d->state->daeData->evaluateDAEResiduals != nullptr;
  return Layout::build(layout_counts(d), o);
}

// The flat store's length: the areas behind the Layout and `profiling` bytes behind them.
inline std::size_t flat_length(const SIM_DATA* d, const Layout& l, const ExtraSizes& sizes,
                               std::size_t profiling = 64) {
  const auto e = quarbel_simulation_runtime::data::extra(l, d->model, sizes);
  return static_cast<std::size_t>((e[11] + 7) / 8 * 8) + profiling;
}

// The instance memory of d with its region table built.
struct Memory {
  Layout layout;
  ExtraSizes sizes;
  std::unique_ptr<RtData> rt;
};

inline Memory memory_of(SIM_DATA* d, const ExtraSizes& sizes = {}) {
  Memory m{layout_of(d), sizes, nullptr};
  m.rt = std::make_unique<RtData>(flat_length(d, m.layout, sizes));
  quarbel_simulation_runtime::data::build_regions(*m.rt, d, m.layout, sizes);
  return m;
}

}  // namespace rt_data_fixture
