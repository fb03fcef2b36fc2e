// The FMU instance core compiled for the native engine.
#pragma once

#include <memory>
#include <optional>

#include "quarbel_fmi3_wasm/instance.hpp"
#include "quarbel_simulation_runtime/engine.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"

namespace quarbel_simulation_runtime::fmi {

using Core = quarbel_fmi3_wasm::Instance<engine::CEngine>;
using CoreState = quarbel_fmi3_wasm::MeState<engine::CEngine>;

// Writes the selectors that are set into the instance's SIM_STATE.
void write_solver_selectors(engine::CEngine& engine,
                            const quarbel_fmi3_wasm::SolverSelectors& selectors);

// The instance core of an assembled instance (Core::create with the selector writer).
std::optional<Core> create_core(EngineAndMeta assembled, quarbel_fmi3_wasm::FmuExtras extras);

}  // namespace quarbel_simulation_runtime::fmi

extern template class quarbel_fmi3_wasm::Instance<quarbel_simulation_runtime::engine::CEngine>;
extern template struct quarbel_fmi3_wasm::MeState<quarbel_simulation_runtime::engine::CEngine>;
