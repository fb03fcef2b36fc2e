#include "quarbel_sim_meta/thread_state.hpp"

#include <utility>

namespace quarbel_sim_meta {

namespace profiling::state {
QUARBEL_TLS thread_local std::optional<Profiler> PROF;
}

namespace driver {

namespace alarm_store {
QUARBEL_TLS thread_local constinit double DEADLINE = std::numeric_limits<double>::infinity();
}
namespace overrides_store {
QUARBEL_TLS thread_local std::vector<Override> PARAM;
QUARBEL_TLS thread_local std::vector<Override> START;
QUARBEL_TLS thread_local std::vector<StringOverride> STRINGS;
}  // namespace overrides_store
namespace imports_store {
QUARBEL_TLS thread_local std::optional<StartImports> IMPORTS;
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
QUARBEL_TLS thread_local std::optional<AssertInfo> PENDING;
QUARBEL_TLS thread_local constinit bool EVENT = false;
QUARBEL_TLS thread_local constinit bool NOTED = false;
QUARBEL_TLS thread_local std::optional<std::string> REASON;
}  // namespace rethrow_store
namespace rt_sync {
QUARBEL_TLS thread_local constinit RtSyncState STATE{};
}
namespace event_dump_store {
QUARBEL_TLS thread_local EventDump DUMP;
}

QUARBEL_TLS thread_local constinit std::uint8_t ASSERT_HOLD = 0;
QUARBEL_TLS thread_local constinit bool ASSERT_QUIET = false;
QUARBEL_TLS thread_local constinit bool RUNTIME_ERROR = false;
QUARBEL_TLS thread_local constinit bool THROW_PAST_STEP = false;
QUARBEL_TLS thread_local constinit bool INIT_NOTICE_LOGGED = false;

void ThreadState::swap() noexcept {
  using std::swap;
  swap(deadline, alarm_store::DEADLINE);
  swap(param_overrides, overrides_store::PARAM);
  swap(start_overrides, overrides_store::START);
  swap(string_overrides, overrides_store::STRINGS);
  swap(imports, imports_store::IMPORTS);
  swap(solver_fail_at, solver_fail_store::AT);
  swap(chatter_abort, chatter_store::ABORT);
  swap(terminate_reported, term_report::DONE);
  swap(steady_reported, steady_report::HIT);
  swap(pending_assert, rethrow_store::PENDING);
  swap(event_while_held, rethrow_store::EVENT);
  swap(noted_while_held, rethrow_store::NOTED);
  swap(held_reason, rethrow_store::REASON);
  swap(rt_sync, rt_sync::STATE);
  swap(event_dump, event_dump_store::DUMP);
  swap(profiler, profiling::state::PROF);
  swap(timers, rtclock::state::CLOCKS);
  swap(assert_hold, ASSERT_HOLD);
  swap(assert_quiet, ASSERT_QUIET);
  swap(runtime_error, RUNTIME_ERROR);
  swap(throw_past_step, THROW_PAST_STEP);
  swap(init_notice_logged, INIT_NOTICE_LOGGED);
  quarbel_solvers::simflags::swap_flags(flags);
  nls.swap();
}

}  // namespace driver
}  // namespace quarbel_sim_meta
