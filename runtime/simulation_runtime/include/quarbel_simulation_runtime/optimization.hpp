// The optimization description of a model instance: which inputs the model marks and how, the
// real parameters it names, the real variables of the two objective terms, and the seed and
// result addresses, sparsity, colouring and entry-point names of the optimization Jacobians B,
// C and D.
//
// The areas of B, C and D lie among the instance's extra areas behind its Layout
// (data::extra), sized by the instance's own AssemblyWords. The metadata builder asks for the
// description only when the instance's words say it is wanted.
#pragma once

#include <cstdint>
#include <optional>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/rt_data.hpp"

namespace quarbel_simulation_runtime::optimization {

// The description of data, gathered from the generated optimization entries (callback words 56,
// 57, 58 and 61) and the Jacobian records. The generated functions run inside a protected call
// at error stage 6 that is also the thread's global frame, while the thread's log output is
// captured and discarded. None when a generated function jumped out or, with thread data, left
// an error pending (which is taken); a missing function, a negative result or a pointer outside
// the real values only leaves its part absent or empty.
std::optional<quarbel_sim_meta::OptInfo> describe(SIM_DATA* data,
                                                  const quarbel_sim_meta::Layout& layout,
                                                  THREAD_DATA* td,
                                                  const data::ExtraSizes& sizes);

// Jacobian B (which 0), C (1) or D (2); none when the model has no such Jacobian record, it has
// no seed columns, seed vector, result vector or sparsity pattern, no colours, or a column whose
// colour is 0 or above the colour count.
std::optional<quarbel_sim_meta::OptJac> jac(const SIM_DATA* data,
                                            const quarbel_sim_meta::Layout& layout,
                                            const data::ExtraSizes& sizes, int which);

}  // namespace quarbel_simulation_runtime::optimization
