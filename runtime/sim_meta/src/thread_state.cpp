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

void StoresBox::swap_with_thread() noexcept {
  Stores* held = STORES;
  if (held == nullptr) held = &thread_stores();
  STORES = record_.release();
  record_.reset(held);
}

namespace alarm_store {
QUARBEL_TLS thread_local constinit double DEADLINE = std::numeric_limits<double>::infinity();
}
namespace solver_fail_store {
QUARBEL_TLS thread_local constinit double AT = std::numeric_limits<double>::quiet_NaN();
}
namespace chatter_store {
QUARBEL_TLS thread_local constinit bool ABORT = false;
}
namespace term_report {
QUARBEL_TLS thread_local constinit bool DONE = false;
}
namespace steady_report {
QUARBEL_TLS thread_local constinit bool HIT = false;
}
namespace rethrow_store {
QUARBEL_TLS thread_local constinit bool EVENT = false;
QUARBEL_TLS thread_local constinit bool NOTED = false;
}  // namespace rethrow_store
namespace rt_sync {
QUARBEL_TLS thread_local constinit RtSyncState STATE{};
}

QUARBEL_TLS thread_local constinit std::uint8_t ASSERT_HOLD = 0;
QUARBEL_TLS thread_local constinit bool ASSERT_QUIET = false;
QUARBEL_TLS thread_local constinit bool RUNTIME_ERROR = false;
QUARBEL_TLS thread_local constinit bool THROW_PAST_STEP = false;
QUARBEL_TLS thread_local constinit bool INIT_NOTICE_LOGGED = false;

void ThreadState::swap() noexcept {
  using std::swap;
  swap(deadline, alarm_store::DEADLINE);
  swap(solver_fail_at, solver_fail_store::AT);
  swap(chatter_abort, chatter_store::ABORT);
  swap(terminate_reported, term_report::DONE);
  swap(steady_reported, steady_report::HIT);
  swap(event_while_held, rethrow_store::EVENT);
  swap(noted_while_held, rethrow_store::NOTED);
  swap(rt_sync, rt_sync::STATE);
  swap(timers, rtclock::state::CLOCKS);
  swap(assert_hold, ASSERT_HOLD);
  swap(assert_quiet, ASSERT_QUIET);
  swap(runtime_error, RUNTIME_ERROR);
  swap(throw_past_step, THROW_PAST_STEP);
  swap(init_notice_logged, INIT_NOTICE_LOGGED);
  stores.swap_with_thread();
  quarbel_solvers::simflags::swap_flags(flags);
  nls.swap();
}

}  // namespace driver
}  // namespace quarbel_sim_meta
