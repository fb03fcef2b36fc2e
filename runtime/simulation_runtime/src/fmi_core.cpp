/*
 * Builds the FMI instance core on the C engine: it instantiates the generic templates for that
 * engine and creates a core from an assembled engine and its metadata. Creation also hands over a
 * callback that copies the chosen solver methods into the simulation state.
 */
#include "quarbel_simulation_runtime/fmi_core.hpp"

#include <utility>

#include "quarbel_simulation_runtime/simflags_parser.hpp"

// Explicit instantiations emit the members of these templates here, once for this engine.
template class quarbel_fmi3_wasm::Instance<quarbel_simulation_runtime::engine::CEngine>;
template struct quarbel_fmi3_wasm::MeState<quarbel_simulation_runtime::engine::CEngine>;

namespace quarbel_simulation_runtime::fmi {

void write_solver_selectors(engine::CEngine& engine,
                            const quarbel_fmi3_wasm::SolverSelectors& selectors) {
  SIM_STATE* s = engine.instance()->state;
  // Without a state there is nowhere to store the choices, so they are dropped silently.
  if (s == nullptr) return;
  // An unset selector leaves the method already in the state unchanged; the same holds for the
  // three below.
  if (selectors.linear) s->linearMethod = *selectors.linear;
  if (selectors.sparse_linear) s->sparseLinearMethod = *selectors.sparse_linear;
  if (selectors.nonlinear) s->nonlinearMethod = *selectors.nonlinear;
  if (selectors.nonlinear_linear) s->nonlinearLinearMethod = *selectors.nonlinear_linear;
}

// Moves all parts out of its arguments, so they belong to the core afterwards.
std::optional<Core> create_core(EngineAndMeta assembled, quarbel_fmi3_wasm::FmuExtras extras) {
  return Core::create(std::move(assembled.engine), std::move(assembled.meta), std::move(extras),
                      &write_solver_selectors);
}

}  // namespace quarbel_simulation_runtime::fmi
