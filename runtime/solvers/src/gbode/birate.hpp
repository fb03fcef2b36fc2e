// Set-up of the two-rate mode, shared by the integrator's set-up and the two-rate module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"

namespace quarbel_solvers::gbode::detail {

// The logged estimate of the fast states: nearest(ratio n) within [1, n - 1]; 0 for n = 0.
std::size_t estimated_fast_count(double ratio, std::size_t n);

// Builds g.fast for the fast configuration `conf`: the fast tableau and its error estimator, the
// model's preparation of selective evaluation (`build_dags`, called once with whether the fast
// method is implicit) and the stage solver of an implicit fast method (Jacobian from
// use_symbolic, jac_mode and the model's `colors` colour groups). Fails with the estimator's
// text, or with "gbode setup failed" after a message on LOG_ASSERT for a fully implicit fast
// method with a non-internal solver or a refused preparation.
quarbel::Status make_fast(Gbode& g, const GbFastConf& conf, const BuildDags& build_dags,
                          bool use_symbolic, std::uint8_t jac_mode, std::size_t colors);

}  // namespace quarbel_solvers::gbode::detail
