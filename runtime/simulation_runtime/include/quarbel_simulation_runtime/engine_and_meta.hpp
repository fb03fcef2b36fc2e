// The assembly of one model instance: the native engine and the model metadata with its FMI
// value-reference list, built once from the instance records after they are filled from the
// init file and the algebraic systems are initialised.
//
// What the assembly decides for an instance (the sizes of the areas behind the Layout, which
// Jacobians are in use, whether optimization metadata is wanted) is kept per instance, in the
// words that the engine and the metadata builder of that instance read; two instances assembled
// one after the other never see each other's words.
//
// The generated functions the assembly calls (the Jacobian initialisations, the clock
// initialisation) run each under a frame of their own at error stage 6, installed as the global
// frame too: an assertion or runtime error inside them ends that call and never reaches a frame
// of the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/engine.hpp"
#include "quarbel_simulation_runtime/rt_data.hpp"

namespace quarbel_simulation_runtime::fmi {

// The per-instance decisions of the assembly: the words its engine and metadata builder read,
// and whether the initialisation of Jacobian A failed (jumped out or left an error pending),
// which leaves Jacobian A out of use.
struct InstanceWords : data::AssemblyWords {
  bool jacobian_a_failed = false;
};

// The error text of a model whose memory does not fit 32-bit model addresses; the count that
// makes it too large follows as "name = value".
inline constexpr std::string_view TOO_LARGE =
    "the model does not fit into 32-bit model memory: ";

// The engine and the metadata of one instance; the caller owns both. The engine holds raw
// pointers into the instance records, which must outlive it.
struct EngineAndMeta {
  std::unique_ptr<engine::CEngine> engine;
  quarbel_sim_meta::SimMeta meta;
};

// Assembles the engine and the metadata of an initialised instance (its records filled from the
// init file, its algebraic systems initialised): the parameters at their start values, the
// Jacobians and clocks initialised, the layout, the engine over it, the metadata with its value
// references, the attributes synchronised and the string starts stored. td may be null (the
// generated functions are then called directly). Fails for a model whose memory does not fit
// (TOO_LARGE) and when the clock initialisation raises.
quarbel::Result<EngineAndMeta> engine_and_meta(SIM_DATA* data, THREAD_DATA* td);

// The steps of the assembly, in their order.

// Initialises the Jacobians the calling thread's flags ask for (A and the adjoint Jacobian, the
// linearization Jacobians with -l, the data-reconciliation Jacobians with a -reconcile flag,
// the optimization Jacobians for the optimization method) and returns what the instance keeps
// of them.
InstanceWords init_jacobians(SIM_DATA* data, THREAD_DATA* td);

// For the optimization method (-s optimization, or no -s and the experiment's method
// "optimization"): initialises the optimization Jacobians B, C, D unless the linearization has
// done so, records the words of their areas and asks for the optimization metadata.
void init_optimization(SIM_DATA* data, THREAD_DATA* td, InstanceWords& words);

// Releases the base clocks, lets the generated "functionInitSynchronous" allocate them anew and
// marks the instance's clocks as initialised during the assembly. Fails when the clock
// initialisation raised.
quarbel::Status init_clocks(SIM_DATA* data, THREAD_DATA* td);

// The layout of the instance: the counts of the records (a negative count taken as 0) and the
// options, checked in 64 bits so that the layout, the areas behind it and the profiling area of
// the engine's block lie below 2^32; TOO_LARGE names the count otherwise.
quarbel::Result<quarbel_sim_meta::Layout> instance_layout(const SIM_DATA* data,
                                                          const InstanceWords& words);

// The FMI value-reference list of the instance, sorted by value reference, and the reserved
// value reference (0 when there is none).
struct ValueRefs {
  std::vector<quarbel_sim_meta::FmiVr> list;
  std::uint32_t reserved = 0;
};
ValueRefs value_refs(const SIM_DATA* data, const quarbel_sim_meta::Layout& layout);

// Stores every string variable's start value into slot 0 (null where the start attribute has
// no element for the scalar).
void store_string_starts(SIM_DATA* data);

}  // namespace quarbel_simulation_runtime::fmi
