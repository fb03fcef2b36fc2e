#include "quarbel_sim_meta/thread_state.hpp"

#include <utility>

namespace quarbel_sim_meta {

namespace driver {

QUARBEL_TLS thread_local constinit Stores* STORES = nullptr;

namespace {
// Frees the record the thread holds when it ends, as the thread-locals it replaces were.
struct StoresOwner {
  ~StoresOwner() {
    delete STORES;
    STORES = nullptr;
  }
};
}  // namespace

Stores& thread_stores() {
  static thread_local StoresOwner owner;
  (void)owner;
  if (STORES == nullptr) STORES = new Stores();
  return *STORES;
}

void ThreadState::swap() noexcept {
  stores.swap_with_thread();
  quarbel_solvers::simflags::swap_flags(flags);
  nls.swap();
}

}  // namespace driver
}  // namespace quarbel_sim_meta
