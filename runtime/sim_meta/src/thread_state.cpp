/*
 * Exchanges the calling thread's stores, simulation flags and nls part with those of an instance;
 * a second swap undoes it.
 */
#include "quarbel_sim_meta/thread_state.hpp"

namespace quarbel_sim_meta {

namespace driver {

QUARBEL_TLS thread_local constinit Stores* STORES = nullptr;

Stores& thread_stores() { return quarbel::thread_owned(STORES); }

void ThreadState::swap() noexcept {
  stores.swap_with_thread();
  quarbel_solvers::simflags::swap_flags(flags);
  nls.swap();
}

}  // namespace driver
}  // namespace quarbel_sim_meta
